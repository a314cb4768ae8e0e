// The platform pieces the Thunderbolt driver meets besides the chipset: the THUNDERBOLT_INFO_HOB
// the earlier boot phase hands over, the Setup and SaSetup variables built from named offsets, the
// THUNDERBOLT_POLICY_PROTOCOL block another driver installs, and EFI_LOAD_OPTION boot options.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Guid/ThunderboltInfoHob.h"
#include "Protocol/ThunderboltPolicy.h"

namespace emu {

class Emulator;

// Byte offsets of the Setup variable the Thunderbolt driver reads or writes.
namespace setup {
inline constexpr size_t kSize = 2267;
inline constexpr size_t ProbeEnable = 0x014;
inline constexpr size_t ProbeCondition1 = 0x426;
inline constexpr size_t ProbeCondition2 = 0x4A0;
inline constexpr size_t ProbeCondition3 = 0x521;  // also OptionBits bit 16
inline constexpr size_t ProbeCondition4 = 0x66D;
inline constexpr size_t BootCheckEqualsOne = 0x4A3;
inline constexpr size_t BootCheckNonZero = 0x4A4;
inline constexpr size_t SecurityLevel = 0x534;
inline constexpr size_t DowngradeMeasured = 0x536;
inline constexpr size_t OptionWord4 = 0x523;
inline constexpr size_t OptionWord6 = 0x51F;
inline constexpr size_t WaitForDevice = 0x4C8;  // OptionBits bits 18-19
inline constexpr size_t SmartCheckEnable = 0x72E;  // the storage health checks (not Thunderbolt's)
}  // namespace setup
namespace sasetup {
inline constexpr size_t kSize = 543;
inline constexpr size_t DowngradeArm = 0xF9;
}  // namespace sasetup

class SetupVariable {
 public:
  explicit SetupVariable(size_t size = setup::kSize) : bytes_(size, 0) {}
  SetupVariable &Set(size_t offset, uint8_t value) {
    bytes_.at(offset) = value;
    return *this;
  }
  SetupVariable &SetWord(size_t offset, uint16_t value) {
    bytes_.at(offset) = uint8_t(value);
    bytes_.at(offset + 1) = uint8_t(value >> 8);
    return *this;
  }
  uint8_t Get(size_t offset) const { return bytes_.at(offset); }
  const std::vector<uint8_t> &Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Name4("ATBT"): four ACPI name characters as the HOB carries them (little-endian).
constexpr uint32_t Name4(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
         uint32_t(uint8_t(text[3])) << 24;
}

// The HOB's data part; Bytes(size) cuts or pads it (a record shorter than the driver reads).
struct ThunderboltHob {
  THUNDERBOLT_INFO_HOB Data{};
  std::vector<uint8_t> Bytes(size_t size = sizeof(THUNDERBOLT_INFO_HOB)) const;
};

// The policy block, with room beyond the part the driver writes; installed on a new handle.
class ThunderboltPolicyBlock {
 public:
  explicit ThunderboltPolicyBlock(Emulator &emu);
  EFI_STATUS Install();
  THUNDERBOLT_POLICY_PROTOCOL &Block() { return block_->policy; }
  const uint8_t *Raw() const { return reinterpret_cast<const uint8_t *>(block_.get()); }
  static constexpr size_t kSize = 64;

 private:
  struct Storage {
    THUNDERBOLT_POLICY_PROTOCOL policy;
    uint8_t rest[kSize - sizeof(THUNDERBOLT_POLICY_PROTOCOL)];
  };
  Emulator &emu_;
  std::unique_ptr<Storage> block_;
};

// EFI_LOAD_OPTION: Attributes, FilePathListLength, Description (UCS-2 with its NUL), the path.
std::vector<uint8_t> LoadOption(std::u16string_view description, const std::vector<uint8_t> &path,
                                uint32_t attributes = 1);

}  // namespace emu

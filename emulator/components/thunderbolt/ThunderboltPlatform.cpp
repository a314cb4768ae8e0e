/*
 * Builds the byte images and the protocol block that a Thunderbolt driver takes as input from its
 * platform.
 */
#include "emulator/components/thunderbolt/ThunderboltPlatform.h"

#include <cstring>

#include "emulator/core/Emulator.h"

namespace emu {

std::vector<uint8_t> ThunderboltHob::Bytes(size_t size) const {
  std::vector<uint8_t> bytes(size, 0);
  // A size below the structure cuts the record, and a larger one leaves zeros after it.
  std::memcpy(bytes.data(), &Data, std::min(size, sizeof Data));
  return bytes;
}

ThunderboltPolicyBlock::ThunderboltPolicyBlock(Emulator &emu) : emu_(emu), block_(std::make_unique<Storage>()) {
  std::memset(block_.get(), 0, sizeof(Storage));
}

EFI_STATUS ThunderboltPolicyBlock::Install() {
  static constexpr EFI_GUID kGuid = THUNDERBOLT_POLICY_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  // The interface is the block itself, so this object must outlive its users.
  return emu_.InstallProtocolInterface(&handle, &kGuid, EFI_NATIVE_INTERFACE, block_.get());
}

std::vector<uint8_t> LoadOption(std::u16string_view description, const std::vector<uint8_t> &path,
                                uint32_t attributes) {
  std::vector<uint8_t> option(6);
  std::memcpy(option.data(), &attributes, 4);
  // The length field has 16 bits, so the path must stay below 65536 bytes. Description "A" with a
  // 4-byte path gives 6 + 2 + 2 + 4 = 14 bytes.
  const uint16_t pathLength = uint16_t(path.size());
  std::memcpy(option.data() + 4, &pathLength, 2);
  for (char16_t c : description) {
    option.push_back(uint8_t(c));
    option.push_back(uint8_t(c >> 8));
  }
  option.push_back(0);
  option.push_back(0);
  option.insert(option.end(), path.begin(), path.end());
  return option;
}

}  // namespace emu

// PCI Express memory-mapped configuration space: 4 KiB of registers per bus/device/function,
// with per-register hooks for device models. Functions nobody attached read all-ones and ignore
// writes, as on real hardware.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace emu {

struct PciAddress {
  uint8_t bus;
  uint8_t device;    // 0-31
  uint8_t function;  // 0-7
  auto operator<=>(const PciAddress &) const = default;
};

class PciDevice {
 public:
  static constexpr uint32_t kConfigSize = 4096;
  // Hooks see the register offset and width of the access that touches their range.
  using ReadHook = std::function<uint32_t(PciDevice &, uint32_t offset, uint32_t width)>;
  using WriteHook = std::function<void(PciDevice &, uint32_t offset, uint32_t width, uint32_t value)>;

  PciDevice(uint16_t vendorId, uint16_t deviceId);

  // Registers [offset, offset + size) to the hooks; a null read hook reads the array, a null
  // write hook drops the write (read-only register).
  void Hook(uint32_t offset, uint32_t size, ReadHook read, WriteHook write);

  // The device's own view of its registers (no hooks run).
  uint32_t Get(uint32_t offset, uint32_t width) const;
  void Set(uint32_t offset, uint32_t width, uint32_t value);

  // A configuration cycle from the bus: hooks first, else the register array.
  uint32_t ConfigRead(uint32_t offset, uint32_t width);
  void ConfigWrite(uint32_t offset, uint32_t width, uint32_t value);

 private:
  struct RegisterHook {
    uint32_t offset;
    uint32_t size;
    ReadHook read;
    WriteHook write;
  };
  const RegisterHook *FindHook(uint32_t offset, uint32_t width) const;

  std::array<uint8_t, kConfigSize> config_{};
  std::vector<RegisterHook> hooks_;
};

class PciExpress {
 public:
  // Attaches a device; replaces any device at that address. Returns it for further set-up.
  PciDevice &Attach(PciAddress address, std::shared_ptr<PciDevice> device);
  PciDevice &Attach(PciAddress address, uint16_t vendorId, uint16_t deviceId);
  void Detach(PciAddress address);
  PciDevice *Find(PciAddress address);

  // Offsets inside the 256 MiB window: bus in bits 27-20, device 19-15, function 14-12.
  uint32_t Read(uint64_t offset, uint32_t width);
  void Write(uint64_t offset, uint32_t width, uint32_t value);

  static constexpr uint64_t Offset(PciAddress a, uint32_t reg) {
    return (uint64_t{a.bus} << 20) | (uint64_t{a.device} << 15) | (uint64_t{a.function} << 12) | reg;
  }

 private:
  std::map<PciAddress, std::shared_ptr<PciDevice>> devices_;
};

}  // namespace emu

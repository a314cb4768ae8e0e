// The chipset private configuration window at 0xFD000000 (16 MiB): address bits 23-16 select a
// sideband port, bits 15-0 the register in it. Chipset models claim ports; registers of ports
// nobody claimed read all-ones and drop writes.
#pragma once
#include <cstdint>
#include <functional>
#include <map>

namespace emu {

class PrivateConfig {
 public:
  using ReadFn = std::function<uint32_t(uint16_t offset, uint32_t width)>;
  using WriteFn = std::function<void(uint16_t offset, uint32_t width, uint32_t value)>;

  // Claims one sideband port (replacing an earlier claim).
  void ClaimPort(uint8_t port, ReadFn read, WriteFn write);
  void ReleasePort(uint8_t port);
  bool Claimed(uint8_t port) const { return ports_.count(port) != 0; }

  // Offsets inside the window. Returns false for an unclaimed port (the bus records it).
  bool Read(uint64_t offset, uint32_t width, uint32_t *value);
  bool Write(uint64_t offset, uint32_t width, uint32_t value);

  static constexpr uint64_t Offset(uint8_t port, uint16_t reg) { return (uint64_t{port} << 16) | reg; }

 private:
  struct Port {
    ReadFn read;
    WriteFn write;
  };
  std::map<uint8_t, Port> ports_;
};

}  // namespace emu

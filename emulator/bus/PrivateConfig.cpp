/*
 * Splits each window offset into a port and a 16-bit register and calls the handler claimed for
 * that port, returning false when there is none.
 */
#include "emulator/bus/PrivateConfig.h"

namespace emu {

void PrivateConfig::ClaimPort(uint8_t port, ReadFn read, WriteFn write) {
  ports_[port] = {std::move(read), std::move(write)};
}

void PrivateConfig::ReleasePort(uint8_t port) { ports_.erase(port); }

bool PrivateConfig::Read(uint64_t offset, uint32_t width, uint32_t *value) {
  // Offset 0xC50400 selects port 0xC5, register 0x0400.
  auto it = ports_.find(uint8_t(offset >> 16));
  if (it == ports_.end() || !it->second.read) return false;
  *value = it->second.read(uint16_t(offset), width);
  return true;
}

bool PrivateConfig::Write(uint64_t offset, uint32_t width, uint32_t value) {
  auto it = ports_.find(uint8_t(offset >> 16));
  if (it == ports_.end() || !it->second.write) return false;
  it->second.write(uint16_t(offset), width, value);
  return true;
}

}  // namespace emu

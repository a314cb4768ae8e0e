// CheckBootDevice's walk over Boot#### data, which the operating system writes: arbitrary bytes,
// copied to a buffer of exactly their size so that any read past the option is reported. The two
// root ports come from the first two bytes; a match must name a PCI node inside the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "thunderbolt/Thunderbolt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const UINTN ports[2][2] = {{UINTN(data[0] & 0x1F), UINTN(data[0] >> 5)}, {UINTN(data[1] & 0x1F), UINTN(data[1] >> 5)}};
  const size_t optionSize = size - 2;
  std::unique_ptr<uint8_t[]> option(new uint8_t[optionSize ? optionSize : 1]);
  std::memcpy(option.get(), data + 2, optionSize);
  const BOOLEAN match = ThunderboltPlatformDxe::BootOptionMatchesRootPort(option.get(), optionSize, ports, 2);
  // A match needs at least the 6-byte header, a NUL and one 6-byte PCI node.
  if (match && optionSize < 6 + 2 + 6) std::abort();
  if (ThunderboltPlatformDxe::BootOptionMatchesRootPort(option.get(), optionSize, ports, 0)) std::abort();
  return 0;
}

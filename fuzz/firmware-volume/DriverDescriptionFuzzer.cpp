// Any bytes as a user driver's description (X.efi.json): read or refused with a reason, never
// beyond them; an accepted one has a usable name and, when it gives a depex, a program the
// dispatcher accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "emulator/components/firmware-volume/Depex.h"
#include "emulator/components/firmware-volume/UserDrivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > ffs2::kMaxDescriptionSize) return 0;  // refused before it is parsed
  ffs2::UserDriver driver;
  const std::string problem =
      ffs2::ReadDescription({reinterpret_cast<const char *>(data), size}, "Stem", &driver);
  if (!problem.empty()) return 0;
  if (driver.Name.empty()) std::abort();
  if (!driver.Depex.empty()) {
    depex::Expression e;
    size_t at = 0;
    std::string error;
    if (!depex::Parse(driver.Depex, &e, &at, &error)) std::abort();
  }
  return 0;
}

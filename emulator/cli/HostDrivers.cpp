#include "emulator/cli/HostDrivers.h"

#include <vector>

namespace dxe_emu {
namespace {

// One line per driver as it lands, e.g.
//   {"AcpiTableDxe", [](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) { return RunDriverEntry(AcpiTableDxe::DriverEntry, h, st);
//   }},
// with the driver's library added to dxe-emu in emulator/cli/CMakeLists.txt.
const std::vector<HostDriver> kHostDrivers = {};

}  // namespace

std::span<const HostDriver> HostDrivers() { return kHostDrivers; }

const HostDriver *FindHostDriver(std::string_view name) {
  for (const HostDriver &driver : kHostDrivers)
    if (name == driver.name) return &driver;
  return nullptr;
}

}  // namespace dxe_emu

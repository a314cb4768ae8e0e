#include "emulator/cli/HostDrivers.h"

#include <vector>

#include "acpi-table/AcpiTable.h"
#include "image-security/dispatch/Dispatch.h"
#include "image-security/verification/Verification.h"
#include "kit/Module.h"
#include "thunderbolt/Thunderbolt.h"

namespace ThunderboltPlatformDxe {
VOID ResetChipsetVariantCache();
}

namespace dxe_emu {
namespace {

// One line per driver as it lands, e.g.
//   {"AcpiTableDxe", [](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) { return RunDriverEntry(AcpiTableDxe::DriverEntry, h, st);
//   }},
// with the driver's library added to dxe-emu in emulator/cli/CMakeLists.txt.
const std::vector<HostDriver> kHostDrivers = {
    // A host-linked driver keeps its module state across boots of one process; it starts afresh.
    {"ImageSecurityDxe",
     [](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) {
       ImageSecurityDxe::ResetDispatchState();
       ImageSecurityDxe::ResetVerificationState();
       return RunDriverEntry(ImageSecurityDxe::DriverEntry, h, st);
     }},
    {"AcpiTableDxe", [](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) { return RunDriverEntry(AcpiTableDxe::DriverEntry, h, st); }},
    {"ThunderboltPlatformDxe",
     [](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) {
       ThunderboltPlatformDxe::ResetThunderboltState();
       ThunderboltPlatformDxe::ResetChipsetVariantCache();
       return RunDriverEntry(ThunderboltPlatformDxe::DriverEntry, h, st);
     }},
};

}  // namespace

std::span<const HostDriver> HostDrivers() { return kHostDrivers; }

const HostDriver *FindHostDriver(std::string_view name) {
  for (const HostDriver &driver : kHostDrivers)
    if (name == driver.name) return &driver;
  return nullptr;
}

}  // namespace dxe_emu

// Image entry of a firmware-flavour driver: the kit's module set-up, then the driver's entry.
#include "kit/Module.h"

namespace DXE_DRIVER_NAMESPACE {
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return RunDriverEntry(DXE_DRIVER_NAMESPACE::DriverEntry, ImageHandle, SystemTable);
}

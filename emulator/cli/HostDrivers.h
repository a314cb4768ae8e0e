// Drivers linked into dxe-emu itself (the host flavour), by name: `boot --host-drivers` loads
// these through the image loader as <Name>.efi would be loaded, and runs them in its place.
#pragma once
#include <span>
#include <string_view>

#include "Uefi/SystemTable.h"

namespace dxe_emu {

struct HostDriver {
  const char *name;
  // Runs the kit's module set-up and the driver's entry (a wrapper around RunDriverEntry).
  EFI_STATUS (*entry)(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);
};

std::span<const HostDriver> HostDrivers();
const HostDriver *FindHostDriver(std::string_view name);

}  // namespace dxe_emu

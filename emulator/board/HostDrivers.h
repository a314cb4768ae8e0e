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
  // The package list its firmware image carries as the "HII" resource (empty: none), for when
  // that image is not at hand.
  std::span<const uint8_t> packageList = {};
};

std::span<const HostDriver> HostDrivers();
const HostDriver *FindHostDriver(std::string_view name);

}  // namespace dxe_emu

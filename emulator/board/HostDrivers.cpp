#include "emulator/board/HostDrivers.h"

#include <vector>

#include "acpi-table/AcpiTable.h"
#include "image-security/dispatch/Dispatch.h"
#include "image-security/verification/Verification.h"
#include "kit/Module.h"
#include "nvme-feature/NvmeFeature.h"
#include "storage-health/StorageHealth.h"
#include "thunderbolt/Thunderbolt.h"

extern const uint8_t kStorageHealthPackageList[];
extern const size_t kStorageHealthPackageListSize;

namespace ThunderboltPlatformDxe {
VOID ResetChipsetVariantCache();
}

// The drivers' own copies of the kit (each host driver keeps its own, as its image does).
KIT_DRIVER_MODULE(ImageSecurityDxe)
KIT_DRIVER_MODULE(AcpiTableDxe)
KIT_DRIVER_MODULE(ThunderboltPlatformDxe)
KIT_DRIVER_MODULE(StorageHealthDxe)
KIT_DRIVER_MODULE(NvmeFeatureDxe)

namespace dxe_emu {
namespace {

// One line per driver as it lands, e.g.
//   {"AcpiTableDxe", [](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) {
//      return AcpiTableDxe::RunDriverEntry(AcpiTableDxe::DriverEntry, h, st);
//    }},
// with the driver's library added to DXE_EMU_HOST_DRIVERS in emulator/board/CMakeLists.txt and its
// KIT_DRIVER_MODULE line above.
const std::vector<HostDriver> kHostDrivers = {
    // A host-linked driver keeps its module state across boots of one process; it starts afresh.
    {"ImageSecurityDxe",
     [](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) {
       ImageSecurityDxe::ResetDispatchState();
       ImageSecurityDxe::ResetVerificationState();
       return ImageSecurityDxe::RunDriverEntry(ImageSecurityDxe::DriverEntry, h, st);
     }},
    {"AcpiTableDxe",
     [](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) { return AcpiTableDxe::RunDriverEntry(AcpiTableDxe::DriverEntry, h, st); }},
    {"ThunderboltPlatformDxe",
     [](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) {
       ThunderboltPlatformDxe::ResetThunderboltState();
       ThunderboltPlatformDxe::ResetChipsetVariantCache();
       return ThunderboltPlatformDxe::RunDriverEntry(ThunderboltPlatformDxe::DriverEntry, h, st);
     }},
    {"StorageHealthDxe",
     [](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) {
       StorageHealthDxe::ResetStorageHealthState();
       return StorageHealthDxe::RunDriverEntry(StorageHealthDxe::DriverEntry, h, st);
     },
     {kStorageHealthPackageList, kStorageHealthPackageListSize}},
    {"NvmeFeatureDxe",
     [](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) {
       NvmeFeatureDxe::ResetNvmeFeatureState();
       return NvmeFeatureDxe::RunDriverEntry(NvmeFeatureDxe::DriverEntry, h, st);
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

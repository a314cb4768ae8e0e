// A probe driver built twice (KitProbeA, KitProbeB) so that one host program holds two drivers,
// each linked with the kit as a firmware image would be. Its protocol, installed on its image
// handle, reads the kit's module state and calls the kit's PCD getter and status code report.
#pragma once
#include "Uefi/SystemTable.h"

#define KIT_PROBE_PROTOCOL_GUID EFI_GUID_VALUE(0x5E0D7A31, 0x8C2B, 0x4F6A, 0x9D, 0x14, 0x3B, 0x72, 0xE8, 0x0C, 0x51, 0xA6)

struct KIT_PROBE_PROTOCOL {
  EFI_HANDLE(EFIAPI *ImageHandle)();             // the kit's saved image handle
  EFI_SYSTEM_TABLE *(EFIAPI *SystemTable)();     // the kit's saved system table
  UINT32(EFIAPI *PcdGet32)(UINTN TokenNumber);   // the kit's PCD getter
  EFI_STATUS(EFIAPI *ReportProgress)(UINT32 Value);  // the kit's status code report
};

// Each probe's image entry: the kit's module set-up, then the probe's own entry.
namespace KitProbeA {
EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}
namespace KitProbeB {
EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

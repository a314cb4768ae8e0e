// NvmeFeatureDxe: brings bit 0 of vendor feature 0xD8 of the NVMe drive in the configured PCI
// Express slot in line with the Setup switch (saved on the drive), then drives the GPIO pad that
// goes with the switch.
#pragma once
#include "Guid/PlatformGuids.h"
#include "Protocol/NvmExpressPassThru.h"
#include "Uefi/DevicePath.h"
#include "Uefi/SystemTable.h"

namespace NvmeFeatureDxe {

// PCD tokens: the 1-based root-port index of the slot (0: off), and the two pads (0: none).
inline constexpr UINTN kPcdNvmeSlotRootPort = 394;
inline constexpr UINTN kPcdNvmeFeatureOffPad = 370;
inline constexpr UINTN kPcdNvmeFeatureOnPad = 349;

// Setup bytes: the level of the on-pad, and the wanted value of the feature's bit 0.
inline constexpr UINTN kNvmeFeaturePadLevelOffset = 20;
inline constexpr UINTN kNvmeVendorFeatureEnableOffset = 1647;

inline constexpr UINT8 kNvmeVendorFeatureId = 0xD8;
inline constexpr UINT64 kNvmeFeatureCommandTimeout = 50000000;  // 5 s in 100 ns units

// ---- Module state ----
extern EFI_EVENT mNvmeFeatureEvent;
extern VOID *mNvmeFeatureRegistration;

// A host program runs the driver many times; this puts the module state back as an image starts.
VOID ResetNvmeFeatureState();

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The notification: every controller whose pass-thru protocol appeared since the last run.
VOID EFIAPI NvmeFeatureNotify(EFI_EVENT Event, VOID *Context);
// One controller: in the slot, the feature brought in line with Setup and the pad driven.
VOID ConfigureNvmeController(EFI_HANDLE Controller);

// Get Features 0xD8 (current value): Current = completion DW0 when PassThru succeeds.
EFI_STATUS GetVendorFeature(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT32 *Current);
// Set Features 0xD8 with save, CDW11 = Wanted & 1; EFI_UNSUPPORTED when the completion carries a
// status or does not echo the wanted bit.
EFI_STATUS SetVendorFeature(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT8 Wanted);
// The PCI node just before the node of (Device, Function) in the path: its device and function.
EFI_STATUS FindParentPciNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT8 Device, UINT8 Function,
                             UINTN *ParentDevice, UINTN *ParentFunction);

}  // namespace NvmeFeatureDxe

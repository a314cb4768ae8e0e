// SMART_CHECK_HOOK_PROTOCOL: installed by the storage health driver, called by the storage bus
// drivers with a pointer to their device record and its kind.
#pragma once
#include "Guid/PlatformGuids.h"
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

// Device kinds.
#define SMART_DEVICE_ATA 1           // AHCI_DEVICE_RECORD
#define SMART_DEVICE_NVME 2          // NVME_DEVICE_RECORD
#define SMART_DEVICE_NVME_SCANNED 4  // a controller found by the health scan (warning display only)

typedef EFI_STATUS(EFIAPI *SMART_HOOK_FUNCTION)(VOID *Device, INT32 Kind);

struct SMART_CHECK_HOOK_PROTOCOL {
  SMART_HOOK_FUNCTION InstallSmartInterface;
  SMART_HOOK_FUNCTION UninstallSmartInterface;
  SMART_HOOK_FUNCTION CheckDeviceHealth;
  UINT8 HookReady;  // 1 once the functions may be called
  UINT8 Reserved[7];
} PACKED;
static_assert(sizeof(SMART_CHECK_HOOK_PROTOCOL) == 32);
static_assert(__builtin_offsetof(SMART_CHECK_HOOK_PROTOCOL, UninstallSmartInterface) == 8);
static_assert(__builtin_offsetof(SMART_CHECK_HOOK_PROTOCOL, CheckDeviceHealth) == 16);
static_assert(__builtin_offsetof(SMART_CHECK_HOOK_PROTOCOL, HookReady) == 24);

// StorageHealthDxe: S.M.A.R.T. checks of ATA drives and NVMe controllers during boot, the warning
// box for a failing drive, and a per-device S.M.A.R.T. interface for other firmware.
#pragma once
#include "Guid/PlatformGuids.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/SmartCheckHook.h"
#include "Protocol/SmartInterface.h"
#include "Protocol/StorageBusRecords.h"
#include "Uefi/SystemTable.h"

namespace StorageHealthDxe {

// The Setup byte that turns the boot-time checks on (non-zero) or off.
inline constexpr UINTN kSmartCheckEnableOffset = 0x72E;
// What a failing drive reports: EFI_ERROR_CODE | EFI_ERROR_MAJOR, and
// EFI_IO_BUS_ATA_ATAPI | EFI_IOB_ATA_BUS_SMART_OVERTHRESHOLD.
inline constexpr UINT32 kSmartFailureStatusType = 0x80000002U;
inline constexpr UINT32 kSmartFailureStatusValue = 0x02081002U;
// NVMe critical warning bits that mean the controller is failing (spare, temperature,
// reliability, read-only, volatile backup); bit 5 and above do not count.
inline constexpr UINT8 kNvmeFailingWarningMask = 0x1F;
inline constexpr UINT64 kNvmeCommandTimeout = 10000000;  // 1 s in 100 ns units
inline constexpr UINT32 kNvmeFlagsAllDwordsFrom = 0x00010201;  // first version given CDW11 to CDW13
inline constexpr UINTN kNvmeModelNameLength = 40;

// String ids of the package list.
enum : EFI_STRING_ID {
  STR_LANGUAGE_NAME = 1,
  STR_SMART_WARNING_BODY = 2,
  STR_SMART_WARNING_TITLE = 3,
  STR_PORT_LABEL = 4,
};

// A warning waiting for the health-check trigger (no console input when the drive was checked).
struct DEFERRED_WARNING_CONTEXT {
  UINT32 Kind;
  UINT8 Reserved[4];
  VOID *Device;
} PACKED;
static_assert(sizeof(DEFERRED_WARNING_CONTEXT) == 16);
static_assert(__builtin_offsetof(DEFERRED_WARNING_CONTEXT, Device) == 8);

// ---- Module state ----
extern EFI_HII_HANDLE mHiiHandle;
extern SMART_CHECK_HOOK_PROTOCOL *mSmartCheckHook;
extern VOID *mScanRegistration;
extern UINT8 mSetupBuffer[SETUP_VARIABLE_SIZE];
extern UINT8 CaptureModelName;
extern CHAR16 NvmeModelName[kNvmeModelNameLength + 1];
extern UINT32 ScanNamespaceId;

// A host program runs the driver many times; this puts the module state back as an image starts.
VOID ResetStorageHealthState();

// ---- Entry and configuration ----
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS StorageHealthEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// SmartCheckEnable read afresh from Setup; 1 when Setup cannot be read or does not reach the byte.
UINT8 ReadSmartCheckEnable();

// ---- ATA check ----
EFI_STATUS EFIAPI CheckDeviceHealth(VOID *Device, INT32 Kind);
EFI_STATUS ReadSmartStatus(VOID *Device, INT32 Kind, BOOLEAN *Failing);
EFI_STATUS ExecuteNonDataCommand(AHCI_DEVICE_RECORD *Record, const ATA_SMART_COMMAND_BLOCK *Block);
EFI_STATUS AtaPioDataIn(AHCI_DEVICE_RECORD *Record, const ATA_SMART_COMMAND_BLOCK *Block);
EFI_STATUS AtaPioDataTransfer(AHCI_DEVICE_RECORD *Record, const ATA_SMART_COMMAND_BLOCK *Block, UINT32 Direction);
// A SMART command block with the fixed registers filled and everything else zero.
ATA_SMART_COMMAND_BLOCK SmartCommandBlock(UINT8 Feature);
VOID EFIAPI SmartCheckDeferred(EFI_EVENT Event, VOID *Context);
VOID ReportSmartFailure();

// ---- NVMe check ----
EFI_STATUS NvmeIdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId, VOID *Buffer,
                                  UINT64 *Size);
EFI_STATUS NvmeGetLogPage(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT8 LogId, VOID *Buffer, UINT32 NumDwords);
VOID EFIAPI ScanNvmeControllers(EFI_EVENT Event, VOID *Context);

// ---- Warning display ----
VOID ShowSmartWarning(INT32 Kind, VOID *Device);

// ---- Per-device interface ----
EFI_STATUS EFIAPI InstallSmartInterface(VOID *Device, INT32 Kind);
EFI_STATUS EFIAPI UninstallSmartInterface(VOID *Device, INT32 Kind);

}  // namespace StorageHealthDxe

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
// It holds its own copy of the port and the name, which follows it in the same pool block as a
// NUL-terminated string: the bus driver may stop the drive and free its record before the trigger.
struct DEFERRED_WARNING_CONTEXT {
  UINT32 Kind;
  UINT8 PortNumber;
  UINT8 Reserved[3];
} PACKED;
static_assert(sizeof(DEFERRED_WARNING_CONTEXT) == 8);
static_assert(__builtin_offsetof(DEFERRED_WARNING_CONTEXT, PortNumber) == 4);

// What the driver has seen a drive's S.M.A.R.T. feature set become since the bus driver read
// IDENTIFY (the record's copy is never refreshed): one entry per drive whose copy is out of date.
struct SMART_ENABLE_STATE {
  AHCI_DEVICE_RECORD *Record;
  EFI_HANDLE DeviceHandle;
  BOOLEAN Enabled;
  UINT8 Reserved[7];
} PACKED;
static_assert(sizeof(SMART_ENABLE_STATE) == 24);
static_assert(__builtin_offsetof(SMART_ENABLE_STATE, DeviceHandle) == 8);
static_assert(__builtin_offsetof(SMART_ENABLE_STATE, Enabled) == 16);
inline constexpr UINTN kSmartEnableStateGrowth = 4;

// ---- Module state ----
extern EFI_HII_HANDLE mHiiHandle;
extern SMART_CHECK_HOOK_PROTOCOL *mSmartCheckHook;
extern VOID *mScanRegistration;
extern UINT8 mSetupBuffer[SETUP_VARIABLE_SIZE];
extern UINT8 CaptureModelName;
extern CHAR16 NvmeModelName[kNvmeModelNameLength + 1];
extern UINT32 ScanNamespaceId;
extern SMART_ENABLE_STATE *mSmartEnableStates;
extern UINTN mSmartEnableStateCount;
extern UINTN mSmartEnableStateCapacity;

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
// The S.M.A.R.T. feature set as the drive now stands: the state an accepted ENABLE or DISABLE
// OPERATIONS left, else the record's IDENTIFY word 85.
BOOLEAN SmartEnabledNow(const AHCI_DEVICE_RECORD *Record);
// Called after the drive accepted ENABLE (TRUE) or DISABLE (FALSE) OPERATIONS. Without pool the
// change is not remembered and the IDENTIFY copy answers as before.
VOID RememberSmartEnabled(AHCI_DEVICE_RECORD *Record, BOOLEAN Enabled);
// Drops what was remembered of the drive (its interface goes, and its record with it).
VOID ForgetSmartEnabled(const AHCI_DEVICE_RECORD *Record);

// ---- NVMe check ----
EFI_STATUS NvmeIdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId, VOID *Buffer,
                                  UINT64 *Size);
EFI_STATUS NvmeGetLogPage(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT8 LogId, VOID *Buffer, UINT32 NumDwords);
// A zeroed transfer buffer of Size bytes aligned as the controller's IoAlign asks, inside a pool
// block that *Allocation receives (the one to free); NULL when pool runs out.
UINT8 *AllocateNvmeTransferBuffer(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINTN Size, VOID **Allocation);
// The 512-byte health log into Out, read through a buffer of the controller's alignment.
EFI_STATUS ReadNvmeHealthLog(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, VOID *Out);
VOID EFIAPI ScanNvmeControllers(EFI_EVENT Event, VOID *Context);

// ---- Warning display ----
VOID ShowSmartWarning(INT32 Kind, VOID *Device);
// The warning for a device already named: Port is used for kind 1 only; a NULL Name is empty.
VOID ShowDeviceWarning(INT32 Kind, UINT8 Port, const CHAR16 *Name);
// The device's name as the warning gives it (NULL when there is none) and its AHCI port (kind 1).
const CHAR16 *SmartDeviceName(INT32 Kind, VOID *Device);
UINT8 SmartDevicePort(INT32 Kind, VOID *Device);

// ---- Per-device interface ----
EFI_STATUS EFIAPI InstallSmartInterface(VOID *Device, INT32 Kind);
EFI_STATUS EFIAPI UninstallSmartInterface(VOID *Device, INT32 Kind);

}  // namespace StorageHealthDxe

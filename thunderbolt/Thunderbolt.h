// ThunderboltPlatformDxe: prepares up to two Thunderbolt controllers described by a HOB. The
// entry and the Setup-to-policy copy (ThunderboltDxe.cpp), the NVS area and the DSDT patches
// (NvsArea.cpp), the security level through the controller mailbox and the downgrade measurement
// (SecurityLevel.cpp), and the ready-to-boot check of the boot device (BootDevice.cpp).
#pragma once
#include "Guid/ThunderboltInfoHob.h"
#include "Protocol/ThunderboltNvsArea.h"
#include "Protocol/ThunderboltPolicy.h"
#include "Uefi/SystemTable.h"

namespace ThunderboltPlatformDxe {

// Setup variable bytes this driver reads or writes.
#define SETUP_PROBE_ENABLE 0x014
#define SETUP_PROBE_CONDITION_1 0x426
#define SETUP_PROBE_CONDITION_2 0x4A0
#define SETUP_PROBE_CONDITION_3 0x521
#define SETUP_PROBE_CONDITION_4 0x66D
#define SETUP_BOOT_CHECK_EQUALS_ONE 0x4A3
#define SETUP_BOOT_CHECK_NON_ZERO 0x4A4
#define SETUP_SECURITY_LEVEL 0x534
#define SETUP_DOWNGRADE_MEASURED 0x536
#define SETUP_OPTION_WORD4 0x523
#define SETUP_OPTION_WORD6 0x51F
// The highest Setup byte read: a shorter variable cannot be used.
#define SETUP_HIGHEST_OFFSET_READ SETUP_PROBE_CONDITION_4
#define SA_SETUP_DOWNGRADE_ARM 0xF9

#define PCD_THUNDERBOLT_NVS_OPTION 192
#define TEMP_COMMAND_BUS 0x3F
#define TEMP_CONTROLLER_BUS 0xF0
#define POST_CODE_MAILBOX_START 0x7680
#define POST_CODE_MAILBOX_END 0x7681
#define MAILBOX_GET_SECURITY_LEVEL 0x00000013U
#define MAILBOX_SET_SECURITY_LEVEL(Level) ((((UINT32)(Level)) << 8) | 0x11U)
#define MAILBOX_STATUS_REGISTER 0x548
#define MAILBOX_COMMAND_REGISTER 0x54C
#define MAILBOX_ATTEMPTS 50
#define MAILBOX_RETRY_TICKS 357954
#define ACPI_PM_TIMER_PORT 0x1808
#define POST_CODE_PORT 0x80
#define PCI_REG_DEVICE_ID 0x02
#define PCI_REG_SECONDARY_BUS 0x19
#define PCI_REG_SUBORDINATE_BUS 0x1A

// 2-byte pool block handed to the End-of-DXE downgrade callback.
struct SECURITY_EVENT_CONTEXT {
  UINT8 SaSetupArm;      // SaSetup byte 0xF9
  UINT8 MeasureDowngrade;  // 1: measure the downgrade
} PACKED;
static_assert(sizeof(SECURITY_EVENT_CONTEXT) == 2);

// Module state (ThunderboltDxe.cpp owns it).
extern const THUNDERBOLT_INFO_HOB *mThunderboltHob;
extern UINT8 ProbeControllers;
extern THUNDERBOLT_NVS_AREA_PROTOCOL mNvsAreaProtocol;

// Entry (the kit's module set-up runs first).
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS ThunderboltDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID FillPolicyFromSetup();
// The first THUNDERBOLT_INFO_HOB of the HOB list whose data part holds the whole record; NULL otherwise.
const THUNDERBOLT_INFO_HOB *FindThunderboltHob();
// Host tests: back to the state of a freshly loaded image.
VOID ResetThunderboltState();

// NVS area and ACPI.
VOID InitializeNvsArea();
VOID EFIAPI UpdateAcpiAtEndOfDxe(EFI_EVENT Event, VOID *Context);
EFI_STATUS UpdateAmlNameInteger(UINT32 Name, const VOID *Data, UINTN Size);
// EFI_INVALID_PARAMETER, the DSDT untouched, when NewName is not a NameSeg (A-Z or '_', then A-Z,
// 0-9 or '_').
EFI_STATUS RenameAmlMethod(UINT32 Name, const UINT8 *NewName);
EFI_STATUS GetDsdtCopy(VOID **Copy, UINTN *TableKey);
EFI_STATUS GetRootPortDevFunc(UINT8 RootPortType, UINTN Index, UINTN *Device, UINTN *Function);
BOOLEAN IsSupportedControllerId(UINT16 DeviceId);
VOID ResetAcpiProtocolCache();
// The byte scans of the two patches over a table of Length bytes: the offset of the first match, or
// Length when there is none. The scans look at the AML only (from the end of the 36-byte header),
// and only positions whose every byte looked at lies inside the table count; a method matches only
// after MethodOp and a one- or two-byte package length that ends inside the table.
UINTN FindAmlNameInteger(const UINT8 *Table, UINTN Length, UINT32 Name);
UINTN FindAmlMethod(const UINT8 *Table, UINTN Length, UINT32 Name);

// Security level.
UINT8 ThunderboltControllerCommand(UINTN DelayMs, UINT8 Level, UINT8 KeepForcePower, const UINT8 PortEnabled[2],
                                   BOOLEAN Set, UINT32 WaitForDevice);
BOOLEAN WaitMailboxDone(UINT32 ConfigOffset, BOOLEAN WaitForSet, UINT32 *Value);
VOID AcpiTimerDelay(UINT32 Ticks);
VOID EFIAPI SecurityLevelEndOfDxe(EFI_EVENT Event, VOID *Context);
EFI_STATUS LogSecurityDowngrade();

// Boot device.
VOID EFIAPI CheckBootDevice(EFI_EVENT Event, VOID *Context);
// The device-path walk over one boot option's data: TRUE when a PCI node names one of the
// Count (Device, Function) pairs.
BOOLEAN BootOptionMatchesRootPort(const UINT8 *Option, UINTN OptionSize, const UINTN (*RootPorts)[2], UINTN Count);

}  // namespace ThunderboltPlatformDxe

// SMART_INTERFACE_PROTOCOL: one instance per drive, on the drive's handle, through which other
// firmware runs S.M.A.R.T. commands on that drive.
#pragma once
#include "Guid/PlatformGuids.h"
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

#define SMART_INTERFACE_REVISION 1
// Stored little-endian, the low byte 0x53 comes first, so memory holds 53 4D 52 54, which reads
// "SMRT" in a dump.
#define SMART_INTERFACE_SIGNATURE 0x54524D53U  // "SMRT"

struct SMART_INTERFACE_PROTOCOL;

// Extended chooses between the short and the extended test. PollingMinutes is 16 bits wide to fit
// either of the stored times, as the short one is a UINT8 and the extended one a UINT16.
typedef EFI_STATUS(EFIAPI *SMART_START_SELF_TEST)(SMART_INTERFACE_PROTOCOL *This, BOOLEAN Extended,
                                                  UINT16 *PollingMinutes);
typedef EFI_STATUS(EFIAPI *SMART_GET_SELF_TEST_PROGRESS)(SMART_INTERFACE_PROTOCOL *This, UINT8 *Percent);
// The drive's verdict comes back in Failing, separate from the status of the call, so check the
// status before reading it.
typedef EFI_STATUS(EFIAPI *SMART_GET_STATUS)(SMART_INTERFACE_PROTOCOL *This, BOOLEAN *Failing);
typedef EFI_STATUS(EFIAPI *SMART_SEND_COMMAND)(SMART_INTERFACE_PROTOCOL *This, UINT8 Feature, UINT8 Value,
                                               UINT8 Subroutine);
// One type serves both ReadSmartLog and WriteSmartLog, so the compiler can't catch the two being
// swapped. The slot called decides whether Buffer is filled or sent.
typedef EFI_STATUS(EFIAPI *SMART_LOG_TRANSFER)(SMART_INTERFACE_PROTOCOL *This, UINT8 Feature, VOID *Buffer,
                                               UINT8 LogAddress, UINT8 Count);
typedef EFI_STATUS(EFIAPI *SMART_ABORT_SELF_TEST)(SMART_INTERFACE_PROTOCOL *This);
// *Buffer receives a 512-byte pool block the caller frees, whatever the status.
typedef EFI_STATUS(EFIAPI *SMART_READ_DATA)(SMART_INTERFACE_PROTOCOL *This, VOID **Buffer);

// Other firmware reads this layout, so members can't be moved or resized. PACKED removes automatic
// padding, and the reserved fields take its place: Reserved1 puts Signature at 4 and the eight
// function pointers at 8 to 0x47, all naturally aligned.
struct SMART_INTERFACE_PROTOCOL {
  UINT8 Revision;
  UINT8 Reserved1[3];
  UINT32 Signature;
  SMART_START_SELF_TEST StartSelfTest;
  SMART_GET_SELF_TEST_PROGRESS GetSelfTestProgress;
  SMART_GET_STATUS GetSmartStatus;
  SMART_SEND_COMMAND SendSmartCommand;
  SMART_LOG_TRANSFER ReadSmartLog;
  SMART_LOG_TRANSFER WriteSmartLog;
  SMART_ABORT_SELF_TEST AbortSelfTest;
  SMART_READ_DATA ReadSmartData;
  VOID *Device;  // AHCI_DEVICE_RECORD (kind 1) or the controller's pass-thru instance (kind 2)
  UINT8 ShortPollingMinutes;
  // Fills the odd byte at 0x51 so that the UINT16 after it starts at 0x52.
  UINT8 Reserved2;
  UINT16 ExtendedPollingMinutes;
  // Tells what Device points to, so it has to be checked before Device is cast. The values 1 and 2
  // match SMART_DEVICE_ATA and SMART_DEVICE_NVME.
  UINT32 Kind;
} PACKED;
static_assert(sizeof(SMART_INTERFACE_PROTOCOL) == 88);
static_assert(__builtin_offsetof(SMART_INTERFACE_PROTOCOL, Signature) == 0x04);
static_assert(__builtin_offsetof(SMART_INTERFACE_PROTOCOL, StartSelfTest) == 0x08);
static_assert(__builtin_offsetof(SMART_INTERFACE_PROTOCOL, GetSelfTestProgress) == 0x10);
static_assert(__builtin_offsetof(SMART_INTERFACE_PROTOCOL, GetSmartStatus) == 0x18);
static_assert(__builtin_offsetof(SMART_INTERFACE_PROTOCOL, SendSmartCommand) == 0x20);
static_assert(__builtin_offsetof(SMART_INTERFACE_PROTOCOL, ReadSmartLog) == 0x28);
static_assert(__builtin_offsetof(SMART_INTERFACE_PROTOCOL, WriteSmartLog) == 0x30);
static_assert(__builtin_offsetof(SMART_INTERFACE_PROTOCOL, AbortSelfTest) == 0x38);
static_assert(__builtin_offsetof(SMART_INTERFACE_PROTOCOL, ReadSmartData) == 0x40);
static_assert(__builtin_offsetof(SMART_INTERFACE_PROTOCOL, Device) == 0x48);
static_assert(__builtin_offsetof(SMART_INTERFACE_PROTOCOL, ShortPollingMinutes) == 0x50);
static_assert(__builtin_offsetof(SMART_INTERFACE_PROTOCOL, ExtendedPollingMinutes) == 0x52);
static_assert(__builtin_offsetof(SMART_INTERFACE_PROTOCOL, Kind) == 0x54);

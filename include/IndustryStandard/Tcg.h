// TCG event log records and the values they carry, as the TCG EFI protocol specifications lay
// them out (byte-packed in the log).
#pragma once
#include "Uefi/BaseTypes.h"

typedef UINT32 TCG_PCRINDEX;
typedef UINT32 TCG_EVENTTYPE;
typedef UINT32 TCG_ALGORITHM_ID;

// Algorithm identifiers: TPM 1.2 (TCG_ALGORITHM_ID of EFI_TCG_PROTOCOL) and TPM 2.0.
#define TPM_ALG_SHA 0x00000004U
#define TPM_ALG_SHA1 0x0004
#define TPM_ALG_SHA256 0x000B
#define TPM_ALG_SHA384 0x000C
#define TPM_ALG_SHA512 0x000D
#define TPM_ALG_SM3_256 0x0012

#define SHA1_DIGEST_SIZE 20
#define SHA256_DIGEST_SIZE 32
#define SHA384_DIGEST_SIZE 48
#define SHA512_DIGEST_SIZE 64

// Event types.
#define EV_PREBOOT_CERT 0x00000000U
#define EV_POST_CODE 0x00000001U
// Recorded in the log but not extended into a PCR, so replaying the log has to skip it.
#define EV_NO_ACTION 0x00000003U
#define EV_SEPARATOR 0x00000004U
#define EV_ACTION 0x00000005U
#define EV_EVENT_TAG 0x00000006U
#define EV_S_CRTM_CONTENTS 0x00000007U
#define EV_S_CRTM_VERSION 0x00000008U
#define EV_CPU_MICROCODE 0x00000009U
#define EV_PLATFORM_CONFIG_FLAGS 0x0000000AU
#define EV_TABLE_OF_DEVICES 0x0000000BU
#define EV_COMPACT_HASH 0x0000000CU
#define EV_NONHOST_CODE 0x0000000FU
#define EV_NONHOST_CONFIG 0x00000010U
#define EV_NONHOST_INFO 0x00000011U
#define EV_OMIT_BOOT_DEVICE_EVENTS 0x00000012U

#define EV_EFI_EVENT_BASE 0x80000000U
// Types defined by EFI have the top bit set, which keeps them apart from the general ones above:
// this is EV_EFI_EVENT_BASE + 1.
#define EV_EFI_VARIABLE_DRIVER_CONFIG 0x80000001U
#define EV_EFI_VARIABLE_BOOT 0x80000002U
#define EV_EFI_BOOT_SERVICES_APPLICATION 0x80000003U
#define EV_EFI_BOOT_SERVICES_DRIVER 0x80000004U
#define EV_EFI_RUNTIME_SERVICES_DRIVER 0x80000005U
#define EV_EFI_GPT_EVENT 0x80000006U
#define EV_EFI_ACTION 0x80000007U
#define EV_EFI_PLATFORM_FIRMWARE_BLOB 0x80000008U
#define EV_EFI_HANDOFF_TABLES 0x80000009U
#define EV_EFI_VARIABLE_AUTHORITY 0x800000E0U

// Fixed at SHA-1 size, so this record layout cannot hold a longer digest.
struct TCG_DIGEST {
  UINT8 digest[SHA1_DIGEST_SIZE];
} PACKED;
static_assert(sizeof(TCG_DIGEST) == 20);

struct TCG_VERSION {
  UINT8 Major;
  UINT8 Minor;
  UINT8 RevMajor;
  UINT8 RevMinor;
} PACKED;
static_assert(sizeof(TCG_VERSION) == 4);

// A TPM 1.2 (SHA-1) event log record.
struct TCG_PCR_EVENT {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  TCG_DIGEST Digest;
  UINT32 EventSize;
  // Declared with one element, so sizeof counts a byte too many for stepping through a log. A
  // record takes 32 + EventSize bytes: with 4 bytes of data the next one starts 36 bytes on.
  UINT8 Event[1];  // EventSize bytes
} PACKED;
static_assert(sizeof(TCG_PCR_EVENT) == 33);
static_assert(__builtin_offsetof(TCG_PCR_EVENT, EventType) == 4);
static_assert(__builtin_offsetof(TCG_PCR_EVENT, Digest) == 8);
static_assert(__builtin_offsetof(TCG_PCR_EVENT, EventSize) == 28);
static_assert(__builtin_offsetof(TCG_PCR_EVENT, Event) == 32);

// The same record without its event data.
struct TCG_PCR_EVENT_HDR {
  // Fields and offsets match TCG_PCR_EVENT up to Event. Its sizeof of 32 is exactly the offset of
  // the event data, so no correction is needed when adding EventSize.
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  TCG_DIGEST Digest;
  UINT32 EventSize;
} PACKED;
static_assert(sizeof(TCG_PCR_EVENT_HDR) == 32);
static_assert(__builtin_offsetof(TCG_PCR_EVENT_HDR, EventSize) == 28);

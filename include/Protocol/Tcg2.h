// EFI_TCG2_PROTOCOL: the TPM 2.0 measurement and event log services (members in the order of the
// TCG EFI protocol specification).
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"
#include "IndustryStandard/Tcg.h"

// Gives firmware code the binary contract for measuring data into a TPM 2.0 and reading back the
// event log. A caller locates the interface by its GUID and calls through a table of function
// pointers, passing the table itself as the first argument of each call. To measure something it
// builds an event record of variable length, in which the header names the PCR and the event type,
// and hands it over with the data to hash. The size and offset assertions pin each structure,
// because caller and provider are built separately and agree on nothing but these bytes.
#define EFI_TCG2_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x607F766C, 0x7455, 0x42BE, 0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F)
inline constexpr EFI_GUID gEfiTcg2ProtocolGuid = EFI_TCG2_PROTOCOL_GUID;

// Two single bytes give this type an alignment of 1, which lets the capability structure place it
// at odd offsets 1 and 3.
struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};
static_assert(sizeof(EFI_TCG2_VERSION) == 2);

typedef UINT32 EFI_TCG2_EVENT_LOG_BITMAP;
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;

// Formats are single bits, so the same values serve as the one format requested from GetEventLog
// and as a mask in SupportedEventLogs.
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001U
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002U

// Each bank is one bit, so sets are formed with OR: SHA-1 plus SHA-256 is 0x3. The same encoding
// appears in HashAlgorithmBitmap and in ActivePcrBanks.
#define EFI_TCG2_BOOT_HASH_ALG_SHA1 0x00000001U
#define EFI_TCG2_BOOT_HASH_ALG_SHA256 0x00000002U
#define EFI_TCG2_BOOT_HASH_ALG_SHA384 0x00000004U
#define EFI_TCG2_BOOT_HASH_ALG_SHA512 0x00000008U
#define EFI_TCG2_BOOT_HASH_ALG_SM3_256 0x00000010U

// Not packed, unlike the event records below: natural alignment leaves gaps at bytes 5 to 7, 17,
// and 22 to 23, which the 36-byte total includes. Adding PACKED would move HashAlgorithmBitmap
// from 8 to 5 and break the layout.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  // Set by the caller to its buffer size before GetCapability, so that the provider knows how much
  // it may write.
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  EFI_TCG2_EVENT_LOG_BITMAP SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  // A count of banks, whereas ActivePcrBanks is a mask: a mask of 0x6 has two banks set.
  UINT32 NumberOfPCRBanks;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxResponseSize) == 20);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPCRBanks) == 28);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32);

#define EFI_TCG2_EVENT_HEADER_VERSION 1

// Packing matters here: without it PCRIndex would be aligned to 8 instead of 6, and the header
// would grow from 14 to 16 bytes.
struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;  // sizeof(EFI_TCG2_EVENT_HEADER)
  UINT16 HeaderVersion;
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
} PACKED;
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(__builtin_offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4);
static_assert(__builtin_offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6);
static_assert(__builtin_offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10);

struct EFI_TCG2_EVENT {
  UINT32 Size;  // the whole record: this field, the header and the event data
  EFI_TCG2_EVENT_HEADER Header;
  // Placeholder for data of any length, which starts at byte 18. For N data bytes Size is 18 + N,
  // not sizeof plus N: 10 bytes give 28, while sizeof already counts one data byte and would give
  // 29.
  UINT8 Event[1];
} PACKED;
static_assert(sizeof(EFI_TCG2_EVENT) == 19);
static_assert(__builtin_offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(__builtin_offsetof(EFI_TCG2_EVENT, Event) == 18);

// HashLogExtendEvent flags.
#define EFI_TCG2_EXTEND_ONLY 0x0000000000000001ULL
// Asks for the data to be hashed as a PE/COFF image, by the Authenticode rules, instead of as a
// flat run of bytes.
#define PE_COFF_IMAGE 0x0000000000000010ULL

// Declared ahead because the function types take a pointer to the table, while the table is built
// from those function types.
struct EFI_TCG2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_CAPABILITY)(EFI_TCG2_PROTOCOL *This,
                                                    EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
// The log comes back as physical addresses held in integers, not as pointers. Truncation is
// reported through its own output, so a caller has to look at it as well as at the status.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                   BOOLEAN *EventLogTruncated);
// DataToHash is what gets digested, while EfiTcgEvent describes it for the log; the two buffers
// are separate and may hold different bytes.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                                           EFI_TCG2_EVENT *EfiTcgEvent);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
                                                    UINT8 *InputParameterBlock, UINT32 OutputParameterBlockSize,
                                                    UINT8 *OutputParameterBlock);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
// Requests a change of banks that takes effect over a restart, so GetActivePcrBanks does not
// reflect it at once; the next function reports the outcome of the last request.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                                        UINT32 *OperationPresent, UINT32 *Response);

// Member order is the interface: each slot is one 8-byte pointer, so swapping two of them would
// still compile but call the wrong service.
struct EFI_TCG2_PROTOCOL {
  EFI_TCG2_GET_CAPABILITY GetCapability;
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
  EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
  EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
  EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56);
static_assert(__builtin_offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 8);
static_assert(__builtin_offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(__builtin_offsetof(EFI_TCG2_PROTOCOL, SubmitCommand) == 24);
static_assert(__builtin_offsetof(EFI_TCG2_PROTOCOL, GetActivePcrBanks) == 32);
static_assert(__builtin_offsetof(EFI_TCG2_PROTOCOL, SetActivePcrBanks) == 40);
static_assert(__builtin_offsetof(EFI_TCG2_PROTOCOL, GetResultOfSetActivePcrBanks) == 48);

// The crypto-agile event log of a TPM 2.0 PC client platform: a first TCG_PCR_EVENT (SHA-1 layout)
// that carries the "Spec ID Event03" structure naming the PCR banks, then one TCG_PCR_EVENT2 per
// measurement with a digest of every bank. Also the event data of the image and GPT events. All
// records are byte-packed in the log; UINTN fields of logged data are 64 bits (uintnSize 2).
#pragma once
#include "IndustryStandard/Tcg.h"
#include "Uefi/BaseTypes.h"

#define TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03 "Spec ID Event03"
#define TCG_PLATFORM_TYPE_CLIENT 0
#define TCG_EFI_SPEC_ID_EVENT_MAJOR_VERSION 2
#define TCG_EFI_SPEC_ID_EVENT_MINOR_VERSION 0
#define TCG_EFI_SPEC_ID_EVENT_ERRATA 2
#define TCG_EFI_SPEC_ID_EVENT_UINTN_SIZE_64 2

// One bank of the log: its algorithm and the size of its digests.
struct TCG_EfiSpecIdEventAlgorithmSize {
  UINT16 algorithmId;
  UINT16 digestSize;
} PACKED;
static_assert(sizeof(TCG_EfiSpecIdEventAlgorithmSize) == 4);
static_assert(__builtin_offsetof(TCG_EfiSpecIdEventAlgorithmSize, digestSize) == 2);

// The fixed head of TCG_EfiSpecIDEventStruct; numberOfAlgorithms TCG_EfiSpecIdEventAlgorithmSize
// records follow, then UINT8 vendorInfoSize and that many bytes of vendorInfo.
struct TCG_EfiSpecIDEventStruct {
  UINT8 signature[16];
  UINT32 platformClass;
  UINT8 specVersionMinor;
  UINT8 specVersionMajor;
  UINT8 specErrata;
  UINT8 uintnSize;
  UINT32 numberOfAlgorithms;
} PACKED;
static_assert(sizeof(TCG_EfiSpecIDEventStruct) == 28);
static_assert(__builtin_offsetof(TCG_EfiSpecIDEventStruct, platformClass) == 16);
static_assert(__builtin_offsetof(TCG_EfiSpecIDEventStruct, specVersionMinor) == 20);
static_assert(__builtin_offsetof(TCG_EfiSpecIDEventStruct, specVersionMajor) == 21);
static_assert(__builtin_offsetof(TCG_EfiSpecIDEventStruct, specErrata) == 22);
static_assert(__builtin_offsetof(TCG_EfiSpecIDEventStruct, uintnSize) == 23);
static_assert(__builtin_offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms) == 24);

// TPMT_HA of the two banks this platform keeps.
struct TPMT_HA_SHA256 {
  UINT16 hashAlg;  // TPM_ALG_SHA256
  UINT8 digest[SHA256_DIGEST_SIZE];
} PACKED;
static_assert(sizeof(TPMT_HA_SHA256) == 34);
static_assert(__builtin_offsetof(TPMT_HA_SHA256, digest) == 2);

struct TPMT_HA_SHA1 {
  UINT16 hashAlg;  // TPM_ALG_SHA1
  UINT8 digest[SHA1_DIGEST_SIZE];
} PACKED;
static_assert(sizeof(TPMT_HA_SHA1) == 22);
static_assert(__builtin_offsetof(TPMT_HA_SHA1, digest) == 2);

// TCG_PCR_EVENT2 up to its event data, with TPML_DIGEST_VALUES of the SHA-256 and SHA-1 banks in
// the order the Spec ID event names them.
struct TCG_PCR_EVENT2_SHA256_SHA1_HDR {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  UINT32 DigestCount;  // 2
  TPMT_HA_SHA256 Sha256;
  TPMT_HA_SHA1 Sha1;
  UINT32 EventSize;
} PACKED;
static_assert(sizeof(TCG_PCR_EVENT2_SHA256_SHA1_HDR) == 72);
static_assert(__builtin_offsetof(TCG_PCR_EVENT2_SHA256_SHA1_HDR, EventType) == 4);
static_assert(__builtin_offsetof(TCG_PCR_EVENT2_SHA256_SHA1_HDR, DigestCount) == 8);
static_assert(__builtin_offsetof(TCG_PCR_EVENT2_SHA256_SHA1_HDR, Sha256) == 12);
static_assert(__builtin_offsetof(TCG_PCR_EVENT2_SHA256_SHA1_HDR, Sha1) == 46);
static_assert(__builtin_offsetof(TCG_PCR_EVENT2_SHA256_SHA1_HDR, EventSize) == 68);

// Event data of EV_EFI_BOOT_SERVICES_APPLICATION / _DRIVER and EV_EFI_RUNTIME_SERVICES_DRIVER:
// LengthOfDevicePath bytes of the image's device path follow.
struct UEFI_IMAGE_LOAD_EVENT {
  EFI_PHYSICAL_ADDRESS ImageLocationInMemory;
  UINT64 ImageLengthInMemory;
  UINT64 ImageLinkTimeAddress;
  UINT64 LengthOfDevicePath;
} PACKED;
static_assert(sizeof(UEFI_IMAGE_LOAD_EVENT) == 32);
static_assert(__builtin_offsetof(UEFI_IMAGE_LOAD_EVENT, ImageLengthInMemory) == 8);
static_assert(__builtin_offsetof(UEFI_IMAGE_LOAD_EVENT, ImageLinkTimeAddress) == 16);
static_assert(__builtin_offsetof(UEFI_IMAGE_LOAD_EVENT, LengthOfDevicePath) == 24);

// The GPT header as it lies on the disk (its first 92 bytes).
struct UEFI_PARTITION_TABLE_HEADER {
  UINT64 Signature;  // "EFI PART"
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 HeaderCRC32;
  UINT32 Reserved;
  UINT64 MyLBA;
  UINT64 AlternateLBA;
  UINT64 FirstUsableLBA;
  UINT64 LastUsableLBA;
  EFI_GUID DiskGUID;
  UINT64 PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
} PACKED;
static_assert(sizeof(UEFI_PARTITION_TABLE_HEADER) == 92);
static_assert(__builtin_offsetof(UEFI_PARTITION_TABLE_HEADER, HeaderSize) == 12);
static_assert(__builtin_offsetof(UEFI_PARTITION_TABLE_HEADER, DiskGUID) == 56);
static_assert(__builtin_offsetof(UEFI_PARTITION_TABLE_HEADER, PartitionEntryLBA) == 72);
static_assert(__builtin_offsetof(UEFI_PARTITION_TABLE_HEADER, NumberOfPartitionEntries) == 80);
static_assert(__builtin_offsetof(UEFI_PARTITION_TABLE_HEADER, SizeOfPartitionEntry) == 84);
static_assert(__builtin_offsetof(UEFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88);

// Event data of EV_EFI_GPT_EVENT: NumberOfPartitions entries (the used ones, in table order, of
// the header's SizeOfPartitionEntry bytes each) follow.
struct UEFI_GPT_DATA {
  UEFI_PARTITION_TABLE_HEADER UEFIPartitionHeader;
  UINT64 NumberOfPartitions;
} PACKED;
static_assert(sizeof(UEFI_GPT_DATA) == 100);
static_assert(__builtin_offsetof(UEFI_GPT_DATA, NumberOfPartitions) == 92);

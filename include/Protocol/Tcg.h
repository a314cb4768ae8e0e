// EFI_TCG_PROTOCOL: the TPM 1.2 measurement and event log services (members in the order of the
// TCG EFI protocol specification).
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"
#include "IndustryStandard/Tcg.h"

#define EFI_TCG_PROTOCOL_GUID EFI_GUID_VALUE(0xF541796D, 0xA62E, 0x4954, 0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD)
inline constexpr EFI_GUID gEfiTcgProtocolGuid = EFI_TCG_PROTOCOL_GUID;

// Filled in by StatusCheck. It needs no PACKED because its members have byte alignment: 1 + 4 + 4
// + 1 + 1 + 1 = 12. Adding a wider integer would bring in padding and break the offsets below.
struct TCG_EFI_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  TCG_VERSION StructureVersion;
  TCG_VERSION ProtocolSpecVersion;
  UINT8 HashAlgorithmBitmap;
  BOOLEAN TPMPresentFlag;
  // Separate from TPMPresentFlag because a TPM can be present yet deactivated; a caller that wants
  // a usable TPM has to look at both.
  BOOLEAN TPMDeactivatedFlag;
};
static_assert(sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY) == 12);
static_assert(__builtin_offsetof(TCG_EFI_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(__builtin_offsetof(TCG_EFI_BOOT_SERVICE_CAPABILITY, ProtocolSpecVersion) == 5);
static_assert(__builtin_offsetof(TCG_EFI_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 9);
static_assert(__builtin_offsetof(TCG_EFI_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 10);
static_assert(__builtin_offsetof(TCG_EFI_BOOT_SERVICE_CAPABILITY, TPMDeactivatedFlag) == 11);

struct EFI_TCG_PROTOCOL;

// Everything after This is an output. The two event log positions come back as physical addresses,
// which are integers and need a cast before the log can be read.
typedef EFI_STATUS(EFIAPI *EFI_TCG_STATUS_CHECK)(EFI_TCG_PROTOCOL *This,
                                                 TCG_EFI_BOOT_SERVICE_CAPABILITY *ProtocolCapability,
                                                 UINT32 *TCGFeatureFlags, EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                 EFI_PHYSICAL_ADDRESS *EventLogLastEntry);
// Computes a digest only: no PCR is extended and nothing is logged. HashedDataLen is in/out, so
// set it before the call.
typedef EFI_STATUS(EFIAPI *EFI_TCG_HASH_ALL)(EFI_TCG_PROTOCOL *This, UINT8 *HashData, UINT64 HashDataLen,
                                             TCG_ALGORITHM_ID AlgorithmId, UINT64 *HashedDataLen,
                                             UINT8 **HashedDataResult);
// There is no data to hash among the parameters, so the digest must already be in TCGLogData,
// unlike with HashLogExtendEvent, which computes it.
typedef EFI_STATUS(EFIAPI *EFI_TCG_LOG_EVENT)(EFI_TCG_PROTOCOL *This, TCG_PCR_EVENT *TCGLogData, UINT32 *EventNumber,
                                              UINT32 Flags);
// Carries a raw TPM 1.2 command and its response, both in the TPM's big-endian byte order. The
// TPM's own return code sits in the output block, so a successful status does not by itself mean
// that the TPM accepted the command.
typedef EFI_STATUS(EFIAPI *EFI_TCG_PASS_THROUGH_TO_TPM)(EFI_TCG_PROTOCOL *This, UINT32 TpmInputParameterBlockSize,
                                                        UINT8 *TpmInputParameterBlock,
                                                        UINT32 TpmOutputParameterBlockSize,
                                                        UINT8 *TpmOutputParameterBlock);
// Hashes HashDataLen bytes at HashData into TCGLogData's Digest, extends its PCR and logs it.
typedef EFI_STATUS(EFIAPI *EFI_TCG_HASH_LOG_EXTEND_EVENT)(EFI_TCG_PROTOCOL *This, EFI_PHYSICAL_ADDRESS HashData,
                                                          UINT64 HashDataLen, TCG_ALGORITHM_ID AlgorithmId,
                                                          TCG_PCR_EVENT *TCGLogData, UINT32 *EventNumber,
                                                          EFI_PHYSICAL_ADDRESS *EventLogLastEntry);

// Callers reach each function by its slot, so the order is part of the interface and a new member
// can't be inserted between the existing ones.
struct EFI_TCG_PROTOCOL {
  EFI_TCG_STATUS_CHECK StatusCheck;
  EFI_TCG_HASH_ALL HashAll;
  EFI_TCG_LOG_EVENT LogEvent;
  EFI_TCG_PASS_THROUGH_TO_TPM PassThroughToTpm;
  // Takes the data as an integer address, while HashAll takes a UINT8 pointer, so the same buffer
  // needs a cast here.
  EFI_TCG_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
};
// Five 8-byte pointers give 40.
static_assert(sizeof(EFI_TCG_PROTOCOL) == 40);
static_assert(__builtin_offsetof(EFI_TCG_PROTOCOL, HashAll) == 8);
static_assert(__builtin_offsetof(EFI_TCG_PROTOCOL, LogEvent) == 16);
static_assert(__builtin_offsetof(EFI_TCG_PROTOCOL, PassThroughToTpm) == 24);
static_assert(__builtin_offsetof(EFI_TCG_PROTOCOL, HashLogExtendEvent) == 32);

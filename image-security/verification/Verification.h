// Internal declarations of the verification half of ImageSecurityDxe: the record of the image
// being verified, image inspection and Authenticode hashing, the signature database searches, and
// the two handlers' helpers. Shared by the files of this folder and the host tests only.
#pragma once
#include "IndustryStandard/PeImage.h"
#include "Protocol/SignatureServices.h"
#include "Uefi/DevicePath.h"
#include "Uefi/SystemTable.h"
#include "image-security/SecurityHandlers.h"

namespace ImageSecurityDxe {

// Algorithm indexes of the Authenticode digest.
#define HASH_ALGORITHM_SHA1 0U
#define HASH_ALGORITHM_SHA256 1U
#define HASH_ALGORITHM_SHA384 2U
#define HASH_ALGORITHM_SHA512 3U
#define HASH_ALGORITHM_NONE 4U
#define MAX_DIGEST_SIZE 64U

// Fixed parts of the records whose declarations end in a one-element data array.
#define SIGNATURE_OWNER_SIZE 16U                // EFI_SIGNATURE_DATA before SignatureData
#define UEFI_GUID_CERTIFICATE_HEADER_SIZE 24U   // WIN_CERTIFICATE_UEFI_GUID before CertData

// The image of the verification now running. Filled by the Secure Boot handler at the start of
// each call, completed by the hashing and the database searches; lives for one call only.
struct VERIFICATION_CONTEXT {
  UINT8 *ImageBase;
  UINTN ImageSize;
  UINT32 PeHeaderOffset;
  UINT8 *NtHeaders;
  UINT8 Digest[MAX_DIGEST_SIZE];
  UINTN DigestSize;
  EFI_GUID DigestType;
  UINT32 CurrentAlgorithm;
  UINT32 DbMatchOffset;
  UINT32 DbMatchSize;
  INT32 SigningTime;
};
extern VERIFICATION_CONTEXT VerificationContext;

// The signature services, once VerificationStart found them; NULL before or when absent.
extern SIGNATURE_SERVICES_PROTOCOL *SignatureServices;

// ---- Image inspection ----
typedef EFI_STATUS(EFIAPI *PE_IMAGE_READ)(VOID *Handle, UINTN FileOffset, UINTN *ReadSize, VOID *Buffer);

#define IMAGE_ERROR_SUCCESS 0U
#define IMAGE_ERROR_IMAGE_READ 1U
#define IMAGE_ERROR_INVALID_SIGNATURE 3U
#define IMAGE_ERROR_UNSUPPORTED 11U

// What GetPeImageInfo reports; the caller zeroes it and sets ImageRead and Handle.
struct PE_IMAGE_INFO {
  UINT64 ImageAddress;
  UINT64 ImageSize;
  UINT64 DestinationAddress;
  PE_IMAGE_READ ImageRead;
  VOID *Handle;
  UINT32 SectionAlignment;
  UINT32 PeCoffHeaderOffset;
  UINT32 DebugDirectoryEntryRva;
  UINTN SizeOfHeaders;
  UINT32 ImageError;
  UINT16 Machine;
  UINT16 ImageType;
  BOOLEAN RelocationsStripped;
  BOOLEAN IsTeImage;
};

// Reads bounded by VerificationContext.ImageSize (verification) and by the buffer being measured
// (measurement; set with SetPlainReadBound before use).
EFI_STATUS EFIAPI ImageReadBounded(VOID *Handle, UINTN FileOffset, UINTN *ReadSize, VOID *Buffer);
EFI_STATUS EFIAPI ImageReadPlain(VOID *Handle, UINTN FileOffset, UINTN *ReadSize, VOID *Buffer);
VOID SetPlainReadBound(UINTN Size);

EFI_STATUS GetPeImageInfo(PE_IMAGE_INFO *ImageInfo);

// ---- Authenticode digest (into VerificationContext) ----
BOOLEAN HashImageWithAlgorithm(UINT32 Algorithm);
EFI_STATUS HashImageForSignedData(const UINT8 *SignedData, UINTN SignedDataSize);

// ---- Signature database search ----
EFI_STATUS ReadVariableToBuffer(const CHAR16 *Name, const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                                VOID **Data);
BOOLEAN IsSignedDataInDatabase(const UINT8 *SignedData, UINTN SignedDataSize, const CHAR16 *VariableName,
                               UINT8 Request);
BOOLEAN IsImageDigestInDatabase(const CHAR16 *VariableName);
// Bit (1 << algorithm index) of each image digest type (SHA-256/384/512) that has a list in the
// variable. Absent or empty: none. Unreadable, or lists that do not hold together: every bit, since
// the searches' answer then cannot be known from the lists.
#define DIGEST_TYPES_ALL ((1U << HASH_ALGORITHM_SHA256) | (1U << HASH_ALGORITHM_SHA384) | (1U << HASH_ALGORITHM_SHA512))
UINT32 DigestTypesInDatabase(const CHAR16 *VariableName);
EFI_STATUS EfiTimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds);

// ---- Secure Boot handler ----
#define POLICY_ALWAYS_EXECUTE 0U
#define POLICY_DENY_ON_VIOLATION 4U

EFI_STATUS EFIAPI SecureBootVerificationHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File,
                                                VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
EFI_STATUS BuildSingleSignatureList(const VOID *Data, UINTN DataSize, const EFI_GUID *SignatureType, VOID **List,
                                    UINTN *ListSize);
VOID AddImageExecutionInfo(UINT32 Action, const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                           const VOID *SignatureList, UINTN SignatureListSize);
// The Secure Boot setting taken by the last VerificationStart, and the per-origin policy bytes.
UINT8 SecureBootSetting();
UINT8 OriginPolicy(UINT32 Origin);
// Host tests and benchmarks only: TRUE makes enforcing mode compute every digest of the loop, as
// audit mode does, to compare against the digests it skips otherwise (default FALSE).
VOID SetEveryDigestComputed(BOOLEAN Every);

// ---- Measurement handler ----
#define PCD_GPT_MEASUREMENT_ENABLED 404U
VOID ResetMeasurementState();

// Forgets the module state of the verification half (pool is not freed: it belongs to the
// environment that handed it out). Host test programs call it between runs.
// ResetVerificationState includes ResetMeasurementState.
VOID ResetVerificationState();

}  // namespace ImageSecurityDxe

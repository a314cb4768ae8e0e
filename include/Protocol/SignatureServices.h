// Platform signature and hash services: the cryptography behind Secure Boot image verification.
// A table of functions, each taking the interface pointer first. Only slots 1 and 2 are called.
#pragma once
#include "Guid/PlatformGuids.h"
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"


// ProcessSignedData requests.
#define SIG_REQUEST_RELEASE 0            // forget what was kept for the last signed-data blob
#define SIG_REQUEST_VERIFY_DB 1          // signed under the entry, covering the image digest
#define SIG_REQUEST_DIGEST_ALGORITHM 6   // which digest the signature covers (result byte 0..3)
#define SIG_REQUEST_VERIFY_DBX 12        // the entry catches the signature
#define SIG_REQUEST_VERIFY_DBT 16        // the timestamp verifies under the entry
#define SIG_REQUEST_CERT_LIST_B 17       // pool buffer with a certificate list
#define SIG_REQUEST_CERT_LIST_A 18       // pool buffer with a certificate list

// Modes passed with the requests.
#define SIG_MODE_RELEASE 0
#define SIG_MODE_DIGEST_ALGORITHM 1
#define SIG_MODE_VERIFY 3

// Digest algorithm indexes of the SIG_REQUEST_DIGEST_ALGORITHM result byte.
#define SIG_DIGEST_SHA1 0
#define SIG_DIGEST_SHA256 1
#define SIG_DIGEST_SHA384 2
#define SIG_DIGEST_SHA512 3

// Certificate list returned by the list requests: byte 0 is the count N, then N of these records.
struct SIGNATURE_CERT_RECORD {
  UINT32 CertificateSize;
  UINT64 Certificate;  // address of the DER certificate
} PACKED;
static_assert(sizeof(SIGNATURE_CERT_RECORD) == 12);
static_assert(__builtin_offsetof(SIGNATURE_CERT_RECORD, Certificate) == 4);

#define HASH_REGIONS_MIN 2
#define HASH_REGIONS_MAX 27
#define HASH_REGIONS_DIGEST_SIZE 64

struct SIGNATURE_SERVICES_PROTOCOL;

typedef EFI_STATUS(EFIAPI *SIGNATURE_SERVICES_RESERVED)(SIGNATURE_SERVICES_PROTOCOL *This);

// SignedData: PKCS#7 signed data of one image certificate. TrustedData: one database entry's
// SignatureData (a DER certificate, or a 32/48/64-byte certificate hash followed by an EFI_TIME),
// or NULL and 0. Buffer and BufferSize are in/out as each request defines.
typedef EFI_STATUS(EFIAPI *SIGNATURE_SERVICES_PROCESS_SIGNED_DATA)(SIGNATURE_SERVICES_PROTOCOL *This,
                                                                   const VOID *SignedData, UINTN SignedDataSize,
                                                                   const VOID *TrustedData, UINTN TrustedDataSize,
                                                                   VOID **Buffer, UINTN *BufferSize, UINT8 Request,
                                                                   UINT32 Mode);

// Digest of RegionCount (HASH_REGIONS_MIN..HASH_REGIONS_MAX) regions, in array order, with the
// algorithm named by an EFI_HASH_ALGORITHM_*_GUID; Digest has HASH_REGIONS_DIGEST_SIZE bytes.
typedef EFI_STATUS(EFIAPI *SIGNATURE_SERVICES_HASH_REGIONS)(SIGNATURE_SERVICES_PROTOCOL *This,
                                                            const EFI_GUID *HashAlgorithm, UINTN RegionCount,
                                                            const VOID *const *RegionBases,
                                                            const UINTN *RegionSizes, UINT8 *Digest);

struct SIGNATURE_SERVICES_PROTOCOL {
  SIGNATURE_SERVICES_RESERVED Reserved;
  SIGNATURE_SERVICES_PROCESS_SIGNED_DATA ProcessSignedData;
  SIGNATURE_SERVICES_HASH_REGIONS HashRegions;
};
static_assert(sizeof(SIGNATURE_SERVICES_PROTOCOL) == 24);
static_assert(__builtin_offsetof(SIGNATURE_SERVICES_PROTOCOL, ProcessSignedData) == 8);
static_assert(__builtin_offsetof(SIGNATURE_SERVICES_PROTOCOL, HashRegions) == 16);

// UEFI Secure Boot data: the image security database (db, dbx, dbt) and its signature lists, the
// signature type GUIDs, the certificates embedded in signed images (WIN_CERTIFICATE), and the
// image execution information table published under the database's GUID.
#pragma once
#include "Uefi/BaseTypes.h"

// Vendor GUID of db, dbx and dbt; also the configuration-table GUID of the image execution
// information table.
#define EFI_IMAGE_SECURITY_DATABASE_GUID \
  EFI_GUID_VALUE(0xD719B2CB, 0x3D3A, 0x4596, 0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F)
inline constexpr EFI_GUID gEfiImageSecurityDatabaseGuid = EFI_IMAGE_SECURITY_DATABASE_GUID;

#define EFI_IMAGE_SECURITY_DATABASE u"db"
#define EFI_IMAGE_SECURITY_DATABASE1 u"dbx"
#define EFI_IMAGE_SECURITY_DATABASE2 u"dbt"
#define EFI_IMAGE_SECURITY_DATABASE3 u"dbr"

// Signature types of EFI_SIGNATURE_LIST.
#define EFI_CERT_SHA1_GUID EFI_GUID_VALUE(0x826CA512, 0xCF10, 0x4AC9, 0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD)
inline constexpr EFI_GUID gEfiCertSha1Guid = EFI_CERT_SHA1_GUID;
#define EFI_CERT_SHA224_GUID EFI_GUID_VALUE(0x0B6E5233, 0xA65C, 0x44C9, 0x94, 0x07, 0xD9, 0xAB, 0x83, 0xBF, 0xC8, 0xBD)
inline constexpr EFI_GUID gEfiCertSha224Guid = EFI_CERT_SHA224_GUID;
#define EFI_CERT_SHA256_GUID EFI_GUID_VALUE(0xC1C41626, 0x504C, 0x4092, 0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28)
inline constexpr EFI_GUID gEfiCertSha256Guid = EFI_CERT_SHA256_GUID;
#define EFI_CERT_SHA384_GUID EFI_GUID_VALUE(0xFF3E5307, 0x9FD0, 0x48C9, 0x85, 0xF1, 0x8A, 0xD5, 0x6C, 0x70, 0x1E, 0x01)
inline constexpr EFI_GUID gEfiCertSha384Guid = EFI_CERT_SHA384_GUID;
#define EFI_CERT_SHA512_GUID EFI_GUID_VALUE(0x093E0FAE, 0xA6C4, 0x4F50, 0x9F, 0x1B, 0xD4, 0x1E, 0x2B, 0x89, 0xC1, 0x9A)
inline constexpr EFI_GUID gEfiCertSha512Guid = EFI_CERT_SHA512_GUID;
#define EFI_CERT_RSA2048_GUID EFI_GUID_VALUE(0x3C5766E8, 0x269C, 0x4E34, 0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6)
inline constexpr EFI_GUID gEfiCertRsa2048Guid = EFI_CERT_RSA2048_GUID;
#define EFI_CERT_RSA2048_SHA1_GUID \
  EFI_GUID_VALUE(0x67F8444F, 0x8743, 0x48F1, 0xA3, 0x28, 0x1E, 0xAA, 0xB8, 0x73, 0x60, 0x80)
inline constexpr EFI_GUID gEfiCertRsa2048Sha1Guid = EFI_CERT_RSA2048_SHA1_GUID;
#define EFI_CERT_RSA2048_SHA256_GUID \
  EFI_GUID_VALUE(0xE2B36190, 0x879B, 0x4A3D, 0xAD, 0x8D, 0xF2, 0xE7, 0xBB, 0xA3, 0x27, 0x84)
inline constexpr EFI_GUID gEfiCertRsa2048Sha256Guid = EFI_CERT_RSA2048_SHA256_GUID;
#define EFI_CERT_X509_GUID EFI_GUID_VALUE(0xA5C059A1, 0x94E4, 0x4AA7, 0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72)
inline constexpr EFI_GUID gEfiCertX509Guid = EFI_CERT_X509_GUID;
#define EFI_CERT_X509_SHA256_GUID \
  EFI_GUID_VALUE(0x3BD2A492, 0x96C0, 0x4079, 0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED)
inline constexpr EFI_GUID gEfiCertX509Sha256Guid = EFI_CERT_X509_SHA256_GUID;
#define EFI_CERT_X509_SHA384_GUID \
  EFI_GUID_VALUE(0x7076876E, 0x80C2, 0x4EE6, 0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B)
inline constexpr EFI_GUID gEfiCertX509Sha384Guid = EFI_CERT_X509_SHA384_GUID;
#define EFI_CERT_X509_SHA512_GUID \
  EFI_GUID_VALUE(0x446DBF63, 0x2502, 0x4CDA, 0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D)
inline constexpr EFI_GUID gEfiCertX509Sha512Guid = EFI_CERT_X509_SHA512_GUID;

// CertType of a WIN_CERTIFICATE_UEFI_GUID.
#define EFI_CERT_TYPE_PKCS7_GUID \
  EFI_GUID_VALUE(0x4AAFD29D, 0x68DF, 0x49EE, 0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7)
inline constexpr EFI_GUID gEfiCertTypePkcs7Guid = EFI_CERT_TYPE_PKCS7_GUID;
#define EFI_CERT_TYPE_RSA2048_SHA256_GUID \
  EFI_GUID_VALUE(0xA7717414, 0xC616, 0x4977, 0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF)
inline constexpr EFI_GUID gEfiCertTypeRsa2048Sha256Guid = EFI_CERT_TYPE_RSA2048_SHA256_GUID;

// One entry of a signature list: SignatureSize bytes, the owner GUID first.
struct EFI_SIGNATURE_DATA {
  EFI_GUID SignatureOwner;
  UINT8 SignatureData[1];
} PACKED;
static_assert(sizeof(EFI_SIGNATURE_DATA) == 17);
static_assert(__builtin_offsetof(EFI_SIGNATURE_DATA, SignatureData) == 16);

// Followed by SignatureHeaderSize bytes of type-specific header, then the entries.
struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
} PACKED;
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);
static_assert(__builtin_offsetof(EFI_SIGNATURE_LIST, SignatureListSize) == 16);
static_assert(__builtin_offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize) == 20);
static_assert(__builtin_offsetof(EFI_SIGNATURE_LIST, SignatureSize) == 24);

// Certificates in a PE/COFF image's security directory (8-byte aligned, back to back).
#define WIN_CERT_REVISION_1_0 0x0100
#define WIN_CERT_REVISION_2_0 0x0200
#define WIN_CERT_TYPE_PKCS_SIGNED_DATA 0x0002
#define WIN_CERT_TYPE_EFI_PKCS115 0x0EF0
#define WIN_CERT_TYPE_EFI_GUID 0x0EF1

struct WIN_CERTIFICATE {
  UINT32 dwLength;  // the whole certificate, this header included
  UINT16 wRevision;
  UINT16 wCertificateType;
  // Followed by the certificate data.
};
static_assert(sizeof(WIN_CERTIFICATE) == 8);
static_assert(__builtin_offsetof(WIN_CERTIFICATE, wRevision) == 4);
static_assert(__builtin_offsetof(WIN_CERTIFICATE, wCertificateType) == 6);

struct WIN_CERTIFICATE_UEFI_GUID {
  WIN_CERTIFICATE Hdr;
  EFI_GUID CertType;
  UINT8 CertData[1];
};
static_assert(__builtin_offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType) == 8);
static_assert(__builtin_offsetof(WIN_CERTIFICATE_UEFI_GUID, CertData) == 24);
static_assert(sizeof(WIN_CERTIFICATE_UEFI_GUID) == 28);

struct WIN_CERTIFICATE_EFI_PKCS1_15 {
  WIN_CERTIFICATE Hdr;
  EFI_GUID HashAlgorithm;
  // Followed by the signature.
};
static_assert(sizeof(WIN_CERTIFICATE_EFI_PKCS1_15) == 24);
static_assert(__builtin_offsetof(WIN_CERTIFICATE_EFI_PKCS1_15, HashAlgorithm) == 8);

// Image execution information: what was decided about each image the firmware tried to run.
typedef UINT32 EFI_IMAGE_EXECUTION_ACTION;
#define EFI_IMAGE_EXECUTION_AUTHENTICATION 0x00000007U
#define EFI_IMAGE_EXECUTION_AUTH_UNTESTED 0x00000000U
#define EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED 0x00000001U
#define EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED 0x00000002U
#define EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND 0x00000003U
#define EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND 0x00000004U
#define EFI_IMAGE_EXECUTION_POLICY_FAILED 0x00000005U
#define EFI_IMAGE_EXECUTION_INITIALIZED 0x00000008U

// One entry, InfoSize bytes: this header, then the NUL-terminated UCS-2 image name, the image's
// device path (with its end node) and an EFI_SIGNATURE_LIST, packed with no padding.
struct EFI_IMAGE_EXECUTION_INFO {
  EFI_IMAGE_EXECUTION_ACTION Action;
  UINT32 InfoSize;
} PACKED;
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO) == 8);
static_assert(__builtin_offsetof(EFI_IMAGE_EXECUTION_INFO, InfoSize) == 4);

// Followed by NumberOfImages EFI_IMAGE_EXECUTION_INFO entries, back to back.
struct EFI_IMAGE_EXECUTION_INFO_TABLE {
  UINTN NumberOfImages;
} PACKED;
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE) == 8);

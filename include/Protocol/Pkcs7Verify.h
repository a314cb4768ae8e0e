// EFI_PKCS7_VERIFY_PROTOCOL: PKCS#7 SignedData checked against lists of allowed and revoked
// signers (each database a NULL-terminated array of pointers to EFI_SIGNATURE_LIST).
#pragma once
#include "Guid/ImageAuthentication.h"
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

#define EFI_PKCS7_VERIFY_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x47889FB2, 0xD671, 0x4FAB, 0xA0, 0xCA, 0xDF, 0x0E, 0x44, 0xDF, 0x70, 0xD6)
inline constexpr EFI_GUID gEfiPkcs7VerifyProtocolGuid = EFI_PKCS7_VERIFY_PROTOCOL_GUID;

struct EFI_PKCS7_VERIFY_PROTOCOL;

// The content is embedded in SignedData (InData NULL) or detached (InData the data signed); on
// success it is copied to Content when given (*ContentSize too small: EFI_BUFFER_TOO_SMALL).
typedef EFI_STATUS(EFIAPI *EFI_PKCS7_VERIFY_BUFFER)(EFI_PKCS7_VERIFY_PROTOCOL *This, VOID *SignedData,
                                                    UINTN SignedDataSize, VOID *InData, UINTN InDataSize,
                                                    EFI_SIGNATURE_LIST **AllowedDb, EFI_SIGNATURE_LIST **RevokedDb,
                                                    EFI_SIGNATURE_LIST **TimeStampDb, VOID *Content,
                                                    UINTN *ContentSize);
// A detached signature over data whose hash is InHash.
typedef EFI_STATUS(EFIAPI *EFI_PKCS7_VERIFY_SIGNATURE)(EFI_PKCS7_VERIFY_PROTOCOL *This, VOID *Signature,
                                                       UINTN SignatureSize, VOID *InHash, UINTN InHashSize,
                                                       EFI_SIGNATURE_LIST **AllowedDb, EFI_SIGNATURE_LIST **RevokedDb,
                                                       EFI_SIGNATURE_LIST **TimeStampDb);

struct EFI_PKCS7_VERIFY_PROTOCOL {
  EFI_PKCS7_VERIFY_BUFFER VerifyBuffer;
  EFI_PKCS7_VERIFY_SIGNATURE VerifySignature;
};
static_assert(sizeof(EFI_PKCS7_VERIFY_PROTOCOL) == 16);
static_assert(__builtin_offsetof(EFI_PKCS7_VERIFY_PROTOCOL, VerifySignature) == 8);

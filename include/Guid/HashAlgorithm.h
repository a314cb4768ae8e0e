// Hash algorithm GUIDs of the UEFI hash protocols, used to name the digest a hashing service
// should compute.
#pragma once
#include "Uefi/BaseTypes.h"

// Gives each digest algorithm's GUID in two forms, a macro that can initialise another constant
// and an inline constexpr object whose address can be passed where an EFI_GUID pointer is wanted;
// being inline, that object is one and the same in every source file that includes the header.
#define EFI_HASH_ALGORITHM_SHA1_GUID \
  EFI_GUID_VALUE(0x2AE9D80F, 0x3FB2, 0x4095, 0xB7, 0xB1, 0xE9, 0x31, 0x57, 0xB9, 0x46, 0xB6)
inline constexpr EFI_GUID gEfiHashAlgorithmSha1Guid = EFI_HASH_ALGORITHM_SHA1_GUID;
#define EFI_HASH_ALGORITHM_SHA256_GUID \
  EFI_GUID_VALUE(0x51AA59DE, 0xFDF2, 0x4EA3, 0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9)
inline constexpr EFI_GUID gEfiHashAlgorithmSha256Guid = EFI_HASH_ALGORITHM_SHA256_GUID;
#define EFI_HASH_ALGORITHM_SHA384_GUID \
  EFI_GUID_VALUE(0xEFA96432, 0xDE33, 0x4DD2, 0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A)
inline constexpr EFI_GUID gEfiHashAlgorithmSha384Guid = EFI_HASH_ALGORITHM_SHA384_GUID;
#define EFI_HASH_ALGORITHM_SHA512_GUID \
  EFI_GUID_VALUE(0xCAA4381E, 0x750C, 0x4770, 0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30)
inline constexpr EFI_GUID gEfiHashAlgorithmSha512Guid = EFI_HASH_ALGORITHM_SHA512_GUID;

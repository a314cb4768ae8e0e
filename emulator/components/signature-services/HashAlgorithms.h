// The EFI_HASH_ALGORITHM_*_GUID names of the SHA digests and their OpenSSL digests.
#pragma once
#include <openssl/evp.h>

#include "Guid/HashAlgorithm.h"
#include "Uefi/BaseTypes.h"

namespace emu {

inline constexpr EFI_GUID kHashAlgorithmSha1Guid = EFI_HASH_ALGORITHM_SHA1_GUID;
inline constexpr EFI_GUID kHashAlgorithmSha256Guid = EFI_HASH_ALGORITHM_SHA256_GUID;
inline constexpr EFI_GUID kHashAlgorithmSha384Guid = EFI_HASH_ALGORITHM_SHA384_GUID;
inline constexpr EFI_GUID kHashAlgorithmSha512Guid = EFI_HASH_ALGORITHM_SHA512_GUID;

// NULL for a GUID that names none of the four.
const EVP_MD *DigestOfHashAlgorithm(const EFI_GUID &algorithm);

}  // namespace emu

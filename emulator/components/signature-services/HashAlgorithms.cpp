/*
 * Compares the GUID with the four SHA GUIDs in turn and returns OpenSSL's own digest object, which
 * callers must not free; HashRegions turns the null result into EFI_UNSUPPORTED.
 */
#include "emulator/components/signature-services/HashAlgorithms.h"

#include "emulator/core/Emulator.h"

namespace emu {

const EVP_MD *DigestOfHashAlgorithm(const EFI_GUID &algorithm) {
  if (GuidEqual(algorithm, kHashAlgorithmSha1Guid)) {
    return EVP_sha1();
  }
  if (GuidEqual(algorithm, kHashAlgorithmSha256Guid)) {
    return EVP_sha256();
  }
  if (GuidEqual(algorithm, kHashAlgorithmSha384Guid)) {
    return EVP_sha384();
  }
  if (GuidEqual(algorithm, kHashAlgorithmSha512Guid)) {
    return EVP_sha512();
  }
  return nullptr;
}

}  // namespace emu

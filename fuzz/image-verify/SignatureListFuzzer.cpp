// The signature-list walks of both database searches on arbitrary variable data: image digests,
// certificates, certificate hashes with revocation times (and the dbt check they lead to).
#include <cstdint>
#include <vector>

#include "Guid/ImageAuthentication.h"
#include "fuzz/image-verify/VerifyPlatform.h"
#include "image-security/verification/Verification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  isvfuzz::VerifyPlatform &platform = isvfuzz::Platform();
  auto &c = ImageSecurityDxe::VerificationContext;
  // A digest of the input's first bytes' choosing, so digest entries can match.
  const uint32_t algorithm = size > 0 ? 1 + data[0] % 3 : 1;
  static const EFI_GUID kTypes[] = {EFI_CERT_SHA256_GUID, EFI_CERT_SHA384_GUID, EFI_CERT_SHA512_GUID};
  c.DigestSize = 16 + 16 * algorithm;
  c.DigestType = kTypes[algorithm - 1];
  c.CurrentAlgorithm = algorithm;
  for (UINTN i = 0; i < c.DigestSize; i++) {
    c.Digest[i] = static_cast<UINT8>(i);
  }
  std::vector<uint8_t> variable(data, data + size);
  for (const char16_t *name : {u"db", u"dbx", u"dbt"}) {
    platform.SetVariable(name, variable);
  }
  ImageSecurityDxe::IsImageDigestInDatabase(u"db");
  ImageSecurityDxe::IsImageDigestInDatabase(u"dbx");
  const std::vector<uint8_t> &signedData = platform.SignedData();
  if (!signedData.empty()) {
    ImageSecurityDxe::IsSignedDataInDatabase(signedData.data(), signedData.size(), u"db", SIG_REQUEST_VERIFY_DB);
    ImageSecurityDxe::IsSignedDataInDatabase(signedData.data(), signedData.size(), u"dbx", SIG_REQUEST_VERIFY_DBX);
  }
  return 0;
}

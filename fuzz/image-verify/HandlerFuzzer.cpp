// The whole Secure Boot handler on arbitrary image bytes, with db, dbx and dbt set: header checks,
// certificate walk, OpenSSL verification, digests, database searches and recording.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/image-verify/VerifyPlatform.h"
#include "image-security/verification/Verification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  isvfuzz::VerifyPlatform &platform = isvfuzz::Platform();
  // An exact-size copy: a read past the image is a reported overflow.
  std::unique_ptr<uint8_t[]> image(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) {
    std::memcpy(image.get(), data, size);
  }
  ImageSecurityDxe::SecureBootVerificationHandler(0, platform.ImagePath(), size == 0 ? nullptr : image.get(), size,
                                                  FALSE);
  platform.ForgetPublished();
  return 0;
}

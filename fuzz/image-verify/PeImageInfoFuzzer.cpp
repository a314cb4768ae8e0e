// Header inspection on arbitrary bytes, through both bounded reads, and the Authenticode digest of
// whatever the inspection accepts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "IndustryStandard/PeImage.h"
#include "fuzz/image-verify/VerifyPlatform.h"
#include "image-security/verification/Verification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  isvfuzz::Platform();
  std::unique_ptr<uint8_t[]> image(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) {
    std::memcpy(image.get(), data, size);
  }
  // The context is global and outlives each input, so the base and size are set afresh before
  // anything reads them.
  auto &c = ImageSecurityDxe::VerificationContext;
  c.ImageBase = image.get();
  c.ImageSize = size;
  ImageSecurityDxe::PE_IMAGE_INFO info;
  std::memset(&info, 0, sizeof(info));
  info.Handle = image.get();
  info.ImageRead = ImageSecurityDxe::ImageReadBounded;
  EFI_STATUS status = ImageSecurityDxe::GetPeImageInfo(&info);

  ImageSecurityDxe::PE_IMAGE_INFO plain;
  std::memset(&plain, 0, sizeof(plain));
  plain.Handle = image.get();
  plain.ImageRead = ImageSecurityDxe::ImageReadPlain;
  // The plain read takes its limit from this global setting, not from the info structure, so it
  // must be set before the second inspection.
  ImageSecurityDxe::SetPlainReadBound(size);
  if (ImageSecurityDxe::GetPeImageInfo(&plain) != status) {
    __builtin_trap();  // the two reads bound the same buffer alike
  }
  if (!EFI_ERROR(status) && !info.IsTeImage && size >= sizeof(EFI_IMAGE_DOS_HEADER)) {
    uint32_t offset = 0;
    std::memcpy(&offset, image.get() + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), sizeof offset);
    // Added in 64 bits: an offset of 0xFFFFFFF0 plus the 248-byte headers gives 0x1000000E8 and is
    // refused, where a 32-bit sum would wrap to 0xE8.
    if (static_cast<uint64_t>(offset) + sizeof(EFI_IMAGE_NT_HEADERS32) <= size) {
      // The hash call receives just the algorithm; the header position reaches it through the
      // context.
      c.PeHeaderOffset = offset;
      c.NtHeaders = image.get() + offset;
      ImageSecurityDxe::HashImageWithAlgorithm(HASH_ALGORITHM_SHA256);
    }
  }
  return 0;
}

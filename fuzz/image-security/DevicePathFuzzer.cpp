// Arbitrary device-path bytes as the File of GetImageOrigin and of FileAuthentication (with and
// without an image buffer, before and after End of DXE) on a fixed platform.
#include <cstring>

#include "fuzz/image-security/FuzzPlatform.h"
#include "image-security/dispatch/Dispatch.h"

namespace {
std::unique_ptr<isdfuzz::FuzzPlatform> gPlatform;
size_t gRuns = 0;
constexpr size_t kRebuildEvery = 512;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > isdfuzz::kPathBufferSize - 4) return 0;
  if (gPlatform == nullptr || ++gRuns % kRebuildEvery == 0) {
    gPlatform.reset();
    gPlatform = std::make_unique<isdfuzz::FuzzPlatform>();
  }
  // The first byte picks the question and whether End of DXE has passed.
  uint8_t mode = data[0];
  std::vector<uint8_t> buffer(isdfuzz::kPathBufferSize, 0);
  std::memcpy(buffer.data(), data + 1, size - 1);
  auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(buffer.data());
  if ((mode & 0x80) != 0 && !ImageSecurityDxe::EndOfDxeHasBeenSignaled()) gPlatform->Emu().SignalEndOfDxe();

  UINT32 origin = ImageSecurityDxe::GetImageOrigin(path);
  if (origin > IMAGE_ORIGIN_FIXED_MEDIA) __builtin_trap();
  uint8_t image[64] = {};
  EFI_STATUS status;
  switch (mode & 3) {
    case 0:
      status = ImageSecurityDxe::FileAuthentication(nullptr, path, image, sizeof image, (mode & 4) != 0);
      break;
    case 1:
      status = ImageSecurityDxe::FileAuthentication(nullptr, path, nullptr, 0, FALSE);
      break;
    case 2:
      status = ImageSecurityDxe::FileAuthenticationState(nullptr, mode, path);
      break;
    default:
      for (EFI_HANDLE volume : gPlatform->Volumes()) ImageSecurityDxe::IsTrustedFirmwareVolume(volume);
      status = EFI_SUCCESS;
      break;
  }
  // Before End of DXE an image that is not platform firmware is never allowed.
  if ((mode & 3) == 0 && !ImageSecurityDxe::EndOfDxeHasBeenSignaled() && origin != IMAGE_ORIGIN_FIRMWARE_VOLUME &&
      status == EFI_SUCCESS) {
    __builtin_trap();
  }
  return 0;
}

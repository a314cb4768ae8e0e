// FindParentPciNode over arbitrary bytes: the first two bytes choose the device and function
// searched for, the rest is the path. A path handed over has no size, so the search may look as far
// as the largest path (64 KiB) and no further: the bytes go into a buffer of exactly that size,
// filled up with 0xFF (nodes of 0xFFFF bytes), so that any read past the bound is reported.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kit/DevicePath.h"
#include "nvme-feature/NvmeFeature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const UINT8 device = data[0], function = data[1];
  std::vector<uint8_t> path(MAX_DEVICE_PATH_SIZE, 0xFF);
  std::copy(data + 2, data + std::min<size_t>(size, MAX_DEVICE_PATH_SIZE + 2), path.begin());
  UINTN parentDevice = 0x1234, parentFunction = 0x5678;
  const EFI_STATUS status = NvmeFeatureDxe::FindParentPciNode(
      reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), device, function, &parentDevice,
      &parentFunction);
  if (status == EFI_SUCCESS) {
    if (parentDevice > 0xFF || parentFunction > 0xFF) std::abort();
  } else if (status != EFI_NOT_FOUND || parentDevice != 0x1234 || parentFunction != 0x5678) {
    std::abort();
  }
  return 0;
}

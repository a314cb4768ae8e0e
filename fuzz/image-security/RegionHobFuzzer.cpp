// Arbitrary firmware region HOB bytes: the region table set-up, then the trust judgement of the
// platform's volumes against whatever table resulted.
#include <algorithm>
#include <cstring>

#include "Guid/FirmwareRegion.h"
#include "fuzz/image-security/FuzzPlatform.h"
#include "image-security/dispatch/Dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x4000) return 0;
  // The HOB is found by its type and name; the rest is the input, its length included: one that is
  // not a multiple of 8 ends the list there. The buffer is padded so the next HOB starts aligned.
  std::vector<uint8_t> hob(std::max<size_t>(size, sizeof(EFI_HOB_GUID_TYPE)), 0);
  std::memcpy(hob.data(), data, size);
  hob.resize((hob.size() + 7) & ~size_t(7), 0);
  EFI_HOB_GUID_TYPE header{};
  std::memcpy(&header, hob.data(), sizeof header);
  header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  header.Name = FIRMWARE_REGION_TABLE_GUID;
  std::memcpy(hob.data(), &header, sizeof header);

  isdfuzz::FuzzPlatform platform(hob);
  UINT32 descriptorSize = 0;
  UINTN count = 0;
  const VOID* d = ImageSecurityDxe::FirstRegionDescriptor(&descriptorSize, &count);
  UINTN walked = 0;
  for (; d != nullptr; d = ImageSecurityDxe::NextRegionDescriptor(d)) walked++;
  if (walked != count) __builtin_trap();
  for (EFI_HANDLE volume : platform.Volumes()) ImageSecurityDxe::IsTrustedFirmwareVolume(volume);
  return 0;
}

// Firmware volumes as the DXE core publishes them: a handle with EFI_FIRMWARE_VOLUME2_PROTOCOL,
// EFI_DEVICE_PATH_PROTOCOL and EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, whose physical address holds a
// real EFI_FIRMWARE_VOLUME_HEADER in emulator memory. Also the earlier phase's records of them:
// the firmware region HOB and the FV2/FV3 HOBs (through HobBuilder).
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "Uefi/DevicePath.h"
#include "Uefi/SystemTable.h"

namespace emu {

class Emulator;

struct FirmwareVolumeSpec {
  std::vector<uint8_t> DevicePath;  // with its end node; empty: no device path protocol
  uint64_t Length = 0x20000;        // FvLength in the header
  EFI_PHYSICAL_ADDRESS Address = 0;  // where the header lies; 0: fresh pages
  EFI_HANDLE ParentHandle = nullptr;
  bool WithBlockProtocol = true;
  EFI_STATUS PhysicalAddressStatus = EFI_SUCCESS;
};

class FirmwareVolumes {
 public:
  explicit FirmwareVolumes(Emulator& emu);
  ~FirmwareVolumes();
  FirmwareVolumes(const FirmwareVolumes&) = delete;
  FirmwareVolumes& operator=(const FirmwareVolumes&) = delete;

  // Places a volume header of `length` bytes' volume in fresh boot-services pages (only the header
  // page is allocated); returns its address.
  EFI_PHYSICAL_ADDRESS PlaceHeader(uint64_t length);
  // Publishes the volume: device path and block protocol first, the volume protocol last, so that
  // a notification of the volume protocol finds the others on the handle.
  EFI_HANDLE Install(const FirmwareVolumeSpec& spec);
  // Changes the parent handle a volume's block protocol reports (for loops in tests).
  void SetParentHandle(EFI_HANDLE volume, EFI_HANDLE parent);
  EFI_PHYSICAL_ADDRESS AddressOf(EFI_HANDLE volume) const;

 // Internal record; public so the protocol blocks can point back to it.
  struct Volume;

 private:
  Emulator& emu_;
  std::deque<std::unique_ptr<Volume>> volumes_;
};

// One region of the firmware image as the region HOB describes it.
struct FirmwareRegion {
  EFI_GUID Name;
  uint64_t BaseAddress;
  uint32_t Size;
  uint32_t Attributes;  // REGION_ATTRIBUTE_TRUSTED and others
};

struct FirmwareRegionHobLayout {
  uint32_t DescriptorSize = 40;
  uint32_t RecordStride = 48;
  // HobLength as recorded; default: 40 + records * stride (+ ExtraBytes).
  std::optional<uint16_t> HobLength;
  size_t ExtraBytes = 0;  // zero bytes after the last record, counted in the default length
  // The bytes are cut or zero-padded to HobLength; false keeps them as built (a HOB whose length
  // runs past what follows it).
  bool SizeToHobLength = true;
};

// The whole GUID HOB (header included), for HobBuilder::AddRaw or as a configuration table's bytes.
std::vector<uint8_t> BuildFirmwareRegionHob(const std::vector<FirmwareRegion>& regions,
                                            const FirmwareRegionHobLayout& layout = {});

}  // namespace emu

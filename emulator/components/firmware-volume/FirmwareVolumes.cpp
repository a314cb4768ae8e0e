/*
 * Publishes firmware volumes inside the emulator and builds the HOB that describes firmware
 * regions. Install makes a Volume record, takes its address from the spec or from PlaceHeader, and
 * installs the record's protocols on one handle; SetParentHandle and AddressOf later find the
 * record by that handle. The installed interfaces point into the records held by volumes_, so a
 * record must live as long as its protocols are in use. BuildFirmwareRegionHob stands apart and
 * uses none of this state.
 */
#include "emulator/components/firmware-volume/FirmwareVolumes.h"

#include <algorithm>
#include <cstring>

#include "Guid/FirmwareRegion.h"
#include "Pi/FirmwareVolume.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/FirmwareVolumeBlock.h"
#include "emulator/core/Emulator.h"

namespace emu {

namespace {
constexpr EFI_GUID kFv2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
constexpr EFI_GUID kFvbGuid = EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID;
// The firmware file system the header names (EFI_FIRMWARE_FILE_SYSTEM2_GUID).
constexpr EFI_GUID kFfs2Guid = EFI_GUID_VALUE(0x8C8CE578, 0x8A3D, 0x4F1C, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3);
}  // namespace

struct FvbBlock {
  // The protocol comes first: its functions find the volume from This.
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL Protocol;
  // Set by Install to the heap record that contains this block; the record does not move when
  // volumes_ grows, so the pointer stays good.
  const struct FirmwareVolumes::Volume* Owner;
};

struct FirmwareVolumes::Volume {
  FvbBlock Fvb;
  EFI_FIRMWARE_VOLUME2_PROTOCOL Fv2;
  EFI_PHYSICAL_ADDRESS Address;
  // An error here is what GetPhysicalAddress returns in place of the address.
  EFI_STATUS PhysicalAddressStatus;
  // Its bytes are installed as the device path interface, so the vector must not be resized
  // afterwards.
  std::vector<uint8_t> Path;
  EFI_HANDLE Handle;
};

namespace {
// A null Address is refused before the volume's own status is looked at, and *Address is left
// untouched on any error.
EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* This, EFI_PHYSICAL_ADDRESS* Address) {
  const auto* volume = reinterpret_cast<const FvbBlock*>(This)->Owner;
  if (Address == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(volume->PhysicalAddressStatus)) return volume->PhysicalAddressStatus;
  *Address = volume->Address;
  return EFI_SUCCESS;
}
}  // namespace

FirmwareVolumes::FirmwareVolumes(Emulator& emu) : emu_(emu) {
  RegisterGuidName(kFv2Guid, "EFI_FIRMWARE_VOLUME2_PROTOCOL");
  RegisterGuidName(kFvbGuid, "EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL");
}

// Defined here because destroying the owned records needs the complete Volume type, which only
// this source has.
FirmwareVolumes::~FirmwareVolumes() = default;

// Puts just a header in memory: FvLength states the given length, while a single page is
// allocated. Returns 0 when the allocation fails.
EFI_PHYSICAL_ADDRESS FirmwareVolumes::PlaceHeader(uint64_t length) {
  EFI_PHYSICAL_ADDRESS address = 0;
  if (EFI_ERROR(emu_.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address))) return 0;
  auto* header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(address);
  std::memset(header, 0, sizeof(*header));
  header->FileSystemGuid = kFfs2Guid;
  header->FvLength = length;
  header->Signature = EFI_FVH_SIGNATURE;
  header->HeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER);
  header->Revision = EFI_FVH_REVISION;
  return address;
}

// The handle starts out null, so the first protocol installed creates it and the others join it.
// The volume protocol goes on last, when the device path and the block protocol, if asked for, are
// already there.
EFI_HANDLE FirmwareVolumes::Install(const FirmwareVolumeSpec& spec) {
  auto volume = std::make_unique<Volume>();
  std::memset(&volume->Fvb, 0, sizeof(volume->Fvb));
  std::memset(&volume->Fv2, 0, sizeof(volume->Fv2));
  volume->Fvb.Owner = volume.get();
  volume->Fvb.Protocol.GetPhysicalAddress = GetPhysicalAddress;
  volume->Fvb.Protocol.ParentHandle = spec.ParentHandle;
  // An address of zero in the spec asks for a header of our own; if that cannot be placed, the
  // volume's address stays zero.
  volume->Address = spec.Address != 0 ? spec.Address : PlaceHeader(spec.Length);
  volume->PhysicalAddressStatus = spec.PhysicalAddressStatus;
  volume->Path = spec.DevicePath;
  volume->Handle = nullptr;

  if (!volume->Path.empty()) {
    emu_.InstallProtocolInterface(&volume->Handle, &kDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                  volume->Path.data());
  }
  if (spec.WithBlockProtocol) {
    emu_.InstallProtocolInterface(&volume->Handle, &kFvbGuid, EFI_NATIVE_INTERFACE, &volume->Fvb.Protocol);
  }
  emu_.InstallProtocolInterface(&volume->Handle, &kFv2Guid, EFI_NATIVE_INTERFACE, &volume->Fv2);
  // Read before the move, which leaves volume null.
  EFI_HANDLE handle = volume->Handle;
  volumes_.push_back(std::move(volume));
  return handle;
}

// Changes the installed protocol in place, so whoever already holds its pointer sees the new
// parent. An unknown handle changes nothing.
void FirmwareVolumes::SetParentHandle(EFI_HANDLE volume, EFI_HANDLE parent) {
  for (auto& v : volumes_) {
    if (v->Handle == volume) v->Fvb.Protocol.ParentHandle = parent;
  }
}

// Gives the stored address even where GetPhysicalAddress would report an error; 0 stands for an
// unknown handle or a header that could not be placed.
EFI_PHYSICAL_ADDRESS FirmwareVolumes::AddressOf(EFI_HANDLE volume) const {
  for (const auto& v : volumes_) {
    if (v->Handle == volume) return v->Address;
  }
  return 0;
}

// The layout can ask for lengths, sizes and strides that do not agree with the data, so that
// malformed HOBs can be made too.
std::vector<uint8_t> BuildFirmwareRegionHob(const std::vector<FirmwareRegion>& regions,
                                            const FirmwareRegionHobLayout& layout) {
  size_t records = regions.size();
  // Two regions with a stride of 0x30 take 0x60 bytes after the header, then come the extra bytes,
  // which stay zero.
  size_t built = sizeof(FIRMWARE_REGION_HOB) + records * layout.RecordStride + layout.ExtraBytes;
  std::vector<uint8_t> bytes(built, 0);
  FIRMWARE_REGION_HOB header{};
  header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  header.Header.HobLength = layout.HobLength ? *layout.HobLength : static_cast<UINT16>(built);
  header.Name = FIRMWARE_REGION_TABLE_GUID;
  header.DescriptorSize = layout.DescriptorSize;
  header.RecordStride = layout.RecordStride;
  std::memcpy(bytes.data(), &header, sizeof header);
  for (size_t i = 0; i < records; i++) {
    FIRMWARE_REGION_DESCRIPTOR d{};
    d.RegionName = regions[i].Name;
    d.BaseAddress = regions[i].BaseAddress;
    d.RegionSize = regions[i].Size;
    d.Attributes = regions[i].Attributes;
    size_t at = sizeof(FIRMWARE_REGION_HOB) + i * layout.RecordStride + FIRMWARE_REGION_RECORD_PREFIX_SIZE;
    // A stride too small for the descriptor still lays the bytes out as asked (malformed HOBs).
    size_t room = bytes.size() > at ? bytes.size() - at : 0;
    // Copies no more than what is left in the buffer. When the stride is smaller than prefix and
    // descriptor together, each record overwrites the tail of the one before it.
    std::memcpy(bytes.data() + at, &d, std::min(room, sizeof d));
  }
  // Cuts the buffer or fills it with zeros until it is as long as the stated HobLength; without
  // this flag the two may differ.
  if (layout.HobLength && layout.SizeToHobLength) bytes.resize(*layout.HobLength, 0);
  return bytes;
}

}  // namespace emu

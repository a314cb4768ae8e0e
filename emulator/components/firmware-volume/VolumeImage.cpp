#include "emulator/components/firmware-volume/VolumeImage.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "emulator/core/Emulator.h"

namespace emu {

struct Fv2Block {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;  // first: the functions find the state from This
  FirmwareVolumeImage::State *Owner;
};

// Protocol has to stay the first member here too, because Of casts the protocol pointer straight
// to the block.
struct FvbBlock {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL Protocol;
  FirmwareVolumeImage::State *Owner;
};

struct FirmwareVolumeImage::State {
  Emulator &Emu;
  // Zero means that the image has no pages; Size is then zero as well.
  EFI_PHYSICAL_ADDRESS Address = 0;
  uint64_t Size = 0;
  UINTN Pages = 0;
  ffs2::Volume Parsed;
  // The device path interface points at this vector's buffer, so the contents must not be replaced
  // or resized once installed.
  std::vector<uint8_t> Path;
  EFI_HANDLE Handle = nullptr;
  Fv2Block Fv2{};
  FvbBlock Fvb{};

  std::unordered_map<std::string, size_t> ByName;  // a file name's 16 bytes to its index in Parsed.Files

  const uint8_t *Bytes() const { return reinterpret_cast<const uint8_t *>(Address); }
  void Walk(std::span<const uint8_t> bytes) {
    Parsed = ffs2::ParseVolume(bytes);
    for (size_t i = 0; i < Parsed.Files.size(); ++i)
      ByName.emplace(std::string(reinterpret_cast<const char *>(&Parsed.Files[i].Name), sizeof(EFI_GUID)), i);
  }
  // A lookup per LoadImage from the volume: hashed, so that dispatching a large volume stays linear.
  const ffs2::File *Find(const EFI_GUID *name) const {
    if (name == nullptr) return nullptr;
    const auto found = ByName.find(std::string(reinterpret_cast<const char *>(name), sizeof *name));
    return found != ByName.end() ? &Parsed.Files[found->second] : nullptr;
  }
};

namespace {

constexpr EFI_GUID kFv2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
constexpr EFI_GUID kFvbGuid = EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID;
// The volume attributes that the volume protocol reports as the header states them.
constexpr EFI_FV_ATTRIBUTES kFv2AttributeBits = 0xFFULL | 0xF000ULL | EFI_FV2_ALIGNMENT;

// Works only for the table inside an Fv2Block: a copy of the protocol structure elsewhere has no
// Owner behind it.
FirmwareVolumeImage::State &Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
  return *reinterpret_cast<const Fv2Block *>(This)->Owner;
}
FirmwareVolumeImage::State &Of(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This) {
  return *reinterpret_cast<const FvbBlock *>(This)->Owner;
}

// Hands out data as the volume protocol does: a fresh pool buffer when *Buffer is NULL, else as
// much as the caller's buffer holds.
EFI_STATUS CopyOut(FirmwareVolumeImage::State &s, const uint8_t *data, size_t size, VOID **Buffer, UINTN *BufferSize) {
  // The incoming *BufferSize is ignored in this case, and the new pool buffer becomes the caller's
  // to free.
  if (*Buffer == nullptr) {
    // Empty data still asks for one byte, so that success comes with a real buffer while the
    // reported size stays 0.
    EFI_STATUS status = s.Emu.AllocatePool(EfiBootServicesData, size != 0 ? size : 1, Buffer);
    if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
    std::memcpy(*Buffer, data, size);
    *BufferSize = size;
    return EFI_SUCCESS;
  }
  // A short buffer gets the start of the data: with 16 bytes of room for 40, 16 are copied,
  // *BufferSize becomes 16 and the result is a warning, which EFI_ERROR does not treat as an
  // error. The full size is not reported here.
  const size_t copied = std::min<size_t>(*BufferSize, size);
  std::memcpy(*Buffer, data, copied);
  const bool cut = copied < size;
  *BufferSize = copied;
  return cut ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *Attributes) {
  if (Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = Of(This).Parsed.Attributes & kFv2AttributeBits;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *Attributes) {
  return Attributes == nullptr ? EFI_INVALID_PARAMETER : EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, VOID **Buffer,
                           UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                           UINT32 *AuthenticationStatus) {
  FirmwareVolumeImage::State &s = Of(This);
  if (NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr || FileAttributes == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  // The outputs are written only after the lookup succeeds, so an unknown name leaves them
  // untouched.
  const ffs2::File *file = s.Find(NameGuid);
  if (file == nullptr) return EFI_NOT_FOUND;
  *FoundType = file->Type;
  *FileAttributes = EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  *AuthenticationStatus = 0;
  // The recorded file size includes the header, which is not handed out: a size of 0x118 less the
  // 24 header bytes gives 0x100.
  const size_t size = file->Size - sizeof(EFI_FFS_FILE_HEADER);
  // A null Buffer is a query, whereas a Buffer that points to a null pointer asks CopyOut to
  // allocate.
  if (Buffer == nullptr) {  // type, attributes and size only
    *BufferSize = size;
    return EFI_SUCCESS;
  }
  return CopyOut(s, s.Bytes() + file->DataOffset, size, Buffer, BufferSize);
}

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                              UINT32 *AuthenticationStatus) {
  FirmwareVolumeImage::State &s = Of(This);
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const ffs2::File *file = s.Find(NameGuid);
  if (file == nullptr) return EFI_NOT_FOUND;
  UINTN seen = 0;
  // Instances are counted among the matching sections only. For PE32, UI, PE32 and instance 1 of
  // PE32, the first raises seen to 1, UI is passed over and the third is returned. With
  // EFI_SECTION_ALL the instance is simply the position in the list.
  for (const ffs2::Section &section : file->Sections) {
    if (SectionType != EFI_SECTION_ALL && section.Type != SectionType) continue;
    if (seen++ != SectionInstance) continue;
    *AuthenticationStatus = 0;
    return CopyOut(s, s.Bytes() + section.DataOffset, section.DataSize, Buffer, BufferSize);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY,
                            EFI_FV_WRITE_FILE_DATA *) {
  return EFI_WRITE_PROTECTED;
}

// FileType is both filter and result: a caller walking files of any type must set it back to
// EFI_FV_FILETYPE_ALL before the next call, or the type just found becomes the filter. The walk
// starts with a zeroed key.
EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType,
                              EFI_GUID *NameGuid, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  FirmwareVolumeImage::State &s = Of(This);
  if (Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr || Size == nullptr)
    return EFI_INVALID_PARAMETER;
  // The key is the index of the next file to look at.
  UINTN index;
  // Copied bytewise because the caller's key buffer need not be aligned for a UINTN.
  std::memcpy(&index, Key, sizeof index);
  for (; index < s.Parsed.Files.size(); ++index) {
    const ffs2::File &file = s.Parsed.Files[index];
    if (*FileType != EFI_FV_FILETYPE_ALL && file.Type != *FileType) continue;
    *FileType = file.Type;
    *NameGuid = file.Name;
    *Attributes = EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
    *Size = file.Size - sizeof(EFI_FFS_FILE_HEADER);
    // The key moves past the file just returned. With types 7, 2, 7 and a filter of 7, the first
    // call returns file 0 and stores 1; the second passes over file 1, returns file 2 and stores
    // 3; the third finds nothing.
    ++index;
    std::memcpy(Key, &index, sizeof index);
    return EFI_SUCCESS;
  }
  // Keeps the exhausted position, so repeating the call with this key ends the same way without
  // another search.
  std::memcpy(Key, &index, sizeof index);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FvbGetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, EFI_FVB_ATTRIBUTES_2 *Attributes) {
  if (Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = Of(This).Parsed.Attributes;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FvbSetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *, EFI_FVB_ATTRIBUTES_2 *Attributes) {
  return Attributes == nullptr ? EFI_INVALID_PARAMETER : EFI_ACCESS_DENIED;
}
EFI_STATUS EFIAPI FvbGetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, EFI_PHYSICAL_ADDRESS *Address) {
  if (Address == nullptr) return EFI_INVALID_PARAMETER;
  *Address = Of(This).Address;
  return EFI_SUCCESS;
}
// Where block `lba` lies by the volume's block runs: its offset in the volume, its size and how
// many blocks of that size follow from it. False past the last block.
struct BlockPlace {
  uint64_t Offset;
  uint64_t Size;
  uint64_t Following;
};
bool PlaceOf(const ffs2::Volume &volume, EFI_LBA lba, BlockPlace *place) {
  uint64_t offset = 0;
  for (const EFI_FV_BLOCK_MAP_ENTRY &run : volume.BlockMap) {
    if (lba < run.NumBlocks) {
      *place = {offset + lba * run.Length, run.Length, run.NumBlocks - lba};
      return true;
    }
    lba -= run.NumBlocks;
    offset += uint64_t(run.NumBlocks) * run.Length;
  }
  return false;
}

EFI_STATUS EFIAPI FvbGetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, EFI_LBA Lba, UINTN *BlockSize,
                                  UINTN *NumberOfBlocks) {
  const FirmwareVolumeImage::State &s = Of(This);
  BlockPlace place;
  if (BlockSize == nullptr || NumberOfBlocks == nullptr || !PlaceOf(s.Parsed, Lba, &place)) return EFI_INVALID_PARAMETER;
  *BlockSize = place.Size;
  *NumberOfBlocks = place.Following;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FvbRead(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, EFI_LBA Lba, UINTN Offset, UINTN *NumBytes,
                          UINT8 *Buffer) {
  const FirmwareVolumeImage::State &s = Of(This);
  if (NumBytes == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  BlockPlace place;
  // The walk vouches for the block map; the volume's bytes bound the read all the same.
  if (!PlaceOf(s.Parsed, Lba, &place) || Offset >= place.Size || place.Offset + place.Size > s.Size) {
    *NumBytes = 0;
    return EFI_BAD_BUFFER_SIZE;
  }
  // A read stops at the end of its block.
  const UINTN room = UINTN(place.Size - Offset);
  const UINTN count = std::min(*NumBytes, room);
  std::memcpy(Buffer, s.Bytes() + place.Offset + Offset, count);
  const bool cut = count < *NumBytes;
  *NumBytes = count;
  return cut ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS;
}
// The volume is read-only: nothing is ever written, whatever the block and count.
EFI_STATUS EFIAPI FvbWrite(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *, EFI_LBA, UINTN, UINTN *, UINT8 *) {
  return EFI_ACCESS_DENIED;
}
EFI_STATUS EFIAPI FvbEraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *, ...) { return EFI_ACCESS_DENIED; }

}  // namespace

FirmwareVolumeImage::FirmwareVolumeImage(Emulator &emu, std::span<const uint8_t> bytes)
    : state_(new State{emu, 0, 0, 0, {}, {}, nullptr, {}, {}, {}}) {
  State &s = *state_;
  s.Pages = EFI_SIZE_TO_PAGES(bytes.size());
  if (bytes.empty() || EFI_ERROR(emu.AllocatePages(AllocateAnyPages, EfiBootServicesData, s.Pages, &s.Address))) {
    s.Address = 0;
    s.Pages = 0;
    s.Parsed = ffs2::ParseVolume({});
    return;
  }
  std::memcpy(reinterpret_cast<void *>(s.Address), bytes.data(), bytes.size());
  s.Size = bytes.size();
  s.Walk({s.Bytes(), bytes.size()});
  RegisterGuidName(kFv2Guid, "EFI_FIRMWARE_VOLUME2_PROTOCOL");
  RegisterGuidName(kFvbGuid, "EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL");
}

// Defined here because unique_ptr can delete State only where the type is complete.
FirmwareVolumeImage::~FirmwareVolumeImage() = default;

EFI_PHYSICAL_ADDRESS FirmwareVolumeImage::Address() const { return state_->Address; }
uint64_t FirmwareVolumeImage::Size() const { return state_->Size; }
const ffs2::Volume &FirmwareVolumeImage::Parsed() const { return state_->Parsed; }
std::span<const uint8_t> FirmwareVolumeImage::Bytes() const { return {state_->Bytes(), state_->Size}; }
EFI_HANDLE FirmwareVolumeImage::Handle() const { return state_->Handle; }
const std::vector<uint8_t> &FirmwareVolumeImage::DevicePath() const { return state_->Path; }

// Call this once per object: another call would replace the path bytes that the installed
// interface points at.
EFI_HANDLE FirmwareVolumeImage::Install(const std::vector<uint8_t> &devicePath) {
  State &s = *state_;
  s.Path = devicePath;
  // Owners and tables are complete before the first install, since a notification may call into
  // them immediately.
  s.Fv2.Owner = &s;
  s.Fv2.Protocol = {GetVolumeAttributes, SetVolumeAttributes, ReadFile, ReadSection, WriteFile, GetNextFile,
                    sizeof(UINTN), nullptr, GetInfo, SetInfo};
  s.Fvb.Owner = &s;
  s.Fvb.Protocol = {FvbGetAttributes, FvbSetAttributes, FvbGetPhysicalAddress, FvbGetBlockSize,
                    FvbRead,          FvbWrite,         FvbEraseBlocks,        nullptr};
  // The handle starts null, so this install creates it and the next two add to the same one.
  s.Emu.InstallProtocolInterface(&s.Handle, &kDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, s.Path.data());
  s.Emu.InstallProtocolInterface(&s.Handle, &kFvbGuid, EFI_NATIVE_INTERFACE, &s.Fvb.Protocol);
  s.Emu.InstallProtocolInterface(&s.Handle, &kFv2Guid, EFI_NATIVE_INTERFACE, &s.Fv2.Protocol);
  return s.Handle;
}

}  // namespace emu

#include "emulator/components/app-protocols/InitrdLoadFile2.h"

#include <cstring>

#include "Uefi/DevicePath.h"
#include "emulator/core/Emulator.h"

namespace emu {
namespace {
InitrdLoadFile2Component *gInitrd = nullptr;
CallLog *gLog = nullptr;

struct InitrdDevicePath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
} PACKED;
static_assert(sizeof(InitrdDevicePath) == 24);
static_assert(__builtin_offsetof(InitrdDevicePath, End) == 20);

bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
}  // namespace

InitrdLoadFile2Component::InitrdLoadFile2Component(Emulator &emu)
    : emu_(emu), log_(emu, "load-file2", "EFI_LOAD_FILE2_PROTOCOL") {
  protocol_.LoadFile = &LoadFile;
  gInitrd = this;
  gLog = &log_;
  RegisterGuidName(gEfiLoadFile2ProtocolGuid, "EFI_LOAD_FILE2_PROTOCOL");
  RegisterGuidName(gLinuxEfiInitrdMediaGuid, "LINUX_EFI_INITRD_MEDIA_GUID");
}

InitrdLoadFile2Component::~InitrdLoadFile2Component() {
  if (gInitrd == this) gInitrd = nullptr, gLog = nullptr;
}

EFI_STATUS InitrdLoadFile2Component::Install(std::vector<uint8_t> initrd) {
  initrd_ = std::move(initrd);
  InitrdDevicePath path{};
  path.Vendor.Header.Type = MEDIA_DEVICE_PATH;
  path.Vendor.Header.SubType = MEDIA_VENDOR_DP;
  path.Vendor.Header.Length[0] = sizeof(VENDOR_DEVICE_PATH);
  path.Vendor.Guid = gLinuxEfiInitrdMediaGuid;
  path.End.Type = END_DEVICE_PATH_TYPE;
  path.End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  path.End.Length[0] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  devicePath_.resize(sizeof path);
  std::memcpy(devicePath_.data(), &path, sizeof path);
  return emu_.InstallMultipleProtocolInterfaces(
      &handle_, {{&kDevicePathProtocolGuid, devicePath_.data()}, {&gEfiLoadFile2ProtocolGuid, &protocol_}});
}

EFI_STATUS EFIAPI InitrdLoadFile2Component::LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                                     BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
  if (gInitrd == nullptr) return EFI_NOT_READY;
  const std::string args = std::string(BootPolicy ? "boot-policy " : "") +
                           (BufferSize ? std::to_string(*BufferSize) + " bytes" : std::string("NULL size")) +
                           (Buffer ? "" : " NULL buffer");
  if (This != &gInitrd->protocol_ || FilePath == nullptr || BufferSize == nullptr)
    return gLog->Record("LoadFile", args, EFI_INVALID_PARAMETER);
  // LoadFile2 never loads a boot image.
  if (BootPolicy) return gLog->Record("LoadFile", args, EFI_UNSUPPORTED);
  // The handle's path names the whole file: nothing may remain of the path handed in.
  if (!IsEndNode(FilePath)) return gLog->Record("LoadFile", args, EFI_NOT_FOUND);
  const UINTN size = gInitrd->initrd_.size();
  if (Buffer == nullptr || *BufferSize < size) {
    *BufferSize = size;
    return gLog->Record("LoadFile", args, EFI_BUFFER_TOO_SMALL);
  }
  if (const std::string refused = GuestBlockRefused("Buffer", Buffer, size); !refused.empty())
    return gLog->Record("LoadFile", args + " (" + refused + ")", EFI_INVALID_PARAMETER);
  if (size != 0) std::memcpy(Buffer, gInitrd->initrd_.data(), size);
  *BufferSize = size;
  gInitrd->delivered_ = true;
  return gLog->Record("LoadFile", args, EFI_SUCCESS);
}

}  // namespace emu

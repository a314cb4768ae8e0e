#include "emulator/loader/ImageLoader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Protocol/FirmwareVolume2.h"
#include "Protocol/HiiPackageList.h"
#include "Protocol/Security2Arch.h"
#include "Protocol/SimpleFileSystem.h"
#include "emulator/loader/Trap.h"

#include <openssl/sha.h>

namespace emu {
namespace {

// Highest address an image may occupy, passed to AllocatePages as an inclusive limit.
constexpr uint64_t kBelow2GiB = 0x7FFFFFFFULL;
// Bounds the walk over a path whose end node is missing or damaged.
constexpr size_t kMaxDevicePathSize = 0x10000;

// The ways an image's run ends the platform's run, not only its own.
bool Ends(GuardExit exit) {
  return exit == GuardExit::Halt || exit == GuardExit::Reset || exit == GuardExit::ExitBootServices;
}

// Size of a device path including its end node; 0 when a node is shorter than its header, runs
// past the bound or no end node comes.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(path);
  for (size_t at = 0; at + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= kMaxDevicePathSize;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + at);
    const size_t length = node->Length[0] | (node->Length[1] << 8);
    // A length below the 4-byte header would let the walk stand still or step into the middle of a
    // node; a length of 0 would loop forever.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || at + length > kMaxDevicePathSize) return 0;
    // The end node counts: a 20-byte file node and the 4-byte end node give 24.
    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return at + length;
    at += length;
  }
  return 0;
}

// A name for an image loaded through the boot services: the file name of a file path node, or
// the file GUID of a firmware volume file node.
std::string NameFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // Used when the path is null or has no node that names a file. The walk goes on after a match,
  // so the last naming node decides. It has no bound of its own and relies on LoadImage having
  // checked the path with DevicePathSize.
  std::string name = "image";
  if (!path) return name;
  const auto *bytes = reinterpret_cast<const uint8_t *>(path);
  for (size_t at = 0;;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + at);
    const size_t length = node->Length[0] | (node->Length[1] << 8);
    if (node->Type == END_DEVICE_PATH_TYPE) break;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_PIWG_FW_FILE_DP &&
        length >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
      EFI_GUID file;
      std::memcpy(&file, bytes + at + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof file);
      name = "FvFile(" + GuidToString(file) + ")";
    } else if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
      std::u16string text;
      // The characters are put together from bytes because a node may start at an odd address. The
      // bound i + 1 < length leaves out an odd last byte, and the name may end without a
      // terminator.
      for (size_t i = sizeof(EFI_DEVICE_PATH_PROTOCOL); i + 1 < length; i += 2) {
        const char16_t c = char16_t(bytes[at + i] | (bytes[at + i + 1] << 8));
        if (c == 0) break;
        text += c;
      }
      const size_t slash = text.find_last_of(u"\\/");
      // "\EFI\BOOT\BOOTX64.EFI" is shortened to "BOOTX64.EFI".
      name = ToUtf8(slash == std::u16string::npos ? text : text.substr(slash + 1));
    }
    at += length;
  }
  return name;
}

// Chooses the memory types by subsystem. Map uses the code type for the allocation and treats
// false as "not a UEFI image"; Publish calls it again to fill in the loaded image protocol. On
// false the outputs are left unset.
bool MemoryTypesFor(uint16_t subsystem, EFI_MEMORY_TYPE *code, EFI_MEMORY_TYPE *data) {
  switch (subsystem) {
    case EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION:
      *code = EfiLoaderCode, *data = EfiLoaderData;
      return true;
    case EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
      *code = EfiBootServicesCode, *data = EfiBootServicesData;
      return true;
    case EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
      *code = EfiRuntimeServicesCode, *data = EfiRuntimeServicesData;
      return true;
    default: return false;
  }
}

}  // namespace

ImageLoader::ImageLoader(Emulator &emu) : emu_(emu) {
  RegisterGuidName(gEfiLoadedImageDevicePathProtocolGuid, "LoadedImageDevicePath");
  RegisterGuidName(gEfiHiiPackageListProtocolGuid, "HiiPackageList");
  RegisterGuidName(gEfiSecurity2ArchProtocolGuid, "Security2Arch");
  coreImage_ = emu_.CreateImageHandle(u"DxeCore");
  emu_.SetCoreImageHandle(coreImage_);
  // The platform calls an image's functions only where code lies (a misloaded driver may hand it
  // anything).
  emu_.SetCallCheck([](std::string_view what, const void *code) { return trap::RefusedMember(what, code); });
  emu_.SetBlockCheck(
      [](std::string_view what, const void *block, size_t size) { return trap::RefusedInterface(what, block, size); });
  ImageServices services;
  services.LoadImage = [this](BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *buffer,
                              UINTN size,
                              EFI_HANDLE *handle) { return LoadImage(bootPolicy, parent, path, buffer, size, handle); };
  services.StartImage = [this](EFI_HANDLE handle, UINTN *exitDataSize, CHAR16 **exitData) {
    const EFI_STATUS status = StartImage(handle, exitDataSize, exitData);
    // A halt, a reset or the end of boot services inside an image that another image started ends
    // the whole run, as on a machine: the image that started it does not go on. Nothing with a
    // destructor lives in this frame or in the service's that called it.
    if (!running_.empty() && Ends(lastExit_)) {
      endingUnwinds_ = true;
      UnwindGuard(lastExit_);
    }
    return status;
  };
  services.Exit = [this](EFI_HANDLE handle, EFI_STATUS status, UINTN size, CHAR16 *data) {
    return Exit(handle, status, size, data);
  };
  services.UnloadImage = [this](EFI_HANDLE handle) { return UnloadImage(handle); };
  emu_.SetImageServices(std::move(services));
}

ImageLoader::~ImageLoader() {
  const bool emulatorAlive = Emulator::Current() == &emu_;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    LoadedImageRecord &image = *images_.at(*it);
    if (emulatorAlive)
      Release(image);
    else
      trap::UnregisterImage(image.Base);
  }
  if (emulatorAlive) {
    emu_.SetImageServices({});
    emu_.SetCoreImageHandle(nullptr);
    emu_.SetCallCheck({});
    emu_.SetBlockCheck({});
  }
}

// Common way out for a failed load: keeps the reason in lastError_, traces it and forgets the
// pending name so the next load does not inherit it. The reason is taken by value because callers
// pass lastError_ itself.
EFI_STATUS ImageLoader::Refuse(EFI_STATUS status, std::string why) {
  lastError_ = std::move(why);
  emu_.Trace().Add(kind::Image, "load " + (pendingName_.empty() ? std::string("image") : pendingName_) +
                                    " refused: " + StatusName(status) + " (" + lastError_ + ")");
  pendingName_.clear();
  return status;
}

EFI_STATUS ImageLoader::Authenticate(BOOLEAN bootPolicy, EFI_DEVICE_PATH_PROTOCOL *devicePath, VOID *buffer,
                                     UINTN size) {
  VOID *interface = nullptr;
  if (EFI_ERROR(emu_.LocateProtocol(&gEfiSecurity2ArchProtocolGuid, nullptr, &interface)) || !interface)
    return EFI_SUCCESS;  // no security architecture yet: everything loads, as early in DXE
  auto *security = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(interface);
  // What a driver installed is checked before it is called: a protocol that cannot be called
  // refuses the load (the image is not let through unjudged).
  std::string refused = trap::RefusedInterface("EFI_SECURITY2_ARCH_PROTOCOL", security, sizeof *security);
  if (refused.empty())
    refused = trap::RefusedMember("EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication",
                                  reinterpret_cast<const void *>(security->FileAuthentication));
  if (!refused.empty()) {
    lastError_ = refused;
    return EFI_ACCESS_DENIED;
  }
  return TimedCall(emu_.Timeline(), security, "EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication",
                   [&] { return security->FileAuthentication(security, devicePath, buffer, size, bootPolicy); });
}

EFI_STATUS ImageLoader::LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parentImage, EFI_DEVICE_PATH_PROTOCOL *devicePath,
                                  VOID *sourceBuffer, UINTN sourceSize, EFI_HANDLE *imageHandle) {
  lastError_.clear();
  VOID *parentLoaded = nullptr;
  if (!imageHandle || !parentImage ||
      EFI_ERROR(emu_.HandleProtocol(parentImage, &gEfiLoadedImageProtocolGuid, &parentLoaded)))
    return Refuse(EFI_INVALID_PARAMETER, "no image handle pointer or parent is not an image");
  if (devicePath && DevicePathSize(devicePath) == 0) return Refuse(EFI_INVALID_PARAMETER, "malformed device path");
  // Without a buffer the image comes from the firmware volume the path leads to, as a DXE core
  // reads a driver file, or else from the file system on it (a boot manager's image on the ESP);
  // the load-file protocols are not searched.
  std::vector<uint8_t> fromVolume;
  if (!sourceBuffer && devicePath) {
    if (EFI_STATUS status = ReadFromVolume(devicePath, &fromVolume); EFI_ERROR(status)) {
      const std::string volumeError = lastError_;
      if (EFI_STATUS fsStatus = ReadFromFileSystem(devicePath, &fromVolume); fsStatus != EFI_UNSUPPORTED) {
        if (EFI_ERROR(fsStatus)) return Refuse(fsStatus, lastError_);
      } else {
        return Refuse(status, volumeError);
      }
    }
    sourceBuffer = fromVolume.data();
    sourceSize = fromVolume.size();
  }
  if (!sourceBuffer || sourceSize == 0) return Refuse(EFI_NOT_FOUND, "no source buffer");

  lastError_.clear();
  const EFI_STATUS security = Authenticate(bootPolicy, devicePath, sourceBuffer, sourceSize);
  if (EFI_ERROR(security) && security != EFI_SECURITY_VIOLATION)
    return Refuse(security, lastError_.empty() ? "refused by FileAuthentication" : lastError_);

  auto image = std::make_unique<LoadedImageRecord>();
  image->Name = pendingName_.empty() ? NameFromDevicePath(devicePath) : pendingName_;
  const std::span<const uint8_t> file(static_cast<const uint8_t *>(sourceBuffer), sourceSize);
  image->Sha256 = ImageSha256(file);  // of the bytes mapped, for rules keyed on the image the build made
  if (EFI_STATUS status = Map(file, *image); EFI_ERROR(status)) return Refuse(status, lastError_);
  if (image->Hii.empty() && !pendingHii_.empty()) {
    image->HostHii = std::move(pendingHii_);
    image->Hii = image->HostHii;
  }
  pendingHii_.clear();
  if (EFI_STATUS status = Publish(*image, parentImage, devicePath); EFI_ERROR(status)) {
    Release(*image);
    return Refuse(status, "publishing the image handle failed");
  }
  image->Startable = security != EFI_SECURITY_VIOLATION;
  emu_.ImagePlaced({sourceBuffer, sourceSize, image->Handle, image->Base, image->Info.SizeOfImage()});
  trap::RegisterImage(image->Base, image->Info.SizeOfImage(), image->Name);

  const EFI_HANDLE handle = image->Handle;
  emu_.SetOwnerName(handle, image->Name);
  emu_.SetOwnerDigest(handle, image->Sha256);
  emu_.Trace().Add(kind::Image, "load " + image->Name + " -> " + StatusName(security) + " (handle #" +
                                    std::to_string(emu_.HandleNumber(handle)) + ")");
  images_[handle] = std::move(image);
  order_.push_back(handle);
  pendingName_.clear();
  *imageHandle = handle;
  return security;
}

// Reads the PE32 section of the file that the path names in a firmware volume. LocateDevicePath
// moves rest past the part that leads to the volume, so what remains must be one file node
// followed by the end. Failures come back as EFI_NOT_FOUND with the reason in lastError_.
EFI_STATUS ImageLoader::ReadFromVolume(EFI_DEVICE_PATH_PROTOCOL *devicePath, std::vector<uint8_t> *bytes) {
  EFI_DEVICE_PATH_PROTOCOL *rest = devicePath;
  EFI_HANDLE volume = nullptr;
  VOID *interface = nullptr;
  if (EFI_ERROR(emu_.LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &rest, &volume)) ||
      EFI_ERROR(emu_.HandleProtocol(volume, &gEfiFirmwareVolume2ProtocolGuid, &interface))) {
    lastError_ = "no source buffer and no firmware volume on the path";
    return EFI_NOT_FOUND;
  }
  const size_t restSize = DevicePathSize(rest);
  // At least 20 bytes of file node and 4 of end node, 24 together. The size is tested first, so
  // the fields read after it are known to be there.
  if (restSize < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) + sizeof(EFI_DEVICE_PATH_PROTOCOL) ||
      rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_PIWG_FW_FILE_DP ||
      size_t(rest->Length[0] | rest->Length[1] << 8) != sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
    lastError_ = "the path names no file of the firmware volume";
    return EFI_NOT_FOUND;
  }
  EFI_GUID file;
  // Copied bytewise because nothing guarantees the node's alignment.
  std::memcpy(&file, reinterpret_cast<const uint8_t *>(rest) + offsetof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName),
              sizeof file);
  auto *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(interface);
  VOID *buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  // Puts a null owner in place of the calling image while the volume driver runs, so its work is
  // not booked on that image.
  Emulator::OwnerScope platform(emu_, nullptr);
  const EFI_STATUS status = fv->ReadSection(fv, &file, EFI_SECTION_PE32, 0, &buffer, &size, &authentication);
  if (EFI_ERROR(status)) {
    lastError_ = "the firmware volume has no PE32 section of file " + GuidToString(file);
    return EFI_NOT_FOUND;
  }
  const auto *data = static_cast<const uint8_t *>(buffer);
  // The section arrives in a pool buffer that belongs to the caller. It is copied and freed here,
  // so nobody further up has to release it.
  bytes->assign(data, data + size);
  emu_.FreePool(buffer);
  return EFI_SUCCESS;
}

// EFI_UNSUPPORTED means that no file system lies on the path, and LoadImage then reports the
// volume's error. Any other error means a file system was found but the file could not be had, and
// is reported as it is.
EFI_STATUS ImageLoader::ReadFromFileSystem(EFI_DEVICE_PATH_PROTOCOL *devicePath, std::vector<uint8_t> *bytes) {
  EFI_DEVICE_PATH_PROTOCOL *rest = devicePath;
  EFI_HANDLE device = nullptr;
  VOID *interface = nullptr;
  if (EFI_ERROR(emu_.LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &rest, &device)) ||
      EFI_ERROR(emu_.HandleProtocol(device, &gEfiSimpleFileSystemProtocolGuid, &interface)))
    return EFI_UNSUPPORTED;
  // The file path nodes after the device, joined.
  std::u16string name;
  const auto *node = reinterpret_cast<const uint8_t *>(rest);
  for (;;) {
    const size_t length = size_t(node[2] | node[3] << 8);
    if (node[0] == END_DEVICE_PATH_TYPE) break;
    // Anything but file path nodes up to the end node is refused. The length test also keeps a
    // zero length from holding the loop in place.
    if (node[0] != MEDIA_DEVICE_PATH || node[1] != MEDIA_FILEPATH_DP || length < 4) {
      lastError_ = "the path after the file system names no file";
      return EFI_NOT_FOUND;
    }
    for (size_t i = 4; i + 1 < length; i += 2) {
      const char16_t c = char16_t(node[i] | node[i + 1] << 8);
      if (c == 0) break;
      // Nodes are joined without adding a separator, so they must bring their own: "\EFI\BOOT" and
      // "\BOOTX64.EFI" become "\EFI\BOOT\BOOTX64.EFI".
      name += c;
    }
    node += length;
  }
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
  Emulator::OwnerScope platform(emu_, nullptr);
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  if (name.empty() || EFI_ERROR(fs->OpenVolume(fs, &root))) {
    lastError_ = "no file named on the file system";
    return EFI_NOT_FOUND;
  }
  const EFI_STATUS opened = root->Open(root, &file, reinterpret_cast<CHAR16 *>(name.data()), EFI_FILE_MODE_READ, 0);
  // The opened file does not depend on the root handle, so the root can be closed at once, whether
  // or not the open succeeded.
  root->Close(root);
  if (EFI_ERROR(opened)) {
    lastError_ = "the file system has no file " + ToUtf8(name);
    return EFI_NOT_FOUND;
  }
  bytes->clear();
  uint8_t chunk[65536];
  EFI_STATUS status = EFI_SUCCESS;
  for (;;) {
    // Set again on each pass because Read replaces it with the count delivered; 0 marks the end. A
    // file of 150000 bytes arrives as 65536, 65536, 18928 and then 0.
    UINTN size = sizeof chunk;
    status = file->Read(file, &size, chunk);
    if (EFI_ERROR(status) || size == 0) break;
    bytes->insert(bytes->end(), chunk, chunk + size);
  }
  file->Close(file);
  if (EFI_ERROR(status)) {
    lastError_ = "reading " + ToUtf8(name) + " failed";
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

// Turns file bytes into a relocated image in pages of its own and fills in Info, Pages, Base and
// Hii. On failure the pages are already returned and Pages is 0, so the caller has nothing to
// release.
EFI_STATUS ImageLoader::Map(std::span<const uint8_t> file, LoadedImageRecord &image) {
  // Tested before the full header parse so that an image for another processor gives
  // EFI_UNSUPPORTED and not the EFI_LOAD_ERROR of a damaged file.
  if (const auto machine = pe::Machine(file); machine && *machine != IMAGE_FILE_MACHINE_X64) {
    char text[48];
    std::snprintf(text, sizeof text, "machine 0x%X is not x64", unsigned{*machine});
    lastError_ = text;
    return EFI_UNSUPPORTED;  // an image for another processor
  }
  auto info = pe::ParseHeaders(file, &lastError_);
  if (!info) return EFI_LOAD_ERROR;
  EFI_MEMORY_TYPE code, data;
  if (!MemoryTypesFor(info->optional.Subsystem, &code, &data)) {
    lastError_ = "subsystem " + std::to_string(info->optional.Subsystem) + " is not a UEFI image";
    return EFI_UNSUPPORTED;
  }
  image.Info = std::move(*info);
  // Rounded up to whole 4 KiB pages: 0x1000 bytes take 1 page, 0x1001 take 2.
  image.Pages = EFI_SIZE_TO_PAGES(uint64_t{image.Info.SizeOfImage()});
  // Goes in as the highest allowed address and comes back as the address allocated.
  EFI_PHYSICAL_ADDRESS base = kBelow2GiB;
  {
    Emulator::OwnerScope platform(emu_, nullptr);
    if (EFI_ERROR(emu_.AllocatePages(AllocateMaxAddress, code, image.Pages, &base))) {
      lastError_ = "no pages for the image";
      image.Pages = 0;
      return EFI_OUT_OF_RESOURCES;
    }
  }
  image.Base = base;
  const std::span<uint8_t> memory(reinterpret_cast<uint8_t *>(base), image.Info.SizeOfImage());
  pe::MapImage(image.Info, file, memory);
  EFI_STATUS status = EFI_SUCCESS;
  // Has to follow the mapping, since it patches the copy in memory for the base it landed on.
  if (!pe::ApplyRelocations(image.Info, memory, base, &lastError_)) status = EFI_LOAD_ERROR;
  if (!EFI_ERROR(status)) {
    // Searched in the mapped image, so the data found stays valid as long as the pages do. Having
    // no such resource is fine; a malformed one fails the load.
    auto hii = pe::FindResource(image.Info, memory, u"HII", 1);
    if (!hii.error.empty()) {
      lastError_ = hii.error;
      status = EFI_LOAD_ERROR;
    } else if (hii.data) {
      image.Hii = *hii.data;
    }
  }
  if (EFI_ERROR(status)) {
    emu_.FreePages(base, image.Pages);
    image.Pages = 0;
    image.Base = 0;
  }
  return status;
}

// Builds the loaded image protocol and a copy of the device path in pool, then installs them on a
// new handle. Each allocation is stored in the record as soon as it succeeds, so after an early
// return Release finds what to free.
EFI_STATUS ImageLoader::Publish(LoadedImageRecord &image, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *devicePath) {
  Emulator::OwnerScope platform(emu_, nullptr);
  VOID *block = nullptr;
  if (EFI_ERROR(emu_.AllocatePool(EfiBootServicesData, sizeof(EFI_LOADED_IMAGE_PROTOCOL), &block)))
    return EFI_OUT_OF_RESOURCES;
  image.Protocol = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(block);
  EFI_LOADED_IMAGE_PROTOCOL &li = *image.Protocol;
  // Fields not set below start as zero. UnloadImage depends on it: a null Unload means the driver
  // offers no way to unload.
  std::memset(&li, 0, sizeof li);
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = parent;
  li.SystemTable = emu_.SystemTable();
  li.ImageBase = reinterpret_cast<VOID *>(image.Base);
  li.ImageSize = image.Info.SizeOfImage();
  MemoryTypesFor(image.Info.optional.Subsystem, &li.ImageCodeType, &li.ImageDataType);

  if (devicePath) {
    // The full path stays with the image; FilePath is what follows the device that holds the file.
    const size_t size = DevicePathSize(devicePath);
    // The image needs its own copy because the caller may free or change the path after LoadImage
    // returns.
    if (EFI_ERROR(emu_.AllocatePool(EfiBootServicesData, size, &block))) return EFI_OUT_OF_RESOURCES;
    std::memcpy(block, devicePath, size);
    image.DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(block);
    EFI_DEVICE_PATH_PROTOCOL *remaining = image.DevicePath;
    EFI_HANDLE device = nullptr;
    // On success remaining points into the copy, behind the device's part. It is not an allocation
    // of its own and must not be freed separately.
    if (!EFI_ERROR(emu_.LocateDevicePath(&kDevicePathProtocolGuid, &remaining, &device))) {
      li.DeviceHandle = device;
      li.FilePath = remaining;
    } else {
      li.FilePath = image.DevicePath;
    }
  }
  // The device path protocol is installed even when there is no path; its interface is then null.
  // Release builds the same list to uninstall, so a protocol added here has to be added there.
  std::vector<std::pair<const EFI_GUID *, VOID *>> protocols = {
      {&gEfiLoadedImageProtocolGuid, image.Protocol}, {&gEfiLoadedImageDevicePathProtocolGuid, image.DevicePath}};
  if (!image.Hii.empty()) protocols.push_back({&gEfiHiiPackageListProtocolGuid, image.Hii.data()});
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = emu_.InstallMultipleProtocolInterfaces(&handle, protocols);
  if (EFI_ERROR(status)) return status;
  // Set after a successful install, so a record without a handle tells Release that there is
  // nothing to uninstall.
  image.Handle = handle;
  return EFI_SUCCESS;
}

// Protocols come off the handle before the memory behind them is freed. Fields are cleared on the
// way, so a partly built record works and a second call does nothing. The entries in images_ and
// order_ are the caller's to erase.
void ImageLoader::Release(LoadedImageRecord &image) {
  if (image.Handle) {
    std::vector<std::pair<const EFI_GUID *, VOID *>> protocols = {
        {&gEfiLoadedImageProtocolGuid, image.Protocol}, {&gEfiLoadedImageDevicePathProtocolGuid, image.DevicePath}};
    if (!image.Hii.empty()) protocols.push_back({&gEfiHiiPackageListProtocolGuid, image.Hii.data()});
    emu_.UninstallMultipleProtocolInterfaces(image.Handle, protocols);
    image.Handle = nullptr;
  }
  if (image.Protocol) emu_.FreePool(image.Protocol);
  if (image.DevicePath) emu_.FreePool(image.DevicePath);
  image.Protocol = nullptr;
  image.DevicePath = nullptr;
  if (image.Pages) {
    trap::UnregisterImage(image.Base);
    emu_.FreePages(image.Base, image.Pages);
    image.Pages = 0;
  }
}

EFI_STATUS ImageLoader::StartImage(EFI_HANDLE imageHandle, UINTN *exitDataSize, CHAR16 **exitData) {
  auto it = images_.find(imageHandle);
  if (it == images_.end()) return EFI_INVALID_PARAMETER;
  LoadedImageRecord &image = *it->second;
  if (!image.Startable) return EFI_SECURITY_VIOLATION;
  if (image.Started) return EFI_INVALID_PARAMETER;
  image.Started = true;
  if (running_.empty()) {
    endedIn_.clear();
    endedNested_ = false;
  }
  if (exitDataSize) *exitDataSize = 0;
  if (exitData) *exitData = nullptr;

  const auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(image.Base + image.Info.EntryRva());
  const HostEntry host = image.Host;  // held here: the driver may unload its own image under the call
  EFI_SYSTEM_TABLE *systemTable = emu_.SystemTable();
  emu_.Trace().Add(kind::Image, "start " + image.Name);
  EFI_STATUS status = EFI_ABORTED;
  running_.push_back(imageHandle);
  GuardExit exit;
  const size_t span = emu_.Timeline().Begin(imageHandle, "entry " + image.Name, timeline::Entry);
  {
    Emulator::OwnerScope owner(emu_, imageHandle);
    exit = GuardedCallEx([&] { status = host ? host(imageHandle, systemTable) : entry(imageHandle, systemTable); });
  }
  emu_.Timeline().End(span);
  running_.pop_back();
  if (exit == GuardExit::ImageExit) {
    const ExitRecord record = exits_[imageHandle];
    exits_.erase(imageHandle);
    status = record.Status;
    // The exit data (pool the image allocated) goes to the caller, who frees it; with nowhere to
    // put it, it is freed here.
    if (exitDataSize && exitData) {
      *exitDataSize = record.DataSize;
      *exitData = record.Data;
    } else if (record.Data) {
      emu_.FreePool(record.Data);
    }
  } else if (exit != GuardExit::Returned) {
    status = EFI_ABORTED;  // the platform halted or reset under the image
  }
  image.StartStatus = status;
  image.Exit = exit;
  lastExit_ = exit;
  if (Ends(exit) && !endingUnwinds_) {
    endedIn_ = image.Name;
    endedNested_ = !running_.empty();  // another image's entry point is still on the stack
  }
  if (running_.empty()) endingUnwinds_ = false;
  const char *how = exit == GuardExit::Halt              ? " halted"
                    : exit == GuardExit::Reset           ? " reset the platform"
                    : exit == GuardExit::ExitBootServices ? " ended the run at ExitBootServices"
                                                         : "";
  emu_.Trace().Add(kind::Image, image.Name + (*how ? std::string(how) : " returned " + StatusName(status)));

  // As a DXE core does: an application is unloaded when it returns, a driver when it fails. A
  // halted or reset platform keeps everything for inspection.
  const bool returned = exit == GuardExit::Returned || exit == GuardExit::ImageExit;
  if (returned && (image.Info.optional.Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION || EFI_ERROR(status))) {
    Release(image);
    order_.erase(std::find(order_.begin(), order_.end(), imageHandle));
    images_.erase(it);
  }
  return status;
}

// Ends the running image from anywhere inside its call tree. On the normal path it does not
// return: the result is left in exits_ and control jumps to the guard in StartImage. An error
// return means that the handle is unknown or not the innermost running image.
EFI_STATUS ImageLoader::Exit(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16 *exitData) {
  auto it = images_.find(imageHandle);
  if (it == images_.end()) return EFI_INVALID_PARAMETER;
  if (!it->second->Started) {
    // Exit of an image that was loaded but never started unloads it.
    Release(*it->second);
    order_.erase(std::find(order_.begin(), order_.end(), imageHandle));
    images_.erase(it);
    return EFI_SUCCESS;
  }
  // Exiting an outer image would unwind past the inner ones that are still running.
  if (running_.empty() || running_.back() != imageHandle) return EFI_INVALID_PARAMETER;
  // The size counts only together with data, so a null pointer is recorded with size 0.
  exits_[imageHandle] = ExitRecord{exitStatus, exitData ? exitDataSize : 0, exitData};
  UnwindGuard(GuardExit::ImageExit);
}

EFI_STATUS ImageLoader::UnloadImage(EFI_HANDLE imageHandle) {
  auto it = images_.find(imageHandle);
  if (it == images_.end()) return EFI_INVALID_PARAMETER;
  LoadedImageRecord &image = *it->second;
  if (image.Started) {
    if (!image.Protocol || !image.Protocol->Unload) return EFI_UNSUPPORTED;
    if (const std::string refused =
            trap::RefusedMember(image.Name + "'s Unload", reinterpret_cast<const void *>(image.Protocol->Unload));
        !refused.empty()) {
      lastError_ = refused;
      emu_.Trace().Add(kind::Image, "unload " + image.Name + " refused: " + refused);
      return EFI_UNSUPPORTED;  // the image stays loaded: nothing of it is called
    }
    Emulator::OwnerScope owner(emu_, imageHandle);
    const EFI_STATUS status = image.Protocol->Unload(imageHandle);
    if (EFI_ERROR(status)) return status;
  }
  emu_.Trace().Add(kind::Image, "unload " + image.Name);
  Release(image);
  order_.erase(std::find(order_.begin(), order_.end(), imageHandle));
  images_.erase(it);
  return EFI_SUCCESS;
}

StartResult ImageLoader::LoadAndStart(std::span<const uint8_t> bytes, std::string name,
                                      EFI_DEVICE_PATH_PROTOCOL *devicePath) {
  // An empty host entry makes StartImage run the code in the image itself.
  return LoadAndStartHost(bytes, std::move(name), HostEntry{}, devicePath);
}

StartResult ImageLoader::LoadAndStartHost(std::span<const uint8_t> bytes, std::string name, HostEntry entry,
                                          EFI_DEVICE_PATH_PROTOCOL *devicePath, std::span<const uint8_t> packageList,
                                          UINTN *exitDataSize, CHAR16 **exitData) {
  StartResult result;
  std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
  pendingName_ = std::move(name);
  pendingHii_.assign(packageList.begin(), packageList.end());
  result.Status = LoadImage(FALSE, coreImage_, devicePath, buffer.data(), buffer.size(), &result.Handle);
  pendingHii_.clear();
  if (EFI_ERROR(result.Status)) {
    if (result.Status != EFI_SECURITY_VIOLATION) result.Handle = nullptr;
    return result;
  }
  if (entry) SetHostEntry(result.Handle, std::move(entry));
  lastExit_ = GuardExit::Returned;
  result.Status = StartImage(result.Handle, exitDataSize, exitData);
  result.Exit = lastExit_;
  return result;
}

StartResult ImageLoader::LoadAndStartFromVolume(EFI_DEVICE_PATH_PROTOCOL *devicePath, std::string name,
                                                HostEntry entry, std::span<const uint8_t> packageList) {
  StartResult result;
  pendingName_ = std::move(name);
  pendingHii_.assign(packageList.begin(), packageList.end());
  result.Status = LoadImage(FALSE, coreImage_, devicePath, nullptr, 0, &result.Handle);
  pendingName_.clear();
  pendingHii_.clear();
  if (EFI_ERROR(result.Status)) {
    if (result.Status != EFI_SECURITY_VIOLATION) result.Handle = nullptr;
    return result;
  }
  if (entry) SetHostEntry(result.Handle, std::move(entry));
  lastExit_ = GuardExit::Returned;
  result.Status = StartImage(result.Handle, nullptr, nullptr);
  result.Exit = lastExit_;
  return result;
}

void ImageLoader::SetHostEntry(EFI_HANDLE handle, HostEntry entry) {
  images_.at(handle)->Host = std::move(entry);
  // The code that runs is the program's own, whatever the file held.
  emu_.SetOwnerDigest(handle, kHostLinkedImage);
}

std::string ImageSha256(std::span<const uint8_t> file) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(file.data(), file.size(), digest);
  std::string hex;
  for (const uint8_t b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// Builds the smallest file that Map can load, to carry a driver whose code is a HostEntry. It
// gives such a driver a real handle, base address and loaded image protocol.
std::vector<uint8_t> ImageLoader::HostDriverImage() {
  // DOS header, PE signature, file header, optional header; SizeOfHeaders covers the file, the
  // entry point is the first byte after the headers (never run), no sections, no relocations.
  constexpr uint32_t kPeOffset = sizeof(EFI_IMAGE_DOS_HEADER), kHeaders = 0x200, kImage = 0x1000;
  std::vector<uint8_t> file(kHeaders, 0);
  EFI_IMAGE_DOS_HEADER dos{};
  dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
  dos.e_lfanew = kPeOffset;
  EFI_IMAGE_FILE_HEADER header{};
  header.Machine = IMAGE_FILE_MACHINE_X64;
  header.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
  header.Characteristics = EFI_IMAGE_FILE_EXECUTABLE_IMAGE | EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE;
  EFI_IMAGE_OPTIONAL_HEADER64 optional{};
  optional.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  // 0x200 is just past the headers yet inside the 0x1000-byte image, so the address falls within
  // the mapped page.
  optional.AddressOfEntryPoint = kHeaders;
  optional.SectionAlignment = 0x1000;
  optional.FileAlignment = 0x200;
  optional.SizeOfImage = kImage;
  optional.SizeOfHeaders = kHeaders;
  // This subsystem makes the image a boot services driver: it stays loaded after success, where an
  // application would be unloaded on return.
  optional.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  optional.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  std::memcpy(file.data(), &dos, sizeof dos);
  const uint32_t signature = EFI_IMAGE_NT_SIGNATURE;
  std::memcpy(file.data() + kPeOffset, &signature, sizeof signature);
  // The 4 skips the signature. Headers end at 64 + 4 + 20 + 240 = 328, well within the 0x200 bytes
  // of the file.
  std::memcpy(file.data() + kPeOffset + 4, &header, sizeof header);
  std::memcpy(file.data() + kPeOffset + 4 + sizeof header, &optional, sizeof optional);
  return file;
}

StartResult ImageLoader::LoadAndStartFile(const std::filesystem::path &file, EFI_DEVICE_PATH_PROTOCOL *devicePath) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // Set so that the trace line written by Refuse names the file; Refuse clears it again.
    pendingName_ = file.stem().string();
    return {Refuse(EFI_NOT_FOUND, "cannot read " + file.string()), nullptr, GuardExit::Returned};
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return LoadAndStart(bytes, file.stem().string(), devicePath);
}

// Returns null for an unknown handle. The record belongs to the loader, and the pointer goes stale
// once the image is unloaded, which StartImage may do itself.
const LoadedImageRecord *ImageLoader::Find(EFI_HANDLE handle) const {
  auto it = images_.find(handle);
  return it == images_.end() ? nullptr : it->second.get();
}

std::vector<const LoadedImageRecord *> ImageLoader::Images() const {
  std::vector<const LoadedImageRecord *> list;
  // In load order. at() throws if a handle in order_ has no record, so both containers have to be
  // updated together.
  for (EFI_HANDLE handle : order_) list.push_back(images_.at(handle).get());
  return list;
}

}  // namespace emu

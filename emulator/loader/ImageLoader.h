// The DXE core's image services for the emulator: LoadImage, StartImage, Exit and UnloadImage on
// real PE32+ files. LoadImage asks the security architecture protocol first, maps the image into
// EfiBootServicesCode pages of the arena (below 2 GiB), relocates it, publishes its "HII" resource
// as EFI_HII_PACKAGE_LIST_PROTOCOL and EFI_LOADED_IMAGE_PROTOCOL on a new image handle, and
// registers its code with the trap handler so its hardware accesses reach the bus.
//
// Security answers, as a DXE core treats them: EFI_SUCCESS loads; EFI_SECURITY_VIOLATION loads
// the image and returns its handle with that status, but StartImage refuses it (the UEFI meaning:
// loaded, not to be started now); any other error refuses the load and no handle is created.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Protocol/LoadedImage.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/PeImage.h"

namespace emu {

// A driver linked into the host program: StartImage calls it where a file image's entry point
// would run (same handle, owner, guard and trace).
using HostEntry = std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE *)>;

struct LoadedImageRecord {
  EFI_HANDLE Handle = nullptr;
  std::string Name;
  std::string Sha256;  // of the file the image was loaded from (lower-case hex)
  uint64_t Base = 0;  // load address
  uint64_t Pages = 0;
  pe::ImageInfo Info;
  EFI_LOADED_IMAGE_PROTOCOL *Protocol = nullptr;   // pool block installed on Handle
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;  // pool copy of the full path (NULL if none)
  std::span<uint8_t> Hii;                          // the "HII" resource in the image, empty when it has none
  std::vector<uint8_t> HostHii;                    // a host driver's package list when its image has none
  bool Startable = true;                           // false after EFI_SECURITY_VIOLATION
  bool Started = false;
  EFI_STATUS StartStatus = EFI_NOT_STARTED;
  GuardExit Exit = GuardExit::Returned;
  HostEntry Host;  // set: a host-linked driver; StartImage runs it instead of the mapped entry point
};

struct StartResult {
  EFI_STATUS Status = EFI_NOT_STARTED;   // of LoadImage if that failed, else of StartImage
  EFI_HANDLE Handle = nullptr;           // NULL when nothing was loaded
  GuardExit Exit = GuardExit::Returned;  // how the entry point's call ended
};

// SHA-256 of an image file, in lower-case hex (as sha256sum prints it): the owner digest of an
// image that runs its file's code (Emulator::SetOwnerDigest). An image whose StartImage runs a
// host-linked driver has kHostLinkedImage instead.
std::string ImageSha256(std::span<const uint8_t> file);
inline constexpr char kHostLinkedImage[] = "host-linked";

class ImageLoader {
 public:
  // Fills emu's image services and creates the DXE core's own image handle (the parent of images
  // loaded from host code). Images still loaded at destruction are unloaded.
  explicit ImageLoader(Emulator &emu);
  ~ImageLoader();
  ImageLoader(const ImageLoader &) = delete;
  ImageLoader &operator=(const ImageLoader &) = delete;

  // The boot services, also for host code.
  EFI_STATUS LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parentImage, EFI_DEVICE_PATH_PROTOCOL *devicePath,
                       VOID *sourceBuffer, UINTN sourceSize, EFI_HANDLE *imageHandle);
  EFI_STATUS StartImage(EFI_HANDLE imageHandle, UINTN *exitDataSize, CHAR16 **exitData);
  EFI_STATUS Exit(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16 *exitData);
  EFI_STATUS UnloadImage(EFI_HANDLE imageHandle);

  // Reads the file and loads and starts it with the DXE core as parent; the image is named after
  // the file for the trace and the reports.
  StartResult LoadAndStartFile(const std::filesystem::path &file, EFI_DEVICE_PATH_PROTOCOL *devicePath = nullptr);
  StartResult LoadAndStart(std::span<const uint8_t> bytes, std::string name,
                           EFI_DEVICE_PATH_PROTOCOL *devicePath = nullptr);
  // With an entry: a host-linked driver loaded as a file image is: LoadImage with `bytes` (security architecture
  // protocol, mapping, image handle with LoadedImage and LoadedImageDevicePath, the same trace
  // lines), then StartImage, which calls `entry` in place of the mapped entry point. `bytes` are
  // the driver's firmware image when there is one, else HostDriverImage().
  // Without one it is LoadAndStart: the mapped entry point runs.
  // `packageList` stands for the "HII" resource when `bytes` carry none (a host driver whose
  // firmware image is not at hand), so the image handle gets the same EFI_HII_PACKAGE_LIST_PROTOCOL.
  // With exitDataSize and exitData, what the image hands to Exit comes back there (pool the caller
  // frees), as StartImage returns it.
  StartResult LoadAndStartHost(std::span<const uint8_t> bytes, std::string name, HostEntry entry,
                               EFI_DEVICE_PATH_PROTOCOL *devicePath = nullptr,
                               std::span<const uint8_t> packageList = {}, UINTN *exitDataSize = nullptr,
                               CHAR16 **exitData = nullptr);
  // The dispatcher's way: LoadImage from the path alone (the PE32 section of the firmware volume
  // file it ends in), then StartImage; with an entry, a host-linked driver runs in place of the
  // mapped entry point (packageList as for LoadAndStartHost).
  StartResult LoadAndStartFromVolume(EFI_DEVICE_PATH_PROTOCOL *devicePath, std::string name, HostEntry entry = {},
                                     std::span<const uint8_t> packageList = {});
  // The smallest valid PE32+ boot-service driver (headers only, one page, no code) for a host
  // driver whose firmware image is not at hand: what FileAuthentication sees and the loader maps.
  static std::vector<uint8_t> HostDriverImage();

  EFI_HANDLE CoreImageHandle() const { return coreImage_; }
  const LoadedImageRecord *Find(EFI_HANDLE handle) const;
  std::vector<const LoadedImageRecord *> Images() const;  // in load order
  // Why the last LoadImage refused the image (empty after a success).
  const std::string &LastError() const { return lastError_; }
  // How the image of the last StartImage to return ended (returned, Exit, halt, reset, ...).
  GuardExit LastExit() const { return lastExit_; }
  // The image inside which the last halt, reset or ExitBootServices ended the whole run (the
  // innermost one, when an image another started ended it); empty when none did.
  const std::string &EndedIn() const { return endedIn_; }
  // True when that image was one another image started.
  bool EndedInNested() const { return endedNested_; }

 private:
  EFI_STATUS Authenticate(BOOLEAN bootPolicy, EFI_DEVICE_PATH_PROTOCOL *devicePath, VOID *buffer, UINTN size);
  EFI_STATUS Map(std::span<const uint8_t> file, LoadedImageRecord &image);
  EFI_STATUS ReadFromVolume(EFI_DEVICE_PATH_PROTOCOL *devicePath, std::vector<uint8_t> *bytes);
  // The file the path names on a simple file system; EFI_UNSUPPORTED when none is on the path.
  EFI_STATUS ReadFromFileSystem(EFI_DEVICE_PATH_PROTOCOL *devicePath, std::vector<uint8_t> *bytes);
  EFI_STATUS Publish(LoadedImageRecord &image, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *devicePath);
  void Release(LoadedImageRecord &image);
  EFI_STATUS Refuse(EFI_STATUS status, std::string why);
  void SetHostEntry(EFI_HANDLE handle, HostEntry entry);

  Emulator &emu_;
  EFI_HANDLE coreImage_ = nullptr;
  std::map<EFI_HANDLE, std::unique_ptr<LoadedImageRecord>> images_;
  std::vector<EFI_HANDLE> order_;
  std::vector<EFI_HANDLE> running_;  // images whose entry point is on the stack, innermost last
  struct ExitRecord {
    EFI_STATUS Status = EFI_SUCCESS;
    UINTN DataSize = 0;
    CHAR16 *Data = nullptr;
  };
  std::map<EFI_HANDLE, ExitRecord> exits_;  // what Exit handed over, until StartImage returns it
  GuardExit lastExit_ = GuardExit::Returned;
  std::string endedIn_;
  bool endedNested_ = false;
  bool endingUnwinds_ = false;  // an image's end is on its way out through the images that started it
  std::string pendingName_;
  std::vector<uint8_t> pendingHii_;
  std::string lastError_;
};

}  // namespace emu

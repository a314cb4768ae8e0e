// The parts of the platform that ImageSecurityDxe is judged by, as its description gives them:
// firmware volumes in and out of the trusted flash region, the removable, fixed, option-ROM and
// network devices, the status code recorder and connect policy component, and the boot manager's
// loads before End of DXE and (the external images marked so) between End of DXE and SMM
// ready-to-lock.
#pragma once
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/board/Boot.h"
#include "emulator/components/disk-image/DiskImage.h"

namespace dxe_emu {

// Adds the firmware region HOB and the HOBs of the extracted volume to the platform's HOB list.
void AddImageSecurityHobs(BootContext &ctx, emu::HobBuilder &hobs);
// Boot steps (see Boot.cpp).
void InstallSecurityPlatform(BootContext &ctx);
void BootManagerBeforeEndOfDxe(BootContext &ctx);
void LateExternalImage(BootContext &ctx);
void SmmReadyToLock(BootContext &ctx);
void RetryDeferredImages(BootContext &ctx);
// A disk's image as the description names it, opened for the boot; none without one, or (with a
// trace entry of kind "disk" saying why) when it cannot be opened: the drive then has no medium.
std::shared_ptr<emu::DiskImage> OpenPlatformDisk(emu::Emulator &emu, const std::optional<std::filesystem::path> &image,
                                                 bool writable);
// What a disk's medium is, as the report says it: its image's file name (blocks, read-only or
// writable), or no medium.
std::string DiskMedium(const std::optional<std::filesystem::path> &file, const emu::DiskImage *image);
// The image security part of the report.
void WriteImageSecurityReport(const BootContext &ctx, BootReport &report);

// One of the platform's images[] loads and what it showed of the image's origin. The boot sees
// the origin only through the deferral before End of DXE: an image of origin 1 (platform
// firmware) loads at once, any other is deferred (EFI_ACCESS_DENIED or EFI_SECURITY_VIOLATION);
// after End of DXE every image loads, so a late load's origin is not seen.
struct ImageLoadOutcome {
  size_t index = 0;  // in the platform's images
  std::string label;
  std::string expectedOrigin;  // as the file gives it
  uint8_t expectedValue = 0;
  bool late = false;
  EFI_STATUS first = EFI_NOT_STARTED;  // its load
  EFI_STATUS last = EFI_NOT_STARTED;   // its last load (the deferred images are loaded again)
  bool checked = false;  // the origin was seen
  bool met = false;
  std::string seen;      // what the boot saw of its origin
};
std::vector<ImageLoadOutcome> ImageLoadOutcomes();

}  // namespace dxe_emu

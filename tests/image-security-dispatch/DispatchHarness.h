// A fresh emulated platform per test with the components ImageSecurityDxe meets, and builders
// for the firmware volumes, region HOBs and device paths the tests use.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Guid/FirmwareRegion.h"
#include "Guid/ImageSecurity.h"
#include "Protocol/ImageVerificationReady.h"
#include "emulator/components/boot-manager/BootManager.h"
#include "emulator/components/connect-policy/ConnectPolicy.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/devices/PlatformDevices.h"
#include "emulator/components/firmware-volume/FirmwareVolumes.h"
#include "emulator/components/smm-ready-to-lock/SmmReadyToLock.h"
#include "emulator/components/status-code/StatusCodeRecorder.h"
#include "emulator/core/Emulator.h"
#include "image-security/dispatch/Dispatch.h"

namespace isdtest {

inline constexpr EFI_GUID kTrustedFvName = EFI_GUID_VALUE(0x11111111, 0x0001, 0x0001, 1, 1, 1, 1, 1, 1, 1, 1);
inline constexpr EFI_GUID kUntrustedFvName = EFI_GUID_VALUE(0x22222222, 0x0002, 0x0002, 2, 2, 2, 2, 2, 2, 2, 2);
inline constexpr EFI_GUID kExtractedFvName = EFI_GUID_VALUE(0x33333333, 0x0003, 0x0003, 3, 3, 3, 3, 3, 3, 3, 3);
inline constexpr EFI_GUID kFileName = EFI_GUID_VALUE(0x44444444, 0x0004, 0x0004, 4, 4, 4, 4, 4, 4, 4, 4);
inline constexpr EFI_GUID kPlatformLoadFileGuid = PLATFORM_LOAD_FILE_MEDIA_GUID;
inline constexpr EFI_GUID kImageVerificationReadyGuid = IMAGE_VERIFICATION_READY_PROTOCOL_GUID;
inline constexpr EFI_GUID kFirmwareRegionGuid = FIRMWARE_REGION_TABLE_GUID;
inline constexpr uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// A small byte buffer standing in for an image: the dispatch never parses it.
std::vector<uint8_t> SomeImage();

// Paths of the devices the tests use.
std::vector<uint8_t> UsbDiskPath();
std::vector<uint8_t> SataDiskPath();
std::vector<uint8_t> NvmeDiskPath();
std::vector<uint8_t> NicPath();
std::vector<uint8_t> PciDevicePath();
std::vector<uint8_t> WithFile(const std::vector<uint8_t>& device, std::u16string_view file = u"\\EFI\\BOOT\\BOOTX64.EFI");
std::vector<uint8_t> WithFvFile(const std::vector<uint8_t>& volume, const EFI_GUID& file = kFileName);
std::vector<uint8_t> FvPath(const EFI_GUID& name);

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Publishes a HOB list built from `hobs` (before the driver starts).
  void InstallHobs(const emu::HobBuilder& hobs);
  // A region HOB with one trusted region named kTrustedFvName and one untrusted named
  // kUntrustedFvName, both at made-up flash addresses.
  emu::HobBuilder DefaultHobs();
  EFI_STATUS StartDriver();
  // The flags of the registry entries, in order.
  std::vector<UINT32> RegistryFlags();
  std::vector<EFI_HANDLE> TrustedList();
  size_t DeferredCount();
  EFI_HANDLE InstallVolume(const std::vector<uint8_t>& path, EFI_HANDLE parent = nullptr, uint64_t length = 0x20000);
  EFI_STATUS Authenticate(const std::vector<uint8_t>& path, bool withBuffer = true, bool bootPolicy = false);
  UINT32 Origin(const std::vector<uint8_t>& path);

  std::unique_ptr<emu::Emulator> emu_;
  std::unique_ptr<emu::FirmwareVolumes> volumes_;
  std::unique_ptr<emu::PlatformDevices> devices_;
  std::unique_ptr<emu::ConnectPolicyComponent> policy_;
  std::unique_ptr<emu::StatusCodeRecorder> statusCodes_;
  std::unique_ptr<emu::BootManager> bootManager_;
  EFI_HANDLE image_ = nullptr;
  std::vector<std::vector<uint8_t>> keep_;  // paths handed to the driver directly
};

}  // namespace isdtest

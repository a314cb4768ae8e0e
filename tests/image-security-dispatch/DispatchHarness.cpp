/*
 * Drives ImageSecurityDxe inside an emulated platform and hands its internal state to the tests as
 * plain vectors. SetUp resets the driver's state, builds an emulator and then the components that
 * sit on it; a test then publishes HOBs, starts the driver and installs volumes or loads images.
 * Loads go through the boot manager, while the registry, trusted list, deferred queue and origin
 * are read by calling the driver directly. HOBs have to be installed before StartDriver, and
 * TearDown undoes the set-up in reverse.
 */
#include "tests/image-security-dispatch/DispatchHarness.h"

#include "Protocol/Security2Arch.h"
#include "emulator/bus/HardwareHook.h"
#include "kit/Module.h"

// The driver's own copy of the kit's module set-up.
KIT_DRIVER_MODULE(ImageSecurityDxe)

namespace isdtest {

std::vector<uint8_t> SomeImage() { return std::vector<uint8_t>(256, 0xCC); }

std::vector<uint8_t> UsbDiskPath() { return emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(1, 0).Build(); }
std::vector<uint8_t> SataDiskPath() { return emu::DevicePathBuilder().PciRoot().Pci(0x17, 0).Sata(0).Build(); }
std::vector<uint8_t> NvmeDiskPath() { return emu::DevicePathBuilder().PciRoot().Pci(0x1D, 0).Pci(0, 0).Nvme(1).Build(); }
std::vector<uint8_t> NicPath() { return emu::DevicePathBuilder().PciRoot().Pci(0x1F, 6).Mac(kMac).Build(); }
std::vector<uint8_t> PciDevicePath() { return emu::DevicePathBuilder().PciRoot().Pci(0x1C, 0).Pci(0, 0).Build(); }

std::vector<uint8_t> WithFile(const std::vector<uint8_t>& device, std::u16string_view file) {
  return emu::DevicePathBuilder(device).HardDrive(1, 0x800, 0x100000).FilePath(file).Build();
}
std::vector<uint8_t> WithFvFile(const std::vector<uint8_t>& volume, const EFI_GUID& file) {
  return emu::DevicePathBuilder(volume).FvFile(file).Build();
}
std::vector<uint8_t> FvPath(const EFI_GUID& name) { return emu::DevicePathBuilder().Fv(name).Build(); }

void DispatchTest::SetUp() {
  // The driver's state lives outside the fixture, so what an earlier test left is cleared before
  // anything can use it.
  ImageSecurityDxe::ResetDispatchState();
  emu_ = std::make_unique<emu::Emulator>();
  emu::AttachKitHardwareHook();
  // Direct calls into the driver's routines reach boot services through the kit's pointers.
  ImageSecurityDxe::ModuleSetup(nullptr, emu_->SystemTable());
  volumes_ = std::make_unique<emu::FirmwareVolumes>(*emu_);
  devices_ = std::make_unique<emu::PlatformDevices>(*emu_);
  policy_ = std::make_unique<emu::ConnectPolicyComponent>(*emu_);
  statusCodes_ = std::make_unique<emu::StatusCodeRecorder>(*emu_);
  // A failure here leaves SetUp with bootManager_ still null; googletest then skips the test body
  // but still runs TearDown, where resetting a null pointer does nothing.
  ASSERT_EQ(statusCodes_->Install(), EFI_SUCCESS);
  bootManager_ = std::make_unique<emu::BootManager>(*emu_);
}

void DispatchTest::TearDown() {
  // The components were built with a reference to the emulator, so they go first, newest to
  // oldest, and emu_ goes last.
  bootManager_.reset();
  statusCodes_.reset();
  policy_.reset();
  devices_.reset();
  volumes_.reset();
  emu::DetachKitHardwareHook();
  emu_.reset();
  ImageSecurityDxe::ResetDispatchState();
}

void DispatchTest::InstallHobs(const emu::HobBuilder& hobs) { emu_->InstallHobList(hobs); }

emu::HobBuilder DispatchTest::DefaultHobs() {
  emu::HobBuilder hobs;
  hobs.AddRaw(emu::BuildFirmwareRegionHob({
      {kTrustedFvName, 0xFF000000, 0x200000, REGION_ATTRIBUTE_TRUSTED},
      {kUntrustedFvName, 0xFF200000, 0x100000, 0},
  }));
  return hobs;
}

EFI_STATUS DispatchTest::StartDriver() {
  return emu_->StartHostDriverCall(
      u"ImageSecurityDxe",
      [](EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
        return ImageSecurityDxe::RunDriverEntry(ImageSecurityDxe::DriverEntry, image, st);
      },
      &image_);
}

std::vector<UINT32> DispatchTest::RegistryFlags() {
  UINT32 count = 0;
  const ImageSecurityDxe::SECURITY_HANDLER_ENTRY* entries = ImageSecurityDxe::SecurityHandlerEntries(&count, nullptr);
  std::vector<UINT32> flags;
  for (UINT32 i = 0; i < count; i++) flags.push_back(entries[i].OperationFlags);
  return flags;
}

std::vector<EFI_HANDLE> DispatchTest::TrustedList() {
  UINTN count = 0;
  const EFI_HANDLE* handles = ImageSecurityDxe::TrustedFvHandles(&count);
  // Copied out because the driver can move its array when the list grows; a count of zero gives an
  // empty vector.
  return std::vector<EFI_HANDLE>(handles, handles + count);
}

size_t DispatchTest::DeferredCount() {
  UINTN count = 0;
  ImageSecurityDxe::DeferredImageEntries(&count);
  return count;
}

EFI_HANDLE DispatchTest::InstallVolume(const std::vector<uint8_t>& path, EFI_HANDLE parent, uint64_t length) {
  emu::FirmwareVolumeSpec spec;
  spec.DevicePath = path;
  spec.ParentHandle = parent;
  spec.Length = length;
  return volumes_->Install(spec);
}

EFI_STATUS DispatchTest::Authenticate(const std::vector<uint8_t>& path, bool withBuffer, bool bootPolicy) {
  std::vector<uint8_t> image = SomeImage();
  // bootPolicy has an effect only with a buffer: without one the path is connected, not loaded.
  if (withBuffer) return bootManager_->LoadImage(path, image, bootPolicy);
  return bootManager_->Connect(path);
}

UINT32 DispatchTest::Origin(const std::vector<uint8_t>& path) {
  // The driver gets a raw pointer, so the bytes are kept until the fixture goes. Growing keep_
  // moves the inner vectors but not their heap bytes, so earlier pointers stay valid.
  keep_.push_back(path);
  return ImageSecurityDxe::GetImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(keep_.back().data()));
}

}  // namespace isdtest

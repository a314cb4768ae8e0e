/*
 * Builds an emulated machine around the image security driver and tears it down again. The
 * constructor clears the driver's global state, creates the emulator, then lays down HOBs,
 * firmware volumes, devices and a connect policy, and starts the driver last so that its entry
 * point meets a finished platform. The driver keeps its state in globals, not in the object, so
 * one instance must be gone before the next is built.
 */
#include "fuzz/image-security/FuzzPlatform.h"

#include "Guid/FirmwareRegion.h"
#include "Guid/ImageSecurity.h"
#include "emulator/bus/HardwareHook.h"
#include "image-security/dispatch/Dispatch.h"
#include "kit/Module.h"

// The driver's own copy of the kit's module set-up.
KIT_DRIVER_MODULE(ImageSecurityDxe)

namespace isdfuzz {

namespace {
constexpr EFI_GUID kTrusted = EFI_GUID_VALUE(0x11111111, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
constexpr EFI_GUID kUntrusted = EFI_GUID_VALUE(0x22222222, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2);
constexpr EFI_GUID kExtracted = EFI_GUID_VALUE(0x33333333, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3);
constexpr EFI_GUID kLoadFile = PLATFORM_LOAD_FILE_MEDIA_GUID;
constexpr uint8_t kMac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
}  // namespace

FuzzPlatform::FuzzPlatform(const std::vector<uint8_t>& regionHob) {
  ImageSecurityDxe::ResetDispatchState();
  emu_ = std::make_unique<emu::Emulator>();
  emu_->Trace().SetEnabled(false);
  emu::AttachKitHardwareHook();
  ImageSecurityDxe::ModuleSetup(nullptr, emu_->SystemTable());
  fvs_ = std::make_unique<emu::FirmwareVolumes>(*emu_);
  // The address is used twice, in the FV3 HOB and in the third volume's spec, which ties that
  // volume to its HOB.
  EFI_PHYSICAL_ADDRESS extracted = fvs_->PlaceHeader(0x40000);
  emu::HobBuilder hobs;
  if (regionHob.empty()) {
    // The default regions adjoin: trusted covers 0xFF000000 to 0xFF1FFFFF, untrusted 0xFF200000 to
    // 0xFF2FFFFF. The memory-mapped volume below, at 0xFF010000, falls in the trusted one.
    hobs.AddRaw(emu::BuildFirmwareRegionHob({{kTrusted, 0xFF000000, 0x200000, REGION_ATTRIBUTE_TRUSTED},
                                             {kUntrusted, 0xFF200000, 0x100000, 0}}));
  } else {
    // Passed on unaltered, so the caller supplies the HOB header and the padding to 8 bytes.
    hobs.AddRaw(regionHob);
  }
  hobs.AddFv3(extracted, 0x40000, 0, true, kTrusted, kTrusted);
  emu_->InstallHobList(hobs);

  auto volume = [&](std::vector<uint8_t> path, EFI_PHYSICAL_ADDRESS address = 0, EFI_HANDLE parent = nullptr) {
    emu::FirmwareVolumeSpec spec;
    spec.DevicePath = std::move(path);
    spec.Address = address;
    spec.Length = 0x40000;
    spec.ParentHandle = parent;
    volumes_.push_back(fvs_->Install(spec));
  };
  volume(emu::DevicePathBuilder().Fv(kTrusted).Build());
  volume(emu::DevicePathBuilder().Fv(kUntrusted).Build());
  volume(emu::DevicePathBuilder().Fv(kExtracted).Build(), extracted);
  volume(emu::DevicePathBuilder().MemoryMapped(EfiMemoryMappedIO, 0xFF010000, 0xFF01FFFF).Build());
  // Needs the first volume already installed, since its handle becomes the parent of this nested
  // one.
  volume(emu::DevicePathBuilder().Fv(kTrusted).Fv(kExtracted).Build(), 0, volumes_[0]);

  devices_ = std::make_unique<emu::PlatformDevices>(*emu_);
  devices_->AddPciDevice(emu::DevicePathBuilder().PciRoot().Pci(0x1C, 0).Pci(0, 0).Build(), 0);
  devices_->AddPciDevice(emu::DevicePathBuilder().PciRoot().Pci(0x02, 0).Build(), 0x4000);
  devices_->AddBlockDevice(emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(1, 0).Build(), true);
  devices_->AddBlockDevice(emu::DevicePathBuilder().PciRoot().Pci(0x17, 0).Sata(0).Build(), false,
                           emu::BlockProtocols::Both);
  devices_->AddBlockDevice(emu::DevicePathBuilder().PciRoot().Pci(0x1D, 0).Nvme(1).Build(), false,
                           emu::BlockProtocols::BlockIo2);
  devices_->AddLoadFileDevice(emu::DevicePathBuilder().VendorMedia(kLoadFile).Build());
  devices_->AddPathOnly(emu::DevicePathBuilder().PciRoot().Pci(0x1F, 6).Mac(kMac).Build());
  policy_ = std::make_unique<emu::ConnectPolicyComponent>(*emu_);
  // This controller path is the leading part of the USB disk's path above, so the rule concerns a
  // device that exists.
  policy_->AddRule(emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).Build(), EFI_SUCCESS, DEVICE_POLICY_DENY);
  policy_->Install();

  emu_->StartHostDriverCall(u"ImageSecurityDxe", [](EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
    return ImageSecurityDxe::RunDriverEntry(ImageSecurityDxe::DriverEntry, image, st);
  });
}

// Components built on the emulator go before it, and the hook is detached while it still exists.
// The final reset wipes driver globals, so destroying an old platform after building a new one
// would clear the new one's state.
FuzzPlatform::~FuzzPlatform() {
  policy_.reset();
  devices_.reset();
  fvs_.reset();
  emu::DetachKitHardwareHook();
  emu_.reset();
  ImageSecurityDxe::ResetDispatchState();
}

}  // namespace isdfuzz

#include "emulator/cli/ImageSecurityPlatform.h"
#include "emulator/cli/ReportModel.h"

#include <memory>
#include <ostream>

#include "Guid/FirmwareRegion.h"
#include "emulator/cli/StoragePlatform.h"
#include "emulator/components/boot-manager/BootManager.h"
#include "emulator/components/connect-policy/ConnectPolicy.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/devices/PlatformDevices.h"
#include "emulator/components/firmware-volume/FirmwareVolumes.h"
#include "emulator/components/smm-ready-to-lock/SmmReadyToLock.h"
#include "emulator/components/status-code/StatusCodeRecorder.h"

namespace dxe_emu {
namespace {

constexpr EFI_GUID kExtractedFvGuid =
    EFI_GUID_VALUE(0x7A3E5B20, 0x41C6, 0x4D8E, 0x9F, 0x02, 0x6B, 0x1D, 0xC4, 0x83, 0x5E, 0x91);
constexpr EFI_GUID kOutsideFvGuid =
    EFI_GUID_VALUE(0xC05D9E14, 0x2B7A, 0x4F61, 0x8A, 0x3C, 0xE9, 0x50, 0x17, 0xD6, 0x4B, 0x2A);
constexpr EFI_GUID kAppFileGuid =
    EFI_GUID_VALUE(0x3F6B8D02, 0x95A1, 0x4C7E, 0xB4, 0x18, 0x2E, 0x07, 0xA9, 0xC5, 0x61, 0xDB);
// The platform's DXE volume (the one Platform.cpp names) lies in the trusted flash region.
constexpr uint64_t kTrustedRegionBase = 0xFF900000, kTrustedRegionSize = 0x00400000;
constexpr uint64_t kOutsideRegionBase = 0xFF400000, kOutsideRegionSize = 0x00100000;
constexpr uint64_t kExtractedLength = 0x00080000;
constexpr uint8_t kMac[6] = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};

struct Load {
  const char *label;
  const char *expectedOrigin;
  std::vector<uint8_t> path;
};

// Platform pieces that live for the whole boot.
struct SecurityPlatform {
  explicit SecurityPlatform(emu::Emulator &emu)
      : volumes(emu), devices(emu), policy(emu), statusCodes(emu), bootManager(emu) {}
  emu::FirmwareVolumes volumes;
  emu::PlatformDevices devices;
  emu::ConnectPolicyComponent policy;
  emu::StatusCodeRecorder statusCodes;
  emu::BootManager bootManager;
  // Set while the HOBs are built and read again for volume handles marked as extracted, so that
  // HOB and handle name the same address. Stays 0 when the platform describes no extracted volume.
  EFI_PHYSICAL_ADDRESS extractedAddress = 0;
  std::vector<std::pair<std::string, bool>> volumeVerdicts;  // volume, its file loaded before End of DXE
  // Runs parallel to deferredTitles: Snapshot appends to both, and the report pairs them by index.
  std::vector<std::vector<emu::DeferredImage>> deferredSnapshots;
  std::vector<std::string> deferredTitles;
  bool readyToLockHalted = false;
};

std::unique_ptr<SecurityPlatform> gPlatform;

std::vector<uint8_t> Image() { return std::vector<uint8_t>(512, 0x5A); }

std::vector<uint8_t> FvFilePath(const EFI_GUID &fv, std::vector<uint8_t> prefix = {}) {
  emu::DevicePathBuilder b(prefix);
  if (prefix.empty()) b.Fv(fv);
  return b.FvFile(kAppFileGuid).Build();
}

std::vector<uint8_t> UsbDisk() { return emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(3, 0).Build(); }
std::vector<uint8_t> SataDisk() { return emu::DevicePathBuilder().PciRoot().Pci(0x17, 0).Sata(0).Build(); }
std::vector<uint8_t> AddInCard() { return emu::DevicePathBuilder().PciRoot().Pci(0x1C, 0).Pci(0, 0).Build(); }
std::vector<uint8_t> Nic() { return emu::DevicePathBuilder().PciRoot().Pci(0x1F, 6).Mac(kMac).Build(); }
std::vector<uint8_t> OnDisk(const std::vector<uint8_t> &disk, std::u16string_view file) {
  return emu::DevicePathBuilder(disk).HardDrive(1, 0x800, 0x100000).FilePath(file).Build();
}

std::vector<Load> ExternalLoads() {
  return {
      {"usb disk", "3 (removable media)", OnDisk(UsbDisk(), u"\\EFI\\BOOT\\BOOTX64.EFI")},
      {"sata disk", "4 (fixed media)", OnDisk(SataDisk(), u"\\EFI\\Vendor\\loader.efi")},
      {"pci option rom", "2 (option ROM)", emu::DevicePathBuilder(AddInCard()).OffsetRange(0, 0xFFFF).Build()},
      {"network", "3 (MAC address)", emu::DevicePathBuilder(Nic()).IPv4().Build()},
  };
}

std::vector<Load> VolumeLoads() {
  return {
      {"trusted volume", "1 (firmware volume)", FvFilePath(kPlatformFvGuid)},
      {"extracted volume", "1 (firmware volume)", FvFilePath(kExtractedFvGuid)},
      {"volume outside trusted region", "0 (unclassified)", FvFilePath(kOutsideFvGuid)},
  };
}

// Keeps the deferred list as it stands now, because a later step loads the deferred images again
// and the report shows both states.
void Snapshot(const std::string &title) {
  gPlatform->deferredTitles.push_back(title);
  gPlatform->deferredSnapshots.push_back(gPlatform->bootManager.DeferredImages());
}

}  // namespace

void AddImageSecurityHobs(BootContext &ctx, emu::HobBuilder &hobs) {
  gPlatform = std::make_unique<SecurityPlatform>(ctx.emu);
  gPlatform->extractedAddress = gPlatform->volumes.PlaceHeader(kExtractedLength);
  hobs.AddRaw(emu::BuildFirmwareRegionHob({
      {kPlatformFvGuid, kTrustedRegionBase, kTrustedRegionSize, REGION_ATTRIBUTE_TRUSTED},
      {kOutsideFvGuid, kOutsideRegionBase, kOutsideRegionSize, 0},
  }));
  // The volume the DXE volume's compressed section expanded to.
  hobs.AddFv3(gPlatform->extractedAddress, kExtractedLength, 0, true, kPlatformFvGuid, kAppFileGuid);
}

void InstallSecurityPlatform(BootContext &) {
  SecurityPlatform &p = *gPlatform;
  p.statusCodes.Install();
  p.policy.Install();
  auto volume = [&](std::vector<uint8_t> path, EFI_PHYSICAL_ADDRESS address, uint64_t length) {
    emu::FirmwareVolumeSpec spec;
    spec.DevicePath = std::move(path);
    spec.Address = address;
    spec.Length = length;
    p.volumes.Install(spec);
  };
  volume(emu::DevicePathBuilder().Fv(kPlatformFvGuid).Build(), 0, kTrustedRegionSize);
  volume(emu::DevicePathBuilder().Fv(kExtractedFvGuid).Build(), p.extractedAddress, kExtractedLength);
  volume(emu::DevicePathBuilder().Fv(kOutsideFvGuid).Build(), 0, kOutsideRegionSize);
  p.devices.AddBlockDevice(UsbDisk(), /*removableMedia=*/true);
  p.devices.AddBlockDevice(SataDisk(), /*removableMedia=*/false, emu::BlockProtocols::Both);
  p.devices.AddPciDevice(AddInCard(), 0, 1, 0, 0);
  p.devices.AddPathOnly(Nic());
}

void BootManagerBeforeEndOfDxe(BootContext &) {
  SecurityPlatform &p = *gPlatform;
  for (const Load &load : VolumeLoads()) {
    EFI_STATUS status = p.bootManager.LoadImage(load.path, Image(), false, std::string(load.label) + ", expected origin " + load.expectedOrigin);
    p.volumeVerdicts.push_back({load.label, status == EFI_SUCCESS});
  }
  for (const Load &load : ExternalLoads()) {
    p.bootManager.Connect(load.path, std::string(load.label) + " (connect)");
    p.bootManager.LoadImage(load.path, Image(), true, std::string(load.label) + ", expected origin " + load.expectedOrigin);
  }
  Snapshot("before End of DXE");
}

void LateExternalImage(BootContext &ctx) {
  if (ctx.options.scenario != "late-external-image") return;
  const Load load = ExternalLoads()[0];
  gPlatform->bootManager.LoadImage(load.path, Image(), true,
                                   std::string(load.label) + " after End of DXE, expected origin " + load.expectedOrigin);
}

void SmmReadyToLock(BootContext &ctx) {
  // A halt in the notification unwinds past the reset below to the boot's own guard.
  gPlatform->readyToLockHalted = true;
  emu::InstallSmmReadyToLockProtocol(ctx.emu);
  gPlatform->readyToLockHalted = false;
}

void RetryDeferredImages(BootContext &) {
  gPlatform->bootManager.RetryDeferredImages();
  // Compared with the first snapshot, this one shows which images the retry left deferred.
  Snapshot("after the deferred images were loaded again");
}

void WriteImageSecurityReport(const BootContext &, BootReport &report) {
  if (!gPlatform) return;
  const SecurityPlatform &p = *gPlatform;
  ReportSection &loads = report.Section("image security: loads and connects", p.bootManager.Queries().size());
  for (const emu::SecurityQuery &q : p.bootManager.Queries()) {
    ReportItem &item = loads.Add(q.Action + " " + q.Path).Field("action", q.Action).Field("path", q.Path);
    if (!q.Label.empty()) item.Add("source: " + q.Label).Field("source", q.Label);
    // The same observations are kept in two forms: entries "A" and "B" read "A; B" in the text and
    // form a two-element array in the JSON. With no entries the text says "none observable" and
    // the array is empty.
    std::string asked;
    ReportJson seenJson = ReportJson::array();
    for (const std::string &seen : q.Observed) {
      asked += (asked.empty() ? "" : "; ") + seen;
      seenJson.push_back(seen);
    }
    item.Add("handlers seen: " + (asked.empty() ? std::string("none observable") : asked))
        .Field("handlers_seen", std::move(seenJson));
    item.Add("status: " + emu::StatusName(q.Status)).Field("status", emu::StatusName(q.Status));
  }
  for (size_t i = 0; i < p.deferredSnapshots.size(); i++) {
    ReportSection &deferred =
        report.Section("image security: deferred images " + p.deferredTitles[i], p.deferredSnapshots[i].size());
    for (const emu::DeferredImage &d : p.deferredSnapshots[i])
      deferred.Add(d.Path + (d.BootOption ? " (boot option)" : "")).Field("path", d.Path).Field("boot_option", d.BootOption);
  }
  ReportSection &volumes = report.Section("image security: volumes whose files loaded before End of DXE (trusted)");
  for (const auto &[volume, trusted] : p.volumeVerdicts)
    volumes.Add(volume + ": " + (trusted ? "trusted" : "not trusted")).Field("volume", volume).Field("trusted", trusted);
  // The storage health driver's S.M.A.R.T. reports have their own section (StoragePlatform.cpp).
  std::vector<const emu::StatusCodeReport *> codes;
  // The codes are picked out before the section is opened, because the section is given its count
  // up front.
  for (const emu::StatusCodeReport &r : p.statusCodes.Reports())
    if (r.Value != kSmartOverThresholdStatusValue) codes.push_back(&r);
  ReportSection &codeList = report.Section("image security: status codes", codes.size());
  for (const emu::StatusCodeReport *r : codes) codeList.Add(emu::StatusCodeRecorder::Describe(*r));
  report.Line("image security: platform halted at SMM ready-to-lock", p.readyToLockHalted ? "yes" : "no", true);
}

}  // namespace dxe_emu

#include "emulator/board/ImageSecurityPlatform.h"
#include "emulator/report/ReportModel.h"

#include <memory>
#include <ostream>

#include "Guid/FirmwareRegion.h"
#include "emulator/board/StoragePlatform.h"
#include "emulator/board/UserFile.h"
#include "emulator/components/boot-manager/BootManager.h"
#include "emulator/components/connect-policy/ConnectPolicy.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/devices/PlatformDevices.h"
#include "emulator/components/firmware-volume/FirmwareVolumes.h"
#include "emulator/components/smm-ready-to-lock/SmmReadyToLock.h"
#include "emulator/components/status-code/StatusCodeRecorder.h"

namespace dxe_emu {
namespace {

// Platform pieces that live for the whole boot.
struct SecurityPlatform {
  explicit SecurityPlatform(emu::Emulator &emu)
      : volumes(emu), devices(emu), policy(emu), statusCodes(emu), bootManager(emu) {}
  emu::FirmwareVolumes volumes;
  emu::PlatformDevices devices;
  emu::ConnectPolicyComponent policy;
  emu::StatusCodeRecorder statusCodes;
  emu::BootManager bootManager;
  EFI_PHYSICAL_ADDRESS extractedAddress = 0;
  std::vector<std::pair<std::string, bool>> volumeVerdicts;  // volume, its file loaded before End of DXE
  std::vector<std::vector<emu::DeferredImage>> deferredSnapshots;
  std::vector<std::string> deferredTitles;
  std::vector<ReportId> deferredIds;
  bool readyToLockHalted = false;
  std::vector<std::string> disks;  // each block device and its medium, as the report lists them
  std::vector<std::pair<const ImageLoadDescription *, std::string>> sources;  // each images[] load, its query label
  const std::vector<ImageLoadDescription> *images = nullptr;                  // the platform's
};

std::unique_ptr<SecurityPlatform> gPlatform;

// The image a load hands over: the file's bytes, or a placeholder (the handlers judge these loads
// by their device paths).
std::vector<uint8_t> Image(const ImageLoadDescription &load) {
  if (!load.file) return std::vector<uint8_t>(512, 0x5A);
  std::string problem;
  return ReadUserFile(*load.file, &problem).value_or(std::vector<uint8_t>());
}

std::string Source(const ImageLoadDescription &load, const char *when = "") { return load.label + when; }

void Snapshot(ReportId id, const std::string &title) {
  gPlatform->deferredIds.push_back(id);
  gPlatform->deferredTitles.push_back(title);
  gPlatform->deferredSnapshots.push_back(gPlatform->bootManager.DeferredImages());
}

}  // namespace

void AddImageSecurityHobs(BootContext &ctx, emu::HobBuilder &hobs) {
  const PlatformDescription &platform = PlatformOf(ctx);
  gPlatform = std::make_unique<SecurityPlatform>(ctx.emu);
  std::vector<emu::FirmwareRegion> regions;
  for (const RegionDescription &r : platform.regions)
    regions.push_back({r.volume, r.base, r.size, r.trusted ? REGION_ATTRIBUTE_TRUSTED : 0u});
  if (!regions.empty()) hobs.AddRaw(emu::BuildFirmwareRegionHob(regions));
  // The volume the DXE volume's compressed section expanded to.
  const ExtractedVolumeDescription &x = platform.extractedVolume;
  if (x.size == 0) return;
  gPlatform->extractedAddress = gPlatform->volumes.PlaceHeader(x.size);
  hobs.AddFv3(gPlatform->extractedAddress, x.size, 0, true, x.parent, x.file);
}

void InstallSecurityPlatform(BootContext &ctx) {
  const PlatformDescription &platform = PlatformOf(ctx);
  SecurityPlatform &p = *gPlatform;
  p.statusCodes.Install();
  p.policy.Install();
  for (const VolumeHandleDescription &v : platform.volumeHandles) {
    emu::FirmwareVolumeSpec spec;
    const EFI_GUID &name = v.extracted ? platform.extractedVolume.name : v.name;
    spec.DevicePath = emu::DevicePathBuilder().Fv(name).Build();
    spec.Address = v.extracted ? p.extractedAddress : 0;
    spec.Length = v.extracted ? platform.extractedVolume.size : v.size;
    p.volumes.Install(spec);
  }
  for (const DeviceDescription &d : platform.devices) {
    switch (d.kind) {
      case DeviceDescription::Kind::Block: {
        std::shared_ptr<emu::DiskImage> image = OpenPlatformDisk(ctx.emu, d.image, d.writable);
        p.disks.push_back(emu::DevicePathToText(d.path.data()) + ": " + DiskMedium(d.image, image.get()));
        p.devices.AddBlockDevice(d.path, d.removable,
                                 d.protocols == DeviceDescription::Protocols::Both       ? emu::BlockProtocols::Both
                                 : d.protocols == DeviceDescription::Protocols::BlockIo2 ? emu::BlockProtocols::BlockIo2
                                                                                         : emu::BlockProtocols::BlockIo,
                                 std::move(image));
        break;
      }
      case DeviceDescription::Kind::Pci: p.devices.AddPciDevice(d.path, d.attributes, d.bus, d.device, d.function); break;
      case DeviceDescription::Kind::PathOnly: p.devices.AddPathOnly(d.path); break;
    }
  }
}

std::shared_ptr<emu::DiskImage> OpenPlatformDisk(emu::Emulator &emu, const std::optional<std::filesystem::path> &image,
                                                 bool writable) {
  if (!image) return nullptr;
  std::string problem;
  std::shared_ptr<emu::DiskImage> disk = emu::DiskImage::Open(image->string(), writable, &problem);
  if (!disk) emu.Trace().Add("disk", problem + ": the drive has no medium");
  return disk;
}

std::string DiskMedium(const std::optional<std::filesystem::path> &file, const emu::DiskImage *image) {
  // The file's name alone: the same platform gives the same report from any build.
  if (!image) return file ? "no medium (" + file->filename().string() + " could not be opened)" : "no medium";
  return file->filename().string() + ", " + std::to_string(image->Blocks()) + " blocks, " +
         (image->Writable() ? "writable" : "read-only");
}

void BootManagerBeforeEndOfDxe(BootContext &ctx) {
  SecurityPlatform &p = *gPlatform;
  const auto &images = PlatformOf(ctx).images;
  p.images = &images;
  for (const ImageLoadDescription &load : images) {
    if (load.external) continue;
    p.sources.push_back({&load, Source(load)});
    EFI_STATUS status = p.bootManager.LoadImage(load.path, Image(load), false, Source(load));
    p.volumeVerdicts.push_back({load.label, status == EFI_SUCCESS});
  }
  for (const ImageLoadDescription &load : images) {
    if (!load.external || load.afterEndOfDxe) continue;
    p.bootManager.Connect(load.path, load.label + " (connect)");
    p.sources.push_back({&load, Source(load)});
    p.bootManager.LoadImage(load.path, Image(load), true, Source(load));
  }
  Snapshot("image_security_deferred_before_end_of_dxe", "before End of DXE");
}

void LateExternalImage(BootContext &ctx) {
  for (const ImageLoadDescription &load : PlatformOf(ctx).images)
    if (load.external && load.afterEndOfDxe) {
      gPlatform->sources.push_back({&load, Source(load, " after End of DXE")});
      gPlatform->bootManager.LoadImage(load.path, Image(load), true, Source(load, " after End of DXE"));
    }
}

std::vector<ImageLoadOutcome> ImageLoadOutcomes() {
  std::vector<ImageLoadOutcome> outcomes;
  if (!gPlatform) return outcomes;
  for (const auto &[load, source] : gPlatform->sources) {
    ImageLoadOutcome o;
    o.index = gPlatform->images ? static_cast<size_t>(load - gPlatform->images->data()) : 0;
    o.label = load->label;
    o.expectedOrigin = load->expectedOrigin;
    o.expectedValue = load->expectedOriginValue;
    o.late = load->afterEndOfDxe;
    bool first = true;
    for (const emu::SecurityQuery &q : gPlatform->bootManager.Queries()) {
      if (q.Action != "load" || q.Label != source) continue;
      if (first) o.first = q.Status;
      o.last = q.Status;
      first = false;
    }
    const std::string status = emu::StatusName(o.first);
    if (o.late) {
      o.seen = "not seen (loaded after End of DXE, where every image loads: " + status + ")";
    } else if (o.first == EFI_SUCCESS) {
      o.checked = true, o.met = o.expectedValue == 1;
      o.seen = "1 (loaded at once, as platform firmware)";
    } else if (o.first == EFI_ACCESS_DENIED || o.first == EFI_SECURITY_VIOLATION) {
      o.checked = true, o.met = o.expectedValue != 1;
      o.seen = "an origin other than 1 (deferred: " + status + ")";
    } else {
      o.checked = true;
      o.seen = "neither loaded nor deferred (" + status + ")";
    }
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

void SmmReadyToLock(BootContext &ctx) {
  // A halt in the notification unwinds past the reset below to the boot's own guard.
  gPlatform->readyToLockHalted = true;
  emu::InstallSmmReadyToLockProtocol(ctx.emu);
  gPlatform->readyToLockHalted = false;
}

void RetryDeferredImages(BootContext &) {
  gPlatform->bootManager.RetryDeferredImages();
  Snapshot("image_security_deferred_after_reload", "after the deferred images were loaded again");
}

void WriteImageSecurityReport(const BootContext &, BootReport &report) {
  if (!gPlatform) return;
  const SecurityPlatform &p = *gPlatform;
  ReportSection &loads = report.Section("image_security_loads", "image security: loads and connects", p.bootManager.Queries().size());
  for (const emu::SecurityQuery &q : p.bootManager.Queries()) {
    ReportItem &item = loads.Add(q.Action + " " + q.Path).Key(q.Path).Field("action", q.Action).Field("path", q.Path);
    if (!q.Label.empty()) item.Add("source: " + q.Label).Field("source", q.Label);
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
        report.Section(p.deferredIds[i], "image security: deferred images " + p.deferredTitles[i], p.deferredSnapshots[i].size());
    for (const emu::DeferredImage &d : p.deferredSnapshots[i])
      deferred.Add(d.Path + (d.BootOption ? " (boot option)" : "")).Key(d.Path).Field("path", d.Path).Field("boot_option", d.BootOption);
  }
  ReportSection &volumes = report.Section("image_security_trusted_volumes",
                                            "image security: volumes whose files loaded before End of DXE (trusted)");
  for (const auto &[volume, trusted] : p.volumeVerdicts)
    volumes.Add(volume + ": " + (trusted ? "trusted" : "not trusted")).Key(volume).Field("volume", volume).Field("trusted", trusted);
  const std::vector<ImageLoadOutcome> origins = ImageLoadOutcomes();
  ReportSection &originList = report.Section("image_security_expected_origins", "image security: expected origins", origins.size());
  for (const ImageLoadOutcome &o : origins) {
    const std::string verdict = !o.checked ? "not checked" : o.met ? "met" : "NOT MET";
    originList.Add(o.label + ": expected " + o.expectedOrigin + ", seen " + o.seen + ": " + verdict)
        .Key(o.label)
        .Field("image", o.label)
        .Field("expected", o.expectedOrigin)
        .Field("expected_value", o.expectedValue)
        .Field("seen", o.seen)
        .Field("met", o.checked ? ReportJson(o.met) : ReportJson(nullptr));
  }
  ReportSection &disks = report.Section("image_security_disks", "image security: disks", p.disks.size());
  for (const std::string &disk : p.disks) disks.Add(disk).Key(disk.substr(0, disk.find(": ")));
  // The storage health driver's S.M.A.R.T. reports have their own section (StoragePlatform.cpp).
  std::vector<const emu::StatusCodeReport *> codes;
  for (const emu::StatusCodeReport &r : p.statusCodes.Reports())
    if (r.Value != kSmartOverThresholdStatusValue) codes.push_back(&r);
  ReportSection &codeList = report.Section("image_security_status_codes", "image security: status codes", codes.size());
  for (const emu::StatusCodeReport *r : codes)
    codeList.Add(emu::StatusCodeRecorder::Describe(*r))
        .Field("type", r->Type)
        .Field("value", r->Value)
        .Field("instance", r->Instance)
        .Field("caller", r->CallerId ? emu::GuidToString(*r->CallerId) : std::string());
  report.Line("image_security_ready_to_lock_halted", "image security: platform halted at SMM ready-to-lock",
              p.readyToLockHalted, true);
}

}  // namespace dxe_emu

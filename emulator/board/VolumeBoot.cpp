// The drivers of `dxe-emu boot` come from a firmware volume: the built DxeDrivers.fv, the file
// --fv names, or one made here from the loose images below --drivers exactly as the build makes
// DxeDrivers.fv. The volume is placed in memory when the HOB list is built (with the HOB that says
// it was taken from the platform's trusted DXE volume, so that ImageSecurityDxe trusts its files
// as a platform's would), published as a firmware volume handle in the drivers step, and its
// driver files are dispatched by their dependency expressions then and again after every later
// step, as a DXE dispatcher runs again once other firmware has installed protocols.
#include <memory>
#include <ostream>

#include "emulator/board/Boot.h"
#include "emulator/board/Resources.h"
#include "emulator/board/HostDrivers.h"
#include "emulator/report/ReportModel.h"
#include "emulator/board/UserFile.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/dispatcher/Dispatcher.h"
#include "emulator/components/firmware-volume/DriverList.h"
#include "emulator/components/firmware-volume/UserDrivers.h"
#include "emulator/components/firmware-volume/VolumeImage.h"

namespace dxe_emu {
namespace {

// The file of the platform's DXE volume that held the driver volume.
constexpr EFI_GUID kDriverVolumeFileGuid =
    EFI_GUID_VALUE(0xF5BF11AA, 0x08BE, 0x4EDD, 0x92, 0xF0, 0x1F, 0xA3, 0x14, 0x5D, 0x42, 0x76);

struct DriverVolume {
  std::string source;  // what the report names: the file, or the folder the volume was made from
  std::string label;   // names the volume in problems
  std::unique_ptr<emu::FirmwareVolumeImage> image;
  std::unique_ptr<emu::Dispatcher> dispatcher;
  std::vector<std::string> passSteps;  // the step after which each dispatch pass ran
  std::vector<std::string> noImage;    // drivers of the list without an image below --drivers
  size_t reported = 0;                 // dispatched drivers already given a report line
};
std::unique_ptr<DriverVolume> gVolume;

std::filesystem::path VolumeFile(const BootOptions &options) {
  if (!options.fvFile.empty()) return options.fvFile;
  return options.driversGiven ? std::filesystem::path() : DriverVolumeFile();
}

// The volume of the images below --drivers: a driver without an image is left out, or with
// --host-drivers stands in the volume with the loader's header-only image, as it would be loaded
// without a volume. Every other image needs its description (UserDrivers.h) and joins the volume
// after them. An image or description that cannot be read or packed is refused (the boot then
// exits 2).
std::optional<std::vector<uint8_t>> MakeVolume(BootContext &ctx, DriverVolume &volume) {
  const ffs2::UserDriverScan users = ffs2::FindUserDrivers(ctx.options.driversDir, ReadUserFile);
  for (const std::string &p : users.Problems)
    ctx.refusedFile += (ctx.refusedFile.empty() ? "" : "\n") + p;
  const ffs2::DriverVolumeBuild built = ffs2::BuildDriverVolume([&](const ffs2::VolumeDriver &d) {
    std::optional<std::filesystem::path> image;
    std::string problem;
    std::optional<std::vector<uint8_t>> bytes = ReadDriverImage(ctx.options.driversDir, d.Name, &image, &problem);
    if (!problem.empty()) {
      if (ctx.refusedFile.empty()) ctx.refusedFile = problem;
      ctx.driverLines.push_back(std::string(d.Name) + ": " + problem);
      return bytes;
    }
    if (!image && ctx.options.hostDrivers && FindHostDriver(d.Name)) bytes = emu::ImageLoader::HostDriverImage();
    if (!image && !bytes) volume.noImage.push_back(d.Name);
    return bytes;
  }, users.Drivers);
  if (!built.Error.empty()) {
    if (ctx.refusedFile.empty()) ctx.refusedFile = built.Error;
    return std::nullopt;
  }
  return built.Volume;
}

std::string DriverOutcomeText(const emu::DispatchedDriver &d) {
  return d.Result.Exit == emu::GuardExit::Halt    ? "halted the platform"
         : d.Result.Exit == emu::GuardExit::Reset ? "reset the platform"
                                                  : emu::StatusName(d.Result.Status);
}

void ReportNewDrivers(BootContext &ctx) {
  DriverVolume &v = *gVolume;
  const emu::DispatchOutcome &o = v.dispatcher->SoFar();
  for (; v.reported < o.Dispatched.size(); ++v.reported) {
    const emu::DispatchedDriver &d = o.Dispatched[v.reported];
    const std::string outcome = DriverOutcomeText(d);
    ctx.driverLines.push_back(d.Name + ": " + outcome + (d.Problem.empty() ? "" : " (" + d.Problem + ")"));
  }
  if (o.Halted) ctx.halted = true;
}

}  // namespace

void PlaceDriverVolume(BootContext &ctx, emu::HobBuilder &hobs) {
  gVolume = std::make_unique<DriverVolume>();
  DriverVolume &v = *gVolume;
  const std::filesystem::path file = VolumeFile(ctx.options);
  std::optional<std::vector<uint8_t>> bytes;
  if (!file.empty()) {
    v.source = file.string();
    v.label = file.filename().string();
    std::string problem;
    if (!(bytes = ReadUserFile(file, &problem)) && ctx.refusedFile.empty()) ctx.refusedFile = problem;
  } else {
    v.source = "made from the images below " + ctx.options.driversDir.string();
    v.label = "DxeDrivers.fv";
    bytes = MakeVolume(ctx, v);
  }
  if (!bytes) return;
  v.image = std::make_unique<emu::FirmwareVolumeImage>(ctx.emu, *bytes);
  const emu::FirmwareVolumeImage &image = *v.image;
  if (image.Address() == 0) return;
  hobs.AddFv(image.Address(), image.Size()).AddFv2(image.Address(), image.Size(), kPlatformFvGuid, kDriverVolumeFileGuid);
}

void DispatchFromVolume(BootContext &ctx) {
  if (!gVolume) return;
  DriverVolume &v = *gVolume;
  for (const std::string &name : v.noImage) ctx.driverLines.push_back(name + ": no " + name + ".efi found");
  if (!v.image || v.image->Address() == 0) return;
  emu::FirmwareVolumeImage &image = *v.image;
  // A volume in memory is named by a memory-mapped node, as the DXE core names one without a name.
  image.Install(emu::DevicePathBuilder()
                    .MemoryMapped(EfiMemoryMappedIO, image.Address(), image.Address() + image.Size() - 1)
                    .Build());
  v.dispatcher = std::make_unique<emu::Dispatcher>(ctx.emu, ctx.loader);
  // With --host-drivers each file of a listed driver runs that driver's host-linked build in place
  // of its image's entry point: loaded from the same file, judged and traced the same way.
  if (ctx.options.hostDrivers)
    for (const ffs2::VolumeDriver &d : ffs2::VolumeDrivers())
      if (const HostDriver *host = FindHostDriver(d.Name))
        v.dispatcher->SetHostEntry(d.File, host->entry, {host->packageList.begin(), host->packageList.end()});
  v.dispatcher->Load(image, v.label);
  const emu::DispatchOutcome &loaded = v.dispatcher->SoFar();
  if (!loaded.Problems.empty() && ctx.refusedFile.empty()) {
    std::string all;
    for (const std::string &p : loaded.Problems) all += (all.empty() ? "" : "\ndxe-emu boot: ") + p;
    ctx.refusedFile = all;
  }
  DispatchReadyDrivers(ctx);
}

void DispatchReadyDrivers(BootContext &ctx) {
  if (!gVolume || !gVolume->dispatcher || ctx.halted) return;
  gVolume->passSteps.push_back(ctx.currentStep);
  gVolume->dispatcher->Dispatch();
  ReportNewDrivers(ctx);
}

std::string NoDriverDispatched(const BootContext &ctx, int *status) {
  if (!gVolume || !gVolume->image || !gVolume->dispatcher) return {};
  const DriverVolume &v = *gVolume;
  const emu::DispatchOutcome &o = v.dispatcher->SoFar();
  if (!o.Dispatched.empty() || ctx.halted) return {};
  *status = v.image->Parsed().Files.empty() ? 2 : 1;
  if (*status == 2)
    return "the driver volume " + v.source +
           " holds no driver (is the firmware flavour built? cmake --preset firmware && cmake --build build/firmware)";
  return "no driver of the driver volume " + v.source + " was dispatched (see \"volume drivers never ready\")";
}

std::vector<DriverOutcome> VolumeDriverOutcomes() {
  std::vector<DriverOutcome> list;
  if (!gVolume || !gVolume->dispatcher) return list;
  for (const emu::DispatchedDriver &d : gVolume->dispatcher->SoFar().Dispatched) {
    // A deferred image is placed (it has a handle) but never started; a refused one has none.
    const bool refused = d.Result.Status == EFI_SECURITY_VIOLATION ||
                         (d.Result.Status == EFI_ACCESS_DENIED && d.Result.Handle == nullptr);
    list.push_back({d.Name, DriverOutcomeText(d), refused});
  }
  return list;
}

void WriteVolumeReport(const BootContext &ctx, BootReport &report) {
  if (!gVolume) return;
  const DriverVolume &v = *gVolume;
  if (!v.image) {
    report.Line("driver_volume", "driver volume", v.source + " (not read)").Field("source", v.source).Field("read", false);
    return;
  }
  const emu::FirmwareVolumeImage &image = *v.image;
  report
      .Line("driver_volume", "driver volume",
            v.source + " (" + std::to_string(image.Size()) + " bytes, " + std::to_string(image.Parsed().Files.size()) +
                " files)")
      .Field("source", v.source)
      .Field("read", true)
      .Field("size", image.Size())
      .Field("files", image.Parsed().Files.size());
  if (PlatformOf(ctx).defaultDriverVolume)
    report.Line("driver_volume_trust", "driver volume trust",
                "the default platform's trusted region and volume handle (firmwareRegions and volumeHandles left out)",
                true);
  if (!v.dispatcher) return;
  const emu::DispatchOutcome o = v.dispatcher->Outcome();
  ReportSection &order = report.Section("volume_dispatch_order", "volume dispatch order", o.Dispatched.size());
  for (const emu::DispatchedDriver &d : o.Dispatched) {
    const std::string step = d.Pass >= 1 && d.Pass <= v.passSteps.size() ? v.passSteps[d.Pass - 1] : "?";
    order
        .Add(d.Name + " {" + emu::GuidToString(d.File) + "} depex " + d.Depex + ": " +
             emu::StatusName(d.Result.Status) + ", at step " + step)
        .Key(d.Name)
        .Field("driver", d.Name)
        .Field("file", emu::GuidToString(d.File))
        .Field("depex", d.Depex)
        .Field("status", emu::StatusName(d.Result.Status))
        .Field("step", step);
  }
  ReportSection &never = report.Section("volume_drivers_never_ready", "volume drivers never ready", o.NeverReady.size());
  for (const emu::WaitingDriver &w : o.NeverReady)
    never.Add(w.Name + " {" + emu::GuidToString(w.File) + "} depex " + w.Depex + ": " + w.Failing)
        .Key(w.Name)
        .Field("driver", w.Name)
        .Field("file", emu::GuidToString(w.File))
        .Field("depex", w.Depex)
        .Field("failing", w.Failing);
  ReportSection &problems = report.Section("volume_problems", "volume problems", o.Problems.size());
  for (const std::string &p : o.Problems) problems.Add(p);
}

}  // namespace dxe_emu

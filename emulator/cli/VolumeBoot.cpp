// `dxe-emu boot --fv FILE`: the drivers come from a firmware volume. The volume is placed in
// memory when the HOB list is built (with the HOB that says it was taken from the platform's
// trusted DXE volume, so that ImageSecurityDxe trusts its files as a platform's would), published
// as a firmware volume handle before dispatch, and its driver files are dispatched by their
// dependency expressions.
#include <memory>
#include <ostream>

#include "emulator/cli/Boot.h"
#include "emulator/cli/ReportModel.h"
#include "emulator/cli/UserFile.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/dispatcher/Dispatcher.h"
#include "emulator/components/firmware-volume/VolumeImage.h"

namespace dxe_emu {
namespace {

// The file of the platform's DXE volume that held the driver volume.
constexpr EFI_GUID kDriverVolumeFileGuid =
    EFI_GUID_VALUE(0xF5BF11AA, 0x08BE, 0x4EDD, 0x92, 0xF0, 0x1F, 0xA3, 0x14, 0x5D, 0x42, 0x76);

struct DriverVolume {
  std::unique_ptr<emu::FirmwareVolumeImage> image;
  emu::DispatchOutcome outcome;
  bool dispatched = false;
};
std::unique_ptr<DriverVolume> gVolume;

std::string Label(const BootContext &ctx) { return ctx.options.fvFile.filename().string(); }

}  // namespace

void PlaceDriverVolume(BootContext &ctx, emu::HobBuilder &hobs) {
  gVolume.reset();
  if (ctx.options.fvFile.empty()) return;
  gVolume = std::make_unique<DriverVolume>();
  std::string problem;
  const auto bytes = ReadUserFile(ctx.options.fvFile, &problem);
  if (!bytes) {
    if (ctx.refusedFile.empty()) ctx.refusedFile = problem;
    return;
  }
  gVolume->image = std::make_unique<emu::FirmwareVolumeImage>(ctx.emu, *bytes);
  const emu::FirmwareVolumeImage &image = *gVolume->image;
  if (image.Address() == 0) return;
  hobs.AddFv(image.Address(), image.Size()).AddFv2(image.Address(), image.Size(), kPlatformFvGuid, kDriverVolumeFileGuid);
}

void DispatchFromVolume(BootContext &ctx) {
  if (!gVolume || !gVolume->image || gVolume->image->Address() == 0) return;
  emu::FirmwareVolumeImage &image = *gVolume->image;
  // A volume in memory is named by a memory-mapped node, as the DXE core names one without a name.
  image.Install(emu::DevicePathBuilder()
                    .MemoryMapped(EfiMemoryMappedIO, image.Address(), image.Address() + image.Size() - 1)
                    .Build());
  emu::Dispatcher dispatcher(ctx.emu, ctx.loader);
  gVolume->outcome = dispatcher.Run(image, Label(ctx));
  gVolume->dispatched = true;
  for (const emu::DispatchedDriver &d : gVolume->outcome.Dispatched) {
    std::string outcome = d.Result.Exit == emu::GuardExit::Halt    ? "halted the platform"
                          : d.Result.Exit == emu::GuardExit::Reset ? "reset the platform"
                                                                   : emu::StatusName(d.Result.Status);
    ctx.driverLines.push_back(d.Name + ": " + outcome + (d.Problem.empty() ? "" : " (" + d.Problem + ")"));
  }
  if (gVolume->outcome.Halted) ctx.halted = true;
  if (!gVolume->outcome.Problems.empty() && ctx.refusedFile.empty()) {
    std::string all;
    for (const std::string &p : gVolume->outcome.Problems) all += (all.empty() ? "" : "\ndxe-emu boot: ") + p;
    ctx.refusedFile = all;
  }
}

void WriteVolumeReport(const BootContext &ctx, BootReport &report) {
  if (ctx.options.fvFile.empty() || !gVolume) return;
  const std::string file = ctx.options.fvFile.string();
  if (!gVolume->image) {
    report.Line("driver volume", file + " (not read)");
    return;
  }
  const emu::FirmwareVolumeImage &image = *gVolume->image;
  report.Line("driver volume", file + " (" + std::to_string(image.Size()) + " bytes, " +
                                   std::to_string(image.Parsed().Files.size()) + " files)");
  const emu::DispatchOutcome &o = gVolume->outcome;
  ReportSection &order = report.Section("volume dispatch order", o.Dispatched.size());
  for (const emu::DispatchedDriver &d : o.Dispatched)
    order
        .Add(d.Name + " {" + emu::GuidToString(d.File) + "} depex " + d.Depex + ": " + emu::StatusName(d.Result.Status))
        .Field("driver", d.Name)
        .Field("file", emu::GuidToString(d.File))
        .Field("depex", d.Depex)
        .Field("status", emu::StatusName(d.Result.Status));
  ReportSection &never = report.Section("volume drivers never ready", o.NeverReady.size());
  for (const emu::WaitingDriver &w : o.NeverReady)
    never.Add(w.Name + " {" + emu::GuidToString(w.File) + "} depex " + w.Depex + ": " + w.Failing)
        .Field("driver", w.Name)
        .Field("file", emu::GuidToString(w.File))
        .Field("depex", w.Depex)
        .Field("failing", w.Failing);
  ReportSection &problems = report.Section("volume problems", o.Problems.size());
  for (const std::string &p : o.Problems) problems.Add(p);
}

}  // namespace dxe_emu

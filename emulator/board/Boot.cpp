#include "emulator/board/Boot.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

#include "emulator/board/AcpiPlatform.h"
#include "emulator/board/AllocationFault.h"
#include "emulator/board/ApplicationPlatform.h"
#include "emulator/board/Expectations.h"
#include "emulator/report/BootOutputs.h"
#include "emulator/board/ImageSecurityPlatform.h"
#include "emulator/board/LegacyPlatform.h"
#include "emulator/board/NvmeFeaturePlatform.h"
#include "emulator/report/Report.h"
#include "emulator/board/SecureBootPlatform.h"
#include "emulator/board/StoragePlatform.h"
#include "emulator/board/ThunderboltPlatform.h"

namespace dxe_emu {
namespace {

void SignalEndOfDxe(BootContext &ctx) { ctx.emu.SignalEndOfDxe(); }
void SignalReadyToBoot(BootContext &ctx) { ctx.emu.SignalReadyToBoot(); }

// The boot in order. A platform piece (device models, components) is one more line here; a driver
// is one more entry of the volume's driver list, and starts after the first step that makes its
// dependency expression hold.
constexpr BootStep kSteps[] = {
    {"hob-list", "HOB list with the firmware volumes and memory", BuildHobList},
    {"variables", "platform variables", SeedVariables},
    {"legacy-platform", "processor state with its identity map, RTC, serial port, PCI configuration ports, reset control",
     InstallLegacyPlatform},
    {"security-platform", "firmware volumes, devices, status codes and connect policy", InstallSecurityPlatform},
    {"acpi-platform", "PCD database of the ACPI OEM fields", InstallAcpiPlatform},
    {"storage-platform", "HII database and strings, message box and console", InstallStoragePlatform},
    {"drivers", "publish the driver volume and dispatch the drivers whose expressions hold", DispatchDrivers},
    {"acpi-tables", "install the platform's ACPI tables through EFI_ACPI_TABLE_PROTOCOL", InstallAcpiTableSet},
    {"thunderbolt", "chipset, root ports, controllers, policy block, TPM and setup", InstallThunderboltPlatform},
    {"storage-devices", "AHCI and NVMe bus drivers bring up their drives", BringUpStorageDevices},
    {"application-protocols", "collation, device-path text, RNG, memory attributes and PKCS7 verify",
     InstallApplicationProtocols},
    {"boot-manager", "image loads and connects before End of DXE", BootManagerBeforeEndOfDxe},
    {"end-of-dxe", "signal End of DXE", SignalEndOfDxe},
    {"health-check-trigger", "install HEALTH_CHECK_TRIGGER_PROTOCOL", InstallHealthCheckTriggerStep},
    {"late-external-image", "the platform's external images after End of DXE", LateExternalImage},
    {"smm-ready-to-lock", "install the DXE SMM ready-to-lock protocol", SmmReadyToLock},
    {"deferred-images", "load the deferred images again", RetryDeferredImages},
    {"secure-boot", "turn image verification on and load four loaders from a USB disk", SecureBootLoads},
    {"nvme-feature", "slot and pad PCD values, the Setup switch, NVMe controllers behind two chipset root ports",
     InstallNvmeFeatureDevices},
    {"ready-to-boot", "signal ready to boot", SignalReadyToBoot},
};

// Rule breaches a driver keeps on purpose: recorded as known in the report, they do not fail the
// boot. Any other violation does.
struct KnownBreach {
  const char *service, *image, *reason;
};
constexpr KnownBreach kKnownBreaches[] = {
    {"GetVariable", "ThunderboltPlatformDxe",
     "the ready-to-boot boot-device check reads BootCurrent and the boot option at TPL_NOTIFY"},
};

// The images a known breach is accepted from: a volume's file may carry any name, so the image must
// be the one the build made, or (--host-drivers) the file the host-linked driver runs for.
std::vector<std::string> KnownBreachDigests(std::string_view image, const BootOptions &options) {
  std::vector<std::string> digests;
  for (size_t i = 0; i < kBuiltImageDigestCount; ++i)
    if (image == kBuiltImageDigests[i].image && *kBuiltImageDigests[i].sha256)
      digests.push_back(kBuiltImageDigests[i].sha256);
  if (options.hostDrivers) digests.push_back(emu::kHostLinkedImage);
  return digests;
}

}  // namespace

std::span<const BootStep> BootSteps() { return kSteps; }

std::vector<BootStep> PlatformBootSteps(const PlatformDescription &platform) {
  std::vector<BootStep> steps(std::begin(kSteps), std::end(kSteps));
  auto isEvent = [](const BootStep &s) {
    return std::find(std::begin(kPlatformEvents), std::end(kPlatformEvents), s.name) != std::end(kPlatformEvents);
  };
  std::vector<BootStep> events;
  for (const std::string &name : platform.events)
    for (const BootStep &s : kSteps)
      if (s.name == name) events.push_back(s);
  size_t next = 0;
  for (BootStep &s : steps)
    if (isEvent(s) && next < events.size()) s = events[next++];
  return steps;
}

const PlatformDescription &PlatformOf(const BootContext &ctx) {
  return ctx.options.platform ? *ctx.options.platform : DefaultPlatform();
}

emu::GuardExit RunBootStep(BootContext &ctx, const BootStep &step) {
  ctx.currentStep = step.name;
  const emu::GuardExit exit = emu::GuardedCallEx([&] { step.run(ctx); });
  if (exit != emu::GuardExit::Returned || ctx.halted) return exit;
  // What the step installed may make drivers of the volume ready: the dispatcher runs again.
  return emu::GuardedCallEx([&] { DispatchReadyDrivers(ctx); });
}

void SayLines(std::ostream &err, std::string_view command, std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    err << "dxe-emu " << command << ": " << text.substr(0, end) << "\n";
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

int RunBoot(const BootOptions &options, std::ostream &out, std::ostream &err) {
  // An output that cannot be written is a bad argument, found before anything runs.
  for (const std::filesystem::path *file : {&options.acpiDump, &options.tpmLog, &options.timeline}) {
    std::string problem;
    if (!file->empty() && !CheckOutputFile(*file, &problem)) {
      err << "dxe-emu boot: " << problem << "\n";
      return 2;
    }
  }
  std::ofstream traceFile;
  if (!options.traceFile.empty()) {
    traceFile.open(options.traceFile, std::ios::binary | std::ios::trunc);
    if (!traceFile) {
      err << "dxe-emu boot: cannot write the trace file " << options.traceFile.string() << "\n";
      return 2;
    }
  }
  emu::Emulator emu;
  emu::Bus bus;
  emu::ImageLoader loader(emu);
  BootContext ctx{options, emu, bus, loader, {}, false, {}, {}, {}, {}, {}};
  for (const KnownBreach &known : kKnownBreaches) emu.AcceptKnownBreach(known.service, known.image, known.reason,
                                                                         KnownBreachDigests(known.image, options));
  ArmAllocationFault(ctx);

  emu::TimelineLog &timeline = emu.Timeline();
  timeline.SetEnabled(!options.timeline.empty());
  const size_t bootSpan = timeline.Begin(nullptr, "boot", emu::timeline::Step);
  std::vector<std::pair<std::string, std::string>> steps;
  for (const BootStep &step : PlatformBootSteps(PlatformOf(ctx))) {
    if (ctx.halted) {
      steps.push_back({step.name, "skipped (platform halted)"});
      continue;
    }
    const size_t stepSpan = timeline.Begin(nullptr, step.name, emu::timeline::Step);
    // A halt outside any driver call (an event notification, say) ends the boot here.
    const emu::GuardExit exit = RunBootStep(ctx, step);
    timeline.End(stepSpan);
    if (exit != emu::GuardExit::Returned) ctx.halted = true;
    steps.push_back({step.name, exit == emu::GuardExit::Returned ? "done" : "halted"});
  }
  timeline.End(bootSpan);
  const uint64_t bootNs = emu.NowNs();
  std::string outputProblem;
  if (!options.tpmLog.empty()) WriteTpmLogFile(options.tpmLog, &outputProblem);
  if (!options.timeline.empty() && outputProblem.empty())
    WriteTimelineFile(emu, bootNs, options.timeline, &outputProblem);
  if (!options.acpiDump.empty() && outputProblem.empty()) WriteAcpiDumpFile(ctx.emu, options.acpiDump, &outputProblem);
  int noDriverStatus = 0;
  const std::string noDriver = NoDriverDispatched(ctx, &noDriverStatus);
  ctx.expectations = CheckExpectations(ctx);
  WriteReport(ctx, steps, options.report, out);
  bool traceWritten = true;
  if (traceFile.is_open()) {
    WriteTraceLines(emu.Trace(), traceFile);
    traceFile.close();
    traceWritten = static_cast<bool>(traceFile);
  }
  // The fault filter refers to ctx, which goes before the loader unloads the images: disarm.
  emu.SetAllocationFaultFilter({});
  emu.FailNthAllocation(0);
  ReleaseThunderboltPlatform();
  ReleaseApplicationProtocols();
  if (!traceWritten) {
    err << "dxe-emu boot: cannot write the trace file " << options.traceFile.string() << "\n";
    return 2;
  }
  // A refused file is the cause of what then goes missing (every driver, the verifier), else a
  // volume without a driver is, else the missing verifier is the fault.
  if (!ctx.refusedFile.empty()) {
    SayLines(err, "boot", ctx.refusedFile);
    return 2;
  }
  if (!noDriver.empty() && noDriverStatus == 2) {
    err << "dxe-emu boot: " << noDriver << "\n";
    if (!ctx.missingVerifier.empty()) err << "dxe-emu boot: " << ctx.missingVerifier << "\n";
    return 2;
  }
  if (!ctx.missingVerifier.empty()) {
    err << "dxe-emu boot: " << ctx.missingVerifier << "\n";
    return 2;
  }
  if (!outputProblem.empty()) {
    err << "dxe-emu boot: " << outputProblem << "\n";
    return 2;
  }
  if (!noDriver.empty()) {
    err << "dxe-emu boot: " << noDriver << "\n";
    return noDriverStatus;
  }
  bool unmet = false;
  for (const ExpectationOutcome &e : ctx.expectations) {
    if (e.met) continue;
    err << "dxe-emu boot: expectation not met: " << e.name << ": expected " << e.expected << ", seen " << e.seen << "\n";
    unmet = true;
  }
  return ctx.halted || !emu.Violations().empty() || unmet ? 1 : 0;
}

}  // namespace dxe_emu

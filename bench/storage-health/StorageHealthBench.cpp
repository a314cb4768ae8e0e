// The firmware image of StorageHealthDxe (build/firmware) on an emulated platform: the NVMe scan
// that each health-check trigger starts, over 1 to 32 controllers of 128 namespaces each, and the
// boot-time ATA check of 32 AHCI ports through the hook. Counters give the time per controller,
// per namespace and per drive; the scan must grow linearly with the controllers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "emulator/components/console/Console.h"
#include "emulator/components/health-check-trigger/HealthCheckTrigger.h"
#include "emulator/components/hii/HiiDatabase.h"
#include "emulator/components/message-box/MessageBox.h"
#include "emulator/components/storage/AhciBus.h"
#include "emulator/components/storage/NvmeController.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/ImageLoader.h"

namespace {

// Runs the driver image in an emulator and times its two ways in: the scan set off by a trigger
// and the direct call through its hook protocol. Each benchmark call builds its own Platform,
// whose constructor installs the protocols and starts the driver; the devices are added after that
// and before the timed loop. This constant sets the namespaces per controller, the expected
// command count and the divisor of the per-namespace figure, so these stay in step.
constexpr int kNamespaces = 128;

// Members are built in the order of their declaration, so emu must stay first: the others take it
// in their constructors. The HII, message box and console parts are installed before the driver
// image starts.
struct Platform {
  Platform() : hii(emu), box(emu), console(emu), loader(emu), ahci(emu), nvme(emu) {
    emu.Trace().SetEnabled(false);
    hii.Install();
    box.Install();
    console.Install(true, true);
    const auto started = loader.LoadAndStartFile(DXE_FIRMWARE_DIR "/storage-health/StorageHealthDxe.efi");
    if (EFI_ERROR(started.Status)) {
      std::fprintf(stderr, "cannot start StorageHealthDxe.efi from " DXE_FIRMWARE_DIR "\n");
      std::abort();
    }
  }
  emu::Emulator emu;
  emu::HiiDatabaseComponent hii;
  emu::MessageBoxComponent box;
  emu::ConsoleComponent console;
  emu::ImageLoader loader;
  emu::AhciBus ahci;
  emu::NvmeBus nvme;
};

void NvmeScan(benchmark::State &state) {
  const int controllers = int(state.range(0));
  Platform p;
  emu::NvmeControllerConfig config;
  config.Namespaces.clear();
  // Namespace numbers in NVMe start at 1, so the list runs from 1 to 128.
  for (int n = 1; n <= kNamespaces; ++n) config.Namespaces.push_back(uint32_t(n));
  for (int i = 0; i < controllers; ++i) p.nvme.AddController(config);
  for (auto _ : state) emu::InstallHealthCheckTrigger(p.emu);
  // Commands pile up over all iterations, and a full scan sends two per namespace: 256 per
  // controller and scan, 2560 after ten. The test is for equality, so extra commands fail it too.
  for (const auto &c : p.nvme.Controllers())
    if (c->Commands.size() != size_t(2 * kNamespaces) * state.iterations()) state.SkipWithError("scan incomplete");
  const double scans = double(state.iterations());
  // A rate divides the count by the time, and the inversion turns that into time per item: 10
  // scans of 4 controllers in 0.2 s give 0.005 s per controller.
  state.counters["controller"] = benchmark::Counter(scans * controllers, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
  state.counters["namespace"] = benchmark::Counter(scans * controllers * kNamespaces,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(NvmeScan)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

void AtaCheck(benchmark::State &state) {
  Platform p;
  for (int port = 0; port < 32; ++port) p.ahci.AddDrive(uint8_t(port), u"Disk");
  VOID *hook = nullptr;
  // The hook is looked up once outside the loop, so only the health checks are timed.
  p.emu.LocateProtocol(&gSmartCheckHookProtocolGuid, nullptr, &hook);
  auto *checks = static_cast<SMART_CHECK_HOOK_PROTOCOL *>(hook);
  for (auto _ : state)
    for (auto &drive : p.ahci.Drives())
      if (EFI_ERROR(checks->CheckDeviceHealth(&drive->Record, SMART_DEVICE_ATA))) state.SkipWithError("check failed");
  // The 32 must match the number of drives added above, or the time per drive comes out wrong.
  state.counters["drive"] = benchmark::Counter(double(state.iterations()) * 32, benchmark::Counter::kIsRate |
                                                                                    benchmark::Counter::kInvert);
}
BENCHMARK(AtaCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

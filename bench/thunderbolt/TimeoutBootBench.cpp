// The thunderbolt-timeout platform with the firmware-flavour ThunderboltPlatformDxe.efi: the first
// controller never sets its done bit, the second is unreachable, so the entry spends more than 15 s
// of platform time in mailbox waits on the PM timer (each read a trapped `in`). Reported per
// iteration: platform seconds per wall second and trapped port and MMIO accesses per wall second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "emulator/bus/Bus.h"
#include "emulator/components/chipset/Chipset.h"
#include "emulator/components/thunderbolt/ThunderboltController.h"
#include "emulator/components/thunderbolt/ThunderboltPlatform.h"
#include "emulator/components/tpm/Tpm.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/ImageLoader.h"

namespace {

// Boots the driver image on a newly built platform in each iteration and relates two clocks: the
// emulator's own time, which the mailbox waits use up, and real time. OneBoot sets up the
// hardware, the HOB list and the variables, starts the image and returns its figures in a Run.
// BM_TimeoutBoot adds these up and derives the counters, and it stops at the first boot that did
// not go as expected.
constexpr EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
constexpr EFI_GUID kSaSetupGuid = SA_SETUP_VARIABLE_GUID;

struct Run {
  double platformSeconds = 0;
  uint64_t accesses = 0;
  bool ok = false;
};

// Everything is local and built anew, so no controller state, variable or clock value carries over
// from one boot to the next. All of it must be in place before the image is loaded, because the
// driver does its work in its entry.
Run OneBoot(const std::filesystem::path &image) {
  Run run;
  emu::Emulator emu;
  emu.Trace().SetEnabled(false);
  emu::Bus bus;
  emu::ImageLoader loader(emu);
  emu::Chipset chipset(emu, bus);
  chipset.AddChipsetRootPort(0, 0);
  chipset.AddProcessorRootPort(0, true, 2, 5, 5);
  emu::ThunderboltControllerConfig silent, gone;
  silent.neverAnswers = true;
  gone.unreachable = true;
  emu::ThunderboltController c0(emu, "port 0", silent), c1(emu, "port 1", gone);
  chipset.AttachBehind({0, 0x1C, 0}, c0.Device());
  chipset.AttachBehind({0, 0x01, 0}, c1.Device());
  emu::ThunderboltPolicyBlock policy(emu);
  policy.Install();
  emu::Tpm tpm(emu);
  tpm.InstallTcg2();

  emu::ThunderboltHob hob;
  hob.Data.ForcePowerDelay = 10;
  for (int i = 0; i < 2; ++i) {
    hob.Data.Port[i].Enabled = 1;
    hob.Data.Port[i].RootPortType = uint8_t(i + 1);
    hob.Data.Port[i].RootPortNumber = 1;
    // Gives 0x03020005 for the first port and 0x03030005 for the second, so the two ports do not
    // share a pad.
    hob.Data.Port[i].ForcePowerPad = (3u << 24) | (uint32_t(2 + i) << 16) | 5;
    hob.Data.Port[i].ForcePowerActiveLevel = 1;
  }
  emu::HobBuilder hobs;
  hobs.AddGuid(gThunderboltInfoHobGuid, hob.Bytes());
  emu.InstallHobList(hobs);
  emu::SetupVariable setup;
  setup.Set(emu::setup::SecurityLevel, 2);
  emu.PutVariable(SETUP_VARIABLE_NAME, kSetupGuid, 7, setup.Bytes());
  emu.PutVariable(SA_SETUP_VARIABLE_NAME, kSaSetupGuid, 7, emu::SetupVariable(emu::sasetup::kSize).Bytes());

  // Added after the set-up, so only accesses made from here on are counted. The lambda keeps a
  // reference to run, which is declared before bus and so outlives it.
  bus.AddObserver([&run](const emu::BusAccess &) { ++run.accesses; });
  const uint64_t start = emu.NowNs();
  const emu::StartResult r = loader.LoadAndStartFile(image);
  // The difference is emulator time in nanoseconds, taken around the load and start only.
  run.platformSeconds = double(emu.NowNs() - start) / 1e9;
  // The driver must succeed despite both bad controllers, and exactly three commands must reach
  // the silent one; otherwise the waits being measured did not all take place.
  run.ok = r.Status == EFI_SUCCESS && c0.Commands() == 3;
  return run;
}

void BM_TimeoutBoot(benchmark::State &state) {
  const std::filesystem::path image = DXE_FIRMWARE_DIR "/thunderbolt/ThunderboltPlatformDxe.efi";
  if (!std::filesystem::exists(image)) {
    state.SkipWithError("ThunderboltPlatformDxe.efi not built (firmware preset)");
    return;
  }
  double platform = 0, wall = 0;
  uint64_t accesses = 0;
  for (auto _ : state) {
    // Wall time also covers building and tearing down the platform, since OneBoot destroys its
    // locals before it returns, while platform time covers only the image.
    const auto t0 = std::chrono::steady_clock::now();
    const Run run = OneBoot(image);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!run.ok) {
      state.SkipWithError("the driver did not run its three commands");
      return;
    }
    platform += run.platformSeconds;
    accesses += run.accesses;
  }
  // Divides the sums instead of averaging the ratio of each boot: two boots of 15 platform seconds
  // that take 0.5 s and 1.5 s give 30 / 2 = 15.
  state.counters["platform_s_per_wall_s"] = platform / wall;
  state.counters["trapped_accesses_per_wall_s"] = double(accesses) / wall;
  state.counters["platform_s_per_boot"] = platform / double(state.iterations());
  state.counters["accesses_per_boot"] = double(accesses) / double(state.iterations());
}
BENCHMARK(BM_TimeoutBoot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#include "emulator/cli/Boot.h"

#include <map>
#include <ostream>
#include <sstream>

#include "emulator/cli/Report.h"

namespace dxe_emu {
namespace {

void SignalEndOfDxe(BootContext &ctx) { ctx.emu.SignalEndOfDxe(); }
void SignalReadyToBoot(BootContext &ctx) { ctx.emu.SignalReadyToBoot(); }

// The boot in order. A platform piece (device models, components) is one more line here, before
// "drivers"; a driver is one more name in Drivers.cpp.
constexpr BootStep kSteps[] = {
    {"hob-list", "HOB list with the firmware volumes and memory", BuildHobList},
    {"variables", "platform variables", SeedVariables},
    {"drivers", "load and start the drivers in dispatch order", DispatchDrivers},
    {"end-of-dxe", "signal End of DXE", SignalEndOfDxe},
    {"ready-to-boot", "signal ready to boot", SignalReadyToBoot},
};

}  // namespace

std::span<const BootStep> BootSteps() { return kSteps; }

int RunBoot(const BootOptions &options, std::ostream &out) {
  emu::Emulator emu;
  emu::Bus bus;
  emu::ImageLoader loader(emu);
  BootContext ctx{options, emu, bus, loader, {}, false};

  std::vector<std::pair<std::string, std::string>> steps;
  for (const BootStep &step : BootSteps()) {
    if (ctx.halted) {
      steps.push_back({step.name, "skipped (platform halted)"});
      continue;
    }
    // A halt outside any driver call (an event notification, say) ends the boot here.
    const emu::GuardExit exit = emu::GuardedCallEx([&] { step.run(ctx); });
    if (exit != emu::GuardExit::Returned) ctx.halted = true;
    steps.push_back({step.name, exit == emu::GuardExit::Returned ? "done" : "halted"});
  }
  WriteReport(ctx, steps, out);
  return ctx.halted ? 1 : 0;
}

}  // namespace dxe_emu

#include "emulator/cli/DriverOptions.h"

#include "emulator/board/Resources.h"

namespace dxe_emu {

bool TakeDriverOption(const cli::Option &o, BootOptions &options, std::string *problem) {
  const std::string value = o.values.empty() ? std::string() : o.values[0];
  if (o.name == "drivers") {
    options.driversDir = value;
    options.driversGiven = true;
    *problem = DriversFolderProblem(options.driversDir);
  } else if (o.name == "host-drivers") {
    options.hostDrivers = true;
  } else if (o.name == "fv") {
    options.fvFile = value;
  } else {
    return false;
  }
  return true;
}

std::string DriverOptionConflict(const cli::Parsed &parsed) { return cli::Conflict(parsed, "fv", "drivers"); }

std::string DriverSourceText(const BootOptions &options) {
  const std::string from = !options.fvFile.empty() ? options.fvFile.string()
                           : options.driversGiven  ? options.driversDir.string()
                                                   : DriverVolumeFile().string();
  return from + (options.hostDrivers ? " (host-linked code)" : "");
}

}  // namespace dxe_emu

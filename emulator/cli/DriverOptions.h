// The options of the commands that dispatch the driver volume (boot, run): where the drivers come
// from (--drivers DIR, --fv FILE, the build's or the install's volume by default) and whose code
// runs (--host-drivers). Each command lists them in its own option table.
#pragma once
#include <string>

#include "emulator/board/Boot.h"
#include "emulator/cli/CommandLine.h"

namespace dxe_emu {

// True when o is one of them, taken into options; *problem says why its value cannot be used
// (exit 2), empty when it can.
bool TakeDriverOption(const cli::Option &o, BootOptions &options, std::string *problem);
// "--fv and --drivers cannot be given together", or "".
std::string DriverOptionConflict(const cli::Parsed &parsed);
// Where the drivers come from, for -v: "FOLDER", "FILE" or the default volume, and whose code runs.
std::string DriverSourceText(const BootOptions &options);

}  // namespace dxe_emu

// The report `dxe-emu boot` prints: what the platform holds and what happened, from the emulator's
// databases and its trace. Deterministic: handles by number, GUIDs by name, no host addresses.
#pragma once
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "emulator/cli/Boot.h"

namespace dxe_emu {
void WriteReport(const BootContext &ctx, const std::vector<std::pair<std::string, std::string>> &steps,
                 std::ostream &out);
}

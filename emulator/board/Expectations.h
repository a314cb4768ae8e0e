// What a platform file expects of its boot, compared with what happened: each Secure Boot
// loader's expected decision, each image's expected origin, and the top-level "expect" object
// (drivers' entry statuses, denials, halt, Thunderbolt level, warnings); and a driver that image
// security refused, which no expectation allows for. One that does not hold makes the boot exit 1.
#pragma once
#include <string>
#include <vector>

#include "emulator/board/Boot.h"

namespace dxe_emu {

// The loads image security refused, by the names expect.denials takes, in the order they were
// judged: drivers by name, the images' and the Secure Boot loaders' by label.
std::vector<std::string> BootDenials();
// Every expectation of the platform, after the boot's steps.
std::vector<ExpectationOutcome> CheckExpectations(const BootContext &ctx);
// The report's first sections: the summary (drivers and their entry statuses, denials, halts, rule
// violations, expectations met and not met) and each expectation with its outcome.
void WriteSummaryReport(const BootContext &ctx, BootReport &report);

}  // namespace dxe_emu

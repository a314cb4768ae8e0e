// `dxe-emu run`'s report, after the application's own text: how the run ended, the rule
// violations, the services, protocols, console and file calls it made, the final screen.
#pragma once
#include <iosfwd>

#include "emulator/board/AppRun.h"

namespace dxe_emu {

// With printTrace the trace from the application's LoadImage on follows.
void RenderRunReport(const AppRunOutcome &o, bool printTrace, std::ostream &out);

}  // namespace dxe_emu

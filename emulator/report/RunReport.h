// `dxe-emu run`'s report, after the application's own text: how the run ended, the rule
// violations, the services, protocols, console and file calls it made, the final screen.
#pragma once
#include <iosfwd>

#include "emulator/board/AppRun.h"
#include "emulator/report/ReportModel.h"

namespace dxe_emu {

// The report as the report model holds it (ids, keys, typed fields); with printTrace the trace
// from the application's LoadImage on follows.
BootReport BuildRunReport(const AppRunOutcome &o, bool printTrace);
// As text, after the application's own text (two newlines first).
void RenderRunReport(const AppRunOutcome &o, bool printTrace, std::ostream &out);

}  // namespace dxe_emu

// The report `dxe-emu boot` prints: what the platform holds and what happened, from the emulator's
// databases and its trace. Deterministic: handles by number, GUIDs by name, no host addresses.
// Filled into the report model (ReportModel.h) by the sections here and each platform part's
// Write*Report, then rendered as text or as JSON.
#pragma once
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "emulator/board/Boot.h"
#include "emulator/report/ReportModel.h"

namespace dxe_emu {
void FillReport(const BootContext &ctx, const std::vector<std::pair<std::string, std::string>> &steps,
                BootReport &report);
// One trace entry as the JSON report and --trace FILE give it: sequence, time_ns, kind, driver
// (the image whose call it was; null for the platform's own code), details.
ReportJson TraceJson(const emu::TraceEntry &entry);
// The entry's named values (TraceEntry::Fields) as one JSON object, each value typed.
ReportJson TraceFieldsJson(const emu::TraceEntry &entry);
// --trace FILE: one JSON object per line, in recording order.
void WriteTraceLines(const emu::TraceLog &trace, std::ostream &out);
void WriteReport(const BootContext &ctx, const std::vector<std::pair<std::string, std::string>> &steps,
                 ReportFormat format, std::ostream &out);
}

#include "emulator/report/Report.h"
#include "emulator/board/ApplicationPlatform.h"
#include "emulator/board/SecureBootPlatform.h"

#include "emulator/board/AcpiPlatform.h"
#include "emulator/board/AllocationFault.h"
#include "emulator/board/Expectations.h"
#include "emulator/board/ImageSecurityPlatform.h"
#include "emulator/board/LegacyPlatform.h"
#include "emulator/board/NvmeFeaturePlatform.h"
#include "emulator/board/StoragePlatform.h"
#include "emulator/board/ThunderboltPlatform.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <ostream>
#include <variant>

namespace dxe_emu {
namespace {

// Kinds whose entries are listed one by one: the things that happened, not the bookkeeping.
constexpr std::string_view kListedKinds[] = {emu::kind::Image,     emu::kind::Event, emu::kind::StatusCode,
                                             emu::kind::PortWrite, emu::kind::Halt,  emu::kind::Reset};

std::string Attributes(UINT32 a) {
  std::string s;
  auto add = [&](UINT32 bit, const char *name) {
    if (a & bit) s += (s.empty() ? "" : "+") + std::string(name);
  };
  add(EFI_VARIABLE_NON_VOLATILE, "NV");
  add(EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS");
  add(EFI_VARIABLE_RUNTIME_ACCESS, "RT");
  add(EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT");
  return s.empty() ? "-" : s;
}

// ASCII text in quotes when the data is a NUL-terminated printable string, else the first bytes in hex.
std::string Value(const std::vector<uint8_t> &data) {
  const bool text = data.size() > 1 && data.back() == 0 &&
                    std::all_of(data.begin(), data.end() - 1, [](uint8_t c) { return std::isprint(c); });
  if (text) return "\"" + std::string(data.begin(), data.end() - 1) + "\"";
  std::string hex;
  char byte[4];
  for (size_t i = 0; i < data.size() && i < 16; ++i) {
    std::snprintf(byte, sizeof byte, "%02X", data[i]);
    hex += (i ? " " : "") + std::string(byte);
  }
  return data.size() > 16 ? hex + " ..." : hex;
}

}  // namespace

ReportJson TraceFieldsJson(const emu::TraceEntry &e) {
  ReportJson fields = ReportJson::object();
  for (const emu::TraceField &f : e.Fields)
    std::visit([&](const auto &value) { fields[f.Name] = value; }, f.Value);
  return fields;
}

ReportJson TraceJson(const emu::TraceEntry &e) {
  return {{"sequence", e.Sequence},
          {"time_ns", e.TimeNs},
          {"kind", e.Kind},
          {"driver", e.Driver.empty() ? ReportJson(nullptr) : ReportJson(e.Driver)},
          {"details", e.Text},
          {"fields", TraceFieldsJson(e)}};
}

void WriteTraceLines(const emu::TraceLog &trace, std::ostream &out) {
  for (const emu::TraceEntry &e : trace.Entries())
    out << TraceJson(e).dump(-1, ' ', false, ReportJson::error_handler_t::replace) << "\n";
}

void FillReport(const BootContext &ctx, const std::vector<std::pair<std::string, std::string>> &steps,
                BootReport &report) {
  emu::Emulator &emu = ctx.emu;
  report.title = "dxe-emu boot report";
  report.Line("drivers", "drivers", ctx.options.hostDrivers ? "host-linked" : "firmware images", true)
      .Field("host_linked", ctx.options.hostDrivers);
  WriteSummaryReport(ctx, report);

  ReportSection &stepList = report.Section("steps", "steps", steps.size());
  for (const auto &[name, how] : steps)
    stepList.Add(name + ": " + how).Key(name).Field("step", name).Field("outcome", how);

  ReportSection &drivers = report.Section("dispatched_drivers", "dispatched drivers", ctx.driverLines.size());
  for (const std::string &line : ctx.driverLines) drivers.Add(line).Key(line.substr(0, line.find(':')));
  WriteVolumeReport(ctx, report);

  const EFI_SYSTEM_TABLE *st = emu.SystemTable();
  ReportSection &tables = report.Section("configuration_tables", "configuration tables", st->NumberOfTableEntries);
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    const std::string name = emu::GuidName(st->ConfigurationTable[i].VendorGuid);
    const std::string guid = emu::GuidToString(st->ConfigurationTable[i].VendorGuid);
    tables.Add(name).Key(guid).Field("guid", guid).Field("name", name);
  }

  const auto handles = emu.Handles();
  ReportSection &handleList = report.Section("handles", "handles", handles.size());
  for (EFI_HANDLE handle : handles) {
    std::string line = "#" + std::to_string(emu.HandleNumber(handle));
    const std::string owner = emu.OwnerName(handle);
    if (!owner.starts_with("#")) line += " " + owner;
    line += ":";
    ReportJson names = ReportJson::array();
    const auto protocols = emu.ProtocolsOn(handle);
    for (size_t i = 0; i < protocols.size(); ++i) {
      line += (i ? ", " : " ") + emu::GuidName(protocols[i]);
      names.push_back(emu::GuidName(protocols[i]));
    }
    ReportItem &item = handleList.Add(std::move(line))
                           .Key("#" + std::to_string(emu.HandleNumber(handle)))
                           .Field("handle", emu.HandleNumber(handle));
    if (!owner.starts_with("#")) item.Field("image", owner);
    item.Field("protocols", std::move(names));
  }

  const auto variables = emu.Variables();
  ReportSection &variableList = report.Section("variables", "variables", variables.size());
  for (const emu::VariableRecord &v : variables)
    variableList
        .Add(emu::ToUtf8(v.Name) + " {" + emu::GuidToString(v.Guid) + "} " + Attributes(v.Attributes) + ", " +
             std::to_string(v.Data.size()) + " bytes: " + Value(v.Data))
        .Key(emu::ToUtf8(v.Name) + "-" + emu::GuidToString(v.Guid))  // as efivarfs names it
        .Field("name", emu::ToUtf8(v.Name))
        .Field("guid", emu::GuidToString(v.Guid))
        .Field("attributes", v.Attributes)
        .Field("size", v.Data.size());

  const auto &entries = emu.Trace().Entries();
  std::map<std::string, size_t> perKind;
  for (const emu::TraceEntry &e : entries) ++perKind[e.Kind];
  ReportSection &summary = report.Section("trace_summary", "trace summary", entries.size());
  for (const auto &[kind, count] : perKind)
    summary.Add(kind + ": " + std::to_string(count)).Key(kind).Field("kind", kind).Field("count", count);

  size_t listed = 0;
  for (const emu::TraceEntry &e : entries)
    listed += std::find(std::begin(kListedKinds), std::end(kListedKinds), e.Kind) != std::end(kListedKinds);
  ReportSection &happened = report.Section("what_happened", "what happened", listed);
  for (const emu::TraceEntry &e : entries)
    if (std::find(std::begin(kListedKinds), std::end(kListedKinds), e.Kind) != std::end(kListedKinds))
      happened.Add(e.Kind + ": " + e.Text).fields = TraceJson(e);

  WriteImageSecurityReport(ctx, report);
  WriteSecureBootReport(ctx, report);
  WriteAcpiReport(ctx, report);
  WriteThunderboltReport(ctx, report);
  WriteStorageHealthReport(ctx, report);
  WriteAllocationFaultReport(ctx, report);
  WriteNvmeFeatureReport(ctx, report);
  report.Line("rng_seed", "rng seed", ApplicationProtocolsSeen().rngSeed);

  const std::vector<std::string> serial = PlatformSerialLines();
  ReportSection &serialOutput = report.Section("serial_output", "serial output", serial.size());
  for (const std::string &line : serial) serialOutput.Add(line);
  report.Line("platform_halts", "platform halts", emu.HaltCount());
  report.Line("unclaimed_hardware_accesses", "unclaimed hardware accesses", ctx.bus.Unclaimed().size(), true);
  ReportSection &violations = report.Section("rule_violations", "rule violations", emu.Violations().size());
  for (const std::string &v : emu.Violations()) violations.Add(v);
  ReportSection &known = report.Section("known_breaches", "known breaches", emu.KnownBreaches().size());
  for (const std::string &v : emu.KnownBreaches()) known.Add(v);
  if (ctx.options.printPcrs) WritePcrReport(report);
  if (ctx.options.printTrace) {
    ReportSection &trace = report.Section("trace", "trace");
    trace.indent = 0;
    for (const emu::TraceEntry &e : entries) {
      trace.Add(emu::TraceLog::Line(e)).fields = TraceJson(e);
    }
  }
}

void WriteReport(const BootContext &ctx, const std::vector<std::pair<std::string, std::string>> &steps,
                 ReportFormat format, std::ostream &out) {
  BootReport report;
  FillReport(ctx, steps, report);
  if (format == ReportFormat::Json)
    out << JsonText(RenderJson(report));
  else
    RenderText(report, out);
}

}  // namespace dxe_emu

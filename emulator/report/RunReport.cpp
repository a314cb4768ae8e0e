#include "emulator/report/RunReport.h"

#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "emulator/components/console/Console.h"
#include "emulator/core/Emulator.h"
#include "emulator/report/Report.h"

namespace dxe_emu {
namespace {

// The service a trace line names and its status ("Name args -> Status details").
std::pair<std::string, std::string> ServiceAndResult(const std::string &text) {
  const std::string name = text.substr(0, text.find(' '));
  const size_t arrow = text.rfind("-> ");
  if (arrow == std::string::npos) return {name, ""};
  const std::string rest = text.substr(arrow + 3);
  return {name, rest.substr(0, rest.find(' '))};
}

// The protocol a lookup did not find: LocateProtocol's miss, or a handle that does not carry the
// protocol HandleProtocol or OpenProtocol asked it for ("Name #handle PROTOCOL ...").
std::string ProtocolMissed(const std::string &name, const std::string &result, const std::string &text) {
  std::istringstream words(text);
  std::string word, handle, protocol;
  words >> word;
  if (name == "LocateProtocol" && result == "EFI_NOT_FOUND") {
    words >> protocol;
  } else if ((name == "HandleProtocol" || name == "OpenProtocol") && result == "EFI_UNSUPPORTED") {
    words >> handle >> protocol;
  }
  return protocol;
}

// "ResetSystem EfiResetCold EFI_SUCCESS data=0" (the reset record) as "ResetSystem EfiResetCold
// with EFI_SUCCESS".
std::string ResetEnding(const std::string &record) {
  if (!record.starts_with("ResetSystem ")) return record;  // a reset the hardware made (port 0xCF9)
  std::istringstream words(record);
  std::string service, type, status;
  words >> service >> type >> status;
  return "ResetSystem " + type + " with " + status;
}

// "0x1000-0x2FFF": the first and last byte of a range of pages.
std::string PageRange(uint64_t base, uint64_t length) {
  char text[48];
  std::snprintf(text, sizeof text, "0x%llX-0x%llX", static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(base + length - 1));
  return text;
}

}  // namespace

BootReport BuildRunReport(const AppRunOutcome &o, bool printTrace) {
  BootReport r;
  r.title = "dxe-emu run report";
  constexpr bool joined = true;  // run's report has no blank lines
  r.Line("application", "application", o.image, joined);
  ReportSection &load = r.Line("load_image", "LoadImage",
                               emu::StatusName(o.loaded) + (o.loadError.empty() ? "" : " (" + o.loadError + ")"), joined);
  load.Field("status", emu::StatusName(o.loaded)).Field("error", o.loadError.empty() ? ReportJson(nullptr) : ReportJson(o.loadError));
  load.indent = 0;
  if (!o.seenDevice.empty()) load.Add(o.seenDevice).Key("esp_file").Field("file", o.espFile);
  if (!o.seenOptions.empty())
    load.Add(o.seenOptions)
        .Key("load_options")
        .Field("size", o.loadOptionsSize ? ReportJson(*o.loadOptionsSize) : ReportJson(nullptr))
        .Field("text", o.loadOptionsText);

  std::string ended, how;
  if (EFI_ERROR(o.loaded)) {
    ended = "not started", how = "not_started";
  } else if (o.exit == emu::GuardExit::Halt) {
    ended = "the platform halted" + (o.halt.empty() ? "" : " (" + o.halt + ")"), how = "halt";
  } else if (o.exit == emu::GuardExit::Reset) {
    ended = ResetEnding(o.reset) + " (the run ends)", how = "reset";
  } else if (o.exit == emu::GuardExit::ExitBootServices) {
    ended = "ExitBootServices (the run ends there)", how = "exit_boot_services";
  } else if (o.exit == emu::GuardExit::ImageExit) {
    ended = "Exit, status " + emu::StatusName(o.started), how = "exit";
  } else {
    ended = "returned, status " + emu::StatusName(o.started), how = "returned";
  }
  ReportSection &end = r.Line("ended", "ended", ended, joined);
  end.Field("how", how).Field("key_wait_end", o.keyWaitEnd);
  if (how == "exit" || how == "returned") end.Field("status", emu::StatusName(o.started));
  if (how == "halt") end.Field("halt", o.halt);
  if (how == "reset") end.Field("reset", o.reset);
  if (!o.endedInNested.empty()) {
    end.Field("nested_image", o.endedInNested);
    end.Add("in " + o.endedInNested + ", an image the application started").Key(o.endedInNested);
  }
  if (o.keyWaitEnd) end.Add("every key was read and the application waits for another: its end (exit status 0)");
  if (o.exitDataSize) {
    r.Line("exit_data", "exit data (" + std::to_string(*o.exitDataSize) + " bytes)",
           o.exitDataText ? *o.exitDataText : std::string("not in a pool block, not read"), joined)
        .Field("size", *o.exitDataSize)
        .Field("text", o.exitDataText ? ReportJson(*o.exitDataText) : ReportJson(nullptr));
  }
  ReportSection &violations = r.Section("rule_violations", "rule violations", o.violations.size());
  violations.joined = joined;
  for (const std::string &v : o.violations) violations.Add(v);
  // --pcrs: after a blank line, as boot lists them.
  for (const ReportSection &pcrs : o.pcrSections) r.sections.push_back(pcrs);

  struct Call {
    size_t count = 0;
    std::string service, what;  // the status that failed, or the protocol not found
  };
  std::map<std::string, size_t> used;
  std::set<std::string> unsupported;
  std::map<std::string, Call> failed;    // "Service -> status"
  std::map<std::string, Call> notFound;  // "Service protocol"
  for (const emu::TraceEntry &e : o.trace) {
    // Calls made by image code (the application's, and those of the images it started), not the
    // platform's own around its LoadImage and unload.
    if (e.Driver.empty()) continue;
    if (e.Kind == emu::kind::Reset && e.Text.starts_with("ResetSystem ")) ++used["ResetSystem"];
    if (e.Kind != emu::kind::Boot && e.Kind != emu::kind::Runtime && e.Kind != emu::kind::Variable) continue;
    const auto [name, result] = ServiceAndResult(e.Text);
    ++used[name];
    if (result == "EFI_UNSUPPORTED") unsupported.insert(name);
    if (!result.empty() && result != "EFI_SUCCESS") {
      Call &c = failed[name + " -> " + result];
      c = {c.count + 1, name, result};
    }
    const std::string protocol = ProtocolMissed(name, result, e.Text);
    if (!protocol.empty()) {
      Call &c = notFound[name + " " + protocol];
      c = {c.count + 1, name, protocol};
    }
  }
  auto section = [&](ReportId id, std::string title, size_t count) -> ReportSection & {
    ReportSection &s = r.Section(id, std::move(title), count);
    s.joined = joined;
    return s;
  };
  ReportSection &usedList = section("services_used", "services used", used.size());
  for (const auto &[name, count] : used)
    usedList.Add(name + " x" + std::to_string(count)).Key(name).Field("service", name).Field("count", count);
  ReportSection &unsupportedList = section("services_unsupported", "services answered EFI_UNSUPPORTED", unsupported.size());
  for (const std::string &name : unsupported) unsupportedList.Add(name).Key(name).Field("service", name);
  ReportSection &failedList = section("calls_failed", "calls that failed", failed.size());
  for (const auto &[call, c] : failed)
    failedList.Add(call + " x" + std::to_string(c.count))
        .Key(c.service)
        .Field("service", c.service)
        .Field("status", c.what)
        .Field("count", c.count);
  ReportSection &missedList = section("protocols_not_found", "protocols not found", notFound.size());
  for (const auto &[call, c] : notFound)
    missedList.Add(call + " x" + std::to_string(c.count))
        .Key(c.what)
        .Field("service", c.service)
        .Field("protocol", c.what)
        .Field("count", c.count);
  ReportSection &consoleList = section("console_calls", "console calls", o.consoleCalls.size());
  for (const auto &[member, count] : o.consoleCalls)
    consoleList.Add(member + " x" + std::to_string(count)).Key(member).Field("member", member).Field("count", count);
  ReportSection &fileList = section("file_system_calls", "file system calls", o.fileCalls.size());
  for (const auto &[member, count] : o.fileCalls)
    fileList.Add(member + " x" + std::to_string(count)).Key(member).Field("member", member).Field("count", count);
  ReportSection &protocolList = section("platform_protocol_calls", "platform protocol calls", o.protocols.calls.size());
  for (const auto &[member, count] : o.protocols.calls)
    protocolList.Add(member + " x" + std::to_string(count)).Key(member).Field("member", member).Field("count", count);
  r.Line("rng_seed", "rng seed", o.protocols.rngSeed, joined);
  // The ranges the application changed, then what carries attributes at the end.
  ReportSection &changes =
      section("memory_attributes_set", "memory attributes set", o.protocols.attributeChanges.size());
  for (const emu::MemoryAttributeComponent::AttributeChange &c : o.protocols.attributeChanges)
    changes
        .Add(c.member + " " + PageRange(c.base, c.length) + " " +
             emu::MemoryAttributeComponent::AttributeText(c.attributes) + " (memory of " + c.owner + ")" +
             (c.given ? ", access given back to the platform's own code" : ""))
        .Key(c.owner)
        .Field("member", c.member)
        .Field("base", c.base)
        .Field("length", c.length)
        .Field("attributes", c.attributes)
        .Field("owner", c.owner)
        .Field("given_back", c.given);
  ReportSection &ranges =
      section("memory_attributes_at_end", "memory attributes at the end", o.protocols.attributeRanges.size());
  for (const emu::MemoryAttributeComponent::Range &a : o.protocols.attributeRanges)
    ranges
        .Add(PageRange(a.base, a.length) + " " + emu::MemoryAttributeComponent::AttributeText(a.attributes) +
             " (memory of " + a.owner + ")" + (a.given ? ", access given back to the platform's own code" : ""))
        .Key(a.owner)
        .Field("base", a.base)
        .Field("length", a.length)
        .Field("attributes", a.attributes)
        .Field("owner", a.owner)
        .Field("given_back", a.given);
  if (!o.initrdFile.empty())
    r.Line("initrd", "initrd",
           o.initrdFile + " (" + std::to_string(o.protocols.initrdSize) + " bytes), " +
               (o.protocols.initrdDelivered ? "handed over through LoadFile2" : "never loaded"),
           joined)
        .Field("file", o.initrdFile)
        .Field("size", o.protocols.initrdSize)
        .Field("delivered", o.protocols.initrdDelivered);
  ReportSection &serial = section("serial_output", "serial output", o.serialOutput.size());
  for (const std::string &line : o.serialOutput) serial.Add(line);
  // What a person would see on the screen at the end, cursor moves and clears applied.
  ReportSection &screen = section("screen",
                                  "screen (" + std::to_string(emu::ConsoleComponent::kColumns) + "x" +
                                      std::to_string(emu::ConsoleComponent::kRows) + ", cursor at column " +
                                      std::to_string(o.cursorColumn) + ", row " + std::to_string(o.cursorRow) + ")",
                                  0);
  screen.count.reset();
  screen.Field("columns", emu::ConsoleComponent::kColumns)
      .Field("rows", emu::ConsoleComponent::kRows)
      .Field("cursor_column", o.cursorColumn)
      .Field("cursor_row", o.cursorRow);
  for (const std::string &row : o.screen) screen.Add("|" + row + "|").Field("line", row);
  if (printTrace) {
    ReportSection &trace = section("trace", "trace", 0);
    trace.count.reset();
    for (const emu::TraceEntry &e : o.trace) trace.Add(emu::TraceLog::Line(e)).fields = TraceJson(e);
  }
  return r;
}

void RenderRunReport(const AppRunOutcome &o, bool printTrace, std::ostream &out) {
  out << "\n\n";
  RenderText(BuildRunReport(o, printTrace), out);
}

}  // namespace dxe_emu

#include "emulator/report/RunReport.h"

#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "emulator/components/console/Console.h"
#include "emulator/core/Emulator.h"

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

void RenderRunReport(const AppRunOutcome &o, bool printTrace, std::ostream &out) {
  out << "\n\ndxe-emu run report\n";
  out << "application: " << o.image << "\n";
  out << "LoadImage: " << emu::StatusName(o.loaded);
  if (!o.loadError.empty()) out << " (" << o.loadError << ")";
  out << "\n";
  if (!o.seenDevice.empty()) out << o.seenDevice << "\n";
  if (!o.seenOptions.empty()) out << o.seenOptions << "\n";
  out << "ended: ";
  if (EFI_ERROR(o.loaded)) {
    out << "not started";
  } else if (o.exit == emu::GuardExit::Halt) {
    out << "the platform halted";
    if (!o.halt.empty()) out << " (" << o.halt << ")";
  } else if (o.exit == emu::GuardExit::Reset) {
    out << ResetEnding(o.reset) << " (the run ends)";
  } else if (o.exit == emu::GuardExit::ExitBootServices) {
    out << "ExitBootServices (the run ends there)";
  } else if (o.exit == emu::GuardExit::ImageExit) {
    out << "Exit, status " << emu::StatusName(o.started);
  } else {
    out << "returned, status " << emu::StatusName(o.started);
  }
  out << "\n";
  if (!o.endedInNested.empty()) out << "  in " << o.endedInNested << ", an image the application started\n";
  if (o.keyWaitEnd) out << "  every key was read and the application waits for another: its end (exit status 0)\n";
  if (o.exitDataSize) {
    out << "exit data (" << *o.exitDataSize << " bytes): ";
    if (o.exitDataText) out << *o.exitDataText << "\n";
    else out << "not in a pool block, not read\n";
  }
  out << "rule violations (" << o.violations.size() << "):\n";
  for (const std::string &v : o.violations) out << "  " << v << "\n";
  out << o.pcrLines;

  std::map<std::string, size_t> used;
  std::set<std::string> unsupported;
  std::map<std::string, size_t> failed;    // "Service -> status"
  std::map<std::string, size_t> notFound;  // "Service protocol"
  for (const emu::TraceEntry &e : o.trace) {
    if (e.Kind == emu::kind::Reset && e.Text.starts_with("ResetSystem ")) ++used["ResetSystem"];
    if (e.Kind != emu::kind::Boot && e.Kind != emu::kind::Runtime && e.Kind != emu::kind::Variable) continue;
    const auto [name, result] = ServiceAndResult(e.Text);
    ++used[name];
    if (result == "EFI_UNSUPPORTED") unsupported.insert(name);
    if (!result.empty() && result != "EFI_SUCCESS") ++failed[name + " -> " + result];
    const std::string protocol = ProtocolMissed(name, result, e.Text);
    if (!protocol.empty()) ++notFound[name + " " + protocol];
  }
  out << "services used (" << used.size() << "):\n";
  for (const auto &[name, count] : used) out << "  " << name << " x" << count << "\n";
  out << "services answered EFI_UNSUPPORTED (" << unsupported.size() << "):\n";
  for (const std::string &name : unsupported) out << "  " << name << "\n";
  out << "calls that failed (" << failed.size() << "):\n";
  for (const auto &[call, count] : failed) out << "  " << call << " x" << count << "\n";
  out << "protocols not found (" << notFound.size() << "):\n";
  for (const auto &[call, count] : notFound) out << "  " << call << " x" << count << "\n";
  out << "console calls (" << o.consoleCalls.size() << "):\n";
  for (const auto &[member, count] : o.consoleCalls) out << "  " << member << " x" << count << "\n";
  out << "file system calls (" << o.fileCalls.size() << "):\n";
  for (const auto &[member, count] : o.fileCalls) out << "  " << member << " x" << count << "\n";
  out << "platform protocol calls (" << o.protocols.calls.size() << "):\n";
  for (const auto &[member, count] : o.protocols.calls) out << "  " << member << " x" << count << "\n";
  out << "rng seed: " << o.protocols.rngSeed << "\n";
  // The ranges the application changed, then what carries attributes at the end.
  out << "memory attributes set (" << o.protocols.attributeChanges.size() << "):\n";
  for (const emu::MemoryAttributeComponent::AttributeChange &c : o.protocols.attributeChanges)
    out << "  " << c.member << " " << PageRange(c.base, c.length) << " "
        << emu::MemoryAttributeComponent::AttributeText(c.attributes) << " (memory of " << c.owner << ")"
        << (c.given ? ", access given back to the platform's own code" : "") << "\n";
  out << "memory attributes at the end (" << o.protocols.attributeRanges.size() << "):\n";
  for (const emu::MemoryAttributeComponent::Range &r : o.protocols.attributeRanges)
    out << "  " << PageRange(r.base, r.length) << " " << emu::MemoryAttributeComponent::AttributeText(r.attributes)
        << " (memory of " << r.owner << ")" << (r.given ? ", access given back to the platform's own code" : "")
        << "\n";
  if (!o.initrdFile.empty())
    out << "initrd: " << o.initrdFile << " (" << o.protocols.initrdSize << " bytes), "
        << (o.protocols.initrdDelivered ? "handed over through LoadFile2" : "never loaded") << "\n";
  out << "serial output (" << o.serialOutput.size() << "):\n";
  for (const std::string &line : o.serialOutput) out << "  " << line << "\n";
  // What a person would see on the screen at the end, cursor moves and clears applied.
  out << "screen (" << emu::ConsoleComponent::kColumns << "x" << emu::ConsoleComponent::kRows << ", cursor at column "
      << o.cursorColumn << ", row " << o.cursorRow << "):\n";
  for (const std::string &row : o.screen) out << "  |" << row << "|\n";
  if (printTrace) {
    out << "trace:\n";
    for (const emu::TraceEntry &e : o.trace)
      out << "  [" << e.Sequence << "] t=" << e.TimeNs / 1000 << "us " << e.Kind << ": " << e.Text << "\n";
  }
}

}  // namespace dxe_emu

#include "emulator/report/BootOutputs.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "emulator/components/tpm/Tpm.h"

namespace dxe_emu {
namespace {

using json = nlohmann::ordered_json;

constexpr int kProcessId = 1;

bool WriteBytes(const std::filesystem::path &file, const void *data, size_t size, std::string *problem) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    *problem = "cannot write " + file.string();
    return false;
  }
  return true;
}

// Virtual nanoseconds as the microseconds of the trace format (fractions kept).
double Microseconds(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

}  // namespace

bool CheckOutputFile(const std::filesystem::path &file, std::string *problem) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    *problem = "cannot write " + file.string() + " (a folder)";
    return false;
  }
  errno = 0;
  std::ofstream probe(file, std::ios::binary | std::ios::app);
  if (!probe) {
    *problem = "cannot write " + file.string() + (errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : "");
    return false;
  }
  return true;
}

bool WriteTpmLogFile(const std::filesystem::path &file, std::string *problem) {
  const emu::Tpm *tpm = emu::Tpm::Current();
  const std::vector<uint8_t> log = tpm ? tpm->CryptoAgileLog() : emu::Tpm::CryptoAgileLog({});
  return WriteBytes(file, log.data(), log.size(), problem);
}

bool WriteTimelineFile(emu::Emulator &emu, uint64_t bootNs, const std::filesystem::path &file, std::string *problem) {
  const emu::TimelineLog &timeline = emu.Timeline();
  // The platform is thread 1, the images follow in the order they first appear.
  std::map<EFI_HANDLE, int> tids{{nullptr, 1}};
  std::vector<EFI_HANDLE> tracks{nullptr};  // in thread order
  for (EFI_HANDLE track : timeline.Tracks())
    if (tids.emplace(track, static_cast<int>(tracks.size()) + 1).second) tracks.push_back(track);

  json events = json::array();
  events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", kProcessId}, {"tid", 1},
                    {"args", {{"name", "dxe-emu boot"}}}});
  for (EFI_HANDLE track : tracks) {
    const int tid = tids[track];
    events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", kProcessId}, {"tid", tid},
                      {"args", {{"name", emu.OwnerName(track)}}}});
    events.push_back({{"name", "thread_sort_index"}, {"ph", "M"}, {"pid", kProcessId}, {"tid", tid},
                      {"args", {{"sort_index", tid}}}});
  }
  for (const emu::TimelineSpan &span : timeline.Spans())
    events.push_back({{"name", span.Name}, {"cat", span.Category}, {"ph", "X"}, {"ts", Microseconds(span.StartNs)},
                      {"dur", Microseconds(span.EndNs - span.StartNs)}, {"pid", kProcessId}, {"tid", tids[span.Track]}});
  for (const emu::TimelineInstant &instant : timeline.Instants())
    events.push_back({{"name", instant.Name}, {"cat", instant.Category}, {"ph", "i"}, {"s", "t"},
                      {"ts", Microseconds(instant.TimeNs)}, {"pid", kProcessId}, {"tid", tids[instant.Track]}});
  const json document = {{"traceEvents", events},
                         {"displayTimeUnit", "ns"},
                         {"otherData", {{"clock", "virtual"}, {"bootVirtualTimeUs", Microseconds(bootNs)}}}};
  const std::string text = document.dump(1) + "\n";
  return WriteBytes(file, text.data(), text.size(), problem);
}

}  // namespace dxe_emu

/*
 * Decides which drivers of a firmware volume can run and starts them in dependency order. Load
 * turns the volume's driver files into entries, Dispatch picks ready entries and hands them to
 * Start, and Start loads each through the image loader and records the result; Outcome then
 * explains the entries that were not started. All of them share entries_ and out_, which Load
 * resets, while host entries stay registered from one Load to the next. Load must come before
 * Dispatch, which otherwise does nothing, and a host entry must be set before its file starts.
 */
#include "emulator/components/dispatcher/Dispatcher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Uefi/DevicePath.h"
#include "emulator/core/Emulator.h"

namespace emu {
namespace {

// EFI_GUID is 16 bytes without padding, so comparing memory compares the values.
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string At(const std::string &label, size_t offset) {
  char text[32];
  std::snprintf(text, sizeof text, " offset 0x%zX: ", offset);
  return label + text;
}

// The UCS-2 name of a user-interface section as ASCII (other characters as '?').
std::string UiName(std::span<const uint8_t> data) {
  // Characters are put together from two bytes, low byte first, so the section data needs no
  // alignment: 41 00 gives 'A', while E9 00 gives '?'. Reading ends at a zero character, and an
  // odd last byte is ignored.
  std::string name;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t c = char16_t(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    name += c < 0x80 && c >= 0x20 ? char(c) : '?';
  }
  return name;
}

// Replaces the volume path's end node with a file node and a new end node. The volume path must
// end in a 4-byte end node; a 24-byte one becomes 24 - 4 + 20 + 4 = 44 bytes.
std::vector<uint8_t> FilePath(const std::vector<uint8_t> &volumePath, const EFI_GUID &file) {
  std::vector<uint8_t> path(volumePath.begin(), volumePath.end() - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH node{};
  node.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {sizeof node, 0}};
  node.FvFileName = file;
  const auto *bytes = reinterpret_cast<const uint8_t *>(&node);
  path.insert(path.end(), bytes, bytes + sizeof node);
  const EFI_DEVICE_PATH_PROTOCOL end{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  bytes = reinterpret_cast<const uint8_t *>(&end);
  path.insert(path.end(), bytes, bytes + sizeof end);
  return path;
}

}  // namespace

void Dispatcher::SetHostEntry(const EFI_GUID &file, HostEntry entry, std::vector<uint8_t> packageList) {
  hosts_.push_back({file, std::move(entry), std::move(packageList)});
}

// Looks through the handles as they are at the moment of the call and keeps no result, so a
// protocol installed by the driver just started counts in the next evaluation.
bool Dispatcher::Installed(const EFI_GUID &protocol) const {
  for (EFI_HANDLE handle : emu_.Handles())
    for (const EFI_GUID &g : emu_.ProtocolsOn(handle))
      if (SameGuid(g, protocol)) return true;
  return false;
}

// Prefers the name of a driver in the loaded volume, so that BEFORE and AFTER targets read as
// files; other GUIDs go to GuidName.
std::string Dispatcher::NameOf(const EFI_GUID &guid) const {
  for (const Entry &e : entries_)
    if (SameGuid(e.File, guid)) return e.Name;
  return GuidName(guid);
}

void Dispatcher::Load(const FirmwareVolumeImage &volume, const std::string &label) {
  volume_ = &volume;
  entries_.clear();
  out_ = {};
  passes_ = 0;
  const ffs2::Volume &parsed = volume.Parsed();
  const std::span<const uint8_t> bytes = volume.Bytes();
  for (const ffs2::Problem &p : parsed.Problems) out_.Problems.push_back(At(label, p.Offset) + p.What);

  for (const ffs2::File &file : parsed.Files) {
    if (file.Type != EFI_FV_FILETYPE_DRIVER) continue;
    // The GUID text serves as the name until a user-interface section replaces it.
    Entry e{ffs2::GuidText(file.Name), file.Name, {}, State::Waiting};
    const ffs2::Section *depexSection = nullptr;
    bool pe32 = false;
    for (const ffs2::Section &s : file.Sections) {
      if (s.Type == EFI_SECTION_USER_INTERFACE) e.Name = UiName(bytes.subspan(s.DataOffset, s.DataSize));
      // The first dependency section counts and later ones are ignored, whereas a later
      // user-interface section overrides an earlier one.
      if (s.Type == EFI_SECTION_DXE_DEPEX && depexSection == nullptr) depexSection = &s;
      pe32 |= s.Type == EFI_SECTION_PE32;
    }
    const std::string what = "file " + ffs2::GuidText(file.Name) + " (" + e.Name + "): ";
    if (!pe32) {
      out_.Problems.push_back(At(label, file.Offset) + what + "no PE32 section; not dispatched");
      continue;
    }
    // Without an expression a driver would wait for every architectural protocol, which this
    // platform does not all provide: such a file is named and left alone.
    if (depexSection == nullptr) {
      out_.Problems.push_back(At(label, file.Offset) + what + "no DXE_DEPEX section; not dispatched");
      continue;
    }
    size_t errorOffset = 0;
    std::string error;
    if (!depex::Parse(bytes.subspan(depexSection->DataOffset, depexSection->DataSize), &e.Expression, &errorOffset,
                      &error)) {
      // The parser's error offset is relative to the expression, so the section's data offset is
      // added to name a place in the volume: 0x200 and 5 are reported as 0x205.
      out_.Problems.push_back(At(label, depexSection->DataOffset + errorOffset) + what + "dependency expression: " +
                              error + "; not dispatched");
      continue;
    }
    // Both Dispatch and Start take only Waiting entries, so a file in this state is not started
    // and ends up in NeverReady.
    if (e.Expression.ScheduleOnRequest) e.Is = State::Unrequested;
    entries_.push_back(std::move(e));
  }
}

void Dispatcher::Start(size_t index) {
  // Marked before the recursion below, so files that name each other in BEFORE or AFTER
  // expressions cannot start one another endlessly.
  entries_[index].Is = State::Started;
  auto ordered = [&](depex::Order order) {
    for (size_t j = 0; j < entries_.size() && !out_.Halted; ++j)
      if (entries_[j].Is == State::Waiting && entries_[j].Expression.Ordering == order &&
          SameGuid(entries_[j].Expression.Target, entries_[index].File))
        Start(j);
  };
  // If A is BEFORE B and C is AFTER B, starting B records A, B, C. Each of them goes through Start
  // itself and so brings its own neighbours along.
  ordered(depex::Order::Before);
  if (out_.Halted) return;
  const Entry &e = entries_[index];
  const depex::Namer name = [this](const EFI_GUID &guid) { return NameOf(guid); };
  DispatchedDriver d{e.Name, e.File, depex::Text(e.Expression, name), {}, {}, passes_};
  std::vector<uint8_t> path = FilePath(volume_->DevicePath(), e.File);
  const Host *host = nullptr;
  // There is no early exit, so the host entry registered last for a file wins.
  for (const Host &h : hosts_)
    if (SameGuid(h.File, e.File)) host = &h;
  d.Result = loader_.LoadAndStartFromVolume(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), e.Name,
                                            host ? host->Entry : HostEntry{},
                                            host ? std::span<const uint8_t>(host->PackageList) : std::span<const uint8_t>{});
  // A null handle means that the image was not loaded. The error text is fetched at once, before
  // the AFTER files use the same loader.
  if (d.Result.Handle == nullptr) d.Problem = loader_.LastError();
  // A halt or reset ends everything: the recursion, the current pass and later passes stop until
  // Load clears the flag.
  out_.Halted = d.Result.Exit == GuardExit::Halt || d.Result.Exit == GuardExit::Reset;
  out_.Dispatched.push_back(std::move(d));
  if (!out_.Halted) ordered(depex::Order::After);
}

size_t Dispatcher::Dispatch() {
  if (volume_ == nullptr || out_.Halted) return 0;
  ++passes_;
  // The return value is the growth of this list, so it includes files brought along by BEFORE and
  // AFTER and files the loader refused.
  const size_t before = out_.Dispatched.size();
  const depex::Installed installed = [this](const EFI_GUID &protocol) { return Installed(protocol); };
  for (bool progressed = true; progressed && !out_.Halted;) {
    progressed = false;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry &e = entries_[i];
      // BEFORE and AFTER files are passed over here, because they start only together with their
      // target.
      if (e.Is != State::Waiting || e.Expression.Ordering != depex::Order::None) continue;
      if (!depex::Evaluate(e.Expression, installed)) continue;
      // Turns a Waiting entry into a Started one, so the outer loop ends after at most as many
      // rounds as there are entries.
      Start(i);
      progressed = true;  // what it installed may make earlier files ready: look again from the first
      break;
    }
  }
  return out_.Dispatched.size() - before;
}

// Works on a copy of the results, so calling it changes nothing and it can be repeated between
// passes. The failing parts are judged against the protocols installed now and may differ from one
// call to the next.
DispatchOutcome Dispatcher::Outcome() const {
  DispatchOutcome out = out_;
  const depex::Installed installed = [this](const EFI_GUID &protocol) { return Installed(protocol); };
  const depex::Namer name = [this](const EFI_GUID &guid) { return NameOf(guid); };
  for (const Entry &e : entries_) {
    if (e.Is == State::Started) continue;
    std::string failing;
    if (e.Is == State::Unrequested) {
      failing = "SOR: no request to schedule it came";
    } else if (e.Expression.Ordering != depex::Order::None) {
      // Tells a target that is in the volume but did not start from one that has no entry, such as
      // a file Load rejected.
      const bool present = std::any_of(entries_.begin(), entries_.end(),
                                       [&](const Entry &o) { return SameGuid(o.File, e.Expression.Target); });
      failing = depex::Text(e.Expression, name) + ": " + (present ? "that file was never started" : "no such file");
    } else {
      failing = depex::FailingPart(e.Expression, installed, name);
    }
    out.NeverReady.push_back({e.Name, e.File, depex::Text(e.Expression, name), failing});
  }
  return out;
}

DispatchOutcome Dispatcher::Run(const FirmwareVolumeImage &volume, const std::string &label) {
  Load(volume, label);
  Dispatch();
  return Outcome();
}

}  // namespace emu

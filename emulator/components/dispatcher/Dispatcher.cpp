#include "emulator/components/dispatcher/Dispatcher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Protocol/Security2Arch.h"
#include "Protocol/SecurityArch.h"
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

std::string Key(const EFI_GUID &guid) { return std::string(reinterpret_cast<const char *>(&guid), sizeof guid); }

// The DXE architectural protocols: a driver file without a DXE_DEPEX section depends on them all.
struct ArchitecturalProtocol {
  const char *Name;
  EFI_GUID Guid;
};
constexpr ArchitecturalProtocol kArchitectural[] = {
    {"EFI_BDS_ARCH_PROTOCOL", EFI_GUID_VALUE(0x665E3FF6, 0x46CC, 0x11D4, 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D)},
    {"EFI_CPU_ARCH_PROTOCOL", EFI_GUID_VALUE(0x26BACCB1, 0x6F42, 0x11D4, 0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81)},
    {"EFI_METRONOME_ARCH_PROTOCOL",
     EFI_GUID_VALUE(0x26BACCB2, 0x6F42, 0x11D4, 0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81)},
    {"EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL",
     EFI_GUID_VALUE(0x1DA97072, 0xBDDC, 0x4B30, 0x99, 0xF1, 0x72, 0xA0, 0xB5, 0x6F, 0xFF, 0x2A)},
    {"EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL",
     EFI_GUID_VALUE(0x27CFAC87, 0x46CC, 0x11D4, 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D)},
    {"EFI_RESET_ARCH_PROTOCOL", EFI_GUID_VALUE(0x27CFAC88, 0x46CC, 0x11D4, 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D)},
    {"EFI_RUNTIME_ARCH_PROTOCOL",
     EFI_GUID_VALUE(0xB7DFB4E1, 0x052F, 0x449F, 0x87, 0xBE, 0x98, 0x18, 0xFC, 0x91, 0xB7, 0x33)},
    {"EFI_SECURITY_ARCH_PROTOCOL", EFI_SECURITY_ARCH_PROTOCOL_GUID},
    {"EFI_SECURITY2_ARCH_PROTOCOL", EFI_SECURITY2_ARCH_PROTOCOL_GUID},
    {"EFI_TIMER_ARCH_PROTOCOL", EFI_GUID_VALUE(0x26BACCB3, 0x6F42, 0x11D4, 0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81)},
    {"EFI_VARIABLE_ARCH_PROTOCOL",
     EFI_GUID_VALUE(0x1E5668E2, 0x8481, 0x11D4, 0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81)},
    {"EFI_VARIABLE_WRITE_ARCH_PROTOCOL",
     EFI_GUID_VALUE(0x6441F818, 0x6362, 0x4E44, 0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53)},
    {"EFI_CAPSULE_ARCH_PROTOCOL",
     EFI_GUID_VALUE(0x5053697E, 0x2CBC, 0x4819, 0x90, 0xD9, 0x05, 0x80, 0xDE, 0xEE, 0x57, 0x54)},
    {"EFI_WATCHDOG_TIMER_ARCH_PROTOCOL",
     EFI_GUID_VALUE(0x665E3FF5, 0x46CC, 0x11D4, 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D)},
};

// PUSH of each architectural protocol, ANDed, as the expression of a file without one.
depex::Expression EveryArchitecturalProtocol() {
  std::vector<uint8_t> program;
  for (const ArchitecturalProtocol &p : kArchitectural) {
    RegisterGuidName(p.Guid, p.Name);
    program.push_back(EFI_DEP_PUSH);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&p.Guid);
    program.insert(program.end(), bytes, bytes + sizeof p.Guid);
    if (&p != &kArchitectural[0]) program.push_back(EFI_DEP_AND);
  }
  program.push_back(EFI_DEP_END);
  depex::Expression e;
  size_t at = 0;
  std::string error;
  depex::Parse(program, &e, &at, &error);
  return e;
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

size_t Dispatcher::IndexOf(const EFI_GUID &file) const {
  const auto found = byFile_.find(Key(file));
  return found != byFile_.end() ? found->second : entries_.size();
}

std::string Dispatcher::NameOf(const EFI_GUID &guid) const {
  const size_t index = IndexOf(guid);
  return index < entries_.size() ? entries_[index].Name : GuidName(guid);
}

std::string Dispatcher::DepexText(const Entry &e) const {
  if (e.Implicit) return "no DXE_DEPEX section: every architectural protocol";
  return depex::Text(e.Expression, [this](const EFI_GUID &guid) { return NameOf(guid); });
}

void Dispatcher::Load(const FirmwareVolumeImage &volume, const std::string &label) {
  volume_ = &volume;
  entries_.clear();
  byFile_.clear();
  out_ = {};
  passes_ = 0;
  const ffs2::Volume &parsed = volume.Parsed();
  const std::span<const uint8_t> bytes = volume.Bytes();
  for (const ffs2::Problem &p : parsed.Problems) out_.Problems.push_back(At(label, p.Offset) + p.What);

  for (const ffs2::File &file : parsed.Files) {
    // A combined PEIM/driver file is a DXE driver too (the PEI phase took its PEIM side).
    if (file.Type != EFI_FV_FILETYPE_DRIVER && file.Type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) continue;
    Entry e{ffs2::GuidText(file.Name), file.Name, {}, State::Waiting, false, {}, {}};
    const ffs2::Section *depexSection = nullptr;
    bool pe32 = false;
    for (const ffs2::Section &s : file.Sections) {
      if (s.Type == EFI_SECTION_USER_INTERFACE) e.Name = UiName(bytes.subspan(s.DataOffset, s.DataSize));
      if (s.Type == EFI_SECTION_DXE_DEPEX && depexSection == nullptr) depexSection = &s;
      pe32 |= s.Type == EFI_SECTION_PE32;
    }
    const std::string what = "file " + ffs2::GuidText(file.Name) + " (" + e.Name + "): ";
    if (!pe32) {
      out_.Problems.push_back(At(label, file.Offset) + what + "no PE32 section; not dispatched");
      continue;
    }
    if (depexSection == nullptr) {
      // Without an expression a driver waits for every architectural protocol, which this
      // platform does not all provide: it is listed among the drivers never ready.
      e.Expression = EveryArchitecturalProtocol();
      e.Implicit = true;
    } else {
      size_t errorOffset = 0;
      std::string error;
      if (!depex::Parse(bytes.subspan(depexSection->DataOffset, depexSection->DataSize), &e.Expression, &errorOffset,
                        &error)) {
        out_.Problems.push_back(At(label, depexSection->DataOffset + errorOffset) + what + "dependency expression: " +
                                error + "; not dispatched");
        continue;
      }
    }
    if (e.Expression.ScheduleOnRequest) e.Is = State::Unrequested;
    byFile_.emplace(Key(e.File), entries_.size());
    entries_.push_back(std::move(e));
  }
  // Each file's BEFORE and AFTER followers, in volume order, so that a start finds them at once.
  for (size_t i = 0; i < entries_.size(); ++i) {
    const depex::Expression &x = entries_[i].Expression;
    if (x.Ordering == depex::Order::None) continue;
    const size_t target = IndexOf(x.Target);
    if (target == entries_.size()) continue;
    (x.Ordering == depex::Order::Before ? entries_[target].Before : entries_[target].After).push_back(i);
  }
}

void Dispatcher::LoadAndStart(size_t index) {
  const Entry &e = entries_[index];
  DispatchedDriver d{e.Name, e.File, DepexText(e), {}, {}, passes_};
  std::vector<uint8_t> path = FilePath(volume_->DevicePath(), e.File);
  const Host *host = nullptr;
  for (const Host &h : hosts_)
    if (SameGuid(h.File, e.File)) host = &h;
  d.Result = loader_.LoadAndStartFromVolume(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), e.Name,
                                            host ? host->Entry : HostEntry{},
                                            host ? std::span<const uint8_t>(host->PackageList) : std::span<const uint8_t>{});
  if (d.Result.Handle == nullptr) d.Problem = loader_.LastError();
  out_.Halted = d.Result.Exit == GuardExit::Halt || d.Result.Exit == GuardExit::Reset;
  out_.Dispatched.push_back(std::move(d));
}

void Dispatcher::Start(size_t index) {
  // One frame per file being started: first the files that go BEFORE it, one by one, then the
  // file itself, then those that go AFTER it; a follower gets a frame of its own above.
  struct Frame {
    size_t Index;
    size_t Next = 0;        // the next of its BEFORE followers, then of its AFTER followers
    bool Loaded = false;
  };
  std::vector<Frame> frames;
  auto open = [&](size_t i) {
    entries_[i].Is = State::Started;
    frames.push_back({i});
  };
  open(index);
  while (!frames.empty() && !out_.Halted) {
    Frame &f = frames.back();
    const Entry &e = entries_[f.Index];
    const std::vector<size_t> &followers = f.Loaded ? e.After : e.Before;
    if (f.Next < followers.size()) {
      const size_t j = followers[f.Next++];
      if (entries_[j].Is == State::Waiting) open(j);
      continue;
    }
    if (f.Loaded) {
      frames.pop_back();
      continue;
    }
    f.Loaded = true;
    f.Next = 0;
    LoadAndStart(f.Index);
  }
}

size_t Dispatcher::Dispatch() {
  if (volume_ == nullptr || out_.Halted) return 0;
  ++passes_;
  const size_t before = out_.Dispatched.size();
  const depex::Installed installed = [this](const EFI_GUID &protocol) { return Installed(protocol); };
  for (bool progressed = true; progressed;) {
    progressed = false;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry &e = entries_[i];
      if (e.Is != State::Waiting || e.Expression.Ordering != depex::Order::None) continue;
      if (!depex::Evaluate(e.Expression, installed)) continue;
      Start(i);
      // What it installed may make earlier files ready: look again from the first, unless the
      // platform has halted or reset.
      progressed = !out_.Halted;
      break;
    }
  }
  return out_.Dispatched.size() - before;
}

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
      const bool present = IndexOf(e.Expression.Target) < entries_.size();
      failing = depex::Text(e.Expression, name) + ": " + (present ? "that file was never started" : "no such file");
    } else {
      failing = depex::FailingPart(e.Expression, installed, name);
    }
    out.NeverReady.push_back({e.Name, e.File, DepexText(e), failing});
  }
  return out;
}

DispatchOutcome Dispatcher::Run(const FirmwareVolumeImage &volume, const std::string &label) {
  Load(volume, label);
  Dispatch();
  return Outcome();
}

}  // namespace emu

// The ordered trace of everything that happens on the emulated platform. Tests assert on it and
// dxe-emu prints it. Every entry carries a kind (a short lower-case word) and a free text.
#pragma once
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace emu {

// Kinds the core itself records; other components add their own (any short word will do).
namespace kind {
inline constexpr std::string_view Boot = "boot";               // boot-service call: "Name args -> Status"
inline constexpr std::string_view Runtime = "runtime";         // runtime call other than variables
inline constexpr std::string_view Variable = "variable";       // GetVariable/SetVariable/GetNextVariableName
inline constexpr std::string_view ConfigTable = "config-table";  // "add|replace|delete <guid> ..."
inline constexpr std::string_view StatusCode = "status-code";  // status code recorder
inline constexpr std::string_view PortWrite = "port";          // I/O port writes (bus)
inline constexpr std::string_view UnclaimedRead = "unclaimed-read";  // port or MMIO reads no device answered (bus)
inline constexpr std::string_view UnclaimedWrite = "unclaimed-write";  // MMIO writes no device took (bus)
inline constexpr std::string_view Event = "event";             // event group signals from the platform
inline constexpr std::string_view Image = "image";             // image start/exit (core and loader)
inline constexpr std::string_view Halt = "halt";               // platform halt (hlt, dead loop, deadlock)
inline constexpr std::string_view Reset = "reset";             // ResetSystem
inline constexpr std::string_view Fault = "fault";             // an injected fault was hit
inline constexpr std::string_view Violation = "violation";     // a caller broke a service rule (TPL etc.)
inline constexpr std::string_view Note = "note";               // anything else
}  // namespace kind

// One value of an entry as the recording code had it apart, before it wrote the text: a name
// (service, status, image, port ...) and a string, a whole number or a boolean.
struct TraceField {
  std::string Name;
  std::variant<std::string, uint64_t, bool> Value;
};

struct TraceEntry {
  uint64_t Sequence;  // 0, 1, 2, ... in recording order
  uint64_t TimeNs;    // virtual clock at recording
  std::string Kind;
  std::string Text;
  std::string Driver;  // the image whose call it was (empty: the platform's own code)
  std::vector<TraceField> Fields;  // the same happening as named values (empty: the text only)

  // Sets (or replaces) one field.
  void Set(std::string_view name, std::string value);
  void Set(std::string_view name, const char* value) { Set(name, std::string(value)); }
  void Set(std::string_view name, bool value);
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  void Set(std::string_view name, T value) {
    SetNumber(name, static_cast<uint64_t>(value));
  }
  // The field of this name, or nullptr.
  const TraceField* Field(std::string_view name) const;

 private:
  void SetNumber(std::string_view name, uint64_t value);
  TraceField& Slot(std::string_view name);
};

class TraceLog {
 public:
  void Add(std::string_view kind, std::string text);
  // With named values beside the text.
  void Add(std::string_view kind, std::string text, std::vector<TraceField> fields);
  // The entry last added (nullptr when recording is off or nothing was added), to set its fields.
  TraceEntry* Last() { return enabled_ && !entries_.empty() ? &entries_.back() : nullptr; }
  // An entry by its index in Entries(), to complete it after the call it records returns.
  TraceEntry* At(size_t index) { return index < entries_.size() ? &entries_[index] : nullptr; }
  const std::vector<TraceEntry>& Entries() const { return entries_; }
  // Entries of one kind, in order.
  std::vector<TraceEntry> Filter(std::string_view kind) const;
  // Entries of one kind whose text contains `needle` (empty needle: all of that kind).
  std::vector<TraceEntry> Find(std::string_view kind, std::string_view needle = {}) const;
  size_t Count(std::string_view kind, std::string_view needle = {}) const;
  bool Contains(std::string_view kind, std::string_view needle = {}) const { return Count(kind, needle) != 0; }
  // One line per entry: "[seq] t=<us>us kind: text".
  void Print(std::ostream& out) const;
  static std::string Line(const TraceEntry& entry);
  std::string ToString() const;
  void Clear() { entries_.clear(); }
  // Recording can be switched off (benchmarks); Add is then a no-op. On by default.
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool Enabled() const { return enabled_; }

  // Set by the emulator so entries carry the virtual time.
  void SetClock(const uint64_t* nowNs) { clock_ = nowNs; }
  // Set by the emulator so entries carry the image running when they were recorded.
  void SetDriverSource(std::function<std::string()> source) { driver_ = std::move(source); }

 private:
  std::vector<TraceEntry> entries_;
  uint64_t next_ = 0;
  bool enabled_ = true;
  const uint64_t* clock_ = nullptr;
  std::function<std::string()> driver_;
};

}  // namespace emu

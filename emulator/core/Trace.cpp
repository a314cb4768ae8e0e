// The ordered trace.
#include "emulator/core/Trace.h"

#include <cstdio>
#include <ostream>
#include <sstream>

namespace emu {

void TraceLog::Add(std::string_view kind, std::string text) { Add(kind, std::move(text), {}); }

void TraceLog::Add(std::string_view kind, std::string text, std::vector<TraceField> fields) {
  if (!enabled_) return;
  entries_.push_back(TraceEntry{next_++, clock_ ? *clock_ : 0, std::string(kind), std::move(text),
                                driver_ ? driver_() : std::string(), std::move(fields)});
}

TraceField& TraceEntry::Slot(std::string_view name) {
  for (TraceField& f : Fields)
    if (f.Name == name) return f;
  return Fields.emplace_back(TraceField{std::string(name), std::string()});
}

void TraceEntry::Set(std::string_view name, std::string value) { Slot(name).Value = std::move(value); }
void TraceEntry::Set(std::string_view name, bool value) { Slot(name).Value = value; }
void TraceEntry::SetNumber(std::string_view name, uint64_t value) { Slot(name).Value = value; }

const TraceField* TraceEntry::Field(std::string_view name) const {
  for (const TraceField& f : Fields)
    if (f.Name == name) return &f;
  return nullptr;
}

std::vector<TraceEntry> TraceLog::Filter(std::string_view kind) const { return Find(kind); }

std::vector<TraceEntry> TraceLog::Find(std::string_view kind, std::string_view needle) const {
  std::vector<TraceEntry> out;
  for (const auto& e : entries_)
    if (e.Kind == kind && (needle.empty() || e.Text.find(needle) != std::string::npos)) out.push_back(e);
  return out;
}

size_t TraceLog::Count(std::string_view kind, std::string_view needle) const {
  size_t n = 0;
  for (const auto& e : entries_)
    if (e.Kind == kind && (needle.empty() || e.Text.find(needle) != std::string::npos)) ++n;
  return n;
}

std::string TraceLog::Line(const TraceEntry& e) {
  char head[64];
  // Whole microseconds, rounded down: 1999 ns prints as t=1us. Two 20-digit numbers and the fixed
  // text need 49 bytes with the terminator, so head cannot overflow.
  std::snprintf(head, sizeof head, "[%llu] t=%lluus ", static_cast<unsigned long long>(e.Sequence),
                static_cast<unsigned long long>(e.TimeNs / 1000));
  return head + e.Kind + ": " + e.Text;
}

void TraceLog::Print(std::ostream& out) const {
  for (const auto& e : entries_) out << Line(e) << '\n';
}

std::string TraceLog::ToString() const {
  std::ostringstream out;
  Print(out);
  return out.str();
}

}  // namespace emu

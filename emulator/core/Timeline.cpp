// Spans of virtual time per image.
#include "emulator/core/Timeline.h"

#include <algorithm>

namespace emu {

// Spans are only ever appended, so an index into spans_ serves as a lasting id. Begin pushes that
// id on a stack that End unwinds, while Add and AddWait store finished spans that bypass the
// stack. Both routes pass through Touch, which remembers the track's latest span for AddWait to
// extend.
void TimelineLog::Touch(EFI_HANDLE track, size_t span) {
  if (std::find(tracks_.begin(), tracks_.end(), track) == tracks_.end()) tracks_.push_back(track);
  last_[track] = span;
}

size_t TimelineLog::Begin(EFI_HANDLE track, std::string name, std::string_view category) {
  if (!enabled_) return timeline::kNone;
  const uint64_t now = Now();
  spans_.push_back(TimelineSpan{track, std::move(name), std::string(category), now, now, true});
  const size_t id = spans_.size() - 1;
  open_.push_back(id);
  Touch(track, id);
  return id;
}

void TimelineLog::End(size_t id) {
  // An id already closed by an outer End must stop here: it has left the stack, so the loop would
  // close every open span searching for it.
  if (id == timeline::kNone || id >= spans_.size() || !spans_[id].Open) return;
  const uint64_t now = Now();
  while (!open_.empty()) {
    const size_t top = open_.back();
    open_.pop_back();
    spans_[top].EndNs = now;
    spans_[top].Open = false;
    if (top == id) break;
  }
}

size_t TimelineLog::BeginCall(const void *interface, std::string_view name) {
  if (!enabled_ || !installer_) return timeline::kNone;
  EFI_HANDLE image = nullptr;
  if (!installer_(interface, &image) || !image) return timeline::kNone;
  return Begin(image, std::string(name), timeline::ProtocolCall);
}

void TimelineLog::Add(EFI_HANDLE track, std::string name, std::string_view category, uint64_t startNs,
                      uint64_t endNs) {
  if (!enabled_) return;
  spans_.push_back(TimelineSpan{track, std::move(name), std::string(category), startNs, std::max(startNs, endNs), false});
  Touch(track, spans_.size() - 1);
}

void TimelineLog::AddWait(EFI_HANDLE track, std::string name, std::string_view category, uint64_t startNs,
                          uint64_t endNs, uint64_t joinGapNs) {
  if (!enabled_) return;
  const auto last = last_.find(track);
  if (last != last_.end()) {
    TimelineSpan &span = spans_[last->second];
    // The order test comes first because the unsigned subtraction would wrap. With an end of 1000
    // and a gap of 200, a start of 1150 joins and 1300 opens a new span.
    if (!span.Open && span.Category == category && span.Name == name && span.EndNs <= startNs &&
        startNs - span.EndNs <= joinGapNs) {
      span.EndNs = std::max(span.EndNs, endNs);
      return;
    }
  }
  Add(track, std::move(name), category, startNs, endNs);
}

void TimelineLog::Instant(EFI_HANDLE track, std::string name, std::string_view category) {
  if (!enabled_) return;
  instants_.push_back(TimelineInstant{track, std::move(name), std::string(category), Now()});
  // last_ stays untouched, since it indexes spans_ and an instant has no entry there.
  if (std::find(tracks_.begin(), tracks_.end(), track) == tracks_.end()) tracks_.push_back(track);
}

void TimelineLog::CloseAll() {
  // Ending the outermost span pops everything above it too.
  if (!open_.empty()) End(open_.front());
}

EFI_HANDLE TimelineLog::Running(EFI_HANDLE owner) const {
  // A non-step span on the NULL track returns NULL, not owner.
  for (auto it = open_.rbegin(); it != open_.rend(); ++it)
    if (spans_[*it].Category != timeline::Step) return spans_[*it].Track;
  return owner;
}

}  // namespace emu

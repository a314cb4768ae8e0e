// Spans of virtual time per image, for a boot timeline: an image's entry, each notification
// function of its events, each call the platform makes into a protocol it installed, and each
// Stall and busy wait it makes; the platform (NULL track) has its own spans. Off by default:
// nothing is recorded until SetEnabled(true).
//
// Spans opened with Begin are closed with End; an End also closes the spans opened after it that
// were left open because a halt or an image's Exit unwound past their End. Every recording call
// is plain data, so the hooks hold nothing with a destructor across a call into an image.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Uefi/BaseTypes.h"

namespace emu {

namespace timeline {
inline constexpr std::string_view Step = "step";              // a boot step of the platform
inline constexpr std::string_view Entry = "entry";            // an image's entry point
inline constexpr std::string_view Notify = "notify";          // an event notification function
inline constexpr std::string_view ProtocolCall = "protocol";  // a call into an installed protocol
inline constexpr std::string_view Stall = "stall";            // Stall
inline constexpr std::string_view PmTimer = "pm-timer";       // a busy wait on the ACPI PM timer
inline constexpr size_t kNone = SIZE_MAX;                     // Begin when recording is off
}  // namespace timeline

struct TimelineSpan {
  EFI_HANDLE Track;  // the image (NULL: the platform)
  std::string Name;
  std::string Category;
  uint64_t StartNs;
  uint64_t EndNs;
  bool Open;
};

struct TimelineInstant {
  EFI_HANDLE Track;
  std::string Name;
  std::string Category;
  uint64_t TimeNs;
};

class TimelineLog {
 public:
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool Enabled() const { return enabled_; }

  // A span from now on `track`; returns its id for End (timeline::kNone when off).
  size_t Begin(EFI_HANDLE track, std::string name, std::string_view category);
  // Closes the span (and those opened after it) now.
  void End(size_t id);
  // A call into `interface`, on the track of the image that installed it; kNone (nothing
  // recorded) when the platform installed it or it is not installed.
  size_t BeginCall(const void *interface, std::string_view name);
  // A span already over.
  void Add(EFI_HANDLE track, std::string name, std::string_view category, uint64_t startNs, uint64_t endNs);
  // A piece of a busy wait: joined to the track's last span when that is a wait of the same name
  // that ended at most `joinGapNs` before `startNs` with nothing else recorded on the track since.
  void AddWait(EFI_HANDLE track, std::string name, std::string_view category, uint64_t startNs, uint64_t endNs,
               uint64_t joinGapNs);
  void Instant(EFI_HANDLE track, std::string name, std::string_view category);
  // Closes every span still open now (at the end of a boot).
  void CloseAll();

  // Whose code runs: the track of the innermost open span other than a boot step, else `owner`.
  EFI_HANDLE Running(EFI_HANDLE owner) const;

  const std::vector<TimelineSpan> &Spans() const { return spans_; }
  const std::vector<TimelineInstant> &Instants() const { return instants_; }
  // Tracks in the order they first appeared.
  const std::vector<EFI_HANDLE> &Tracks() const { return tracks_; }

  // Set by the emulator: the virtual clock, and who installed an interface (for BeginCall).
  void SetClock(const uint64_t *nowNs) { clock_ = nowNs; }
  void SetInstallerLookup(std::function<bool(const void *interface, EFI_HANDLE *installer)> lookup) {
    installer_ = std::move(lookup);
  }

 private:
  uint64_t Now() const { return clock_ ? *clock_ : 0; }
  void Touch(EFI_HANDLE track, size_t span);

  bool enabled_ = false;
  const uint64_t *clock_ = nullptr;
  std::function<bool(const void *, EFI_HANDLE *)> installer_;
  std::vector<TimelineSpan> spans_;
  std::vector<TimelineInstant> instants_;
  std::vector<size_t> open_;  // ids of open spans, innermost last
  std::vector<EFI_HANDLE> tracks_;
  std::unordered_map<EFI_HANDLE, size_t> last_;  // the span last recorded on each track
};

// Calls fn (a call through `interface`) as one protocol-call span of the image that installed it.
template <typename Fn>
auto TimedCall(TimelineLog &timeline, const void *interface, std::string_view name, Fn &&fn) {
  const size_t span = timeline.BeginCall(interface, name);
  auto result = fn();
  timeline.End(span);
  return result;
}

}  // namespace emu

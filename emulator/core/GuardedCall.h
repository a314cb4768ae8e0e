// Ending a running image call from below: a platform halt (hlt, CpuDeadLoop, a wait that can never
// end), a ResetSystem, or an image's Exit. The innermost GuardedCall returns how its call ended.
//
// The unwinding is a siglongjmp, so it is safe from a signal handler (the loader's trap handler)
// and restores the signal mask. Frames between the guard and the halt are not unwound: code
// inside `fn` must not keep objects with destructors alive across a call into an image.
#pragma once
#include <functional>

#include "Uefi/SystemTable.h"

namespace emu {

enum class GuardExit {
  Returned,   // fn returned normally
  Halt,       // PlatformHalt
  Reset,      // ResetSystem (the trace holds its type)
  ImageExit,  // UnwindGuard(GuardExit::ImageExit), used by the loader for gBS->Exit
  ExitBootServices,  // a run that cannot follow the caller past a successful ExitBootServices ends there
};

// Runs fn; returns true when it ended in any unwinding (halt, reset or image exit).
bool GuardedCall(const std::function<void()>& fn);
// Same, telling how it ended.
GuardExit GuardedCallEx(const std::function<void()>& fn);

// Records "halt" (kind::Halt, with `why` when given) and unwinds to the innermost guard.
// Without a guard the process aborts with a message (a halted platform cannot go on).
[[noreturn]] void PlatformHalt(const char* why = nullptr);
// Unwinds to the innermost guard without recording anything (the caller records).
[[noreturn]] void UnwindGuard(GuardExit why);
// Number of guards currently active.
int GuardDepth();

}  // namespace emu

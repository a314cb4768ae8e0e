// Guards for ending an image call from below (halt, reset, image exit), by siglongjmp.
#include "emulator/core/GuardedCall.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "emulator/core/State.h"

namespace emu {
namespace {

// Each guard lives in the stack frame of its GuardedCallEx, so nested calls form a linked stack
// through Previous, with no allocation. A guard is valid only while that frame is active.
struct Guard {
  sigjmp_buf Buffer;
  Guard* Previous;
};

Guard* gInnermost = nullptr;
int gDepth = 0;
GuardExit gReason = GuardExit::Returned;

}  // namespace

GuardExit GuardedCallEx(const std::function<void()>& fn) {
  Guard guard;
  guard.Previous = gInnermost;
  Emulator* emu = Emulator::Current();
  // These locals are set before sigsetjmp and never changed after it, so they still hold their
  // values when siglongjmp returns here.
  const EFI_TPL savedTpl = emu ? emu->CurrentTpl() : TPL_APPLICATION;
  const EFI_HANDLE savedOwner = emu ? emu->CurrentOwner() : nullptr;
  const int savedDepth = gDepth;
  gInnermost = &guard;
  ++gDepth;
  if (sigsetjmp(guard.Buffer, 1) == 0) {
    fn();
    gInnermost = guard.Previous;
    gDepth = savedDepth;
    return GuardExit::Returned;
  }
  // UnwindGuard already popped this guard.
  gDepth = savedDepth;
  // Copied out of the shared global first, so that a further unwinding during the restore could
  // not change the returned reason.
  const GuardExit why = gReason;
  if (Emulator::Current()) RestoreAfterUnwind(savedTpl, savedOwner, why);
  return why;
}

bool GuardedCall(const std::function<void()>& fn) { return GuardedCallEx(fn) != GuardExit::Returned; }

void UnwindGuard(GuardExit why) {
  Guard* guard = gInnermost;
  if (!guard) {
    std::fprintf(stderr, "emulator: the platform %s outside any guarded call\n",
                 why == GuardExit::Reset ? "was reset" : why == GuardExit::Halt ? "halted" : "unwound");
    std::abort();
  }
  // Popped before the jump, so the next unwinding reaches the outer guard and not this finished
  // one.
  gInnermost = guard->Previous;
  gReason = why;
  siglongjmp(guard->Buffer, 1);
}

void PlatformHalt(const char* why) {
  if (Emulator* emu = Emulator::Current())
    emu->Trace().Add(kind::Halt, why ? std::string("halt: ") + why : "halt",
                     {{"reason", std::string(why ? why : "")}});
  UnwindGuard(GuardExit::Halt);
}

int GuardDepth() { return gDepth; }

}  // namespace emu

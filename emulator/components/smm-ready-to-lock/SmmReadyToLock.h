// The platform's signal that SMM is about to be locked: EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL installed
// on a new handle (its interface is NULL, as on real platforms).
#pragma once
#include "Uefi/BaseTypes.h"
#include "emulator/core/GuardedCall.h"

namespace emu {

class Emulator;

struct SmmReadyToLockResult {
  EFI_STATUS Status;  // of the installation; EFI_ABORTED when a notification halted the platform
  GuardExit Exit;     // how the installation call ended
  bool Halted() const { return Exit == GuardExit::Halt; }
};

// Installs the protocol inside a guarded call, so that a notification that halts the platform
// ends the call instead of the program.
SmmReadyToLockResult InstallSmmReadyToLock(Emulator& emu);
// The installation alone, for callers that keep their own guard.
EFI_STATUS InstallSmmReadyToLockProtocol(Emulator& emu);

}  // namespace emu

/*
 * Publishes the ready-to-lock signal as a protocol with a null interface on a fresh handle, either
 * directly or inside a guarded call that also tells how it ended.
 */
#include "emulator/components/smm-ready-to-lock/SmmReadyToLock.h"

#include "Protocol/DxeSmmReadyToLock.h"
#include "emulator/core/Emulator.h"

namespace emu {

EFI_STATUS InstallSmmReadyToLockProtocol(Emulator& emu) {
  static constexpr EFI_GUID kGuid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  RegisterGuidName(kGuid, "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL");
  EFI_HANDLE handle = nullptr;
  return emu.InstallProtocolInterface(&handle, &kGuid, EFI_NATIVE_INTERFACE, nullptr);
}

SmmReadyToLockResult InstallSmmReadyToLock(Emulator& emu) {
  EFI_STATUS status = EFI_ABORTED;
  GuardExit exit = GuardedCallEx([&] { status = InstallSmmReadyToLockProtocol(emu); });
  // Any exit but Returned, not just Halt, yields EFI_ABORTED.
  if (exit != GuardExit::Returned) status = EFI_ABORTED;
  return {status, exit};
}

}  // namespace emu

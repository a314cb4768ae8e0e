#include "emulator/components/verification-ready/VerificationReady.h"

namespace emu {

namespace {
// The interface is never read; it only has to be a valid address.
UINT8 gReadyMarker = 0;
}  // namespace

EFI_HANDLE InstallImageVerificationReady(Emulator &emulator) {
  RegisterGuidName(kImageVerificationReadyProtocolGuid, "IMAGE_VERIFICATION_READY_PROTOCOL");
  EFI_HANDLE handle = nullptr;
  emulator.InstallProtocolInterface(&handle, &kImageVerificationReadyProtocolGuid, EFI_NATIVE_INTERFACE, &gReadyMarker);
  return handle;
}

}  // namespace emu

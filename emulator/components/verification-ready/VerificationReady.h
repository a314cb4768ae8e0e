// The platform driver that says image verification may begin: it installs
// IMAGE_VERIFICATION_READY_PROTOCOL (an interface nobody reads) on a handle.
#pragma once
#include "Protocol/ImageVerificationReady.h"
#include "emulator/core/Emulator.h"

namespace emu {

inline constexpr EFI_GUID kImageVerificationReadyProtocolGuid = IMAGE_VERIFICATION_READY_PROTOCOL_GUID;

// Installs one instance on a new handle (each call another one) and returns the handle.
EFI_HANDLE InstallImageVerificationReady(Emulator &emulator);

}  // namespace emu

// The platform driver that says the storage health checks may run and a console is there: it
// installs HEALTH_CHECK_TRIGGER_PROTOCOL (an interface nobody reads) on a new handle each time.
#pragma once
#include "Guid/PlatformGuids.h"
#include "emulator/core/Emulator.h"

namespace emu {

// Installs one more instance (traced as kind "trigger") and returns its handle.
EFI_HANDLE InstallHealthCheckTrigger(Emulator &emulator);

}  // namespace emu

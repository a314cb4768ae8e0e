// The one hook table of a host program, shared by every driver's copy of the kit's hardware
// routines as they would all share the one machine.
#include "kit/host/HardwareHook.h"

KIT_HARDWARE_HOOK gKitHardwareHook = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

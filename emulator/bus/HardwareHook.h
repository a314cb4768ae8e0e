// The host-flavour kit's hardware hook, pointed at the active bus (emu::ActiveBus()).
#pragma once

namespace emu {
// Fills gKitHardwareHook: accesses go to the active bus (all-ones / dropped when none), CpuDeadLoop
// halts the platform (emu::PlatformHalt).
void AttachKitHardwareHook();
void DetachKitHardwareHook();
}  // namespace emu

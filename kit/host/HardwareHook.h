// Host flavour only: the emulator fills this table so the kit's hardware routines reach its bus.
// It starts all NULL: a read without a hook returns all ones, a write goes nowhere, CpuPause does
// nothing, and CpuDeadLoop without a hook (or with one that returns) traps.
#pragma once
#include "Uefi/BaseTypes.h"

struct KIT_HARDWARE_HOOK {
  UINT32 (*MmioRead)(UINT64 Address, UINT32 Width);  // Width in bytes: 1, 2 or 4
  VOID (*MmioWrite)(UINT64 Address, UINT32 Width, UINT32 Value);
  UINT32 (*IoRead)(UINT16 Port, UINT32 Width);
  VOID (*IoWrite)(UINT16 Port, UINT32 Width, UINT32 Value);
  VOID (*Pause)();
  // Called by CpuDeadLoop; must not return (the emulator ends the current image call).
  VOID (*DeadLoop)();
};

extern KIT_HARDWARE_HOOK gKitHardwareHook;

// Hardware access of the host flavour: every access goes to the emulator's bus through the hook.
// With no hook installed reads float high, as an absent device does, and writes go nowhere.
#include "kit/Hardware.h"
#include "kit/host/HardwareHook.h"

// The hook is the platform's, one per program (kit/host/HardwareHook.cpp); each driver's copy of
// these routines goes through it.
KIT_NAMESPACE_BEGIN

namespace {

UINT32 MmioRead(UINTN Address, UINT32 Width, UINT32 AllOnes) {
  return gKitHardwareHook.MmioRead != nullptr ? gKitHardwareHook.MmioRead(Address, Width) & AllOnes : AllOnes;
}

VOID MmioWrite(UINTN Address, UINT32 Width, UINT32 Value) {
  if (gKitHardwareHook.MmioWrite != nullptr) {
    gKitHardwareHook.MmioWrite(Address, Width, Value);
  }
}

}  // namespace

UINT8 MmioRead8(UINTN Address) { return (UINT8)MmioRead(Address, 1, 0xFF); }
UINT16 MmioRead16(UINTN Address) { return (UINT16)MmioRead(Address, 2, 0xFFFF); }
UINT32 MmioRead32(UINTN Address) { return MmioRead(Address, 4, 0xFFFFFFFF); }

UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  MmioWrite(Address, 1, Value);
  return Value;
}

UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  MmioWrite(Address, 2, Value);
  return Value;
}

UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  MmioWrite(Address, 4, Value);
  return Value;
}

UINT32 IoRead32(UINTN Port) {
  return gKitHardwareHook.IoRead != nullptr ? gKitHardwareHook.IoRead((UINT16)Port, 4) : 0xFFFFFFFF;
}

UINT16 IoWrite16(UINTN Port, UINT16 Value) {
  if (gKitHardwareHook.IoWrite != nullptr) {
    gKitHardwareHook.IoWrite((UINT16)Port, 2, Value);
  }
  return Value;
}

VOID CpuPause() {
  if (gKitHardwareHook.Pause != nullptr) {
    gKitHardwareHook.Pause();
  }
}

VOID CpuDeadLoop() {
  if (gKitHardwareHook.DeadLoop != nullptr) {
    gKitHardwareHook.DeadLoop();
  }
  // No hook, or one that came back: nothing may run past a dead loop.
  __builtin_trap();
}

KIT_NAMESPACE_END

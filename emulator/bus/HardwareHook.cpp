// Routes the host-flavour kit's hardware routines to the active bus, so host-linked drivers and
// loaded images reach the same device models.
#include "emulator/bus/HardwareHook.h"

#include "emulator/bus/Bus.h"
#include "emulator/core/Emulator.h"
#include "emulator/core/GuardedCall.h"
#include "kit/host/HardwareHook.h"

namespace emu {
namespace {

// A driver's hardware access costs virtual time, as a trapped one from a loaded image does.
void Charge() {
  if (Emulator *emu = Emulator::Current()) emu->PassTime(kHardwareAccessNs);
}

UINT32 HookMmioRead(UINT64 address, UINT32 width) {
  Charge();
  Bus *bus = ActiveBus();
  return bus ? bus->MmioRead(address, width) : AllOnes(width);
}
VOID HookMmioWrite(UINT64 address, UINT32 width, UINT32 value) {
  Charge();
  if (Bus *bus = ActiveBus()) bus->MmioWrite(address, width, value);
}
UINT32 HookIoRead(UINT16 port, UINT32 width) {
  Charge();
  Bus *bus = ActiveBus();
  return bus ? bus->IoRead(port, width) : AllOnes(width);
}
VOID HookIoWrite(UINT16 port, UINT32 width, UINT32 value) {
  Charge();
  if (Bus *bus = ActiveBus()) bus->IoWrite(port, width, value);
}
VOID HookPause() {}
VOID HookDeadLoop() { PlatformHalt("CpuDeadLoop"); }

}  // namespace

void AttachKitHardwareHook() {
  gKitHardwareHook = {HookMmioRead, HookMmioWrite, HookIoRead, HookIoWrite, HookPause, HookDeadLoop};
}

void DetachKitHardwareHook() { gKitHardwareHook = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}; }

}  // namespace emu

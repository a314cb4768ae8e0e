/*
 * Signals by presence alone: a null handle going in makes the install create another one, and the
 * resulting status is traced.
 */
#include "emulator/components/health-check-trigger/HealthCheckTrigger.h"

namespace emu {

namespace {
// Gives the instances one shared, non-null interface pointer.
UINT8 gTriggerMarker = 0;
}  // namespace

EFI_HANDLE InstallHealthCheckTrigger(Emulator &emulator) {
  RegisterGuidName(gHealthCheckTriggerProtocolGuid, "HEALTH_CHECK_TRIGGER_PROTOCOL");
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status =
      emulator.InstallProtocolInterface(&handle, &gHealthCheckTriggerProtocolGuid, EFI_NATIVE_INTERFACE, &gTriggerMarker);
  emulator.Trace().Add("trigger", "HEALTH_CHECK_TRIGGER_PROTOCOL installed -> " + StatusName(status));
  return handle;
}

}  // namespace emu

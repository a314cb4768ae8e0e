/*
 * Replaces two entries of the boot services table with static functions that can refuse one chosen
 * call and otherwise forward to the saved originals. Table entries carry no instance pointer, so
 * these functions find their counters through gFaults, which the constructor sets and the
 * destructor clears.
 */
#include "emulator/components/boot-service-faults/BootServiceFaults.h"

#include "emulator/core/Emulator.h"

namespace emu {
namespace {
BootServiceFaults *gFaults = nullptr;
}  // namespace

BootServiceFaults::BootServiceFaults(Emulator &emu) : emu_(emu) {
  EFI_BOOT_SERVICES *bs = emu_.BootServices();
  // The originals must be saved before the entries are overwritten; forwarding and the destructor
  // both rely on them.
  savedCreateEvent_ = bs->CreateEvent;
  savedRegister_ = bs->RegisterProtocolNotify;
  bs->CreateEvent = &BootServiceFaults::CreateEvent;
  bs->RegisterProtocolNotify = &BootServiceFaults::RegisterProtocolNotify;
  gFaults = this;
}

BootServiceFaults::~BootServiceFaults() {
  EFI_BOOT_SERVICES *bs = emu_.BootServices();
  bs->CreateEvent = savedCreateEvent_;
  bs->RegisterProtocolNotify = savedRegister_;
  if (gFaults == this) gFaults = nullptr;
}

void BootServiceFaults::FailCreateEvent(uint64_t n, EFI_STATUS status) {
  createCountdown_ = n;
  createStatus_ = status;
}

void BootServiceFaults::FailRegisterProtocolNotify(uint64_t n, EFI_STATUS status) {
  registerCountdown_ = n;
  registerStatus_ = status;
}

EFI_STATUS EFIAPI BootServiceFaults::CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                 VOID *NotifyContext, EFI_EVENT *Event) {
  BootServiceFaults &self = *gFaults;
  // With n = 3 two calls are forwarded, the third brings the countdown to 0 and fails without
  // reaching the real service, and later calls are forwarded again because 0 means disarmed.
  if (self.createCountdown_ != 0 && --self.createCountdown_ == 0) {
    self.emu_.Trace().Add(kind::Fault, "CreateEvent -> " + StatusName(self.createStatus_));
    return self.createStatus_;
  }
  return self.savedCreateEvent_(Type, NotifyTpl, NotifyFunction, NotifyContext, Event);
}

EFI_STATUS EFIAPI BootServiceFaults::RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                            VOID **Registration) {
  BootServiceFaults &self = *gFaults;
  if (self.registerCountdown_ != 0 && --self.registerCountdown_ == 0) {
    self.emu_.Trace().Add(kind::Fault, "RegisterProtocolNotify -> " + StatusName(self.registerStatus_));
    return self.registerStatus_;
  }
  return self.savedRegister_(Protocol, Event, Registration);
}

}  // namespace emu

// Fault knobs on the boot services table the drivers call: the n-th CreateEvent or
// RegisterProtocolNotify from now fails with a chosen status (traced as kind "fault"); every other
// call goes to the emulator's own service. The table is put back on destruction. One at a time.
#pragma once
#include <cstdint>

#include "Uefi/SystemTable.h"

namespace emu {

class Emulator;

class BootServiceFaults {
 public:
  explicit BootServiceFaults(Emulator &emu);
  ~BootServiceFaults();
  BootServiceFaults(const BootServiceFaults &) = delete;
  BootServiceFaults &operator=(const BootServiceFaults &) = delete;

  // n counts from 1; 0 disarms.
  void FailCreateEvent(uint64_t n, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  void FailRegisterProtocolNotify(uint64_t n, EFI_STATUS status = EFI_OUT_OF_RESOURCES);

 private:
  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                       VOID *NotifyContext, EFI_EVENT *Event);
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);

  Emulator &emu_;
  EFI_CREATE_EVENT savedCreateEvent_;
  EFI_REGISTER_PROTOCOL_NOTIFY savedRegister_;
  uint64_t createCountdown_ = 0, registerCountdown_ = 0;
  EFI_STATUS createStatus_ = EFI_SUCCESS, registerStatus_ = EFI_SUCCESS;
};

}  // namespace emu

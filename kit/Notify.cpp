#include "kit/Notify.h"

#include "kit/Module.h"

KIT_NAMESPACE_BEGIN

EFI_EVENT EfiCreateProtocolNotifyEvent(const EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       VOID **Registration) {
  if (gBS == nullptr || ProtocolGuid == nullptr || NotifyFunction == nullptr) {
    return nullptr;
  }
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event))) {
    return nullptr;
  }
  // RegisterProtocolNotify needs somewhere to put the key even when the caller does not keep it.
  VOID *LocalRegistration = nullptr;
  VOID **Key = Registration != nullptr ? Registration : &LocalRegistration;
  if (EFI_ERROR(gBS->RegisterProtocolNotify(ProtocolGuid, Event, Key))) {
    gBS->CloseEvent(Event);
    return nullptr;
  }
  // One signal now, so that instances installed before the registration are handled too.
  gBS->SignalEvent(Event);
  return Event;
}

KIT_NAMESPACE_END

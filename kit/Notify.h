#pragma once
#include "Uefi/SystemTable.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

// CreateEvent (EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext), RegisterProtocolNotify
// for ProtocolGuid, then one SignalEvent so instances installed earlier are seen too.
// Returns the event, or NULL when the event or the registration could not be made.
EFI_EVENT EfiCreateProtocolNotifyEvent(const EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       VOID **Registration);

KIT_NAMESPACE_END

// PCD values by token number through the PCD protocol. The protocol is located on the first read
// that finds it and the pointer kept; while it is absent every read looks again (so a driver does
// not depend on the order in which the protocol appears) and reads 0.
#pragma once
#include "Uefi/BaseTypes.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

UINT8 PcdGet8(UINTN TokenNumber);
UINT16 PcdGet16(UINTN TokenNumber);
UINT32 PcdGet32(UINTN TokenNumber);
UINT64 PcdGet64(UINTN TokenNumber);
BOOLEAN PcdGetBool(UINTN TokenNumber);
VOID *PcdGetPtr(UINTN TokenNumber);

// Forgets the kept pointer (the module set-up calls it for a new system table).
VOID ResetPcdCache();

KIT_NAMESPACE_END

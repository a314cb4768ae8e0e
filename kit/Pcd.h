// PCD values by token number through the PCD protocol (located on every call: no state is cached,
// so a driver never depends on the order in which the protocol appears). Absent protocol reads 0.
#pragma once
#include "Uefi/BaseTypes.h"

UINT8 PcdGet8(UINTN TokenNumber);
UINT16 PcdGet16(UINTN TokenNumber);
UINT32 PcdGet32(UINTN TokenNumber);
UINT64 PcdGet64(UINTN TokenNumber);
BOOLEAN PcdGetBool(UINTN TokenNumber);
VOID *PcdGetPtr(UINTN TokenNumber);

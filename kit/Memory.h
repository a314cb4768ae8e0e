// Memory copy, compare, set and zero.
#pragma once
#include "Uefi/BaseTypes.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
// Length comes before Value, the reverse of the C library's memset, so swapped arguments would
// compile unnoticed.
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *ZeroMem(VOID *Buffer, UINTN Length);
INTN CompareMem(const VOID *A, const VOID *B, UINTN Length);
BOOLEAN CompareGuid(const EFI_GUID *A, const EFI_GUID *B);

KIT_NAMESPACE_END

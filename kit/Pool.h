// Pool helpers over the boot services pool. Bookkeeping is EfiBootServicesData; the runtime
// forms use EfiRuntimeServicesData. Every allocator returns NULL on failure.
#pragma once
#include "Uefi/SystemTable.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

VOID *AllocatePool(UINTN Size);
VOID *AllocateZeroPool(UINTN Size);
VOID *AllocateCopyPool(UINTN Size, const VOID *Source);
VOID *AllocateRuntimePool(UINTN Size);
VOID *AllocateRuntimeZeroPool(UINTN Size);
VOID *AllocateRuntimeCopyPool(UINTN Size, const VOID *Source);
// Allocates NewSize bytes, copies min(OldSize, NewSize) from OldBuffer (may be NULL), frees
// OldBuffer. On failure returns NULL and OldBuffer stays allocated and unchanged.
VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
// NULL is accepted and ignored.
VOID FreePool(VOID *Buffer);

KIT_NAMESPACE_END

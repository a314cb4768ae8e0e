/*
 * Allocates and frees boot services pool in plain, zeroed and copied forms. Each public allocator
 * picks a memory type and calls a helper, and the zeroing and copying helpers build on
 * AllocateOfType. Without gBS, allocation returns null and FreePool does nothing.
 */
#include "kit/Pool.h"

#include "kit/Memory.h"
#include "kit/Module.h"

KIT_NAMESPACE_BEGIN

namespace {

VOID *AllocateOfType(EFI_MEMORY_TYPE Type, UINTN Size) {
  if (gBS == nullptr) {
    return nullptr;
  }
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(Type, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *AllocateZeroOfType(EFI_MEMORY_TYPE Type, UINTN Size) {
  VOID *Buffer = AllocateOfType(Type, Size);
  if (Buffer != nullptr) {
    ZeroMem(Buffer, Size);
  }
  return Buffer;
}

VOID *AllocateCopyOfType(EFI_MEMORY_TYPE Type, UINTN Size, const VOID *Source) {
  // A null Source passes only with a Size of 0, where there is nothing to copy.
  if (Source == nullptr && Size != 0) {
    return nullptr;
  }
  VOID *Buffer = AllocateOfType(Type, Size);
  if (Buffer != nullptr) {
    CopyMem(Buffer, Source, Size);
  }
  return Buffer;
}

}  // namespace

VOID *AllocatePool(UINTN Size) { return AllocateOfType(EfiBootServicesData, Size); }
VOID *AllocateZeroPool(UINTN Size) { return AllocateZeroOfType(EfiBootServicesData, Size); }
VOID *AllocateCopyPool(UINTN Size, const VOID *Source) {
  return AllocateCopyOfType(EfiBootServicesData, Size, Source);
}

VOID *AllocateRuntimePool(UINTN Size) { return AllocateOfType(EfiRuntimeServicesData, Size); }
VOID *AllocateRuntimeZeroPool(UINTN Size) { return AllocateZeroOfType(EfiRuntimeServicesData, Size); }
VOID *AllocateRuntimeCopyPool(UINTN Size, const VOID *Source) {
  return AllocateCopyOfType(EfiRuntimeServicesData, Size, Source);
}

VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  // Starting from zeroed memory clears the added tail: growing from 16 to 64 bytes leaves bytes 16
  // to 63 zero.
  VOID *NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer == nullptr) {
    return nullptr;
  }
  // The old block is freed only after its contents are copied, and a null OldBuffer makes this a
  // plain zeroed allocation.
  if (OldBuffer != nullptr) {
    CopyMem(NewBuffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

VOID FreePool(VOID *Buffer) {
  if (Buffer == nullptr || gBS == nullptr) {
    return;
  }
  gBS->FreePool(Buffer);
}

KIT_NAMESPACE_END

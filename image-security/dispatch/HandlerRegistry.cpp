// The security handler registry: ordinary handlers in registration order, measurement handlers
// behind them, and the dispatch that runs every selected handler until the first error.
#include "image-security/dispatch/Dispatch.h"
#include "kit/Memory.h"
#include "kit/Pool.h"

namespace ImageSecurityDxe {

namespace {
constexpr UINT32 RegistryGrowth = 16;

SECURITY_HANDLER_ENTRY *mEntries = nullptr;
UINT32 mCount = 0;
UINT32 mCapacity = 0;
UINT32 mMeasureCount = 0;

EFI_STATUS GrowRegistry() {
  UINT32 NewCapacity = mCapacity + RegistryGrowth;
  auto *NewEntries = static_cast<SECURITY_HANDLER_ENTRY *>(AllocatePool(NewCapacity * sizeof(SECURITY_HANDLER_ENTRY)));
  if (NewEntries == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (mCount != 0) {
    CopyMem(NewEntries, mEntries, mCount * sizeof(SECURITY_HANDLER_ENTRY));
  }
  FreePool(mEntries);
  mEntries = NewEntries;
  mCapacity = NewCapacity;
  return EFI_SUCCESS;
}

// Only the bits of the question's group count: image questions carry a buffer, path questions not.
BOOLEAN IsSelected(UINT32 Flags, UINT32 Operation, const VOID *FileBuffer) {
  UINT32 Group = (FileBuffer != nullptr) ? SECURITY_OP_IMAGE_MASK : SECURITY_OP_PATH_MASK;
  return (Flags & Group) != 0 && (Operation & Flags) != 0;
}
}  // namespace

EFI_STATUS SecurityHandlerRegister(SECURITY_HANDLER Handler, UINT32 OperationFlags) {
  if (mCount == mCapacity) {
    // The new handler is dropped; what is registered stays as it was.
    EFI_STATUS Status = GrowRegistry();
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  UINT32 Position;
  if ((OperationFlags & SECURITY_OP_MEASURE_IMAGE) != 0) {
    Position = mCount;
    mMeasureCount++;
  } else {
    for (UINT32 Index = mCount; Index > mCount - mMeasureCount; Index--) {
      mEntries[Index] = mEntries[Index - 1];
    }
    Position = mCount - mMeasureCount;
  }
  mEntries[Position].OperationFlags = OperationFlags;
  mEntries[Position].Handler = Handler;
  mCount++;
  return EFI_SUCCESS;
}

EFI_STATUS SecurityHandlerDispatch(UINT32 Operation, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File,
                                   VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  if (File == nullptr && FileBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Count and the array are read afresh on every round: a handler may register another.
  for (UINT32 Index = 0; Index < mCount; Index++) {
    if (!IsSelected(mEntries[Index].OperationFlags, Operation, FileBuffer)) {
      continue;
    }
    EFI_STATUS Status = mEntries[Index].Handler(AuthenticationStatus, File, FileBuffer, FileSize, BootPolicy);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

const SECURITY_HANDLER_ENTRY *SecurityHandlerEntries(UINT32 *Count, UINT32 *Capacity) {
  if (Count != nullptr) {
    *Count = mCount;
  }
  if (Capacity != nullptr) {
    *Capacity = mCapacity;
  }
  return mEntries;
}

VOID ResetRegistryState() {
  mEntries = nullptr;
  mCount = 0;
  mCapacity = 0;
  mMeasureCount = 0;
}

}  // namespace ImageSecurityDxe

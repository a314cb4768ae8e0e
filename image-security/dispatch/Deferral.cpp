// External images before End of DXE: refused and queued for the boot manager, which may load them
// again once End of DXE has passed. An external image allowed before SMM ready-to-lock breaks the
// platform's policy and halts it when that protocol arrives.
#include "image-security/dispatch/Dispatch.h"
#include "Guid/ImageSecurity.h"
#include "Protocol/DeferredImageLoad.h"
#include "Protocol/DxeSmmReadyToLock.h"
#include "kit/DevicePath.h"
#include "kit/Hardware.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "kit/StatusCode.h"

namespace ImageSecurityDxe {

namespace {
// EFI_SOFTWARE_DXE_BS_DRIVER with EFI_SW_EC_ILLEGAL_SOFTWARE_STATE.
constexpr UINT32 IllegalSoftwareStateInBsDriver = 0x03050007U;

DEFERRED_IMAGE_ENTRY *mDeferredImages = nullptr;
UINTN mDeferredCount = 0;
BOOLEAN mEndOfDxeSignaled = FALSE;
BOOLEAN mLateExternalImage = FALSE;

// Size is the looked-up path's own size; 0 (an invalid path) matches anything. The byte compare
// stops at the first difference, so it never runs past the shorter path's end node.
BOOLEAN DevicePathsMatch(const EFI_DEVICE_PATH_PROTOCOL *Entry, const EFI_DEVICE_PATH_PROTOCOL *File, UINTN Size) {
  if (Entry == File || Size == 0) {
    return TRUE;
  }
  auto *A = reinterpret_cast<const UINT8 *>(Entry);
  auto *B = reinterpret_cast<const UINT8 *>(File);
  for (UINTN Index = 0; Index < Size; Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

DEFERRED_IMAGE_ENTRY *FindDeferredImage(const EFI_DEVICE_PATH_PROTOCOL *File) {
  UINTN Size = GetDevicePathSize(File);
  for (UINTN Index = 0; Index < mDeferredCount; Index++) {
    if (DevicePathsMatch(mDeferredImages[Index].DevicePath, File, Size)) {
      return &mDeferredImages[Index];
    }
  }
  return nullptr;
}

// Grows the list by one entry; the new entry is not yet counted.
BOOLEAN GrowDeferredList() {
  auto *NewList = static_cast<DEFERRED_IMAGE_ENTRY *>(AllocatePool((mDeferredCount + 1) * sizeof(DEFERRED_IMAGE_ENTRY)));
  if (NewList == nullptr) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < mDeferredCount; Index++) {
    NewList[Index] = mDeferredImages[Index];
  }
  FreePool(mDeferredImages);
  mDeferredImages = NewList;
  return TRUE;
}

VOID CompactDeferredList() {
  UINTN Kept = 0;
  for (UINTN Index = 0; Index < mDeferredCount; Index++) {
    if (!mDeferredImages[Index].Admitted) {
      mDeferredImages[Kept++] = mDeferredImages[Index];
    }
  }
  mDeferredCount = Kept;
}
}  // namespace

EFI_STATUS CheckExternalImage(const EFI_DEVICE_PATH_PROTOCOL *File, BOOLEAN BootPolicy) {
  if (File == nullptr) {
    return EFI_SUCCESS;
  }
  DEFERRED_IMAGE_ENTRY *Found = FindDeferredImage(File);
  if (mEndOfDxeSignaled) {
    mLateExternalImage = TRUE;
    if (Found != nullptr) {
      Found->Admitted = TRUE;
    }
    return EFI_SUCCESS;
  }
  if (Found != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  if (!GrowDeferredList()) {
    return EFI_ACCESS_DENIED;
  }
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(File);
  if (Copy == nullptr) {
    return EFI_ACCESS_DENIED;
  }
  DEFERRED_IMAGE_ENTRY &Entry = mDeferredImages[mDeferredCount];
  Entry.DevicePath = Copy;
  Entry.BootPolicy = BootPolicy;
  Entry.Admitted = FALSE;
  mDeferredCount++;
  return EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath, VOID **Image, UINTN *ImageSize,
                               BOOLEAN *BootOption) {
  if (This == nullptr || ImageDevicePath == nullptr || Image == nullptr || ImageSize == nullptr ||
      BootOption == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A walk starts at index 0: that is when entries already loaded again leave the list.
  if (ImageIndex == 0) {
    CompactDeferredList();
  }
  if (ImageIndex >= mDeferredCount) {
    return EFI_NOT_FOUND;
  }
  *ImageDevicePath = mDeferredImages[ImageIndex].DevicePath;
  *BootOption = mDeferredImages[ImageIndex].BootPolicy;
  *Image = nullptr;
  *ImageSize = 0;
  return EFI_SUCCESS;
}

VOID EFIAPI OnEndOfDxe(EFI_EVENT, VOID *) { mEndOfDxeSignaled = TRUE; }

VOID EFIAPI OnSmmReadyToLock(EFI_EVENT Event, VOID *) {
  static constexpr EFI_GUID SmmReadyToLockGuid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  static constexpr EFI_GUID CallerId = IMAGE_SECURITY_CALLER_ID_GUID;
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&SmmReadyToLockGuid, nullptr, &Interface))) {
    return;
  }
  gBS->CloseEvent(Event);
  if (!mLateExternalImage) {
    return;
  }
  ReportStatusCodeWithData(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, IllegalSoftwareStateInBsDriver, 0, &CallerId,
                           nullptr);
  CpuDeadLoop();
}

BOOLEAN EndOfDxeHasBeenSignaled() { return mEndOfDxeSignaled; }
BOOLEAN LateExternalImageSeen() { return mLateExternalImage; }

const DEFERRED_IMAGE_ENTRY *DeferredImageEntries(UINTN *Count) {
  *Count = mDeferredCount;
  return mDeferredImages;
}

VOID ResetDeferralState() {
  mDeferredImages = nullptr;
  mDeferredCount = 0;
  mEndOfDxeSignaled = FALSE;
  mLateExternalImage = FALSE;
}

}  // namespace ImageSecurityDxe

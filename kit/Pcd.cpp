/*
 * Reads platform configuration values by token number, each reader forwarding to the PCD protocol
 * member of its own width. The readers share one cached interface pointer, which LocatePcd fills
 * on demand and ResetPcdCache clears. A reader returns 0, FALSE or null when the protocol or that
 * member is missing, so a caller can't tell this from a stored zero.
 */
#include "kit/Pcd.h"

#include "Protocol/Pcd.h"
#include "kit/Module.h"

KIT_NAMESPACE_BEGIN

namespace {

PCD_PROTOCOL *mPcd = nullptr;  // kept after the first lookup that finds the protocol

PCD_PROTOCOL *LocatePcd() {
  // A kept pointer is returned without looking at gBS, so it stays in use until ResetPcdCache
  // runs.
  if (mPcd != nullptr || gBS == nullptr) {
    return mPcd;
  }
  static const EFI_GUID kPcdProtocolGuid = PCD_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&kPcdProtocolGuid, nullptr, &Interface))) {
    mPcd = static_cast<PCD_PROTOCOL *>(Interface);
  }
  return mPcd;
}

}  // namespace

VOID ResetPcdCache() { mPcd = nullptr; }

UINT8 PcdGet8(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = LocatePcd();
  return Pcd != nullptr && Pcd->Get8 != nullptr ? Pcd->Get8(TokenNumber) : 0;
}

UINT16 PcdGet16(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = LocatePcd();
  return Pcd != nullptr && Pcd->Get16 != nullptr ? Pcd->Get16(TokenNumber) : 0;
}

UINT32 PcdGet32(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = LocatePcd();
  return Pcd != nullptr && Pcd->Get32 != nullptr ? Pcd->Get32(TokenNumber) : 0;
}

UINT64 PcdGet64(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = LocatePcd();
  return Pcd != nullptr && Pcd->Get64 != nullptr ? Pcd->Get64(TokenNumber) : 0;
}

BOOLEAN PcdGetBool(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = LocatePcd();
  return Pcd != nullptr && Pcd->GetBool != nullptr ? Pcd->GetBool(TokenNumber) : FALSE;
}

VOID *PcdGetPtr(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = LocatePcd();
  return Pcd != nullptr && Pcd->GetPtr != nullptr ? Pcd->GetPtr(TokenNumber) : nullptr;
}

KIT_NAMESPACE_END

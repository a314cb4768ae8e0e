/*
 * Forwards status codes to the status code runtime protocol. Both report functions meet in
 * ReportStatusCodeWithData, which gets the interface from LocateStatusCode and returns the
 * protocol's own status. The pointer is shared through mStatusCode until ResetStatusCodeCache
 * clears it, and a failed lookup leaves it null so the next report tries again.
 */
#include "kit/StatusCode.h"

#include "Protocol/StatusCode.h"
#include "kit/Module.h"

KIT_NAMESPACE_BEGIN

namespace {

EFI_STATUS_CODE_RUNTIME_PROTOCOL *mStatusCode = nullptr;  // kept after the first lookup that finds it

EFI_STATUS_CODE_RUNTIME_PROTOCOL *LocateStatusCode() {
  if (mStatusCode != nullptr || gBS == nullptr) {
    return mStatusCode;
  }
  static const EFI_GUID kStatusCodeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&kStatusCodeGuid, nullptr, &Interface))) {
    mStatusCode = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL *>(Interface);
  }
  return mStatusCode;
}

}  // namespace

VOID ResetStatusCodeCache() { mStatusCode = nullptr; }

EFI_STATUS ReportStatusCode(UINT32 Type, UINT32 Value) {
  return ReportStatusCodeWithData(Type, Value, 0, nullptr, nullptr);
}

EFI_STATUS ReportStatusCodeWithData(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID *CallerId,
                                    const VOID *Data) {
  EFI_STATUS_CODE_RUNTIME_PROTOCOL *StatusCode = LocateStatusCode();
  if (StatusCode == nullptr || StatusCode->ReportStatusCode == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // Data must point to an EFI_STATUS_CODE_DATA structure, not bare payload bytes. The const is
  // cast away to fit the protocol's parameter.
  return StatusCode->ReportStatusCode(
      Type, Value, Instance, CallerId,
      const_cast<EFI_STATUS_CODE_DATA *>(static_cast<const EFI_STATUS_CODE_DATA *>(Data)));
}

KIT_NAMESPACE_END

#include "kit/StatusCode.h"

#include "Protocol/StatusCode.h"
#include "kit/Module.h"

EFI_STATUS ReportStatusCode(UINT32 Type, UINT32 Value) {
  return ReportStatusCodeWithData(Type, Value, 0, nullptr, nullptr);
}

EFI_STATUS ReportStatusCodeWithData(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID *CallerId,
                                    const VOID *Data) {
  if (gBS == nullptr) {
    return EFI_UNSUPPORTED;
  }
  static const EFI_GUID kStatusCodeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kStatusCodeGuid, nullptr, &Interface)) || Interface == nullptr) {
    return EFI_UNSUPPORTED;
  }
  auto *StatusCode = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL *>(Interface);
  if (StatusCode->ReportStatusCode == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return StatusCode->ReportStatusCode(
      Type, Value, Instance, CallerId,
      const_cast<EFI_STATUS_CODE_DATA *>(static_cast<const EFI_STATUS_CODE_DATA *>(Data)));
}

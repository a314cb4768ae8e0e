// The platform's veto over device paths: the connect policy component is asked about every path
// the core connects and every image it loads, before any other handler.
#include "image-security/dispatch/Dispatch.h"
#include "Protocol/DeviceConnectPolicy.h"
#include "kit/Module.h"

namespace ImageSecurityDxe {

namespace {
constexpr EFI_GUID DeviceConnectPolicyGuid = DEVICE_CONNECT_POLICY_PROTOCOL_GUID;

DEVICE_CONNECT_POLICY_PROTOCOL *mConnectPolicy = nullptr;
}  // namespace

EFI_STATUS EFIAPI ConnectPolicyHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL *File, VOID *, UINTN, BOOLEAN) {
  if (File == nullptr) {
    return EFI_SUCCESS;
  }
  // The component may arrive later in the boot; until it does every path is allowed. One published
  // without an interface cannot be asked and counts as not there yet.
  if (mConnectPolicy == nullptr &&
      EFI_ERROR(gBS->LocateProtocol(&DeviceConnectPolicyGuid, nullptr, reinterpret_cast<VOID **>(&mConnectPolicy)))) {
    mConnectPolicy = nullptr;
  }
  if (mConnectPolicy == nullptr) {
    return EFI_SUCCESS;
  }
  UINT32 Policy = 0;
  EFI_STATUS Status = mConnectPolicy->GetDevicePolicy(mConnectPolicy, File, &Policy);
  if (Status == EFI_SUCCESS && Policy == DEVICE_POLICY_DENY) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

VOID ResetConnectPolicyState() { mConnectPolicy = nullptr; }

}  // namespace ImageSecurityDxe

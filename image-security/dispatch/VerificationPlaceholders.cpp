// Stand-ins for the verification half, built only while it is absent from the tree: the start
// sequence makes its real registration calls, and these bodies allow every image.
#include "image-security/dispatch/Dispatch.h"

namespace ImageSecurityDxe {

namespace {
EFI_STATUS EFIAPI PlaceholderVerificationHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, BOOLEAN) {
  return EFI_SUCCESS;
}
}  // namespace

VOID EFIAPI VerificationStart(EFI_EVENT, VOID *) {
  SecurityHandlerRegister(PlaceholderVerificationHandler, SECURITY_OP_VERIFY_IMAGE | SECURITY_OP_IMAGE_REQUIRED);
}

EFI_STATUS EFIAPI ImageMeasurementHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, BOOLEAN) {
  return EFI_SUCCESS;
}

}  // namespace ImageSecurityDxe

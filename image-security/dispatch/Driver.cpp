// ImageSecurityDxe's start sequence and the security architecture front ends. The order of the
// start steps matters: the volume notification judges volumes against the region table at once,
// and the handler registry ends up as connect policy, verification, measurement.
#include "image-security/dispatch/Dispatch.h"
#include "Guid/EventGroup.h"
#include "Guid/ImageSecurity.h"
#include "Protocol/DeferredImageLoad.h"
#include "Protocol/ImageVerificationReady.h"
#include "Protocol/DxeSmmReadyToLock.h"
#include "Protocol/Security2Arch.h"
#include "Protocol/SecurityArch.h"
#include "kit/Hob.h"
#include "kit/Module.h"
#include "kit/Notify.h"

namespace ImageSecurityDxe {

namespace {
constexpr EFI_GUID SecurityArchGuid = EFI_SECURITY_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID Security2ArchGuid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID DeferredImageLoadGuid = EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID;
constexpr EFI_GUID ImageVerificationReadyGuid = IMAGE_VERIFICATION_READY_PROTOCOL_GUID;
constexpr EFI_GUID EndOfDxeGuid = EFI_END_OF_DXE_EVENT_GROUP_GUID;
constexpr EFI_GUID SmmReadyToLockGuid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;

constexpr UINT32 ConnectPolicyFlags = SECURITY_OP_VERIFY_IMAGE | SECURITY_OP_CONNECT_POLICY;
constexpr UINT32 MeasurementFlags = SECURITY_OP_MEASURE_IMAGE | SECURITY_OP_IMAGE_REQUIRED;
// A connect query or an image load asks every image and path question but the authentication state.
constexpr UINT32 FileAuthenticationOperation =
    SECURITY_OP_VERIFY_IMAGE | SECURITY_OP_DEFER_IMAGE_LOAD | SECURITY_OP_MEASURE_IMAGE | SECURITY_OP_CONNECT_POLICY;

EFI_SECURITY_ARCH_PROTOCOL mSecurity = {FileAuthenticationState};
EFI_SECURITY2_ARCH_PROTOCOL mSecurity2 = {FileAuthentication};
EFI_DEFERRED_IMAGE_LOAD_PROTOCOL mDeferredImageLoad = {GetImageInfo};

EFI_HANDLE mSecurityHandle = nullptr;
EFI_HANDLE mDeferredImageHandle = nullptr;
EFI_EVENT mVerificationReadyEvent = nullptr;
VOID *mVerificationReadyRegistration = nullptr;
EFI_EVENT mEndOfDxeEvent = nullptr;
VOID *mSmmReadyToLockRegistration = nullptr;

// Verification starts on each installation of the ready protocol after this point, never for
// one made earlier: the event is not signalled here.
VOID ArmVerificationStart() {
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VerificationStart, nullptr,
                                 &mVerificationReadyEvent))) {
    mVerificationReadyEvent = nullptr;
    return;
  }
  gBS->RegisterProtocolNotify(&ImageVerificationReadyGuid, mVerificationReadyEvent, &mVerificationReadyRegistration);
}
}  // namespace

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // The system table and service pointers are kept by the kit's module set-up before this runs.
  GetHobList();
  FirmwareRegionTableSetup();
  FirmwareVolumeTrackingSetup();
  SecurityHandlerRegister(ConnectPolicyHandler, ConnectPolicyFlags);
  ArmVerificationStart();
  SecurityHandlerRegister(ImageMeasurementHandler, MeasurementFlags);
  gBS->InstallMultipleProtocolInterfaces(&mSecurityHandle, &Security2ArchGuid, &mSecurity2, &SecurityArchGuid,
                                         &mSecurity, nullptr);
  gBS->InstallMultipleProtocolInterfaces(&mDeferredImageHandle, &DeferredImageLoadGuid, &mDeferredImageLoad, nullptr);
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, nullptr, &EndOfDxeGuid, &mEndOfDxeEvent);
  EfiCreateProtocolNotifyEvent(&SmmReadyToLockGuid, TPL_CALLBACK, OnSmmReadyToLock, nullptr,
                               &mSmmReadyToLockRegistration);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL *File) {
  return SecurityHandlerDispatch(SECURITY_OP_AUTHENTICATION_STATE, AuthenticationStatus, File, nullptr, 0, FALSE);
}

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *File,
                                     VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  // Only images from trusted firmware volumes skip the deferral; a connect query never reaches it.
  if (FileBuffer != nullptr && (File == nullptr || GetImageOrigin(File) != IMAGE_ORIGIN_FIRMWARE_VOLUME)) {
    EFI_STATUS Status = CheckExternalImage(File, BootPolicy);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return SecurityHandlerDispatch(FileAuthenticationOperation, 0, File, FileBuffer, FileSize, BootPolicy);
}

VOID ResetDispatchState() {
  ResetRegistryState();
  ResetDeferralState();
  ResetFirmwareVolumeTrustState();
  ResetConnectPolicyState();
  ResetHobListCache();
  mSecurityHandle = nullptr;
  mDeferredImageHandle = nullptr;
  mVerificationReadyEvent = nullptr;
  mVerificationReadyRegistration = nullptr;
  mEndOfDxeEvent = nullptr;
  mSmmReadyToLockRegistration = nullptr;
}

}  // namespace ImageSecurityDxe

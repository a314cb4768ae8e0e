// Internal declarations of the dispatch half of ImageSecurityDxe: the pieces the start sequence
// wires together and the state tests reset between runs.
#pragma once
#include "image-security/SecurityHandlers.h"

struct EFI_SECURITY_ARCH_PROTOCOL;
struct EFI_SECURITY2_ARCH_PROTOCOL;
struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL;

namespace ImageSecurityDxe {

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Security architecture front ends.
EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL *File);
EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *File,
                                     VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// Handler registry.
struct SECURITY_HANDLER_ENTRY {
  UINT32 OperationFlags;
  SECURITY_HANDLER Handler;
};
static_assert(sizeof(SECURITY_HANDLER_ENTRY) == 16);
static_assert(__builtin_offsetof(SECURITY_HANDLER_ENTRY, Handler) == 8);

EFI_STATUS SecurityHandlerDispatch(UINT32 Operation, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File,
                                   VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
// Read-only view of the registry, for inspection.
const SECURITY_HANDLER_ENTRY *SecurityHandlerEntries(UINT32 *Count, UINT32 *Capacity);

// External image deferral.
struct DEFERRED_IMAGE_ENTRY {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  BOOLEAN BootPolicy;
  BOOLEAN Admitted;
};
static_assert(sizeof(DEFERRED_IMAGE_ENTRY) == 16);
static_assert(__builtin_offsetof(DEFERRED_IMAGE_ENTRY, BootPolicy) == 8);
static_assert(__builtin_offsetof(DEFERRED_IMAGE_ENTRY, Admitted) == 9);

EFI_STATUS CheckExternalImage(const EFI_DEVICE_PATH_PROTOCOL *File, BOOLEAN BootPolicy);
EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath, VOID **Image, UINTN *ImageSize,
                               BOOLEAN *BootOption);
VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID *Context);
VOID EFIAPI OnSmmReadyToLock(EFI_EVENT Event, VOID *Context);
BOOLEAN EndOfDxeHasBeenSignaled();
BOOLEAN LateExternalImageSeen();
const DEFERRED_IMAGE_ENTRY *DeferredImageEntries(UINTN *Count);

// Image origin.
VOID *LocateProtocolOnPath(const EFI_DEVICE_PATH_PROTOCOL **DevicePath, const EFI_GUID *Protocol,
                           EFI_HANDLE *Handle);

// Firmware volume trust.
VOID FirmwareRegionTableSetup();
VOID FirmwareVolumeTrackingSetup();
VOID EFIAPI OnFirmwareVolumeInstalled(EFI_EVENT Event, VOID *Context);
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context);
BOOLEAN IsTrustedFirmwareVolume(EFI_HANDLE FvHandle);
EFI_HANDLE FindFvHandleByName(const EFI_GUID *Name);
BOOLEAN IsInTrustedFvList(EFI_HANDLE FvHandle);
const EFI_HANDLE *TrustedFvHandles(UINTN *Count, UINTN *Capacity = nullptr);
// The region table: the first descriptor, NULL when absent; DescriptorSize through the out value.
const VOID *FirstRegionDescriptor(UINT32 *DescriptorSize, UINTN *RecordCount);
const VOID *NextRegionDescriptor(const VOID *Descriptor);

// Connect policy.
EFI_STATUS EFIAPI ConnectPolicyHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File,
                                       VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// Forgets every piece of module state of the dispatch half (pool is not freed: it belongs to the
// environment that handed it out). A driver image starts with this state; host test programs
// that run the entry many times in one process call it before each run.
VOID ResetDispatchState();
VOID ResetRegistryState();
VOID ResetDeferralState();
VOID ResetFirmwareVolumeTrustState();
VOID ResetConnectPolicyState();

}  // namespace ImageSecurityDxe

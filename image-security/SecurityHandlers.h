// The meeting point of the two halves of ImageSecurityDxe: the handler registry's types and
// registration call, the image origin values, and the two entry points the verification half
// provides to the start sequence.
#pragma once
#include "Uefi/DevicePath.h"
#include "Uefi/SystemTable.h"

namespace ImageSecurityDxe {

// A security handler looks at an image (FileBuffer given) or a device path (FileBuffer NULL) and
// returns EFI_SUCCESS to allow it or an error to refuse it.
typedef EFI_STATUS(EFIAPI *SECURITY_HANDLER)(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File,
                                             VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// Operation flags a handler is registered with.
#define SECURITY_OP_VERIFY_IMAGE 0x00000001U
#define SECURITY_OP_DEFER_IMAGE_LOAD 0x00000002U
#define SECURITY_OP_MEASURE_IMAGE 0x00000004U
#define SECURITY_OP_CONNECT_POLICY 0x00000008U
#define SECURITY_OP_AUTHENTICATION_STATE 0x00000010U
#define SECURITY_OP_IMAGE_REQUIRED 0x80000000U

// Operations that need an image buffer, and those that judge a path alone.
#define SECURITY_OP_IMAGE_MASK 0x00000007U
#define SECURITY_OP_PATH_MASK 0x00000018U

// Adds Handler to the registry; measurement handlers stay behind all others. Always EFI_SUCCESS
// unless the registry cannot grow, in which case the handler is dropped and the registry is kept.
EFI_STATUS SecurityHandlerRegister(SECURITY_HANDLER Handler, UINT32 OperationFlags);

// Where an image comes from, as GetImageOrigin classifies its device path.
#define IMAGE_ORIGIN_UNCLASSIFIED 0U
#define IMAGE_ORIGIN_FIRMWARE_VOLUME 1U
#define IMAGE_ORIGIN_OPTION_ROM 2U
#define IMAGE_ORIGIN_REMOVABLE_MEDIA 3U
#define IMAGE_ORIGIN_FIXED_MEDIA 4U

// DevicePath must not be NULL. A malformed path classifies as IMAGE_ORIGIN_UNCLASSIFIED.
UINT32 GetImageOrigin(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// Provided by the verification half.
// Notification of IMAGE_VERIFICATION_READY_PROTOCOL installations (TPL_CALLBACK); registers the
// Secure Boot verification handler.
VOID EFIAPI VerificationStart(EFI_EVENT Event, VOID *Context);
// The measurement handler, registered at start with SECURITY_OP_MEASURE_IMAGE | SECURITY_OP_IMAGE_REQUIRED.
EFI_STATUS EFIAPI ImageMeasurementHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File,
                                          VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

}  // namespace ImageSecurityDxe

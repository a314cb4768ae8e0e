// EFI_SECURITY2_ARCH_PROTOCOL: the DXE core asks it before it loads an image (with the file's
// buffer) and before it connects a device path (without one).
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

struct EFI_DEVICE_PATH_PROTOCOL;

#define EFI_SECURITY2_ARCH_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x94AB2F58, 0x1438, 0x4EF1, 0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68)
inline constexpr EFI_GUID gEfiSecurity2ArchProtocolGuid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;

struct EFI_SECURITY2_ARCH_PROTOCOL;

// File may be NULL; FileBuffer is NULL for a connect query.
typedef EFI_STATUS(EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                                              const EFI_DEVICE_PATH_PROTOCOL *File, VOID *FileBuffer,
                                                              UINTN FileSize, BOOLEAN BootPolicy);

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);
static_assert(__builtin_offsetof(EFI_SECURITY2_ARCH_PROTOCOL, FileAuthentication) == 0);

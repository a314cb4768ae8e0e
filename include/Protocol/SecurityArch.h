// EFI_SECURITY_ARCH_PROTOCOL: the DXE core asks it about the authentication status of a file it
// has read from a firmware volume.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

struct EFI_DEVICE_PATH_PROTOCOL;

#define EFI_SECURITY_ARCH_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xA46423E3, 0x4617, 0x49F1, 0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39)
inline constexpr EFI_GUID gEfiSecurityArchProtocolGuid = EFI_SECURITY_ARCH_PROTOCOL_GUID;

struct EFI_SECURITY_ARCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SECURITY_FILE_AUTHENTICATION_STATE)(const EFI_SECURITY_ARCH_PROTOCOL *This,
                                                                   UINT32 AuthenticationStatus,
                                                                   const EFI_DEVICE_PATH_PROTOCOL *File);

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);
static_assert(__builtin_offsetof(EFI_SECURITY_ARCH_PROTOCOL, FileAuthenticationState) == 0);

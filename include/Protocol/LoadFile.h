// EFI_LOAD_FILE_PROTOCOL: a device that can hand over a file named by a device path (a network
// boot source, for instance) without a file system.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

struct EFI_DEVICE_PATH_PROTOCOL;

#define EFI_LOAD_FILE_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x56EC3091, 0x954C, 0x11D2, 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B)
inline constexpr EFI_GUID gEfiLoadFileProtocolGuid = EFI_LOAD_FILE_PROTOCOL_GUID;

struct EFI_LOAD_FILE_PROTOCOL;

// Buffer NULL or *BufferSize too small: EFI_BUFFER_TOO_SMALL with the size needed.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);
static_assert(__builtin_offsetof(EFI_LOAD_FILE_PROTOCOL, LoadFile) == 0);

// EFI_DEFERRED_IMAGE_LOAD_PROTOCOL: lists the images whose load was refused and put off, so that
// a boot manager can try them again later.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

struct EFI_DEVICE_PATH_PROTOCOL;

#define EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x15853D7C, 0x3DDF, 0x43E0, 0xA1, 0xCB, 0xEB, 0xF8, 0x5B, 0x8F, 0x87, 0x2C)
inline constexpr EFI_GUID gEfiDeferredImageLoadProtocolGuid = EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID;

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_DEFERRED_IMAGE_INFO)(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN ImageIndex,
                                                    EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath, VOID **Image,
                                                    UINTN *ImageSize, BOOLEAN *BootOption);

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL {
  EFI_DEFERRED_IMAGE_INFO GetImageInfo;
};
static_assert(sizeof(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL) == 8);
static_assert(__builtin_offsetof(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL, GetImageInfo) == 0);

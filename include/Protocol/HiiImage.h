// EFI_HII_IMAGE_PROTOCOL: the images of image packages. Located at start-up but never called
// here, so only its GUID and an opaque interface type are declared.
#pragma once
#include "Uefi/BaseTypes.h"

#define EFI_HII_IMAGE_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x31A6406A, 0x6BDF, 0x4E46, 0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20)
inline constexpr EFI_GUID gEfiHiiImageProtocolGuid = EFI_HII_IMAGE_PROTOCOL_GUID;

struct EFI_HII_IMAGE_PROTOCOL;

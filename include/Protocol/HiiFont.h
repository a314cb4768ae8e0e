// EFI_HII_FONT_PROTOCOL: draws strings as glyphs. Located at start-up but never called here,
// so only its GUID and an opaque interface type are declared.
#pragma once
#include "Uefi/BaseTypes.h"

#define EFI_HII_FONT_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xE9CA4775, 0x8657, 0x47FC, 0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24)
inline constexpr EFI_GUID gEfiHiiFontProtocolGuid = EFI_HII_FONT_PROTOCOL_GUID;

struct EFI_HII_FONT_PROTOCOL;

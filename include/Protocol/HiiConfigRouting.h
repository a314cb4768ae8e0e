// EFI_HII_CONFIG_ROUTING_PROTOCOL: carries configuration strings between forms and drivers.
// Located at start-up but never called here, so only its GUID and an opaque interface type are
// declared.
#pragma once
#include "Uefi/BaseTypes.h"

#define EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x587E72D7, 0xCC50, 0x4F79, 0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F)
inline constexpr EFI_GUID gEfiHiiConfigRoutingProtocolGuid = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;

struct EFI_HII_CONFIG_ROUTING_PROTOCOL;

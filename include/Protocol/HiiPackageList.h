// EFI_HII_PACKAGE_LIST_PROTOCOL: on an image handle, the HII package list the image carries.
// The interface is the package list itself, not a table of functions.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Hii.h"

#define EFI_HII_PACKAGE_LIST_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x6A1EE763, 0xD47A, 0x43B4, 0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC)
inline constexpr EFI_GUID gEfiHiiPackageListProtocolGuid = EFI_HII_PACKAGE_LIST_PROTOCOL_GUID;

typedef EFI_HII_PACKAGE_LIST_HEADER *EFI_HII_PACKAGE_LIST_PROTOCOL;

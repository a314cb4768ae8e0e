// Device path to its UEFI text representation, e.g. "PciRoot(0x0)/Pci(0x1D,0x0)/USB(0x1,0x0)".
#pragma once
#include "Uefi/DevicePath.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

// Pool-allocated UCS-2 string (caller frees with FreePool); NULL for an invalid path or no memory.
CHAR16 *ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts);
CHAR16 *ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts);

KIT_NAMESPACE_END

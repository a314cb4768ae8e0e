// Device path to its UEFI text representation, e.g. "PciRoot(0x0)/Pci(0x1D,0x0)/USB(0x1,0x0)".
#pragma once
#include "Uefi/DevicePath.h"
#include "Uefi/Status.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

// Pool-allocated UCS-2 string (caller frees with FreePool); NULL for an invalid path or no memory.
CHAR16 *ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts);
CHAR16 *ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts);

// Text back to a device path, for every form the routines above print (display-only and shortcut
// forms included). *DevicePath gets a pool path ending in an end node (the caller frees it);
// EFI_INVALID_PARAMETER for NULL arguments or text that is no device path (nothing is returned
// then), EFI_OUT_OF_RESOURCES when the pool is exhausted. Nodes are separated by '/', instances
// by ','; text that is not a NAME(...) form is a file path node.
EFI_STATUS DevicePathFromText(const CHAR16 *Text, EFI_DEVICE_PATH_PROTOCOL **DevicePath);
// One node's text: the node alone, without an end node.
EFI_STATUS DeviceNodeFromText(const CHAR16 *Text, EFI_DEVICE_PATH_PROTOCOL **DeviceNode);
// The same as pool results, NULL for bad text or no memory.
EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDevicePath(const CHAR16 *Text);
EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDeviceNode(const CHAR16 *Text);

KIT_NAMESPACE_END

// Device-path node access and whole-path helpers.
#pragma once
#include "Uefi/DevicePath.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

// No device path handled here is larger than this unless a caller passes its own bound.
#define MAX_DEVICE_PATH_SIZE 0x10000U

UINT8 DevicePathType(const VOID *Node);
UINT8 DevicePathSubType(const VOID *Node);
UINTN DevicePathNodeLength(const VOID *Node);
VOID SetDevicePathNodeLength(VOID *Node, UINTN Length);
VOID SetDevicePathEndNode(VOID *Node);
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node);
BOOLEAN IsDevicePathEndType(const VOID *Node);
BOOLEAN IsDevicePathEnd(const VOID *Node);          // end of the entire path
BOOLEAN IsDevicePathEndInstance(const VOID *Node);  // end of one instance

// TRUE when every node is at least 4 bytes, no node runs past MaxSize bytes from the start
// (MaxSize 0 means MAX_DEVICE_PATH_SIZE) and an end-of-path node is reached within it.
BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize);
// Size in bytes including the end node; 0 for NULL or an invalid path.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// Pool copy; NULL for NULL, an invalid path or no memory.
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// First's nodes followed by Second's (either may be NULL); pool; NULL on invalid input or no memory.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second);
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL *Node);

KIT_NAMESPACE_END

// EFI_LOAD_FILE2_PROTOCOL: LoadFile's form for files that are not boot images (BootPolicy must
// be FALSE), the way a loader is handed an initial RAM disk.
#pragma once
#include "Protocol/LoadFile.h"

#define EFI_LOAD_FILE2_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x4006C0C1, 0xFCB3, 0x403E, 0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D)
inline constexpr EFI_GUID gEfiLoadFile2ProtocolGuid = EFI_LOAD_FILE2_PROTOCOL_GUID;

// The same single member as EFI_LOAD_FILE_PROTOCOL.
typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;

// The vendor media node a Linux kernel's EFI stub looks for: the handle whose device path is this
// node (and the end node) serves the initrd through LoadFile2.
#define LINUX_EFI_INITRD_MEDIA_GUID \
  EFI_GUID_VALUE(0x5568E427, 0x68FC, 0x4F3D, 0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68)
inline constexpr EFI_GUID gLinuxEfiInitrdMediaGuid = LINUX_EFI_INITRD_MEDIA_GUID;

// GUIDs of ImageSecurityDxe's own records: the caller id of its status code reports and the
// vendor media node that names the platform's own load-file device.
#pragma once
#include "Uefi/BaseTypes.h"

#define IMAGE_SECURITY_CALLER_ID_GUID \
  EFI_GUID_VALUE(0xF80697E9, 0x7FD6, 0x4665, 0x86, 0x46, 0x88, 0xE3, 0x3E, 0xF7, 0x1D, 0xFC)

#define PLATFORM_LOAD_FILE_MEDIA_GUID \
  EFI_GUID_VALUE(0x5023B95C, 0xDB26, 0x429B, 0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12)

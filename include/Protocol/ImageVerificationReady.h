// Installed by a platform driver when image verification may begin; its interface is never read.
#pragma once
#include "Uefi/BaseTypes.h"

#define IMAGE_VERIFICATION_READY_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x3AA83745, 0x9454, 0x4F7A, 0xA7, 0xC0, 0x90, 0xDB, 0xD0, 0x2F, 0xAB, 0x8E)

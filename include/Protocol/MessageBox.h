// MESSAGE_BOX_PROTOCOL: the platform's message box component, a table of functions without an
// interface pointer. Slots count from 0; this system calls only slots 5 and 11.
#pragma once
#include "Guid/PlatformGuids.h"
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

typedef EFI_STATUS(EFIAPI *MESSAGE_BOX_RESERVED)();
// Slot 5: prepares the screen before a box is built.
typedef EFI_STATUS(EFIAPI *MESSAGE_BOX_PREPARE_SCREEN)();
// Slot 11: shows the box and returns once the user has dismissed it.
typedef EFI_STATUS(EFIAPI *MESSAGE_BOX_SHOW)(const CHAR16 *Title, const CHAR16 *Message, UINT32 Type,
                                             UINT8 *Selection);

#define MESSAGE_BOX_TYPE_OK 0

struct MESSAGE_BOX_PROTOCOL {
  MESSAGE_BOX_RESERVED Reserved1[5];
  MESSAGE_BOX_PREPARE_SCREEN PrepareMessageScreen;
  MESSAGE_BOX_RESERVED Reserved2[5];
  MESSAGE_BOX_SHOW ShowMessageBox;
};
static_assert(sizeof(MESSAGE_BOX_PROTOCOL) == 12 * 8);
static_assert(__builtin_offsetof(MESSAGE_BOX_PROTOCOL, PrepareMessageScreen) == 40);
static_assert(__builtin_offsetof(MESSAGE_BOX_PROTOCOL, ShowMessageBox) == 88);

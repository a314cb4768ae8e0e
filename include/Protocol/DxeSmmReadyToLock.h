// EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL: installed (with a NULL interface) just before SMM is locked.
// Only the moment of its installation carries meaning.
#pragma once
#include "Uefi/BaseTypes.h"

#define EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x60FF8964, 0xE906, 0x41D0, 0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E)
inline constexpr EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;

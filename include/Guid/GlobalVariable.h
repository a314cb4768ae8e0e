// The vendor GUID of the UEFI-defined global variables, and the names of those this system reads.
#pragma once
#include "Uefi/BaseTypes.h"

#define EFI_GLOBAL_VARIABLE_GUID \
  EFI_GUID_VALUE(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C)
inline constexpr EFI_GUID gEfiGlobalVariableGuid = EFI_GLOBAL_VARIABLE_GUID;
#define EFI_GLOBAL_VARIABLE EFI_GLOBAL_VARIABLE_GUID

#define EFI_SECURE_BOOT_MODE_NAME u"SecureBoot"
#define EFI_AUDIT_MODE_NAME u"AuditMode"
#define EFI_DEPLOYED_MODE_NAME u"DeployedMode"
#define EFI_SETUP_MODE_NAME u"SetupMode"
#define EFI_PLATFORM_KEY_NAME u"PK"
#define EFI_KEY_EXCHANGE_KEY_NAME u"KEK"
#define EFI_PLATFORM_LANG_VARIABLE_NAME u"PlatformLang"
#define EFI_PLATFORM_LANG_CODES_VARIABLE_NAME u"PlatformLangCodes"
#define EFI_BOOT_CURRENT_VARIABLE_NAME u"BootCurrent"
#define EFI_BOOT_ORDER_VARIABLE_NAME u"BootOrder"

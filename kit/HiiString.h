// HII string retrieval: the set-up that locates the HII protocols before a driver's entry runs,
// the package list's languages, the choice of language from PlatformLang, and string lookup.
#pragma once
#include "Protocol/HiiConfigRouting.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiFont.h"
#include "Protocol/HiiImage.h"
#include "Protocol/HiiString.h"
#include "Uefi/SystemTable.h"

// Located by HiiLibConstructor; NULL when the platform has none. Only the string protocol is used.
extern EFI_HII_STRING_PROTOCOL *gHiiString;
extern EFI_HII_DATABASE_PROTOCOL *gHiiDatabase;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting;
extern EFI_HII_FONT_PROTOCOL *gHiiFont;
extern EFI_HII_IMAGE_PROTOCOL *gHiiImage;

// Keeps the table pointers (when the module set-up has not) and locates the five HII protocols.
// Missing protocols are tolerated: their pointers stay NULL. Always EFI_SUCCESS.
EFI_STATUS EFIAPI HiiLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The package list's languages as the string protocol lists them ("en-US;x-UEFI-ORV"), in pool,
// or NULL.
CHAR8 *HiiGetSupportedLanguages(EFI_HII_HANDLE HiiHandle);

// The language of Supported (tags separated by ';', NUL-terminated) that Requested selects:
// Requested as it stands, then cut back at each '-' from the right, each compared with the start of
// every listed tag up to a subtag boundary; without a match the first listed tag. Requested holds
// RequestedSize bytes and need not be NUL-terminated (it may come from a variable the OS wrote).
// Returns a pool copy, or NULL when Supported lists nothing or pool runs out.
CHAR8 *HiiSelectLanguage(const CHAR8 *Supported, const CHAR8 *Requested, UINTN RequestedSize);

// A pool copy of string StringId of the package list, or NULL when it has none. Language NULL:
// the language PlatformLang selects among the list's languages.
CHAR16 *HiiGetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language);

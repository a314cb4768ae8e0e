// HII string retrieval: the set-up that locates the HII protocols before a driver's entry runs,
// the package list's languages, the choice of language from PlatformLang, and string lookup.
#pragma once
#include "Protocol/HiiConfigRouting.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiFont.h"
#include "Protocol/HiiImage.h"
#include "Protocol/HiiString.h"
#include "Uefi/SystemTable.h"
#include "kit/KitNamespace.h"

// Located by HiiLibConstructor: gHiiString, gHiiDatabase, gHiiConfigRouting, gHiiFont, gHiiImage;
// NULL when the platform has none. Only the string protocol is used.
//
// HiiLibConstructor keeps the table pointers (when the module set-up has not) and locates the five
// HII protocols. Missing protocols are tolerated: their pointers stay NULL. Always EFI_SUCCESS.
//
// HiiGetSupportedLanguages: the package list's languages as the string protocol lists them
// ("en-US;x-UEFI-ORV"), in pool, or NULL.
//
// HiiSelectLanguage: the language of Supported (tags separated by ';', NUL-terminated) that
// Requested selects: Requested as it stands, then cut back at each '-' from the right, each
// compared with the start of every listed tag up to a subtag boundary; without a match the first
// listed tag. Requested holds RequestedSize bytes and need not be NUL-terminated (it may come from
// a variable the OS wrote). Returns a pool copy, or NULL when Supported lists nothing or pool runs
// out.
//
// HiiGetString: a pool copy of string StringId of the package list, or NULL when it has none.
// Language NULL: the language PlatformLang selects among the list's languages.
#define KIT_HII_STRING_DECLARATIONS                                                                     \
  extern EFI_HII_STRING_PROTOCOL *gHiiString;                                                           \
  extern EFI_HII_DATABASE_PROTOCOL *gHiiDatabase;                                                       \
  extern EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting;                                            \
  extern EFI_HII_FONT_PROTOCOL *gHiiFont;                                                               \
  extern EFI_HII_IMAGE_PROTOCOL *gHiiImage;                                                             \
  EFI_STATUS EFIAPI HiiLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);           \
  CHAR8 *HiiGetSupportedLanguages(EFI_HII_HANDLE HiiHandle);                                            \
  CHAR8 *HiiSelectLanguage(const CHAR8 *Supported, const CHAR8 *Requested, UINTN RequestedSize);       \
  CHAR16 *HiiGetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language);

KIT_NAMESPACE_BEGIN
KIT_HII_STRING_DECLARATIONS
KIT_NAMESPACE_END

// Host programs that set up a host-linked driver's HII lookup name that driver's own copy:
// KIT_DRIVER_HII_STRING(StorageHealthDxe) declares StorageHealthDxe::HiiLibConstructor and the rest.
#define KIT_DRIVER_HII_STRING(Namespace) \
  namespace Namespace {                  \
  KIT_HII_STRING_DECLARATIONS            \
  }

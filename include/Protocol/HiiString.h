// EFI_HII_STRING_PROTOCOL: reads and changes the strings of registered string packages
// (members in specification order).
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"
#include "Uefi/Hii.h"

#define EFI_HII_STRING_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x0FD96974, 0x23AA, 0x4CDC, 0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A)
inline constexpr EFI_GUID gEfiHiiStringProtocolGuid = EFI_HII_STRING_PROTOCOL_GUID;

struct EFI_HII_STRING_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID *StringId, const CHAR8 *Language,
                                               const CHAR16 *LanguageName, const CHAR16 *String,
                                               const EFI_FONT_INFO *StringFontInfo);
// StringSize is in bytes; EFI_BUFFER_TOO_SMALL returns the size needed, NUL included.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                               EFI_STRING String, UINTN *StringSize,
                                               EFI_FONT_INFO **StringFontInfo);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID StringId, const CHAR8 *Language,
                                               const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo);
// Languages receives the package list's language tags separated by ';' and NUL-terminated;
// LanguagesSize is in bytes.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                  CHAR8 *Languages, UINTN *LanguagesSize);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_2ND_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This,
                                                      EFI_HII_HANDLE PackageList, const CHAR8 *PrimaryLanguage,
                                                      CHAR8 *SecondaryLanguages, UINTN *SecondaryLanguagesSize);

struct EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40);
static_assert(__builtin_offsetof(EFI_HII_STRING_PROTOCOL, GetString) == 8);
static_assert(__builtin_offsetof(EFI_HII_STRING_PROTOCOL, SetString) == 16);
static_assert(__builtin_offsetof(EFI_HII_STRING_PROTOCOL, GetLanguages) == 24);
static_assert(__builtin_offsetof(EFI_HII_STRING_PROTOCOL, GetSecondaryLanguages) == 32);

// EFI_UNICODE_COLLATION_PROTOCOL (and its second revision, which differs only in naming its
// languages as RFC 4646 tags): case-insensitive comparison, wildcard matching, case mapping and
// the conversion of FAT 8.3 names to and from the firmware's strings.
#pragma once
#include "Uefi/BaseTypes.h"

#define EFI_UNICODE_COLLATION_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x1D85CD7F, 0xF43D, 0x11D2, 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D)
inline constexpr EFI_GUID gEfiUnicodeCollationProtocolGuid = EFI_UNICODE_COLLATION_PROTOCOL_GUID;
#define EFI_UNICODE_COLLATION_PROTOCOL2_GUID \
  EFI_GUID_VALUE(0xA4C751FC, 0x23AE, 0x4C3E, 0x92, 0xE9, 0x49, 0x64, 0xCF, 0x63, 0xF3, 0x49)
inline constexpr EFI_GUID gEfiUnicodeCollation2ProtocolGuid = EFI_UNICODE_COLLATION_PROTOCOL2_GUID;

struct EFI_UNICODE_COLLATION_PROTOCOL;

// 0 when equal ignoring case, below 0 when Str1 sorts first, above 0 when Str2 does.
typedef INTN(EFIAPI *EFI_UNICODE_COLLATION_STRICOLL)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str1, CHAR16 *Str2);
// '*' any run of characters, '?' one character, '[abc]' and '[a-z]' one character of a set.
typedef BOOLEAN(EFIAPI *EFI_UNICODE_COLLATION_METAIMATCH)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String,
                                                          CHAR16 *Pattern);
typedef VOID(EFIAPI *EFI_UNICODE_COLLATION_STRLWR)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str);
typedef VOID(EFIAPI *EFI_UNICODE_COLLATION_STRUPR)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str);
typedef VOID(EFIAPI *EFI_UNICODE_COLLATION_FATTOSTR)(EFI_UNICODE_COLLATION_PROTOCOL *This, UINTN FatSize, CHAR8 *Fat,
                                                     CHAR16 *String);
// TRUE when a character had no FAT form and was replaced by '_'.
typedef BOOLEAN(EFIAPI *EFI_UNICODE_COLLATION_STRTOFAT)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String,
                                                        UINTN FatSize, CHAR8 *Fat);

struct EFI_UNICODE_COLLATION_PROTOCOL {
  EFI_UNICODE_COLLATION_STRICOLL StriColl;
  EFI_UNICODE_COLLATION_METAIMATCH MetaiMatch;
  EFI_UNICODE_COLLATION_STRLWR StrLwr;
  EFI_UNICODE_COLLATION_STRUPR StrUpr;
  EFI_UNICODE_COLLATION_FATTOSTR FatToStr;
  EFI_UNICODE_COLLATION_STRTOFAT StrToFat;
  CHAR8 *SupportedLanguages;
};
static_assert(sizeof(EFI_UNICODE_COLLATION_PROTOCOL) == 56);
static_assert(__builtin_offsetof(EFI_UNICODE_COLLATION_PROTOCOL, MetaiMatch) == 8);
static_assert(__builtin_offsetof(EFI_UNICODE_COLLATION_PROTOCOL, StrLwr) == 16);
static_assert(__builtin_offsetof(EFI_UNICODE_COLLATION_PROTOCOL, StrUpr) == 24);
static_assert(__builtin_offsetof(EFI_UNICODE_COLLATION_PROTOCOL, FatToStr) == 32);
static_assert(__builtin_offsetof(EFI_UNICODE_COLLATION_PROTOCOL, StrToFat) == 40);
static_assert(__builtin_offsetof(EFI_UNICODE_COLLATION_PROTOCOL, SupportedLanguages) == 48);

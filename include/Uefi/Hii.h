// HII package layouts: the package list header, the generic package header, and the string
// package with its string blocks. All of them are byte-packed in the package data.
#pragma once
#include "Uefi/BaseTypes.h"

typedef VOID *EFI_HII_HANDLE;
typedef UINT16 EFI_STRING_ID;
typedef CHAR16 *EFI_STRING;

struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  // The whole list: this header and every package up to and including the end package.
  UINT32 PackageLength;
} PACKED;
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);
static_assert(__builtin_offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength) == 16);

// Length:24 (the whole package, this header included) and Type:8 share one little-endian UINT32;
// the accessors below keep the bit layout out of bit-field ordering rules.
struct EFI_HII_PACKAGE_HEADER {
  UINT32 LengthAndType;
} PACKED;
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);

constexpr UINT32 HiiPackageLength(const EFI_HII_PACKAGE_HEADER &Header) { return Header.LengthAndType & 0x00FFFFFFU; }
constexpr UINT8 HiiPackageType(const EFI_HII_PACKAGE_HEADER &Header) {
  return static_cast<UINT8>(Header.LengthAndType >> 24);
}
constexpr EFI_HII_PACKAGE_HEADER HiiPackageHeader(UINT32 Length, UINT8 Type) {
  return EFI_HII_PACKAGE_HEADER{(Length & 0x00FFFFFFU) | (static_cast<UINT32>(Type) << 24)};
}

// Package types.
#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END 0xFF

struct EFI_HII_GUID_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  EFI_GUID Guid;
  // Followed by the package data.
} PACKED;
static_assert(sizeof(EFI_HII_GUID_PACKAGE_HDR) == 20);
static_assert(__builtin_offsetof(EFI_HII_GUID_PACKAGE_HDR, Guid) == 4);

struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  // Offset of the first string block from the start of this header.
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  // The NUL-terminated ASCII RFC 4646 language tag; HdrSize counts all of it.
  CHAR8 Language[1];
} PACKED;
static_assert(sizeof(EFI_HII_STRING_PACKAGE_HDR) == 47);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset) == 8);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);
// Header size of a string package whose language tag has this many characters (without its NUL).
constexpr UINT32 HiiStringPackageHdrSize(UINT32 LanguageLength) {
  return static_cast<UINT32>(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language)) + LanguageLength + 1;
}
static_assert(HiiStringPackageHdrSize(5) == 52);  // "en-US"

// String block types.
#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
#define EFI_HII_SIBT_DUPLICATE 0x20
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40

struct EFI_HII_STRING_BLOCK {
  UINT8 BlockType;
} PACKED;
static_assert(sizeof(EFI_HII_STRING_BLOCK) == 1);

struct EFI_HII_SIBT_END_BLOCK {
  EFI_HII_STRING_BLOCK Header;
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_END_BLOCK) == 1);

struct EFI_HII_SIBT_STRING_SCSU_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 StringText[1];  // NUL-terminated
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_STRING_SCSU_BLOCK) == 2);

struct EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT8 StringText[1];
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK) == 3);

struct EFI_HII_SIBT_STRINGS_SCSU_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  UINT8 StringText[1];
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_STRINGS_SCSU_BLOCK) == 4);

struct EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  UINT8 StringText[1];
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK) == 5);

struct EFI_HII_SIBT_STRING_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  CHAR16 StringText[1];  // NUL-terminated; not aligned in the package
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_STRING_UCS2_BLOCK) == 3);
static_assert(__builtin_offsetof(EFI_HII_SIBT_STRING_UCS2_BLOCK, StringText) == 1);

struct EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  CHAR16 StringText[1];
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK) == 4);

struct EFI_HII_SIBT_STRINGS_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  CHAR16 StringText[1];
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_STRINGS_UCS2_BLOCK) == 5);

struct EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  CHAR16 StringText[1];
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK) == 6);

struct EFI_HII_SIBT_DUPLICATE_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  EFI_STRING_ID StringId;
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_DUPLICATE_BLOCK) == 3);

// Skips SkipCount string ids, which then have no text in this package.
struct EFI_HII_SIBT_SKIP2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 SkipCount;
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_SKIP2_BLOCK) == 3);
static_assert(__builtin_offsetof(EFI_HII_SIBT_SKIP2_BLOCK, SkipCount) == 1);

struct EFI_HII_SIBT_SKIP1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 SkipCount;
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_SKIP1_BLOCK) == 2);

// Extended blocks: Length is the whole block, header included.
struct EFI_HII_SIBT_EXT1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT8 Length;
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_EXT1_BLOCK) == 3);

struct EFI_HII_SIBT_EXT2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT16 Length;
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_EXT2_BLOCK) == 4);

struct EFI_HII_SIBT_EXT4_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT32 Length;
} PACKED;
static_assert(sizeof(EFI_HII_SIBT_EXT4_BLOCK) == 6);

// Font description used by the string and font protocols.
typedef UINT32 EFI_HII_FONT_STYLE;
#define EFI_HII_FONT_STYLE_NORMAL 0x00000000U
#define EFI_HII_FONT_STYLE_BOLD 0x00000001U
#define EFI_HII_FONT_STYLE_ITALIC 0x00000002U

struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  CHAR16 FontName[1];  // NUL-terminated
};
static_assert(sizeof(EFI_FONT_INFO) == 8);
static_assert(__builtin_offsetof(EFI_FONT_INFO, FontSize) == 4);
static_assert(__builtin_offsetof(EFI_FONT_INFO, FontName) == 6);

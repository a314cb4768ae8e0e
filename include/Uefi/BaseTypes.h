// Base types of the UEFI environment, written for both flavours (freestanding).
#pragma once

// Supplies the fixed-width types, calling convention and common records on which the other headers
// build their binary layouts. Firmware calls use the Microsoft x64 convention, so EFIAPI must be
// on each function or pointer that crosses that boundary. The assertions stop a build whose
// compiler would give these types other sizes.
#define EFIAPI __attribute__((ms_abi))
#define PACKED __attribute__((packed))

typedef unsigned char UINT8;
typedef signed char INT8;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned long long UINT64;
typedef long long INT64;
// Native-width integer, fixed here at 64 bits; the assertion against sizeof(VOID *) rejects a
// 32-bit target.
typedef UINT64 UINTN;
typedef INT64 INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
// A 16-bit type that matches u"" literals, whatever the width of wchar_t.
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINT64 EFI_LBA;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#define NULL nullptr
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST const

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8);
static_assert(sizeof(UINTN) == sizeof(VOID *));
static_assert(sizeof(BOOLEAN) == 1 && sizeof(CHAR16) == 2);

// The first three parts are integers, stored little-endian on x64, and the last eight are plain
// bytes. Data1 of 0x09576E91 therefore lies in memory as 91 6E 57 09.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Compile-time GUID literal from its 8-4-4-4-12 parts.
#define EFI_GUID_VALUE(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
  EFI_GUID { a, b, c, { d0, d1, d2, d3, d4, d5, d6, d7 } }

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Signed, because offsets from UTC go both ways.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  // Followed by three padding bytes, which bring the size to 12.
  BOOLEAN SetsToZero;
};
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12 && __builtin_offsetof(EFI_TIME_CAPABILITIES, SetsToZero) == 8);

struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};
static_assert(sizeof(EFI_MAC_ADDRESS) == 32 && sizeof(EFI_IPv4_ADDRESS) == 4 && sizeof(EFI_IPv6_ADDRESS) == 16);

struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);

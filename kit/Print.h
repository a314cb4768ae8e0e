// Formatted printing into caller buffers.
// Formats: %s UCS-2 string, %a ASCII string, %c character, %d %u %x %X with width, '0' padding
// and 'l'/'ll' size prefixes (values are 64-bit when prefixed, 32-bit otherwise), %p pointer,
// %g GUID (pointer) in 8-4-4-4-12 form with upper-case digits, %r EFI_STATUS name, %% a percent
// sign. %x prints lower-case and %X upper-case digits; %p prints 16 upper-case digits. Flags '-'
// (left-justify), '+', ' ', width '*' and a precision on %s/%a are accepted as in C.
// BufferSize is in bytes. Output is cut to the buffer and always NUL-terminated (when BufferSize
// allows one character); nothing is written past the buffer. Returns characters written, without NUL.
#pragma once
#include "Uefi/BaseTypes.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

UINTN UnicodeSPrint(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);
UINTN UnicodeVSPrint(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, __builtin_va_list Args);
UINTN UnicodeSPrintAsciiFormat(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);
UINTN AsciiSPrint(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);
UINTN AsciiVSPrint(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, __builtin_va_list Args);

// The status's name as %r prints it ("Success", "Invalid Parameter", ...); NULL for a status with
// no name, which %r prints as its hex value ("0x8000000000000063").
const CHAR8 *StatusName(EFI_STATUS Status);

KIT_NAMESPACE_END

// NUL-terminated UCS-2 and ASCII string helpers.
#pragma once
#include "Uefi/BaseTypes.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

UINTN StrLen(const CHAR16 *String);
UINTN StrSize(const CHAR16 *String);  // bytes including the terminator
INTN StrCmp(const CHAR16 *A, const CHAR16 *B);
// Length counts characters, not bytes, and a Length of 0 gives 0, meaning equal.
INTN StrnCmp(const CHAR16 *A, const CHAR16 *B, UINTN Length);
UINTN AsciiStrLen(const CHAR8 *String);
// Bytes including the terminator, so null and empty strings both give 1.
UINTN AsciiStrSize(const CHAR8 *String);
INTN AsciiStrCmp(const CHAR8 *A, const CHAR8 *B);
INTN AsciiStrnCmp(const CHAR8 *A, const CHAR8 *B, UINTN Length);

KIT_NAMESPACE_END

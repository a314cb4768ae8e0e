/*
 * Measures and compares NUL-terminated strings, with matching routines for 16-bit and 8-bit
 * characters. The length routines count null as empty, but StrCmp and AsciiStrCmp read both
 * arguments at once and need real strings. A comparison returns the difference of the first
 * unequal characters, so callers should test its sign, not expect -1 or 1.
 */
#include "kit/String.h"

KIT_NAMESPACE_BEGIN

UINTN StrLen(const CHAR16 *String) {
  UINTN Length = 0;
  if (String != nullptr) {
    while (String[Length] != 0) {
      ++Length;
    }
  }
  return Length;
}

UINTN StrSize(const CHAR16 *String) { return (StrLen(String) + 1) * sizeof(CHAR16); }

INTN StrCmp(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return (INTN)*A - (INTN)*B;
}

INTN StrnCmp(const CHAR16 *A, const CHAR16 *B, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i) {
    // The zero test stops at a shared terminator, so nothing after it is compared.
    if (A[i] != B[i] || A[i] == 0) {
      return (INTN)A[i] - (INTN)B[i];
    }
  }
  return 0;
}

UINTN AsciiStrLen(const CHAR8 *String) {
  UINTN Length = 0;
  if (String != nullptr) {
    while (String[Length] != 0) {
      ++Length;
    }
  }
  return Length;
}

UINTN AsciiStrSize(const CHAR8 *String) { return AsciiStrLen(String) + 1; }

INTN AsciiStrCmp(const CHAR8 *A, const CHAR8 *B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  // Comparing as UINT8 sorts bytes of 0x80 and above after ASCII.
  return (INTN)(UINT8)*A - (INTN)(UINT8)*B;
}

INTN AsciiStrnCmp(const CHAR8 *A, const CHAR8 *B, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i) {
    if (A[i] != B[i] || A[i] == 0) {
      return (INTN)(UINT8)A[i] - (INTN)(UINT8)B[i];
    }
  }
  return 0;
}

KIT_NAMESPACE_END

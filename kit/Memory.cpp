/*
 * Provides bytewise copy, fill and compare routines with no alignment requirement; ZeroMem and
 * CompareGuid are thin wrappers over SetMem and CompareMem.
 */
#include "kit/Memory.h"

KIT_NAMESPACE_BEGIN

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  auto *d = static_cast<volatile UINT8 *>(Destination);
  auto *s = static_cast<const UINT8 *>(Source);
  if (d == s || Length == 0) {
    return Destination;
  }
  // Overlap-safe: copy backwards when the destination starts inside the source.
  if (d > s && d < s + Length) {
    // Copying 4 bytes to s + 1 writes d[3] first; going forwards would overwrite s[1] before it
    // was read and spread s[0] over the whole destination.
    for (UINTN i = Length; i > 0; --i) {
      d[i - 1] = s[i - 1];
    }
  } else {
    for (UINTN i = 0; i < Length; ++i) {
      d[i] = s[i];
    }
  }
  return Destination;
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  // volatile keeps the compiler from turning the loop back into a memset call.
  auto *p = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN i = 0; i < Length; ++i) {
    p[i] = Value;
  }
  return Buffer;
}

VOID *ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID *A, const VOID *B, UINTN Length) {
  auto *a = static_cast<const UINT8 *>(A);
  auto *b = static_cast<const UINT8 *>(B);
  for (UINTN i = 0; i < Length; ++i) {
    if (a[i] != b[i]) {
      // Bytes are compared as unsigned and the first difference decides: 0x01 against 0xFF gives
      // -254.
      return (INTN)a[i] - (INTN)b[i];
    }
  }
  return 0;
}

BOOLEAN CompareGuid(const EFI_GUID *A, const EFI_GUID *B) { return CompareMem(A, B, sizeof(EFI_GUID)) == 0; }

KIT_NAMESPACE_END

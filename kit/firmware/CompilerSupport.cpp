// Symbols the compiler emits calls to in a freestanding image.
#include "kit/Memory.h"

extern "C" {
void *memcpy(void *d, const void *s, UINTN n) { return CopyMem(d, s, n); }
void *memmove(void *d, const void *s, UINTN n) { return CopyMem(d, s, n); }
void *memset(void *d, int c, UINTN n) { return SetMem(d, n, (UINT8)c); }
int memcmp(const void *a, const void *b, UINTN n) {
  INTN r = CompareMem(a, b, n);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
}

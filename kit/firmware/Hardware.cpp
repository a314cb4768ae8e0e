// Hardware access of the firmware flavour. Each routine is one instruction of a fixed encoding
// (address in RCX, value in EDX/AX, result in EAX): on a real platform they are plain accesses,
// and in the emulator they are the only encodings its trap handler decodes. The register
// constraints match where the Microsoft x64 convention already puts the arguments, so the
// compiler adds no moves in front of the accesses (a port write still needs its two registers
// swapped into DX and AX, which happens before the "out").
#include "kit/Hardware.h"

KIT_NAMESPACE_BEGIN

#define KIT_HW __attribute__((noinline))

KIT_HW UINT8 MmioRead8(UINTN Address) {
  UINT32 Value;
  __asm__ __volatile__("movzbl (%1), %0" : "=a"(Value) : "c"(Address) : "memory");  // 0F B6 01
  return (UINT8)Value;
}

KIT_HW UINT16 MmioRead16(UINTN Address) {
  UINT32 Value;
  __asm__ __volatile__("movzwl (%1), %0" : "=a"(Value) : "c"(Address) : "memory");  // 0F B7 01
  return (UINT16)Value;
}

KIT_HW UINT32 MmioRead32(UINTN Address) {
  UINT32 Value;
  __asm__ __volatile__("movl (%1), %0" : "=a"(Value) : "c"(Address) : "memory");  // 8B 01
  return Value;
}

KIT_HW UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  __asm__ __volatile__("movb %1, (%0)" : : "c"(Address), "d"(Value) : "memory");  // 88 11
  return Value;
}

KIT_HW UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  __asm__ __volatile__("movw %1, (%0)" : : "c"(Address), "d"(Value) : "memory");  // 66 89 11
  return Value;
}

KIT_HW UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  __asm__ __volatile__("movl %1, (%0)" : : "c"(Address), "d"(Value) : "memory");  // 89 11
  return Value;
}

KIT_HW UINT32 IoRead32(UINTN Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %%dx, %0" : "=a"(Value) : "d"((UINT16)Port) : "memory");  // ED
  return Value;
}

KIT_HW UINT16 IoWrite16(UINTN Port, UINT16 Value) {
  __asm__ __volatile__("outw %0, %%dx" : : "a"(Value), "d"((UINT16)Port) : "memory");  // 66 EF
  return Value;
}

KIT_HW VOID CpuPause() { __asm__ __volatile__("pause" : : : "memory"); }  // F3 90

KIT_HW VOID CpuDeadLoop() {
  for (;;) {
    __asm__ __volatile__("hlt" : : : "memory");  // F4
  }
}

KIT_NAMESPACE_END

// Dependency expressions of DXE drivers (the DXE_DEPEX section): a stack program of one-byte
// opcodes, the GUID operands of PUSH, BEFORE and AFTER following their opcode directly.
#pragma once
#include "Uefi/BaseTypes.h"

#define EFI_DEP_BEFORE 0x00
#define EFI_DEP_AFTER 0x01
#define EFI_DEP_PUSH 0x02
#define EFI_DEP_AND 0x03
#define EFI_DEP_OR 0x04
#define EFI_DEP_NOT 0x05
#define EFI_DEP_TRUE 0x06
#define EFI_DEP_FALSE 0x07
#define EFI_DEP_END 0x08
#define EFI_DEP_SOR 0x09

// An opcode with a GUID operand, as it lies in the section (unaligned).
struct EFI_DEP_GUID_INSTRUCTION {
  UINT8 OpCode;
  EFI_GUID Guid;
} __attribute__((packed));
static_assert(sizeof(EFI_DEP_GUID_INSTRUCTION) == 17);
static_assert(__builtin_offsetof(EFI_DEP_GUID_INSTRUCTION, Guid) == 1);

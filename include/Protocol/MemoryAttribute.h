// EFI_MEMORY_ATTRIBUTE_PROTOCOL: the access attributes of ranges of memory (read-protect,
// execute-protect, read-only), read, set and cleared by page-aligned range.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

#define EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xF4560CF6, 0x40EC, 0x4B4A, 0xA1, 0x92, 0xBF, 0x1D, 0x57, 0xD0, 0xB1, 0x89)
inline constexpr EFI_GUID gEfiMemoryAttributeProtocolGuid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;

// The attribute bits this protocol reads and changes (the memory map's values).
#define EFI_MEMORY_RP 0x0000000000002000ULL
#define EFI_MEMORY_XP 0x0000000000004000ULL
#define EFI_MEMORY_RO 0x0000000000020000ULL

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                      UINT64 *Attributes);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                      UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLEAR_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                        EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                        UINT64 Attributes);

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
  EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 24);
static_assert(__builtin_offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes) == 8);
static_assert(__builtin_offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 16);

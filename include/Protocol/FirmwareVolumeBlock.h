// EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL (the second revision of the PI firmware volume block
// protocol, same GUID): block-level access to the storage under a firmware volume.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"
#include "Pi/FirmwareVolume.h"

// Gives access to the storage below a firmware volume in terms of blocks and byte offsets.
// GetBlockSize supplies the geometry a caller needs before it can turn a byte position into the
// Lba and Offset that Read and Write take, and before it can choose ranges for EraseBlocks.
// Attributes use the 32-bit EFI_FVB2 bits of the volume header, not the 64-bit set of the
// file-level protocol.
#define EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x8F644FA9, 0xE850, 0x4DB1, 0x9C, 0xE2, 0x0B, 0x44, 0x69, 0x8E, 0x8D, 0xA4)
inline constexpr EFI_GUID gEfiFirmwareVolumeBlockProtocolGuid = EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID;
// Both names expand to one GUID, so a lookup by either finds the same interface.
#define EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID

// Ends the variadic (Lba, NumOfLba) list of EraseBlocks.
#define EFI_LBA_LIST_TERMINATOR 0xFFFFFFFFFFFFFFFFULL

struct EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL;
typedef EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This,
                                                   EFI_FVB_ATTRIBUTES_2 *Attributes);
// Attributes is a pointer here too, which lets the call report the resulting settings back; pass a
// variable whose changed value does no harm.
typedef EFI_STATUS(EFIAPI *EFI_FVB_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This,
                                                   EFI_FVB_ATTRIBUTES_2 *Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_PHYSICAL_ADDRESS)(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This,
                                                         EFI_PHYSICAL_ADDRESS *Address);
// NumberOfBlocks counts from Lba to the end of its run of equal-sized blocks. With runs of 8
// blocks of 0x1000 and 4 of 0x10000, Lba 6 gives 0x1000 and 2.
typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_BLOCK_SIZE)(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, EFI_LBA Lba,
                                                   UINTN *BlockSize, UINTN *NumberOfBlocks);
// Offset is relative to the start of block Lba. NumBytes goes in as the requested length and comes
// back as the length transferred, so reset it before each call in a loop.
typedef EFI_STATUS(EFIAPI *EFI_FVB_READ)(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                                         UINTN *NumBytes, UINT8 *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FVB_WRITE)(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                                          UINTN *NumBytes, UINT8 *Buffer);
// Variadic in the Microsoft x64 convention: (This, Lba, NumOfLba, ..., EFI_LBA_LIST_TERMINATOR).
typedef EFI_STATUS(EFIAPI *EFI_FVB_ERASE_BLOCKS)(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, ...);

struct EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL {
  EFI_FVB_GET_ATTRIBUTES GetAttributes;
  EFI_FVB_SET_ATTRIBUTES SetAttributes;
  EFI_FVB_GET_PHYSICAL_ADDRESS GetPhysicalAddress;
  EFI_FVB_GET_BLOCK_SIZE GetBlockSize;
  EFI_FVB_READ Read;
  EFI_FVB_WRITE Write;
  // Variadic arguments are not converted to an expected type, so block numbers and counts need
  // casts to their 64-bit types. Erasing blocks 4 to 6 passes 4, 3 and then the terminator.
  EFI_FVB_ERASE_BLOCKS EraseBlocks;
  // The handle of the volume this one was extracted from, or NULL.
  EFI_HANDLE ParentHandle;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL) == 64);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, SetAttributes) == 8);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, GetPhysicalAddress) == 16);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, GetBlockSize) == 24);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, Read) == 32);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, Write) == 40);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, EraseBlocks) == 48);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, ParentHandle) == 56);

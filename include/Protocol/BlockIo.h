// EFI_BLOCK_IO_PROTOCOL and the media record it shares with EFI_BLOCK_IO2_PROTOCOL.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

#define EFI_BLOCK_IO_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x964E5B21, 0x6459, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B)
inline constexpr EFI_GUID gEfiBlockIoProtocolGuid = EFI_BLOCK_IO_PROTOCOL_GUID;

#define EFI_BLOCK_IO_PROTOCOL_REVISION 0x00010000ULL
#define EFI_BLOCK_IO_PROTOCOL_REVISION2 0x00020001ULL
#define EFI_BLOCK_IO_PROTOCOL_REVISION3 0x0002001FULL

struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  EFI_LBA LastBlock;
  // Present from EFI_BLOCK_IO_PROTOCOL_REVISION2.
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  // Present from EFI_BLOCK_IO_PROTOCOL_REVISION3.
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, MediaPresent) == 5);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, LogicalPartition) == 6);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, ReadOnly) == 7);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, WriteCaching) == 8);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, LowestAlignedLba) == 32);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 40);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44);

struct EFI_BLOCK_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                           UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_WRITE)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                            UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH)(EFI_BLOCK_IO_PROTOCOL *This);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, Reset) == 16);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, WriteBlocks) == 32);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, FlushBlocks) == 40);

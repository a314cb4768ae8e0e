// EFI_BLOCK_IO2_PROTOCOL: block access that may complete asynchronously through a token.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"
#include "Protocol/BlockIo.h"

// Describes a block device whose reads, writes and flushes take a token, so that a request can
// outlive the call that started it. A caller picks the medium and its MediaId from Media, passes a
// token with the request, and finds the outcome in the token once the event fires. Until then the
// token and the data buffer have to stay valid, so neither may sit in a stack frame that returns
// earlier.
#define EFI_BLOCK_IO2_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xA77B2472, 0xE282, 0x4E9F, 0xA2, 0x45, 0xC2, 0xC0, 0xE2, 0x7B, 0xBC, 0xC1)
inline constexpr EFI_GUID gEfiBlockIo2ProtocolGuid = EFI_BLOCK_IO2_PROTOCOL_GUID;

struct EFI_BLOCK_IO2_TOKEN {
  // NULL, or signalled when the request completes; TransactionStatus then holds its result.
  EFI_EVENT Event;
  EFI_STATUS TransactionStatus;
};
static_assert(sizeof(EFI_BLOCK_IO2_TOKEN) == 16);
static_assert(__builtin_offsetof(EFI_BLOCK_IO2_TOKEN, TransactionStatus) == 8);

struct EFI_BLOCK_IO2_PROTOCOL;

// Reset takes no token, so its return value is the only result it reports.
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET_EX)(EFI_BLOCK_IO2_PROTOCOL *This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ_EX)(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA LBA,
                                              EFI_BLOCK_IO2_TOKEN *Token, UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_WRITE_EX)(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA LBA,
                                               EFI_BLOCK_IO2_TOKEN *Token, UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH_EX)(EFI_BLOCK_IO2_PROTOCOL *This, EFI_BLOCK_IO2_TOKEN *Token);

// Media keeps the first slot and the functions follow at 8-byte steps; reordering members would
// make callers jump through the wrong pointer.
struct EFI_BLOCK_IO2_PROTOCOL {
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_BLOCK_RESET_EX Reset;
  EFI_BLOCK_READ_EX ReadBlocksEx;
  EFI_BLOCK_WRITE_EX WriteBlocksEx;
  EFI_BLOCK_FLUSH_EX FlushBlocksEx;
};
static_assert(sizeof(EFI_BLOCK_IO2_PROTOCOL) == 40);
static_assert(__builtin_offsetof(EFI_BLOCK_IO2_PROTOCOL, Reset) == 8);
static_assert(__builtin_offsetof(EFI_BLOCK_IO2_PROTOCOL, ReadBlocksEx) == 16);
static_assert(__builtin_offsetof(EFI_BLOCK_IO2_PROTOCOL, WriteBlocksEx) == 24);
static_assert(__builtin_offsetof(EFI_BLOCK_IO2_PROTOCOL, FlushBlocksEx) == 32);

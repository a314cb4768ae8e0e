// EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL: sends NVMe commands to a controller's admin and I/O queues
// (members in specification order), with its command packet, command and completion layouts.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

// Declares what is needed to send a raw NVMe command through firmware. The caller fills an
// EFI_NVM_EXPRESS_COMMAND, points a command packet at it, at a completion record and at any data
// buffers, and hands the packet to PassThru with a namespace ID. The result comes back through the
// completion record. The remaining functions walk the namespaces and convert between namespace IDs
// and device paths, while Mode states the limits a caller must respect. The constexpr helpers pack
// and unpack command dword 0 without bit-fields.
struct EFI_DEVICE_PATH_PROTOCOL;

#define EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x52C78312, 0x8EDC, 0x4233, 0x98, 0xF2, 0x1A, 0x1A, 0xA5, 0xE3, 0x88, 0xA5)
inline constexpr EFI_GUID gEfiNvmExpressPassThruProtocolGuid = EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID;

#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL 0x0001U
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL 0x0002U
// Signals support for non-blocking calls. Where it is clear, a non-NULL Event is ignored and
// PassThru blocks, so check it before waiting on an event.
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_NONBLOCKIO 0x0004U
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM 0x0008U

struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
  UINT32 Attributes;
  UINT32 IoAlign;      // required buffer alignment in bytes; 0 and 1 mean none
  UINT32 NvmeVersion;  // the controller's VS register, e.g. 0x00010201 for 1.2.1
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_MODE) == 12);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_PASS_THRU_MODE, IoAlign) == 4);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_PASS_THRU_MODE, NvmeVersion) == 8);

// FusedOperation values.
#define NORMAL_CMD 0x00
// A fused pair is two commands the controller executes as one unit; the first and second halves
// carry these two values.
#define FUSED_FIRST_CMD 0x01
#define FUSED_SECOND_CMD 0x02

// Command dword 0 as the protocol carries it: Opcode:8, FusedOperation:2, Reserved:22 in one
// little-endian UINT32 (the controller fills in the command identifier itself).
struct NVME_CDW0 {
  // A single integer rather than bit-fields, whose placement the language leaves to the
  // implementation.
  UINT32 OpcodeAndFlags;
};
static_assert(sizeof(NVME_CDW0) == 4);

// The opcode fills bits 0 to 7 and the fused value bits 8 and 9. Masking with 3 keeps an
// out-of-range FusedOperation from spilling into the reserved bits: 5 is stored as 1. Both
// arguments are widened to 32 bits before they are combined.
constexpr NVME_CDW0 NvmeCdw0(UINT8 Opcode, UINT8 FusedOperation) {
  return NVME_CDW0{static_cast<UINT32>(Opcode) | ((static_cast<UINT32>(FusedOperation) & 0x3U) << 8)};
}
// Together with the next function this reverses NvmeCdw0: 0x20A yields opcode 0x0A and fused value
// 2.
constexpr UINT8 NvmeCdw0Opcode(NVME_CDW0 Cdw0) { return static_cast<UINT8>(Cdw0.OpcodeAndFlags & 0xFFU); }
constexpr UINT8 NvmeCdw0FusedOperation(NVME_CDW0 Cdw0) {
  return static_cast<UINT8>((Cdw0.OpcodeAndFlags >> 8) & 0x3U);
}
// Worked value: 2 << 8 is 0x200, and OR with 0x0A gives 0x20A.
static_assert(NvmeCdw0(0x0A, FUSED_SECOND_CMD).OpcodeAndFlags == 0x20AU);

// Flags: which command dwords the caller supplied.
#define CDW2_VALID 0x01
// Bits 0 and 1 stand for dwords 2 and 3, then bit 2 jumps to dword 10. A command that uses dwords
// 10 and 11 therefore sets 0x04 | 0x08 = 0x0C. Set the bit along with the field, or the value may
// not reach the controller.
#define CDW3_VALID 0x02
#define CDW10_VALID 0x04
#define CDW11_VALID 0x08
#define CDW12_VALID 0x10
#define CDW13_VALID 0x20
#define CDW14_VALID 0x40
#define CDW15_VALID 0x80

struct EFI_NVM_EXPRESS_COMMAND {
  NVME_CDW0 Cdw0;
  // Three padding bytes follow, so Nsid starts at offset 8. This is the protocol's own structure
  // and not the 64-byte submission queue entry of the controller.
  UINT8 Flags;
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
};
// Cdw0 takes 4 bytes, Flags with its padding 4, and the nine dwords from Nsid to Cdw15 take 36,
// which makes 44.
static_assert(sizeof(EFI_NVM_EXPRESS_COMMAND) == 44);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_COMMAND, Flags) == 4);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_COMMAND, Nsid) == 8);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw2) == 12);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw3) == 16);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw10) == 20);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw11) == 24);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw12) == 28);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw13) == 32);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw14) == 36);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw15) == 40);

// The controller's completion queue entry, as copied back by PassThru.
struct EFI_NVM_EXPRESS_COMPLETION {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  // Holds the status field in its upper bits, so look here for the controller's verdict on the
  // command; DW0 carries a command-specific result.
  UINT32 DW3;
};
static_assert(sizeof(EFI_NVM_EXPRESS_COMPLETION) == 16);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_COMPLETION, DW3) == 12);

// QueueType values.
#define NVME_ADMIN_QUEUE 0x00
#define NVME_IO_QUEUE 0x01

struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
  // One second is 10,000,000 units.
  UINT64 CommandTimeout;  // 100 ns units; 0 waits for ever
  VOID *TransferBuffer;
  // A byte count, followed by 4 bytes of padding so that MetadataBuffer is aligned at 24.
  UINT32 TransferLength;
  VOID *MetadataBuffer;
  UINT32 MetadataLength;
  // Must match the command, because admin and I/O opcodes are separate sets in which the same
  // number can mean different commands.
  UINT8 QueueType;
  // The packet only points at the command and the completion record. For a non-blocking call,
  // both, like the data buffers, must stay valid until Event is signalled, so they cannot be
  // locals of a function that returns earlier.
  EFI_NVM_EXPRESS_COMMAND *NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION *NvmeCompletion;
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET) == 56);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, TransferBuffer) == 8);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, TransferLength) == 16);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, MetadataBuffer) == 24);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, MetadataLength) == 32);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, QueueType) == 36);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCmd) == 40);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCompletion) == 48);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;

// Event NULL: blocking; otherwise the call returns at once and Event is signalled on completion.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                               UINT32 NamespaceId,
                                                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet,
                                                               EFI_EVENT Event);
// *NamespaceId 0xFFFFFFFF starts the walk; EFI_NOT_FOUND after the last namespace.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                         UINT32 *NamespaceId);
// Returns a newly allocated device path node for the namespace through DevicePath; the caller
// frees it.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                        UINT32 NamespaceId,
                                                                        EFI_DEVICE_PATH_PROTOCOL **DevicePath);
// The reverse of BuildDevicePath: takes a device path node and writes the namespace ID it
// describes.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                    EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                    UINT32 *NamespaceId);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  // A pointer, not an embedded structure, so the table takes five 8-byte slots, 40 bytes in all,
  // and PassThru sits at offset 8.
  EFI_NVM_EXPRESS_PASS_THRU_MODE *Mode;
  EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU PassThru;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE GetNextNamespace;
  EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE GetNamespace;
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL) == 40);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, PassThru) == 8);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, GetNextNamespace) == 16);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, BuildDevicePath) == 24);
static_assert(__builtin_offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, GetNamespace) == 32);

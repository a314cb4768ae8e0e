// Chipset GPIO pad control and chipset root-port location, compiled into every driver image that
// uses it. Each image gets its own copy: the sources are built inside the driver's namespace
// (PLATFORM_SUPPORT_NAMESPACE, set by dxe_platform_support in CMake), so two drivers linked into
// one host program never share the variant cache.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

#ifndef PLATFORM_SUPPORT_NAMESPACE
#error "PLATFORM_SUPPORT_NAMESPACE names the driver namespace this copy of the library lives in"
#endif

namespace PLATFORM_SUPPORT_NAMESPACE {

// PAD_ID: chip id in bits 31..24, group index in 23..16, pad number in 15..0. The group id is the
// upper 16 bits.
typedef UINT32 PAD_ID;

constexpr UINT32 PadChipId(PAD_ID Pad) { return Pad >> 24; }
constexpr UINT32 PadGroupIndex(PAD_ID Pad) { return (Pad >> 16) & 0xFF; }
constexpr UINT32 PadNumber(PAD_ID Pad) { return Pad & 0xFFFF; }
constexpr UINT32 PadGroupId(PAD_ID Pad) { return Pad >> 16; }
constexpr PAD_ID MakePadId(UINT32 ChipId, UINT32 GroupIndex, UINT32 Number) {
  return (ChipId << 24) | ((GroupIndex & 0xFF) << 16) | (Number & 0xFFFF);
}

#define CHIPSET_VARIANT_1 1
#define CHIPSET_VARIANT_2 2
#define CHIPSET_VARIANT_UNKNOWN 0xFF
#define PAD_CHIP_ID_VARIANT_2 4
#define PAD_CHIP_ID_OTHER 3

// Private configuration register address: 0xFD000000 | (SidebandPort << 16) | Offset (16 bits).
#define PRIVATE_CONFIG_BASE 0xFD000000U
constexpr UINTN PrivateConfigAddress(UINT8 Port, UINT32 Offset) {
  return PRIVATE_CONFIG_BASE | ((UINTN)Port << 16) | (Offset & 0xFFFF);
}

struct PAD_GROUP_DESCRIPTOR {
  UINT8 SidebandPort;
  UINT16 OwnershipOffset;
  UINT16 OtherOffsets[9];  // registers no operation here reads
  UINT16 ConfigLockOffset;
  UINT16 OutputLockOffset;
  UINT16 PadConfigOffset;
  UINT16 PadCount;
};
static_assert(sizeof(PAD_GROUP_DESCRIPTOR) == 30);
static_assert(__builtin_offsetof(PAD_GROUP_DESCRIPTOR, OwnershipOffset) == 2);
static_assert(__builtin_offsetof(PAD_GROUP_DESCRIPTOR, ConfigLockOffset) == 22);
static_assert(__builtin_offsetof(PAD_GROUP_DESCRIPTOR, OutputLockOffset) == 24);
static_assert(__builtin_offsetof(PAD_GROUP_DESCRIPTOR, PadConfigOffset) == 26);
static_assert(__builtin_offsetof(PAD_GROUP_DESCRIPTOR, PadCount) == 28);

#define PAD_NO_REGISTER 0xFFFF

enum PAD_LOCK_KIND { PadConfigLock = 0, PadOutputLock = 1 };

// Sideband bridge (PCI 0:31.1) registers and the message opcode this system sends.
#define SIDEBAND_BRIDGE_ADDRESS 0xE00F9000U
#define SIDEBAND_REG_VENDOR_ID 0x00
#define SIDEBAND_REG_ADDRESS 0xD0
#define SIDEBAND_REG_DATA 0xD4
#define SIDEBAND_REG_STATUS 0xD8
#define SIDEBAND_REG_ROUTING 0xDA
#define SIDEBAND_REG_EXTENDED_OFFSET 0xDC
#define SIDEBAND_STATUS_BUSY 0x0001
#define SIDEBAND_ROUTING_ALL_BYTES 0xF000
#define SIDEBAND_MAX_POLLS 0x0FFFFFFFU
#define SIDEBAND_OPCODE_PRIVATE_CONFIG_WRITE 0x13
#define LPC_DEVICE_ID_ADDRESS 0xE00F8002U

UINT8 GetChipsetVariant();
// Test hook: forget the cached variant (a fresh image starts with it unread).
VOID ResetChipsetVariantCache();
// The group descriptor of a group id on the running chipset, or NULL when it names no group.
const PAD_GROUP_DESCRIPTOR *GetPadGroup(UINT32 GroupId);

BOOLEAN IsPadIdValid(PAD_ID Pad);
BOOLEAN IsGroupDwordValid(UINT32 GroupId, UINT32 RegisterIndex);
EFI_STATUS GetPadOwnership(PAD_ID Pad, UINT32 *Ownership);
EFI_STATUS ReadPadLockRegister(UINT32 Kind, UINT32 GroupId, UINT32 RegisterIndex, UINT32 *Value);
EFI_STATUS WritePadLockRegister(UINT32 Kind, UINT32 GroupId, UINT32 RegisterIndex, UINT32 AndMask, UINT32 OrMask);
EFI_STATUS UnlockPadConfig(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask);
EFI_STATUS LockPadConfig(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask);
EFI_STATUS UnlockPadOutput(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask);
EFI_STATUS LockPadOutput(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask);
VOID SetPadOutputLevel(PAD_ID Pad, UINT32 Level);
EFI_STATUS SetPadOutput(PAD_ID Pad, UINT32 Level);
EFI_STATUS SendSidebandMessage(UINT8 Port, UINT32 Offset, UINT32 *Data, UINT8 *Response, UINT8 Opcode);
EFI_STATUS GetRootPortLocation(UINTN Index, UINTN *Device, UINTN *Function);

}  // namespace PLATFORM_SUPPORT_NAMESPACE

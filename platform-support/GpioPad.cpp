// GPIO pad ownership, lock registers and output level. Registers are read and the pad
// configuration is written straight through the private configuration window; the lock registers
// only change through sideband messages.
#include "kit/Hardware.h"
#include "platform-support/PlatformSupport.h"

namespace PLATFORM_SUPPORT_NAMESPACE {
namespace {

// Turns pad ids into register addresses of their group to read ownership, change lock bits and
// drive the output level. SetPadOutput is the guarded way in: it checks the id and the ownership,
// then SetPadOutputLevel lifts a set output lock, rewrites the pad's configuration register and
// puts the lock back. The four lock and unlock helpers differ only in the kind and masks they hand
// to WritePadLockRegister. LockOffset treats every kind other than PadConfigLock as the output
// lock, so its callers check the kind first.
UINT16 LockOffset(const PAD_GROUP_DESCRIPTOR *Group, UINT32 Kind) {
  return Kind == PadConfigLock ? Group->ConfigLockOffset : Group->OutputLockOffset;
}

BOOLEAN IsLockKind(UINT32 Kind) { return Kind == PadConfigLock || Kind == PadOutputLock; }

}  // namespace

EFI_STATUS GetPadOwnership(PAD_ID Pad, UINT32 *Ownership) {
  if (!IsPadIdValid(Pad) || Ownership == nullptr) return EFI_INVALID_PARAMETER;
  const PAD_GROUP_DESCRIPTOR *Group = GetPadGroup(PadGroupId(Pad));
  const UINT32 Number = PadNumber(Pad);
  // One ownership register covers eight pads with four bits each, of which the low two are used.
  // Pad number 13 reads the register at OwnershipOffset + 4 and shifts it right by 20.
  const UINT32 Value =
      MmioRead32(PrivateConfigAddress(Group->SidebandPort, Group->OwnershipOffset + 4 * (Number / 8)));
  *Ownership = (Value >> (4 * (Number % 8))) & 3;
  return EFI_SUCCESS;
}

EFI_STATUS ReadPadLockRegister(UINT32 Kind, UINT32 GroupId, UINT32 RegisterIndex, UINT32 *Value) {
  if (!IsGroupDwordValid(GroupId, RegisterIndex) || Value == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsLockKind(Kind)) return EFI_UNSUPPORTED;
  const PAD_GROUP_DESCRIPTOR *Group = GetPadGroup(GroupId);
  // A group without this lock register reads as 0, meaning nothing is locked, and the call
  // succeeds; WritePadLockRegister refuses the same group.
  const UINT16 Offset = LockOffset(Group, Kind);
  *Value = Offset == PAD_NO_REGISTER ? 0 : MmioRead32(PrivateConfigAddress(Group->SidebandPort, Offset + 8 * RegisterIndex));
  return EFI_SUCCESS;
}

EFI_STATUS WritePadLockRegister(UINT32 Kind, UINT32 GroupId, UINT32 RegisterIndex, UINT32 AndMask, UINT32 OrMask) {
  if (!IsGroupDwordValid(GroupId, RegisterIndex)) return EFI_INVALID_PARAMETER;
  const PAD_GROUP_DESCRIPTOR *Group = GetPadGroup(GroupId);
  if (!IsLockKind(Kind) || LockOffset(Group, Kind) == PAD_NO_REGISTER) return EFI_UNSUPPORTED;
  UINT32 Current = 0;
  EFI_STATUS Status = ReadPadLockRegister(Kind, GroupId, RegisterIndex, &Current);
  if (EFI_ERROR(Status)) return Status;
  // AndMask selects the bits to keep and OrMask the bits to set: Current 0x0C with AndMask ~0x04
  // and OrMask 0 sends 0x08, leaving the other pads' locks alone.
  UINT32 Data = (Current & AndMask) | OrMask;
  UINT8 Response = 0;
  // The two lock kinds alternate every 4 bytes, hence the step of 8: a group with offsets 0xA0 and
  // 0xA4 has its second pair at 0xA8 and 0xAC.
  return SendSidebandMessage(Group->SidebandPort, (UINT32)LockOffset(Group, Kind) + 8 * RegisterIndex, &Data,
                             &Response, SIDEBAND_OPCODE_PRIVATE_CONFIG_WRITE);
}

EFI_STATUS UnlockPadConfig(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask) {
  if (!IsGroupDwordValid(GroupId, RegisterIndex)) return EFI_INVALID_PARAMETER;
  return WritePadLockRegister(PadConfigLock, GroupId, RegisterIndex, ~Mask, 0);
}

EFI_STATUS LockPadConfig(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask) {
  if (!IsGroupDwordValid(GroupId, RegisterIndex)) return EFI_INVALID_PARAMETER;
  return WritePadLockRegister(PadConfigLock, GroupId, RegisterIndex, 0xFFFFFFFF, Mask);
}

EFI_STATUS UnlockPadOutput(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask) {
  if (!IsGroupDwordValid(GroupId, RegisterIndex)) return EFI_INVALID_PARAMETER;
  return WritePadLockRegister(PadOutputLock, GroupId, RegisterIndex, ~Mask, 0);
}

EFI_STATUS LockPadOutput(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask) {
  if (!IsGroupDwordValid(GroupId, RegisterIndex)) return EFI_INVALID_PARAMETER;
  return WritePadLockRegister(PadOutputLock, GroupId, RegisterIndex, 0xFFFFFFFF, Mask);
}

VOID SetPadOutputLevel(PAD_ID Pad, UINT32 Level) {
  // Only a valid pad has a group whose registers can be addressed; anything else is left alone.
  if (!IsPadIdValid(Pad)) return;
  const UINT32 Number = PadNumber(Pad);
  const UINT32 GroupId = PadGroupId(Pad);
  // Pad number 37 is bit 5 of lock register 1.
  const UINT32 Bit = 1U << (Number % 32);
  const UINT32 Index = Number / 32;
  const PAD_GROUP_DESCRIPTOR *Group = GetPadGroup(GroupId);

  BOOLEAN WasLocked = FALSE;
  UINT32 OutputLock = 0;
  // A failed read counts as not locked, so no unlock or relock is attempted.
  if (!EFI_ERROR(ReadPadLockRegister(PadOutputLock, GroupId, Index, &OutputLock)) && (OutputLock & Bit) != 0) {
    WasLocked = TRUE;
    (void)UnlockPadOutput(GroupId, Index, Bit);
  }
  // Only the output bit changes, so the configuration lock is left as it is.
  const UINTN Address = PrivateConfigAddress(Group->SidebandPort, Group->PadConfigOffset + 16 * Number);
  // Level is OR-ed in whole, so it must be 0 or 1; a higher bit would alter other settings in this
  // register.
  MmioWrite32(Address, (MmioRead32(Address) & ~1U) | Level);
  // Only a lock found set above is restored; a pad that was unlocked stays unlocked.
  if (WasLocked) (void)LockPadOutput(GroupId, Index, Bit);
}

EFI_STATUS SetPadOutput(PAD_ID Pad, UINT32 Level) {
  if (!IsPadIdValid(Pad)) return EFI_INVALID_PARAMETER;
  UINT32 Ownership = 0;
  EFI_STATUS Status = GetPadOwnership(Pad, &Ownership);
  if (EFI_ERROR(Status)) return Status;
  // A pad is driven only when its ownership field is 0; for 1 to 3 its registers are left
  // untouched.
  if (Ownership != 0) return EFI_UNSUPPORTED;
  SetPadOutputLevel(Pad, Level);
  return EFI_SUCCESS;
}

}  // namespace PLATFORM_SUPPORT_NAMESPACE

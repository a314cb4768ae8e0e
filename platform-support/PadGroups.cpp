// The pad-group tables of the two chipset variants and the variant detection.
#include "kit/Hardware.h"
#include "platform-support/PlatformSupport.h"

namespace PLATFORM_SUPPORT_NAMESPACE {
namespace {

// Columns: sideband port, ownership base, (nine unused offsets), configuration lock, output lock,
// pad configuration base, pad count.
#define PAD_GROUP(Port, Own, Lock, OutLock, Config, Count) \
  {Port, Own, {0, 0, 0, 0, 0, 0, 0, 0, 0}, Lock, OutLock, Config, Count}

// Finds the pad-group table for the running chipset and checks pad and group ids against it.
// GetChipsetVariant reads the device id once and caches the result; CurrentTable turns it into a
// table, its length and the chip id that valid ids must carry, and the checks and GetPadGroup all
// work from that. A group index is a row position, so reordering rows changes which registers an
// id reaches. Ids made for one table fail on the other because the chip ids differ.
constexpr PAD_GROUP_DESCRIPTOR kVariant1Groups[] = {
    PAD_GROUP(0x6E, 0x20, 0x80, 0x84, 0x600, 0x19), PAD_GROUP(0x6E, 0x30, 0x88, 0x8C, 0x790, 0x1A),
    PAD_GROUP(0x6D, 0x20, 0x80, 0x84, 0x600, 0x18), PAD_GROUP(0x6D, 0x2C, 0x88, 0x8C, 0x780, 0x18),
    PAD_GROUP(0x6B, 0x38, 0x90, 0x94, 0x900, 0x0D), PAD_GROUP(0x6B, 0x40, 0x98, 0x9C, 0x9D0, 0x18),
    PAD_GROUP(0x6D, 0x38, 0x90, 0x94, 0x900, 0x08), PAD_GROUP(0x6B, 0x2C, 0x88, 0x8C, 0x780, 0x18),
    PAD_GROUP(0x6A, 0x30, 0x90, 0x94, 0x740, 0x12), PAD_GROUP(0x6A, 0x3C, 0x98, 0x9C, 0x860, 0x0C),
    PAD_GROUP(0x6B, 0x20, 0x80, 0x84, 0x600, 0x18), PAD_GROUP(0x6C, 0x20, 0x80, 0x84, 0x600, 0x10),
    PAD_GROUP(0x6D, 0x40, 0xA0, 0xA4, 0xA00, 0x28), PAD_GROUP(0x6B, 0x4C, 0xA0, 0xA4, 0xB50, 0x09),
    PAD_GROUP(0x6D, 0x3C, 0x98, 0x9C, 0x980, 0x08), PAD_GROUP(0x6A, 0x20, 0x80, 0x84, 0x600, 0x0B),
    PAD_GROUP(0x6A, 0x28, 0x88, 0x8C, 0x6B0, 0x09),
};
// CurrentTable repeats this count as a literal, so a changed row count must be carried over there
// too.
static_assert(sizeof(kVariant1Groups) / sizeof(kVariant1Groups[0]) == 17);

constexpr PAD_GROUP_DESCRIPTOR kVariant2Groups[] = {
    PAD_GROUP(0x6E, 0x20, 0x80, 0x84, 0x600, 0x19), PAD_GROUP(0x6E, 0x30, 0x88, 0x8C, 0x790, 0x1A),
    PAD_GROUP(0x6A, 0x20, 0x80, 0x84, 0x600, 0x18), PAD_GROUP(0x6D, 0x20, 0x80, 0x84, 0x600, 0x18),
    PAD_GROUP(0x6A, 0x2C, 0x88, 0x8C, 0x780, 0x18), PAD_GROUP(0x6D, 0x30, 0x88, 0x8C, 0x790, 0x18),
    PAD_GROUP(0x6E, 0x40, 0x90, 0x94, 0x930, 0x08), PAD_GROUP(0x6D, 0x3C, 0x90, 0x94, 0x910, 0x18),
    PAD_GROUP(0x6C, 0x20, 0x80, 0x84, 0x600, 0x10), PAD_GROUP(0x6D, 0x48, 0x98, 0x9C, 0xA90, 0x28),
    PAD_GROUP(0x6E, 0x44, 0x98, 0x9C, 0x9B0, 0x09), PAD_GROUP(0x6B, 0x20, 0x80, 0x84, 0x600, 0x08),
    PAD_GROUP(0x6B, 0x24, 0x88, 0x8C, 0x680, 0x0B), PAD_GROUP(0x6A, 0x38, 0x90, 0x94, 0x900, 0x09),
    PAD_GROUP(0x6A, 0x40, 0x98, 0x9C, 0x990, 0x06),
};
static_assert(sizeof(kVariant2Groups) / sizeof(kVariant2Groups[0]) == 15);

#undef PAD_GROUP

UINT8 mChipsetVariant = CHIPSET_VARIANT_UNKNOWN;
// A separate flag is needed because CHIPSET_VARIANT_UNKNOWN is also a possible result of the
// detection and is cached like the others.
BOOLEAN mChipsetVariantRead = FALSE;

struct PAD_GROUP_TABLE {
  const PAD_GROUP_DESCRIPTOR *Groups;
  UINT32 Count;
  UINT32 ChipId;
};

PAD_GROUP_TABLE CurrentTable() {
  // An unrecognised chipset is driven like variant 1.
  if (GetChipsetVariant() == CHIPSET_VARIANT_2) return {kVariant2Groups, 15, PAD_CHIP_ID_VARIANT_2};
  return {kVariant1Groups, 17, PAD_CHIP_ID_OTHER};
}

}  // namespace

UINT8 GetChipsetVariant() {
  if (mChipsetVariantRead) return mChipsetVariant;
  // The mask drops the low five bits, so 32 neighbouring ids share one result: 0xA30D becomes
  // 0xA300, which is variant 1.
  const UINT16 Id = (UINT16)(MmioRead16(LPC_DEVICE_ID_ADDRESS) & 0xFFE0);
  if (Id == 0x0280 || Id == 0x9D80) {
    mChipsetVariant = CHIPSET_VARIANT_2;
  } else if (Id == 0x0680 || Id == 0xA300) {
    mChipsetVariant = CHIPSET_VARIANT_1;
  } else {
    mChipsetVariant = CHIPSET_VARIANT_UNKNOWN;
  }
  mChipsetVariantRead = TRUE;
  return mChipsetVariant;
}

VOID ResetChipsetVariantCache() {
  mChipsetVariant = CHIPSET_VARIANT_UNKNOWN;
  // Clearing the flag makes the next GetChipsetVariant call read the hardware again.
  mChipsetVariantRead = FALSE;
}

BOOLEAN IsGroupDwordValid(UINT32 GroupId, UINT32 RegisterIndex) {
  const PAD_GROUP_TABLE Table = CurrentTable();
  const UINT32 First = Table.ChipId << 8;
  // With chip id 4 and 15 groups the accepted ids run from 0x400 to 0x40E.
  if (GroupId < First || GroupId > (First | (Table.Count - 1))) return FALSE;
  if ((GroupId & 0xFF) >= Table.Count) return FALSE;
  // Every row has at least one pad, so the subtraction cannot go below zero. A group of 0x28 pads
  // gives 39 / 32 = 1 and accepts registers 0 and 1; one of 0x18 pads accepts only 0.
  return RegisterIndex <= (UINT32)(Table.Groups[GroupId & 0xFF].PadCount - 1) / 32;
}

const PAD_GROUP_DESCRIPTOR *GetPadGroup(UINT32 GroupId) {
  // Register 0 exists for every group, so this tests the group id alone.
  if (!IsGroupDwordValid(GroupId, 0)) return nullptr;
  return &CurrentTable().Groups[GroupId & 0xFF];
}

BOOLEAN IsPadIdValid(PAD_ID Pad) {
  const PAD_GROUP_TABLE Table = CurrentTable();
  if (PadChipId(Pad) != Table.ChipId) return FALSE;
  // This must come before the lookup below, which uses the group index to address the table.
  if (PadGroupIndex(Pad) >= Table.Count) return FALSE;
  return PadNumber(Pad) < Table.Groups[PadGroupIndex(Pad)].PadCount;
}

}  // namespace PLATFORM_SUPPORT_NAMESPACE

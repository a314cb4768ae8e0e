#include <cstdint>
#include <string>
#include <vector>

#include "kit/host/HardwareHook.h"
#include "tests/platform-support/ChipsetFixture.h"

namespace pstest {
namespace {

// Packs a pad the way the library takes it: chip 3, group 12, pad 0x21 gives 0x030C0021.
constexpr uint32_t PadId(uint32_t chip, uint32_t group, uint32_t pad) { return (chip << 24) | (group << 16) | pad; }

struct VariantCase {
  uint16_t lpcDeviceId;
  uint8_t variant;
};

class VariantTest : public ChipsetTest, public ::testing::WithParamInterface<VariantCase> {};

// The low five bits of the device ID do not count: 0x029F & 0xFFE0 = 0x0280 gives variant 2, while
// 0x02A0 keeps its value under the mask, matches nothing and gives 0xFF.
TEST_P(VariantTest, DeviceIdMaskedWithFfe0SelectsVariant) {
  emu::ChipsetConfig config;
  config.lpcDeviceId = GetParam().lpcDeviceId;
  Start(config);
  EXPECT_EQ(ps::GetChipsetVariant(), GetParam().variant);
}

INSTANTIATE_TEST_SUITE_P(LpcIds, VariantTest,
                         ::testing::Values(VariantCase{0x0280, 2}, VariantCase{0x029F, 2}, VariantCase{0x9D80, 2},
                                           VariantCase{0x9D84, 2}, VariantCase{0x0680, 1}, VariantCase{0x069F, 1},
                                           VariantCase{0xA300, 1}, VariantCase{0xA30E, 1}, VariantCase{0x02A0, 0xFF},
                                           VariantCase{0x9D60, 0xFF}, VariantCase{0xA320, 0xFF},
                                           VariantCase{0x1234, 0xFF}));

TEST_F(ChipsetTest, VariantIsReadOnceAndCached) {
  EXPECT_EQ(ps::GetChipsetVariant(), 1);
  // Changes the device ID in configuration space after the first query. A second read of it would
  // give variant 2, so the unchanged 1 shows that the cache answered.
  bus_->Pci().Find({0, 31, 0})->Set(0x02, 2, 0x9D84);
  EXPECT_EQ(ps::GetChipsetVariant(), 1);
}

struct PadCase {
  uint16_t lpcDeviceId;
  uint32_t pad;
  bool valid;
};

class PadIdTest : public ChipsetTest, public ::testing::WithParamInterface<PadCase> {};

TEST_P(PadIdTest, ValidatesChipGroupAndPadNumberByVariant) {
  emu::ChipsetConfig config;
  config.lpcDeviceId = GetParam().lpcDeviceId;
  Start(config);
  EXPECT_EQ(ps::IsPadIdValid(GetParam().pad), GetParam().valid) << std::hex << GetParam().pad;
}

// The rows sit on both sides of a limit: in variant 1 group 0 ends at pad 0x18 (25 pads), group 4
// at 0x0C (13) and group 16 at 8 (9). The same group number can have another size in variant 2, so
// sizes must be looked up by variant as well as by group.
INSTANTIATE_TEST_SUITE_P(
    Pads, PadIdTest,
    ::testing::Values(
        // Variant 1: chip 3, 17 groups.
        PadCase{0xA304, PadId(3, 0, 0), true}, PadCase{0xA304, PadId(3, 0, 0x18), true},
        PadCase{0xA304, PadId(3, 0, 0x19), false}, PadCase{0xA304, PadId(3, 16, 8), true},
        PadCase{0xA304, PadId(3, 16, 9), false}, PadCase{0xA304, PadId(3, 17, 0), false},
        PadCase{0xA304, PadId(4, 0, 0), false}, PadCase{0xA304, PadId(3, 12, 0x27), true},
        PadCase{0xA304, PadId(3, 4, 0x0C), true}, PadCase{0xA304, PadId(3, 4, 0x0D), false},
        // Variant 2: chip 4, 15 groups with their own sizes.
        PadCase{0x9D84, PadId(4, 0, 0), true}, PadCase{0x9D84, PadId(3, 0, 0), false},
        PadCase{0x9D84, PadId(4, 14, 5), true}, PadCase{0x9D84, PadId(4, 14, 6), false},
        PadCase{0x9D84, PadId(4, 15, 0), false}, PadCase{0x9D84, PadId(4, 9, 0x27), true},
        PadCase{0x9D84, PadId(4, 9, 0x28), false}, PadCase{0x9D84, PadId(4, 11, 8), false},
        // Unknown chipset: driven as variant 1.
        PadCase{0x1234, PadId(3, 16, 8), true}, PadCase{0x1234, PadId(4, 0, 0), false}));

struct DwordCase {
  uint16_t lpcDeviceId;
  uint32_t groupId;
  uint32_t index;
  bool valid;
};

class GroupDwordTest : public ChipsetTest, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(GroupDwordTest, BoundsGroupIdAndRegisterIndex) {
  emu::ChipsetConfig config;
  config.lpcDeviceId = GetParam().lpcDeviceId;
  Start(config);
  EXPECT_EQ(ps::IsGroupDwordValid(GetParam().groupId, GetParam().index), GetParam().valid);
}

// A group ID is the chip in the high byte and the group in the low one, and each index covers 32
// pads. Group 0x030C has 40 pads and so has indexes 0 and 1; group 0x0300 has 25 and has index 0
// only. 0x0310 is the last group of variant 1, 0x040E the last of variant 2.
INSTANTIATE_TEST_SUITE_P(Groups, GroupDwordTest,
                         ::testing::Values(DwordCase{0xA304, 0x0300, 0, true}, DwordCase{0xA304, 0x0310, 0, true},
                                           DwordCase{0xA304, 0x0311, 0, false}, DwordCase{0xA304, 0x02FF, 0, false},
                                           DwordCase{0xA304, 0x0400, 0, false}, DwordCase{0xA304, 0x030C, 1, true},
                                           DwordCase{0xA304, 0x030C, 2, false}, DwordCase{0xA304, 0x0300, 1, false},
                                           DwordCase{0xA304, 0x0320, 0, false}, DwordCase{0x9D84, 0x040E, 0, true},
                                           DwordCase{0x9D84, 0x040F, 0, false}, DwordCase{0x9D84, 0x0409, 1, true},
                                           DwordCase{0x9D84, 0x0300, 0, false}));

// The level is bit 0 of the pad's configuration: 0x44000300 becomes 0x44000301 and goes back, with
// the other bits kept. Each call makes one write, hence the two trace entries.
TEST_F(ChipsetTest, SetPadOutputDrivesTheLevelBitOnly) {
  const uint32_t pad = PadId(3, 2, 5);
  chipset_->SetPadConfig(pad, 0x44000300);
  ASSERT_EQ(ps::SetPadOutput(pad, 1), EFI_SUCCESS);
  EXPECT_EQ(chipset_->PadConfig(pad), 0x44000301u);
  ASSERT_EQ(ps::SetPadOutput(pad, 0), EFI_SUCCESS);
  EXPECT_EQ(chipset_->PadConfig(pad), 0x44000300u);
  EXPECT_EQ(emu_->Trace().Count("gpio", "pad 0x03020005 level"), 2u);
  EXPECT_TRUE(chipset_->SidebandMessages().empty());  // nothing was locked
}

// Every group of both tables against the layout the chipset model has: the last pad's output, its
// owner field and its output lock all land in that group's registers.
struct GroupCase {
  uint16_t lpcDeviceId;
  int variant;
  uint32_t group;
};

class PadGroupTableTest : public ChipsetTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(PadGroupTableTest, LastPadOfTheGroupIsDrivenThroughItsOwnRegisters) {
  const GroupCase &c = GetParam();
  emu::ChipsetConfig config;
  config.lpcDeviceId = c.lpcDeviceId;
  Start(config);
  const emu::GpioGroupLayout &layout = emu::GpioGroups(c.variant).at(c.group);
  const uint32_t last = layout.padCount - 1u;
  const uint32_t pad = chipset_->PadId(c.group, last);
  EXPECT_TRUE(ps::IsPadIdValid(pad));
  EXPECT_FALSE(ps::IsPadIdValid(chipset_->PadId(c.group, layout.padCount)));
  const ps::PAD_GROUP_DESCRIPTOR *group = ps::GetPadGroup(pad >> 16);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->SidebandPort, layout.port);
  EXPECT_EQ(group->OwnershipOffset, layout.ownership);
  EXPECT_EQ(group->ConfigLockOffset, layout.configLock);
  EXPECT_EQ(group->OutputLockOffset, layout.outputLock);
  EXPECT_EQ(group->PadConfigOffset, layout.padConfig);
  EXPECT_EQ(group->PadCount, layout.padCount);

  chipset_->SetOutputLock(pad, true);
  ASSERT_EQ(ps::SetPadOutput(pad, 1), EFI_SUCCESS);
  EXPECT_EQ(chipset_->PadConfig(pad) & 1, 1u);
  const auto &m = chipset_->SidebandMessages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].port, layout.port);
  EXPECT_EQ(m[0].offset, layout.outputLock + 8u * (last / 32));
  EXPECT_EQ(chipset_->OutputLockRegister(c.group, last / 32), 1u << (last % 32));

  chipset_->SetPadOwner(pad, 2);
  UINT32 owner = 0;
  ASSERT_EQ(ps::GetPadOwnership(pad, &owner), EFI_SUCCESS);
  EXPECT_EQ(owner, 2u);
  EXPECT_EQ(ps::SetPadOutput(pad, 0), EFI_UNSUPPORTED);
}

std::vector<GroupCase> AllGroups() {
  std::vector<GroupCase> cases;
  for (uint32_t g = 0; g < 17; ++g) cases.push_back({0xA304, 1, g});
  for (uint32_t g = 0; g < 15; ++g) cases.push_back({0x9D84, 2, g});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Groups, PadGroupTableTest, ::testing::ValuesIn(AllGroups()), [](const auto &info) {
  return "Variant" + std::to_string(info.param.variant) + "Group" + std::to_string(info.param.group);
});

TEST_F(ChipsetTest, OutputLevelOfAnInvalidPadWritesNothing) {
  // Pad 0x19 of group 0 would be group 1's pad 0 (0x600 + 16 * 0x19 = 0x790, the same port).
  const uint32_t neighbour = PadId(3, 1, 0);
  chipset_->SetPadConfig(neighbour, 0x44000300);
  chipset_->SetOutputLock(neighbour, true);
  emu_->Trace().Clear();
  for (uint32_t pad : {PadId(3, 0, 0x19), PadId(3, 1, 0xFFFF), PadId(4, 1, 0), PadId(3, 17, 0), PadId(3, 0xFF, 0)})
    ps::SetPadOutputLevel(pad, 1);
  EXPECT_EQ(chipset_->PadConfig(neighbour), 0x44000300u);
  EXPECT_TRUE(chipset_->SidebandMessages().empty());
  EXPECT_TRUE(emu_->Trace().Filter("gpio").empty());
}

// The default platform is variant 1, whose pads are all on chip 3. A refused query leaves the
// caller's owner value as it was.
TEST_F(ChipsetTest, RefusesPadOfOtherChipWithInvalidParameter) {
  EXPECT_EQ(ps::SetPadOutput(PadId(4, 2, 5), 1), EFI_INVALID_PARAMETER);
  UINT32 owner = 7;
  EXPECT_EQ(ps::GetPadOwnership(PadId(4, 2, 5), &owner), EFI_INVALID_PARAMETER);
  EXPECT_EQ(owner, 7u);
}

struct OwnerCase {
  uint32_t pad;
  uint8_t owner;
};

class OwnershipTest : public ChipsetTest, public ::testing::WithParamInterface<OwnerCase> {};

// Only owner 0 lets the library write the pad; owners 1 to 3 give EFI_UNSUPPORTED and the
// configuration stays as it was. Pad 0 gets no lower neighbour, because subtracting 1 from
// 0x03000000 would give 0x02FFFFFF, which names another chip.
TEST_P(OwnershipTest, ReadsTwoBitFieldOfFourBitSlotAndLeavesForeignPadsAlone) {
  const uint32_t pad = GetParam().pad;
  chipset_->SetPadOwner(pad, GetParam().owner);
  // Neighbours owned by someone else must not leak into the field.
  if ((pad & 0xFFFF) > 0) chipset_->SetPadOwner(pad - 1, 3);
  UINT32 owner = 9;
  ASSERT_EQ(ps::GetPadOwnership(pad, &owner), EFI_SUCCESS);
  EXPECT_EQ(owner, GetParam().owner);
  const uint32_t before = chipset_->PadConfig(pad);
  EXPECT_EQ(ps::SetPadOutput(pad, 1), GetParam().owner == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED);
  EXPECT_EQ(chipset_->PadConfig(pad), GetParam().owner == 0 ? (before | 1) : before);
}

INSTANTIATE_TEST_SUITE_P(Owners, OwnershipTest,
                         ::testing::Values(OwnerCase{PadId(3, 0, 0), 0}, OwnerCase{PadId(3, 0, 7), 1},
                                           OwnerCase{PadId(3, 0, 9), 2}, OwnerCase{PadId(3, 12, 0x26), 3},
                                           OwnerCase{PadId(3, 12, 0x21), 0}, OwnerCase{PadId(3, 5, 0x17), 1}));

TEST_F(ChipsetTest, LockedOutputIsReleasedWrittenAndLockedAgainKeepingOtherBits) {
  const uint32_t pad = PadId(3, 1, 5);  // group 1: port 0x6E, output lock 0x8C
  chipset_->SetOutputLock(pad, true);
  chipset_->SetOutputLock(PadId(3, 1, 7), true);
  chipset_->SetOutputLock(PadId(3, 1, 0), true);
  // Pads 0, 5 and 7 give 0x01 + 0x20 + 0x80 = 0xA1. Releasing pad 5 must send 0x81 and locking it
  // again 0xA1: the message carries the whole register, so a value built from pad 5 alone would
  // unlock the two others.
  const uint32_t lock = chipset_->OutputLockRegister(1, 0);
  ASSERT_EQ(lock, 0xA1u);
  ASSERT_EQ(ps::SetPadOutput(pad, 1), EFI_SUCCESS);
  EXPECT_EQ(chipset_->PadConfig(pad) & 1, 1u);
  EXPECT_EQ(chipset_->OutputLockRegister(1, 0), lock);
  const auto &m = chipset_->SidebandMessages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].port, 0x6E);
  EXPECT_EQ(m[0].offset, 0x8Cu);
  EXPECT_EQ(m[0].opcode, 0x13);
  EXPECT_EQ(m[0].data, 0x81u);
  EXPECT_EQ(m[1].offset, 0x8Cu);
  EXPECT_EQ(m[1].data, 0xA1u);
  // The hardware ignores a configuration write to a locked pad: the write came between the two.
  EXPECT_FALSE(emu_->Trace().Contains("gpio", "ignored (output locked)"));
  EXPECT_EQ(chipset_->ConfigLockRegister(1, 0), 0u);  // the configuration lock is not touched
}

TEST_F(ChipsetTest, LockBitIsThePadNumberModulo32) {
  const uint32_t pad = PadId(3, 0, 20);  // group 0: 25 pads, bit 20 of its output lock
  chipset_->SetOutputLock(pad, true);
  chipset_->SetOutputLock(PadId(3, 0, 4), true);
  ASSERT_EQ(ps::SetPadOutput(pad, 1), EFI_SUCCESS);
  EXPECT_EQ(chipset_->PadConfig(pad) & 1, 1u);
  ASSERT_EQ(chipset_->SidebandMessages().size(), 2u);
  // With pad 20 released only the bit of pad 4 is left, 0x10; locking again adds 1 << 20, which
  // gives 0x00100010.
  EXPECT_EQ(chipset_->SidebandMessages()[0].data, 0x10u);
  EXPECT_EQ(chipset_->OutputLockRegister(0, 0), 0x00100010u);
}

// Pad 33 falls into the second lock register, 33 / 32 = 1, at 0xA4 + 8 = 0xAC, and there takes bit
// 33 % 32 = 1, the value 0x2.
TEST_F(ChipsetTest, PadAbove31UsesLockRegisterEightBytesFurther) {
  const uint32_t pad = PadId(3, 12, 33);  // group 12: port 0x6D, output lock 0xA4, 40 pads
  chipset_->SetOutputLock(pad, true);
  ASSERT_EQ(ps::SetPadOutput(pad, 1), EFI_SUCCESS);
  EXPECT_EQ(chipset_->PadConfig(pad) & 1, 1u);
  ASSERT_EQ(chipset_->SidebandMessages().size(), 2u);
  EXPECT_EQ(chipset_->SidebandMessages()[0].offset, 0xACu);
  EXPECT_EQ(chipset_->SidebandMessages()[0].data, 0x0u);
  EXPECT_EQ(chipset_->SidebandMessages()[1].data, 0x2u);
  EXPECT_EQ(chipset_->OutputLockRegister(12, 1), 0x2u);
  EXPECT_EQ(chipset_->OutputLockRegister(12, 0), 0x0u);
}

// The mask changes only the bits it names: locking 0x10 and then 0x01 leaves 0x11, and unlocking
// 0x10 leaves 0x01. The last three calls are refused for a group past the end, an unknown lock
// type and an index the group does not have.
TEST_F(ChipsetTest, LockAndUnlockOfConfigurationLockGoThroughSideband) {
  ASSERT_EQ(ps::LockPadConfig(0x0303, 0, 0x10), EFI_SUCCESS);
  EXPECT_EQ(chipset_->ConfigLockRegister(3, 0), 0x10u);
  ASSERT_EQ(ps::LockPadConfig(0x0303, 0, 0x01), EFI_SUCCESS);
  EXPECT_EQ(chipset_->ConfigLockRegister(3, 0), 0x11u);
  ASSERT_EQ(ps::UnlockPadConfig(0x0303, 0, 0x10), EFI_SUCCESS);
  EXPECT_EQ(chipset_->ConfigLockRegister(3, 0), 0x01u);
  EXPECT_EQ(chipset_->SidebandMessages().back().offset, 0x88u);
  UINT32 value = 0;
  ASSERT_EQ(ps::ReadPadLockRegister(ps::PadConfigLock, 0x0303, 0, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x01u);
  EXPECT_EQ(ps::LockPadOutput(0x0311, 0, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ps::WritePadLockRegister(2, 0x0303, 0, 0, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(ps::ReadPadLockRegister(ps::PadOutputLock, 0x0303, 1, &value), EFI_INVALID_PARAMETER);
}

TEST_F(ChipsetTest, MemoryWritesCannotChangeLocks) {
  // The address is 0xFD6E0084, the memory view of group 0's output lock. The model drops the
  // write, which is why the library has to send a message to change a lock.
  bus_->MmioWrite(0xFD000000u | (0x6Eu << 16) | 0x84, 4, 0xFFFFFFFF);
  EXPECT_EQ(chipset_->OutputLockRegister(0, 0), 0u);
}

class BridgeResponseTest : public ChipsetTest, public ::testing::WithParamInterface<uint8_t> {};

// Both bits of the response field count: 1, 2 and 3 are all failures.
TEST_P(BridgeResponseTest, BridgeResponseErrorFailsLockChangeAndLockedLevelStays) {
  emu::ChipsetConfig config;
  config.bridgeResponse = GetParam();
  Start(config);
  const uint32_t pad = PadId(3, 0, 3);
  chipset_->SetOutputLock(pad, true);
  EXPECT_EQ(ps::LockPadOutput(0x0300, 0, 0x10), EFI_DEVICE_ERROR);
  EXPECT_EQ(chipset_->OutputLockRegister(0, 0), 0x08u);
  UINT32 data = 5;
  UINT8 response = 0;
  EXPECT_EQ(ps::SendSidebandMessage(0x6E, 0x84, &data, &response, 0x13), EFI_DEVICE_ERROR);
  EXPECT_EQ(response, GetParam());
  EXPECT_EQ(ps::SetPadOutput(pad, 1), EFI_SUCCESS);  // the library ignores the lock failure
  EXPECT_EQ(chipset_->PadConfig(pad) & 1, 0u);         // and the hardware the write
  EXPECT_TRUE(emu_->Trace().Contains("gpio", "ignored (output locked)"));
}

INSTANTIATE_TEST_SUITE_P(Responses, BridgeResponseTest, ::testing::Values(1, 2, 3));

// With the bridge hidden no message goes out at all, so lock changes fail. The level write does
// not depend on the bridge: it takes effect on the free pad and is ignored by the hardware on the
// locked one.
TEST_F(ChipsetTest, HiddenBridgeFailsLockChangesButConfigurationWriteIsMade) {
  emu::ChipsetConfig config;
  config.bridgeHidden = true;
  Start(config);
  EXPECT_EQ(ps::LockPadOutput(0x0300, 0, 0x10), EFI_DEVICE_ERROR);
  EXPECT_EQ(ps::UnlockPadConfig(0x0300, 0, 0x10), EFI_DEVICE_ERROR);
  const uint32_t freePad = PadId(3, 0, 4), lockedPad = PadId(3, 0, 3);
  chipset_->SetOutputLock(lockedPad, true);
  EXPECT_EQ(ps::SetPadOutput(freePad, 1), EFI_SUCCESS);
  EXPECT_EQ(chipset_->PadConfig(freePad) & 1, 1u);
  EXPECT_EQ(ps::SetPadOutput(lockedPad, 1), EFI_SUCCESS);
  EXPECT_EQ(chipset_->PadConfig(lockedPad) & 1, 0u);
  EXPECT_TRUE(chipset_->SidebandMessages().empty());
}

TEST_F(ChipsetTest, SidebandRefusesOpcodesOutsideTheKnownSet) {
  UINT32 data = 0;
  UINT8 response = 9;
  for (UINT8 opcode : {0x02, 0x03, 0x08, 0x12, 0x14, 0xFF}) {
    EXPECT_EQ(ps::SendSidebandMessage(0x6E, 0x84, &data, &response, opcode), EFI_INVALID_PARAMETER);
  }
  // The response still holds its starting value, since an opcode is checked before anything is
  // reported back. This has to be tested before the accepted opcodes below overwrite it.
  EXPECT_EQ(response, 9);
  for (UINT8 opcode : {0x00, 0x01, 0x04, 0x05, 0x06, 0x07, 0x13}) {
    EXPECT_EQ(ps::SendSidebandMessage(0x6E, 0x10, &data, &response, opcode), EFI_SUCCESS);
  }
  EXPECT_EQ(chipset_->SidebandMessages().size(), 7u);
  EXPECT_EQ(chipset_->SidebandMessages()[3].opcode, 0x05);
}

TEST_F(ChipsetTest, SidebandMessageWritesAddressRoutingAndExtendedOffset) {
  UINT32 data = 0x12345678;
  UINT8 response = 9;
  ASSERT_EQ(ps::SendSidebandMessage(0x6D, 0x00030084, &data, &response, 0x13), EFI_SUCCESS);
  EXPECT_EQ(response, 0);
  emu::PciDevice &bridge = *bus_->Pci().Find({0, 31, 1});
  // The offset 0x00030084 is split: its low 16 bits join the port in the address register,
  // 0x6D000084, and its high 16 bits go to the extended address register as 0x00030000.
  EXPECT_EQ(bridge.Get(0xD0, 4), 0x6D000084u);
  EXPECT_EQ(bridge.Get(0xDC, 4), 0x00030000u);
  EXPECT_EQ(bridge.Get(0xDA, 2), 0xF000u);
  EXPECT_EQ(bridge.Get(0xD4, 4), 0x12345678u);
  EXPECT_EQ(bridge.Get(0xD8, 2) >> 8, 0x13u);
}

// A bridge whose busy bit never clears, answered straight from the kit's hardware hook: the
// library's bound is 0x0FFFFFFF reads per wait, too many to send each through the full bus model.
uint64_t gStuckStatusReads = 0;
UINT32 StuckBridgeRead(UINT64 address, UINT32 width) {
  // This is the status register of bus 0, device 31, function 1: 0xE0000000 + (31 << 15) + (1 <<
  // 12) = 0xE00F9000. The value 0x1301 has the busy bit 0 set.
  if (address == 0xE00F9000ULL + 0xD8) {
    ++gStuckStatusReads;
    return 0x1301;
  }
  return emu::ActiveBus()->MmioRead(address, width);
}

TEST_F(ChipsetTest, BusyBridgeTimesOutAfterItsPollBound) {
  const KIT_HARDWARE_HOOK saved = gKitHardwareHook;
  gKitHardwareHook.MmioRead = StuckBridgeRead;
  gStuckStatusReads = 0;
  UINT32 data = 1;
  UINT8 response = 0;
  const EFI_STATUS status = ps::SendSidebandMessage(0x6E, 0x84, &data, &response, 0x13);
  // The hook is global, so it is put back before the first check; an ASSERT that returned early
  // would otherwise leave the stuck bridge to later tests.
  gKitHardwareHook = saved;
  EXPECT_EQ(status, EFI_TIMEOUT);
  EXPECT_EQ(gStuckStatusReads, 0x0FFFFFFFu);
  EXPECT_EQ(response, 0);  // never got as far as starting the message
}

TEST_F(ChipsetTest, BridgeThatStaysBusyAfterTheMessageTimesOut) {
  emu::ChipsetConfig config;
  config.bridgeBusyStuck = true;
  Start(config);
  const KIT_HARDWARE_HOOK saved = gKitHardwareHook;
  // The model answers until the message starts; then the stuck status comes from the fast path.
  gKitHardwareHook.MmioRead = [](UINT64 address, UINT32 width) -> UINT32 {
    // The model is read first, so the first busy status still comes from it and only later reads
    // reach the stuck one.
    const UINT32 value = emu::ActiveBus()->MmioRead(address, width);
    if (address == 0xE00F9000ULL + 0xD8 && (value & 1)) gKitHardwareHook.MmioRead = StuckBridgeRead;
    return value;
  };
  gStuckStatusReads = 0;
  UINT32 data = 1;
  UINT8 response = 0;
  const EFI_STATUS status = ps::SendSidebandMessage(0x6E, 0x84, &data, &response, 0x13);
  gKitHardwareHook = saved;
  EXPECT_EQ(status, EFI_TIMEOUT);
  // A timeout after the message has started sets the response to 4, while a timeout before it
  // leaves the response alone. The message itself went out once.
  EXPECT_EQ(response, 4);
  ASSERT_EQ(chipset_->SidebandMessages().size(), 1u);
  // The one busy read that the model answered before the switch is missing from the counter, hence
  // the + 1.
  EXPECT_EQ(gStuckStatusReads + 1, 0x0FFFFFFFu);
}

}  // namespace
}  // namespace pstest

// Driver entry: the HOB, the policy block filled from Setup, the probe condition, the security
// level handshake with Setup written back, and which later events are armed.
#include "tests/thunderbolt/ThunderboltHarness.h"

namespace tbtest {
namespace {

constexpr EFI_GUID kNvsAreaGuid = THUNDERBOLT_NVS_AREA_PROTOCOL_GUID;

// Describes the HOB handed to the driver: whether it exists, its size in bytes, and what entry
// must return for it.
struct HobCase {
  bool present;
  size_t size;
  EFI_STATUS status;
};

class HobPresenceTest : public ThunderboltTest, public ::testing::WithParamInterface<HobCase> {};

// Ties three effects to the returned status: the published protocol, the address of the area and
// the filled policy. On failure none of them may be visible.
TEST_P(HobPresenceTest, MissingOrShortHobEndsTheEntryWithNotFound) {
  installHob = GetParam().present;
  hobSize = GetParam().size;
  EXPECT_EQ(Start(), GetParam().status);
  VOID *nvs = nullptr;
  const bool ran = GetParam().status == EFI_SUCCESS;
  EXPECT_EQ(emu_->LocateProtocol(&kNvsAreaGuid, nullptr, &nvs) == EFI_SUCCESS, ran);
  EXPECT_EQ(tb::mNvsAreaProtocol.Area != 0, ran);
  // Filling sets bit 15 of this word (0x0042 from Setup is stored as 0x8042 in a test below), so a
  // non-zero value shows that the policy was filled.
  EXPECT_EQ(policy_->Block().OptionWord6 != 0, ran);
}

// 100 bytes is the smallest size accepted here and 96 is refused. A larger HOB of 120 bytes is
// accepted, so the test is for a minimum and not for an exact size.
INSTANTIATE_TEST_SUITE_P(Hobs, HobPresenceTest,
                         ::testing::Values(HobCase{false, 100, EFI_NOT_FOUND}, HobCase{true, 96, EFI_NOT_FOUND},
                                           HobCase{true, 100, EFI_SUCCESS}, HobCase{true, 120, EFI_SUCCESS}));

struct OptionBitCase {
  size_t setupOffset;
  uint8_t value;
  UINT32 bits;  // the OptionBits that result from this byte alone
};

class OptionBitsTest : public ThunderboltTest, public ::testing::WithParamInterface<OptionBitCase> {};

// Changes one Setup byte per case and compares the whole 32-bit word, so a byte that leaks into a
// neighbouring field fails as well.
TEST_P(OptionBitsTest, EachSetupByteFillsOnlyItsOwnFieldAndBits20To31Stay) {
  setup = emu::SetupVariable();
  // Cleared before the case's own byte is set, so a case that names the same offset still gets its
  // value.
  setup.Set(emu::setup::ProbeCondition4, 0);
  setup.Set(GetParam().setupOffset, GetParam().value);
  // Starts from 0xABCFFFFF: bits 0 to 19 are all set, so a field that is merely ORed in would
  // show. With 0x05 at 0x4A9 the result must be 0xABC00005.
  initialOptionBits = 0xABC00000 | 0x000FFFFF;  // stale low bits must be overwritten
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(policy_->Block().OptionBits, 0xABC00000u | GetParam().bits) << std::hex << GetParam().setupOffset;
}

// The 0xFF cases show the width of a field: 0x4B4 gives 3 << 9, so just its low two bits are kept.
// 0xFE at 0x4AD gives 0, so a one-bit field takes bit 0 of the byte and does not test for
// non-zero.
INSTANTIATE_TEST_SUITE_P(
    Fields, OptionBitsTest,
    ::testing::Values(OptionBitCase{0x4A9, 0xFF, 0x7}, OptionBitCase{0x4A9, 0x05, 0x5}, OptionBitCase{0x4AC, 0xFF, 1u << 3},
                      OptionBitCase{0x4C9, 0x03, 1u << 4}, OptionBitCase{0x4A5, 0x01, 1u << 5},
                      OptionBitCase{0x4AB, 0x01, 1u << 6}, OptionBitCase{0x4AD, 0xFE, 0},
                      OptionBitCase{0x4AD, 0x01, 1u << 7}, OptionBitCase{0x4B3, 0x01, 1u << 8},
                      OptionBitCase{0x4B4, 0xFF, 3u << 9}, OptionBitCase{0x4B4, 0x02, 2u << 9},
                      OptionBitCase{0x4CA, 0xFF, 3u << 11}, OptionBitCase{0x4B5, 0x01, 1u << 13},
                      OptionBitCase{0x4CB, 0x01, 1u << 14}, OptionBitCase{0x4CC, 0x01, 1u << 15},
                      OptionBitCase{0x521, 0x01, 1u << 16}, OptionBitCase{0x522, 0x01, 1u << 17},
                      OptionBitCase{0x4C8, 0xFF, 3u << 18}, OptionBitCase{0x4C8, 0x01, 1u << 18}));

TEST_F(ThunderboltTest, OptionWordsAndPortBlocksComeFromSetupAndHob) {
  setup.SetWord(0x523, 0x1234).SetWord(0x51F, 0x0042);
  for (int j = 0; j < 2; ++j) {
    setup.Set(0x4B8 + j, uint8_t(0x10 + j)).SetWord(0x4BA + 2 * j, uint16_t(0x2122 + j));
    setup.Set(0x4C0 + j, uint8_t(0x30 + j)).SetWord(0x4C2 + 2 * j, uint16_t(0x4142 + j));
    setup.Set(0x4C6 + j, uint8_t(0x50 + j)).Set(0x4BE + j, uint8_t(0x60 + j));
  }
  hob.Data.Port[1].Enabled = 7;  // copied as it stands
  hob.Data.Port[1].RootPortNumber = 2;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const THUNDERBOLT_POLICY_PROTOCOL &p = policy_->Block();
  EXPECT_EQ(p.OptionWord4, 0x1234);
  EXPECT_EQ(p.OptionWord6, 0x8042);
  const uint8_t expected[2][11] = {{0x10, 0x22, 0x21, 0x30, 0x42, 0x41, 0x50, 0x60, 1, 1, 1},
                                   {0x11, 0x23, 0x21, 0x31, 0x43, 0x41, 0x51, 0x61, 7, 2, 2}};
  for (int j = 0; j < 2; ++j) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&p.PortOptions[j]);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 11), std::vector<uint8_t>(expected[j], expected[j] + 11)) << j;
  }
}

// A zeroed value of 0 means "change nothing", so Setup offset 0 itself cannot be named as a case.
struct ProbeCase {
  size_t zeroed;  // a probe byte set to 0 (0: none)
  UINT8 probe;
};

class ProbeConditionTest : public ThunderboltTest, public ::testing::WithParamInterface<ProbeCase> {};

// The unchanged case expects 1, so the fixture's Setup must have all five bytes non-zero. Each
// other case clears one of them, which is enough to turn the probe off.
TEST_P(ProbeConditionTest, AllFiveSetupBytesNonZeroArmTheProbe) {
  if (GetParam().zeroed) setup.Set(GetParam().zeroed, 0);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(tb::ProbeControllers, GetParam().probe);
}

INSTANTIATE_TEST_SUITE_P(Bytes, ProbeConditionTest,
                         ::testing::Values(ProbeCase{0, 1}, ProbeCase{0x014, 0}, ProbeCase{0x426, 0},
                                           ProbeCase{0x4A0, 0}, ProbeCase{0x521, 0}, ProbeCase{0x66D, 0}));

// The levels held by Setup, the HOB and the controllers before entry, and what each side must hold
// afterwards. The HOB level is the target.
struct LevelCase {
  const char *name;
  uint8_t setupLevel;
  uint8_t hobLevel;
  uint8_t controllerLevel;
  unsigned commands;  // mailbox commands each controller received
  bool written;       // Setup written back
  uint8_t finalSetupLevel;
  uint8_t finalControllerLevel;
};

class SecurityLevelFlowTest : public ThunderboltTest, public ::testing::WithParamInterface<LevelCase> {};

// The count of commands tells which path was taken: 0 when Setup already equals the HOB level, 1
// when the first GET finds the target, and 3 for GET, SET and a GET that confirms it.
TEST_P(SecurityLevelFlowTest, GetThenSetOnlyWhenTheFirstGetDiffers) {
  const LevelCase &c = GetParam();
  setup.Set(emu::setup::SecurityLevel, c.setupLevel);
  hob.Data.SecurityLevel = c.hobLevel;
  for (PortSetup &p : ports) p.controllerConfig.securityLevel = c.controllerLevel;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(controllers_[i]->Commands(), c.commands) << i;
    EXPECT_EQ(controllers_[i]->SecurityLevel(), c.finalControllerLevel) << i;
  }
  EXPECT_EQ(StoredSetup().at(emu::setup::SecurityLevel), c.finalSetupLevel);
  // Checked in the trace because the stored value alone would not show a needless write when the
  // level was right from the start.
  EXPECT_EQ(emu_->Trace().Contains(emu::kind::Variable, "SetVariable Setup"), c.written);
}

// In AlreadyRight the controllers stay at 1 although the target is 0: equal Setup and HOB levels
// end the flow before a controller is asked. In FirstGetMatches no SET is needed, yet Setup still
// goes from 2 to 0.
INSTANTIATE_TEST_SUITE_P(
    Levels, SecurityLevelFlowTest,
    ::testing::Values(LevelCase{"AlreadyRight", 0, 0, 1, 0, false, 0, 1}, LevelCase{"FirstGetMatches", 2, 0, 0, 1, true, 0, 0},
                      LevelCase{"Differs", 2, 0, 1, 3, true, 0, 0}, LevelCase{"RaisesLevel", 0, 3, 1, 3, true, 3, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// Two controllers that do not agree (or one that does not answer): each port's own GET decides for
// its controller, and the lowest level read at the end is recorded and seen by the downgrade rule.
struct MixedCase {
  const char *name;
  uint8_t hobLevel;
  int level0, level1;  // -1: the controller does not answer (all-ones)
  unsigned commands0, commands1;  // mailbox commands each controller received (none when it does not answer)
  uint8_t final0, final1;         // the controllers' levels afterwards
  uint8_t setupLevel;             // Setup[0x534] afterwards
  size_t tpmEvents;               // measured at End of DXE
};

class MixedLevelsTest : public ThunderboltTest, public ::testing::WithParamInterface<MixedCase> {};

TEST_P(MixedLevelsTest, EachPortsGetDecidesForItsController) {
  const MixedCase &c = GetParam();
  hob.Data.SecurityLevel = c.hobLevel;
  setup.Set(emu::setup::SecurityLevel, 0x80);  // differs from every HOB level: the commands run
  const int levels[2] = {c.level0, c.level1};
  for (int i = 0; i < 2; ++i) {
    if (levels[i] < 0) ports[i].controllerConfig.unreachable = true;
    else ports[i].controllerConfig.securityLevel = uint8_t(levels[i]);
  }
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(controllers_[0]->Commands(), c.commands0);
  EXPECT_EQ(controllers_[1]->Commands(), c.commands1);
  if (c.level0 >= 0) EXPECT_EQ(controllers_[0]->SecurityLevel(), c.final0);
  if (c.level1 >= 0) EXPECT_EQ(controllers_[1]->SecurityLevel(), c.final1);
  EXPECT_EQ(StoredSetup().at(emu::setup::SecurityLevel), c.setupLevel);
  EndOfDxe();
  EXPECT_EQ(tpm_->Events().size(), c.tpmEvents);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, MixedLevelsTest,
    ::testing::Values(
        // Controller 0 below the HOB level, controller 1 right: only controller 0 gets the SET.
        MixedCase{"Port0BelowHobLevel", 2, 0, 2, 3, 1, 2, 2, 2, 0},
        MixedCase{"Port1BelowHobLevel", 2, 2, 0, 1, 3, 2, 2, 2, 0},
        // Downgrades to 0: the one that needed it is set, level 0 recorded and measured.
        MixedCase{"Port0DowngradedPort1AlreadyZero", 0, 1, 0, 3, 1, 0, 0, 0, 1},
        MixedCase{"Port1DowngradedPort0AlreadyZero", 0, 0, 3, 1, 3, 0, 0, 0, 1},
        // A port that does not answer hides nothing: port 0's downgrade is recorded and measured.
        MixedCase{"Port1FailingPort0Downgraded", 0, 1, -1, 3, 0, 0, 0, 0, 1},
        MixedCase{"Port0FailingPort1Downgraded", 0, -1, 1, 0, 3, 0, 0, 0, 1},
        MixedCase{"Port1FailingPort0Right", 2, 2, -1, 1, 0, 2, 0, 2, 0},
        MixedCase{"BothFailing", 0, -1, -1, 0, 0, 0, 0, 0xFF, 0},
        // Agreeing controllers: as one command to both.
        MixedCase{"BothRight", 3, 3, 3, 1, 1, 3, 3, 3, 0},
        MixedCase{"BothDowngraded", 0, 2, 2, 3, 3, 0, 0, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ThunderboltTest, AgreeingControllersGetTheirCommandsInTheOrderOfOneCommandToBoth) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::vector<std::string> commands;
  for (const std::string &t : TraceOf("thunderbolt", ": command 0x"))
    commands.push_back(t.substr(0, t.find(" security level")));
  EXPECT_EQ(commands, (std::vector<std::string>{"port 0: command 0x00000013 GET", "port 1: command 0x00000013 GET",
                                                "port 0: command 0x00000011 SET", "port 1: command 0x00000011 SET",
                                                "port 0: command 0x00000013 GET", "port 1: command 0x00000013 GET"}));
}

// A disabled port 0 must not end the loop over the ports: port 1 gets its full handshake, and its
// result alone is enough to write Setup back.
TEST_F(ThunderboltTest, OnlyPort1EnabledIsStillCommanded) {
  hob.Data.Port[0].Enabled = 0;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(controllers_[0]->Commands(), 0u);
  EXPECT_EQ(controllers_[1]->Commands(), 3u);
  EXPECT_EQ(StoredSetup().at(emu::setup::SecurityLevel), 0);
}

TEST_F(ThunderboltTest, NoEnabledPortSkipsCommandsAndBootCheck) {
  // 2 does not count as enabled; the test is for exactly 1.
  hob.Data.Port[0].Enabled = 2;
  hob.Data.Port[1].Enabled = 0;
  setup.Set(emu::setup::SecurityLevel, 0);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(controllers_[0]->Commands(), 0u);
  // Level 0 and Setup[0x536] 0 would measure, but with no port the flag stays 0.
  EndOfDxe();
  EXPECT_TRUE(tpm_->Events().empty());
  // No event was created at TPL_NOTIFY, so the boot check was not armed.
  EXPECT_FALSE(emu_->Trace().Contains(emu::kind::Boot, "tpl=16"));
}

struct DowngradeCase {
  const char *name;
  uint8_t setupLevel;       // equal to the HOB level: no command
  uint8_t measuredFlag;     // Setup[0x536]
  uint8_t saSetupArm;       // SaSetup[0xF9]
  bool eventArmed;
  size_t tpmEvents;
};

class DowngradeArmingTest : public ThunderboltTest, public ::testing::WithParamInterface<DowngradeCase> {};

// Setup and HOB levels are kept equal, so no command is sent and what is measured depends on the
// Setup and SaSetup bytes alone.
TEST_P(DowngradeArmingTest, DowngradeFlagComesFromSetupEvenWithoutCommand) {
  const DowngradeCase &c = GetParam();
  hob.Data.SecurityLevel = c.setupLevel;
  setup.Set(emu::setup::SecurityLevel, c.setupLevel).Set(emu::setup::DowngradeMeasured, c.measuredFlag);
  saSetup.Set(emu::sasetup::DowngradeArm, c.saSetupArm);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(controllers_[0]->Commands(), 0u);
  // Taken after entry, while the context of an armed event is still allocated.
  const std::vector<emu::AllocationRecord> before = emu_->AllocationsOf(image_);
  EndOfDxe();
  EXPECT_EQ(tpm_->Events().size(), c.tpmEvents);
  // The 2-byte context is freed by the callback whenever it was armed. Only what was there before
  // End of DXE counts: the DSDT reinstalled through the ACPI protocols is allocated meanwhile.
  size_t kept = 0;
  // Counts the earlier allocations that still exist, matching them by sequence number. Comparing
  // the two list sizes would not do, because new allocations could hide a freed one.
  for (const emu::AllocationRecord &now : emu_->AllocationsOf(image_))
    for (const emu::AllocationRecord &then : before) kept += now.Sequence == then.Sequence ? 1 : 0;
  // An armed event must have freed one allocation, its context; an event that was not armed must
  // leave the earlier ones as they were.
  EXPECT_EQ(kept, before.size() - (c.eventArmed ? 1 : 0));
}

// The event is armed by level 0 that has not been measured yet, or by a SaSetup byte of 0. In
// SaSetupArmsWithoutDowngrade it therefore runs and frees its context but measures nothing,
// because the level is 1.
INSTANTIATE_TEST_SUITE_P(Flags, DowngradeArmingTest,
                         ::testing::Values(DowngradeCase{"LevelZeroMeasures", 0, 0, 1, true, 1},
                                           DowngradeCase{"AlreadyMeasured", 0, 1, 1, false, 0},
                                           DowngradeCase{"LevelOne", 1, 0, 1, false, 0},
                                           DowngradeCase{"SaSetupArmsWithoutDowngrade", 1, 0, 0, true, 0},
                                           DowngradeCase{"SaSetupArmsAndMeasures", 0, 0, 0, true, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ThunderboltTest, MissingSaSetupSkipsEverythingAfterTheAcpiEvent) {
  installSaSetup = false;
  saSetup.Set(emu::sasetup::DowngradeArm, 0);  // would arm the downgrade event if it were read
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(tb::ProbeControllers, 0);
  EXPECT_EQ(controllers_[0]->Commands(), 0u);
  EXPECT_EQ(controllers_[1]->Commands(), 0u);
  EXPECT_FALSE(emu_->Trace().Contains(emu::kind::Variable, "SetVariable Setup"));
  size_t pool = 0;
  for (const auto &a : emu_->AllocationsOf(image_)) pool += a.Kind == emu::AllocationKind::Pool;
  EXPECT_EQ(pool, 0u);  // no downgrade context, no buffers left
  EndOfDxe();
  EXPECT_EQ(Nvs()->EndOfDxeMark, 3);
  EXPECT_TRUE(tpm_->Events().empty());
}

// The downgrade event cannot be created: its context is freed at once.
struct FailingCreateEventEx {
  static inline EFI_CREATE_EVENT_EX Original = nullptr;
  static inline unsigned Refused = 0;
  static EFI_STATUS EFIAPI Call(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                const EFI_GUID *Group, EFI_EVENT *Event) {
    if (Notify == tb::SecurityLevelEndOfDxe) {
      ++Refused;
      return EFI_OUT_OF_RESOURCES;
    }
    return Original(Type, Tpl, Notify, Context, Group, Event);
  }
};

TEST_F(ThunderboltTest, FailingDowngradeEventFreesItsContext) {
  beforeDriver = [](emu::Emulator &emu) {
    FailingCreateEventEx::Original = emu.BootServices()->CreateEventEx;
    FailingCreateEventEx::Refused = 0;
    emu.BootServices()->CreateEventEx = FailingCreateEventEx::Call;
  };
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu_->BootServices()->CreateEventEx = FailingCreateEventEx::Original;
  EXPECT_EQ(FailingCreateEventEx::Refused, 1u);
  // What stays is the NVS page only.
  size_t pool = 0, pages = 0;
  for (const auto &a : emu_->AllocationsOf(image_)) (a.Kind == emu::AllocationKind::Pool ? pool : pages)++;
  EXPECT_EQ(pages, 1u);
  EXPECT_EQ(pool, 0u);
  EndOfDxe();
  EXPECT_TRUE(tpm_->Events().empty());
  EXPECT_EQ(Nvs()->EndOfDxeMark, 3);  // the ACPI event of the entry stays
}

TEST_F(ThunderboltTest, SetupLargerThanItsSizeStopsBeforeProbeAndPolicy) {
  // One byte more than the driver's Setup structure, so the read cannot succeed.
  setup = emu::SetupVariable(emu::setup::kSize + 1);
  // With all five probe bytes set, a probe flag of 0 can only mean that Setup was not used.
  for (size_t b : {0x014, 0x426, 0x4A0, 0x521, 0x66D}) setup.Set(b, 1);
  setup.Set(emu::setup::SecurityLevel, 2).Set(0x523, 0x77);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(tb::ProbeControllers, 0);
  EXPECT_EQ(policy_->Block().OptionWord4, 0);
  EXPECT_EQ(policy_->Block().OptionWord6, 0);
  EXPECT_EQ(controllers_[0]->Commands(), 0u);
  VOID *nvs = nullptr;
  EXPECT_EQ(emu_->LocateProtocol(&kNvsAreaGuid, nullptr, &nvs), EFI_SUCCESS);  // steps before stay done
}

struct ShortSetupCase {
  size_t size;
  bool used;
};

class ShortSetupTest : public ThunderboltTest, public ::testing::WithParamInterface<ShortSetupCase> {};

// An unreadable Setup does not fail the entry: it still returns success, but the policy stays
// empty, no command is sent and the variable is left as it was.
TEST_P(ShortSetupTest, SetupNotCoveringTheHighestOffsetReadIsUnreadable) {
  emu::SetupVariable shortSetup(GetParam().size);
  // 0x66D is left out of this list because the two shorter sizes do not contain it; it is set
  // below when it fits.
  for (size_t b : {0x014, 0x426, 0x4A0, 0x521})
    shortSetup.Set(b, 1);
  if (GetParam().size > 0x66D) shortSetup.Set(0x66D, 1);
  shortSetup.Set(emu::setup::SecurityLevel, 2).SetWord(0x523, 0x77);
  setup = shortSetup;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(policy_->Block().OptionWord4, GetParam().used ? 0x77 : 0);
  EXPECT_EQ(controllers_[1]->Commands(), GetParam().used ? 3u : 0u);
  // The write-back keeps the size that was read.
  EXPECT_EQ(StoredSetup().size(), GetParam().size);
  EXPECT_EQ(StoredSetup().at(emu::setup::SecurityLevel), GetParam().used ? 0 : 2);
}

// The highest offset read is 0x66D, so 0x66E bytes are the least that cover it. A variable of
// 0x66D bytes ends at offset 0x66C and is refused.
INSTANTIATE_TEST_SUITE_P(Sizes, ShortSetupTest,
                         ::testing::Values(ShortSetupCase{0x600, false}, ShortSetupCase{0x66D, false},
                                           ShortSetupCase{0x66E, true}, ShortSetupCase{2000, true}));

TEST_F(ThunderboltTest, WriteBackKeepsTheAttributesSetupWasWrittenWith) {
  // Differs from the usual attributes by lacking the non-volatile one, so a write-back with fixed
  // attributes would be noticed.
  setupAttributes = kBsRt;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  auto v = emu_->FindVariable(SETUP_VARIABLE_NAME, kSetupGuid);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Attributes, kBsRt);
  EXPECT_EQ(v->Data.at(emu::setup::SecurityLevel), 0);
  EXPECT_EQ(v->Data.size(), emu::setup::kSize);
}

// The controllers have already been commanded when the write fails. Entry still succeeds, and the
// stored variable must equal the bytes it was installed with, not a partly changed copy.
TEST_F(ThunderboltTest, FailingSetVariableLeavesSetupUnchanged) {
  beforeDriver = [](emu::Emulator &emu) { emu.FailVariableWrite(SETUP_VARIABLE_NAME, EFI_WRITE_PROTECTED); };
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(controllers_[0]->Commands(), 3u);
  EXPECT_EQ(StoredSetup(), setup.Bytes());
  EXPECT_TRUE(emu_->Trace().Contains(emu::kind::Fault, "SetVariable Setup"));
}

TEST_F(ThunderboltTest, PolicyProtocolMissingSkipsCommandsButKeepsAreaAndAcpiEvent) {
  installPolicy = false;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(controllers_[0]->Commands(), 0u);
  VOID *nvs = nullptr;
  EXPECT_EQ(emu_->LocateProtocol(&kNvsAreaGuid, nullptr, &nvs), EFI_SUCCESS);
  EndOfDxe();
  // The mark is set at End of DXE, so the value 3 shows that this event was armed and ran without
  // the policy protocol.
  EXPECT_EQ(Nvs()->EndOfDxeMark, 3);
}

TEST_F(ThunderboltTest, EntryFreesItsVariableBuffers) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // What stays: the NVS page and the downgrade context (armed in the default platform).
  size_t pool = 0, pages = 0;
  // The conditional yields one of the two counters itself, so the increment goes to pool or to
  // pages.
  for (const auto &a : emu_->AllocationsOf(image_)) (a.Kind == emu::AllocationKind::Pool ? pool : pages)++;
  EXPECT_EQ(pages, 1u);
  // The one pool block is the downgrade context; a Setup or SaSetup buffer that was not freed
  // would raise this count.
  EXPECT_EQ(pool, 1u);
}

}  // namespace
}  // namespace tbtest

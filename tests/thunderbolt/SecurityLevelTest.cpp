// Controller commands: force power, bus lending, the processor root-port sequence, waiting for the
// device, the mailbox handshake and its bounded waits; the downgrade measurement; the timer wait.
#include <cstdio>
#include <cstring>
#include <vector>

#include "kit/host/HardwareHook.h"

#include "tests/thunderbolt/ThunderboltHarness.h"

namespace tbtest {
namespace {

// Indexed by port, as the command expects: element 0 is for port 0 and element 1 for port 1. A
// port takes part only if its element is exactly 1.
const UINT8 kPort0Only[2] = {1, 0};
const UINT8 kPort1Only[2] = {0, 1};
const UINT8 kBoth[2] = {1, 1};

// A platform where the entry itself sends no command (Setup already holds the HOB level).
class CommandTest : public ThunderboltTest {
 protected:
  // The base constructor has already stored 2 here, so this later write wins and makes Setup equal
  // to the HOB level 0. The tests can then count commands, pad changes and post codes without any
  // from the driver entry.
  CommandTest() { setup.Set(emu::setup::SecurityLevel, 0); }
  // Sends a GET and returns the level read, or 0xFF if there is no answer. The delay and level
  // come from the fixture's own HOB copy, while the per-port data comes from the copy the driver
  // found, so changing hob.Data.Port after Start() has no effect on the command.
  UINT8 Get(const UINT8 enabled[2], UINT32 waitForDevice = 1, UINT8 keep = 0) {
    return tb::ThunderboltControllerCommand(hob.Data.ForcePowerDelay, hob.Data.SecurityLevel, keep, enabled, FALSE,
                                            waitForDevice);
  }
};

struct ForcePowerCase {
  const char *name;
  uint8_t activeLevel;
  uint8_t keep;
  uint32_t initialLevel;
  std::vector<std::string> changes;  // level changes of the pad, in order
  uint32_t finalLevel;
};

class ForcePowerTest : public CommandTest, public ::testing::WithParamInterface<ForcePowerCase> {};

TEST_P(ForcePowerTest, AssertsActiveLevelAndReleasesUnlessKept) {
  const ForcePowerCase &c = GetParam();
  hob.Data.Port[0].ForcePowerActiveLevel = c.activeLevel;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The pad is put at its starting level only after Start(), and the trace is cleared next, so the
  // recorded changes are those of the command alone. Bit 0 carries the level; the check at the end
  // also proves that the other configuration bits survive.
  chipset_->SetPadConfig(kPort0Pad, 0x44000200 | c.initialLevel);
  emu_->Trace().Clear();
  EXPECT_EQ(Get(kPort0Only, 1, c.keep), 1);
  EXPECT_EQ(TraceOf("gpio", "pad 0x03020005"), c.changes);
  EXPECT_EQ(chipset_->PadConfig(kPort0Pad), 0x44000200 | c.finalLevel);
}

// Active level 0 or 1 is driven first and its opposite is driven on release. Any other value, here
// 2, skips the assertion, yet the release still writes 0, so a pad that began at 1 ends at 0. A
// nonzero keep value suppresses the release; 3 works like 1.
INSTANTIATE_TEST_SUITE_P(
    Levels, ForcePowerTest,
    ::testing::Values(
        ForcePowerCase{"High", 1, 0, 0, {"pad 0x03020005 level 0 -> 1", "pad 0x03020005 level 1 -> 0"}, 0},
        ForcePowerCase{"Low", 0, 0, 1, {"pad 0x03020005 level 1 -> 0", "pad 0x03020005 level 0 -> 1"}, 1},
        ForcePowerCase{"NoAssertButReleasedToZero", 2, 0, 1, {"pad 0x03020005 level 1 -> 0"}, 0},
        ForcePowerCase{"HighKept", 1, 1, 0, {"pad 0x03020005 level 0 -> 1"}, 1},
        ForcePowerCase{"LowKept", 0, 3, 1, {"pad 0x03020005 level 1 -> 0"}, 0},
        ForcePowerCase{"NoAssertKept", 2, 1, 1, {}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// The delay is in milliseconds and Stall takes microseconds, so 37 becomes 37000. The first
// command stalls after asserting and after releasing, which makes 2. The second keeps the pad and
// stalls once, and since the trace is not cleared in between, the total is 3.
TEST_F(CommandTest, ForcePowerDelayIsStalledAfterEachChange) {
  hob.Data.ForcePowerDelay = 37;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu_->Trace().Clear();
  Get(kPort0Only);
  EXPECT_EQ(emu_->Trace().Count(emu::kind::Boot, "Stall 37000"), 2u);
  Get(kPort0Only, 1, 1);
  EXPECT_EQ(emu_->Trace().Count(emu::kind::Boot, "Stall 37000"), 3u);
}

TEST_F(CommandTest, ControllerPoweredOnlyByForcePowerAnswers) {
  ports[0].needsForcePower = true;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Get(kPort0Only), 1);
  EXPECT_FALSE(controllers_[0]->Present());  // released again afterwards
  // The driver's copy has to be edited, because the test's own HOB was already handed over. The
  // controller's power condition captured its level during Start(), so it still waits for a high
  // pad that the command no longer drives.
  THUNDERBOLT_INFO_HOB *h = const_cast<THUNDERBOLT_INFO_HOB *>(tb::mThunderboltHob);
  h->Port[0].ForcePowerActiveLevel = 2;  // never asserted: the device never shows up
  EXPECT_EQ(Get(kPort0Only), 0xFF);
  // Still the one command from the first call: the second gave up before it reached the mailbox.
  EXPECT_EQ(controllers_[0]->Commands(), 1u);
}

struct CommandBusCase {
  const char *name;
  uint8_t secondary, subordinate;
  size_t busChanges;
  const char *lent;
};

class CommandBusTest : public CommandTest, public ::testing::WithParamInterface<CommandBusCase> {};

TEST_P(CommandBusTest, CommandLends3FOnlyForBusZeroAndWritesTheOldValuesBack) {
  const CommandBusCase &c = GetParam();
  ports[0].secondary = c.secondary;
  ports[0].subordinate = c.subordinate;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu_->Trace().Clear();
  EXPECT_EQ(Get(kPort0Only), 1);
  const auto changes = TraceOf("pci");
  ASSERT_EQ(changes.size(), c.busChanges);
  if (c.busChanges) {
    EXPECT_NE(changes[1].find(c.lent), std::string::npos) << changes[1];
    char restored[32];
    std::snprintf(restored, sizeof restored, "-> 0x%02X/0x%02X", c.secondary, c.subordinate);
    EXPECT_NE(changes[3].find(restored), std::string::npos) << changes[3];
  }
  emu::PciDevice &rp = *bus_->Pci().Find(*RootPortOf(0));
  EXPECT_EQ(rp.Get(0x19, 1), c.secondary);
  EXPECT_EQ(rp.Get(0x1A, 1), c.subordinate);
}

INSTANTIATE_TEST_SUITE_P(Buses, CommandBusTest,
                         ::testing::Values(CommandBusCase{"Zero", 0, 0, 4, "-> 0x3F/0x3F"},
                                           CommandBusCase{"ZeroWithSubordinate", 0, 7, 4, "-> 0x3F/0x3F"},
                                           CommandBusCase{"FF", 0xFF, 0xFF, 0, ""},
                                           CommandBusCase{"Five", 5, 5, 0, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// The root port is looked for before anything else is done: without it there is no pad change and
// no post code, and the result stays at 0xFF.
TEST_F(CommandTest, AbsentRootPortIsSkipped) {
  ports[0].rootPort = false;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu_->Trace().Clear();
  EXPECT_EQ(Get(kPort0Only), 0xFF);
  EXPECT_TRUE(TraceOf("gpio").empty());
  EXPECT_EQ(bus_->PostCodes().size(), 0u);
}

struct LinkCase {
  bool bit4;
  unsigned busyReads;
  size_t writes;
  uint64_t linkReads;
  size_t stalls;
};

class ProcessorSequenceTest : public CommandTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(ProcessorSequenceTest, RunsItsReadModifyWritesInOrderThenPollsTheLink) {
  const LinkCase &c = GetParam();
  ports[1].processorBit4 = c.bit4;
  ports[1].linkBusyReads = c.busyReads;
  hob.Data.ForcePowerDelay = 0;  // only the link polls stall
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu_->Trace().Clear();
  // The controller answers once the link is up: at once without bit 4, else after the sequence
  // and the training the polls wait for (16 polls are not enough for 100 busy reads).
  EXPECT_EQ(Get(kPort1Only), !c.bit4 || c.linkReads > c.busyReads ? 1 : 0xFF);
  const auto &w = chipset_->RootPortWrites();
  ASSERT_EQ(w.size(), c.writes);
  if (c.writes) {
    const uint32_t offsets[5] = {0xC20, 0xC20, 0xC38, 0xB0, 0x508};
    const uint32_t values[5] = {0x20, 0x00, 0x00, 0x00, 0x02};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(w[i].offset, offsets[i]) << i;
      EXPECT_EQ(w[i].value, values[i]) << i;
      EXPECT_EQ(w[i].width, 1u) << i;
    }
  }
  EXPECT_EQ(chipset_->LinkStatusReads(0), c.linkReads);
  EXPECT_EQ(emu_->Trace().Count(emu::kind::Boot, "Stall 2000"), c.stalls);
}

// Each busy reading is followed by a 2 ms stall: 3 busy readings make 4 reads and 3 stalls. The
// polling stops after 16 reads, so a link that stays busy costs 16 stalls, or 32 ms, and the
// command is still sent and answered. With bit 4 clear the whole sequence is skipped.
INSTANTIATE_TEST_SUITE_P(Links, ProcessorSequenceTest,
                         ::testing::Values(LinkCase{true, 0, 5, 1, 0}, LinkCase{true, 3, 5, 4, 3},
                                           LinkCase{true, 15, 5, 16, 15}, LinkCase{true, 100, 5, 16, 16},
                                           LinkCase{false, 3, 0, 0, 0}));

TEST_F(CommandTest, ChipsetRootPortNeverGetsTheProcessorSequence) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::PciDevice &rp = *bus_->Pci().Find(*RootPortOf(0));
  // The nonzero values are planted so that a stray clearing write would be seen. Offset 0x508 is
  // left at 0 because the sequence would turn it into 0x02.
  rp.Set(0xB0, 1, 0x10);
  rp.Set(0xC20, 1, 0x30);
  EXPECT_EQ(Get(kPort0Only), 1);
  EXPECT_EQ(rp.Get(0xB0, 1), 0x10u);
  EXPECT_EQ(rp.Get(0xC20, 1), 0x30u);
  EXPECT_EQ(rp.Get(0x508, 1), 0x00u);
}

struct WaitCase {
  const char *name;
  uint16_t deviceId;
  uint64_t appearAtMs;
  UINT32 waitForDevice;
  unsigned commands;
  UINT8 result;
};

class WaitForDeviceTest : public CommandTest, public ::testing::WithParamInterface<WaitCase> {};

// A nonzero waitForDevice makes the command wait for a supported device ID before it uses the
// mailbox. With 0 the ID is not checked, so even 0x1234 gets the command and answers.
TEST_P(WaitForDeviceTest, MailboxOnlyForSupportedDeviceUnlessNotWaiting) {
  const WaitCase &c = GetParam();
  ports[0].controllerConfig.deviceId = c.deviceId;
  hob.Data.ForcePowerDelay = 0;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Appearance is measured from now.
  controllers_[0].reset();
  emu::ThunderboltControllerConfig config = ports[0].controllerConfig;
  // The appearance time is absolute on the emulator's clock, and Start() may already have moved
  // that clock. The controller is therefore rebuilt with now plus the delay, converted from
  // milliseconds to nanoseconds.
  config.appearAtNs = emu_->NowNs() + c.appearAtMs * 1000000;
  controllers_[0] = std::make_unique<emu::ThunderboltController>(*emu_, "port 0", config);
  chipset_->AttachBehind(*RootPortOf(0), controllers_[0]->Device());
  const uint64_t start = emu_->NowNs();
  EXPECT_EQ(Get(kPort0Only, c.waitForDevice), c.result);
  EXPECT_EQ(controllers_[0]->Commands(), c.commands);
  const uint64_t waited = emu_->NowNs() - start;
  if (c.waitForDevice && c.appearAtMs < 500) {
    EXPECT_GE(waited, c.appearAtMs * 1000000);
  }
  // The wait is bounded at 500 ms, with 10 ms of slack for the polling. A device that appears
  // after 600 ms is missed, and no command is sent. The force power delay is 0 here, so it adds
  // nothing to the measured time.
  if (c.waitForDevice && c.appearAtMs >= 500) {
    EXPECT_GE(waited, 500u * 1000000);
    EXPECT_LT(waited, 510u * 1000000);
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitForDeviceTest,
                         ::testing::Values(WaitCase{"Supported", 0x15EA, 0, 1, 1, 1},
                                           WaitCase{"UnsupportedSkipped", 0x1234, 0, 2, 0, 0xFF},
                                           WaitCase{"UnsupportedSentWithoutWaiting", 0x1234, 0, 0, 1, 1},
                                           WaitCase{"AppearsAfter200ms", 0x15D3, 200, 3, 1, 1},
                                           WaitCase{"AppearsTooLate", 0x15D3, 600, 1, 0, 0xFF}),
                         [](const auto &info) { return std::string(info.param.name); });

// The ports are handled in order and the later result replaces the earlier one, so 3 from port 1
// hides 2 from port 0. The two calls run three mailbox exchanges with two post codes each, which
// gives 6.
TEST_F(CommandTest, BothPortsReturnTheSecondPortsAnswer) {
  ports[0].controllerConfig.securityLevel = 2;
  ports[1].controllerConfig.securityLevel = 3;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Get(kBoth), 3);
  EXPECT_EQ(Get(kPort0Only), 2);
  EXPECT_EQ(bus_->PostCodes().size(), 6u);
}

TEST_F(CommandTest, PortEnabledOtherThanOneIsSkipped) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const UINT8 notOne[2] = {2, 0xFF};
  EXPECT_EQ(Get(notOne), 0xFF);
  EXPECT_EQ(controllers_[0]->Commands(), 0u);
  EXPECT_EQ(controllers_[1]->Commands(), 0u);
  EXPECT_TRUE(bus_->PostCodes().empty());
}

// The result of the last enabled port counts even when it is a failure: port 0 did receive its
// command, but the caller sees only 0xFF. A caller that needs each port's level has to ask for one
// port at a time.
TEST_F(CommandTest, FailingSecondPortHidesTheFirstPortsAnswer) {
  ports[1].controllerConfig.unreachable = true;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Get(kBoth, 0), 0xFF);
  EXPECT_EQ(controllers_[0]->Commands(), 1u);
}

TEST_F(CommandTest, MailboxExchangeIsBracketedByPostCodesAndClearedAfterward) {
  ports[0].controllerConfig.answerAfterPolls = 3;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu_->Trace().Clear();
  const uint64_t start = emu_->NowNs();
  EXPECT_EQ(Get(kPort0Only), 1);
  EXPECT_EQ(bus_->PostCodes(), (std::vector<uint32_t>{0x7680, 0x7681}));
  const auto tbt = TraceOf("thunderbolt");
  ASSERT_EQ(tbt.size(), 3u);
  EXPECT_EQ(tbt[0], "port 0: command 0x00000013 GET security level");
  EXPECT_EQ(tbt[1], "port 0: GET done: level 1");
  EXPECT_EQ(tbt[2], "port 0: command cleared");
  // Three polls without done: three 100 ms waits on the PM timer.
  const uint64_t waited = emu_->NowNs() - start - 2 * 20 * 1000000ULL;
  // The default force power delay of 20 ms is stalled twice, on assertion and on release, and is
  // subtracted above so that only the mailbox polling remains.
  EXPECT_GE(waited, 300u * 1000000);
  EXPECT_LT(waited, 310u * 1000000);
}

// A SET reads no level back, so 0xFF is returned even on success and must not be taken for an
// error. Whether it worked shows only on the controller. In the command word 0x00000411 the 4 is
// the new level.
TEST_F(CommandTest, SetWritesLevelCommandAndLeavesResult) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu_->Trace().Clear();
  EXPECT_EQ(tb::ThunderboltControllerCommand(0, 4, 0, kPort0Only, TRUE, 1), 0xFF);
  EXPECT_EQ(controllers_[0]->SecurityLevel(), 4);
  EXPECT_EQ(TraceOf("thunderbolt")[0], "port 0: command 0x00000411 SET security level 4");
}

// The mailbox is polled at most 50 times with 100 ms between attempts, so a dead controller costs
// about 5 s. After that the command is still cleared, the lent bus number taken back, the pad
// released and the closing post code written.
TEST_F(CommandTest, MailboxNeverDoneIsBoundedAndEverythingIsRestored) {
  ports[0].controllerConfig.neverAnswers = true;
  hob.Data.ForcePowerDelay = 0;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const uint64_t start = emu_->NowNs();
  const uint64_t timerReads = chipset_->PmTimerReads();
  EXPECT_EQ(Get(kPort0Only), 0xFF);
  const uint64_t waited = emu_->NowNs() - start;
  EXPECT_GE(waited, 5000ULL * 1000000);
  EXPECT_LT(waited, 5100ULL * 1000000);
  // Allows about 110 timer reads for each 100 ms wait, so the delay has to pause for about a
  // millisecond between reads and not spin on the port.
  EXPECT_LT(chipset_->PmTimerReads() - timerReads, 50u * 110);
  EXPECT_EQ(controllers_[0]->StatusReads(), 51u);  // 50 attempts, then one read after the clear
  EXPECT_EQ(TraceOf("thunderbolt").back(), "port 0: command cleared before done");
  emu::PciDevice &rp = *bus_->Pci().Find(*RootPortOf(0));
  EXPECT_EQ(rp.Get(0x19, 1), 0u);
  EXPECT_EQ(chipset_->PadLevel(kPort0Pad), false);
  EXPECT_EQ(bus_->PostCodes(), (std::vector<uint32_t>{0x7680, 0x7681}));
}

// Under 1 ms in total means that not even one 100 ms attempt is spent. The force power delay and
// the device wait are both set to 0 to keep other waiting out of the measurement.
TEST_F(CommandTest, UnreachableControllerGivesFFAtOnce) {
  ports[0].controllerConfig.unreachable = true;
  hob.Data.ForcePowerDelay = 0;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const uint64_t start = emu_->NowNs();
  EXPECT_EQ(Get(kPort0Only, 0), 0xFF);
  EXPECT_LT(emu_->NowNs() - start, 1000000u);
}

struct DelayCase {
  UINT32 ticks;
};

class TimerDelayTest : public CommandTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(TimerDelayTest, WaitsAtLeastTheTicksAndNotMuchMore) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // At 3579545 Hz a 24-bit counter wraps about every 4.687 s, so advancing by 4.68 s puts the
  // start just before a wrap and makes even the 100 ms case cross it.
  emu_->AdvanceClock(4680000000ULL);  // close to a wrap of the 24-bit timer
  const uint64_t start = emu_->NowNs();
  tb::AcpiTimerDelay(GetParam().ticks);
  const uint64_t waitedNs = emu_->NowNs() - start;
  const uint64_t wantNs = uint64_t(GetParam().ticks) * 1000000000ULL / 3579545;
  // The wait may come out up to 1 ms short and may run 3 ms over for each pass. The delay is split
  // into passes of at most 2^22 ticks: (2 << 22) + 5000 takes 2 + 1 = 3 passes, so 9 ms are
  // allowed.
  EXPECT_GE(waitedNs + 1000000, wantNs);
  EXPECT_LE(waitedNs, wantNs + 3 * 1000000 * (1 + (GetParam().ticks >> 22)));
}

// 357954 ticks are about 100 ms. The other values sit on both sides of the 2^22 split, and the
// largest fills all 24 bits.
INSTANTIATE_TEST_SUITE_P(Ticks, TimerDelayTest,
                         ::testing::Values(DelayCase{357954}, DelayCase{1}, DelayCase{(1u << 22) - 1},
                                           DelayCase{1u << 22}, DelayCase{(2u << 22) + 5000}, DelayCase{0x00FFFFFF}));

// A scripted PM timer: the first readings are given (as offsets from a start value), later ones
// move on by a fixed step; the bits above 23 of the port are not the timer's. A pass must wait
// until the reading is past its target, with 24-bit wrapping, and not stop while the reading still
// equals its start.
struct ScriptedTimer {
  static inline std::vector<uint32_t> script;
  static inline uint32_t start = 0, step = 0, reads = 0;
  static UINT32 Read(UINT16 port, UINT32) {
    if (port != 0x1808) return 0xFFFFFFFF;
    const uint32_t n = reads++;
    const uint32_t offset =
        n < script.size() ? script[n] : script.back() + (n - uint32_t(script.size()) + 1) * step;
    return ((start + offset) & 0xFFFFFF) | 0xAB000000;
  }
  // Readings 0, 0, ... (`reads` times each), 1, 1, ..., up to `ticks`.
  static std::vector<uint32_t> Slow(uint32_t reads, uint32_t ticks) {
    std::vector<uint32_t> readings;
    for (uint32_t t = 0; t < ticks; ++t) readings.insert(readings.end(), reads, t);
    return readings;
  }
};

struct TimerScriptCase {
  const char *name;
  uint32_t start;
  UINT32 ticks;
  std::vector<uint32_t> script;
  uint32_t step;
  uint32_t reads;
};

class TimerPassTest : public ::testing::TestWithParam<TimerScriptCase> {};

TEST_P(TimerPassTest, WaitsUntilTheReadingPassesTheTarget) {
  // The hook table is global to the process, so the whole structure is saved and put back before
  // the check; otherwise later tests would read the scripted timer.
  const KIT_HARDWARE_HOOK saved = gKitHardwareHook;
  gKitHardwareHook.IoRead = ScriptedTimer::Read;
  gKitHardwareHook.Pause = nullptr;
  ScriptedTimer::script = GetParam().script;
  ScriptedTimer::start = GetParam().start;
  ScriptedTimer::step = GetParam().step;
  ScriptedTimer::reads = 0;
  tb::AcpiTimerDelay(GetParam().ticks);
  gKitHardwareHook = saved;
  // The exact count catches both an early stop and an extra read. In ShortPass the offsets are 0,
  // 0, 0x100, 0x200 and 0x300, and the fifth is the first one past the target of 0x250.
  EXPECT_EQ(ScriptedTimer::reads, GetParam().reads);
}

// 2^22 ticks: an empty first pass (start, still, moved: 3 reads), then a full pass whose start is
// read twice before the timer moves on by 2^20 per read: 2 + 5 more reads.
INSTANTIATE_TEST_SUITE_P(
    Scripts, TimerPassTest,
    ::testing::Values(TimerScriptCase{"FullPass", 0x000100, 1u << 22, {0, 0, 1, 1, 1}, 1u << 20, 10},
                      TimerScriptCase{"FullPassAcrossWrap", 0xFFFF00, 1u << 22, {0, 0, 1, 1, 1}, 1u << 20, 10},
                      TimerScriptCase{"ShortPass", 0x123456, 0x250, {0, 0}, 0x100, 2 + 3},
                      // A timer that never moves: each pass ends after 2^16 readings of one value in a
                      // row (the start, then 65536 more), whatever its length.
                      TimerScriptCase{"StoppedTimer", 0x345678, 357954, {0}, 0, 1 + 65536},
                      TimerScriptCase{"StoppedTimerEveryPass", 0x345678, (2u << 22) + 5000, {0}, 0, 3 * (1 + 65536)},
                      TimerScriptCase{"StoppedAfterMoving", 0x000010, 357954, {0, 5, 9}, 0, 3 + 65536},
                      // Slow but moving: one tick every 1000 reads is no stop.
                      TimerScriptCase{"SlowTimer", 0, 5, ScriptedTimer::Slow(1000, 7), 1, 6000 + 1},
                      TimerScriptCase{"SlowTimerLongPass", 0, 100, ScriptedTimer::Slow(1000, 102), 1, 101000 + 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Downgrade measurement.
constexpr char kText[] = "Security Level is Downgraded to 0";

// Takes 33 characters and leaves out the terminating zero, which is neither hashed nor logged.
std::vector<uint8_t> Text() { return {kText, kText + 33}; }

TEST_F(CommandTest, Tcg2MeasuresDowngradeWithExactEventAndPcr7) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(tb::LogSecurityDowngrade(), EFI_SUCCESS);
  ASSERT_EQ(tpm_->Events().size(), 1u);
  const emu::TpmEvent &e = tpm_->Events()[0];
  EXPECT_EQ(e.protocol, "TCG2");
  // The packed TCG2 event, little-endian: total size 51 = 4 + 14 + 33, header size 14, header
  // version 1, PCR 7 and event type 0x80000007, which is EV_EFI_ACTION. The text follows directly
  // at offset 18.
  std::vector<uint8_t> expected = {51, 0, 0, 0, 14, 0, 0, 0, 1, 0, 7, 0, 0, 0, 0x07, 0, 0, 0x80};
  const auto text = Text();
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(e.event, expected);
  EXPECT_EQ(e.hashed, text);
  EXPECT_EQ(tpm_->Sha256Pcr(7), emu::Tpm::ExpectedSha256Pcr({text}));
  EXPECT_EQ(tpm_->TcgCalls(), 0u);
}

// The older event layout has PCR index, type, a 20-byte SHA-1 digest, the data size and the data.
// The expected digest is copied from the event itself, so it is the PCR comparison below that
// proves its value.
TEST_F(CommandTest, Tcg2RefusingFallsBackToTcgWithSha1Event) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  tpm_->RefuseTcg2(EFI_DEVICE_ERROR);
  ASSERT_EQ(tb::LogSecurityDowngrade(), EFI_SUCCESS);
  ASSERT_EQ(tpm_->Events().size(), 1u);
  const emu::TpmEvent &e = tpm_->Events()[0];
  EXPECT_EQ(e.protocol, "TCG");
  EXPECT_EQ(tpm_->Tcg2Calls(), 1u);
  const auto text = Text();
  std::vector<uint8_t> expected = {7, 0, 0, 0, 0x07, 0, 0, 0x80};
  expected.insert(expected.end(), e.digest.begin(), e.digest.end());
  expected.insert(expected.end(), {33, 0, 0, 0});
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(e.event, expected);
  EXPECT_EQ(tpm_->Sha1Pcr(7), emu::Tpm::ExpectedSha1Pcr({text}));
  // One TPM with both banks: the SHA-256 bank is extended as well.
  EXPECT_EQ(tpm_->Sha256Pcr(7), emu::Tpm::ExpectedSha256Pcr({text}));
}

struct TpmCase {
  const char *name;
  bool tcg2, tcg;
  EFI_STATUS tcg2Refusal, tcgRefusal;
  EFI_STATUS status;
  size_t events;
};

class TpmChoiceTest : public CommandTest, public ::testing::WithParamInterface<TpmCase> {};

// Which protocols exist must be chosen before Start(), which installs them, but refusals can be
// set only afterwards because Start() creates the TPM. EFI_SUCCESS as a refusal means that the
// call is accepted.
TEST_P(TpmChoiceTest, UsesTcg2ThenTcgAndReportsWhatHappened) {
  const TpmCase &c = GetParam();
  installTcg2 = c.tcg2;
  installTcg = c.tcg;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  tpm_->RefuseTcg2(c.tcg2Refusal);
  tpm_->RefuseTcg(c.tcgRefusal);
  EXPECT_EQ(tb::LogSecurityDowngrade(), c.status);
  EXPECT_EQ(tpm_->Events().size(), c.events);
}

// The TCG2 error is not passed on. If TCG is missing the result is EFI_NOT_FOUND, and if it
// refuses too its own error is returned, as EFI_OUT_OF_RESOURCES shows in the last case.
INSTANTIATE_TEST_SUITE_P(
    Protocols, TpmChoiceTest,
    ::testing::Values(TpmCase{"None", false, false, EFI_SUCCESS, EFI_SUCCESS, EFI_NOT_FOUND, 0},
                      TpmCase{"OnlyTcg", false, true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, 1},
                      TpmCase{"OnlyTcg2", true, false, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, 1},
                      TpmCase{"Tcg2RefusesNoTcg", true, false, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_NOT_FOUND, 0},
                      TpmCase{"BothRefuse", true, true, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ThunderboltTest, SecondEndOfDxeSignalFindsTheDowngradeEventClosed) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu_->Trace().Clear();
  EndOfDxe();
  ASSERT_EQ(tpm_->Events().size(), 1u);
  EXPECT_EQ(emu_->Trace().Count(emu::kind::Boot, "CloseEvent"), 1u);
  // The group signalled again: the freed context is not reached, nothing is measured twice.
  EndOfDxe();
  EXPECT_EQ(tpm_->Events().size(), 1u);
  EXPECT_EQ(emu_->Trace().Count(emu::kind::Boot, "CloseEvent"), 1u);
}

// A PM timer that never moves: every wait on it ends after its bound of equal readings, so the
// entry (GET, SET, GET on a controller that answers after two polls) finishes and the boot goes on.
TEST_F(ThunderboltTest, StoppedPmTimerDoesNotHangTheBoot) {
  chipsetConfig.pmTimerStopped = true;
  hob.Data.Port[1].Enabled = 0;
  ports[0].controllerConfig.answerAfterPolls = 2;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(controllers_[0]->Commands(), 3u);
  EXPECT_EQ(controllers_[0]->SecurityLevel(), 0);
  EXPECT_EQ(StoredSetup().at(emu::setup::SecurityLevel), 0);
  // Three commands, two waits each, one pass per wait.
  EXPECT_EQ(chipset_->PmTimerReads(), 3u * 2 * (1 + 65536));
  EndOfDxe();
  EXPECT_EQ(tpm_->Events().size(), 1u);
  EXPECT_EQ(Nvs()->EndOfDxeMark, 3);
}

// Runs on the plain fixture, whose Setup level 2 differs from the HOB level 0 and whose SA setup
// has DowngradeArm set. The measurement must wait for the end-of-DXE event and happen once.
TEST_F(ThunderboltTest, DowngradeMeasuredAtEndOfDxe) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(tpm_->Events().empty());
  EndOfDxe();
  ASSERT_EQ(tpm_->Events().size(), 1u);
  EXPECT_EQ(tpm_->Events()[0].data, Text());
  EXPECT_EQ(tpm_->Sha256Pcr(7), emu::Tpm::ExpectedSha256Pcr({Text()}));
}

}  // namespace
}  // namespace tbtest

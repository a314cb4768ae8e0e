// The timeline of images as the emulator records it: each span on the track of the image whose
// code runs (its entry, the notifications of its events, calls into the protocols it installed,
// its Stall and busy waits), properly nested, closed when a halt unwinds past it, and nothing
// recorded while it is off.
#include <gtest/gtest.h>

#include <algorithm>

#include "emulator/core/Emulator.h"
#include "emulator/core/GuardedCall.h"

namespace tpmtest {
namespace {

using emu::TimelineSpan;

UINT8 gInterface = 0;  // a protocol interface the test driver installs
EFI_GUID kTestProtocol = EFI_GUID_VALUE(0x3A1C8E51, 0x7B2D, 0x4E1A, 0x9C, 0x33, 0x51, 0x0D, 0x6E, 0x2B, 0x44, 0x19);
EFI_EVENT gEvent = nullptr;

VOID EFIAPI StallingNotify(EFI_EVENT, VOID *) { emu::Emulator::Current()->BootServices()->Stall(10); }

class TimelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gEvent = nullptr;
    emu_.Timeline().SetEnabled(true);
  }
  // A driver whose entry runs `body`.
  EFI_HANDLE Start(const char16_t *name, const std::function<void(EFI_HANDLE, EFI_BOOT_SERVICES *)> &body,
                   emu::GuardExit *exit = nullptr) {
    EFI_HANDLE image = nullptr;
    emu_.StartHostDriverCall(
        name,
        [&](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) {
          body(h, st->BootServices);
          return EFI_SUCCESS;
        },
        &image, exit);
    return image;
  }
  std::vector<TimelineSpan> On(EFI_HANDLE track, std::string_view category = {}) {
    std::vector<TimelineSpan> out;
    for (const TimelineSpan &s : emu_.Timeline().Spans())
      if (s.Track == track && (category.empty() || s.Category == category)) out.push_back(s);
    return out;
  }
  static bool Inside(const TimelineSpan &inner, const TimelineSpan &outer) {
    return outer.StartNs <= inner.StartNs && inner.EndNs <= outer.EndNs;
  }
  emu::Emulator emu_;
};

TEST_F(TimelineTest, EntryStallAndNotificationOfADriverNestOnItsTrack) {
  const EFI_HANDLE driver = Start(u"Stalling", [](EFI_HANDLE, EFI_BOOT_SERVICES *bs) {
    bs->Stall(100);
    ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StallingNotify, nullptr, &gEvent), EFI_SUCCESS);
    bs->SignalEvent(gEvent);  // above the current TPL: the notification runs before SignalEvent returns
  });
  const auto entry = On(driver, emu::timeline::Entry);
  const auto stalls = On(driver, emu::timeline::Stall);
  const auto notes = On(driver, emu::timeline::Notify);
  ASSERT_EQ(entry.size(), 1u);
  ASSERT_EQ(stalls.size(), 2u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(entry[0].Name, "entry Stalling");
  EXPECT_EQ(stalls[0].EndNs - stalls[0].StartNs, 100'000u);
  EXPECT_EQ(stalls[1].EndNs - stalls[1].StartNs, 10'000u);
  EXPECT_TRUE(Inside(stalls[0], entry[0]));
  EXPECT_TRUE(Inside(notes[0], entry[0]));
  EXPECT_TRUE(Inside(stalls[1], notes[0]));
  EXPECT_GE(stalls[1].StartNs, stalls[0].EndNs);
  EXPECT_FALSE(entry[0].Open);
  EXPECT_TRUE(On(nullptr).empty());
}

TEST_F(TimelineTest, NotificationIsOnTheTrackOfTheImageThatCreatedTheEvent) {
  const EFI_HANDLE driver = Start(u"Creator", [](EFI_HANDLE, EFI_BOOT_SERVICES *bs) {
    ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StallingNotify, nullptr, &gEvent), EFI_SUCCESS);
  });
  emu_.SignalEvent(gEvent);  // signalled by the platform, after the entry
  const auto notes = On(driver, emu::timeline::Notify);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_GE(notes[0].StartNs, On(driver, emu::timeline::Entry)[0].EndNs);
  ASSERT_EQ(On(driver, emu::timeline::Stall).size(), 1u);
  EXPECT_TRUE(Inside(On(driver, emu::timeline::Stall)[0], notes[0]));
}

TEST_F(TimelineTest, CallIntoAProtocolIsOnTheTrackOfTheImageThatInstalledIt) {
  const EFI_HANDLE driver = Start(u"Producer", [](EFI_HANDLE, EFI_BOOT_SERVICES *bs) {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kTestProtocol, EFI_NATIVE_INTERFACE, &gInterface), EFI_SUCCESS);
  });
  UINT8 child = 0;
  const EFI_STATUS status = emu::TimedCall(emu_.Timeline(), &gInterface, "TEST_PROTOCOL.Run", [&] {
    emu_.BootServices()->Stall(5);  // the driver's code stalls, though the platform called it
    EFI_HANDLE handle = nullptr;    // and installs an interface of its own
    return emu_.BootServices()->InstallProtocolInterface(&handle, &kTestProtocol, EFI_NATIVE_INTERFACE, &child);
  });
  EXPECT_EQ(status, EFI_SUCCESS);
  const auto calls = On(driver, emu::timeline::ProtocolCall);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Name, "TEST_PROTOCOL.Run");
  const auto stalls = On(driver, emu::timeline::Stall);
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_TRUE(Inside(stalls[0], calls[0]));
  // A call into the interface installed during that call is a call into the same driver.
  emu::TimedCall(emu_.Timeline(), &child, "TEST_PROTOCOL.Child", [] { return 0; });
  ASSERT_EQ(On(driver, emu::timeline::ProtocolCall).size(), 2u);
  EXPECT_EQ(On(driver, emu::timeline::ProtocolCall)[1].Name, "TEST_PROTOCOL.Child");

  // An interface the platform installed, or none at all: not a call into a driver.
  UINT8 platformInterface = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(emu_.InstallProtocolInterface(&handle, &kTestProtocol, EFI_NATIVE_INTERFACE, &platformInterface),
            EFI_SUCCESS);
  const size_t before = emu_.Timeline().Spans().size();
  EXPECT_EQ(emu_.Timeline().BeginCall(&platformInterface, "x"), emu::timeline::kNone);
  UINT8 unknown = 0;
  EXPECT_EQ(emu_.Timeline().BeginCall(&unknown, "x"), emu::timeline::kNone);
  EXPECT_EQ(emu_.Timeline().Spans().size(), before);
}

TEST_F(TimelineTest, HaltInsideAnEntryClosesItsSpanWhenTheGuardReturns) {
  const size_t step = emu_.Timeline().Begin(nullptr, "step", emu::timeline::Step);
  emu::GuardExit exit = emu::GuardExit::Returned;
  const EFI_HANDLE driver = Start(
      u"Halting",
      [](EFI_HANDLE, EFI_BOOT_SERVICES *bs) {
        bs->Stall(7);
        emu::PlatformHalt("test");
      },
      &exit);
  EXPECT_EQ(exit, emu::GuardExit::Halt);
  emu_.BootServices()->Stall(3);  // after the halt: the platform's own
  emu_.Timeline().End(step);
  const auto entry = On(driver, emu::timeline::Entry);
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_FALSE(entry[0].Open);
  EXPECT_GE(entry[0].EndNs - entry[0].StartNs, 7'000u);
  const auto platformStalls = On(nullptr, emu::timeline::Stall);
  ASSERT_EQ(platformStalls.size(), 1u);
  EXPECT_GE(platformStalls[0].StartNs, entry[0].EndNs);
  for (const TimelineSpan &s : emu_.Timeline().Spans()) EXPECT_FALSE(s.Open) << s.Name;
}

struct WaitCase {
  const char *name;
  uint64_t secondStart;   // the first piece is [1000, 2000]
  bool spanBetween;       // another span recorded on the track between the two pieces
  const char *secondName;
  size_t spans;           // waits on the track afterwards
};

class TimelineWaitTest : public TimelineTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(TimelineWaitTest, PiecesOfOnePollingLoopAreOneWait) {
  const WaitCase &c = GetParam();
  emu::TimelineLog &t = emu_.Timeline();
  EFI_HANDLE track = reinterpret_cast<EFI_HANDLE>(uintptr_t{0x1000});
  t.AddWait(track, "PM-timer wait", emu::timeline::PmTimer, 1000, 2000, 1000);
  if (c.spanBetween) t.Add(track, "Stall 0 us", emu::timeline::Stall, 2000, 2000);
  t.AddWait(track, c.secondName, emu::timeline::PmTimer, c.secondStart, c.secondStart + 500, 1000);
  std::vector<TimelineSpan> waits;
  for (const TimelineSpan &s : t.Spans())
    if (s.Category == emu::timeline::PmTimer) waits.push_back(s);
  ASSERT_EQ(waits.size(), c.spans);
  EXPECT_EQ(waits[0].StartNs, 1000u);
  EXPECT_EQ(waits.back().EndNs, c.secondStart + 500);
}

INSTANTIATE_TEST_SUITE_P(
    Joining, TimelineWaitTest,
    ::testing::Values(WaitCase{"RightAfter", 2000, false, "PM-timer wait", 1},
                      WaitCase{"OneAccessLater", 3000, false, "PM-timer wait", 1},
                      WaitCase{"LaterThanOneAccess", 3001, false, "PM-timer wait", 2},
                      WaitCase{"SomethingElseBetween", 2000, true, "PM-timer wait", 2},
                      WaitCase{"AnotherWait", 2000, false, "other wait", 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TimelineOff, NothingIsRecordedUntilEnabled) {
  emu::Emulator emu;
  emu.StartHostDriverCall(u"Quiet", [](EFI_HANDLE, EFI_SYSTEM_TABLE *st) {
    st->BootServices->Stall(1);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(emu.Timeline().Begin(nullptr, "x", emu::timeline::Step), emu::timeline::kNone);
  emu.SignalEndOfDxe();
  EXPECT_TRUE(emu.Timeline().Spans().empty());
  EXPECT_TRUE(emu.Timeline().Instants().empty());
}

}  // namespace
}  // namespace tpmtest

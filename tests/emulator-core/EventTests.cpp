// TPLs, event dispatch, event groups and timers.
#include "Fixture.h"
#include "tests/support/StrictPlatform.h"

namespace {

// Drives the emulated boot services through TPL changes, event signals, event groups and timers,
// and checks which notifications ran, in what order and at which TPL. Make gives an event a
// NamedEvent as context, and RecordNotify later follows that context back to the shared log to
// append the name and the TPL it ran at. Tests that need several notifications pending raise the
// TPL first, signal, and then let RestoreTPL dispatch them. The timer tests move a virtual clock
// with Stall or WaitForEvent. The contexts vector has to own every NamedEvent, because the events
// hold plain pointers to them.
struct EmulatorEventTests : EmulatorTest {
  NotifyLog log;
  std::vector<std::unique_ptr<NamedEvent>> contexts;

  EFI_EVENT Make(const std::string& name, EFI_TPL tpl, const EFI_GUID* group = nullptr) {
    // The NamedEvent sits in its own heap block, so the pointer given to the event stays valid
    // when the vector grows and moves its elements.
    contexts.push_back(std::make_unique<NamedEvent>(NamedEvent{&log, name}));
    EFI_EVENT e = nullptr;
    EFI_STATUS s = group ? bs->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, RecordNotify, contexts.back().get(), group, &e)
                         : bs->CreateEvent(EVT_NOTIFY_SIGNAL, tpl, RecordNotify, contexts.back().get(), &e);
    // A failed creation is reported but does not stop the test, and the caller then goes on with
    // whatever is in e, which starts as null.
    EXPECT_EQ(s, EFI_SUCCESS);
    return e;
  }
};

TEST_F(EmulatorEventTests, RestoreTplDispatchesHighestLevelFirstThenInSignalOrder) {
  EFI_EVENT a = Make("a", TPL_CALLBACK), b = Make("b", TPL_NOTIFY), c = Make("c", TPL_CALLBACK),
            d = Make("d", TPL_NOTIFY), e = Make("e", TPL_HIGH_LEVEL - 1);
  // At TPL_HIGH_LEVEL even e, one level lower, cannot run, so all five signals are pending when
  // RestoreTPL is called.
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  for (EFI_EVENT ev : {a, b, c, d, e}) ASSERT_EQ(bs->SignalEvent(ev), EFI_SUCCESS);
  EXPECT_TRUE(log.order.empty());
  bs->RestoreTPL(old);
  // Signalled as a, b, c, d, e: e has the highest level, b and d share TPL_NOTIFY and keep their
  // signal order, then a and c follow at TPL_CALLBACK.
  EXPECT_EQ(log.order, (std::vector<std::string>{"e", "b", "d", "a", "c"}));
  EXPECT_EQ(log.tpls, (std::vector<EFI_TPL>{TPL_HIGH_LEVEL - 1, TPL_NOTIFY, TPL_NOTIFY, TPL_CALLBACK, TPL_CALLBACK}));
  // Dispatching raises the TPL for each notification, so this checks that it ends at the level
  // passed to RestoreTPL and not at that of the last one run.
  EXPECT_EQ(CurrentTplOf(bs), static_cast<EFI_TPL>(TPL_APPLICATION));
}

// The comparison is strict: an event at TPL_CALLBACK signalled while running at TPL_CALLBACK
// waits, while one at TPL_NOTIFY runs inside SignalEvent.
TEST_F(EmulatorEventTests, SignalEventRunsAtOnceOnlyAboveTheCurrentTpl) {
  struct Case {
    EFI_TPL current, event;
    bool runsBeforeReturn;
  } cases[] = {
      {TPL_APPLICATION, TPL_CALLBACK, true},
      {TPL_APPLICATION, TPL_NOTIFY, true},
      {TPL_CALLBACK, TPL_NOTIFY, true},
      {TPL_CALLBACK, TPL_CALLBACK, false},
      {TPL_NOTIFY, TPL_CALLBACK, false},
  };
  for (const Case& c : cases) {
    // The log is shared by the cases, so it has to be emptied for the counts below to concern this
    // case alone.
    log = {};
    EFI_EVENT e = Make("e", c.event);
    EFI_TPL old = bs->RaiseTPL(c.current);
    bs->SignalEvent(e);
    EXPECT_EQ(log.order.size(), c.runsBeforeReturn ? 1u : 0u) << c.current << " " << c.event;
    bs->RestoreTPL(old);
    // Back at the old level the event must have run exactly once on both paths: a waiting one is
    // dispatched now, and one that already ran is not run again.
    ASSERT_EQ(log.order.size(), 1u);
    EXPECT_EQ(log.tpls[0], c.event);
    bs->CloseEvent(e);
  }
}

TEST_F(EmulatorEventTests, EventSignalledTwiceBeforeDispatchRunsOnce) {
  EFI_EVENT e = Make("e", TPL_CALLBACK);
  // TPL_NOTIFY lies above the event's TPL_CALLBACK, so the first signal is still pending when the
  // second arrives and the two merge into one notification.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(e);
  bs->SignalEvent(e);
  bs->RestoreTPL(old);
  EXPECT_EQ(log.order.size(), 1u);
  bs->SignalEvent(e);  // once dispatched it can be signalled again
  EXPECT_EQ(log.order.size(), 2u);
}

TEST_F(EmulatorEventTests, CloseEventRemovesPendingNotification) {
  EFI_EVENT closed = Make("closed", TPL_CALLBACK), kept = Make("kept", TPL_CALLBACK);
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(closed);
  bs->SignalEvent(kept);
  // Both are held back by the raised TPL. Without this check the test could pass even if the
  // closed event had not been queued at all.
  EXPECT_EQ(emu.PendingNotifications(), 2u);
  EXPECT_EQ(bs->CloseEvent(closed), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_EQ(log.order, std::vector<std::string>{"kept"});
  // The handle is stale after the close, and both services must recognise that and refuse it
  // instead of using the event behind it.
  EXPECT_EQ(bs->SignalEvent(closed), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(closed), EFI_INVALID_PARAMETER);
}

TEST_F(EmulatorEventTests, SignallingOneMemberReachesEveryMemberOfItsGroupOnly) {
  const EFI_GUID groupA = EFI_GUID_VALUE(0xAAAA0000, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
  const EFI_GUID groupB = EFI_GUID_VALUE(0xBBBB0000, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
  EFI_EVENT a1 = Make("a1", TPL_CALLBACK, &groupA);
  Make("b1", TPL_CALLBACK, &groupB);
  Make("a2", TPL_NOTIFY, &groupA);
  EFI_EVENT b2 = Make("b2", TPL_CALLBACK, &groupB);
  Make("plain", TPL_CALLBACK);
  bs->SignalEvent(a1);
  // a1 was created first and is the one signalled, yet a2 runs first. The whole group is therefore
  // queued before anything is dispatched, and TPL_NOTIFY then beats TPL_CALLBACK.
  EXPECT_EQ(log.order, (std::vector<std::string>{"a2", "a1"}));
  log = {};
  bs->SignalEvent(b2);
  // With equal TPLs the members run in creation order, even though b2 was the one signalled. The
  // event without a group appears in neither list.
  EXPECT_EQ(log.order, (std::vector<std::string>{"b1", "b2"}));
}

TEST_F(EmulatorEventTests, PlatformGroupSignalsReachEndOfDxeAndReadyToBootMembers) {
  Make("eod", TPL_CALLBACK, &emu::kEndOfDxeEventGroupGuid);
  Make("rtb", TPL_NOTIFY, &emu::kReadyToBootEventGroupGuid);
  emu.SignalEndOfDxe();
  // The two platform signals use separate groups, so the ready-to-boot member stays silent here
  // although its TPL is the higher one.
  EXPECT_EQ(log.order, std::vector<std::string>{"eod"});
  emu.SignalReadyToBoot();
  EXPECT_EQ(log.order, (std::vector<std::string>{"eod", "rtb"}));
  EXPECT_EQ(emu.Trace().Count(emu::kind::Event, "EndOfDxe"), 1u);
}

// Each call breaks one rule: no notify function for a notifying type, signal and wait combined, a
// TPL above the highest, no place for the result, and a type that already implies its own group
// passed with another group.
TEST_F(EmulatorEventTests, CreateEventRejectsInvalidCombinations) {
  EFI_EVENT e;
  const EFI_GUID group = emu::kReadyToBootEventGroupGuid;
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, RecordNotify, nullptr, &e),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, RecordNotify, nullptr, &e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, RecordNotify, nullptr, &group, &e),
            EFI_INVALID_PARAMETER);
}

TEST_F(EmulatorEventTests, TimersFireWhenTheVirtualClockPassesTheirDeadline) {
  EFI_EVENT oneShot = nullptr, periodic = nullptr;
  contexts.push_back(std::make_unique<NamedEvent>(NamedEvent{&log, "once"}));
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, contexts.back().get(), &oneShot),
            EFI_SUCCESS);
  contexts.push_back(std::make_unique<NamedEvent>(NamedEvent{&log, "tick"}));
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, contexts.back().get(), &periodic),
            EFI_SUCCESS);
  // SetTimer counts in units of 100 ns, so 25000 units are 2,500,000 ns.
  ASSERT_EQ(bs->SetTimer(oneShot, TimerRelative, 25000), EFI_SUCCESS);   // 2.5 ms
  ASSERT_EQ(bs->SetTimer(periodic, TimerPeriodic, 10000), EFI_SUCCESS);  // every 1 ms
  const uint64_t start = emu.NowNs();
  // Stall takes microseconds. 2000 of them take the clock past the ticks at 1 ms and 2 ms but not
  // to the one-shot deadline at 2.5 ms.
  bs->Stall(2000);
  EXPECT_EQ(log.order, (std::vector<std::string>{"tick", "tick"}));
  bs->Stall(1000);
  // The third millisecond contains the one-shot at 2.5 ms and the tick at 3 ms. They run in
  // deadline order, not in the order in which the timers were set.
  EXPECT_EQ(log.order, (std::vector<std::string>{"tick", "tick", "once", "tick"}));
  // The stalls, plus the small cost of each service call (the notifications make some too).
  EXPECT_GE(emu.NowNs() - start, 3000000u + 2 * emu::kServiceCallNs);
  EXPECT_LT(emu.NowNs() - start, 3000000u + 20 * emu::kServiceCallNs);
  EXPECT_EQ(bs->SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  // Five more periods pass, so a timer that was still armed would add five entries. The one-shot
  // is spent and adds none either.
  bs->Stall(5000);
  EXPECT_EQ(log.order.size(), 4u);
}

TEST_F(EmulatorEventTests, WaitForEventAdvancesTheClockToTheTimer) {
  EFI_EVENT timer = nullptr;
  // A timer event without a notify function can only be polled or waited for, which is what
  // WaitForEvent needs here.
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(timer), EFI_NOT_READY);
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 5000000), EFI_SUCCESS);  // 0.5 s
  // The odd start value shows that WaitForEvent really writes the index, since the expected answer
  // is 0.
  UINTN index = 99;
  const uint64_t start = emu.NowNs();
  ASSERT_EQ(bs->WaitForEvent(1, &timer, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  // The difference is exact: 5,000,000 units of 100 ns are 500,000,000 ns, and the wait leaves the
  // clock on the deadline with no call cost on top.
  EXPECT_EQ(emu.NowNs() - start, 500000000u);
  EXPECT_EQ(bs->CheckEvent(timer), EFI_NOT_READY);  // the wait consumed the signal
}

TEST_F(EmulatorEventTests, WaitThatCanNeverEndIsAPlatformHalt) {
  EFI_EVENT never = nullptr;
  // With no timer and nobody to signal it, this event gives the clock nothing to advance to, so
  // the wait would hang on real hardware. GuardedCall returns true because the wait ended in a
  // halt.
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &never), EFI_SUCCESS);
  UINTN index = 0;
  EXPECT_TRUE(emu::GuardedCall([&] { bs->WaitForEvent(1, &never, &index); }));
  EXPECT_EQ(emu.Trace().Count(emu::kind::Halt, "WaitForEvent"), 1u);
  // RaiseTPL returns the previous level, which shows that the halt left the TPL where it was
  // before the wait.
  EXPECT_EQ(bs->RaiseTPL(TPL_CALLBACK), static_cast<EFI_TPL>(TPL_APPLICATION));
}

TEST_F(EmulatorEventTests, WaitForEventOutsideApplicationTplIsUnsupported) {
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &e), EFI_SUCCESS);
  UINTN index;
  dxetest::ExpectViolations expected;
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(bs->WaitForEvent(1, &e, &index), EFI_UNSUPPORTED);
  bs->RestoreTPL(old);
  ASSERT_EQ(emu.Violations().size(), 1u);
  // The 8 and the 4 are TPL_CALLBACK and TPL_APPLICATION. The text is compared whole, so a change
  // of wording in the emulator has to be made here too.
  EXPECT_EQ(emu.Violations()[0], "WaitForEvent called at TPL 8 (allowed only at 4) (in platform)");
}

}  // namespace

// Fault injection, the allocation sweep, guarded calls and halts.
#include "Fixture.h"

namespace {

using EmulatorFaultTests = EmulatorTest;
using EmulatorGuardTests = EmulatorTest;

// Checks that the emulator can make chosen allocations fail and can end code that halts or resets.
// A fault is armed with a count and a kind, and later allocation calls count towards it. The sweep
// repeats a scenario, failing its first allocation, then its second and so on, until a run meets
// no injected failure. PlatformHalt and ResetSystem do not return to their caller but leave the
// innermost guarded call, which must put the TPL and the current owner back. Host drivers run
// under the same protection, with their image handle as the owner of what they allocate.
TEST_F(EmulatorFaultTests, NthAllocationOfTheArmedKindFails) {
  struct Case {
    emu::AllocationKind kind;
    uint64_t n;
    int failingStep;  // which of the steps below fails (0-based), -1 for none
  } cases[] = {
      {emu::AllocationKind::Any, 1, 0},  {emu::AllocationKind::Any, 3, 2},  {emu::AllocationKind::Pool, 2, 2},
      {emu::AllocationKind::Pages, 1, 1}, {emu::AllocationKind::Pages, 3, -1}, {emu::AllocationKind::Any, 0, -1},
  };
  // Steps: pool, pages, pool, pages.
  for (const Case& c : cases) {
    // Arming starts a new count and replaces what was armed before. Pool with n = 2 skips the page
    // call at step 1 and hits step 2. Pages with n = 3 finds just two page calls, so it stays
    // armed until the next case clears it with n = 0.
    emu.FailNthAllocation(c.n, c.kind, EFI_OUT_OF_RESOURCES);
    std::vector<void*> pools;
    std::vector<EFI_PHYSICAL_ADDRESS> pages;
    for (int step = 0; step < 4; ++step) {
      EFI_STATUS s;
      if (step % 2 == 0) {
        void* p = nullptr;
        s = bs->AllocatePool(EfiBootServicesData, 32, &p);
        if (s == EFI_SUCCESS) pools.push_back(p);
      } else {
        EFI_PHYSICAL_ADDRESS a = 0;
        s = bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a);
        if (s == EFI_SUCCESS) pages.push_back(a);
      }
      // The fault strikes once: the steps after the failing one must succeed again.
      EXPECT_EQ(s, step == c.failingStep ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS) << c.n << " step " << step;
    }
    EXPECT_EQ(emu.AllocationFaultHit(), c.failingStep >= 0);
    for (void* p : pools) bs->FreePool(p);
    for (auto a : pages) bs->FreePages(a, 1);
  }
  // Four of the six cases reach their failing allocation, and each injected failure leaves one
  // trace entry.
  EXPECT_EQ(emu.Trace().Count(emu::kind::Fault), 4u);
}

// A scenario shaped like a driver entry: three allocations, and on failure one of them leaks.
EFI_STATUS LeakyScenario(emu::Emulator& e) {
  EFI_BOOT_SERVICES* bs = e.BootServices();
  void* a = nullptr;
  void* b = nullptr;
  // For AllocateMaxAddress this is input as well as output: the highest address the pages may
  // reach, here the last byte below 4 GiB, replaced by their start on success.
  EFI_PHYSICAL_ADDRESS pages = 0xFFFFFFFF;
  EFI_STATUS s = bs->AllocatePool(EfiBootServicesData, 24, &a);
  if (EFI_ERROR(s)) return s;
  s = bs->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 1, &pages);
  if (EFI_ERROR(s)) return s;  // leaks `a`
  s = bs->AllocatePool(EfiBootServicesData, 8, &b);
  if (EFI_ERROR(s)) {
    // Unlike the exit before it, this one releases both earlier allocations, so the third failure
    // leaves nothing outstanding.
    bs->FreePool(a);
    bs->FreePages(pages, 1);
    return s;
  }
  bs->FreePool(b);
  bs->FreePool(a);
  return EFI_SUCCESS;  // keeps the pages, as an ACPI producer would
}

TEST(EmulatorSweepTests, SweepFailsEachAllocationInTurnUntilACleanRun) {
  int setups = 0;
  emu::SweepOptions options;
  options.Setup = [&](emu::Emulator& e) {
    ++setups;
    void* p;
    e.BootServices()->AllocatePool(EfiBootServicesData, 100, &p);  // set-up allocations are never failed
  };
  emu::SweepReport report = emu::Emulator::SweepAllocationFailures(LeakyScenario, options);
  ASSERT_TRUE(report.Completed);
  // Three allocations give three failing runs, and a fourth run is needed to find that there is
  // nothing left to fail.
  ASSERT_EQ(report.Runs.size(), 4u);
  // Setup is called once per run, so each run starts from the same state.
  EXPECT_EQ(setups, 4);
  EXPECT_EQ(report.AllocationsInCleanRun, 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(report.Runs[i].Injected);
    EXPECT_EQ(report.Runs[i].Status, EFI_OUT_OF_RESOURCES);
  }
  // The 100 bytes from Setup are still allocated at this point, so Outstanding covers what the
  // scenario itself left behind.
  EXPECT_TRUE(report.Runs[0].Outstanding.empty());
  ASSERT_EQ(report.Runs[1].Outstanding.size(), 1u);  // the leak on the second failure
  EXPECT_EQ(report.Runs[1].Outstanding[0].Size, 24u);
  EXPECT_NE(report.Runs[1].LeakReport.find("1 pool (24 bytes)"), std::string::npos);
  EXPECT_TRUE(report.Runs[2].Outstanding.empty());
  EXPECT_FALSE(report.Runs[3].Injected);
  EXPECT_EQ(report.Runs[3].Status, EFI_SUCCESS);
  // The pages kept on success are listed as well, so an entry in Outstanding is not by itself a
  // leak; that depends on the run's status.
  ASSERT_EQ(report.Runs[3].Outstanding.size(), 1u);
  EXPECT_EQ(report.Runs[3].Outstanding[0].Type, EfiACPIReclaimMemory);
  EXPECT_EQ(emu::Emulator::Current(), nullptr);
}

TEST(EmulatorSweepTests, OnlyOneEmulatorLivesAtATime) {
  emu::Emulator first;
  EXPECT_THROW(emu::Emulator second, std::logic_error);
  // The sweep creates emulators of its own, so it has to refuse while one is alive.
  EXPECT_THROW(emu::Emulator::SweepAllocationFailures(LeakyScenario), std::logic_error);
  EXPECT_EQ(emu::Emulator::Current(), &first);
}

// ---- guards ----

VOID EFIAPI HaltingNotify(EFI_EVENT, VOID*) { emu::PlatformHalt("test notify"); }

TEST_F(EmulatorGuardTests, PlatformHaltEndsTheInnermostGuardedCall) {
  bool after = false;
  EXPECT_FALSE(emu::GuardedCall([] {}));
  EXPECT_TRUE(emu::GuardedCall([&] {
    emu::PlatformHalt("stop");
    // Reached only if PlatformHalt returned to its caller.
    after = true;
  }));
  EXPECT_FALSE(after);
  // Nested: only the inner one ends.
  bool outerContinued = false;
  EXPECT_FALSE(emu::GuardedCall([&] {
    // The halt stops at the inner guard, which returns true. The outer lambda then runs to its
    // end, so the outer guard returns false.
    EXPECT_TRUE(emu::GuardedCall([] { emu::PlatformHalt(); }));
    outerContinued = true;
  }));
  EXPECT_TRUE(outerContinued);
  EXPECT_EQ(emu.Trace().Count(emu::kind::Halt), 2u);
  EXPECT_EQ(emu.Trace().Count(emu::kind::Halt, "stop"), 1u);
  EXPECT_EQ(emu::GuardDepth(), 0);
}

TEST_F(EmulatorGuardTests, HaltInsideANotificationRestoresTheTplOfTheGuard) {
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, HaltingNotify, nullptr, &e), EFI_SUCCESS);
  // SignalEvent runs the notification at TPL_NOTIFY before it returns. The halt skips the code
  // that would lower the TPL again, so the guard has to restore the level it was entered at.
  EXPECT_TRUE(emu::GuardedCall([&] { bs->SignalEvent(e); }));
  EXPECT_EQ(emu.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(emu.HaltCount(), 1u);
}

TEST_F(EmulatorGuardTests, ResetSystemEndsTheCallAndIsTraced) {
  // GuardedCallEx tells a reset from a halt, which the plain true or false of GuardedCall cannot.
  EXPECT_EQ(emu::GuardedCallEx([&] { rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr); }),
            emu::GuardExit::Reset);
  ASSERT_TRUE(emu.LastReset().has_value());
  EXPECT_EQ(*emu.LastReset(), EfiResetWarm);
  EXPECT_EQ(emu.Trace().Count(emu::kind::Reset, "EfiResetWarm"), 1u);
}

// Looks up the loaded image protocol on its own handle, which fails if the emulator did not set
// the image up. It then leaves 64 bytes allocated for the owner check and returns a warning, which
// EFI_ERROR does not treat as failure, so the test can see the exact status come through.
EFI_STATUS EFIAPI AllocatingEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
  void* loaded = nullptr;
  EFI_STATUS s = system->BootServices->HandleProtocol(image, &emu::kLoadedImageProtocolGuid, &loaded);
  if (EFI_ERROR(s)) return s;
  void* state = nullptr;
  s = system->BootServices->AllocatePool(EfiBootServicesData, 64, &state);
  return EFI_ERROR(s) ? s : EFI_WARN_STALE_DATA;
}

// Halts with the TPL raised. The RestoreTPL call is not reached, so the level must be put back
// from outside.
EFI_STATUS EFIAPI HaltingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* system) {
  EFI_TPL old = system->BootServices->RaiseTPL(TPL_CALLBACK);
  emu::PlatformHalt("dead loop");
  system->BootServices->RestoreTPL(old);
  return EFI_SUCCESS;
}

TEST_F(EmulatorGuardTests, HostDriverRunsAsAnImageThatOwnsItsAllocations) {
  EFI_HANDLE image = nullptr;
  // Starts as Halt so that the Returned expected below must have been written by StartHostDriver.
  emu::GuardExit exit = emu::GuardExit::Halt;
  EXPECT_EQ(emu.StartHostDriver(u"SampleDxe", AllocatingEntry, &image, &exit), EFI_WARN_STALE_DATA);
  EXPECT_EQ(exit, emu::GuardExit::Returned);
  ASSERT_TRUE(emu.IsHandle(image));
  EXPECT_EQ(emu.AllocationsOf(image).size(), 1u);
  EXPECT_EQ(emu.OwnerName(image), "SampleDxe");
  EXPECT_EQ(emu.CurrentOwner(), nullptr);

  // A halted entry point yields no status of its own, so EFI_ABORTED is reported, and exit tells
  // the halt apart from a driver that returns that status itself.
  EXPECT_EQ(emu.StartHostDriver(u"HaltDxe", HaltingEntry, &image, &exit), EFI_ABORTED);
  EXPECT_EQ(exit, emu::GuardExit::Halt);
  EXPECT_EQ(emu.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(emu.CurrentOwner(), nullptr);
  EXPECT_EQ(emu.Trace().Count(emu::kind::Image, "end HaltDxe -> halt"), 1u);
}

TEST_F(EmulatorGuardTests, ImageServicesAreUnsupportedUntilTheLoaderSetsThem) {
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(bs->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, &image), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_UNSUPPORTED);
  emu::ImageServices services;
  // The result depends on the size argument alone, so the calls with 3 and 4 show that both the
  // arguments and the status pass through the service table.
  services.LoadImage = [](BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN size, EFI_HANDLE*) {
    return size == 3 ? EFI_SUCCESS : EFI_LOAD_ERROR;
  };
  emu.SetImageServices(services);
  EXPECT_EQ(bs->LoadImage(FALSE, nullptr, nullptr, nullptr, 3, &image), EFI_SUCCESS);
  EXPECT_EQ(bs->LoadImage(FALSE, nullptr, nullptr, nullptr, 4, &image), EFI_LOAD_ERROR);
}

}  // namespace

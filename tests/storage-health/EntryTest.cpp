// Driver start: the string package registered, the hook protocol installed, the scan armed on the
// health-check trigger; and what each failure leaves behind.
#include <cstring>
#include <optional>

#include "emulator/components/boot-service-faults/BootServiceFaults.h"
#include "tests/storage-health/StorageHealthHarness.h"

namespace shtest {
namespace {

TEST_F(StorageHealthTest, StartRegistersStringsAndInstallsTheHook) {
  BuildAndStart();
  ASSERT_EQ(hii_->PackageLists().size(), 1u);
  const auto &list = hii_->PackageLists()[0]->List;
  EXPECT_EQ(std::memcmp(&list.Guid, &gStorageHealthPackageListGuid, sizeof list.Guid), 0);
  // The length is that of the whole list as registered, so changing a string in the package
  // changes this number.
  EXPECT_EQ(list.Length, 499u);
  SMART_CHECK_HOOK_PROTOCOL *hook = Hook();
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->HookReady, 1);
  EXPECT_EQ(hook->InstallSmartInterface, &StorageHealthDxe::InstallSmartInterface);
  EXPECT_EQ(hook->UninstallSmartInterface, &StorageHealthDxe::UninstallSmartInterface);
  EXPECT_EQ(hook->CheckDeviceHealth, &StorageHealthDxe::CheckDeviceHealth);
  // The lookup succeeds only if the protocol is a pool block of its own. The fault sweep
  // recognises this block by the same 32 bytes, so both tests must change together when the
  // structure grows.
  auto alloc = emu_->FindAllocation(hook);
  ASSERT_TRUE(alloc);
  EXPECT_EQ(alloc->Size, 32u);
  EXPECT_EQ(alloc->Type, EfiBootServicesData);
}

// The defaults at the end let a row that needs no injected fault stop after hookInstalled.
struct EntryFailure {
  const char *what;
  PlatformOptions options;
  EFI_STATUS status;
  bool listRegistered;
  bool hookInstalled;
  int failCreateEvent = 0, failRegister = 0;
  bool failHookPool = false;
};

// Starts from the default options and applies one edit, so that a row can state its only
// difference in place.
PlatformOptions With(void (*edit)(PlatformOptions &)) {
  PlatformOptions o;
  edit(o);
  return o;
}

TEST_F(StorageHealthTest, EntryFailuresLeaveWhatTheyReached) {
  // The rows follow the order of the start: package list, hook block, event, registration. The
  // strings are therefore registered from the third row on, and the hook is in place in none,
  // because the later failures take it back.
  const std::vector<EntryFailure> cases = {
      {"no package list", With([](PlatformOptions &o) { o.packageList = false; }), EFI_UNSUPPORTED, false, false},
      {"no HII database", With([](PlatformOptions &o) { o.hiiDatabase = false; }), EFI_NOT_FOUND, false, false},
      {"hook pool exhausted", {}, EFI_OUT_OF_RESOURCES, true, false, 0, 0, true},
      // The hook is withdrawn again: the failing image is unloaded and must leave nothing behind.
      {"CreateEvent fails", {}, EFI_OUT_OF_RESOURCES, true, false, 1, 0},
      {"RegisterProtocolNotify fails", {}, EFI_OUT_OF_RESOURCES, true, false, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.options);
    std::optional<emu::BootServiceFaults> faults;
    faults.emplace(*emu_);
    if (c.failCreateEvent) faults->FailCreateEvent(c.failCreateEvent);
    if (c.failRegister) faults->FailRegisterProtocolNotify(c.failRegister);
    // The pool failure is set in the callback handed to Start, so allocations made before the
    // callback runs are not mistaken for the hook block.
    EXPECT_EQ(Start([&] {
                if (c.failHookPool) emu_->FailNthAllocation(1, emu::AllocationKind::Pool);
              }),
              c.status);
    // The faults are lifted before the trigger is installed, so the absence of a scan is due to
    // the driver's cleanup and not to a fault still active.
    faults.reset();
    EXPECT_EQ(hii_->PackageLists().size(), c.listRegistered ? 1u : 0u);
    // Only the HII database's copy of the strings outlives a failed start.
    EXPECT_TRUE(emu_->AllocationsOf(image_).empty()) << emu_->LeakReport();
    if (c.failRegister) EXPECT_TRUE(emu_->Trace().Contains(emu::kind::Boot, "CloseEvent"));
    EXPECT_EQ(Hook() != nullptr, c.hookInstalled);
    // Whatever the failure, no scan runs later.
    nvme_->AddController({});
    InstallTrigger();
    EXPECT_TRUE(nvme_->Controllers()[0]->Commands.empty());
    TearDown();
  }
}

TEST_F(StorageHealthTest, FailingNewPackageListIsReturned) {
  Build();
  hii_->FailNewPackageList(EFI_OUT_OF_RESOURCES);
  // The status comes back unchanged, and no hook appears because the strings are registered before
  // it is installed.
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Hook(), nullptr);
}

TEST_F(StorageHealthTest, TriggerInstalledBeforeTheDriverScansOnlyAtTheNextInstallation) {
  Build();
  auto &c = nvme_->AddController({});
  // A protocol notification fires only for installations made after it was registered, so this one
  // is lost to the driver although the controller is already there.
  InstallTrigger();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(c.Commands.empty()) << "no scan for a trigger that was there before";
  InstallTrigger();
  EXPECT_EQ(c.Commands.size(), 2u);  // Identify and the health log of its one namespace
}

TEST_F(StorageHealthTest, EachTriggerInstallationScansAgain) {
  BuildAndStart();
  auto &c = nvme_->AddController({});
  InstallTrigger();
  InstallTrigger();
  // Each scan costs two commands for the one namespace, so 4 means two full scans. Unlike the
  // event of a deferred warning, this one stays open after it fires.
  EXPECT_EQ(c.Commands.size(), 4u);
}

}  // namespace
}  // namespace shtest

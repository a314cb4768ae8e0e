// Every allocation of a whole storage-health scenario failed in turn: the driver starts, checks a
// failing ATA drive and a failing NVMe controller, installs and removes their interfaces, defers a
// warning and scans at the trigger. No run may crash or leak; the hook block is the only resident.
// (A failed string lookup shows an empty text, as a missing string does, so not every failure
// changes the outcome.)
#include "emulator/components/health-check-trigger/HealthCheckTrigger.h"
#include "tests/storage-health/StorageHealthHarness.h"

namespace shtest {
namespace {

EFI_STATUS Scenario(emu::Emulator &emu, bool withConsoleInput) {
  emu::HiiDatabaseComponent hii(emu);
  hii.Install();
  emu::MessageBoxComponent box(emu);
  box.Install();
  emu::ConsoleComponent console(emu);
  console.Install(withConsoleInput, true);
  emu::StatusCodeRecorder status(emu);
  status.Install();
  emu::AhciBus ahci(emu);
  emu::NvmeBus nvme(emu);
  emu::AtaDriveConfig failing;
  failing.SmartEnabled = false;
  failing.Failing = true;
  auto &drive = ahci.AddDrive(2, u"Disk", failing);
  emu::NvmeControllerConfig warn;
  warn.CriticalWarning = 0x04;
  warn.Namespaces = {1, 2};
  auto &ctrl = nvme.AddController(warn);
  const std::vector<uint8_t> list = PackageListBytes();

  EFI_STATUS result = StartStorageHealthDxe(emu, &list);
  if (EFI_ERROR(result)) return result;
  const EFI_STATUS ata = ahci.BringUp(drive);
  const EFI_STATUS nv = nvme.BringUp(ctrl);
  emu::InstallHealthCheckTrigger(emu);
  const EFI_STATUS removeAta = ahci.Remove(drive);
  const EFI_STATUS removeNvme = nvme.Remove(ctrl);
  const size_t boxes = box.Boxes().size();
  // With nothing failed: the drive's box and the controller's box (at once or at the trigger),
  // and with console input one per namespace from the scan.
  if (EFI_ERROR(ata) || EFI_ERROR(nv) || EFI_ERROR(drive.InstallStatus) || EFI_ERROR(ctrl.InstallStatus) ||
      EFI_ERROR(removeAta) || EFI_ERROR(removeNvme) || boxes != (withConsoleInput ? 4u : 2u))
    return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

void Sweep(bool withConsoleInput) {
  emu::SweepOptions options;
  options.Kind = emu::AllocationKind::Pool;
  emu::SweepReport report = emu::Emulator::SweepAllocationFailures(
      [withConsoleInput](emu::Emulator &emu) { return Scenario(emu, withConsoleInput); }, options);
  ASSERT_TRUE(report.Completed);
  ASSERT_FALSE(report.Runs.empty());
  EXPECT_EQ(report.Runs.back().Status, EFI_SUCCESS);
  EXPECT_GT(report.AllocationsInCleanRun, 20u);
  for (const auto &run : report.Runs) {
    SCOPED_TRACE("fail at " + std::to_string(run.FailAt));
    EXPECT_EQ(run.Exit, emu::GuardExit::Returned);
    for (const auto &a : run.Outstanding) {
      // The hook block stays for the driver's life; everything else is given back.
      if (a.Owner != nullptr) EXPECT_EQ(a.Size, 32u) << run.LeakReport;
    }
  }
}

TEST(StorageHealthFaultSweep, EveryPoolFailureEndsCleanlyWithConsole) { Sweep(true); }
TEST(StorageHealthFaultSweep, EveryPoolFailureEndsCleanlyWithDeferredWarning) { Sweep(false); }

}  // namespace
}  // namespace shtest

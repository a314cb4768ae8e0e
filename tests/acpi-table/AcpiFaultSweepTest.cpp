// Every pool and page allocation of a whole scenario (start, installs, SDT walks and searches)
// made to fail in turn: each failing call reports EFI_OUT_OF_RESOURCES (or the start
// EFI_LOAD_ERROR) and leaves nothing half-built behind.
#include <memory>

#include "tests/acpi-table/AcpiDriverHarness.h"
#include "tests/acpi-table/AcpiFixtures.h"

using namespace acpitest;

namespace {

// Kept outside Scenario because Setup builds it on each run's emulator, and it has to outlive
// Setup for the driver started afterwards.
std::unique_ptr<emu::PcdDatabase> gPcd;

EFI_STATUS EFIAPI CountInstall(EFI_ACPI_SDT_HEADER*, EFI_ACPI_TABLE_VERSION, UINTN) { return EFI_SUCCESS; }

// Runs `call`; if it failed, it must be for lack of memory and must leave the allocations as they were.
template <typename Call>
EFI_STATUS Checked(emu::Emulator& emu, const char* what, Call call) {
  // Only the number of allocations is compared, and only after a failure, since a successful call
  // may rightly keep memory such as an installed table.
  size_t before = emu.Allocations().size();
  EFI_STATUS status = call();
  if (EFI_ERROR(status)) {
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << what;
    EXPECT_EQ(emu.Allocations().size(), before) << what << ": something was left half-built";
  }
  return status;
}

EFI_STATUS Scenario(emu::Emulator& emu) {
  EFI_STATUS status = StartAcpiTableDxe(emu);
  VOID* iface = nullptr;
  if (EFI_ERROR(status)) {
    EXPECT_TRUE(status == EFI_LOAD_ERROR || status == EFI_OUT_OF_RESOURCES) << emu::StatusName(status);
    // A failed start must not leave the table protocol published. The status then goes back to the
    // sweep as this run's result.
    EXPECT_EQ(emu.LocateProtocol(&kAcpiTableGuid, nullptr, &iface), EFI_NOT_FOUND);
    return status;
  }
  EFI_ACPI_TABLE_PROTOCOL* table = nullptr;
  EFI_ACPI_SDT_PROTOCOL* sdt = nullptr;
  EXPECT_EQ(emu.LocateProtocol(&kAcpiTableGuid, nullptr, reinterpret_cast<VOID**>(&table)), EFI_SUCCESS);
  EXPECT_EQ(emu.LocateProtocol(&kAcpiSdtGuid, nullptr, reinterpret_cast<VOID**>(&sdt)), EFI_SUCCESS);

  UINTN dsdtKey = 0;
  for (const char* name : {"Fadt", "Facs", "Dsdt", "Ssdt", "Apic"}) {
    std::vector<uint8_t> bytes = LoadFixture(name);
    UINTN key = 0;
    status = Checked(emu, name, [&] { return table->InstallAcpiTable(table, bytes.data(), bytes.size(), &key); });
    if (EFI_ERROR(status)) return status;
    if (std::string(name) == "Dsdt") dsdtKey = key;
  }

  // Registered before the Mcfg install so that this install runs with a callback in place.
  status = Checked(emu, "RegisterNotify", [&] { return sdt->RegisterNotify(TRUE, CountInstall); });
  if (EFI_ERROR(status)) return status;
  std::vector<uint8_t> mcfg = LoadFixture("Mcfg");
  UINTN mcfgKey = 0;
  status = Checked(emu, "Mcfg", [&] { return table->InstallAcpiTable(table, mcfg.data(), mcfg.size(), &mcfgKey); });
  if (EFI_ERROR(status)) return status;
  EXPECT_EQ(sdt->RegisterNotify(FALSE, CountInstall), EFI_SUCCESS);

  EFI_ACPI_HANDLE root = nullptr;
  status = Checked(emu, "OpenSdt", [&] { return sdt->OpenSdt(dsdtKey, &root); });
  if (EFI_ERROR(status)) return status;
  for (const char* path : {"\\_SB.PCI0.RP01.ATBT", "\\TNVB", "\\_SB.PCI0.MTH2.AFTR"}) {
    EFI_ACPI_HANDLE found = nullptr;
    status = Checked(emu, path, [&] { return sdt->FindPath(root, const_cast<char*>(path), &found); });
    if (EFI_ERROR(status)) return status;
    // A missing name is a success with a null handle, so only a found one is closed.
    if (found != nullptr) sdt->Close(found);
  }
  // A search from an object handle builds its tree from that object alone.
  EFI_ACPI_HANDLE pci0 = nullptr;
  status = Checked(emu, "PCI0", [&] { return sdt->FindPath(root, const_cast<char*>("\\_SB.PCI0"), &pci0); });
  if (EFI_ERROR(status)) return status;
  EXPECT_NE(pci0, nullptr);
  EFI_ACPI_HANDLE atbt = nullptr;
  status = Checked(emu, "RP01.ATBT", [&] { return sdt->FindPath(pci0, const_cast<char*>("RP01.ATBT"), &atbt); });
  // Both handles are closed before the status is tested, so a failed search doesn't leave pci0
  // open.
  if (atbt != nullptr) sdt->Close(atbt);
  sdt->Close(pci0);
  if (EFI_ERROR(status)) return status;
  EFI_ACPI_HANDLE child = nullptr;
  for (;;) {
    EFI_ACPI_HANDLE previous = child;
    status = Checked(emu, "GetChild", [&] { return sdt->GetChild(root, &child); });
    // GetChild takes the old child to find the next and overwrites it, so the old handle is closed
    // only after the call. A failure leaves child unchanged, and closing previous then releases it
    // once.
    if (previous != nullptr) sdt->Close(previous);
    if (EFI_ERROR(status) || child == nullptr) break;
  }
  sdt->Close(root);
  return status;
}

}  // namespace

TEST(AcpiTableFaultSweep, EveryAllocationFailureIsReportedAndUndone) {
  emu::SweepOptions options;
  options.Setup = [](emu::Emulator& emu) {
    // The old database goes first: assignment alone would build the new one while the old, tied to
    // the previous run's emulator, still existed.
    gPcd.reset();
    gPcd = std::make_unique<emu::PcdDatabase>(emu);
    FillAcpiPcds(*gPcd);
    ASSERT_EQ(gPcd->Install(), EFI_SUCCESS);
  };
  emu::SweepReport report = emu::Emulator::SweepAllocationFailures(Scenario, options);
  gPcd.reset();
  ASSERT_TRUE(report.Completed);
  ASSERT_FALSE(report.Runs.empty());
  // The sweep is expected to end with a run in which the whole scenario succeeds.
  EXPECT_EQ(report.Runs.back().Status, EFI_SUCCESS);
  EXPECT_GT(report.AllocationsInCleanRun, 20u);
  for (const auto& run : report.Runs) {
    EXPECT_EQ(run.Exit, emu::GuardExit::Returned) << "fail at " << run.FailAt;
    // An injected failure must show in the scenario's result, so one that the driver swallowed is
    // caught here.
    if (run.Injected) EXPECT_NE(run.Status, EFI_SUCCESS) << "fail at " << run.FailAt << " went unnoticed";
  }
}

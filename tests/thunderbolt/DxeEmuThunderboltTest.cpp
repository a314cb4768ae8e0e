// dxe-emu with ThunderboltPlatformDxe, run as the user runs it: the report of what the driver did,
// the timeout scenario, the same report from the firmware image and the host build, and the
// patched DSDT read back by the outside ACPI tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace fs = std::filesystem;

namespace {

using dxetest::ProgramRun;

ProgramRun Execute(const std::string &command) { return dxetest::RunCommand(command, true); }
// "command -v" is a shell builtin that exits non-zero when the tool is not on the PATH, so nothing
// is started just to find out.
bool HaveTool(const char *tool) { return Execute(std::string("command -v ") + tool).exitCode == 0; }

// Replaces what may differ between two correct runs, so that the rest of the reports can be
// compared as plain text.
std::string Masked(std::string report) {
  // The group keeps the newline in front of the line, or the start of the text, and $1 puts it
  // back; without it two lines would be joined.
  report = std::regex_replace(report, std::regex("(^|\n)drivers: [a-z -]+\n"), "$1drivers: FLAVOUR\n");
  // Where the driver volume came from: made from the firmware images, or the build's DxeDrivers.fv.
  report = std::regex_replace(report, std::regex("\ndriver volume: [^\n]*"), "\ndriver volume: SOURCE");
  // Masks numbers of 8 or more hex digits. Short ones such as 0x0046 are still compared, but so
  // wide a pattern also covers fixed values printed with 8 digits, such as the command 0x00000013.
  return std::regex_replace(report, std::regex("0x[0-9A-Fa-f]{8,}"), "0xADDRESS");
}

// The leading newline ties the heading to the start of a line, so the word inside another line
// does not match.
std::string Section(const std::string &report) { return dxetest::ReportSection(report, "\nthunderbolt:"); }

TEST(DxeEmuThunderbolt, BootReportShowsAreaPatchesMailboxLevelsAndMeasurement) {
  const ProgramRun run = dxetest::RunDxeEmu("boot");
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("  ThunderboltPlatformDxe: EFI_SUCCESS\n"), std::string::npos) << run.out;
  const std::string tb = Section(run.out);
  ASSERT_FALSE(tb.empty()) << run.out;
  std::smatch area;
  // The address is taken from the report instead of being fixed here, then required again as the
  // value of TNVB, so the two must agree wherever the area was allocated.
  ASSERT_TRUE(std::regex_search(tb, area, std::regex("NVS area (0x[0-9A-F]{8}) \\(70 bytes\\)"))) << tb;
  // TNVL is the length of the same area: 0x46 is 70, the byte count matched above.
  EXPECT_NE(tb.find("DSDT patches: TNVB = " + area[1].str() + ", TNVL = 0x0046, ATBT renamed TBT0, BTBT renamed TBT1"),
            std::string::npos)
      << tb;
  // Each text is searched for on its own, so this loop does not check the order of the lines. A
  // change to the wording of the report has to be made here as well.
  for (const char *line : {"0x43 EndOfDxeMark = 0x03", "0x0D Port0ForcePowerPad = 0x03020005",
                           "port 0: command 0x00000013 GET security level", "port 0: SET done: level 1 -> 0",
                           "port 1: command 0x00000011 SET security level 0", "port 0x80: 0x0080 <- 0x7680 POST code",
                           "root port 00:1C.0 secondary/subordinate 0x00/0x00 -> 0x3F/0x00",
                           "pad 0x03020005 level 0 -> 1",
                           "security level: Setup[0x534] 2 before, 0 after; HOB level 0; controllers 1 before, 0 and 0 after",
                           "TCG2 PCR 7 type 0x80000007 \"Security Level is Downgraded to 0\"",
                           "PCR 7 (SHA-256): 3d958057f38a9234917e95fbedc697a1bf538a99a9630e105b00547a7dfd73c5",
                           "BootDeviceOnThunderbolt after ready to boot: 0"})
    EXPECT_NE(tb.find(line), std::string::npos) << line << "\n" << tb;
  EXPECT_NE(run.out.find("unclaimed hardware accesses: 0"), std::string::npos);
}

// One controller stays silent and the other cannot be reached. The waits must end, and what the
// driver changed in the platform for the handshake must be put back.
TEST(DxeEmuThunderbolt, TimeoutScenarioShowsBoundedWaitsAndRestoredState) {
  const ProgramRun run = dxetest::RunDxeEmu("boot --scenario thunderbolt-timeout");
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const std::string tb = Section(run.out);
  std::smatch took;
  ASSERT_TRUE(std::regex_search(tb, took, std::regex("entry took ([0-9]+) ms of platform time"))) << tb;
  // GET, SET and GET on the silent controller: three waits of 50 polls 100 ms apart, and no more.
  EXPECT_GE(std::stoul(took[1].str()), 15000u);
  // 3 waits of 50 polls at 100 ms are 15000 ms. The margin of 1000 ms leaves room for shorter
  // delays but not for another full wait of 5000 ms.
  EXPECT_LT(std::stoul(took[1].str()), 16000u);
  EXPECT_EQ(std::regex_search(tb, std::regex("port 1: command")), false) << tb;  // unreachable: never written
  // A completed handshake leaves 0 here, as the default report shows; 255 records that no level
  // was confirmed.
  EXPECT_NE(tb.find("security level: Setup[0x534] 2 before, 255 after"), std::string::npos) << tb;
  EXPECT_NE(tb.find("port 0: command cleared before done"), std::string::npos) << tb;
  EXPECT_NE(tb.find("-> 0x00/0x00"), std::string::npos) << tb;        // the lent bus returned
  EXPECT_NE(tb.find("pad 0x03020005 level 1 -> 0"), std::string::npos);  // force power released
  // The default run measures one downgrade into PCR 7; this one must leave no measurement.
  EXPECT_NE(tb.find("TPM events (0)"), std::string::npos);
}

class DxeEmuThunderboltFlavours : public ::testing::TestWithParam<const char *> {};

// Runs the same scenario with both builds of the driver and compares whole reports, so a
// difference in any unmasked line fails the test.
TEST_P(DxeEmuThunderboltFlavours, FirmwareImageAndHostBuildGiveTheSameReport) {
  const std::string boot = std::string("boot --scenario ") + GetParam();
  const ProgramRun firmware = dxetest::RunDxeEmu(boot + " --drivers " DXE_FIRMWARE_DIR);
  const ProgramRun host = dxetest::RunDxeEmu(boot + " --host-drivers");
  // The line naming the flavour is masked before the comparison, so it has to be checked here.
  // Otherwise two runs of the same flavour would compare equal.
  ASSERT_NE(firmware.out.find("drivers: firmware images"), std::string::npos) << firmware.out;
  // Two runs in which the driver failed in the same way would also give equal reports.
  ASSERT_NE(firmware.out.find("ThunderboltPlatformDxe: EFI_SUCCESS"), std::string::npos) << firmware.out;
  EXPECT_EQ(Masked(firmware.out), Masked(host.out));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DxeEmuThunderboltFlavours, ::testing::Values("default", "thunderbolt-timeout"));

TEST(DxeEmuThunderbolt, AcpiexecSeesAreaAddressLengthAndRenamedMethods) {
  if (!HaveTool("acpixtract") || !HaveTool("acpiexec")) GTEST_SKIP() << "acpica tools not installed";
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("dxe-emu-tb-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const ProgramRun run = dxetest::RunDxeEmu("boot --acpi-dump " + (dir / "tables.txt").string());
  ASSERT_EQ(run.exitCode, 0) << run.out;
  std::smatch area;
  ASSERT_TRUE(std::regex_search(run.out, area, std::regex("NVS area 0x([0-9A-F]{8})")));
  // acpixtract writes its .dat files to the current directory, hence the cd in the same shell
  // command.
  ASSERT_EQ(Execute("cd " + dir.string() + " && acpixtract -a tables.txt").exitCode, 0);
  // The single quotes keep the shell from touching the backslashes of the ACPI paths and the
  // semicolons that separate the batch commands.
  const ProgramRun exec = Execute("cd " + dir.string() +
                                  " && acpiexec -b 'evaluate \\TNVB; evaluate \\TNVL; evaluate \\_SB.PCI0.RP01.TBT0; "
                                  "evaluate \\_SB.PCI0.RP05.TBT1; evaluate \\_SB.PCI0.RP01.ATBT' dsdt.dat");
  // Removed as soon as the output is held in memory, so a failing check below leaves no files
  // behind.
  fs::remove_all(dir);
  // acpiexec prints integers with 16 digits, and the captured address is 8 digits without 0x, so 8
  // zeros go in front.
  EXPECT_NE(exec.out.find("[Integer] = 00000000" + area[1].str()), std::string::npos) << exec.out;
  EXPECT_NE(exec.out.find("[Integer] = 0000000000000046"), std::string::npos) << exec.out;
  EXPECT_NE(exec.out.find("Evaluation of \\_SB.PCI0.RP01.TBT0 returned"), std::string::npos) << exec.out;
  EXPECT_NE(exec.out.find("Evaluation of \\_SB.PCI0.RP05.TBT1 returned"), std::string::npos) << exec.out;
  // The old name must no longer evaluate, which tells a rename from a second method added beside
  // the first.
  EXPECT_EQ(exec.out.find("Evaluation of \\_SB.PCI0.RP01.ATBT returned"), std::string::npos) << exec.out;
}

TEST(DxeEmuThunderbolt, AcpiOptionInstallsGivenTablesAndRefusesMissingFile) {
  const std::string dsdt = DXE_BINARY_DIR "/fixtures/acpi/Dsdt.aml";
  const ProgramRun run = dxetest::RunDxeEmu("boot --acpi " + dsdt);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("Dsdt.aml"), std::string::npos) << run.out;
  // The given file replaces the default set of tables instead of being added to it.
  EXPECT_EQ(run.out.find("Fadt.aml"), std::string::npos) << run.out;
  // The driver must find and patch a DSDT that came from the command line just as it does the
  // default one.
  EXPECT_NE(Section(run.out).find("TNVL = 0x0046"), std::string::npos);
  const ProgramRun bad = dxetest::RunDxeEmu("boot --acpi /no/such/table.aml", true);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.out.find("/no/such/table.aml"), std::string::npos) << bad.out;
}

}  // namespace

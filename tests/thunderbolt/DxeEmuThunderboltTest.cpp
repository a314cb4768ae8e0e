// dxe-emu with ThunderboltPlatformDxe, run as the user runs it: the report of what the driver did,
// the timeout scenario, the same report from the firmware image and the host build, and the
// patched DSDT read back by the outside ACPI tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace fs = std::filesystem;

namespace {

using dxetest::ProgramRun;
using json = nlohmann::json;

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
  ASSERT_TRUE(std::regex_search(tb, area, std::regex("NVS area (0x[0-9A-F]{8}) \\(70 bytes\\)"))) << tb;
  EXPECT_NE(tb.find("DSDT patches: TNVB = " + area[1].str() + ", TNVL = 0x0046, ATBT renamed TBT0, BTBT renamed TBT1"),
            std::string::npos)
      << tb;
  EXPECT_TRUE(std::regex_search(tb, std::regex("\n    port 0: ATBT renamed TBT0 as the HOB asks; Method \\(ATBT\\) at "
                                               "(0x[0-9A-F]{4}) before, none after; Method \\(TBT0\\) none before, "
                                               "at \\1 after\n")))
      << tb;
  for (const char *line : {"0x43 EndOfDxeMark = 0x03", "0x0D Port0ForcePowerPad = 0x03020005",
                           "port 0: command 0x00000013 GET security level", "port 0: SET done: level 1 -> 0",
                           "port 1: command 0x00000011 SET security level 0", "port 0x80: 0x0080 <- 0x7680 POST code",
                           "root port 00:1C.0 secondary/subordinate 0x00/0x00 -> 0x3F/0x00",
                           "pad 0x03020005 level 0 -> 1",
                           "security level: Setup[0x534] 2 before, 0 after; HOB level 0; controllers 1 and 1 before, 0 and 0 after",
                           "TCG2 PCR 7 type 0x80000007 \"Security Level is Downgraded to 0\"",
                           "PCR 7 (SHA-256): 3d958057f38a9234917e95fbedc697a1bf538a99a9630e105b00547a7dfd73c5",
                           "BootDeviceOnThunderbolt after ready to boot: 0",
                           // The controllers sit behind force power, released after each command.
                           "0x20 Port0Active = 0x00", "0x21 Port1Active = 0x00"})
    EXPECT_NE(tb.find(line), std::string::npos) << line << "\n" << tb;
  // The NVMe feature driver's pads (group 4) are not the Thunderbolt driver's.
  for (const char *other : {"pad 0x03040004", "group 4 output lock"}) EXPECT_EQ(tb.find(other), std::string::npos) << tb;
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

const fs::path kExamples = fs::path(DXE_SOURCE_DIR) / "examples";

json DefaultPlatform() {
  std::ifstream in(kExamples / "default.json");
  return json::parse(in);
}

fs::path Scratch(const std::string &name) {
  const fs::path dir = fs::path(DXE_BINARY_DIR) / "dxe-emu-thunderbolt-test" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string Dsdt(const std::string &body, const std::string &oemTableId = "EMUDSDT ") {
  return "DefinitionBlock (\"\", \"DSDT\", 2, \"EMUOEM\", \"" + oemTableId + "\", 1)\n{\n" + body + "\n}\n";
}
const std::string kPlaceholders = "Method (ATBT, 0) { Return (0x01) }\nMethod (BTBT, 0) { Return (0x02) }\n";
const std::string kNames = "Name (TNVB, 0xFFFF0000)\nName (TNVL, 0xAA55)\n";

// One boot of the default platform with a DSDT of the case's own (compiled by iasl, with -oi as
// the fixtures are unless the case takes iasl's default integer encodings) or a changed HOB.
struct ReportCase {
  const char *name;
  std::string asl;  // empty: the platform's own tables
  bool iaslDefaultIntegers;
  std::function<void(json &)> change;
  std::vector<std::string> expected, unexpected;
  std::function<void(std::vector<uint8_t> &)> header = nullptr;  // bytes put into the compiled table's header
  bool wholeReport = false;  // the lines are looked for in the whole report, not only its thunderbolt section
};

// Header bytes 16-25 (OEM table ID and revision) made to look like AML, checksum mended.
void HeaderBytes(std::vector<uint8_t> &aml, std::vector<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), aml.begin() + 16);
  aml[9] = 0;
  uint8_t sum = 0;
  for (uint8_t b : aml) sum = uint8_t(sum + b);
  aml[9] = uint8_t(0x100 - sum);
}

void PrintTo(const ReportCase &c, std::ostream *out) { *out << c.name; }

class DxeEmuThunderboltReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(DxeEmuThunderboltReport, SaysWhatTheDriverDidToTheDsdtAndTheControllers) {
  const ReportCase &c = GetParam();
  const fs::path dir = Scratch(c.name);
  json p = DefaultPlatform();
  if (!c.asl.empty()) {
    if (!HaveTool("iasl")) GTEST_SKIP() << "iasl not installed";
    std::ofstream(dir / "dsdt.asl") << c.asl;
    const ProgramRun iasl = Execute("cd " + dir.string() + " && iasl -vs -vr " + (c.iaslDefaultIntegers ? "" : "-oi ") +
                                    "-p dsdt dsdt.asl");
    ASSERT_EQ(iasl.exitCode, 0) << iasl.out;
    if (c.header) {
      std::ifstream in(dir / "dsdt.aml", std::ios::binary);
      std::vector<uint8_t> aml((std::istreambuf_iterator<char>(in)), {});
      c.header(aml);
      std::ofstream(dir / "dsdt.aml", std::ios::binary).write(reinterpret_cast<const char *>(aml.data()), aml.size());
    }
    p["acpiTables"] = json::array({(dir / "dsdt.aml").string()});
  }
  if (c.change) c.change(p);
  std::ofstream(dir / "platform.json") << p.dump();
  const ProgramRun run = dxetest::RunDxeEmu("boot --platform " + (dir / "platform.json").string());
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const std::string tb = c.wholeReport ? run.out : Section(run.out);
  for (const std::string &line : c.expected) EXPECT_NE(tb.find(line), std::string::npos) << line << "\n" << tb;
  for (const std::string &line : c.unexpected) EXPECT_EQ(tb.find(line), std::string::npos) << line << "\n" << tb;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DxeEmuThunderboltReport,
    ::testing::Values(
        // A call of the placeholder before its definition: the definition is renamed, the call
        // keeps the old name.
        // (ATBT's package length takes two bytes.)
        ReportCase{"CallBeforeMethod",
                   Dsdt(kNames + "Method (CALL, 0) { Return (ATBT ()) }\n"
                                 "Method (ATBT, 0) { Return (\"a string that makes the method longer than 63 bytes, "
                                 "so that its package length takes two.\") }\n"
                                 "Method (BTBT, 0) { Return (0x02) }\n"),
                   false, nullptr,
                   {", ATBT renamed TBT0, BTBT renamed TBT1;", "port 0: ATBT renamed TBT0 as the HOB asks;"},
                   {"kept"}},
        // The placeholder named in data before its method, where the bytes before it look like a
        // method's start: that reference is what changes, the method keeps its name.
        ReportCase{"PlaceholderInDataBeforeItsMethod",
                   Dsdt(kNames + "Name (PKG1, Package () { Buffer () { 0x14, 0x05 }, ATBT })\n" + kPlaceholders), false,
                   nullptr,
                   {", ATBT kept, BTBT renamed TBT1;", "port 0: ATBT kept; the HOB asks TBT0;",
                    ", not a method definition, now reads TBT0"},
                   {}},
        // Two definitions of the placeholder (in two scopes): the first is renamed.
        ReportCase{"TwoPlaceholderDefinitions",
                   Dsdt(kNames + "Method (ATBT, 0) { Return (0x03) }\nScope (\\_SB) { Method (ATBT, 0) { Return (0x04) } }\n"
                                 "Method (BTBT, 0) { Return (0x02) }\n"),
                   false, nullptr,
                   {", ATBT renamed TBT0, 1 kept, BTBT renamed TBT1;", "port 0: ATBT renamed TBT0, 1 kept; the HOB asks TBT0;"},
                   {}},
        // A method defined by its path: the driver's pattern does not reach its name.
        ReportCase{"PlaceholderDefinedByPath",
                   Dsdt(kNames + "Device (\\_SB.PCI0) { Name (_ADR, 0x00) }\nMethod (\\_SB.PCI0.ATBT, 0) { Return (0x01) }\n"
                                 "Method (BTBT, 0) { Return (0x02) }\n"),
                   false, nullptr, {", ATBT kept, BTBT renamed TBT1;", "port 0: ATBT kept; the HOB asks TBT0;"}, {}},
        // A method's start, and a named integer, in the header: neither is an object of the table.
        ReportCase{"HeaderBytesLikeAml", Dsdt(kNames + "Method (BTBT, 0) { Return (0x02) }\n"), false, nullptr,
                   {", ATBT absent, BTBT renamed TBT1;", "port 0: no Method (ATBT) to rename"},
                   {"TNVB = 0x44332211"},
                   [](std::vector<uint8_t> &aml) {
                     HeaderBytes(aml, {0x14, 0x06, 'A', 'T', 'B', 'T', 0x00, 0x00, 0x00, 0x00});
                   }},
        ReportCase{"HeaderBytesLikeANamedInteger", Dsdt(kNames + kPlaceholders), false, nullptr,
                   {", ATBT renamed TBT0, BTBT renamed TBT1;"},
                   {"TNVB = 0x44332211"},
                   [](std::vector<uint8_t> &aml) {
                     HeaderBytes(aml, {0x08, 'T', 'N', 'V', 'B', 0x0C, 0x11, 0x22, 0x33, 0x44});
                   }},
        // A port that asks for no rename.
        ReportCase{"RenameNotAsked", "", false,
                   [](json &p) { p["thunderbolt"]["hob"]["ports"][1]["renameMethod"] = false; },
                   {", ATBT renamed TBT0, BTBT kept;",
                    "port 1: BTBT kept, no rename asked (enabled 1, renameMethod 0, Port1RenameInhibit 0)"},
                   {}},
        // Names of the HOB's own choosing.
        ReportCase{"HobNamesOfItsOwn", "", false,
                   [](json &p) {
                     p["thunderbolt"]["hob"]["ports"][0]["methodName"] = "XTB0";
                     p["thunderbolt"]["hob"]["ports"][1]["methodName"] = "PWR_";
                   },
                   {", ATBT renamed XTB0, BTBT renamed PWR_;", "port 1: BTBT renamed PWR_ as the HOB asks;",
                    "Method (PWR_) none before, at 0x"},
                   {"absent"}},
        // A rename asked for with no name (four zero bytes).
        ReportCase{"HobNameMissing", "", false,
                   [](json &p) { p["thunderbolt"]["hob"]["ports"][0].erase("methodName"); },
                   {"; the HOB asks 0x00000000, which is no ACPI name; Method (ATBT) at 0x"},
                   {"Method (0x00000000)"}},
        // The HOB's name is defined already, the placeholder is not: nothing was renamed.
        ReportCase{"HobNameDefinedPlaceholderMissing",
                   Dsdt(kNames + "Method (TBT0, 0) { Return (0x01) }\nMethod (BTBT, 0) { Return (0x02) }\n"), false,
                   nullptr,
                   {", ATBT absent, BTBT renamed TBT1;",
                    "port 0: no Method (ATBT) to rename to the HOB's TBT0; Method (ATBT) none before, none after; "
                    "Method (TBT0) at 0x"},
                   {"ATBT renamed"}},
        // The placeholders' letters in the header's OEM table ID are no methods.
        ReportCase{"OemTableIdHoldsThePlaceholders", Dsdt(kNames, "ATBTBTBT"), false, nullptr,
                   {", ATBT absent, BTBT absent;"}, {"kept"}},
        // Encodings the driver does not patch: iasl's shortest forms, and the other width.
        ReportCase{"IntegersAsIaslShortensThem", Dsdt("Name (TNVB, 0)\nName (TNVL, 0x10)\n" + kPlaceholders), true,
                   nullptr,
                   {"TNVB = present as ZeroOp, not patched, TNVL = present as BytePrefix 0x10, not patched,"},
                   {"absent"}},
        ReportCase{"IntegersOfTheOtherWidth",
                   Dsdt("Name (TNVB, 0x1234)\nName (TNVL, 0x00012345)\n" + kPlaceholders), false, nullptr,
                   {"TNVB = present as WordPrefix 0x1234, not patched, TNVL = present as DWordPrefix 0x00012345, not "
                    "patched,"},
                   {}},
        // Another driver's pad of a force-power pad's group: neither it nor its lock bit is shown.
        ReportCase{"OtherPadOfTheSameGroup", "", false,
                   [](json &p) { p["nvmeFeature"]["onPad"] = {{"group", 2}, {"pad", 6}}; },
                   {"    pad 0x03020005 level 0 -> 1\n"},
                   {"pad 0x03020006", "group 2 output lock"}},
        // Controllers gated behind force power: with force power kept on, the End-of-DXE probe
        // finds them (released, it does not: the default platform); without the gate it always
        // does.
        ReportCase{"GatedControllersWithForcePowerKept", "", false,
                   [](json &p) { p["thunderbolt"]["hob"]["keepForcePower"] = 1; },
                   {"0x20 Port0Active = 0x01", "0x21 Port1Active = 0x01"},
                   {"pad 0x03020005 level 1 -> 0", "pad 0x03030007 level 1 -> 0"}},
        ReportCase{"ControllersNotGated", "", false,
                   [](json &p) {
                     for (json &controller : p["thunderbolt"]["controllers"]) controller.erase("forcePowerPad");
                   },
                   {"0x20 Port0Active = 0x01", "0x21 Port1Active = 0x01"},
                   {}},
        // An active-low force-power input.
        ReportCase{"ActiveLowForcePower", "", false,
                   [](json &p) {
                     p["thunderbolt"]["hob"]["keepForcePower"] = 1;
                     p["thunderbolt"]["hob"]["ports"][0]["forcePowerActiveLevel"] = 0;
                     p["thunderbolt"]["controllers"][0]["forcePowerLevel"] = 0;
                   },
                   {"0x20 Port0Active = 0x01", "t=212ms port 0: GET done: level 1"},
                   {}},
        // A force-power delay past 8 bits (the HOB field has 16).
        ReportCase{"ForcePowerDelayOf16Bits", "", false,
                   [](json &p) { p["thunderbolt"]["hob"]["forcePowerDelay"] = 300; },
                   {"mailbox and POST codes:\n    t=300ms port 0x80: 0x0080 <- 0x7680 POST code"},
                   {}},
        ReportCase{"Port1RenameInhibited", "", false,
                   [](json &p) { p["thunderbolt"]["hob"]["port1RenameInhibit"] = 1; },
                   {", ATBT renamed TBT0, BTBT kept;", "0x30 Port1RenameInhibit = 0x01",
                    "port 1: BTBT kept, no rename asked (enabled 1, renameMethod 1, Port1RenameInhibit 1)"},
                   {}},
        // The second chipset variant: chip id 4 in the pads.
        ReportCase{"ChipsetVariantTwo", "", false,
                   [](json &p) {
                     p["chipset"] = {{"lpcDeviceId", "0x9D84"}};
                     for (int i : {0, 1}) {
                       const char *pad = i == 0 ? "0x04020005" : "0x04030007";
                       p["thunderbolt"]["hob"]["ports"][i]["forcePowerPad"] = pad;
                       p["thunderbolt"]["controllers"][i]["forcePowerPad"] = pad;
                     }
                   },
                   {"0x0D Port0ForcePowerPad = 0x04020005", "    pad 0x04020005 level 0 -> 1\n",
                    "    pad 0x04030007 level 0 -> 1\n", "port 1: GET done: level 1"},
                   {"0x0302"}},
        // A bridge that is hidden, or answers every message with an error: the NVMe feature
        // driver cannot unlock its locked on-pad, which keeps its level.
        ReportCase{"HiddenBridge", "", false, [](json &p) { p["chipset"] = {{"bridge", "hidden"}}; },
                   {"pad 0x03040004: write 0x00000001 ignored (output locked)",
                    "on-pad (PCD 349) pad 0x03040004 level 0"},
                   {"(sideband)"}, nullptr, true},
        ReportCase{"BridgeAnsweringAnError", "", false, [](json &p) { p["chipset"] = {{"bridgeResponse", 2}}; },
                   {"on-pad (PCD 349) pad 0x03040004 level 0"}, {"(sideband)"}, nullptr, true},
        // Every controller's level at reset.
        ReportCase{"ControllersOfDifferentLevels", "", false,
                   [](json &p) { p["thunderbolt"]["controllers"][1]["securityLevel"] = 2; },
                   {"; controllers 1 and 2 before, 0 and 0 after"},
                   {}}),
    [](const auto &info) { return std::string(info.param.name); });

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

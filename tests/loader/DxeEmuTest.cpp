// dxe-emu as a user runs it: the boot report's content, its determinism across runs and across
// driver flavours, and the refusal of unknown commands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace {

using dxetest::ProgramRun;

ProgramRun DxeEmu(const std::string &args) { return dxetest::RunDxeEmu(args); }

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of the section titled "<title> (N):", up to the blank line that ends it, and N.
struct Section {
  size_t count = 0;
  std::vector<std::string> lines;
  bool found = false;
};
Section FindSection(const std::string &report, const std::string &title) {
  Section s;
  const std::vector<std::string> lines = Lines(report);
  const std::regex head(title + " \\(([0-9]+)\\):");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, head)) continue;
    s.found = true;
    s.count = std::stoul(m[1]);
    for (size_t j = i + 1; j < lines.size() && !lines[j].empty(); ++j) s.lines.push_back(lines[j]);
    break;
  }
  return s;
}

// Where things landed rather than what happened: "0x" with eight or more hex digits (emulated
// memory and table addresses) and "+0x..." offsets into an image.
std::string MaskAddresses(std::string report) {
  report = std::regex_replace(report, std::regex("\\+0x[0-9A-Fa-f]+"), "+0xOFFSET");
  return std::regex_replace(report, std::regex("0x[0-9A-Fa-f]{8,}"), "0xADDRESS");
}

// What really differs between the flavours, and nothing else: the line naming the flavour, the
// line naming where the driver volume came from (made from the firmware images, the build's
// DxeDrivers.fv, or made with header-only images when no firmware image is at hand), and the cause
// of a halt, which the firmware image reports as the trapped `hlt` at its offset and the host
// build as the kit's CpuDeadLoop hook.
std::string MaskFlavour(std::string report) {
  report = std::regex_replace(report, std::regex("(^|\n)drivers: [a-z -]+\n"), "$1drivers: FLAVOUR\n");
  report = std::regex_replace(report, std::regex("\ndriver volume: [^\n]*"), "\ndriver volume: SOURCE");
  return std::regex_replace(report, std::regex("(\n  halt: halt: )[^\n]*"), "$1CAUSE");
}

TEST(DxeEmu, BootReportsPlatformAndWhatHappened) {
  const ProgramRun run = DxeEmu("boot");
  ASSERT_EQ(run.exitCode, 0) << run.out;

  // The boot's phases in their order, each done; steps joining later may sit between them.
  const Section steps = FindSection(run.out, "steps");
  ASSERT_TRUE(steps.found) << run.out;
  EXPECT_EQ(steps.count, steps.lines.size());
  size_t at = 0;
  for (const char *step : {"hob-list", "variables", "security-platform", "drivers", "acpi-tables", "boot-manager",
                           "end-of-dxe", "smm-ready-to-lock", "deferred-images", "ready-to-boot"}) {
    const std::string line = std::string("  ") + step + ": done";
    while (at < steps.lines.size() && steps.lines[at] != line) ++at;
    EXPECT_LT(at, steps.lines.size()) << line << " missing or out of order\n" << run.out;
  }
  for (const std::string &line : steps.lines) EXPECT_TRUE(line.ends_with(": done")) << line;

  // Nothing at boot writes to the serial port, and the report says so.
  const Section serial = FindSection(run.out, "serial output");
  EXPECT_TRUE(serial.found) << run.out;
  EXPECT_EQ(serial.count, 0u) << run.out;

  // Every driver started; the security architecture comes first, so later loads go through it.
  const Section drivers = FindSection(run.out, "dispatched drivers");
  EXPECT_EQ(drivers.count, drivers.lines.size());
  ASSERT_FALSE(drivers.lines.empty()) << run.out;
  EXPECT_EQ(drivers.lines.front(), "  ImageSecurityDxe: EFI_SUCCESS");
  EXPECT_NE(std::find(drivers.lines.begin(), drivers.lines.end(), "  AcpiTableDxe: EFI_SUCCESS"), drivers.lines.end());
  for (const std::string &line : drivers.lines) EXPECT_TRUE(line.ends_with(": EFI_SUCCESS")) << line;

  const Section tables = FindSection(run.out, "configuration tables");
  EXPECT_EQ(tables.count, tables.lines.size());
  for (const char *table : {"  HobList", "  ACPI_TABLE_GUID", "  EFI_ACPI_20_TABLE_GUID"})
    EXPECT_NE(std::find(tables.lines.begin(), tables.lines.end(), table), tables.lines.end()) << table << "\n"
                                                                                              << run.out;

  for (const char *expected :
       {"#1 DxeCore: LoadedImage", " ImageSecurityDxe: LoadedImage, LoadedImageDevicePath\n",
        " AcpiTableDxe: LoadedImage, LoadedImageDevicePath\n",
        "PlatformLang {8BE4DF61-93CA-11D2-AA0D-00E098032B8C} NV+BS+RT, 6 bytes: \"en-US\"", "BootCurrent",
        "image: start ImageSecurityDxe\n", "image: ImageSecurityDxe returned EFI_SUCCESS\n",
        "image: start AcpiTableDxe\n", "image: AcpiTableDxe returned EFI_SUCCESS\n", "event: signal group EndOfDxe",
        "event: signal group ReadyToBoot", "platform halts: 0", "\nrule violations (0):\n"})
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;

  // The only breach is the one kept on purpose: the Thunderbolt boot-device check reading
  // BootCurrent and Boot0001 (size, then data) at TPL_NOTIFY.
  const Section breaches = FindSection(run.out, "known breaches");
  EXPECT_EQ(breaches.count, 3u) << run.out;
  EXPECT_EQ(breaches.lines.size(), 3u) << run.out;
  for (const std::string &line : breaches.lines)
    EXPECT_TRUE(line.starts_with("  GetVariable called at TPL 16 (allowed up to 8) (in ThunderboltPlatformDxe) [known: "))
        << line;

  // Every address the report prints is an emulated one, below 4 GiB: a host pointer (heap,
  // stack, the program) would make the report differ from run to run.
  const std::regex hex("0x([0-9A-Fa-f]{8,})");
  for (std::sregex_iterator it(run.out.begin(), run.out.end(), hex), end; it != end; ++it) {
    const std::string digits = (*it)[1].str();
    EXPECT_TRUE(digits.size() <= 16 && std::strtoull(digits.c_str(), nullptr, 16) < 0x100000000ULL) << it->str();
  }
  EXPECT_EQ(DxeEmu("boot").out, run.out);  // the same on every run
}

// The breach a driver keeps on purpose (the Thunderbolt ready-to-boot check's GetVariable at
// TPL_NOTIFY) is accepted from the image the build made only: the same code in a file one byte
// apart (in the DOS stub, never run), given the driver's name and file GUID by the volume made from
// it, has its breach counted as a violation. The host-linked driver that runs for that file keeps it.
TEST(DxeEmu, KnownBreachIsAcceptedFromTheBuiltImageOnly) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "dxe-emu-known-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  for (const char *driver : {"ImageSecurityDxe", "AcpiTableDxe", "ThunderboltPlatformDxe", "StorageHealthDxe",
                             "NvmeFeatureDxe"})
    for (const auto &entry : fs::recursive_directory_iterator(DXE_FIRMWARE_DIR))
      if (entry.path().filename() == std::string(driver) + ".efi")
        fs::copy_file(entry.path(), dir / entry.path().filename());
  const fs::path thunderbolt = dir / "ThunderboltPlatformDxe.efi";
  if (!fs::exists(thunderbolt)) GTEST_SKIP() << "firmware flavour not built";

  const ProgramRun built = DxeEmu("boot --drivers " + dir.string());
  EXPECT_EQ(built.exitCode, 0) << built.out;
  EXPECT_EQ(FindSection(built.out, "known breaches").count, 3u) << built.out;
  EXPECT_EQ(FindSection(built.out, "rule violations").count, 0u) << built.out;

  {
    std::fstream file(thunderbolt, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0x4E);  // "This program cannot be run in DOS mode": T becomes t
    file.put('t');
  }
  const ProgramRun foreign = DxeEmu("boot --drivers " + dir.string());
  EXPECT_EQ(foreign.exitCode, 1) << foreign.out;
  EXPECT_EQ(FindSection(foreign.out, "known breaches").count, 0u) << foreign.out;
  const Section violations = FindSection(foreign.out, "rule violations");
  EXPECT_EQ(violations.count, 3u) << foreign.out;
  for (const std::string &line : violations.lines)
    EXPECT_EQ(line, "  GetVariable called at TPL 16 (allowed up to 8) (in ThunderboltPlatformDxe)") << foreign.out;

  const ProgramRun host = DxeEmu("boot --host-drivers --drivers " + dir.string());
  EXPECT_EQ(host.exitCode, 0) << host.out;
  EXPECT_EQ(FindSection(host.out, "known breaches").count, 3u) << host.out;
  fs::remove_all(dir);
}

// The firmware images against the host builds: the host build with the firmware image's bytes
// standing for its file, and without any firmware image (the loader's header-only image instead).
struct FlavourCase {
  const char *name;
  const char *scenario;
  const char *hostArgs;
};

void PrintTo(const FlavourCase &c, std::ostream *os) { *os << c.name; }

class DxeEmuFlavours : public ::testing::TestWithParam<FlavourCase> {};

TEST_P(DxeEmuFlavours, ReportIsTheSameWithHostLinkedDrivers) {
  const FlavourCase &c = GetParam();
  const std::string boot = std::string("boot --scenario ") + c.scenario;
  const ProgramRun firmware = DxeEmu(boot + " --drivers " DXE_FIRMWARE_DIR);
  // An empty folder: --drivers must name one.
  std::filesystem::create_directories(DXE_BINARY_DIR "/no-firmware-images-here");
  const ProgramRun host = DxeEmu(boot + " " + c.hostArgs);
  ASSERT_NE(firmware.out.find("drivers: firmware images\n"), std::string::npos) << firmware.out;
  ASSERT_NE(host.out.find("drivers: host-linked\n"), std::string::npos) << host.out;
  EXPECT_EQ(firmware.exitCode, host.exitCode);

  const std::vector<std::string> expected = Lines(MaskFlavour(MaskAddresses(firmware.out)));
  const std::vector<std::string> actual = Lines(MaskFlavour(MaskAddresses(host.out)));
  for (size_t i = 0; i < std::min(expected.size(), actual.size()); ++i)
    ASSERT_EQ(actual[i], expected[i]) << "first difference at line " << i + 1 << "\nfirmware:\n"
                                      << firmware.out << "\nhost:\n"
                                      << host.out;
  EXPECT_EQ(actual.size(), expected.size()) << "firmware:\n" << firmware.out << "\nhost:\n" << host.out;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, DxeEmuFlavours,
    ::testing::Values(FlavourCase{"Default", "default", "--host-drivers"},
                      FlavourCase{"DefaultWithoutFirmwareImages", "default",
                                  "--host-drivers --drivers " DXE_BINARY_DIR "/no-firmware-images-here"},
                      FlavourCase{"LateExternalImage", "late-external-image", "--host-drivers"},
                      FlavourCase{"NoConsole", "no-console", "--host-drivers"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DxeEmu, HelpListsCommandsAndUnknownInputIsRefused) {
  const ProgramRun help = DxeEmu("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("boot"), std::string::npos);
  EXPECT_NE(help.out.find("--drivers DIR"), std::string::npos);
  EXPECT_EQ(DxeEmu("frobnicate").exitCode, 2);
  EXPECT_EQ(DxeEmu("boot --no-such-option").exitCode, 2);
}

}  // namespace

namespace {

// Each command's --help: on standard output, exit status 0, its own options; an unknown option:
// exit status 2, one line on standard error and nothing on standard output.
struct CommandHelpCase {
  const char *command;
  const char *option;  // one of the command's options its help names
};
void PrintTo(const CommandHelpCase &c, std::ostream *os) { *os << c.command; }

// What dxe-emu writes to standard error, standard output dropped.
dxetest::ProgramRun StandardErrorOf(const std::string &args) {
  return dxetest::RunCommand("(" DXE_BINARY_DIR "/emulator/dxe-emu " + args + " 2>&1 >/dev/null)");
}

class DxeEmuCommandHelp : public ::testing::TestWithParam<CommandHelpCase> {};

TEST_P(DxeEmuCommandHelp, AnswersHelpAndRefusesUnknownOptionsInOneLine) {
  const CommandHelpCase &c = GetParam();
  for (const char *help : {"--help", "-h"}) {
    const dxetest::ProgramRun run = dxetest::RunDxeEmu(std::string(c.command) + " " + help);
    EXPECT_EQ(run.exitCode, 0) << help;
    EXPECT_TRUE(run.out.starts_with(std::string("usage: dxe-emu ") + c.command + " ")) << run.out;
    EXPECT_NE(run.out.find(c.option), std::string::npos) << run.out;
  }
  // Help goes to standard output alone; the other commands' options are not in it.
  const dxetest::ProgramRun quiet = StandardErrorOf(std::string(c.command) + " --help");
  EXPECT_EQ(quiet.out, "");
  const std::string own = dxetest::RunDxeEmu(std::string(c.command) + " --help").out;
  for (const char *other : {"--fail-allocation", "--find PATH", "--secure-boot"})
    if (std::string(other) != c.option) EXPECT_EQ(own.find(other), std::string::npos) << other << "\n" << own;

  const dxetest::ProgramRun out = dxetest::RunDxeEmu(std::string(c.command) + " --no-such-option");
  EXPECT_EQ(out.exitCode, 2);
  EXPECT_EQ(out.out, "");
  const dxetest::ProgramRun err = StandardErrorOf(std::string(c.command) + " --no-such-option");
  EXPECT_EQ(err.exitCode, 2);
  ASSERT_FALSE(err.out.empty());
  EXPECT_EQ(err.out.find('\n'), err.out.size() - 1) << "one line:\n" << err.out;
  EXPECT_NE(err.out.find("--no-such-option"), std::string::npos) << err.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, DxeEmuCommandHelp,
                         ::testing::Values(CommandHelpCase{"boot", "--fail-allocation"},
                                           CommandHelpCase{"acpi", "--find PATH"},
                                           CommandHelpCase{"verify-image", "--secure-boot"}),
                         [](const auto &info) {
                           std::string name = info.param.command;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace

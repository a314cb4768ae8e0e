// dxe-emu's ACPI side, run as the user runs it: `acpi --install/--find/--dump` with the outside
// tools as oracles of the dump format, and the default boot's ACPI report in both flavours.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/acpi-table/AcpiFixtures.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/Scratch.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs the dxe-emu binary through the shell and judges it by its exit code, its printed text and
// the dump file it writes. Expected values come from elsewhere: the fixture tables' own bytes, or
// acpixtract and iasl reading the same dump that DecodeDump reads here. The boot test instead
// compares two runs with each other, after AcpiSection has cut out the ACPI part and masked the
// addresses, which may differ.
const std::string kDxeEmu = std::string(DXE_BINARY_DIR) + "/emulator/dxe-emu";

using dxetest::ProgramRun;

// stderr joined so that a failure shows the tool's complaint.
ProgramRun Execute(const std::string& command) { return dxetest::RunCommand(command, true); }

std::string Fixture(const char* name) { return acpitest::FixturePath(name); }

// A file that cannot be opened gives an empty vector, not an error, so comparing it with a table's
// bytes is what fails.
Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool HaveTool(const char* tool) { return Execute(std::string("command -v ") + tool).exitCode == 0; }

// The tables of a dump, decoded from its hex lines, by the signature line that starts each.
std::vector<std::pair<std::string, Bytes>> DecodeDump(const std::string& text) {
  std::vector<std::pair<std::string, Bytes>> tables;
  std::istringstream in(text);
  std::string line;
  const std::regex header(R"(^(.{4}|RSD PTR) @ 0x[0-9A-F]{16}$)");
  // The capture ends at the first thing that is not two hex digits and a space, so a text column
  // set off by an extra space stays out of the bytes.
  const std::regex data(R"(^ *[0-9A-F]{4,}: ((?:[0-9A-F]{2} )+))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, header)) {
      tables.push_back({m[1], {}});
    } else if (!tables.empty() && std::regex_search(line, m, data)) {
      std::istringstream hex(m[1]);
      // Read as unsigned because >> into a uint8_t would take a single character instead of a hex
      // number.
      unsigned byte;
      while (hex >> std::hex >> byte) tables.back().second.push_back(uint8_t(byte));
    }
  }
  return tables;
}

// The report from "acpi tables installed" up to the line before "platform halts", addresses masked.
std::string AcpiSection(const std::string& report) {
  size_t from = report.find("acpi tables installed");
  size_t to = report.find("\nplatform halts");
  // An absent or misplaced marker gives an empty string, so callers must check for it: two reports
  // without the section would otherwise compare equal.
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  // Runs of fewer than 8 digits stay and are compared. "entry 3: 0x000000007F001000 MCFG" becomes
  // "entry 3: ADDR MCFG".
  return std::regex_replace(report.substr(from, to - from), std::regex("0x[0-9A-F]{8,16}"), "ADDR");
}

class DxeEmuAcpi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kDxeEmu)) << kDxeEmu;
    dir_ = fs::temp_directory_path() / ("dxe-emu-acpi-" + std::to_string(::getpid()) + "-" +
                                        dxetest::ScratchName());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST_F(DxeEmuAcpi, DumpComesBackByteIdenticalThroughTheOutsideTools) {
  if (!HaveTool("acpixtract") || !HaveTool("iasl")) GTEST_SKIP() << "acpixtract/iasl not installed";
  const fs::path dump = dir_ / "tables.txt";
  ProgramRun run = Execute(kDxeEmu + " acpi --host-drivers --install " + Fixture("Fadt") + " " + Fixture("Facs") + " " +
                    Fixture("Dsdt") + " " + Fixture("Ssdt") + " " + Fixture("Apic") + " " + Fixture("Mcfg") +
                    " --dump " + dump.string());
  ASSERT_EQ(run.exitCode, 0) << run.out;

  std::ifstream in(dump);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto tables = DecodeDump(text);
  std::vector<std::string> signatures;
  for (const auto& [sig, bytes] : tables) signatures.push_back(sig);
  EXPECT_EQ(signatures, (std::vector<std::string>{"RSD PTR", "RSDT", "XSDT", "FACP", "FACS", "DSDT", "SSDT", "APIC",
                                                  "MCFG"}));

  ProgramRun extract = Execute("cd " + dir_.string() + " && acpixtract -a tables.txt");
  ASSERT_EQ(extract.exitCode, 0) << extract.out;
  for (const auto& [sig, bytes] : tables) {
    std::string file = sig == "RSD PTR" ? "rsdp" : sig;
    for (char& c : file) c = char(std::tolower(c));
    EXPECT_EQ(ReadAll(dir_ / (file + ".dat")), bytes) << sig;
    if (sig == "RSD PTR") {
      EXPECT_TRUE(acpitest::ChecksumValid(bytes.data(), 20));
      EXPECT_TRUE(acpitest::ChecksumValid(bytes.data(), 36));
      continue;
    }
    ProgramRun disassemble = Execute("cd " + dir_.string() + " && iasl -d " + file + ".dat");
    EXPECT_EQ(disassemble.exitCode, 0) << sig << disassemble.out;
    EXPECT_EQ(disassemble.out.find("Incorrect checksum"), std::string::npos) << sig << disassemble.out;
    // Includes the FADT's cross-checks of each 32-bit block against its extended address.
    EXPECT_EQ(disassemble.out.find("Firmware Warning"), std::string::npos) << sig << disassemble.out;
    std::ifstream dsl(dir_ / (file + ".dsl"));
    const std::string source((std::istreambuf_iterator<char>(dsl)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(source.empty()) << sig;
    EXPECT_EQ(source.find("Incorrect checksum"), std::string::npos) << sig;
  }
  // Tables the driver has no reason to touch are exactly the compiled ones.
  for (const char* name : {"Facs", "Dsdt", "Ssdt", "Apic", "Mcfg"}) {
    std::string file = name;
    for (char& c : file) c = char(std::tolower(c));
    EXPECT_EQ(ReadAll(dir_ / (file + ".dat")), acpitest::LoadFixture(name)) << name;
  }
}

TEST_F(DxeEmuAcpi, FindPrintsWhereEachPathIsDeclared) {
  const Bytes dsdt = acpitest::LoadFixture("Dsdt");
  const Bytes ssdt = acpitest::LoadFixture("Ssdt");
  size_t pci0 = acpitest::FindDeclaration(dsdt, {0x5B, 0x82}, "PCI0", true);
  size_t tnvb = acpitest::FindDeclaration(dsdt, {0x08}, "TNVB", false);
  size_t emu0 = acpitest::FindDeclaration(ssdt, {0x5B, 0x82}, "EMU0", true);
  ASSERT_NE(pci0, SIZE_MAX);
  ASSERT_NE(tnvb, SIZE_MAX);
  ASSERT_NE(emu0, SIZE_MAX);
  auto pkgSize = [](const Bytes& t, size_t at) {  // opcode (2 bytes) + PkgLength value
    size_t follow = t[at + 2] >> 6, value = follow ? (t[at + 2] & 0x0F) : (t[at + 2] & 0x3F);
    for (size_t i = 1; i <= follow; ++i) value |= size_t(t[at + 2 + i]) << (4 + 8 * (i - 1));
    return 2 + value;
  };
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "\\_SB.PCI0: DSDT+0x%zX opcode 0x5B size %zu\n"
                "\\TNVB: DSDT+0x%zX opcode 0x08 size 10\n"
                "\\_SB.EMU0: SSDT+0x%zX opcode 0x5B size %zu\n"
                "\\_SB.NONE: not found\n"
                "A..B: EFI_INVALID_PARAMETER\n",
                pci0, pkgSize(dsdt, pci0), tnvb, emu0, pkgSize(ssdt, emu0));
  ProgramRun run = Execute(kDxeEmu + " acpi --host-drivers --install " + Fixture("Dsdt") + " " + Fixture("Ssdt") +
                    " --find '\\_SB.PCI0' --find '\\TNVB' --find '\\_SB.EMU0' --find '\\_SB.NONE' --find 'A..B'");
  // Paths that are not there make the answer "no".
  ASSERT_EQ(run.exitCode, 1) << run.out;
  size_t from = run.out.find("\\_SB.PCI0:");
  ASSERT_NE(from, std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(from), expected);
}

// Without tables of the user's, the paths are those of the tables boot publishes.
TEST_F(DxeEmuAcpi, FindWithoutInstallSeesTheBuiltInTables) {
  const Bytes dsdt = acpitest::LoadFixture("Dsdt");
  const size_t tnvb = acpitest::FindDeclaration(dsdt, {0x08}, "TNVB", false);
  ASSERT_NE(tnvb, SIZE_MAX);
  ProgramRun run = Execute(kDxeEmu + " acpi --host-drivers --find '\\TNVB' --find '\\_SB.EMU0'");
  ASSERT_EQ(run.exitCode, 0) << run.out;
  for (const char* table : {"Fadt.aml: FACP EFI_SUCCESS", "Dsdt.aml: DSDT EFI_SUCCESS", "Ssdt.aml: SSDT EFI_SUCCESS"})
    EXPECT_NE(run.out.find(std::string("install (built in) ") + table), std::string::npos) << run.out;
  char expected[64];
  std::snprintf(expected, sizeof expected, "\\TNVB: DSDT+0x%zX opcode 0x08 size 10\n", tnvb);
  EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\\_SB.EMU0: SSDT+0x"), std::string::npos) << run.out;
}

TEST_F(DxeEmuAcpi, DefaultBootPublishesTheTableSetAlikeInBothFlavours) {
  ProgramRun host = Execute(kDxeEmu + " boot --host-drivers");
  ASSERT_EQ(host.exitCode, 0) << host.out;
  const std::string hostAcpi = AcpiSection(host.out);
  ASSERT_FALSE(hostAcpi.empty()) << host.out;
  // Keys follow the order of installation, and the 9 published tables are these six files plus
  // RSDP, RSDT and XSDT.
  for (const char* line : {"Fadt.aml: FACP EFI_SUCCESS, key 1", "Facs.aml: FACS EFI_SUCCESS, key 2",
                           "Dsdt.aml: DSDT EFI_SUCCESS, key 3", "Ssdt.aml: SSDT EFI_SUCCESS, key 4",
                           "Apic.aml: APIC EFI_SUCCESS, key 5", "Mcfg.aml: MCFG EFI_SUCCESS, key 6",
                           "published acpi tables (9)", "entry 3: ADDR MCFG"}) {
    EXPECT_NE(hostAcpi.find(line), std::string::npos) << line << "\n" << hostAcpi;
  }
  EXPECT_EQ(hostAcpi.find("BAD"), std::string::npos) << hostAcpi;

  const std::string image = std::string(DXE_FIRMWARE_DIR) + "/acpi-table/AcpiTableDxe.efi";
  // The host checks above still count when the firmware image is absent; only the comparison is
  // skipped.
  if (!fs::exists(image)) GTEST_SKIP() << "firmware flavour not built: " << image;
  ProgramRun firmware = Execute(kDxeEmu + " boot --drivers " + DXE_FIRMWARE_DIR);
  ASSERT_EQ(firmware.exitCode, 0) << firmware.out;
  EXPECT_NE(firmware.out.find("AcpiTableDxe: EFI_SUCCESS"), std::string::npos) << firmware.out;
  EXPECT_EQ(AcpiSection(firmware.out), hostAcpi);
}

// dxe-emu boot --platform FILE and --scenario NAME: every example file gives the same report as
// its built-in twin from any folder, a value changed in a file reaches the platform, relative
// paths start from the file's folder, and a bad file is refused with one message naming the file,
// the JSON pointer and what was expected, before anything runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/ProgramRun.h"

namespace {

using dxetest::ProgramRun;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Boots dxe-emu as a child process from the root folder and judges its exit code, report and error
// text. Good descriptions are compared with a built-in scenario, or changed in memory and looked
// for in the report; broken ones, mostly made by patching the default example, must give exit code
// 2, no report and one error line. The example files are only read: whatever a test changes is
// written to its own Scratch folder in the build tree. Boot captures standard output and
// BootErrors standard error, so a test that needs both runs the program twice.
const fs::path kExamples = fs::path(DXE_SOURCE_DIR) / "examples";
const std::string kEmu = DXE_BINARY_DIR "/emulator/dxe-emu";

// Each call parses the file afresh, so a test may change the result freely. A missing or malformed
// file makes parse throw, which fails the test.
json Example(const std::string &name) {
  std::ifstream in(kExamples / (name + ".json"));
  return json::parse(in);
}

// A folder of this test's own for the files it writes.
fs::path Scratch(const std::string &name) {
  // The folder is emptied on entry and left in place afterwards, so what a failed test wrote can
  // still be looked at. Two tests must not use the same name, or one would delete the other's
  // files.
  const fs::path dir = fs::path(DXE_BINARY_DIR) / "dxe-emu-platform-test" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

fs::path Write(const fs::path &file, const std::string &text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed to a program that reads it.
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

// The report (standard output) of a boot run from the root folder, so nothing depends on it.
ProgramRun Boot(const std::string &args) { return dxetest::RunCommand("cd / && " + kEmu + " boot " + args); }
// What the boot wrote on standard error alone.
ProgramRun BootErrors(const std::string &args) {
  // The order of the redirections matters: 2>&1 first points standard error at the captured
  // output, then >/dev/null drops standard output alone. The other way round both would be
  // dropped.
  return dxetest::RunCommand("(cd / && " + kEmu + " boot " + args + " 2>&1 >/dev/null)");
}

// The parameter is a scenario name and, with ".json" added, the name of a file in the examples
// folder; a new value needs both.
class PlatformExampleTwins : public ::testing::TestWithParam<const char *> {};

TEST_P(PlatformExampleTwins, FileAndBuiltInTwinGiveTheSameReport) {
  const std::string name = GetParam();
  const ProgramRun file = Boot("--platform " + (kExamples / (name + ".json")).string());
  const ProgramRun builtIn = Boot("--scenario " + name);
  // Without this check the test would also pass if both runs were refused and printed the same
  // nothing.
  ASSERT_NE(file.out.find("dxe-emu boot report\n"), std::string::npos) << file.out;
  // Compared with each other and not with 0, because late-external-image completes its report and
  // still exits with 1.
  EXPECT_EQ(file.exitCode, builtIn.exitCode);
  EXPECT_EQ(file.out, builtIn.out);
}

INSTANTIATE_TEST_SUITE_P(Examples, PlatformExampleTwins,
                         ::testing::Values("default", "late-external-image", "thunderbolt-timeout", "no-console"),
                         [](const auto &info) {
                           std::string n = info.param;
                           // Test names may not contain hyphens, so "late-external-image" becomes
                           // "lateexternalimage".
                           std::erase(n, '-');
                           return n;
                         });

TEST(DxeEmuPlatform, NoOptionBootsTheDefaultExample) {
  const ProgramRun plain = Boot("");
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.out, Boot("--platform " + (kExamples / "default.json").string()).out);
}

TEST(DxeEmuPlatform, ScenariosDifferFromTheDefaultWhereTheirFilesDo) {
  const std::string base = Boot("").out;
  const ProgramRun late = Boot("--scenario late-external-image");
  EXPECT_EQ(late.exitCode, 1);
  EXPECT_NE(late.out.find("source: usb disk after End of DXE\n"), std::string::npos);
  EXPECT_EQ(base.find("after End of DXE\n"), std::string::npos);
  const ProgramRun timeout = Boot("--scenario thunderbolt-timeout");
  EXPECT_NE(timeout.out.find("Setup[0x534] 2 before, 255 after; HOB level 0; controllers 1 and 1 before, 1 and 1 after"),
            std::string::npos)
      << timeout.out;
  EXPECT_NE(base.find("Setup[0x534] 2 before, 0 after; HOB level 0; controllers 1 and 1 before, 0 and 0 after"),
            std::string::npos)
      << base;
  // Without console input the warning waits for the trigger.
  const std::string warning = "message \"\\n\\rPort 2 : Disk  S.M.A.R.T Status is Bad.Please Backup and Replace the "
                              "device.\\r\\n\\r\\n\\rPress any key to continue to Boot...\"";
  EXPECT_NE(base.find(warning + "\n"), std::string::npos) << base;
  EXPECT_NE(Boot("--scenario no-console").out.find(warning + " (at the trigger) (did not wait for a key)\n"),
            std::string::npos);
}

// Values of the description reach the platform pieces that read them.
TEST(DxeEmuPlatform, ValuesOfTheFileReachThePlatform) {
  // The indexes below depend on the order of the entries in default.json, so reordering that file
  // can break this test. Non-const operator[] also creates a key that is not there, so after a
  // field is renamed the old name would be added as a new field instead of failing on this side.
  json p = Example("default");
  p["storage"]["ataDrives"][1]["name"] = "Spare Disk";
  p["storage"]["nvmeControllers"][2]["model"] = "ACME NVMe 2TB";
  p["nvmeFeature"]["drives"][0]["model"] = "ACME Slot Drive";
  // With the second controller gone, the report lists one level after the boot, "1 after", where
  // the default boot lists two, "0 and 0 after".
  p["thunderbolt"]["controllers"].erase(1);
  p["thunderbolt"]["hob"]["securityLevel"] = 1;
  p["variables"]["PlatformLang"] = "fr-FR";
  // The number is stored low byte first, as 41 43 4D 45, which reads "ACME" in the dump.
  p["pcds"][3]["value"] = "0x454D4341";  // the root tables' creator ID, "ACME"
  // A braced list of plain strings becomes a JSON array. The order is part of the test, since the
  // report must list the steps in the same order further down.
  p["events"] = {"end-of-dxe", "smm-ready-to-lock", "health-check-trigger", "ready-to-boot"};
  const fs::path dir = Scratch("values");
  const ProgramRun run = Boot("--platform " + Write(dir / "p.json", p.dump()).string() + " --acpi-dump " +
                              (dir / "tables.txt").string());
  std::ifstream dumpFile(dir / "tables.txt");
  // The extra parentheses keep this from being read as a function declaration, and the empty
  // braces stand for the end-of-stream iterator.
  const std::string dump((std::istreambuf_iterator<char>(dumpFile)), {});
  EXPECT_NE(dump.find("ACME"), std::string::npos);  // the RSDT's and XSDT's creator ID, from PCD 341
  EXPECT_EQ(dump.find("EMUC"), std::string::npos);
  EXPECT_NE(run.out.find("ahci port 2 \"Spare Disk\": CheckDeviceHealth"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"ACME Slot Drive\" at bus 2"), std::string::npos) << run.out;
  // Five characters and the terminating null make the 6 bytes.
  EXPECT_NE(run.out.find("PlatformLang {8BE4DF61-93CA-11D2-AA0D-00E098032B8C} NV+BS+RT, 6 bytes: \"fr-FR\""),
            std::string::npos);
  EXPECT_NE(run.out.find("HOB level 1; controllers 1 before, 1 after"), std::string::npos) << run.out;
  // One string over several lines checks the order as well as the outcomes. The
  // late-external-image step is not in the events list, yet it must appear between the lock and
  // the trigger.
  EXPECT_NE(run.out.find("  end-of-dxe: done\n  smm-ready-to-lock: done\n  late-external-image: done\n"
                         "  health-check-trigger: done\n"),
            std::string::npos)
      << run.out;
}

// A disk's image reaches its drive (writable when its field says so); a disk without one has no
// medium; the Secure Boot disk of the default platform has the build's GPT image.
TEST(DxeEmuPlatform, DiskImagesReachTheirDrives) {
  json p = Example("default");
  const fs::path dir = Scratch("disks");
  Write(dir / "disk.img", std::string(4 * 512, '\0'));
  p["devices"][0]["image"] = "disk.img";
  p["devices"][0]["writable"] = true;
  const ProgramRun run = Boot("--platform " + Write(dir / "p.json", p.dump()).string());
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("image security: disks (2):\n"
                         "  PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0): disk.img, 4 blocks, writable\n"
                         "  PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0): no medium\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("secure boot: the loaders' disk: PciRoot(0x0)/Pci(0x14,0x0)/USB(0x4,0x0): default-disk.img, 1052672 "
                         "blocks, read-only\n"),
            std::string::npos)
      << run.out;
}

// Paths inside a file start from the file's folder, wherever dxe-emu runs.
TEST(DxeEmuPlatform, RelativePathsStartFromTheFilesFolder) {
  json p = Example("default");
  const fs::path dir = Scratch("relative");
  fs::create_directories(dir / "tables");
  json tables = json::array();
  for (const char *name : {"Fadt", "Facs", "Dsdt"}) {
    // The copies get names of their own, so a "MyFadt.aml" line in the report can only come from
    // this folder, not from the fixtures of the build. Boot runs from the root folder, where
    // "tables/MyFadt.aml" would not be found.
    fs::copy_file(fs::path(DXE_BINARY_DIR) / "fixtures/acpi" / (std::string(name) + ".aml"),
                  dir / "tables" / (std::string("My") + name + ".aml"));
    tables.push_back("tables/My" + std::string(name) + ".aml");
  }
  p["acpiTables"] = tables;
  const ProgramRun run = Boot("--platform " + Write(dir / "p.json", p.dump()).string());
  EXPECT_EQ(run.exitCode, 0) << run.out;
  for (const char *line : {"MyFadt.aml: FACP EFI_SUCCESS", "MyFacs.aml: FACS EFI_SUCCESS", "MyDsdt.aml: DSDT EFI_SUCCESS"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  // The file's list replaces the default tables and is not added to them.
  EXPECT_EQ(run.out.find("Ssdt.aml"), std::string::npos);
}

// A bad file: the change made to the default example, the pointer the message names and what it
// says was expected.
struct BadFile {
  // Serves as test name and as Scratch folder, so it must be unique and made of letters and
  // digits.
  const char *name;
  // In a patch path "-" means one past the last array element, so adding there appends, and "~1"
  // stands for a slash inside a key: "/storage/a~1b" adds the field "a/b" to storage.
  const char *patch;  // a JSON patch (RFC 6902) on examples/default.json; "" for raw text below
  // For text that a patch cannot produce: broken JSON, excessive nesting, a number too large to
  // parse, or a top level that is not an object.
  const char *raw;    // the file's text when patch is empty
  // A plain "/" is expected when the fault concerns the document as a whole. The pointer is
  // compared in escaped form, so a slash in a key must come back as "~1".
  const char *pointer;
  // Compared as the start of the message, so it may stop where the wording depends on something
  // else, as "JSON (" does before the parser's own text.
  const char *expected;
  const char *bigFile = "";  // made in the file's folder first: a sparse file just past 256 MiB
};

// GoogleTest finds this by argument lookup and prints the case name in failures; otherwise it
// would print the bytes of the struct.
void PrintTo(const BadFile &c, std::ostream *os) { *os << c.name; }

class PlatformBadFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(PlatformBadFiles, AreRefusedWithOneMessageBeforeAnythingRuns) {
  const BadFile &c = GetParam();
  const fs::path dir = Scratch(c.name);
  // The patch throws when it replaces or removes something the example does not have, so a case
  // that no longer fits default.json fails here instead of testing another fault. Neither string
  // may be null, as the first character is read to choose between them.
  const std::string text = *c.patch ? Example("default").patch(json::parse(c.patch)).dump(1) : std::string(c.raw);
  const fs::path file = Write(dir / "bad.json", text);
  if (*c.bigFile) {
    std::ofstream(dir / c.bigFile).close();
    // Extends the empty file to 268435457 bytes, one more than 256 MiB, without writing data, so
    // it takes hardly any disk space where sparse files are supported.
    fs::resize_file(dir / c.bigFile, (256u << 20) + 1);
  }
  const ProgramRun errors = BootErrors("--platform " + file.string());
  const ProgramRun report = Boot("--platform " + file.string());
  EXPECT_EQ(report.exitCode, 2);
  EXPECT_EQ(report.out, "");  // no report: nothing ran
  const std::string expected =
      "dxe-emu boot: " + file.string() + ": " + c.pointer + ": expected " + c.expected;
  EXPECT_EQ(errors.out.substr(0, expected.size()), expected) << errors.out;
  // One newline means one line: a second complaint, or a message broken over two lines, fails the
  // case.
  EXPECT_EQ(std::count(errors.out.begin(), errors.out.end(), '\n'), 1) << errors.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformBadFiles,
    ::testing::Values(
        BadFile{"InvalidJson", "", "{\"storage\": {", "/", "JSON ("},
        BadFile{"TooDeep", "", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", "/",
                "values nested at most 32 deep"},
        BadFile{"NumberOverflow", "", "{\"storage\": {\"ataDrives\": [{\"port\": 1e400}]}}", "/", "JSON ("},
        BadFile{"NotAnObject", "", "[1, 2]", "/", "an object"},
        BadFile{"UnknownTopField", R"([{"op":"add","path":"/colour","value":1}])", "", "/colour",
                "no field of this name (known fields: firmwareVolumes, "},
        BadFile{"UnknownDriveField", R"([{"op":"add","path":"/storage/ataDrives/1/colour","value":"red"}])", "",
                "/storage/ataDrives/1/colour", "no field of this name"},
        BadFile{"ModelNotAString", R"([{"op":"replace","path":"/storage/nvmeControllers/1/model","value":5}])", "",
                "/storage/nvmeControllers/1/model", "a string"},
        BadFile{"ModelTooLong",
                R"([{"op":"replace","path":"/nvmeFeature/drives/1/model","value":"0123456789012345678901234567890123456789X"}])",
                "", "/nvmeFeature/drives/1/model", "printable ASCII text of at most 40 characters"},
        BadFile{"LevelOutOfRange", R"([{"op":"replace","path":"/thunderbolt/hob/securityLevel","value":256}])", "",
                "/thunderbolt/hob/securityLevel", "an integer from 0 to 255"},
        BadFile{"NegativeNumber", R"([{"op":"replace","path":"/variables/Timeout","value":-1}])", "",
                "/variables/Timeout", "an integer from 0 to 65535"},
        BadFile{"HexTooLarge", R"([{"op":"replace","path":"/pcds/2/value","value":"0x100000000"}])", "",
                "/pcds/2/value", "an integer from 0 to 4294967295"},
        BadFile{"DecimalPast64Bits", R"([{"op":"replace","path":"/pcds/1/value","value":"18446744073709551616"}])", "",
                "/pcds/1/value", "an integer from 0 to 18446744073709551615"},
        BadFile{"NotHex", R"([{"op":"replace","path":"/firmwareVolumes/0/base","value":"0xFG"}])", "",
                "/firmwareVolumes/0/base", "an integer (a number, or a string of decimal digits or of 0x and hex digits)"},
        BadFile{"VolumePastTheTop",
                R"([{"op":"replace","path":"/firmwareVolumes/2/base","value":"0xFFFFFFFFFFFFFFF0"},
                    {"op":"replace","path":"/firmwareVolumes/2/size","value":"0x20"}])",
                "", "/firmwareVolumes/2/size", "an integer from 0 to 15"},
        BadFile{"BoolNotBool", R"([{"op":"replace","path":"/storage/consoleInput","value":"no"}])", "",
                "/storage/consoleInput", "true or false"},
        BadFile{"BadGuid", R"([{"op":"replace","path":"/firmwareRegions/0/volume","value":"5C60F367-A505-419A-859E-2A43101E8C3"}])",
                "", "/firmwareRegions/0/volume", "a GUID"},
        BadFile{"PathDoesNotParse", R"([{"op":"replace","path":"/devices/0/path","value":"PciRoot(0x0)/Pci(0x14"}])", "",
                "/devices/0/path", "a device path in UEFI text form"},
        BadFile{"BootOptionPathDoesNotParse",
                R"x([{"op":"replace","path":"/thunderbolt/bootOptions/0/path","value":"Pci(0x1C,0x0,0x9)"}])x", "",
                "/thunderbolt/bootOptions/0/path", "a device path in UEFI text form"},
        BadFile{"MissingTable", R"([{"op":"replace","path":"/acpiTables/0","value":"no-such/Fadt.aml"}])", "",
                "/acpiTables/0", "an existing file"},
        BadFile{"TableIsAFolder", R"([{"op":"replace","path":"/acpiTables/0","value":"."}])", "", "/acpiTables/0",
                "a regular file of at most 256 MiB"},
        BadFile{"TableTooLarge", R"([{"op":"replace","path":"/acpiTables/0","value":"big.aml"}])", "", "/acpiTables/0",
                "a regular file of at most 256 MiB", "big.aml"},
        BadFile{"MissingDbFile", R"([{"op":"replace","path":"/variables/db/0","value":"no-such.der"}])", "",
                "/variables/db/0", "an existing file"},
        BadFile{"DbFileNotADatabase", R"([{"op":"replace","path":"/variables/db/0","value":"bad.json"}])", "",
                "/variables/db/0", "a database entry as verify-image reads it"},
        BadFile{"BadRevocationTime",
                R"([{"op":"replace","path":"/variables/dbx/1/revokedAt","value":"2020-13-01T00:00:00"}])", "",
                "/variables/dbx/1/revokedAt", "a time as \"YYYY-MM-DDTHH:MM:SS\""},
        BadFile{"UnknownSetupOffset", R"([{"op":"add","path":"/variables/Setup/Colour","value":1}])", "",
                "/variables/Setup/Colour", "no offset of this name"},
        BadFile{"SetupByteTooLarge", R"([{"op":"replace","path":"/variables/Setup/SecurityLevel","value":256}])", "",
                "/variables/Setup/SecurityLevel", "an integer from 0 to 255"},
        BadFile{"SetupWordTooLarge", R"([{"op":"replace","path":"/variables/Setup/OptionWord4","value":65536}])", "",
                "/variables/Setup/OptionWord4", "an integer from 0 to 65535"},
        BadFile{"UnknownKind", R"([{"op":"replace","path":"/devices/2/kind","value":"usb"}])", "", "/devices/2/kind",
                "one of \"block\", \"pci\", \"path\""},
        BadFile{"RequiredFieldMissing", R"([{"op":"remove","path":"/images/0/label"}])", "", "/images/0/label",
                "a value (this field is required)"},
        BadFile{"TwoRootPortsAtOneAddress",
                R"([{"op":"add","path":"/thunderbolt/rootPorts/-","value":{"kind":"chipset","index":1,"function":0}}])", "",
                "/thunderbolt/rootPorts/2", "a root port at an address not given before"},
        BadFile{"ControllerBehindNoRootPort", R"([{"op":"replace","path":"/thunderbolt/controllers/1/rootPort","value":2}])",
                "", "/thunderbolt/controllers/1/rootPort", "an integer from 0 to 1"},
        BadFile{"TwoControllersBehindOnePort",
                R"([{"op":"replace","path":"/thunderbolt/controllers/1/rootPort","value":0}])", "",
                "/thunderbolt/controllers/1/rootPort", "a root port no other controller sits behind"},
        BadFile{"ThreeHobPorts", R"([{"op":"add","path":"/thunderbolt/hob/ports/-","value":{}}])", "",
                "/thunderbolt/hob/ports", "at most 2 ports"},
        BadFile{"MethodNameTooShort", R"([{"op":"replace","path":"/thunderbolt/hob/ports/0/methodName","value":"TB0"}])", "",
                "/thunderbolt/hob/ports/0/methodName", "four ACPI name characters"},
        BadFile{"ForcePowerDelayPast16Bits",
                R"([{"op":"replace","path":"/thunderbolt/hob/forcePowerDelay","value":65536}])", "",
                "/thunderbolt/hob/forcePowerDelay", "an integer from 0 to 65535"},
        BadFile{"ControllerPadOfTheOtherVariant",
                R"([{"op":"replace","path":"/thunderbolt/controllers/0/forcePowerPad","value":"0x04020005"}])", "",
                "/thunderbolt/controllers/0/forcePowerPad", "a PAD_ID of the chipset's variant 1 (chip id 3"},
        BadFile{"ControllerPadPastItsGroup",
                R"([{"op":"replace","path":"/thunderbolt/controllers/1/forcePowerPad","value":"0x03030018"}])", "",
                "/thunderbolt/controllers/1/forcePowerPad", "a PAD_ID of the chipset's variant 1"},
        BadFile{"ForcePowerLevelWithoutPad",
                R"([{"op":"remove","path":"/thunderbolt/controllers/0/forcePowerPad"},
                    {"op":"add","path":"/thunderbolt/controllers/0/forcePowerLevel","value":0}])",
                "", "/thunderbolt/controllers/0/forcePowerLevel", "no forcePowerLevel without forcePowerPad"},
        BadFile{"NoTpmBank", R"([{"op":"add","path":"/thunderbolt/tpm","value":{"banks":[]}}])", "",
                "/thunderbolt/tpm/banks", "at least one bank"},
        BadFile{"TpmBankTwice", R"([{"op":"add","path":"/thunderbolt/tpm","value":{"banks":["sha1","sha384","sha1"]}}])",
                "", "/thunderbolt/tpm/banks/2", "a bank not named before"},
        BadFile{"UnknownTpmBank", R"([{"op":"add","path":"/thunderbolt/tpm","value":{"banks":["sha512"]}}])", "",
                "/thunderbolt/tpm/banks/0", "one of \"sha1\", \"sha256\", \"sha384\""},
        BadFile{"UnknownTcg2Refusal", R"([{"op":"add","path":"/thunderbolt/tpm","value":{"tcg2Refusal":"EFI_ABORTED"}}])",
                "", "/thunderbolt/tpm/tcg2Refusal", "one of \"EFI_DEVICE_ERROR\""},
        BadFile{"ForcePowerLevelTwo", R"([{"op":"add","path":"/thunderbolt/controllers/0/forcePowerLevel","value":2}])",
                "", "/thunderbolt/controllers/0/forcePowerLevel", "an integer from 0 to 1"},
        BadFile{"VariantTwoPadsOfVariantOne", R"([{"op":"add","path":"/chipset","value":{"lpcDeviceId":"0x9D84"}}])", "",
                "/thunderbolt/controllers/0/forcePowerPad", "a PAD_ID of the chipset's variant 2 (chip id 4"},
        BadFile{"VariantTwoHasFifteenGroups",
                R"([{"op":"add","path":"/chipset","value":{"lpcDeviceId":"0x0284"}},
                    {"op":"remove","path":"/thunderbolt/controllers/0/forcePowerPad"},
                    {"op":"remove","path":"/thunderbolt/controllers/1/forcePowerPad"},
                    {"op":"replace","path":"/nvmeFeature/onPad/group","value":15}])",
                "", "/nvmeFeature/onPad/group", "an integer from 0 to 14"},
        BadFile{"BridgeResponsePastTwoBits", R"([{"op":"add","path":"/chipset","value":{"bridgeResponse":4}}])", "",
                "/chipset/bridgeResponse", "an integer from 0 to 3"},
        BadFile{"UnknownBridgeState", R"([{"op":"add","path":"/chipset","value":{"bridge":"busy"}}])", "",
                "/chipset/bridge", "one of \"present\", \"hidden\""},
        BadFile{"ResponseOfAHiddenBridge",
                R"([{"op":"add","path":"/chipset","value":{"bridge":"hidden","bridgeResponse":1}}])", "",
                "/chipset/bridgeResponse", "no bridgeResponse but with the bridge \"present\""},
        BadFile{"PadOutsideItsGroup", R"([{"op":"replace","path":"/nvmeFeature/onPad/pad","value":200}])", "",
                "/nvmeFeature/onPad/pad", "a pad from 0 to "},
        BadFile{"NvmeDriveOnAThunderboltPort",
                R"([{"op":"replace","path":"/nvmeFeature/drives/1/rootPortIndex","value":0}])", "",
                "/nvmeFeature/drives/1/rootPortIndex", "a root port other than those of thunderbolt/rootPorts"},
        BadFile{"EventTwice", R"([{"op":"replace","path":"/events/1","value":"end-of-dxe"}])", "", "/events/1",
                "an event not given before"},
        BadFile{"EventMissing", R"([{"op":"remove","path":"/events/3"}])", "", "/events",
                "each of \"end-of-dxe\", \"health-check-trigger\", \"smm-ready-to-lock\" and \"ready-to-boot\" once"},
        BadFile{"SameAtaPortTwice", R"([{"op":"replace","path":"/storage/ataDrives/1/port","value":0}])", "",
                "/storage/ataDrives/1/port", "a port no other drive is on"},
        BadFile{"NamespaceZero", R"([{"op":"replace","path":"/storage/nvmeControllers/0/namespaces/1","value":0}])", "",
                "/storage/nvmeControllers/0/namespaces/1", "a namespace ID from 1 to 4294967294"},
        BadFile{"LateVolumeFile", R"([{"op":"add","path":"/images/0/when","value":"after-end-of-dxe"}])", "",
                "/images/0/when", "\"before-end-of-dxe\" for a volume file"},
        BadFile{"KeyWithSlash", R"([{"op":"add","path":"/storage/a~1b","value":1}])", "", "/storage/a~1b",
                "no field of this name"},
        // A field given twice is refused (the parser would keep the last), wherever it stands.
        BadFile{"FieldGivenTwice", "", R"({"variables": {"SecureBoot": 1, "SecureBoot": 0}})", "/variables/SecureBoot",
                "each field once (this one is given more than once)"},
        BadFile{"FieldGivenTwiceInAnArrayElement", "",
                R"({"images": [[1, {"a": 1}], {}], "storage": {"ataDrives": [{"port": 1}, {"port": 2, "name": "B", "port": 3}]}})",
                "/storage/ataDrives/1/port", "each field once"},
        // Control characters of a key are escaped, so the message stays one line.
        BadFile{"KeyWithANewline", "", R"({"storage": {"a\nb\u001f": 1}})", "/storage/a\\u000Ab\\u001F",
                "no field of this name"},
        BadFile{"GuidWithASign", R"([{"op":"replace","path":"/firmwareRegions/0/volume","value":"-C60F367-A505-419A-859E-2A43101E8C39"}])",
                "", "/firmwareRegions/0/volume", "a GUID"},
        BadFile{"GuidByteWithASign", R"([{"op":"replace","path":"/firmwareRegions/0/volume","value":"5C60F367-A505-419A-859E--A43101E8C39"}])",
                "", "/firmwareRegions/0/volume", "a GUID"},
        BadFile{"GuidWithADigitForItsFourthDash",
                R"([{"op":"replace","path":"/firmwareRegions/0/volume","value":"5C60F367-A505-419A0859E-2A43101E8C39"}])", "",
                "/firmwareRegions/0/volume", "a GUID"},
        BadFile{"RevocationTimeWithASign",
                R"([{"op":"replace","path":"/variables/dbx/1/revokedAt","value":"+202-01-01T00:00:00"}])", "",
                "/variables/dbx/1/revokedAt", "a time as \"YYYY-MM-DDTHH:MM:SS\" (a year from 1900 to 9999"},
        BadFile{"RevocationDayPastItsMonth",
                R"([{"op":"replace","path":"/variables/dbx/1/revokedAt","value":"2021-02-29T00:00:00"}])", "",
                "/variables/dbx/1/revokedAt", "a time as \"YYYY-MM-DDTHH:MM:SS\""},
        BadFile{"RevocationYearBefore1900",
                R"([{"op":"replace","path":"/variables/dbx/1/revokedAt","value":"0999-01-01T00:00:00"}])", "",
                "/variables/dbx/1/revokedAt", "a time as \"YYYY-MM-DDTHH:MM:SS\""},
        BadFile{"NameWithANul", R"([{"op":"replace","path":"/storage/ataDrives/1/name","value":"A\u0000B"}])", "",
                "/storage/ataDrives/1/name", "a string of characters from the basic multilingual plane, with no NUL"},
        BadFile{"OemIdOfTwelveBytes", R"([{"op":"replace","path":"/pcds/0/value","value":"EMUOEMEMUOEM"}])", "",
                "/pcds/0/value", "an OEM ID of exactly 6 characters (token 347)"},
        BadFile{"OemIdOfFiveBytes", R"([{"op":"replace","path":"/pcds/0/value","value":"EMUOE"}])", "",
                "/pcds/0/value", "an OEM ID of exactly 6 characters (token 347)"},
        BadFile{"PcdTokenZero", R"([{"op":"replace","path":"/pcds/0/token","value":0}])", "", "/pcds/0/token",
                "a token number from 1 to 4294967295"},
        BadFile{"PcdTokenTwice", R"([{"op":"replace","path":"/pcds/2/token","value":347}])", "", "/pcds/2/token",
                "a token not given before"},
        BadFile{"RootPortIndexPast23",
                R"([{"op":"add","path":"/thunderbolt/rootPorts/-","value":{"kind":"chipset","index":24}}])", "",
                "/thunderbolt/rootPorts/2/index", "an integer from 0 to 23"},
        // Indexes 16-23 are all device 0x1B: 16 and 20 at one function share an address.
        BadFile{"TwoRootPortsOfDevice1BAtOneAddress",
                R"([{"op":"add","path":"/thunderbolt/rootPorts/-","value":{"kind":"chipset","index":16,"function":1}},
                    {"op":"add","path":"/thunderbolt/rootPorts/-","value":{"kind":"chipset","index":20,"function":1}}])",
                "", "/thunderbolt/rootPorts/3", "a root port at an address not given before"},
        BadFile{"DiskImageMissing", R"([{"op":"add","path":"/devices/0/image","value":"no-such.img"}])", "",
                "/devices/0/image", "an existing file"},
        BadFile{"DiskImageIsAFolder", R"([{"op":"add","path":"/secureBoot/diskImage","value":"."}])", "",
                "/secureBoot/diskImage", "a regular file, not a link"},
        BadFile{"DiskImageOfAPartBlock", R"([{"op":"add","path":"/devices/1/image","value":"big.img"}])", "",
                "/devices/1/image", "a disk image of whole 512-byte blocks", "big.img"},
        BadFile{"WritableWithoutAnImage", R"([{"op":"add","path":"/devices/0/writable","value":true}])", "",
                "/devices/0/writable", "no writable without an image"},
        BadFile{"ImageOfAPciDevice", R"([{"op":"add","path":"/devices/2/image","value":"disk.img"}])", "",
                "/devices/2/image", "no image but on a block device"},
        BadFile{"DiskWritableWithoutADiskImage",
                R"([{"op":"remove","path":"/secureBoot/diskImage"},{"op":"add","path":"/secureBoot/diskWritable","value":true}])",
                "", "/secureBoot/diskWritable", "no diskWritable without a diskImage"},
        BadFile{"NamespaceTwice", R"([{"op":"replace","path":"/storage/nvmeControllers/0/namespaces/2","value":1}])", "",
                "/storage/nvmeControllers/0/namespaces/2", "a namespace ID not given before"},
        BadFile{"TwoNvmeDrivesBehindOnePort", R"([{"op":"replace","path":"/nvmeFeature/drives/1/rootPortIndex","value":4}])",
                "", "/nvmeFeature/drives/1/rootPortIndex", "a root port no other drive is behind"},
        // The drivers' volume is trusted through both lists: half of them is refused.
        BadFile{"RegionsWithoutHandles", R"([{"op":"remove","path":"/volumeHandles"}])", "", "/firmwareRegions",
                "firmwareRegions and volumeHandles together (or neither, for the default platform's trusted driver volume)"},
        BadFile{"HandlesWithoutRegions", R"([{"op":"remove","path":"/firmwareRegions"}])", "", "/volumeHandles",
                "firmwareRegions and volumeHandles together"},
        BadFile{"HandleOutsideEveryRegion",
                R"([{"op":"replace","path":"/volumeHandles/2/name","value":"11111111-2222-3333-4444-555555555555"}])", "",
                "/volumeHandles/2/name", "the volume of one of firmwareRegions (no region holds this one)"},
        BadFile{"OriginPastFour", R"x([{"op":"replace","path":"/images/0/expectedOrigin","value":"5 (none)"}])x", "",
                "/images/0/expectedOrigin", "an origin value 0-4, alone or followed by a space and a note"},
        BadFile{"OriginWithoutASpace", R"x([{"op":"replace","path":"/images/2/expectedOrigin","value":"0(unclassified)"}])x",
                "", "/images/2/expectedOrigin", "an origin value 0-4"},
        BadFile{"LoaderExpectationNoDecision", R"([{"op":"replace","path":"/secureBoot/loaders/0/expected","value":"accepted"}])",
                "", "/secureBoot/loaders/0/expected", "\"allowed\" or \"denied\", alone or followed by \":\" and a note"},
        BadFile{"LoaderExpectationWordRunOn", R"([{"op":"replace","path":"/secureBoot/loaders/1/expected","value":"deniedly"}])",
                "", "/secureBoot/loaders/1/expected", "\"allowed\" or \"denied\""},
        BadFile{"UnknownExpectation", R"([{"op":"add","path":"/expect","value":{"reboot":true}}])", "", "/expect/reboot",
                "no field of this name (known fields: drivers, denials, halt, thunderboltLevelAfter, warnings)"},
        BadFile{"ExpectedDriversNotAnObject", R"([{"op":"add","path":"/expect","value":{"drivers":["AcpiTableDxe"]}}])", "",
                "/expect/drivers", "an object of driver names and entry statuses"},
        BadFile{"ExpectedDriverStatusNoStatus",
                R"([{"op":"add","path":"/expect","value":{"drivers":{"AcpiTableDxe":"fine"}}}])", "",
                "/expect/drivers/AcpiTableDxe", "an entry status such as \"EFI_SUCCESS\""},
        BadFile{"ExpectedHaltNotABoolean", R"([{"op":"add","path":"/expect","value":{"halt":"no"}}])", "", "/expect/halt",
                "true or false"},
        BadFile{"ExpectedLevelPast255", R"([{"op":"add","path":"/expect","value":{"thunderboltLevelAfter":256}}])", "",
                "/expect/thunderboltLevelAfter", "an integer from 0 to 255"},
        BadFile{"ExpectedDenialsNotAnArray", R"([{"op":"add","path":"/expect","value":{"denials":"unsigned loader"}}])", "",
                "/expect/denials", "an array"},
        BadFile{"ExpectedWarningNotAString", R"([{"op":"add","path":"/expect","value":{"warnings":["a", 2]}}])", "",
                "/expect/warnings/1", "a string"},
        BadFile{"PadGroupPastTheLast", R"([{"op":"replace","path":"/nvmeFeature/onPad/group","value":17}])", "",
                "/nvmeFeature/onPad/group", "an integer from 0 to 16"}),
    [](const auto &info) { return std::string(info.param.name); });

// Every list has a bound (docs/platform.md): one past it is refused by its pointer, however long.
TEST(DxeEmuPlatform, ListsPastTheirBoundAreRefused) {
  struct Case {
    const char *pointer;
    size_t entries, bound;
    json entry;
  };
  const Case cases[] = {{"/pcds", 200000, 1024, {{"token", 1}, {"type", "uint8"}, {"value", 0}}},
                        {"/storage/nvmeControllers/0/namespaces", 100000, 256, 1},
                        {"/storage/nvmeControllers", 17, 16, json::object()},
                        {"/variables/BootOrder", 1025, 1024, 1}};
  for (const Case &c : cases) {
    json p = Example("default");
    p[json::json_pointer(c.pointer)] = json::array();
    for (size_t i = 0; i < c.entries; ++i) p[json::json_pointer(c.pointer)].push_back(c.entry);
    const fs::path file = Write(Scratch("bound") / "p.json", p.dump());
    const ProgramRun errors = BootErrors("--platform " + file.string());
    EXPECT_EQ(errors.out, "dxe-emu boot: " + file.string() + ": " + c.pointer + ": expected an array of at most " +
                              std::to_string(c.bound) + " entries\n");
  }
}

// Fields left out take the defaults docs/platform.md gives: the default example without the
// fields it sets to their defaults boots to the same report.
TEST(DxeEmuPlatform, FieldsLeftOutTakeTheirDocumentedDefaults) {
  json p = Example("default");
  for (json &port : p["thunderbolt"]["hob"]["ports"]) {
    ASSERT_EQ(port["enabled"], 1);
    port.erase("enabled");
  }
  ASSERT_EQ(p["storage"]["consoleInput"], true);
  p["storage"].erase("consoleInput");
  const ProgramRun run = Boot("--platform " + Write(Scratch("defaults") / "p.json", p.dump()).string());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, Boot("").out);
}

// SaSetup's DowngradeArm reaches the driver: with no downgrade to measure, an armed platform has
// no End-of-DXE security event made, an unarmed one has.
TEST(DxeEmuPlatform, DowngradeArmReachesTheThunderboltDriver) {
  auto endOfDxeEvents = [](int arm) {
    json p = Example("default");
    p["variables"]["Setup"]["DowngradeMeasured"] = 1;
    p["variables"]["SaSetup"]["DowngradeArm"] = arm;
    const ProgramRun run =
        Boot("--trace --platform " + Write(Scratch("arm" + std::to_string(arm)) / "p.json", p.dump()).string());
    EXPECT_EQ(run.exitCode, 0);
    size_t count = 0;
    for (size_t at = 0; (at = run.out.find("CreateEventEx 0x200 tpl=8 group=EndOfDxe", at)) != std::string::npos; ++at)
      ++count;
    return count;
  };
  EXPECT_EQ(endOfDxeEvents(0), endOfDxeEvents(1) + 1);
}

// With no document there is nothing to point into, so only the file's name is looked for and the
// rest of the message is left open.
TEST(DxeEmuPlatform, AMissingPlatformFileIsNamed) {
  const ProgramRun run = BootErrors("--platform /no/such/platform.json");
  EXPECT_NE(run.out.find("dxe-emu boot: /no/such/platform.json"), std::string::npos) << run.out;
  EXPECT_EQ(Boot("--platform /no/such/platform.json").exitCode, 2);
}

TEST(DxeEmuPlatform, PlatformAndScenarioAreNotGivenTogether) {
  // Both options name the same platform, so the refusal is about giving the two together, not
  // about a conflict between them.
  EXPECT_EQ(Boot("--scenario default --platform " + (kExamples / "default.json").string()).exitCode, 2);
  EXPECT_EQ(Boot("--scenario no-such-example").exitCode, 2);
}

}  // namespace

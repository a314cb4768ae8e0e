// A platform file as its board's regression test: what it expects (the loaders' decisions, the
// images' origins, the "expect" object) is compared with the boot, each expectation that does not
// hold makes the boot exit 1 with a line naming it, what was expected and what was seen, and the
// report starts with a summary of it all. A file without firmwareRegions and volumeHandles gets
// the default platform's trusted driver volume; one with half of them is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tests/support/ProgramRun.h"

namespace {

using dxetest::ProgramRun;
using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kEmu = DXE_BINARY_DIR "/emulator/dxe-emu";
const fs::path kFixtures = fs::path(DXE_BINARY_DIR) / "tests/image-security-verification/fixtures";

json DefaultExample() {
  std::ifstream in(fs::path(DXE_SOURCE_DIR) / "examples/default.json");
  return json::parse(in);
}

fs::path WritePlatform(const std::string &name, const json &platform) {
  const fs::path dir = fs::path(DXE_BINARY_DIR) / "dxe-emu-expectations-test";
  fs::create_directories(dir);
  const fs::path file = dir / (name + ".json");
  std::ofstream(file, std::ios::binary) << platform.dump(1);
  return file;
}

struct Boot {
  int exitCode;
  std::string report, errors;
};

Boot BootFile(const fs::path &file, const std::string &args = "") {
  const std::string command = "cd / && " + kEmu + " boot --platform " + file.string() + " " + args;
  const ProgramRun report = dxetest::RunCommand(command);
  const ProgramRun errors = dxetest::RunCommand("(" + command + " 2>&1 >/dev/null)");
  return {report.exitCode, report.out, errors.out};
}

// The five messages the default platform's storage driver shows.
json DefaultWarnings() {
  const std::string tail = " S.M.A.R.T Status is Bad.Please Backup and Replace the device.\r\n\r\n\rPress any key to continue to Boot...";
  // The model number, padded to its 40 characters of identify data, and one space.
  const std::string nvme = "\n\rEMU NVMe 512GB" + std::string(27, ' ') + tail;
  return json::array({"\n\rPort 2 : Disk " + tail, "\n\rNVMe 0 " + tail, nvme, nvme, nvme});
}

TEST(PlatformExpectations, EveryKindHeldIsListedAsMetAndTheBootExitsZero) {
  json p = DefaultExample();
  p["expect"] = {{"drivers", {{"ThunderboltPlatformDxe", "EFI_SUCCESS"}, {"AcpiTableDxe", "EFI_SUCCESS"},
                              {"NoSuchDxe", "not dispatched"}}},
                 {"denials", {"loader whose digest is in dbx", "unsigned loader"}},
                 {"halt", false},
                 {"thunderboltLevelAfter", 0},
                 {"warnings", DefaultWarnings()}};
  // A loader without an expectation, or with "", is not checked.
  p["secureBoot"]["loaders"][2].erase("expected");
  p["secureBoot"]["loaders"][3]["expected"] = "";
  const Boot boot = BootFile(WritePlatform("held", p));
  EXPECT_EQ(boot.exitCode, 0) << boot.errors << boot.report;
  EXPECT_EQ(boot.errors, "");
  for (const char *line : {"  met: /expect/drivers/AcpiTableDxe: EFI_SUCCESS\n", "  met: /expect/drivers/NoSuchDxe: not dispatched\n",
                           "  met: /expect/drivers/ThunderboltPlatformDxe: EFI_SUCCESS\n",
                           "  met: /expect/denials: [\"loader whose digest is in dbx\",\"unsigned loader\"]\n",
                           "  met: /expect/halt: false\n", "  met: /expect/thunderboltLevelAfter: 0\n",
                           "  met: /expect/warnings: [\"\\n\\rPort 2 : Disk  S.M.A.R.T",
                           "  met: /images/3/expectedOrigin: 3 (removable media)\n",
                           "  met: /secureBoot/loaders/1/expected: denied: unsigned, no digest in db\n",
                           "  expectations: 16 met, 0 not met\n"})
    EXPECT_NE(boot.report.find(line), std::string::npos) << line << "\n" << boot.report;
  EXPECT_EQ(boot.report.find("/secureBoot/loaders/2/"), std::string::npos);
  EXPECT_EQ(boot.report.find("/secureBoot/loaders/3/"), std::string::npos);
}

// One expectation broken: the change to examples/default.json, the boot's exit status and the
// line on standard error.
struct Broken {
  const char *name;
  const char *patch;  // JSON patch (RFC 6902)
  const char *line;   // after "dxe-emu boot: expectation not met: "
};
void PrintTo(const Broken &c, std::ostream *os) { *os << c.name; }

class PlatformExpectationBroken : public ::testing::TestWithParam<Broken> {};

TEST_P(PlatformExpectationBroken, ExitsOneNamingWhatWasExpectedAndSeen) {
  const Broken &c = GetParam();
  const Boot boot = BootFile(WritePlatform(c.name, DefaultExample().patch(json::parse(c.patch))));
  EXPECT_EQ(boot.exitCode, 1) << boot.errors;
  const std::string line = std::string("dxe-emu boot: expectation not met: ") + c.line;
  EXPECT_EQ(boot.errors.substr(0, line.size()), line) << boot.errors;
  EXPECT_EQ(std::count(boot.errors.begin(), boot.errors.end(), '\n'), 1) << boot.errors;
  // The report says it too: in the summary, and among the expectations.
  EXPECT_NE(boot.report.find("  expectations: "), std::string::npos);
  EXPECT_NE(boot.report.find(" met, 1 not met\n    not met: " + line.substr(35)), std::string::npos) << boot.report;
  EXPECT_NE(boot.report.find("  NOT MET: " + line.substr(35)), std::string::npos) << boot.report;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformExpectationBroken,
    ::testing::Values(
        Broken{"DriverStatus", R"([{"op":"add","path":"/expect","value":{"drivers":{"AcpiTableDxe":"EFI_LOAD_ERROR"}}}])",
               "/expect/drivers/AcpiTableDxe: expected EFI_LOAD_ERROR, seen EFI_SUCCESS\n"},
        Broken{"DriverNotDispatched",
               R"([{"op":"add","path":"/expect","value":{"drivers":{"NvmeFeatureDxe":"not dispatched"}}}])",
               "/expect/drivers/NvmeFeatureDxe: expected not dispatched, seen EFI_SUCCESS\n"},
        Broken{"DriverNeverThere", R"([{"op":"add","path":"/expect","value":{"drivers":{"NoSuchDxe":"EFI_SUCCESS"}}}])",
               "/expect/drivers/NoSuchDxe: expected EFI_SUCCESS, seen not dispatched\n"},
        Broken{"Denials", R"([{"op":"add","path":"/expect","value":{"denials":["unsigned loader"]}}])",
               "/expect/denials: expected [\"unsigned loader\"], seen [\"unsigned loader\",\"loader whose digest is in dbx\"]\n"},
        Broken{"NoDenials", R"([{"op":"add","path":"/expect","value":{"denials":[]}}])",
               "/expect/denials: expected [], seen [\"unsigned loader\",\"loader whose digest is in dbx\"]\n"},
        Broken{"Halt", R"([{"op":"add","path":"/expect","value":{"halt":true}}])", "/expect/halt: expected true, seen false\n"},
        Broken{"ThunderboltLevel", R"([{"op":"add","path":"/expect","value":{"thunderboltLevelAfter":2}}])",
               "/expect/thunderboltLevelAfter: expected 2, seen 0\n"},
        Broken{"Warnings", R"([{"op":"add","path":"/expect","value":{"warnings":[]}}])",
               "/expect/warnings: expected [], seen [\"\\n\\rPort 2 : Disk  S.M.A.R.T Status is Bad."},
        Broken{"LoaderDecision", R"([{"op":"replace","path":"/secureBoot/loaders/1/expected","value":"allowed"}])",
               "/secureBoot/loaders/1/expected: expected allowed, seen denied (EFI_ACCESS_DENIED; the image is unsigned "
               "and none of its digests is in db)\n"},
        Broken{"LoaderAllowed", R"([{"op":"replace","path":"/secureBoot/loaders/0/expected","value":"denied: by mistake"}])",
               "/secureBoot/loaders/0/expected: expected denied: by mistake, seen allowed (EFI_SUCCESS; signed and allowed: "
               "the signature verified under db list 0 entry 0"},
        Broken{"OriginOfAVolumeFile", R"x([{"op":"replace","path":"/images/0/expectedOrigin","value":"0 (unclassified)"}])x",
               "/images/0/expectedOrigin: expected 0 (unclassified), seen 1 (loaded at once, as platform firmware)\n"},
        Broken{"OriginOfAnExternalImage",
               R"x([{"op":"replace","path":"/images/3/expectedOrigin","value":"1 (firmware volume)"}])x",
               "/images/3/expectedOrigin: expected 1 (firmware volume), seen an origin other than 1 (deferred: "
               "EFI_ACCESS_DENIED)\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The summary, in text and JSON alike: the drivers and their entry statuses, the denials, halts,
// rule violations and the expectations' counts.
TEST(PlatformExpectations, TheReportStartsWithTheSummary) {
  json p = DefaultExample();
  p["expect"] = {{"halt", true}};
  const fs::path file = WritePlatform("summary", p);
  const Boot text = BootFile(file);
  const std::string summary = dxetest::ReportSection(text.report, "\nsummary:\n");
  EXPECT_EQ(summary,
            "\nsummary:\n"
            "  drivers dispatched (5): ImageSecurityDxe EFI_SUCCESS, AcpiTableDxe EFI_SUCCESS, StorageHealthDxe "
            "EFI_SUCCESS, NvmeFeatureDxe EFI_SUCCESS, ThunderboltPlatformDxe EFI_SUCCESS\n"
            "  denials (2): [\"unsigned loader\",\"loader whose digest is in dbx\"]\n"
            "  platform halted: no (0 halts)\n"
            "  rule violations: 0\n"
            "  expectations: 11 met, 1 not met\n"
            "    not met: /expect/halt: expected true, seen false");
  EXPECT_TRUE(text.report.starts_with("dxe-emu boot report\ndrivers: firmware images\n\nsummary:\n"));

  const json report = json::parse(BootFile(file, "--report json").report);
  const json &section = report.at("sections").at(1);
  ASSERT_EQ(section.at("title"), "summary");
  const json &items = section.at("items");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].at("fields").at("drivers").size(), 5u);
  EXPECT_EQ(items[0].at("fields").at("drivers")[4],
            json({{"driver", "ThunderboltPlatformDxe"}, {"status", "EFI_SUCCESS"}, {"refused", false}}));
  EXPECT_EQ(items[1].at("fields").at("denials"), json({"unsigned loader", "loader whose digest is in dbx"}));
  EXPECT_EQ(items[2].at("fields"), json({{"halted", false}, {"halts", 0}}));
  EXPECT_EQ(items[3].at("fields"), json({{"violations", 0}}));
  EXPECT_EQ(items[4].at("fields"), json({{"met", 11}, {"not_met", 1}}));
  EXPECT_EQ(items[4].at("items")[0].at("fields"),
            json({{"expectation", "/expect/halt"}, {"expected", "true"}, {"seen", "false"}}));
  const json &list = report.at("sections").at(2);
  ASSERT_EQ(list.at("title"), "expectations");
  EXPECT_EQ(list.at("count"), 12);
  EXPECT_EQ(list.at("items")[11].at("fields"),
            json({{"expectation", "/expect/halt"}, {"expected", "true"}, {"seen", "false"}, {"met", false}}));
}

// A denied Secure Boot load carries the reason verify-image gives for the same image and
// databases.
TEST(PlatformExpectations, ADeniedLoadShowsTheVerifiersReason) {
  const ProgramRun plain = dxetest::RunDxeEmu("verify-image " + (kFixtures / "signed/app-unsigned.efi").string() +
                                              " --secure-boot 1 --db " + (kFixtures / "pki/root.der").string());
  const size_t at = plain.out.find("sha256 ");
  ASSERT_NE(at, std::string::npos) << plain.out;
  const std::string digest = plain.out.substr(at + 7, 64);
  struct Case {
    const char *loader;
    std::string verify;
  };
  const Case cases[] = {
      {"unsigned loader", "signed/driver-unsigned.efi --db " + (kFixtures / "pki/root.der").string()},
      {"loader whose digest is in dbx",
       "signed/app-unsigned.efi --db " + (kFixtures / "pki/root.der").string() + " --dbx sha256:" + digest},
  };
  const std::string report = BootFile(WritePlatform("reason", DefaultExample())).report;
  for (const Case &c : cases) {
    const ProgramRun verdict =
        dxetest::RunDxeEmu("verify-image " + (kFixtures / "").string() + c.verify + " --secure-boot 1");
    EXPECT_EQ(verdict.exitCode, 1) << verdict.out;
    const size_t r = verdict.out.find("reason: ");
    ASSERT_NE(r, std::string::npos) << verdict.out;
    const std::string reason = verdict.out.substr(r, verdict.out.find('\n', r) - r);
    EXPECT_NE(report.find(std::string("  ") + c.loader + ": denied (EFI_ACCESS_DENIED)\n    expected: "), std::string::npos);
    const size_t item = report.find(std::string("  ") + c.loader + ": denied");
    ASSERT_NE(item, std::string::npos);
    const size_t shown = report.find("    reason: ", item);
    ASSERT_NE(shown, std::string::npos) << report;
    EXPECT_EQ(report.find("    " + reason + "\n", item), shown) << reason << "\n" << report;
  }
}

// The driver volume's trust: left out, the default platform's; given empty, none (its drivers
// refused, which fails the boot unless expected).
TEST(PlatformExpectations, AFileWithoutRegionsAndHandlesGetsTheDefaultTrustedDriverVolume) {
  const Boot boot = BootFile(WritePlatform("bare", json::object()));
  EXPECT_EQ(boot.exitCode, 0) << boot.errors;
  EXPECT_NE(boot.report.find("  drivers dispatched (5): ImageSecurityDxe EFI_SUCCESS, AcpiTableDxe EFI_LOAD_ERROR, "
                             "StorageHealthDxe EFI_SUCCESS, NvmeFeatureDxe EFI_SUCCESS, ThunderboltPlatformDxe EFI_SUCCESS\n"
                             "  denials (0): none\n"),
            std::string::npos)
      << boot.report;
  EXPECT_EQ(boot.report.find("refused by FileAuthentication"), std::string::npos);
  EXPECT_NE(boot.report.find(" files)\ndriver volume trust: the default platform's trusted region and volume handle "
                             "(firmwareRegions and volumeHandles left out)\n"),
            std::string::npos)
      << boot.report;
  EXPECT_EQ(BootFile(WritePlatform("default", DefaultExample())).report.find("driver volume trust"), std::string::npos);
  // The default's handle of the trusted volume, and the driver volume's own: no other.
  const std::string handles = dxetest::ReportSection(boot.report, "\nhandles (");
  size_t volumes = 0;
  for (size_t at = 0; (at = handles.find("EFI_FIRMWARE_VOLUME2_PROTOCOL", at)) != std::string::npos; ++at) ++volumes;
  EXPECT_EQ(volumes, 2u) << handles;
}

TEST(PlatformExpectations, DriversRefusedByImageSecurityFailTheBootUnlessExpected) {
  json p = {{"firmwareRegions", json::array()}, {"volumeHandles", json::array()}};
  const Boot refused = BootFile(WritePlatform("untrusted", p));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.errors,
            "dxe-emu boot: expectation not met: driver AcpiTableDxe: expected loaded (its volume trusted by image "
            "security), seen refused by image security (EFI_ACCESS_DENIED)\n"
            "dxe-emu boot: expectation not met: driver StorageHealthDxe: expected loaded (its volume trusted by image "
            "security), seen refused by image security (EFI_ACCESS_DENIED)\n"
            "dxe-emu boot: expectation not met: driver NvmeFeatureDxe: expected loaded (its volume trusted by image "
            "security), seen refused by image security (EFI_ACCESS_DENIED)\n"
            "dxe-emu boot: expectation not met: driver ThunderboltPlatformDxe: expected loaded (its volume trusted by "
            "image security), seen refused by image security (EFI_ACCESS_DENIED)\n");
  // Expected, by entry status or by denials: the boot exits 0; a driver left out still fails it.
  const char *refusedDrivers[] = {"AcpiTableDxe", "StorageHealthDxe", "NvmeFeatureDxe", "ThunderboltPlatformDxe"};
  json byStatus = p, byDenial = p, partly = p;
  for (const char *driver : refusedDrivers) {
    byStatus["expect"]["drivers"][driver] = "EFI_ACCESS_DENIED";
    byDenial["expect"]["denials"].push_back(driver);
    if (std::string_view(driver) != "NvmeFeatureDxe") partly["expect"]["drivers"][driver] = "EFI_ACCESS_DENIED";
  }
  const Boot status = BootFile(WritePlatform("untrusted-status", byStatus));
  EXPECT_EQ(status.exitCode, 0) << status.errors;
  EXPECT_NE(status.report.find("  met: /expect/drivers/ThunderboltPlatformDxe: EFI_ACCESS_DENIED\n"), std::string::npos);
  const Boot denial = BootFile(WritePlatform("untrusted-denials", byDenial));
  EXPECT_EQ(denial.exitCode, 0) << denial.errors;
  const Boot part = BootFile(WritePlatform("untrusted-partly", partly));
  EXPECT_EQ(part.exitCode, 1);
  EXPECT_EQ(part.errors,
            "dxe-emu boot: expectation not met: driver NvmeFeatureDxe: expected loaded (its volume trusted by image "
            "security), seen refused by image security (EFI_ACCESS_DENIED)\n");
}

}  // namespace

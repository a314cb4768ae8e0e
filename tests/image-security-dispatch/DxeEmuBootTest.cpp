// dxe-emu boot with ImageSecurityDxe on the default platform and in the late-external-image
// scenario, with the firmware image and with the host-linked driver.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/ProgramRun.h"

namespace {

using dxetest::ProgramRun;
using dxetest::ReportSection;

ProgramRun DxeEmu(const std::string &args) { return dxetest::RunDxeEmu(args); }

class DxeEmuBootTest : public ::testing::TestWithParam<const char *> {
 protected:
  // The extra text is appended as it stands, so it must bring its own leading space: the late
  // scenario gives "boot --host-drivers --scenario late-external-image".
  ProgramRun Boot(const std::string &extra = {}) { return DxeEmu(std::string("boot ") + GetParam() + extra); }
};

TEST_P(DxeEmuBootTest, DefaultBootDefersExternalImagesAndAdmitsThemAfterEndOfDxe) {
  const ProgramRun run = Boot();
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("ImageSecurityDxe: EFI_SUCCESS"), std::string::npos) << run.out;
  // Narrowed to one section, so a path printed elsewhere in the report cannot satisfy the finds.
  // The count in the title is five, and the five finds after it look for one path node each.
  const std::string before = ReportSection(run.out, "image security: deferred images before End of DXE");
  EXPECT_NE(before.find("(5):"), std::string::npos) << before;
  EXPECT_NE(before.find("Fv(C05D9E14-2B7A-4F61-8A3C-E95017D64B2A)"), std::string::npos) << before;
  EXPECT_NE(before.find("USB(0x3,0x0)"), std::string::npos) << before;
  EXPECT_NE(before.find("Sata(0x0,0xFFFF,0x0)"), std::string::npos) << before;
  EXPECT_NE(before.find("Offset(0x0,0xFFFF)"), std::string::npos) << before;
  EXPECT_NE(before.find("MAC(001B213C4D5E,0x1)"), std::string::npos) << before;
  // The count is part of the searched title, so a queue that still held an image would not match.
  EXPECT_NE(run.out.find("image security: deferred images after the deferred images were loaded again (0):"),
            std::string::npos);
  const std::string volumes = ReportSection(run.out, "image security: volumes whose files loaded");
  EXPECT_NE(volumes.find("trusted volume: trusted"), std::string::npos) << volumes;
  EXPECT_NE(volumes.find("extracted volume: trusted"), std::string::npos) << volumes;
  EXPECT_NE(volumes.find("volume outside trusted region: not trusted"), std::string::npos) << volumes;
  EXPECT_NE(run.out.find("image security: status codes (0):"), std::string::npos);
  EXPECT_NE(run.out.find("halted at SMM ready-to-lock: no"), std::string::npos);
  // Connects reach the platform's policy component; deferred loads before End of DXE do not.
  EXPECT_NE(run.out.find("connect-policy: PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)"), std::string::npos);
  // Searched in the whole report, so it shows that some load was refused, not which one.
  EXPECT_NE(run.out.find("status: EFI_ACCESS_DENIED"), std::string::npos);
}

TEST_P(DxeEmuBootTest, LateExternalImageReportsAndHalts) {
  const ProgramRun run = Boot(" --scenario late-external-image");
  // A wrong exit code does not stop the test here, so the later lines still show which part of the
  // halt is missing from the report.
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("smm-ready-to-lock: halted"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("deferred-images: skipped (platform halted)"), std::string::npos);
  EXPECT_NE(run.out.find("type=0x90000002 value=0x03050007 instance=0 caller=F80697E9-7FD6-4665-8646-88E33EF71DFC"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("halted at SMM ready-to-lock: yes"), std::string::npos);
  EXPECT_NE(run.out.find("platform halts: 1"), std::string::npos);
}

// The firmware directory is a string literal joined to the option at compile time. The generator
// turns index 0 into FirmwareImage and the other into HostLinked, so the names follow the order of
// the values.
INSTANTIATE_TEST_SUITE_P(Flavours, DxeEmuBootTest, ::testing::Values("--drivers " DXE_FIRMWARE_DIR, "--host-drivers"),
                         [](const auto &info) { return info.index == 0 ? "FirmwareImage" : "HostLinked"; });

// The decisions: every section of the report whose title starts with "image security:".
std::string Decisions(const std::string &report) {
  std::string out;
  // The flag holds from a matching title to the next blank line. For the lines "a", blank, "image
  // security: x (0):", blank, "b", the result is the title line alone.
  bool inside = false;
  size_t start = 0;
  while (start < report.size()) {
    size_t end = report.find('\n', start);
    // A last line without a newline ends at the end of the text; start then becomes size + 1 and
    // the loop stops.
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(start, end - start);
    if (line.empty()) {
      inside = false;
    } else if (line.rfind("image security:", 0) == 0) {
      inside = true;
    }
    if (inside) out += line + "\n";
    start = end + 1;
  }
  return out;
}

class DxeEmuFlavourTest : public ::testing::TestWithParam<const char *> {};

TEST_P(DxeEmuFlavourTest, DecisionsAgreeAcrossFlavours) {
  const std::string scenario = GetParam();
  const ProgramRun firmware = DxeEmu("boot --scenario " + scenario + " --drivers " DXE_FIRMWARE_DIR);
  const ProgramRun host = DxeEmu("boot --scenario " + scenario + " --host-drivers");
  // Two reports without decision sections would compare equal, so an empty result stops the test
  // first.
  ASSERT_FALSE(Decisions(firmware.out).empty()) << firmware.out;
  // Compared with each other, not with zero: the late scenario exits with 1 in both flavours.
  EXPECT_EQ(firmware.exitCode, host.exitCode);
  EXPECT_EQ(Decisions(firmware.out), Decisions(host.out));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DxeEmuFlavourTest, ::testing::Values("default", "late-external-image"),
                         [](const auto &info) { return info.index == 0 ? "Default" : "LateExternalImage"; });

}  // namespace

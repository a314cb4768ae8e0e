// dxe-emu boot with NvmeFeatureDxe: the drive in the configured slot gets its feature bit set and
// saved and the on-pad driven; the drive behind another root port is left alone; the firmware image
// and the host-linked driver give the same report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/ProgramRun.h"

namespace {

using dxetest::ReportSection;
using dxetest::RunDxeEmu;

// Joins the sections in a fixed order, so that two runs compare as one string and the rest of the
// report has no part in the result.
std::string NvmeFeatureSections(const std::string &report) {
  return ReportSection(report, "nvme feature: controllers") + "\n" +
         ReportSection(report, "nvme feature: Get/Set Features exchanges") + "\n" +
         ReportSection(report, "nvme feature: pads driven");
}

TEST(DxeEmuNvmeFeature, BootSetsTheSlotDrivesFeatureAndDrivesItsPad) {
  const auto run = RunDxeEmu("boot --drivers " DXE_FIRMWARE_DIR);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("  NvmeFeatureDxe: EFI_SUCCESS\n"), std::string::npos) << run.out;
  const std::string controllers = ReportSection(run.out, "nvme feature: controllers");
  // The port index counts eight functions per root-port device from 0x1C: 0x1C function 4 is 0 * 8
  // + 4 = 4, and 0x1D function 0 below is 1 * 8 + 0 = 8. Only index 4 is the slot, so only this
  // drive may show a saved value.
  EXPECT_NE(controllers.find("\"EMU NVMe Slot\" at bus 2 behind Pci(0x1C,0x4) (root port index 4): feature 0xD8 "
                             "0x00000001, saved 0x00000001"),
            std::string::npos)
      << controllers;
  EXPECT_NE(controllers.find("\"EMU NVMe Other\" at bus 3 behind Pci(0x1D,0x0) (root port index 8): feature 0xD8 "
                             "0x00000000, saved none"),
            std::string::npos)
      << controllers;
  const std::string exchanges = ReportSection(run.out, "nvme feature: Get/Set Features exchanges");
  EXPECT_EQ(exchanges.find("nvme 4"), std::string::npos) << "the drive behind another port gets nothing";
  // The exact count matters as much as the two lines below: one Get and one Set for the slot drive
  // leave no room for a repeat or for a command to the other drive.
  EXPECT_NE(exchanges.find("exchanges (2):"), std::string::npos) << exchanges;
  EXPECT_NE(exchanges.find(": Get Features namespace-arg 0x00000000 nsid 0x00000000 flags 0x04 cdw10 0x000000D8 "
                           "cdw11 0x00000000 timeout 50000000 -> EFI_SUCCESS, dw0 0x00000000 dw3 0x00000000\n"),
            std::string::npos)
      << exchanges;
  // In cdw10, bit 31 asks the drive to save the value and the low byte 0xD8 is the feature. Flags
  // 0x0C mark cdw10 (0x04) and cdw11 (0x08) as valid; the Get above passes only cdw10, hence 0x04.
  EXPECT_NE(exchanges.find(": Set Features namespace-arg 0x00000000 nsid 0x00000000 flags 0x0C cdw10 0x800000D8 "
                           "cdw11 0x00000001 timeout 50000000 -> EFI_SUCCESS, dw0 0x00000001 dw3 0x00000000"),
            std::string::npos)
      << exchanges;
  const std::string pads = ReportSection(run.out, "nvme feature: pads driven");
  // The change from 0 to 1 proves a write; the final levels alone would not tell a driven pad from
  // one that started high.
  EXPECT_NE(pads.find("pad 0x03040004 level 0 -> 1\n"), std::string::npos) << pads;
  EXPECT_NE(pads.find("off-pad (PCD 370) pad 0x03040003 level 0, on-pad (PCD 349) pad 0x03040004 level 1"),
            std::string::npos)
      << pads;
}

struct DriveKnobCase {
  const char *name;
  const char *field;  // of the slot drive in the platform file, set to false
  const char *set;    // the Set Features exchange's outcome
  const char *feature;
  const char *onPadLevel;
};

// The slot drive made to answer as the base specification lets a drive: the driver sends the same
// commands, and the drive's answer ends its run before the pads.
TEST(DxeEmuNvmeFeature, PlatformFileMakesTheSlotDriveRefuseSaveOrNotEcho) {
  const DriveKnobCase cases[] = {
      {"no Save", "saveSupported", "-> EFI_DEVICE_ERROR, dw0 0x00000000 dw3 0x021A0000",
       "feature 0xD8 0x00000000, saved none", "level 0"},
      {"DW0 0", "echoesSetValue", "-> EFI_SUCCESS, dw0 0x00000000 dw3 0x00000000",
       "feature 0xD8 0x00000001, saved 0x00000001", "level 0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::ifstream in(std::filesystem::path(DXE_SOURCE_DIR) / "examples/default.json");
    nlohmann::json p = nlohmann::json::parse(in);
    p["nvmeFeature"]["drives"][0][c.field] = false;
    const std::filesystem::path dir = std::filesystem::path(DXE_BINARY_DIR) / "dxe-emu-nvme-feature-test";
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / (std::string(c.field) + ".json");
    std::ofstream(file) << p.dump();
    const auto run = RunDxeEmu("boot --platform " + file.string());
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const std::string exchanges = ReportSection(run.out, "nvme feature: Get/Set Features exchanges");
    EXPECT_NE(exchanges.find(": Set Features namespace-arg 0x00000000 nsid 0x00000000 flags 0x0C cdw10 0x800000D8 "
                             "cdw11 0x00000001 timeout 50000000 " + std::string(c.set)),
              std::string::npos)
        << exchanges;
    const std::string controllers = ReportSection(run.out, "nvme feature: controllers");
    EXPECT_NE(controllers.find("\"EMU NVMe Slot\" at bus 2 behind Pci(0x1C,0x4) (root port index 4): " +
                               std::string(c.feature)),
              std::string::npos)
        << controllers;
    const std::string pads = ReportSection(run.out, "nvme feature: pads driven");
    EXPECT_NE(pads.find("on-pad (PCD 349) pad 0x03040004 " + std::string(c.onPadLevel)), std::string::npos) << pads;
    EXPECT_EQ(pads.find("level 0 -> 1"), std::string::npos) << "no pad driven\n" << pads;
  }
}

TEST(DxeEmuNvmeFeature, FirmwareImageAndHostDriverGiveTheSameReport) {
  if (!std::filesystem::exists(DXE_FIRMWARE_DIR "/nvme-feature/NvmeFeatureDxe.efi"))
    GTEST_SKIP() << "firmware flavour not built";
  const auto firmware = RunDxeEmu("boot --drivers " DXE_FIRMWARE_DIR);
  // An empty folder: --drivers must name one.
  std::filesystem::create_directories(DXE_BINARY_DIR "/no-firmware-images-here");
  const auto host = RunDxeEmu("boot --host-drivers --drivers " DXE_BINARY_DIR "/no-firmware-images-here");
  ASSERT_EQ(firmware.exitCode, 0) << firmware.out;
  ASSERT_EQ(host.exitCode, 0) << host.out;
  EXPECT_EQ(NvmeFeatureSections(firmware.out), NvmeFeatureSections(host.out));
  EXPECT_NE(NvmeFeatureSections(firmware.out).find("Set Features"), std::string::npos);
}

}  // namespace

// dxe-emu boot with StorageHealthDxe: the commands each drive received, the status codes, the
// warning boxes and the per-device interfaces, with and without console input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/ProgramRun.h"

namespace {

using dxetest::ReportSection;
using dxetest::RunDxeEmu;

// The backslashes are doubled because the report prints control characters as escapes: the text
// searched for holds a backslash and an r, not a carriage return.
const std::string kBody =
    "S.M.A.R.T Status is Bad.Please Backup and Replace the device.\\r\\n\\r\\n\\rPress any key to continue to Boot...";

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". An empty needle would give the text's length plus one.
size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(DxeEmuStorage, BootChecksDrivesAndShowsTheWarnings) {
  const auto run = RunDxeEmu("boot");
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("  StorageHealthDxe: EFI_SUCCESS\n"), std::string::npos) << run.out;
  const std::string ata = ReportSection(run.out, "storage health: ATA commands");
  for (const char *line :
       {"port 2 \"Disk\": slot 22 non-data ENABLE OPERATIONS (0xD8) count 0x00 lba 0xC24F00 bytes 0 -> EFI_SUCCESS\n",
        "port 2 \"Disk\": slot 22 non-data ATTRIBUTE AUTOSAVE (0xD2) count 0xF1 lba 0xC24F00 bytes 0 -> EFI_SUCCESS\n",
        "port 2 \"Disk\": slot 22 non-data RETURN STATUS (0xDA)", "port 2 \"Disk\": slot 20 pio-in READ DATA (0xD0)",
        "port 0 \"Boot SSD\": slot 22 non-data ATTRIBUTE AUTOSAVE"})
    EXPECT_NE(ata.find(line), std::string::npos) << line << "\n" << ata;
  EXPECT_EQ(ata.find("port 0 \"Boot SSD\": slot 22 non-data ENABLE OPERATIONS"), std::string::npos) << "already enabled";

  const std::string nvme = ReportSection(run.out, "storage health: NVMe commands");
  EXPECT_EQ(Count(nvme, "nvme 0 \"NVMe 0\": Get Log Page"), 4u) << "hook check and three namespaces\n" << nvme;
  EXPECT_EQ(Count(nvme, "nvme 0 \"NVMe 0\": Identify"), 3u);
  EXPECT_EQ(Count(nvme, "(scan-excluded)"), 1u) << "only the bus driver's own check";
  EXPECT_EQ(Count(nvme, "(scan-excluded): Get Log Page namespace-arg 0x00000000"), 1u);

  EXPECT_NE(run.out.find("storage health: status codes (5):"), std::string::npos);
  EXPECT_NE(run.out.find("image security: status codes (0):"), std::string::npos);
  const std::string boxes = ReportSection(run.out, "storage health: message boxes");
  EXPECT_NE(boxes.find("storage health: message boxes (5):"), std::string::npos) << boxes;
  EXPECT_NE(boxes.find("  title \"S.M.A.R.T Test Warning\" message \"\\n\\rPort 2 : Disk  " + kBody + "\"\n"),
            std::string::npos)
      << boxes;
  EXPECT_NE(boxes.find("message \"\\n\\rNVMe 0  " + kBody + "\"\n"), std::string::npos) << boxes;
  // The scan runs at TPL_CALLBACK, where the box cannot wait for a key.
  EXPECT_EQ(Count(run.out, "message \"\\n\\rEMU NVMe 512GB" + std::string(26, ' ') + "  " + kBody +
                             "\" (at the trigger) (did not wait for a key)\n"),
            3u)
      << boxes;
  EXPECT_EQ(Count(boxes, "(did not wait for a key)"), 3u) << "the bring-up boxes waited\n" << boxes;

  const std::string interfaces = ReportSection(run.out, "storage health: SMART_INTERFACE_PROTOCOL instances");
  EXPECT_NE(interfaces.find("instances (5):"), std::string::npos) << interfaces;
  EXPECT_NE(interfaces.find("ahci port 2: revision 1, signature 0x54524D53, kind 1, polling 2/300 minutes"),
            std::string::npos)
      << interfaces;
  EXPECT_NE(interfaces.find("nvme 0: revision 1, signature 0x54524D53, kind 2, polling 0/0 minutes"),
            std::string::npos);
}

TEST(DxeEmuStorage, WithoutConsoleInputTheWarningsWaitForTheTrigger) {
  const auto run = RunDxeEmu("boot --scenario no-console");
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const std::string boxes = ReportSection(run.out, "storage health: message boxes");
  EXPECT_NE(boxes.find("message boxes (2):"), std::string::npos) << boxes;
  EXPECT_EQ(Count(boxes, "(at the trigger) (did not wait for a key)"), 2u) << boxes;
  EXPECT_NE(boxes.find("\\n\\rPort 2 : Disk  "), std::string::npos);
  EXPECT_NE(run.out.find("storage health: status codes (5):"), std::string::npos) << "the scan still reports";
}

TEST(DxeEmuStorage, FirmwareImageCarriesItsPackageListAndGivesTheSameReport) {
  const auto firmware = RunDxeEmu("boot --drivers " DXE_FIRMWARE_DIR);
  // An empty folder: --drivers must name one.
  std::filesystem::create_directories(DXE_BINARY_DIR "/no-firmware-images-here");
  const auto host = RunDxeEmu("boot --host-drivers --drivers " DXE_BINARY_DIR "/no-firmware-images-here");
  ASSERT_EQ(firmware.exitCode, 0);
  EXPECT_NE(firmware.out.find("StorageHealthDxe: LoadedImage, LoadedImageDevicePath, HiiPackageList"),
            std::string::npos)
      << firmware.out;
  EXPECT_EQ(ReportSection(firmware.out, "storage health: ATA commands"),
            ReportSection(host.out, "storage health: ATA commands"));
  EXPECT_EQ(ReportSection(firmware.out, "storage health: message boxes"),
            ReportSection(host.out, "storage health: message boxes"));
}

}  // namespace

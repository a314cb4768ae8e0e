// The built DxeDrivers.fv: an outside parser (UEFIExtract) agrees with it, the tool makes the same
// bytes every time, and dxe-emu boots from it and from broken copies of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "emulator/components/firmware-volume/DriverList.h"
#include "emulator/components/firmware-volume/FfsFormat.h"
#include "tests/support/ProgramRun.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Read(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Text(const fs::path &file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The drivers of the list whose firmware image was built, with the image the tool takes.
std::vector<std::pair<const ffs2::VolumeDriver *, fs::path>> BuiltDrivers() {
  std::vector<std::pair<const ffs2::VolumeDriver *, fs::path>> out;
  for (const ffs2::VolumeDriver &d : ffs2::VolumeDrivers()) {
    std::vector<fs::path> found;
    for (const auto &e : fs::recursive_directory_iterator(DXE_FIRMWARE_DIR))
      if (e.is_regular_file() && e.path().filename() == std::string(d.Name) + ".efi") found.push_back(e.path());
    std::sort(found.begin(), found.end());
    if (!found.empty()) out.push_back({&d, found.front()});
  }
  return out;
}

fs::path Scratch(const std::string &name) {
  const fs::path dir = fs::path(DXE_BINARY_DIR) / "tests" / "firmware-volume" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(DriverVolume, UefiExtractListsEveryDriverWithItsNameAndNoErrorAndTheSameImages) {
  const auto drivers = BuiltDrivers();
  ASSERT_EQ(ffs2::VolumeDrivers().size(), 5u);
  ASSERT_EQ(drivers.size(), ffs2::VolumeDrivers().size()) << "every driver's image is built before the host tests";
  const fs::path dir = Scratch("uefiextract");
  fs::copy_file(DXE_DRIVERS_FV, dir / "DxeDrivers.fv");
  const dxetest::ProgramRun run =
      dxetest::RunCommand("cd '" + dir.string() + "' && UEFIExtract DxeDrivers.fv all", true);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  // The one remark allowed: a volume of DXE drivers holds no reset-vector file, which only a
  // whole flash image needs.
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) EXPECT_NE(line.find("Volume Top File"), std::string::npos) << line;

  const std::string report = Text(dir / "DxeDrivers.fv.report.txt");
  size_t fileLines = 0;
  std::istringstream rows(report);
  for (std::string row; std::getline(rows, row);) fileLines += row.rfind(" File ", 0) == 0;
  EXPECT_EQ(fileLines, drivers.size()) << report;

  size_t checksums = 0;
  for (const auto &e : fs::recursive_directory_iterator(dir / "DxeDrivers.fv.dump")) {
    if (e.path().filename() != "info.txt") continue;
    std::istringstream info(Text(e.path()));
    for (std::string line; std::getline(info, line);) {
      if (line.find("hecksum") == std::string::npos) continue;
      ++checksums;
      EXPECT_NE(line.find(", valid"), std::string::npos) << e.path() << ": " << line;
    }
  }
  EXPECT_EQ(checksums, 1 + 2 * drivers.size()) << "the volume header and each file's header and data";

  for (const auto &[driver, image] : drivers) {
    const std::string guid = ffs2::GuidText(driver->File);
    const std::string row = "-- " + guid + " | " + driver->Name;
    EXPECT_NE(report.find(row), std::string::npos) << row << "\n" << report;
    fs::path fileDir;
    for (const auto &e : fs::recursive_directory_iterator(dir / "DxeDrivers.fv.dump"))
      if (e.path().filename() == "info.txt" && Text(e.path()).find("File GUID: " + guid) != std::string::npos)
        fileDir = e.path().parent_path();
    ASSERT_FALSE(fileDir.empty()) << driver->Name;
    fs::path pe;
    for (const auto &e : fs::directory_iterator(fileDir))
      if (e.path().filename().string().find("PE32 image section") != std::string::npos) pe = e.path() / "body.bin";
    ASSERT_FALSE(pe.empty()) << driver->Name;
    EXPECT_EQ(Read(pe), Read(image)) << driver->Name;
    EXPECT_NE(Text(fileDir / "info.txt").find("Text: " + std::string(driver->Name)), std::string::npos);
  }
}

TEST(DriverVolume, ToolMakesTheSameBytesEveryTime) {
  const fs::path dir = Scratch("reproducible");
  for (const char *name : {"a.fv", "b.fv"}) {
    const auto run = dxetest::RunCommand(std::string(DXE_MAKE_FV) + " --drivers " + DXE_FIRMWARE_DIR + " --out " +
                                         (dir / name).string());
    ASSERT_EQ(run.exitCode, 0);
  }
  const std::vector<uint8_t> a = Read(dir / "a.fv");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, Read(dir / "b.fv"));
  EXPECT_EQ(a, Read(DXE_DRIVERS_FV));
  const ffs2::Volume v = ffs2::ParseVolume(a);
  EXPECT_TRUE(v.Problems.empty());
  EXPECT_EQ(v.Files.size(), BuiltDrivers().size());
}

// Each driver's line in the volume dispatch order: name, file GUID, expression, status and the
// step after which the dispatcher started it.
struct DispatchLine {
  const char *driver;
  const char *guid;
  const char *depex;
  const char *step;
};
constexpr DispatchLine kDefaultOrder[] = {
    {"ImageSecurityDxe", "7E7C8ABA-0A37-4E0E-8FD7-2749D2DC4419", "TRUE", "drivers"},
    {"AcpiTableDxe", "D8DB1795-3498-4A5D-A043-4C02CE4C8C62", "PCD_PROTOCOL", "drivers"},
    {"StorageHealthDxe", "4EA8AA44-B5A4-4B55-852D-B36F644662FB", "EFI_HII_DATABASE_PROTOCOL AND EFI_HII_STRING_PROTOCOL",
     "drivers"},
    {"NvmeFeatureDxe", "25697653-164E-4599-BE1E-8667B075032E", "TRUE", "drivers"},
    // Its policy block, and so its expression, comes with the thunderbolt step.
    {"ThunderboltPlatformDxe", "D6207C9A-BC1B-47CA-AB3F-D2721015B6BF", "THUNDERBOLT_POLICY_PROTOCOL AND PCD_PROTOCOL",
     "thunderbolt"},
};

void ExpectDefaultDispatch(const std::string &report) {
  std::string expected = "\nvolume dispatch order (5):\n";
  for (const DispatchLine &l : kDefaultOrder)
    expected += std::string("  ") + l.driver + " {" + l.guid + "} depex " + l.depex + ": EFI_SUCCESS, at step " +
                l.step + "\n";
  EXPECT_NE(report.find(expected + "\nvolume drivers never ready (0):\n\nvolume problems (0):\n"), std::string::npos)
      << expected << "\n" << report;
  std::string lines = "\ndispatched drivers (5):\n";
  for (const DispatchLine &l : kDefaultOrder) lines += std::string("  ") + l.driver + ": EFI_SUCCESS\n";
  EXPECT_NE(report.find(lines), std::string::npos) << lines << "\n" << report;
}

std::string VolumeLine(const std::string &source) {
  return "\ndriver volume: " + source + " (" + std::to_string(fs::file_size(DXE_DRIVERS_FV)) + " bytes, 5 files)\n";
}

TEST(DriverVolume, DefaultBootDispatchesEveryDriverFromTheBuiltVolume) {
  const auto run = dxetest::RunDxeEmu("boot");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find(VolumeLine(DXE_DRIVERS_FV)), std::string::npos) << run.out;
  ExpectDefaultDispatch(run.out);
  // The volume is published as a firmware volume handle.
  EXPECT_NE(run.out.find(": DevicePath, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, EFI_FIRMWARE_VOLUME2_PROTOCOL\n"),
            std::string::npos);
  // The ACPI tables the platform installs after dispatch went through the dispatched driver.
  EXPECT_NE(run.out.find("EFI_ACPI_TABLE_PROTOCOL"), std::string::npos);
}

TEST(DriverVolume, FvOfTheBuiltVolumeGivesTheDefaultBoot) {
  const auto byDefault = dxetest::RunDxeEmu("boot");
  const auto given = dxetest::RunDxeEmu(std::string("boot --fv ") + DXE_DRIVERS_FV);
  EXPECT_EQ(given.exitCode, 0);
  EXPECT_EQ(given.out, byDefault.out);
}

// --drivers DIR: the loose images are made into the volume the build makes, so the boot is the same
// but for the line saying where the volume came from.
TEST(DriverVolume, LooseImagesMakeTheBuiltVolume) {
  const auto byDefault = dxetest::RunDxeEmu("boot");
  const auto loose = dxetest::RunDxeEmu("boot --drivers " DXE_FIRMWARE_DIR);
  EXPECT_EQ(loose.exitCode, 0) << loose.out;
  const std::string made = VolumeLine("made from the images below " DXE_FIRMWARE_DIR);
  ASSERT_NE(loose.out.find(made), std::string::npos) << loose.out;
  std::string expected = byDefault.out;
  const std::string built = VolumeLine(DXE_DRIVERS_FV);
  const size_t at = expected.find(built);
  ASSERT_NE(at, std::string::npos) << expected;
  expected.replace(at, built.size(), made);
  EXPECT_EQ(loose.out, expected);
}

// A folder holding some of the images: the others are named as missing, the rest dispatched.
TEST(DriverVolume, LooseImagesMissingFromTheFolderAreNamed) {
  const fs::path dir = Scratch("two-images");
  for (const auto &[driver, image] : BuiltDrivers())
    if (std::string_view(driver->Name) == "ImageSecurityDxe" || std::string_view(driver->Name) == "AcpiTableDxe")
      fs::copy_file(image, dir / image.filename());
  const auto run = dxetest::RunDxeEmu("boot --drivers " + dir.string());
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("\ndriver volume: made from the images below " + dir.string() + " ("), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" bytes, 2 files)\n"), std::string::npos) << run.out;
  const std::string drivers = dxetest::ReportSection(run.out, "dispatched drivers") + "\n";
  for (const char *line : {"  StorageHealthDxe: no StorageHealthDxe.efi found\n",
                           "  ThunderboltPlatformDxe: no ThunderboltPlatformDxe.efi found\n",
                           "  NvmeFeatureDxe: no NvmeFeatureDxe.efi found\n", "  ImageSecurityDxe: EFI_SUCCESS\n",
                           "  AcpiTableDxe: EFI_SUCCESS\n"})
    EXPECT_NE(drivers.find(line), std::string::npos) << line << drivers;
  EXPECT_NE(run.out.find("\nvolume dispatch order (2):\n"), std::string::npos) << run.out;
}

// The host-linked builds run for the volume's files: the same files, expressions, steps and order.
TEST(DriverVolume, HostDriversRunForTheVolumeFiles) {
  const auto run = dxetest::RunDxeEmu("boot --host-drivers");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("drivers: host-linked\n"), std::string::npos);
  EXPECT_NE(run.out.find(VolumeLine(DXE_DRIVERS_FV)), std::string::npos) << run.out;
  ExpectDefaultDispatch(run.out);
}

TEST(DriverVolume, CorruptedFileIsNamedWithFileAndOffsetAndTheOtherStillRuns) {
  std::vector<uint8_t> bytes = Read(DXE_DRIVERS_FV);
  const ffs2::Volume v = ffs2::ParseVolume(bytes);
  ASSERT_GE(v.Files.size(), 2u);
  const ffs2::File &acpi = v.Files[1];
  bytes[acpi.Offset + 17] ^= 0x5A;  // the data checksum of the second file
  const fs::path file = Scratch("corrupt") / "Broken.fv";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  const auto run = dxetest::RunDxeEmu("boot --fv " + file.string(), true);
  EXPECT_EQ(run.exitCode, 2);
  char offset[32];
  std::snprintf(offset, sizeof offset, "offset 0x%zX", acpi.Offset + 17);
  const std::string message = "dxe-emu boot: Broken.fv " + std::string(offset) + ": file " +
                              ffs2::GuidText(acpi.Name) + ": data checksum is wrong";
  EXPECT_NE(run.out.find(message), std::string::npos) << run.out;
  const std::string order = dxetest::ReportSection(run.out, "volume dispatch order");
  EXPECT_NE(order.find("ImageSecurityDxe"), std::string::npos) << order;
  EXPECT_EQ(order.find("AcpiTableDxe"), std::string::npos) << order;
}

TEST(DriverVolume, UnreadableVolumeFileExitsTwoNamingIt) {
  const auto run = dxetest::RunDxeEmu("boot --fv /nonexistent/None.fv", true);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.out.find("None.fv"), std::string::npos) << run.out;
}

}  // namespace

// dxe-emu given files it must not read: a directory, a device that never ends, a file above the
// size limit, each wherever dxe-emu reads a user file (the image, db/dbx/dbt, ACPI tables, driver
// images). Each is refused with exit status 2 and a message that names the file; an empty image
// is read and judged like any image that does not parse.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using dxetest::ProgramRun;

// One above the largest file dxe-emu reads (see --help).
constexpr uintmax_t kTooLarge = (256ULL << 20) + 1;

// dxe-emu with its stderr; a time limit so that a program that reads forever fails instead of
// hanging the suite.
ProgramRun DxeEmu(const std::string &args) {
  return dxetest::RunCommand("timeout 120 " DXE_BINARY_DIR "/emulator/dxe-emu " + args, true);
}

class DxeEmuFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dxe-emu-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A sparse file of `size` bytes below the scratch folder (sub/name when sub is given).
  std::string File(const std::string &name, uintmax_t size, const std::string &sub = "") {
    const fs::path folder = sub.empty() ? dir_ : dir_ / sub;
    fs::create_directories(folder);
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
    return path.string();
  }
  std::string Folder(const std::string &name) {
    fs::create_directories(dir_ / name);
    return (dir_ / name).string();
  }

  fs::path dir_;
};

struct BadFileCase {
  const char *name;
  const char *command;  // %s stands for the bad file
  const char *kind;     // "dir", "zero" or "large"
};

void PrintTo(const BadFileCase &c, std::ostream *os) { *os << c.name; }

class DxeEmuBadFiles : public DxeEmuFiles, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(DxeEmuBadFiles, RefusedWithStatus2NamingTheFile) {
  const BadFileCase &c = GetParam();
  const std::string kind = c.kind;
  const std::string bad = kind == "dir" ? Folder("tables") : kind == "zero" ? "/dev/zero" : File("big.bin", kTooLarge);
  const std::string image = File("small.efi", 0);
  std::string command = c.command;
  command.replace(command.find("%s"), 2, bad);
  if (size_t at = command.find("%i"); at != std::string::npos) command.replace(at, 2, image);

  const ProgramRun run = DxeEmu(command);
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.out.find(bad), std::string::npos) << "the message names the file:\n" << run.out;
  const std::string why = kind == "large" ? "larger than" : "not a regular file";
  EXPECT_NE(run.out.find(why), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DxeEmuBadFiles,
    ::testing::Values(BadFileCase{"ImageIsDirectory", "verify-image %s", "dir"},
                      BadFileCase{"ImageIsDevZero", "verify-image %s", "zero"},
                      BadFileCase{"ImageTooLarge", "verify-image %s", "large"},
                      BadFileCase{"DbIsDirectory", "verify-image %i --db %s", "dir"},
                      BadFileCase{"DbxIsDevZero", "verify-image %i --dbx %s", "zero"},
                      BadFileCase{"DbtTooLarge", "verify-image %i --dbt %s", "large"},
                      BadFileCase{"AcpiTableIsDirectory", "acpi --host-drivers --install %s", "dir"},
                      BadFileCase{"AcpiTableIsDevZero", "acpi --host-drivers --install %s", "zero"},
                      BadFileCase{"AcpiTableTooLarge", "acpi --host-drivers --install %s", "large"}),
    [](const auto &info) { return std::string(info.param.name); });

// A driver image above the limit in the folder given by --drivers, for each command that loads one
// (with the host-linked build too: it is loaded with its image's bytes).
TEST_F(DxeEmuFiles, DriverImageAboveTheLimitIsRefused) {
  const std::string acpi = File("AcpiTableDxe.efi", kTooLarge, "drivers");
  const std::string security = File("ImageSecurityDxe.efi", kTooLarge, "drivers");
  const std::string drivers = (dir_ / "drivers").string();
  const std::string image = File("small.efi", 0);
  const struct {
    std::string command, file;
  } cases[] = {
      {"boot --drivers " + drivers, security},
      {"boot --host-drivers --drivers " + drivers, security},
      {"acpi --drivers " + drivers, acpi},
      {"verify-image " + image + " --drivers " + drivers, security},
  };
  for (const auto &c : cases) {
    const ProgramRun run = DxeEmu(c.command);
    EXPECT_EQ(run.exitCode, 2) << c.command << "\n" << run.out;
    EXPECT_NE(run.out.find(c.file + ": larger than"), std::string::npos) << c.command << "\n" << run.out;
  }
}

TEST_F(DxeEmuFiles, EmptyImageIsDeniedAsMalformed) {
  const std::string image = File("empty.efi", 0);
  for (const std::string flavour : {"", " --host-drivers"}) {
    const ProgramRun run = DxeEmu("verify-image " + image + flavour);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "denied") << run.out;
    EXPECT_NE(run.out.find("reason: the image is malformed"), std::string::npos) << run.out;
  }
}

}  // namespace

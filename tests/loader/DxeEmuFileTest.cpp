// dxe-emu given files it must not read: a directory, a device that never ends, a file above the
// size limit, each wherever dxe-emu reads a user file (the image, db/dbx/dbt, ACPI tables, driver
// images). Each is refused with exit status 2 and a message that names the file; an empty image
// is read and judged like any image that does not parse.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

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

// A driver's entry below --drivers that cannot be its image, for each command that loads drivers
// from there: refused with exit status 2 and a message naming the entry, never passed over as if
// the driver had none (nor, for a FIFO, waited on). Two entries for one driver, in any letter case,
// name both.
struct DriverEntryCase {
  const char *name;
  const char *why;  // in the message
};

void PrintTo(const DriverEntryCase &c, std::ostream *os) { *os << c.name; }

class DxeEmuDriverEntries : public DxeEmuFiles, public ::testing::WithParamInterface<DriverEntryCase> {
 protected:
  // The bad entry for `driver` in a fresh folder; the path the message must name.
  std::string Make(const std::string &folder, const std::string &driver) {
    const fs::path dir = Folder(folder);
    const fs::path entry = dir / (driver + ".efi");
    const std::string kind = GetParam().name;
    if (kind == "Fifo") {
      EXPECT_EQ(mkfifo(entry.c_str(), 0644), 0);
    } else if (kind == "Folder") {
      fs::create_directory(entry);
    } else if (kind == "Socket") {
      sockets_.push_back(socket(AF_UNIX, SOCK_STREAM, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      EXPECT_LT(entry.string().size(), sizeof address.sun_path);
      std::strncpy(address.sun_path, entry.c_str(), sizeof address.sun_path - 1);
      EXPECT_EQ(bind(sockets_.back(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    } else if (kind == "LinkToDevice") {
      fs::create_symlink("/dev/zero", entry);
    } else if (kind == "DanglingLink") {
      fs::create_symlink(dir / "nowhere.efi", entry);
    } else if (kind == "Empty") {
      std::ofstream(entry).close();
    } else if (kind == "TwoCaseVariants") {
      std::ofstream(entry) << "MZ";
      fs::create_directory(dir / "copy");
      std::string lower = driver;
      for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      std::ofstream(dir / "copy" / (lower + ".EFI")) << "MZ";
      return (dir / "copy" / (lower + ".EFI")).string();
    }
    return entry.string();
  }
  void TearDown() override {
    for (int s : sockets_) close(s);
    DxeEmuFiles::TearDown();
  }
  std::vector<int> sockets_;
};

TEST_P(DxeEmuDriverEntries, RefusedWithStatus2NamingTheEntry) {
  const std::string image = File("small.efi", 16);
  const struct {
    std::string command, driver;
  } commands[] = {
      {"boot --drivers %d", "ImageSecurityDxe"},
      {"boot --host-drivers --drivers %d", "ImageSecurityDxe"},
      {"acpi --drivers %d", "AcpiTableDxe"},
      {"verify-image " + image + " --drivers %d", "ImageSecurityDxe"},
      {"run " + image + " --drivers %d", "ImageSecurityDxe"},
  };
  int n = 0;
  for (const auto &c : commands) {
    const std::string folder = "drivers" + std::to_string(n++);
    const std::string entry = Make(folder, c.driver);
    std::string command = c.command;
    command.replace(command.find("%d"), 2, (dir_ / folder).string());
    const ProgramRun run = DxeEmu(command);
    EXPECT_EQ(run.exitCode, 2) << command << "\n" << run.out;
    EXPECT_NE(run.out.find(entry), std::string::npos) << command << "\n" << run.out;
    EXPECT_NE(run.out.find(GetParam().why), std::string::npos) << command << "\n" << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DxeEmuDriverEntries,
                         ::testing::Values(DriverEntryCase{"Fifo", ": not a regular file"},
                                           DriverEntryCase{"Folder", ": not a regular file"},
                                           DriverEntryCase{"Socket", ": not a regular file"},
                                           DriverEntryCase{"LinkToDevice", ": not a regular file"},
                                           DriverEntryCase{"DanglingLink", ": cannot read the file"},
                                           DriverEntryCase{"Empty", ": an empty file, not a driver image"},
                                           DriverEntryCase{"TwoCaseVariants", "2 files for "}),
                         [](const auto &info) { return std::string(info.param.name); });

// --drivers naming no folder is a bad argument of every command that takes it.
TEST_F(DxeEmuFiles, DriversNamingNoFolderIsRefused) {
  const std::string image = File("small.efi", 16);
  const std::string missing = (dir_ / "no-such-folder").string();
  for (const std::string &command : {std::string("boot"), std::string("boot --host-drivers"), std::string("acpi"),
                                    "verify-image " + image, "run " + image}) {
    const ProgramRun run = DxeEmu(command + " --drivers " + missing);
    EXPECT_EQ(run.exitCode, 2) << command << "\n" << run.out;
    EXPECT_NE(run.out.find("--drivers " + missing + ": no such folder"), std::string::npos)
        << command << "\n" << run.out;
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

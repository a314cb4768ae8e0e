// Names from an application, resolved and opened inside the ESP directory only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "emulator/components/esp/EspPath.h"

namespace fs = std::filesystem;

namespace {

// Tests the two steps that take an application's file name to a host file. ResolveEspName turns an
// EFI name and a starting directory into a list of parts, and OpenInsideEsp opens those parts
// beneath the descriptor of the ESP's root. The first two tests compare the parts alone, flattened
// by Joined, where an empty list means the root. The EspOpen tests run both steps over a temporary
// tree with links in it, some leading out and one staying inside.
std::string Joined(const std::vector<std::string> &parts) {
  std::string text;
  for (const std::string &p : parts) text += "/" + p;
  return text;
}

TEST(EspPath, ResolvesNamesInsideTheTree) {
  const std::vector<std::string> base{"EFI", "BOOT"};
  // A leading backslash starts at the root, any other name at the base. For "..\..\etc" the two
  // ".." remove BOOT and EFI, then etc is added, which gives the ESP's own /etc and not the
  // host's.
  const std::pair<std::u16string, std::string> cases[] = {
      {u"BOOTX64.EFI", "/EFI/BOOT/BOOTX64.EFI"},
      {u"\\loader\\loader.conf", "/loader/loader.conf"},
      {u".\\a\\.\\b", "/EFI/BOOT/a/b"},
      {u"..\\x", "/EFI/x"},
      {u"a\\\\b\\", "/EFI/BOOT/a/b"},
      {u"\\", ""},
      {u"", "/EFI/BOOT"},
      // ".." at the root stays at the root.
      {u"..\\..\\etc", "/etc"},
      {u"..\\..\\..\\..\\..\\etc\\passwd", "/etc/passwd"},
      {u"\\..\\..", ""},
      {u"Caf\u00e9", "/EFI/BOOT/Caf\xc3\xa9"},
  };
  for (const auto &[name, want] : cases) {
    std::vector<std::string> parts;
    ASSERT_TRUE(emu::ResolveEspName(base, name, &parts)) << want;
    EXPECT_EQ(Joined(parts), want);
  }
}

// "/" is the host's separator: a name with it could mean a host path ("/etc/passwd", "a/../..").
TEST(EspPath, RefusesNamesTheHostWouldReadDifferently) {
  // The length 3 keeps the NUL inside the string; without it the name would end there and be a
  // plain "a". 0xD800 is half of a surrogate pair and has no UTF-8 form.
  const std::u16string cases[] = {u"/etc/passwd", u"a/../../etc", u"\\EFI/BOOT", u"a\u0001b", u"x\x7f",
                                  std::u16string(u"a\0b", 3), std::u16string(1, char16_t(0xD800))};
  for (const std::u16string &name : cases) {
    // Filled beforehand to show that a refusal leaves the caller's list untouched.
    std::vector<std::string> parts{"kept"};
    EXPECT_FALSE(emu::ResolveEspName({}, name, &parts));
    EXPECT_EQ(Joined(parts), "/kept");
  }
}

class EspOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("esp-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "esp" / "EFI");
    std::ofstream(dir_ / "esp" / "EFI" / "a.txt") << "inside";
    std::ofstream(dir_ / "outside.txt") << "outside";
    fs::create_directory_symlink("/etc", dir_ / "esp" / "etc");
    fs::create_symlink(dir_ / "outside.txt", dir_ / "esp" / "out.txt");
    // The target lies inside the tree, so a refusal here can only be due to its being a link.
    fs::create_symlink("EFI/a.txt", dir_ / "esp" / "near.txt");
    root_ = open((dir_ / "esp").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root_, 0);
  }
  void TearDown() override {
    close(root_);
    fs::remove_all(dir_);
  }
  // The file's text, or "errno N" when it cannot be opened.
  std::string Read(const std::u16string &name) {
    std::vector<std::string> parts;
    if (!emu::ResolveEspName({"EFI"}, name, &parts)) return "refused";
    const int fd = emu::OpenInsideEsp(root_, parts, O_RDONLY);
    if (fd < 0) return "errno " + std::to_string(errno);
    char buf[64] = {};
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    return n < 0 ? "unreadable" : std::string(buf, size_t(n));
  }
  fs::path dir_;
  int root_ = -1;
};

TEST_F(EspOpen, OpensFilesButNoLinkAndNothingOutside) {
  // Names start in EFI, so one ".." already reaches the root and "..\..\outside.txt" looks for
  // esp/outside.txt, which does not exist. A link in the middle of a path gives ENOTDIR because it
  // is not followed as a directory; a link as the last part gives ELOOP.
  const std::pair<std::u16string, std::string> cases[] = {
      {u"a.txt", "inside"},
      {u"\\EFI\\a.txt", "inside"},
      {u"..\\..\\EFI\\a.txt", "inside"},
      {u"..\\..\\outside.txt", "errno " + std::to_string(ENOENT)},
      {u"\\etc\\passwd", "errno " + std::to_string(ENOTDIR)},
      {u"..\\..\\etc\\hostname", "errno " + std::to_string(ENOTDIR)},
      {u"\\out.txt", "errno " + std::to_string(ELOOP)},
      {u"\\near.txt", "errno " + std::to_string(ELOOP)},
      {u"/etc/passwd", "refused"},
  };
  for (const auto &[name, want] : cases) EXPECT_EQ(Read(name), want) << std::string(name.begin(), name.end());
}

TEST_F(EspOpen, TheRootOpensForReadingOnly) {
  const int fd = emu::OpenInsideEsp(root_, {}, O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st{};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  close(fd);
  EXPECT_EQ(emu::OpenInsideEsp(root_, {}, O_RDWR), -1);
  EXPECT_EQ(errno, EISDIR);
}

}  // namespace

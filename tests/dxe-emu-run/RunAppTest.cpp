// dxe-emu run: a UEFI application nobody here wrote (taken from its Debian package at test time)
// started after End of DXE, and the console it writes to and reads keys from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "emulator/components/console/Console.h"
#include "emulator/core/Emulator.h"
#include "emulator/core/GuardedCall.h"
#include "tests/support/ProgramRun.h"

namespace fs = std::filesystem;

namespace {

// A file of a Debian package, downloaded and unpacked into the build tree; without a way to
// download it the test program ends with 77, which CTest counts as skipped.
fs::path PackageFile(const std::string &package, const std::string &file) {
  const fs::path dir = fs::path(DXE_BINARY_DIR) / "tests" / "dxe-emu-run" / "packages";
  fs::create_directories(dir);
  const auto run = dxetest::RunCommand("flock '" + (dir / ".lock").string() + "' " DXE_SOURCE_DIR
                                       "/tests/dxe-emu-run/fetch-package.sh " + package + " '" + dir.string() + "'",
                                       true);
  if (run.exitCode == 77) {
    std::cerr << "skipped: " << run.out;
    std::exit(77);
  }
  EXPECT_EQ(run.exitCode, 0) << run.out;
  return dir / package / file;
}

fs::path HelloWorld() { return PackageFile("efitools", "usr/lib/efitools/x86_64-linux-gnu/HelloWorld.efi"); }

std::string Report(const std::string &out) {
  const size_t at = out.find("dxe-emu run report");
  return at == std::string::npos ? std::string() : out.substr(at);
}

TEST(DxeEmuRun, HelloWorldWritesItsTextAndReturnsAfterTheKey) {
  const auto run = dxetest::RunDxeEmu("run " + HelloWorld().string() + " --keys '\\r'");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  const std::string text = run.out.substr(0, run.out.find("dxe-emu run report"));
  EXPECT_NE(text.find("HelloWorld"), std::string::npos) << run.out;
  EXPECT_NE(text.find("This file is used to prove you have managed"), std::string::npos) << run.out;
  const std::string report = Report(run.out);
  EXPECT_NE(report.find("LoadImage: EFI_SUCCESS"), std::string::npos) << report;
  EXPECT_NE(report.find("ended: returned, status EFI_SUCCESS"), std::string::npos) << report;
  EXPECT_NE(report.find("  WaitForEvent x"), std::string::npos) << report;
  EXPECT_NE(report.find("services answered EFI_UNSUPPORTED (0)"), std::string::npos) << report;
  // Calls that failed are named by their status alone; successful ones are not among them.
  const std::string failed = dxetest::ReportSection(report, "calls that failed (");
  EXPECT_NE(failed.find("\n  GetVariable -> EFI_NOT_FOUND x"), std::string::npos) << report;
  EXPECT_EQ(failed.find("EFI_SUCCESS"), std::string::npos) << report;
}

TEST(DxeEmuRun, ArgumentsAfterTheSeparatorAreTheLoadOptions) {
  const auto with = dxetest::RunDxeEmu("run " + HelloWorld().string() + " --keys '\\r' -- -v  two");
  EXPECT_NE(Report(with.out).find("load options (14 bytes):-v two\n"), std::string::npos) << with.out;
  const auto without = dxetest::RunDxeEmu("run " + HelloWorld().string() + " --keys '\\r'");
  EXPECT_NE(Report(without.out).find("load options (0 bytes):\n"), std::string::npos) << without.out;
}

// With no key ever pressed its wait can never end: the run ends with the halt, not a hang.
TEST(DxeEmuRun, AWaitForAKeyThatNeverComesHaltsTheRun) {
  const auto run = dxetest::RunDxeEmu("run " + HelloWorld().string());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(Report(run.out).find("ended: the platform halted (WaitForEvent"), std::string::npos) << run.out;
}

TEST(DxeEmuRun, RefusesBadArguments) {
  const std::string app = HelloWorld().string();
  const std::pair<std::string, std::string> cases[] = {
      {"run", "no application image given"},
      {"run --keys '\\q' " + app, "--keys: unknown escape"},
      {"run --keys 'a\\' " + app, "--keys: unknown escape"},
      {"run /nonexistent.efi", "/nonexistent.efi"},
      {"run " + app + " " + app, "unknown option " + app},
      {"run " + app + " --esp /nonexistent-esp", "--esp: /nonexistent-esp"},
      {"run " + app + " --esp-writable", "--esp-writable without --esp"},
      {"run " + app + " --secure-boot 2", "--secure-boot takes 0 or 1"},
      {"run " + app + " --key-wait-limit 0", "--key-wait-limit takes whole seconds from 1 to 1000000"},
      {"run " + app + " --key-wait-limit 1000001", "--key-wait-limit takes whole seconds from 1 to 1000000"},
      {"run " + app + " --key-wait-limit 5s", "--key-wait-limit takes whole seconds"},
      {"run " + app + " --key-wait-limit -1", "--key-wait-limit takes whole seconds"},
      {"run " + app + " --db /nonexistent.der --secure-boot 1", "--db /nonexistent.der"},
      {"run " + app + " --dbx " + app + " --secure-boot 1", "--dbx " + app + ": neither a certificate"},
      {"run " + app + " --db " + std::string(DXE_ISV_FIXTURE_DIR) + "/pki/root.der", "--db and --dbx need --secure-boot"},
  };
  for (const auto &[args, message] : cases) {
    const auto run = dxetest::RunDxeEmu(args, true);
    EXPECT_EQ(run.exitCode, 2) << args << "\n" << run.out;
    EXPECT_NE(run.out.find(message), std::string::npos) << args << "\n" << run.out;
    EXPECT_EQ(run.out.find("dxe-emu run report"), std::string::npos) << args;
  }
}

// An image inside the ESP is loaded from the ESP's device, its file path its place there; one
// outside it keeps a path of its own.
TEST(DxeEmuRun, AnImageOnTheEspIsLoadedFromIt) {
  const fs::path esp = fs::path(testing::TempDir()) / ("run-esp-" + std::to_string(getpid()));
  fs::remove_all(esp);
  fs::create_directories(esp / "EFI" / "Tools");
  fs::copy_file(HelloWorld(), esp / "EFI" / "Tools" / "Hello.efi");
  const auto inside = dxetest::RunDxeEmu("run " + (esp / "EFI" / "Tools" / "Hello.efi").string() + " --esp " +
                                         esp.string() + " --keys '\\r'");
  EXPECT_EQ(inside.exitCode, 0) << inside.out;
  EXPECT_NE(Report(inside.out).find("\nloaded from the ESP: \\EFI\\Tools\\Hello.efi\n"), std::string::npos)
      << inside.out;
  const auto outside = dxetest::RunDxeEmu("run " + HelloWorld().string() + " --esp " + esp.string() + " --keys '\\r'");
  EXPECT_EQ(outside.exitCode, 0) << outside.out;
  EXPECT_EQ(Report(outside.out).find("loaded from the ESP"), std::string::npos) << outside.out;
  fs::remove_all(esp);
}

// With verification on, the application's LoadImage is judged against db and dbx.
TEST(DxeEmuRun, SecureBootJudgesTheApplication) {
  const std::string dir = DXE_ISV_FIXTURE_DIR;
  const std::string signedImage = dir + "/signed/driver-noeku.efi", unsigned_ = dir + "/signed/driver-unsigned.efi";
  const std::string root = dir + "/pki/root.der";
  struct Case {
    std::string args, loadImage;
    int exitCode;
  } cases[] = {
      {signedImage + " --secure-boot 1 --db " + root, "LoadImage: EFI_SUCCESS\n", 0},
      {unsigned_ + " --secure-boot 1 --db " + root, "LoadImage: EFI_ACCESS_DENIED (refused by FileAuthentication)\n", 1},
      {signedImage + " --secure-boot 1", "LoadImage: EFI_ACCESS_DENIED", 1},
      // Each --db adds to the database.
      {signedImage + " --secure-boot 1 --db " + root + " --db " + dir + "/pki/tsa.der", "LoadImage: EFI_SUCCESS\n", 0},
      {signedImage + " --secure-boot 1 --db " + root + " --dbx " + root, "LoadImage: EFI_ACCESS_DENIED", 1},
      {unsigned_ + " --secure-boot 0 --db " + root, "LoadImage: EFI_SUCCESS\n", 0},
      {unsigned_, "LoadImage: EFI_SUCCESS\n", 0},
  };
  for (const Case &c : cases) {
    const auto run = dxetest::RunDxeEmu("run " + c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args << "\n" << run.out;
    EXPECT_NE(Report(run.out).find(c.loadImage), std::string::npos) << c.args << "\n" << run.out;
  }
}

fs::path SystemdBoot() { return PackageFile("systemd-boot-efi", "usr/lib/systemd/boot/efi/systemd-bootx64.efi"); }

// An ESP with systemd-boot as the removable-media loader, HelloWorld under tools/ and one entry
// whose efi line is `efiLine`; removed with the object.
struct SystemdBootEsp {
  explicit SystemdBootEsp(const std::string &efiLine) {
    fs::remove_all(root);
    fs::create_directories(root / "EFI" / "BOOT");
    fs::create_directories(root / "loader" / "entries");
    fs::create_directories(root / "tools");
    fs::copy_file(SystemdBoot(), root / "EFI" / "BOOT" / "BOOTX64.EFI");
    fs::copy_file(HelloWorld(), root / "tools" / "hello.efi");
    std::ofstream(root / "loader" / "loader.conf") << "timeout 3\ndefault hello.conf\n";
    std::ofstream(root / "loader" / "entries" / "hello.conf") << "title Hello Entry\nefi " << efiLine << "\n";
  }
  ~SystemdBootEsp() { fs::remove_all(root); }
  std::string Run(const std::string &more = "") const {
    return "run " + (root / "EFI" / "BOOT" / "BOOTX64.EFI").string() + " --esp " + root.string() + more;
  }
  const fs::path root = fs::path(testing::TempDir()) / ("sd-esp-" + std::to_string(getpid()));
};

// systemd-boot on the ESP: it reads loader/loader.conf and the entry, shows the menu, counts the
// timeout down on the virtual clock and loads the entry's image from the ESP by its path alone.
TEST(DxeEmuRun, SystemdBootTimesOutAndStartsTheEntryFromTheEsp) {
  struct Case {
    std::string efiLine, seen;
    bool menu;
  } cases[] = {
      {"/tools/hello.efi", "This file is used to prove you have managed", true},
      // An entry whose image is not on the ESP is dropped: the file system answered its open.
      {"/tools/missing.efi", "No loader found", false},
  };
  for (const Case &c : cases) {
    const SystemdBootEsp esp(c.efiLine);
    const auto run = dxetest::RunDxeEmu(esp.Run());
    const std::string text = run.out.substr(0, run.out.find("dxe-emu run report"));
    EXPECT_NE(text.find(c.seen), std::string::npos) << run.out;
    if (c.menu) {
      EXPECT_NE(text.find("Hello Entry"), std::string::npos) << run.out;
      EXPECT_LT(text.find("Boot in 3 s."), text.find("Boot in 1 s.")) << run.out;
      EXPECT_NE(text.find("Boot in 1 s."), std::string::npos) << run.out;
      EXPECT_GT(text.find(c.seen), text.find("Boot in 1 s.")) << run.out;
    } else {
      EXPECT_EQ(text.find("Boot in"), std::string::npos) << run.out;
    }
  }
}

// The first Enter starts the entry, whose own key is the second; back in its menu systemd-boot
// waits for a key and its own timer together, the timer waking it again and again. Once it has
// gone on looking for a key for the limit in virtual time, the run ends with the halt.
TEST(DxeEmuRun, AMenuThatWaitsForAKeyAfterTheLastOneEndsAtTheKeyWaitLimit) {
  const SystemdBootEsp esp("/tools/hello.efi");
  struct Case {
    std::string option, ended;
  } cases[] = {
      {"", "ended: the platform halted (no key left: the application went on looking for one for 900 s of "
           "virtual time)\n"},
      {" --key-wait-limit 300",
       "ended: the platform halted (no key left: the application went on looking for one for 300 s of "
       "virtual time)\n"},
  };
  for (const Case &c : cases) {
    const auto run = dxetest::RunDxeEmu(esp.Run(" --keys '\\r\\r'" + c.option));
    EXPECT_EQ(run.exitCode, 1) << c.option << "\n" << run.out;
    const std::string text = run.out.substr(0, run.out.find("dxe-emu run report"));
    // The first key stopped the count-down at once, and the entry ran before the menu came back.
    EXPECT_NE(text.find("Boot in 3 s."), std::string::npos) << run.out;
    EXPECT_EQ(text.find("Boot in 2 s."), std::string::npos) << run.out;
    EXPECT_NE(text.find("This file is used to prove you have managed"), std::string::npos) << run.out;
    EXPECT_NE(Report(run.out).find(c.ended), std::string::npos) << c.option << "\n" << run.out;
  }
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { console.Install(true, true); }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() { return emu.SystemTable()->ConOut; }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In() { return emu.SystemTable()->ConIn; }
  EFI_STATUS Write(std::u16string text) { return Out()->OutputString(Out(), text.data()); }
  emu::Emulator emu;
  emu::ConsoleComponent console{emu};
};

TEST_F(ConsoleTest, CursorFollowsTheTextAndWrapsAtTheEdge) {
  struct Case {
    std::u16string text;
    INT32 column, row;
  } cases[] = {
      {u"abc", 3, 0},
      {u"abc\r\nde", 2, 1},
      {u"ab\bc", 2, 0},
      {u"\b", 0, 0},
      {std::u16string(80, u'x'), 0, 1},
      {std::u16string(79, u'x'), 79, 0},
      {std::u16string(30, u'\n'), 0, 24},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(Out()->ClearScreen(Out()), EFI_SUCCESS);
    ASSERT_EQ(Write(c.text), EFI_SUCCESS);
    EXPECT_EQ(Out()->Mode->CursorColumn, c.column) << c.text.size();
    EXPECT_EQ(Out()->Mode->CursorRow, c.row) << c.text.size();
  }
}

TEST_F(ConsoleTest, AttributeCursorAndModeAreKeptWithinTheScreen) {
  EXPECT_EQ(Out()->SetAttribute(Out(), EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  EXPECT_EQ(Out()->Mode->Attribute, 0x1E);
  EXPECT_EQ(Out()->SetAttribute(Out(), 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(Out()->Mode->Attribute, 0x1E);
  EXPECT_EQ(Out()->SetCursorPosition(Out(), 79, 24), EFI_SUCCESS);
  EXPECT_EQ(Out()->Mode->CursorColumn, 79);
  EXPECT_EQ(Out()->Mode->CursorRow, 24);
  EXPECT_EQ(Out()->SetCursorPosition(Out(), 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(Out()->SetCursorPosition(Out(), 0, 25), EFI_UNSUPPORTED);
  EXPECT_EQ(Out()->Mode->CursorColumn, 79);
  UINTN columns = 0, rows = 0;
  EXPECT_EQ(Out()->QueryMode(Out(), 0, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  EXPECT_EQ(rows, 25u);
  EXPECT_EQ(Out()->QueryMode(Out(), 1, &columns, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(Out()->Reset(Out(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(Out()->Mode->Attribute, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
  EXPECT_EQ(Out()->Mode->CursorColumn, 0);
  EXPECT_EQ(Out()->EnableCursor(Out(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(Out()->Mode->CursorVisible, FALSE);
}

TEST_F(ConsoleTest, KeysComeInOrderThenNoneAndTheWaitEventIsReadyOnlyWithAKey) {
  ASSERT_EQ(console.EnableKeyWait(3), EFI_SUCCESS);
  ASSERT_NE(In()->WaitForKey, nullptr);
  EXPECT_EQ(emu.CheckEvent(In()->WaitForKey), EFI_NOT_READY);
  console.QueueKeys({{SCAN_NULL, u'a'}, {SCAN_ESC, 0}});
  EXPECT_EQ(emu.CheckEvent(In()->WaitForKey), EFI_SUCCESS);
  EFI_INPUT_KEY key{};
  ASSERT_EQ(In()->ReadKeyStroke(In(), &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'a');
  ASSERT_EQ(In()->ReadKeyStroke(In(), &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_ESC);
  EXPECT_EQ(In()->ReadKeyStroke(In(), &key), EFI_NOT_READY);
  EXPECT_EQ(In()->ReadKeyStroke(In(), &key), EFI_NOT_READY);
  // The third read in a row without a key: nothing will press one.
  EXPECT_EQ(emu::GuardedCallEx([&] { In()->ReadKeyStroke(In(), &key); }), emu::GuardExit::Halt);
}

// Looking for a key (the wait event checked, or a read) goes on for the limit in virtual time from
// the first look that found none; a key handed out starts the count again.
TEST_F(ConsoleTest, LookingForAKeyAfterTheLastOneHaltsAtTheVirtualTimeLimit) {
  constexpr uint64_t kSecond = 1000000000;
  ASSERT_EQ(console.EnableKeyWait(0, 5 * kSecond), EFI_SUCCESS);
  EFI_INPUT_KEY key{};
  emu.AdvanceClock(7 * kSecond);  // time before the first look does not count
  EXPECT_EQ(emu.CheckEvent(In()->WaitForKey), EFI_NOT_READY);
  emu.AdvanceClock(4 * kSecond);
  EXPECT_EQ(In()->ReadKeyStroke(In(), &key), EFI_NOT_READY);
  console.QueueKeys({{SCAN_NULL, u'a'}});
  emu.AdvanceClock(2 * kSecond);
  ASSERT_EQ(In()->ReadKeyStroke(In(), &key), EFI_SUCCESS);
  emu.AdvanceClock(1 * kSecond);
  EXPECT_EQ(emu.CheckEvent(In()->WaitForKey), EFI_NOT_READY);
  emu.AdvanceClock(5 * kSecond - 1);
  EXPECT_EQ(emu.CheckEvent(In()->WaitForKey), EFI_NOT_READY);
  emu.AdvanceClock(1);
  EXPECT_EQ(emu::GuardedCallEx([&] { emu.CheckEvent(In()->WaitForKey); }), emu::GuardExit::Halt);
  EXPECT_TRUE(emu.Trace().Contains(emu::kind::Halt, "no key left: the application went on looking for one for 5 s"))
      << emu.Trace().ToString();
  // Reads find the same limit.
  emu::ConsoleComponent second(emu);
  second.Install(true, true);
  ASSERT_EQ(second.EnableKeyWait(0, 5 * kSecond), EFI_SUCCESS);
  EXPECT_EQ(In()->ReadKeyStroke(In(), &key), EFI_NOT_READY);
  emu.AdvanceClock(5 * kSecond);
  EXPECT_EQ(emu::GuardedCallEx([&] { In()->ReadKeyStroke(In(), &key); }), emu::GuardExit::Halt);
}

}  // namespace

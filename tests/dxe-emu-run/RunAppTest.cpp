// dxe-emu run: a UEFI application nobody here wrote (taken from its Debian package at test time)
// started after End of DXE, and the console it writes to and reads keys from.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <vector>

#include "emulator/components/console/Console.h"
#include "emulator/components/signature-services/Authenticode.h"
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

// --pcrs: the report ends its rule violations with every active bank's PCRs 0 to 23 as the TPM
// holds them when the application is done; without it there is no such list.
TEST(DxeEmuRun, PcrsListsEveryActiveBankWhenTheRunEnds) {
  const auto run = dxetest::RunDxeEmu("run " + HelloWorld().string() + " --keys '\\r' --pcrs");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  const std::string pcrs = dxetest::ReportSection(Report(run.out), "PCRs (2):");
  ASSERT_FALSE(pcrs.empty()) << run.out;
  for (const char *bank : {"  sha256:\n", "  sha1:\n"}) EXPECT_NE(pcrs.find(bank), std::string::npos) << pcrs;
  EXPECT_NE(pcrs.find("\n    0: " + std::string(64, '0') + "\n"), std::string::npos) << pcrs;
  EXPECT_NE(pcrs.find("\n    17: " + std::string(40, 'f') + "\n"), std::string::npos) << pcrs;
  const std::regex value("\n    [0-9]+: [0-9a-f]+");
  EXPECT_EQ(std::distance(std::sregex_iterator(pcrs.begin(), pcrs.end(), value), std::sregex_iterator()), 2 * 24) << pcrs;
  const auto without = dxetest::RunDxeEmu("run " + HelloWorld().string() + " --keys '\\r'");
  EXPECT_EQ(without.out.find("PCRs ("), std::string::npos) << without.out;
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
  EXPECT_NE(dxetest::ReportSection(report, "console calls (").find("\n  ReadKeyStroke x1\n"), std::string::npos)
      << report;
  // Calls that failed are named by their status alone; successful ones are not among them.
  const std::string failed = dxetest::ReportSection(report, "calls that failed (");
  EXPECT_NE(failed.find("\n  GetVariable -> EFI_NOT_FOUND x"), std::string::npos) << report;
  EXPECT_EQ(failed.find("EFI_SUCCESS"), std::string::npos) << report;
}

// The rows of the report's final screen, between their bars.
std::vector<std::string> FinalScreen(const std::string &report) {
  std::vector<std::string> rows;
  std::istringstream in(report.substr(std::min(report.size(), report.find("\nscreen (80x25, cursor at "))));
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line) && line.starts_with("  |") && line.ends_with("|")) rows.push_back(line.substr(3, line.size() - 4));
  return rows;
}

std::string TrimRight(std::string s) { return s.erase(s.find_last_not_of(' ') + 1); }

// HelloWorld draws its box with cursor moves: the final screen shows it as a person saw it.
TEST(DxeEmuRun, TheReportEndsWithTheScreenAsItWasLeft) {
  const auto run = dxetest::RunDxeEmu("run " + HelloWorld().string() + " --keys '\\r'");
  const std::vector<std::string> screen = FinalScreen(Report(run.out));
  ASSERT_EQ(screen.size(), 25u) << run.out;
  EXPECT_TRUE(screen[0].starts_with("\u250C\u2500") && screen[0].ends_with("\u2500\u2510")) << screen[0];
  EXPECT_TRUE(screen[23].starts_with("\u2514\u2500") && screen[23].ends_with("\u2500\u2518")) << screen[23];
  EXPECT_NE(screen[1].find("HelloWorld"), std::string::npos) << screen[1];
  EXPECT_NE(screen[3].find("This file is used to prove you have managed"), std::string::npos) << screen[3];
  EXPECT_EQ(TrimRight(screen[24]), "");
}

// With --terminal the console is drawn as a terminal shows it: tmux's pane holds the same rows.
TEST(DxeEmuRun, TheTerminalEchoShowsTheScreenInATerminal) {
  if (dxetest::RunCommand("command -v tmux").exitCode != 0) GTEST_SKIP() << "tmux not installed";
  const std::string socket = "dxe-emu-test-" + std::to_string(::getpid());
  const std::string tmux = "tmux -u -L " + socket + " -f /dev/null ";
  const std::string command = std::string(DXE_BINARY_DIR) + "/emulator/dxe-emu run " + HelloWorld().string() +
                              " --terminal --keys \\\\r; " + tmux + "wait-for -S ended; sleep 120";
  ASSERT_EQ(dxetest::RunCommand(tmux + "new-session -d -x 100 -y 30 '" + command + "'").exitCode, 0);
  const auto waited = dxetest::RunCommand("timeout 120 " + tmux + "wait-for ended");
  const auto pane = dxetest::RunCommand(tmux + "capture-pane -p -J -S - -E -");
  dxetest::RunCommand(tmux + "kill-server");
  ASSERT_EQ(waited.exitCode, 0);
  const std::vector<std::string> screen = FinalScreen(pane.out.substr(std::min(pane.out.size(), pane.out.find("dxe-emu run report"))));
  ASSERT_EQ(screen.size(), 25u) << pane.out;
  std::vector<std::string> lines;
  std::istringstream in(pane.out);
  for (std::string line; std::getline(in, line);) lines.push_back(TrimRight(line));
  // The box's 24 rows stand one under the other, each as wide as the emulated screen.
  const auto top = std::find(lines.begin(), lines.end(), TrimRight(screen[0]));
  ASSERT_NE(top, lines.end()) << pane.out;
  ASSERT_GE(lines.end() - top, 24) << pane.out;
  for (size_t r = 0; r < 24; ++r) EXPECT_EQ(top[r], TrimRight(screen[r])) << r << "\n" << pane.out;
}

TEST(DxeEmuRun, ArgumentsAfterTheSeparatorAreTheLoadOptions) {
  const auto with = dxetest::RunDxeEmu("run " + HelloWorld().string() + " --keys '\\r' -- -v  two");
  EXPECT_NE(Report(with.out).find("load options (14 bytes):-v two\n"), std::string::npos) << with.out;
  const auto without = dxetest::RunDxeEmu("run " + HelloWorld().string() + " --keys '\\r'");
  EXPECT_NE(Report(without.out).find("load options (0 bytes):\n"), std::string::npos) << without.out;
}

// With no key ever pressed its wait can never end: the run ends with the halt, not a hang. Every
// key given (none) was read, and waiting for the next is how an interactive application ends.
TEST(DxeEmuRun, AWaitForAKeyThatNeverComesHaltsTheRun) {
  const auto run = dxetest::RunDxeEmu("run " + HelloWorld().string());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(Report(run.out).find("ended: the platform halted (WaitForEvent"), std::string::npos) << run.out;
  EXPECT_NE(Report(run.out).find("\n  every key was read and the application waits for another: its end (exit status 0)\n"),
            std::string::npos)
      << run.out;
}

TEST(DxeEmuRun, RefusesBadArguments) {
  const std::string app = HelloWorld().string();
  const std::pair<std::string, std::string> cases[] = {
      {"run", "no application image given"},
      {"run --keys '\\q' " + app, "--keys: unknown escape"},
      {"run --keys 'a\\' " + app, "--keys: unknown escape"},
      {"run /nonexistent.efi", "/nonexistent.efi"},
      {"run " + app + " " + app, "one application only (also given: " + app + ")"},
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
      {"run " + app + " --dbt " + std::string(DXE_ISV_FIXTURE_DIR) + "/pki/tsa.der", "--dbt needs --secure-boot"},
      {"run " + app + " --dbt /nonexistent.der --secure-boot 1", "--dbt /nonexistent.der"},
      {"run " + app + " --audit-mode 1", "--audit-mode needs --secure-boot"},
      {"run " + app + " --secure-boot 1 --audit-mode yes", "--audit-mode takes 0 or 1"},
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

// Verification asked for on a platform where nothing verifies (no ImageSecurityDxe in the folder
// or the volume) is refused before anything loads: the loader would let every image in.
TEST(DxeEmuRun, SecureBootWithoutAnImageVerifierExitsTwo) {
  const std::string dir = DXE_ISV_FIXTURE_DIR;
  const std::string run = "run " + dir + "/signed/driver-unsigned.efi --secure-boot 1 --db " + dir + "/pki/root.der";
  const fs::path scratch = fs::path(DXE_BINARY_DIR) / "tests" / "dxe-emu-run" / "no-verifier";
  fs::remove_all(scratch);
  fs::create_directories(scratch / "acpi-only");
  fs::create_directories(scratch / "empty");
  fs::copy_file(fs::path(DXE_FIRMWARE_DIR) / "acpi-table" / "AcpiTableDxe.efi", scratch / "acpi-only" / "AcpiTableDxe.efi");
  // The build's volume with ImageSecurityDxe's file turned into a RAW file (the header checksum
  // kept right), so the dispatcher never starts it.
  std::ifstream in(DXE_DRIVERS_FV, std::ios::binary);
  std::vector<uint8_t> volume((std::istreambuf_iterator<char>(in)), {});
  const uint8_t imageSecurityFile[16] = {0xBA, 0x8A, 0x7C, 0x7E, 0x37, 0x0A, 0x0E, 0x4E,
                                         0x8F, 0xD7, 0x27, 0x49, 0xD2, 0xDC, 0x44, 0x19};
  const auto at = std::search(volume.begin(), volume.end(), std::begin(imageSecurityFile), std::end(imageSecurityFile));
  ASSERT_NE(at, volume.end());
  const size_t file = size_t(at - volume.begin());
  ASSERT_EQ(volume[file + 18], 0x07) << "a DXE driver";
  volume[file + 18] = 0x01;  // EFI_FV_FILETYPE_RAW
  volume[file + 16] = uint8_t(volume[file + 16] + 0x06);
  std::ofstream(scratch / "raw.fv", std::ios::binary).write(reinterpret_cast<const char *>(volume.data()), std::streamsize(volume.size()));
  struct Case {
    std::string more;
    int exitCode;
  } cases[] = {
      {" --drivers " + (scratch / "empty").string(), 2},
      {" --drivers " + (scratch / "acpi-only").string(), 2},
      {" --fv " + (scratch / "raw.fv").string(), 2},
      {" --fv " DXE_DRIVERS_FV, 1},  // the volume as built: the application is denied
  };
  for (const Case &c : cases) {
    const auto r = dxetest::RunDxeEmu(run + c.more, true);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.more << "\n" << r.out;
    if (c.exitCode != 2) continue;
    EXPECT_NE(r.out.find("dxe-emu run: --secure-boot turns image verification on, but no EFI_SECURITY2_ARCH_PROTOCOL is "
                         "installed (ImageSecurityDxe did not start)"),
              std::string::npos)
        << c.more << "\n" << r.out;
    EXPECT_EQ(Report(r.out), "") << "nothing loaded:\n" << r.out;
  }
  fs::remove_all(scratch);
}

// dbt and AuditMode reach the application's LoadImage as well: a timestamp under dbt that predates
// the signer's revocation lifts it, and audit mode lets a failing image load.
TEST(DxeEmuRun, TimestampDatabaseAndAuditModeJudgeTheApplication) {
  const std::string dir = DXE_ISV_FIXTURE_DIR;
  std::ifstream in(dir + "/pki/leaf.der", std::ios::binary);
  const std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), {});
  const auto leaf = emu::authenticode::ParseCertificate(der);
  ASSERT_TRUE(leaf);
  const auto hash = emu::authenticode::TbsHash(leaf.get(), 32);
  ASSERT_TRUE(hash);
  std::string tbs;
  for (uint8_t b : *hash) tbs += "0123456789abcdef"[b >> 4], tbs += "0123456789abcdef"[b & 15];
  const std::string timestamped = dir + "/signed/driver-ts-before.efi --secure-boot 1 --db " + dir + "/pki/root.der" +
                                  " --dbx x509-sha256:" + tbs + "@2020-01-01T00:00:00";
  const std::string unsigned_ = dir + "/signed/driver-unsigned.efi --secure-boot 1 --db " + dir + "/pki/root.der";
  struct Case {
    std::string args, loadImage;
    int exitCode;
  } cases[] = {
      {timestamped, "LoadImage: EFI_ACCESS_DENIED", 1},
      {timestamped + " --dbt " + dir + "/pki/tsa.der", "LoadImage: EFI_SUCCESS\n", 0},
      {unsigned_ + " --audit-mode 1", "LoadImage: EFI_SUCCESS\n", 0},
      {unsigned_ + " --audit-mode 0", "LoadImage: EFI_ACCESS_DENIED", 1},
  };
  for (const Case &c : cases) {
    const auto run = dxetest::RunDxeEmu("run " + c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args << "\n" << run.out;
    EXPECT_NE(Report(run.out).find(c.loadImage), std::string::npos) << c.args << "\n" << run.out;
  }
}

// Each way the project's own application can end, chosen by its load options, as the report
// tells it. Every one but the halt counts as having run.
TEST(DxeEmuRun, TheReportSaysHowTheApplicationEnded) {
  ASSERT_TRUE(fs::exists(DXE_RUN_ENDINGS_APP)) << "the firmware build makes " DXE_RUN_ENDINGS_APP;
  const std::string app = DXE_RUN_ENDINGS_APP;
  struct Case {
    std::string args, ended;
    int exitCode;
  } cases[] = {
      {"-- exit", "ended: Exit, status EFI_ABORTED\nexit data (38 bytes): stopped on request\n", 0},
      // Exit data is read no further than its pool block, and not at all when it is not one.
      {"-- exit-unterminated", "ended: Exit, status EFI_ABORTED\nexit data (4096 bytes): AAAA\n", 0},
      {"-- exit-stack-data", "ended: Exit, status EFI_ABORTED\nexit data (8 bytes): not in a pool block, not read\n", 0},
      {"-- reset-cold", "ended: ResetSystem EfiResetCold with EFI_SUCCESS (the run ends)\n", 0},
      {"-- reset-warm", "ended: ResetSystem EfiResetWarm with EFI_SUCCESS (the run ends)\n", 0},
      {"-- reset-shutdown", "ended: ResetSystem EfiResetShutdown with EFI_SUCCESS (the run ends)\n", 0},
      {"-- exit-boot-services", "ended: ExitBootServices (the run ends there)\n", 0},
      {"--key-wait-limit 30 -- idle",
       "ended: the platform halted (no key left: the application went on looking for one for 30 s of virtual "
       "time)\n  every key was read and the application waits for another: its end (exit status 0)\n",
       0},
      {"--keys x -- idle", "ended: returned, status EFI_SUCCESS\n", 0},
      {"", "ended: returned, status EFI_INVALID_PARAMETER\n", 0},
      // The application's own status decides only when asked to.
      {"--status-from-app", "ended: returned, status EFI_INVALID_PARAMETER\n", 1},
      {"--status-from-app -- exit", "ended: Exit, status EFI_ABORTED\n", 1},
      {"--status-from-app --keys x -- idle", "ended: returned, status EFI_SUCCESS\n", 0},
      // An application that faults halts the platform, named with where and what, and dxe-emu
      // goes on to its report.
      {"-- privileged", "ended: the platform halted (RunEndingsApp.app faulted at +0x", 1},
      {"-- privileged", "(general protection, instruction 0F 21 F8", 1},
      {"-- call-null", "ended: the platform halted (RunEndingsApp.app called address 0x0 from +0x", 1},
  };
  for (const Case &c : cases) {
    const auto run = dxetest::RunDxeEmu("run " + app + " " + c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args << "\n" << run.out;
    const std::string report = Report(run.out);
    EXPECT_NE(report.find(c.ended), std::string::npos) << c.args << "\n" << run.out;
    EXPECT_NE(report.find("rule violations (0)"), std::string::npos) << c.args << "\n" << run.out;
    if (c.args.find("reset") != std::string::npos)
      EXPECT_NE(report.find("\n  ResetSystem x1\n"), std::string::npos) << c.args << "\n" << run.out;
  }
}

// The instructions a platform lets firmware execute, run by the project's own application from its
// image and from a copy of the code in pool memory, each checked against what it read (CR0's bits,
// CR3's identity map of its own code, the RTC against GetTime, the 16550, all ones from nothing):
// every check passes in both places, and the bus saw every port width and form and the moves to
// and from memory-mapped hardware.
TEST(DxeEmuRun, TheApplicationExecutesThePrivilegedInstructionsFirmwareMay) {
  ASSERT_TRUE(fs::exists(DXE_PRIVILEGED_APP)) << "the firmware build makes " DXE_PRIVILEGED_APP;
  const auto run = dxetest::RunDxeEmu("run " DXE_PRIVILEGED_APP " --trace");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  const std::string text = run.out.substr(0, run.out.find("dxe-emu run report"));
  EXPECT_EQ(text.find("FAIL "), std::string::npos) << text;
  EXPECT_NE(text.find("0 checks failed"), std::string::npos) << text;
  for (const char *check :
       {"cr0 has PE ET NE WP PG", "cr0 written with its own value", "cr4 has PAE OSFXSR OSXMMEXCPT, not LA57",
        "cr4 OSXSAVE as cpuid reports it", "cr4 PGE toggled and restored", "cr3 identity-maps this code and its pages", "cr3 written with its own value",
        "cr8 reads 0", "cr8 written", "efer has LME LMA NXE", "apic base enabled at 0xFEE00000",
        "pat written and read back", "gs base reads 0", "rtc register b: 24-hour BCD",
        "rtc date and time in BCD are GetTime's", "rtc in binary", "rtc register d: valid", "cmos ram keeps a byte",
        "16550 scratch register", "16550 LSR has THRE and TEMT", "16550 divisor latch behind DLAB", "16550 sent a line",
        "in al, dx of nothing reads all ones", "in ax, dx of nothing reads all ones",
        "in eax, dx of nothing reads all ones", "in from an immediate port of nothing reads all ones",
        "rep insw fills words upwards", "std; rep insd fills downwards", "addr32 rep insb uses EDI and ECX",
        "0xCF8/0xCFC reach configuration space", "0xCF8 reads back", "mov eax, [nothing] reads all ones",
        "mov rax, [nothing] reads all ones", "mov eax, [ecam] reads the configuration space", "movzx eax, word [ecam]",
        "mov al, [ecam] keeps the rest of rax", "mmio writes to nothing", "cli sti invlpg wbinvd",
        "hlt wakes at the timer"})
    for (const char *where : {"image", "pool"})
      EXPECT_NE(text.find(std::string("PASS ") + check + " (" + where + ")\r\n"), std::string::npos)
          << check << " (" << where << ")\n" << text;
  const std::string report = Report(run.out);
  EXPECT_NE(report.find("ended: returned, status EFI_SUCCESS\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nserial output (2):\n  serial says hello from the image\n  serial says hello from the pool\n"),
            std::string::npos)
      << report;
  // Each width of out through DX and with an immediate port; each width of in from nothing.
  for (const char *line : {"port: 0x02F8 <- 0x12\n", "port: 0x02F8 <- 0x3456\n", "port: 0x02F8 <- 0x789ABCDE\n",
                           "port: 0x00E4 <- 0x0D\n", "port: 0x00E4 <- 0xF00D\n", "port: 0x00E4 <- 0xCAFEF00D\n",
                           "unclaimed-read: port 0x02F8 (1 bytes) -> all ones\n",
                           "unclaimed-read: port 0x02F8 (2 bytes) -> all ones\n",
                           "unclaimed-read: port 0x02F8 (4 bytes) -> all ones\n",
                           "unclaimed-read: port 0x00E4 (4 bytes) -> all ones\n",
                           "unclaimed-read: mmio 0xFED00004 (4 bytes) -> all ones\n",
                           "unclaimed-write: mmio 0xFED00000 (4 bytes) <- 0x12345678 dropped\n",
                           "unclaimed-write: mmio 0xFED00010 (2 bytes) <- 0xBEEF dropped\n"})
    EXPECT_NE(report.find(line), std::string::npos) << line << report;
}

// What the platform does not let an application do ends the run, saying what it tried; a reset
// through the reset control register ends it as ResetSystem does.
TEST(DxeEmuRun, APrivilegedInstructionThatWouldChangeTheMachineEndsTheRun) {
  ASSERT_TRUE(fs::exists(DXE_PRIVILEGED_APP)) << "the firmware build makes " DXE_PRIVILEGED_APP;
  struct Case {
    std::string word, ended;
    int exitCode;
  } cases[] = {
      {"cr3-write", "ended: the platform halted (PrivilegedApp.app at +0x", 1},
      {"cr3-write", " writes CR3 = 0x", 1},
      {"cr3-write", ", which would change paging)\n", 1},
      {"msr-unknown", " reads MSR 0x4B564D00, which this platform does not have)\n", 1},
      {"gs-base", " writes IA32_GS_BASE = 0x1000 over 0x0, which the platform does not allow)\n", 1},
      {"reset-cf9", "ended: reset through port 0xCF9 (0x06: hard reset) (the run ends)\n", 0},
      {"cli-hlt", "ended: the platform halted (hlt in PrivilegedApp.app at +0x", 1},
      {"cli-hlt", " (interrupts off))\n", 1},
      {"tpl-hlt", " (at TPL_HIGH_LEVEL))\n", 1},
      // Woken by its timer over and over with nothing else happening: an idle loop that never ends.
      {"idle-hlt", "ended: the platform halted (hlt in PrivilegedApp.app at +0x", 1},
      {"idle-hlt", " (woken by timers over and over with nothing else happening))\n", 1},
  };
  for (const Case &c : cases) {
    const auto run = dxetest::RunDxeEmu("run " DXE_PRIVILEGED_APP " -- " + c.word);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.word << "\n" << run.out;
    const std::string report = Report(run.out);
    EXPECT_NE(report.find(c.ended), std::string::npos) << c.word << "\n" << run.out;
    EXPECT_NE(report.find("rule violations (0)"), std::string::npos) << c.word << "\n" << run.out;
    // A reset of the hardware is no ResetSystem call.
    EXPECT_EQ(report.find("\n  ResetSystem x"), std::string::npos) << c.word << "\n" << run.out;
  }
}

// A halt, a reset or ExitBootServices inside an image the application started ends the whole run
// there, as on a machine: the application does not get control back (it would say what its
// StartImage answered), and the report names the image. An Exit of that image only ends it.
TEST(DxeEmuRun, TheEndOfAnImageTheApplicationStartedEndsTheRun) {
  const fs::path esp = fs::path(testing::TempDir()) / ("run-nested-" + std::to_string(getpid()));
  fs::remove_all(esp);
  fs::create_directories(esp);
  fs::copy_file(DXE_RUN_ENDINGS_APP, esp / "Endings.app");
  struct Case {
    std::string word, ended;
    int exitCode;
    bool endsTheRun;
  } cases[] = {
      {"reset-cold", "ended: ResetSystem EfiResetCold with EFI_SUCCESS (the run ends)\n", 0, true},
      {"exit-boot-services", "ended: ExitBootServices (the run ends there)\n", 0, true},
      {"privileged", "ended: the platform halted (Endings.app faulted at +0x", 1, true},
      {"exit", "ended: returned, status EFI_SUCCESS\n", 0, false},
  };
  for (const Case &c : cases) {
    const auto run = dxetest::RunDxeEmu("run " + (esp / "Endings.app").string() + " --esp " + esp.string() +
                                        " -- nested " + c.word);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.word << "\n" << run.out;
    const std::string report = Report(run.out);
    EXPECT_NE(report.find(c.ended), std::string::npos) << c.word << "\n" << run.out;
    EXPECT_NE(run.out.find("the nested image's LoadImage answered Success"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("the nested image's StartImage answered") == std::string::npos, c.endsTheRun)
        << c.word << "\n" << run.out;
    EXPECT_EQ(report.find("\n  in Endings.app, an image the application started\n") != std::string::npos, c.endsTheRun)
        << c.word << "\n" << run.out;
  }
  fs::remove_all(esp);
}

// The protocols an application looked for and did not find, by GUID, both kinds of lookup.
TEST(DxeEmuRun, TheReportListsTheProtocolsNotFound) {
  const auto run = dxetest::RunDxeEmu("run " DXE_RUN_ENDINGS_APP);
  const std::string missing = dxetest::ReportSection(Report(run.out), "protocols not found (");
  EXPECT_NE(missing.find("\n  LocateProtocol 5E0D1C2B-3A49-4F68-8796-A5B4C3D2E1F0 x1"), std::string::npos) << run.out;
  EXPECT_NE(missing.find("\n  HandleProtocol 5E0D1C2B-3A49-4F68-8796-A5B4C3D2E1F0 x1"), std::string::npos) << run.out;
}

// The services the report counts are the application's own calls: not the platform's around its
// LoadImage and unload (the pages and pool of its image, its protocols, the security check).
TEST(DxeEmuRun, TheReportCountsOnlyTheApplicationsOwnCalls) {
  const auto run = dxetest::RunDxeEmu("run " DXE_RUN_ENDINGS_APP);
  // A list: its title line and the indented lines under it.
  const auto list = [](const std::string &report, const std::string &title) {
    size_t at = report.find(title), end = report.find('\n', at);
    while (at != std::string::npos && end != std::string::npos && report.compare(end + 1, 2, "  ") == 0)
      end = report.find('\n', end + 1);
    return at == std::string::npos ? std::string() : report.substr(at, end == std::string::npos ? end : end + 1 - at);
  };
  EXPECT_EQ(list(Report(run.out), "services used ("),
            "services used (2):\n  HandleProtocol x2\n  LocateProtocol x1\n")
      << run.out;
  EXPECT_EQ(list(Report(run.out), "calls that failed ("),
            "calls that failed (2):\n  HandleProtocol -> EFI_UNSUPPORTED x1\n  LocateProtocol -> EFI_NOT_FOUND x1\n")
      << run.out;
}

// ExitBootServices with a key from before an allocation is refused; a fresh map's key is taken,
// and the run ends there.
TEST(DxeEmuRun, ExitBootServicesTakesOnlyTheKeyOfTheCurrentMap) {
  const auto run = dxetest::RunDxeEmu("run " DXE_RUN_ENDINGS_APP " -- exit-boot-services");
  const std::string text = run.out.substr(0, run.out.find("dxe-emu run report"));
  EXPECT_NE(text.find("ExitBootServices with the stale key: Invalid Parameter\r\n"), std::string::npos) << run.out;
  EXPECT_NE(text.find("memory map again: "), std::string::npos) << run.out;
  const std::string report = Report(run.out);
  EXPECT_NE(report.find("\n  ExitBootServices x2\n"), std::string::npos) << report;
  EXPECT_NE(dxetest::ReportSection(report, "calls that failed (").find("\n  ExitBootServices -> EFI_INVALID_PARAMETER x1\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("ended: ExitBootServices (the run ends there)\n"), std::string::npos) << report;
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
    EXPECT_EQ(run.exitCode, 0) << c.option << "\n" << run.out;
    const std::string text = run.out.substr(0, run.out.find("dxe-emu run report"));
    // The first key stopped the count-down at once, and the entry ran before the menu came back.
    EXPECT_NE(text.find("Boot in 3 s."), std::string::npos) << run.out;
    EXPECT_EQ(text.find("Boot in 2 s."), std::string::npos) << run.out;
    EXPECT_NE(text.find("This file is used to prove you have managed"), std::string::npos) << run.out;
    EXPECT_NE(Report(run.out).find(c.ended), std::string::npos) << c.option << "\n" << run.out;
  }
}

// systemd-boot reads its key through the extended text input it finds on the console-in handle;
// the entry reads its own through ConIn.
TEST(DxeEmuRun, SystemdBootReadsItsKeyThroughTheExtendedTextInput) {
  const SystemdBootEsp esp("/tools/hello.efi");
  const auto run = dxetest::RunDxeEmu(esp.Run(" --keys '\\r\\r' --key-wait-limit 10"));
  const std::string report = Report(run.out);
  const std::string console = dxetest::ReportSection(report, "console calls (");
  EXPECT_NE(console.find("\n  ReadKeyStrokeEx x1\n"), std::string::npos) << report;
  EXPECT_NE(console.find("\n  ReadKeyStroke x1\n"), std::string::npos) << report;
  const std::string missing = dxetest::ReportSection(report, "protocols not found (");
  EXPECT_NE(missing.find("\n  LocateProtocol "), std::string::npos) << report;
  EXPECT_EQ(missing.find("EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL"), std::string::npos) << report;
  EXPECT_EQ(report.find("HandleProtocol -> EFI_UNSUPPORTED"), std::string::npos) << report;
  // Its loader.conf and entry are read through the ESP's file protocol.
  const std::string files = dxetest::ReportSection(report, "file system calls (");
  EXPECT_NE(files.find("\n  OpenVolume x"), std::string::npos) << report;
  EXPECT_NE(files.find("\n  Read x"), std::string::npos) << report;
}

// What the key notifications of the extended text input saw.
struct Notified {
  std::vector<EFI_KEY_DATA> keys;
  std::vector<EFI_TPL> tpls;
  emu::Emulator *emu = nullptr;
} gNotified;
EFI_STATUS EFIAPI NoteKey(EFI_KEY_DATA *KeyData) {
  gNotified.keys.push_back(*KeyData);
  gNotified.tpls.push_back(gNotified.emu->CurrentTpl());
  KeyData->Key.UnicodeChar = u'!';  // the key handed out stays as it was typed
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NoteKeyToo(EFI_KEY_DATA *KeyData) { return NoteKey(KeyData); }

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { console.Install(true, true); }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() { return emu.SystemTable()->ConOut; }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In() { return emu.SystemTable()->ConIn; }
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InEx() {
    VOID *interface = nullptr;
    EXPECT_EQ(emu.HandleProtocol(emu.SystemTable()->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, &interface),
              EFI_SUCCESS);
    return static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(interface);
  }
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

TEST_F(ConsoleTest, TheScreenKeepsWhatIsWrittenWhereTheCursorPutsIt) {
  const auto row = [&](size_t r) {
    std::string text = console.ScreenRows().at(r);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  };
  ASSERT_EQ(Write(u"first\r\nsecond"), EFI_SUCCESS);
  ASSERT_EQ(Out()->SetCursorPosition(Out(), 2, 0), EFI_SUCCESS);
  ASSERT_EQ(Write(u"XY\u2500"), EFI_SUCCESS);
  EXPECT_EQ(row(0), "fiXY\u2500");
  EXPECT_EQ(row(1), "second");
  // A line feed keeps the column; the last row's line feed scrolls every row up by one.
  ASSERT_EQ(Out()->SetCursorPosition(Out(), 3, 24), EFI_SUCCESS);
  ASSERT_EQ(Write(u"end\nnext"), EFI_SUCCESS);
  EXPECT_EQ(row(0), "second");
  EXPECT_EQ(row(23), "   end");
  EXPECT_EQ(row(24), "      next");
  // Writing the last column wraps to the next row.
  ASSERT_EQ(Out()->ClearScreen(Out()), EFI_SUCCESS);
  EXPECT_EQ(row(0), "");
  ASSERT_EQ(Write(std::u16string(81, u'w')), EFI_SUCCESS);
  EXPECT_EQ(row(0), std::string(80, 'w'));
  EXPECT_EQ(row(1), "w");
  for (const std::string &r : console.ScreenRows()) EXPECT_EQ(r.size(), 80u);
}

TEST_F(ConsoleTest, TheTerminalEchoDrawsCursorMovesAttributesAndClears) {
  std::ostringstream out;
  console.EchoTo(&out, emu::ConsoleComponent::Echo::Terminal);
  const std::string opening = out.str();
  EXPECT_EQ(opening.find("\x1b[1;25r"), 0u) << opening;  // scrolls inside the screen's 25 rows
  out.str("");
  ASSERT_EQ(Out()->SetAttribute(Out(), EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  ASSERT_EQ(Out()->SetCursorPosition(Out(), 4, 2), EFI_SUCCESS);
  ASSERT_EQ(Write(u"a\r\nb"), EFI_SUCCESS);
  ASSERT_EQ(Out()->EnableCursor(Out(), FALSE), EFI_SUCCESS);
  ASSERT_EQ(Out()->ClearScreen(Out()), EFI_SUCCESS);
  EXPECT_EQ(out.str(), "\x1b[0;93;44m\x1b[3;5Ha\r\x1b" "Db\x1b[?25l\x1b[0;93;44m\x1b[2J\x1b[H");
  out.str("");
  // The screen's own wrap at its last column, whatever the host terminal's width.
  ASSERT_EQ(Write(std::u16string(81, u'w')), EFI_SUCCESS);
  EXPECT_EQ(out.str(), std::string(80, 'w') + "\r\x1b" "Dw");
  out.str("");
  console.EchoTo(nullptr);
  EXPECT_EQ(out.str(), "\x1b[0m\x1b[?25h\x1b[r\x1b[26;1H");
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

namespace {

// The extended input hands out the same queue as ConIn, each key with its shift state (none held)
// and the toggle state SetState chose; its wait event is ready only with a key.
TEST_F(ConsoleTest, ExtendedInputReadsTheSameKeysWithTheirState) {
  VOID *interface = nullptr;
  EXPECT_EQ(emu.HandleProtocol(emu.SystemTable()->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, &interface),
            EFI_UNSUPPORTED);  // only an application run has it
  ASSERT_EQ(console.EnableKeyWait(0), EFI_SUCCESS);
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex = InEx();
  ASSERT_NE(ex, nullptr);
  ASSERT_NE(ex->WaitForKeyEx, nullptr);
  EXPECT_NE(ex->WaitForKeyEx, In()->WaitForKey);
  EXPECT_EQ(ex->Reset(ex, TRUE), EFI_SUCCESS);
  EFI_KEY_DATA data{};
  EXPECT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_NOT_READY);
  EXPECT_EQ(ex->ReadKeyStrokeEx(ex, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(emu.CheckEvent(ex->WaitForKeyEx), EFI_NOT_READY);
  console.QueueKeys({{SCAN_NULL, u'a'}, {SCAN_UP, 0}, {SCAN_NULL, u'c'}});
  EXPECT_EQ(emu.CheckEvent(ex->WaitForKeyEx), EFI_SUCCESS);
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  EXPECT_EQ(data.Key.UnicodeChar, u'a');
  EXPECT_EQ(data.KeyState.KeyShiftState, UINT32(EFI_SHIFT_STATE_VALID));
  EXPECT_EQ(data.KeyState.KeyToggleState, EFI_TOGGLE_STATE_VALID);
  EFI_INPUT_KEY key{};
  ASSERT_EQ(In()->ReadKeyStroke(In(), &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_UP);
  // SetState: only a state marked valid is taken; the lock bits then come with every key.
  EFI_KEY_TOGGLE_STATE state = EFI_CAPS_LOCK_ACTIVE;
  EXPECT_EQ(ex->SetState(ex, &state), EFI_UNSUPPORTED);
  EXPECT_EQ(ex->SetState(ex, nullptr), EFI_INVALID_PARAMETER);
  state = EFI_TOGGLE_STATE_VALID | EFI_CAPS_LOCK_ACTIVE | EFI_NUM_LOCK_ACTIVE;
  EXPECT_EQ(ex->SetState(ex, &state), EFI_SUCCESS);
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  EXPECT_EQ(data.Key.UnicodeChar, u'c');
  EXPECT_EQ(data.KeyState.KeyToggleState, EFI_TOGGLE_STATE_VALID | EFI_CAPS_LOCK_ACTIVE | EFI_NUM_LOCK_ACTIVE);
  EXPECT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_NOT_READY);
  EXPECT_EQ(console.Calls().at("ReadKeyStrokeEx"), 5u);
  EXPECT_EQ(console.Calls().at("ReadKeyStroke"), 1u);
  EXPECT_EQ(console.Calls().at("SetState"), 3u);
}

// A notification is called once for each typed key it matches, at TPL_CALLBACK, before the read
// that hands the key out returns; the key itself still comes out of the queue as typed.
TEST_F(ConsoleTest, KeyNotificationsFollowTheKeysTheyMatch) {
  ASSERT_EQ(console.EnableKeyWait(0), EFI_SUCCESS);
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex = InEx();
  ASSERT_NE(ex, nullptr);
  gNotified = {};
  gNotified.emu = &emu;
  EFI_KEY_DATA enter{{SCAN_NULL, CHAR_CARRIAGE_RETURN}, {0, 0}};
  EFI_KEY_DATA shiftedEnter{{SCAN_NULL, CHAR_CARRIAGE_RETURN}, {EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED, 0}};
  EFI_KEY_DATA escape{{SCAN_ESC, CHAR_NULL}, {EFI_SHIFT_STATE_VALID, EFI_TOGGLE_STATE_VALID}};
  VOID *onEnter = nullptr, *again = nullptr, *onShifted = nullptr, *onEscape = nullptr;
  EXPECT_EQ(ex->RegisterKeyNotify(ex, nullptr, &NoteKey, &onEnter), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ex->RegisterKeyNotify(ex, &enter, nullptr, &onEnter), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ex->RegisterKeyNotify(ex, &enter, &NoteKey, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(ex->RegisterKeyNotify(ex, &enter, &NoteKey, &onEnter), EFI_SUCCESS);
  ASSERT_EQ(ex->RegisterKeyNotify(ex, &enter, &NoteKey, &again), EFI_SUCCESS);
  EXPECT_EQ(again, onEnter);  // the same key and function: the same registration
  ASSERT_EQ(ex->RegisterKeyNotify(ex, &shiftedEnter, &NoteKeyToo, &onShifted), EFI_SUCCESS);
  ASSERT_EQ(ex->RegisterKeyNotify(ex, &escape, &NoteKeyToo, &onEscape), EFI_SUCCESS);
  EXPECT_NE(onEscape, onEnter);

  console.QueueKeys({{SCAN_NULL, u'x'}, {SCAN_NULL, CHAR_CARRIAGE_RETURN}, {SCAN_UP, CHAR_NULL}, {SCAN_ESC, CHAR_NULL}});
  EFI_INPUT_KEY key{};
  ASSERT_EQ(In()->ReadKeyStroke(In(), &key), EFI_SUCCESS);
  EXPECT_TRUE(gNotified.keys.empty());
  // Checking the wait event types the key; the notification is due when the TPL falls below
  // TPL_CALLBACK, and reading it does not notify again.
  const EFI_TPL old = emu.RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(emu.CheckEvent(In()->WaitForKey), EFI_SUCCESS);
  EXPECT_TRUE(gNotified.keys.empty());
  emu.RestoreTPL(old);
  ASSERT_EQ(gNotified.keys.size(), 1u);
  EXPECT_EQ(gNotified.keys[0].Key.UnicodeChar, CHAR_CARRIAGE_RETURN);
  EXPECT_EQ(gNotified.tpls[0], TPL_CALLBACK);
  ASSERT_EQ(In()->ReadKeyStroke(In(), &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, CHAR_CARRIAGE_RETURN);
  EXPECT_EQ(gNotified.keys.size(), 1u);
  // A registration with the state valid matches a key typed in that state, and only its own key.
  EFI_KEY_DATA data{};
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  EXPECT_EQ(data.Key.ScanCode, SCAN_UP);
  EXPECT_EQ(gNotified.keys.size(), 1u);
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  EXPECT_EQ(data.Key.ScanCode, SCAN_ESC);
  ASSERT_EQ(gNotified.keys.size(), 2u);
  EXPECT_EQ(gNotified.keys[1].Key.ScanCode, SCAN_ESC);

  EXPECT_EQ(ex->UnregisterKeyNotify(ex, onEnter), EFI_SUCCESS);
  EXPECT_EQ(ex->UnregisterKeyNotify(ex, onEnter), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ex->UnregisterKeyNotify(ex, nullptr), EFI_INVALID_PARAMETER);
  console.QueueKeys({{SCAN_NULL, CHAR_CARRIAGE_RETURN}});
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  EXPECT_EQ(gNotified.keys.size(), 2u);
}

}  // namespace

// dxe-emu as a user runs it: the boot report's content, its determinism across runs and across
// driver flavours, and the refusal of unknown commands.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

struct ProgramRun {
  int exitCode;
  std::string out;
};

ProgramRun DxeEmu(const std::string &args) {
  const std::string command = DXE_BINARY_DIR "/emulator/dxe-emu " + args + " 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  ProgramRun run{-1, {}};
  if (!pipe) return run;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(DxeEmu, BootReportsPlatformAndWhatHappened) {
  const ProgramRun run = DxeEmu("boot");
  ASSERT_EQ(run.exitCode, 0) << run.out;
  for (const char *expected :
       {"steps (5):", "hob-list: done", "ready-to-boot: done", "configuration tables (1):", "HobList",
        "#1 DxeCore: LoadedImage", "PlatformLang {8BE4DF61-93CA-11D2-AA0D-00E098032B8C} NV+BS+RT, 6 bytes: \"en-US\"",
        "BootCurrent", "event: signal group EndOfDxe", "event: signal group ReadyToBoot", "platform halts: 0"})
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  // No host addresses: nothing that looks like a pointer into the arena or the host heap.
  EXPECT_FALSE(std::regex_search(run.out, std::regex("0x[0-9A-Fa-f]{8,}"))) << run.out;
  EXPECT_EQ(DxeEmu("boot").out, run.out);  // the same on every run
}

TEST(DxeEmu, ReportIsTheSameWithHostLinkedDrivers) {
  auto withoutFlavourLine = [](std::string report) {
    return std::regex_replace(report, std::regex("drivers: [a-z -]+\n"), "");
  };
  const ProgramRun firmware = DxeEmu("boot --drivers " DXE_FIRMWARE_DIR);
  const ProgramRun host = DxeEmu("boot --host-drivers");
  ASSERT_EQ(firmware.exitCode, 0);
  ASSERT_EQ(host.exitCode, 0);
  EXPECT_NE(host.out.find("drivers: host-linked"), std::string::npos);
  EXPECT_EQ(withoutFlavourLine(firmware.out), withoutFlavourLine(host.out));
}

TEST(DxeEmu, HelpListsCommandsAndUnknownInputIsRefused) {
  const ProgramRun help = DxeEmu("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("boot"), std::string::npos);
  EXPECT_NE(help.out.find("--drivers DIR"), std::string::npos);
  EXPECT_EQ(DxeEmu("frobnicate").exitCode, 2);
  EXPECT_EQ(DxeEmu("boot --no-such-option").exitCode, 2);
}

}  // namespace

// dxe-emu run with the project's protocols application: what boot software asks the platform for
// beyond the drivers' protocols (random numbers, an initrd, memory attributes, collation and
// device-path text), and the run report's account of it; boot's --rng-seed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/ProgramRun.h"

namespace fs = std::filesystem;

namespace {

const std::string kApp = DXE_PROTOCOLS_APP;

dxetest::ProgramRun RunApp(const std::string &args, bool withStderr = false) {
  EXPECT_TRUE(fs::exists(kApp)) << "the firmware build makes " << kApp;
  return dxetest::RunDxeEmu("run " + kApp + " " + args, withStderr);
}

// The first line of the output that starts with `prefix` (empty: none).
std::string LineStarting(const std::string &out, const std::string &prefix) {
  const size_t at = out.starts_with(prefix) ? 0 : out.find("\n" + prefix);
  if (at == std::string::npos) return {};
  const size_t start = at == 0 ? 0 : at + 1;
  return out.substr(start, out.find_first_of("\r\n", start) - start);
}

TEST(DxeEmuRunProtocols, TheRngSeedRepeatsARunAndTheReportNamesIt) {
  const auto first = RunApp("-- rng"), again = RunApp("-- rng"), other = RunApp("--rng-seed 1 -- rng"),
             hex = RunApp("--rng-seed 0x1 -- rng");
  for (const auto *run : {&first, &again, &other, &hex}) ASSERT_EQ(run->exitCode, 0) << run->out;
  const std::string bytes = LineStarting(first.out, "random: ");
  EXPECT_TRUE(std::regex_search(bytes, std::regex("^random: [0-9a-f]{32} \\(Success\\)$"))) << first.out;
  EXPECT_EQ(LineStarting(again.out, "random: "), bytes);
  EXPECT_NE(LineStarting(other.out, "random: "), bytes);
  EXPECT_EQ(LineStarting(hex.out, "random: "), LineStarting(other.out, "random: "));
  EXPECT_NE(first.out.find("\nrng seed: 24301\n"), std::string::npos) << first.out;
  EXPECT_NE(other.out.find("\nrng seed: 1\n"), std::string::npos) << other.out;
  EXPECT_NE(first.out.find("\nplatform protocol calls (1):\n  EFI_RNG_PROTOCOL GetRNG x1\n"), std::string::npos)
      << first.out;
}

TEST(DxeEmuRunProtocols, RngSeedTakesOnlyA64BitNumber) {
  for (const char *seed : {"x", "0x", "-1", "1.5", "18446744073709551616", "0x10000000000000000"}) {
    const auto run = RunApp(std::string("--rng-seed ") + seed + " -- rng", true);
    EXPECT_EQ(run.exitCode, 2) << seed << "\n" << run.out;
    EXPECT_NE(run.out.find("--rng-seed takes a 64-bit number"), std::string::npos) << seed << "\n" << run.out;
  }
  EXPECT_EQ(RunApp("--rng-seed '' -- rng").exitCode, 2);
  for (const char *seed : {"18446744073709551615", "0xFFFFFFFFFFFFFFFF", "000000000000000000000007", "0"}) {
    const auto run = RunApp(std::string("--rng-seed ") + seed + " -- rng");
    EXPECT_EQ(run.exitCode, 0) << seed << "\n" << run.out;
  }
  EXPECT_NE(RunApp("--rng-seed 000000000000000000000007 -- rng").out.find("\nrng seed: 7\n"), std::string::npos);
}

TEST(DxeEmuRunProtocols, BootTakesTheRngSeedAndReportsIt) {
  const auto fallback = dxetest::RunDxeEmu("boot");
  EXPECT_EQ(fallback.exitCode, 0) << fallback.out;
  EXPECT_NE(fallback.out.find("\nrng seed: 24301\n"), std::string::npos) << fallback.out;
  const auto seeded = dxetest::RunDxeEmu("boot --rng-seed 0x2A --report json");
  EXPECT_EQ(seeded.exitCode, 0) << seeded.out;
  // The seed is a number in the JSON, its section found by its id.
  EXPECT_TRUE(std::regex_search(seeded.out, std::regex("\"id\": \"rng_seed\",\\s*\"title\": \"rng seed\",\\s*\"value\": 42\\b")))
      << seeded.out;
  EXPECT_EQ(dxetest::RunDxeEmu("boot --rng-seed nine", true).exitCode, 2);
}

TEST(DxeEmuRunProtocols, TheInitrdIsHandedOverThroughLoadFile2) {
  const fs::path dir = fs::path(testing::TempDir()) / ("initrd-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "initrd.cpio";
  std::string bytes;
  unsigned sum = 0;
  for (unsigned i = 0; i < 5000; ++i) {
    bytes += char(i * 37 % 251);
    sum += uint8_t(bytes.back());
  }
  std::ofstream(file, std::ios::binary) << bytes;
  const auto run = RunApp("--initrd " + file.string() + " -- initrd");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("initrd handle: Success\r\nsize probe: Buffer Too Small\r\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("initrd: 5000 bytes, sum " + std::to_string(sum) + "\r\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\ninitrd: " + file.string() + " (5000 bytes), handed over through LoadFile2\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  EFI_LOAD_FILE2_PROTOCOL LoadFile x2\n"), std::string::npos) << run.out;

  // Without --initrd nobody serves that path; a file the user-file rules refuse is a bad argument.
  const auto none = RunApp("-- initrd");
  EXPECT_NE(none.out.find("initrd handle: Not Found"), std::string::npos) << none.out;
  EXPECT_EQ(none.out.find("\ninitrd: "), std::string::npos) << none.out;
  for (const fs::path &bad : {dir, dir / "missing"}) {
    const auto refused = RunApp("--initrd " + bad.string() + " -- initrd", true);
    EXPECT_EQ(refused.exitCode, 2) << refused.out;
    EXPECT_NE(refused.out.find("dxe-emu run: --initrd " + bad.string()), std::string::npos) << refused.out;
  }
  fs::remove_all(dir);
}

// A page the application made read-only faults when it writes there: the run halts with its
// report, which lists the range and the fault's address is its first byte.
TEST(DxeEmuRunProtocols, AWriteToAReadOnlyPageHaltsTheRun) {
  const auto run = RunApp("-- read-only-write");
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("read-only: Success\r\nsecond page written\r\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("read-only page written"), std::string::npos) << run.out;
  std::smatch set;
  ASSERT_TRUE(std::regex_search(run.out, set,
                                std::regex("memory attributes set \\(1\\):\n  SetMemoryAttributes (0x[0-9A-F]+)-0x[0-9A-F]+ "
                                           "RO \\(memory of ProtocolsApp.app\\)\n")))
      << run.out;
  EXPECT_NE(run.out.find("ended: the platform halted (ProtocolsApp.app faulted at +0x"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(address " + set[1].str() + ", instruction"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("memory attributes at the end (1):\n  " + set[1].str() + "-"), std::string::npos) << run.out;
}

// The platform's own code reads a string from a page the application read-protected (OutputString
// of it): the run goes on, the text is written, and the report says the page's access went back.
TEST(DxeEmuRunProtocols, ThePlatformsOwnReadOfAProtectedPageDoesNotStopTheRun) {
  const auto run = RunApp("-- platform-reads");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("read-protected: Success\r\ntext from a read-protected page\r\nattributes now: 6000\r\n"
                         "unaligned: Invalid Parameter\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" RP|XP (memory of ProtocolsApp.app), access given back to the platform's own code\n"),
            std::string::npos)
      << run.out;
  // The pages were freed: nothing carries attributes at the end.
  EXPECT_NE(run.out.find("memory attributes at the end (0):\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  EFI_MEMORY_ATTRIBUTE_PROTOCOL SetMemoryAttributes x2\n"), std::string::npos) << run.out;
}

TEST(DxeEmuRunProtocols, CollationAndDevicePathTextServeTheApplication) {
  const auto run = RunApp("-- collation");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("match: 1\r\nupper: BOOTX64.EFI\r\nfile path: "), std::string::npos) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("file path: [^\r]*/\\\\ProtocolsApp.app\r\n"))) << run.out;
  EXPECT_NE(run.out.find("ended: returned, status EFI_SUCCESS"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("platform protocol calls (3):\n  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL ConvertDevicePathToText x1\n"
                         "  EFI_UNICODE_COLLATION_PROTOCOL MetaiMatch x1\n  EFI_UNICODE_COLLATION_PROTOCOL StrUpr x1\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("rule violations (0)"), std::string::npos) << run.out;
}

}  // namespace

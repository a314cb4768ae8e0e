// dxe-emu boot --tpm-log and --timeline, run as the user runs them: the event log read back by
// tpm2_eventlog holds every measurement of the boot and replays to the PCR 7 the report shows; the
// timeline parses, its spans nest on every track, the platform's steps cover the boot's virtual
// time, and the firmware images and the host builds give the same one.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "tests/support/ProgramRun.h"
#include "tests/support/Scratch.h"
#include "tests/tpm-timeline/Eventlog.h"

namespace tpmtest {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class DxeEmuOutputsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const std::string &name) const { return (dir_ / name).string(); }

  const fs::path dir_ = fs::temp_directory_path() /
                        ("dxe-emu-outputs-" + std::to_string(::getpid()) + "-" +
                         dxetest::ScratchName());
};

std::string ReadText(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Virtual time of the trace's entries ("[n] t=<us>us kind: text"), of one kind when given.
std::vector<std::pair<uint64_t, std::string>> TraceEntries(const std::string &report, const std::string &kind = {}) {
  std::vector<std::pair<uint64_t, std::string>> out;
  const std::regex entry("^\\[[0-9]+\\] t=([0-9]+)us ([a-z0-9-]+): (.*)$");
  std::istringstream in(report);
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, m, entry) && (kind.empty() || m[2] == kind)) out.emplace_back(std::stoull(m[1]), m[3]);
  return out;
}

// ---- TPM event log ----

TEST_F(DxeEmuOutputsTest, TpmLogHoldsEveryMeasurementAndReplaysToTheReportedPcr7) {
  if (!HaveEventlogTool()) GTEST_SKIP() << "tpm2_eventlog (tpm2-tools) is not installed";
  const dxetest::ProgramRun run = dxetest::RunDxeEmu("boot --trace --tpm-log " + File("boot.log"));
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const EventlogReading r = ReadEventlog(File("boot.log"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // The Thunderbolt downgrade (PCR 7) and the two signed drivers the Secure Boot step loads from
  // the USB disk (PCR 2), in the order they happened.
  const std::vector<std::pair<uint32_t, std::string>> expected = {{0, "EV_NO_ACTION"},
                                                                   {7, "EV_EFI_ACTION"},
                                                                   {2, "EV_EFI_BOOT_SERVICES_DRIVER"},
                                                                   {2, "EV_EFI_BOOT_SERVICES_DRIVER"}};
  EXPECT_EQ(r.events, expected) << r.out;
  // Every measurement the trace shows is in the log.
  size_t measured = 0;
  for (const auto &[t, text] : TraceEntries(run.out, "measure"))
    measured += text.starts_with("pe-image") || (text.starts_with("gpt") && text.find("EFI_SUCCESS") != std::string::npos);
  for (const auto &[t, text] : TraceEntries(run.out, "tpm"))
    measured += (text.starts_with("TCG2 PCR") || text.starts_with("TCG PCR")) && text.find("extended only") == std::string::npos;
  EXPECT_EQ(r.events.size(), measured + 1);
  std::smatch pcr7;
  ASSERT_TRUE(std::regex_search(run.out, pcr7, std::regex("PCR 7 \\(SHA-256\\): ([0-9a-f]{64})"))) << run.out;
  ASSERT_TRUE(r.pcrs.count("sha256") && r.pcrs.count("sha1")) << r.out;
  EXPECT_EQ(r.pcrs.at("sha256").at(7), pcr7[1].str()) << r.out;
  EXPECT_EQ(r.pcrs.at("sha1").size(), 2u) << r.out;  // PCRs 2 and 7
}

// The PCRs --pcrs lists for each bank of the JSON report (read back from the TPM).
std::map<std::string, std::vector<std::string>> ReportedPcrs(const std::string &report) {
  std::map<std::string, std::vector<std::string>> banks;
  const json document = json::parse(report);
  for (const json &section : document.at("sections"))
    if (section.at("title") == "PCRs")
      for (const json &item : section.at("items"))
        banks[item.at("fields").at("bank")] = item.at("fields").at("values").get<std::vector<std::string>>();
  return banks;
}

// The log of the default boot replays, bank by bank, to the PCRs the TPM holds at its end; the
// PCRs it never names are as TPM2_Startup(CLEAR) left them (zero; 17 to 22 all ones).
TEST_F(DxeEmuOutputsTest, DefaultBootLogReplaysToThePcrsTheTpmHolds) {
  if (!HaveEventlogTool()) GTEST_SKIP() << "tpm2_eventlog (tpm2-tools) is not installed";
  const dxetest::ProgramRun run = dxetest::RunDxeEmu("boot --report json --pcrs --tpm-log " + File("boot.log"));
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const auto reported = ReportedPcrs(run.out);
  const EventlogReading r = ReadEventlog(File("boot.log"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  ASSERT_EQ(reported.size(), 2u) << run.out;
  for (const auto &[bank, values] : reported) {
    SCOPED_TRACE(bank);
    ASSERT_EQ(values.size(), 24u);
    ASSERT_TRUE(r.pcrs.count(bank)) << r.out;
    const size_t digits = bank == "sha1" ? 40 : 64;
    for (uint32_t pcr = 0; pcr < 24; ++pcr) {
      const std::string reset(digits, pcr >= 17 && pcr <= 22 ? 'f' : '0');
      EXPECT_EQ(values[pcr], r.pcrs.at(bank).count(pcr) ? r.pcrs.at(bank).at(pcr) : reset) << "PCR " << pcr;
    }
    EXPECT_EQ(r.pcrs.at(bank).size(), 2u);  // PCRs 2 and 7
  }
}

// --tpm-state keeps the TPM: the first boot manufactures it, the next restores it; a state file
// that was changed is refused before anything runs, by boot and by run alike.
TEST_F(DxeEmuOutputsTest, TpmStateKeepsTheTpmBetweenBootsAndADamagedOneIsRefused) {
  const std::string state = File("state");
  fs::create_directories(state);
  const dxetest::ProgramRun first = dxetest::RunDxeEmu("boot --trace --tpm-state " + state + " --tpm-log " + File("a.log"));
  ASSERT_EQ(first.exitCode, 0) << first.out;
  EXPECT_NE(first.out.find("tpm: TPM 2.0 powered on: manufactured a new TPM, its state kept in " + state), std::string::npos)
      << first.out;
  const dxetest::ProgramRun second =
      dxetest::RunDxeEmu("boot --trace --pcrs --tpm-state=" + state + " --tpm-log " + File("b.log"));
  ASSERT_EQ(second.exitCode, 0) << second.out;
  // A kept TPM measures the same boot into the same log.
  EXPECT_GT(ReadText(File("a.log")).size(), 200u);
  EXPECT_TRUE(ReadText(File("a.log")) == ReadText(File("b.log"))) << "the logs differ";
  EXPECT_NE(second.out.find("tpm: TPM 2.0 powered on: state restored from " + state), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("manufactured"), std::string::npos) << second.out;
  const std::string file = (fs::path(state) / "tpm2-permall.state").string();
  ASSERT_TRUE(fs::is_regular_file(file));
  std::ofstream(file, std::ios::app) << "x";
  for (const std::string &command : {"boot --tpm-state " + state, "run --tpm-state " + state + " " + file}) {
    const dxetest::ProgramRun refused = dxetest::RunDxeEmu(command, true);
    EXPECT_EQ(refused.exitCode, 2) << command << "\n" << refused.out;
    EXPECT_NE(refused.out.find("the TPM state file " + file + " is damaged"), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("dispatched drivers"), std::string::npos) << "the boot ran:\n" << refused.out;
  }
  const dxetest::ProgramRun noFolder = dxetest::RunDxeEmu("boot --tpm-state " + File("none"), true);
  EXPECT_EQ(noFolder.exitCode, 2);
  EXPECT_NE(noFolder.out.find("--tpm-state " + File("none") + " is not a folder"), std::string::npos) << noFolder.out;
}

// A swtpm of the test's own on loopback ports (a few tried in turn), a child of the test: stopped
// and reaped by its pid when the test ends.
class Swtpm {
 public:
  explicit Swtpm(const fs::path &dir) : dir_(dir) {
    fs::create_directories(dir_);
    for (int attempt = 0; attempt < 8 && port_ == 0; ++attempt) {
      const int port = 20000 + int((::getpid() * 7 + attempt * 131) % 10000) * 2;
      const std::vector<std::string> words = {"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + dir_.string(),
                                              "--server", "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port),
                                              "--ctrl", "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port + 1),
                                              "--log", "file=" + (dir_ / "log").string()};
      std::vector<char *> argv;
      for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
      argv.push_back(nullptr);
      pid_t pid = 0;
      if (posix_spawnp(&pid, "swtpm", nullptr, nullptr, argv.data(), environ) != 0) return;
      // Ready once both ports take a connection; gone when it could not bind them.
      for (int wait = 0; wait < 200; ++wait) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          pid = 0;
          break;
        }
        if (Listens(port) && Listens(port + 1)) {
          pid_ = pid, port_ = port;
          break;
        }
        ::usleep(10000);
      }
      if (pid != 0 && port_ == 0) Stop(pid);
    }
  }
  ~Swtpm() {
    if (pid_ != 0) Stop(pid_);
  }
  int Port() const { return port_; }
  std::string Tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

 private:
  static bool Listens(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  static void Stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  fs::path dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// --tpm swtpm: the boot measures into a swtpm of the test's own; afterwards tpm2_pcrread (through
// the swtpm TCTI) reads the PCRs the report lists, and tpm2_eventlog replays the log to them.
TEST_F(DxeEmuOutputsTest, SwtpmHoldsThePcrsTheLogReplaysTo) {
  if (!HaveEventlogTool()) GTEST_SKIP() << "tpm2_eventlog (tpm2-tools) is not installed";
  if (dxetest::RunCommand("command -v swtpm").exitCode != 0) GTEST_SKIP() << "swtpm is not installed";
  const Swtpm swtpm(dir_ / "swtpm");
  ASSERT_NE(swtpm.Port(), 0) << "swtpm did not start";
  const dxetest::ProgramRun run = dxetest::RunDxeEmu("boot --report json --pcrs --tpm swtpm:port=" +
                                                     std::to_string(swtpm.Port()) + " --tpm-log " + File("boot.log"));
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const auto reported = ReportedPcrs(run.out);
  ASSERT_EQ(reported.size(), 2u) << run.out;
  const EventlogReading r = ReadEventlog(File("boot.log"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const dxetest::ProgramRun read = dxetest::RunCommand("tpm2_pcrread -T " + swtpm.Tcti() + " sha256:all+sha1:all", true);
  ASSERT_EQ(read.exitCode, 0) << read.out;
  // "  sha256:" then "    N : 0xHEX" lines.
  std::map<std::string, std::map<uint32_t, std::string>> held;
  std::istringstream in(read.out);
  const std::regex bank("^  (sha1|sha256):$"), value("^ +([0-9]+) *: 0x([0-9A-Fa-f]+)$");
  std::string line, current;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, bank)) current = m[1];
    else if (std::regex_match(line, m, value)) {
      std::string hex = m[2];
      for (char &c : hex) c = char(std::tolower(static_cast<unsigned char>(c)));
      held[current][uint32_t(std::stoul(m[1]))] = hex;
    }
  }
  for (const auto &[name, values] : reported) {
    SCOPED_TRACE(name);
    ASSERT_EQ(held[name].size(), 24u) << read.out;
    for (uint32_t pcr = 0; pcr < 24; ++pcr) EXPECT_EQ(held[name][pcr], values[pcr]) << "PCR " << pcr;
    for (const auto &[pcr, hex] : r.pcrs.at(name)) EXPECT_EQ(held[name][pcr], hex) << "PCR " << pcr;
  }
  EXPECT_EQ(r.pcrs.at("sha256").size(), 2u);
}

// --tpm and --tpm-state mistakes: named, exit status 2.
TEST_F(DxeEmuOutputsTest, TpmOptionMistakesExitWithStatus2) {
  fs::create_directories(File("state"));
  const struct {
    std::string args, says;
  } cases[] = {
      {"boot --tpm tcp:2321", "--tpm takes swtpm:port=P[,host=H][,ctrl=Q], not 'tcp:2321'"},
      {"boot --tpm swtpm:", "--tpm swtpm: needs port=P"},
      {"boot --tpm swtpm:host=localhost", "--tpm swtpm: needs port=P"},
      {"boot --tpm swtpm:port=65536", "--tpm swtpm: 'port=65536' is none of"},
      {"run --tpm swtpm:port=2321,colour=red x.efi", "--tpm swtpm: 'colour=red' is none of"},
      {"boot --tpm swtpm:port=2321 --tpm-state " + File("state"), "--tpm and --tpm-state cannot go together"},
      {"boot --tpm-state " + File("state") + " --tpm swtpm:port=2321", "--tpm and --tpm-state cannot go together"},
      // Nothing listens on port 1 of the loopback address.
      {"boot --tpm swtpm:port=1,ctrl=2", "swtpm: cannot connect to 127.0.0.1:1"},
  };
  for (const auto &c : cases) {
    const dxetest::ProgramRun run = dxetest::RunDxeEmu(c.args, true);
    EXPECT_EQ(run.exitCode, 2) << c.args << "\n" << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << c.args << "\n" << run.out;
  }
}

// The platform file's thunderbolt.tpm: the banks the TPM keeps (and --pcrs lists), and the TPM 1.2
// interface only where the file asks for it, directly or through the TCG2 refusal whose fallback
// the Thunderbolt driver then takes.
struct TpmPlatformCase {
  const char *name;
  const char *tpm;  // the thunderbolt.tpm object
  std::vector<std::string> banks;
  bool tcgInstalled;
  const char *measuredThrough;  // the protocol of the downgrade event
};

class DxeEmuTpmPlatformTest : public DxeEmuOutputsTest, public ::testing::WithParamInterface<TpmPlatformCase> {};

TEST_P(DxeEmuTpmPlatformTest, BanksAndInterfacesAreThePlatformFiles) {
  const TpmPlatformCase &c = GetParam();
  std::ifstream in(fs::path(DXE_SOURCE_DIR) / "examples/default.json");
  json platform = json::parse(in);
  if (*c.tpm) platform["thunderbolt"]["tpm"] = json::parse(c.tpm);
  std::ofstream(File("p.json")) << platform.dump();
  const dxetest::ProgramRun run = dxetest::RunDxeEmu("boot --report json --pcrs --platform " + File("p.json"));
  ASSERT_EQ(run.exitCode, 0) << run.out;
  std::vector<std::string> banks;
  for (const auto &[bank, values] : ReportedPcrs(run.out)) banks.push_back(bank);
  EXPECT_EQ(banks, c.banks);
  EXPECT_EQ(run.out.find("EFI_TCG_PROTOCOL") != std::string::npos, c.tcgInstalled);
  EXPECT_NE(run.out.find(std::string("\"protocol\": \"") + c.measuredThrough + "\""), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, DxeEmuTpmPlatformTest,
    ::testing::Values(TpmPlatformCase{"Default", "", {"sha1", "sha256"}, false, "TCG2"},
                      TpmPlatformCase{"Sha384", R"({"banks": ["sha384"]})", {"sha384"}, false, "TCG2"},
                      TpmPlatformCase{"WithTcg", R"({"tcg": true})", {"sha1", "sha256"}, true, "TCG2"},
                      TpmPlatformCase{"Tcg2Refuses", R"({"tcg2Refusal": "EFI_DEVICE_ERROR"})", {"sha1", "sha256"}, true, "TCG"}),
    [](const auto &info) { return std::string(info.param.name); });

// The image events say where each image lies in emulated memory, so two identical boots write the
// same log, byte for byte: with this build and with the release build, whose host heap lies
// elsewhere on every run.
TEST_F(DxeEmuOutputsTest, TwoIdenticalBootsWriteTheSameTpmLog) {
  std::vector<std::string> programs = {DXE_BINARY_DIR "/emulator/dxe-emu"};
  if (fs::exists(DXE_RELEASE_EMU))
    programs.push_back(DXE_RELEASE_EMU);
  else if (const char *required = std::getenv("DXE_REQUIRE_RELEASE_CHECKS"); required && std::string(required) == "1")
    ADD_FAILURE() << DXE_RELEASE_EMU << " is not built";
  for (const std::string &program : programs) {
    SCOPED_TRACE(program);
    for (const char *name : {"a.log", "b.log"}) {
      const dxetest::ProgramRun run = dxetest::RunCommand(program + " boot --tpm-log " + File(name));
      ASSERT_EQ(run.exitCode, 0) << run.out;
    }
    const std::string a = ReadText(File("a.log")), b = ReadText(File("b.log"));
    EXPECT_GT(a.size(), 200u);
    EXPECT_TRUE(a == b) << "the logs differ";
  }
}

// With GPT measurement on (PCD 404), each allowed loader from the default platform's USB disk has
// that disk's partition table measured first: its header and its one partition (the one the
// loaders' HD() nodes name), as tpm2_eventlog reads them back.
TEST_F(DxeEmuOutputsTest, GptMeasurementLogsTheDefaultDisksPartitionTable) {
  if (!HaveEventlogTool()) GTEST_SKIP() << "tpm2_eventlog (tpm2-tools) is not installed";
  std::ifstream in(fs::path(DXE_SOURCE_DIR) / "examples/default.json");
  json platform = json::parse(in);
  platform["pcds"].push_back({{"token", 404}, {"type", "bool"}, {"value", true}});
  std::ofstream(File("gpt.json")) << platform.dump();
  const dxetest::ProgramRun run = dxetest::RunDxeEmu("boot --platform " + File("gpt.json") + " --tpm-log " + File("gpt.log"));
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("secure boot: partition tables measured (2):\n"
                         "  PciRoot(0x0)/Pci(0x14,0x0)/USB(0x4,0x0): EFI_SUCCESS, 1 partitions\n"
                         "  PciRoot(0x0)/Pci(0x14,0x0)/USB(0x4,0x0): EFI_SUCCESS, 1 partitions\n"),
            std::string::npos)
      << run.out;
  const EventlogReading r = ReadEventlog(File("gpt.log"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {0, "EV_NO_ACTION"},     {7, "EV_EFI_ACTION"}, {5, "EV_EFI_GPT_EVENT"}, {2, "EV_EFI_BOOT_SERVICES_DRIVER"},
      {5, "EV_EFI_GPT_EVENT"}, {2, "EV_EFI_BOOT_SERVICES_DRIVER"}};
  EXPECT_EQ(r.events, expected) << r.out;
  // The header ("EFI PART", revision 1.0, 92 bytes), one partition, and that partition's entry:
  // its unique GUID (A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF) and LBAs 0x800 to 0x1007FF.
  const std::regex gpt("EventType: EV_EFI_GPT_EVENT\n(?:  .*\n)*?  Event: \"([0-9a-f]+)\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, gpt)) << r.out;
  const std::string event = m[1];
  EXPECT_EQ(event.substr(0, 32), "45464920504152540000010" "05c000000");
  EXPECT_EQ(event.substr(92 * 2, 16), "0100000000000000");
  EXPECT_NE(event.find("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf" "0008000000000000" "ff07100000000000"), std::string::npos) << event;
  EXPECT_EQ(event.size(), (92 + 8 + 128) * 2);
}

TEST_F(DxeEmuOutputsTest, OutputThatCannotBeWrittenExitsWithStatus2NamingTheFile) {
  const std::string missing = File("no-such-dir") + "/out";
  for (const char *option : {"--tpm-log", "--timeline"}) {
    const dxetest::ProgramRun run = dxetest::RunDxeEmu(std::string("boot ") + option + " " + missing, true);
    EXPECT_EQ(run.exitCode, 2) << option;
    EXPECT_NE(run.out.find("dxe-emu boot: cannot write " + missing), std::string::npos) << run.out;
  }
  // One that the check before the boot lets through but that takes no bytes: found when written.
  if (fs::exists("/dev/full")) {
    for (const char *option : {"--tpm-log", "--timeline"}) {
      const dxetest::ProgramRun run = dxetest::RunDxeEmu(std::string("boot ") + option + " /dev/full", true);
      EXPECT_EQ(run.exitCode, 2) << option;
      EXPECT_NE(run.out.find("dxe-emu boot: cannot write /dev/full"), std::string::npos) << run.out;
    }
  }
  const dxetest::ProgramRun bare = dxetest::RunDxeEmu("boot --timeline", true);
  EXPECT_EQ(bare.exitCode, 2);
  EXPECT_NE(bare.out.find("--timeline needs a value"), std::string::npos) << bare.out;
}

// ---- timeline ----

struct Span {
  std::string name, category;
  int64_t startNs, endNs;
};

struct Timeline {
  std::map<std::string, std::vector<Span>> tracks;  // by thread name
  std::vector<std::string> instants;
  double bootUs = -1;
};

int64_t Nanoseconds(const json &us) { return std::llround(us.get<double>() * 1000.0); }

Timeline ParseTimeline(const std::string &text) {
  Timeline t;
  const json doc = json::parse(text);  // throws (and fails the test) when it does not parse
  std::map<int, std::string> names;
  for (const json &e : doc.at("traceEvents"))
    if (e.at("ph") == "M" && e.at("name") == "thread_name") names[e.at("tid").get<int>()] = e.at("args").at("name");
  for (const json &e : doc.at("traceEvents")) {
    const std::string &track = names.at(e.at("tid").get<int>());
    if (e.at("ph") == "X") {
      const int64_t start = Nanoseconds(e.at("ts"));
      t.tracks[track].push_back({e.at("name"), e.at("cat"), start, start + Nanoseconds(e.at("dur"))});
    } else if (e.at("ph") == "i") {
      t.instants.push_back(track + ": " + e.at("name").get<std::string>());
    }
  }
  t.bootUs = doc.at("otherData").at("bootVirtualTimeUs").get<double>();
  return t;
}

// Spans of one track either nest or follow each other: no two overlap in part.
std::string FirstPartialOverlap(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
    return a.startNs != b.startNs ? a.startNs < b.startNs : a.endNs > b.endNs;
  });
  std::vector<Span> open;
  for (const Span &s : spans) {
    while (!open.empty() && open.back().endNs <= s.startNs) open.pop_back();
    if (!open.empty() && s.endNs > open.back().endNs)
      return s.name + " [" + std::to_string(s.startNs) + ", " + std::to_string(s.endNs) + "] overlaps " +
             open.back().name + " [" + std::to_string(open.back().startNs) + ", " + std::to_string(open.back().endNs) +
             "]";
    open.push_back(s);
  }
  return {};
}

size_t CountOf(const std::vector<Span> &spans, const std::string &category) {
  return std::count_if(spans.begin(), spans.end(), [&](const Span &s) { return s.category == category; });
}

TEST_F(DxeEmuOutputsTest, TimelineNestsPerTrackAndThePlatformStepsCoverTheBoot) {
  const dxetest::ProgramRun run = dxetest::RunDxeEmu("boot --trace --timeline " + File("boot.json"));
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const Timeline t = ParseTimeline(ReadText(File("boot.json")));
  for (const auto &[track, spans] : t.tracks) EXPECT_EQ(FirstPartialOverlap(spans), "") << track;

  // The platform: one span over the whole boot, and the steps of the report one after the other
  // from time 0 to its end, which is when the trace's last entry was made.
  const std::vector<Span> &platform = t.tracks.at("platform");
  ASSERT_FALSE(platform.empty());
  EXPECT_EQ(platform[0].name, "boot");
  EXPECT_EQ(platform[0].startNs, 0);
  EXPECT_EQ(platform[0].endNs, std::llround(t.bootUs * 1000));
  const auto trace = TraceEntries(run.out);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(static_cast<uint64_t>(platform[0].endNs / 1000), trace.back().first);
  std::vector<std::string> steps;
  int64_t at = 0;
  for (const Span &s : platform) {
    if (s.category != "step" || s.name == "boot") continue;
    EXPECT_EQ(s.startNs, at) << s.name;
    at = s.endNs;
    steps.push_back(s.name);
  }
  EXPECT_EQ(at, platform[0].endNs);
  const std::string stepList = dxetest::ReportSection(run.out, "steps (");
  for (const std::string &step : steps) EXPECT_NE(stepList.find("  " + step + ": done"), std::string::npos) << step;
  EXPECT_EQ(steps.size(), 20u) << stepList;

  // Each dispatched driver: its own track with its entry.
  for (const char *driver :
       {"ImageSecurityDxe", "AcpiTableDxe", "StorageHealthDxe", "ThunderboltPlatformDxe", "NvmeFeatureDxe"}) {
    ASSERT_TRUE(t.tracks.count(driver)) << driver;
    EXPECT_EQ(CountOf(t.tracks.at(driver), "entry"), 1u) << driver;
  }
  // The Thunderbolt driver's mailbox waits: Stall and the PM timer; its End of DXE callback.
  const std::vector<Span> &tb = t.tracks.at("ThunderboltPlatformDxe");
  EXPECT_GT(CountOf(tb, "stall"), 0u);
  EXPECT_GT(CountOf(tb, "pm-timer"), 0u);
  EXPECT_GT(CountOf(tb, "notify"), 0u);
  // Every security-architecture query of the boot manager happened inside a protocol call into
  // ImageSecurityDxe (the trace entry is made as the call returns).
  const std::vector<Span> &isd = t.tracks.at("ImageSecurityDxe");
  const auto queries = TraceEntries(run.out, "security");
  ASSERT_FALSE(queries.empty());
  for (const auto &[us, text] : queries) {
    const int64_t ns = static_cast<int64_t>(us) * 1000;
    EXPECT_TRUE(std::any_of(isd.begin(), isd.end(), [&](const Span &s) {
      return s.category == "protocol" && s.name.starts_with("EFI_SECURITY") && s.startNs <= ns + 999 && ns <= s.endNs;
    })) << text;
  }
  EXPECT_GE(CountOf(isd, "protocol"), queries.size());
  EXPECT_GT(CountOf(t.tracks.at("StorageHealthDxe"), "protocol"), 0u);
  EXPECT_GT(CountOf(t.tracks.at("AcpiTableDxe"), "protocol"), 0u);
  // Each event group the platform signals (End of DXE, ready to boot) is an instant of its track.
  const auto signals = TraceEntries(run.out, "event");
  ASSERT_EQ(signals.size(), 2u);
  for (const auto &[us, text] : signals) {
    ASSERT_TRUE(text.starts_with("signal group ")) << text;
    EXPECT_NE(std::find(t.instants.begin(), t.instants.end(), "platform: signal " + text.substr(13)), t.instants.end())
        << text;
  }
}

TEST_F(DxeEmuOutputsTest, TimelineIsTheSameFromTheFirmwareImagesAndTheHostBuilds) {
  const dxetest::ProgramRun firmware = dxetest::RunDxeEmu("boot --timeline " + File("fw.json"));
  const dxetest::ProgramRun host = dxetest::RunDxeEmu("boot --host-drivers --timeline " + File("host.json"));
  ASSERT_EQ(firmware.exitCode, 0);
  ASSERT_EQ(host.exitCode, 0);
  const std::string a = ReadText(File("fw.json")), b = ReadText(File("host.json"));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

TEST_F(DxeEmuOutputsTest, TimeoutScenarioShowsTheThunderboltEntryAsLongAsTheReportSays) {
  const dxetest::ProgramRun run =
      dxetest::RunDxeEmu("boot --scenario thunderbolt-timeout --timeline " + File("timeout.json"));
  ASSERT_EQ(run.exitCode, 0) << run.out;
  std::smatch took;
  ASSERT_TRUE(std::regex_search(run.out, took, std::regex("entry took ([0-9]+) ms of platform time"))) << run.out;
  const Timeline t = ParseTimeline(ReadText(File("timeout.json")));
  const std::vector<Span> &tb = t.tracks.at("ThunderboltPlatformDxe");
  for (const auto &[track, spans] : t.tracks) EXPECT_EQ(FirstPartialOverlap(spans), "") << track;
  const auto entry = std::find_if(tb.begin(), tb.end(), [](const Span &s) { return s.category == "entry"; });
  ASSERT_NE(entry, tb.end());
  EXPECT_EQ((entry->endNs - entry->startNs) / 1'000'000, std::stoll(took[1])) << entry->name;
  // The waits fill the entry: the silent controller's mailbox polls are nearly all of it.
  int64_t waited = 0;
  for (const Span &s : tb)
    if (s.category == "stall" || s.category == "pm-timer") waited += s.endNs - s.startNs;
  EXPECT_GT(waited, (entry->endNs - entry->startNs) * 9 / 10);
  // GET, SET and GET on the silent controller wait 50 times 100 ms each on the PM timer: each
  // wait's many timer reads are one span.
  std::vector<Span> timerWaits;
  std::copy_if(tb.begin(), tb.end(), std::back_inserter(timerWaits), [](const Span &s) { return s.category == "pm-timer"; });
  EXPECT_EQ(timerWaits.size(), 150u);
  for (const Span &s : timerWaits) EXPECT_GE(s.endNs - s.startNs, 100'000'000) << s.startNs;
}

}  // namespace
}  // namespace tpmtest

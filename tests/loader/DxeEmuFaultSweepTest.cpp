// The whole default boot run once per allocation the drivers ask for, failing that one
// (`dxe-emu boot --fail-allocation N`): no crash, no hang, no rule broken, every driver's outcome
// the one it gives without that memory, nothing left allocated that the boot without the failure
// would not hold, and the report names the allocation and the driver. The sweep is split into
// shards that CTest runs side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace {

using dxetest::ProgramRun;

// The drivers of the volume. All but the Thunderbolt driver start in the drivers step; it starts
// once the thunderbolt step has installed its policy block.
constexpr const char *kDrivers[] = {"ImageSecurityDxe", "AcpiTableDxe", "StorageHealthDxe", "ThunderboltPlatformDxe",
                                     "NvmeFeatureDxe"};

// Whether the failed allocation was asked for while the named driver's entry ran.
bool InEntry(const std::string &step, const std::string &driver) {
  return step == "drivers" || (step == "thunderbolt" && driver == "ThunderboltPlatformDxe");
}
constexpr int kShards = 4;

// A time limit, so that a boot that hangs fails instead of stopping the suite.
ProgramRun Boot(const std::string &args) {
  return dxetest::RunCommand("timeout 60 " DXE_BINARY_DIR "/emulator/dxe-emu boot " + args, true);
}

struct FaultReport {
  uint64_t counted = 0;
  std::map<std::string, size_t> held;                // driver -> blocks its own calls left allocated
  std::map<std::string, std::string> outcomes;       // driver -> its dispatch line's status
  std::string failedNumber, failedKind, failedDriver, failedStep;  // empty when nothing failed
  size_t deferredImages = 0;  // images ImageSecurityDxe deferred before End of DXE
  bool parsed = false;
};

FaultReport Parse(const std::string &out) {
  FaultReport r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("\n  driver allocations counted: ([0-9]+)\n"))) {
    r.counted = std::stoull(m[1]);
    r.parsed = true;
  }
  if (std::regex_search(out, m, std::regex("\n  held by the drivers at the end: ([^\n]*)\n"))) {
    const std::string list = m[1];
    const std::regex entry("([A-Za-z]+) ([0-9]+) \\([0-9]+ bytes\\)");
    for (std::sregex_iterator it(list.begin(), list.end(), entry), end; it != end; ++it)
      r.held[(*it)[1]] = std::stoul((*it)[2]);
  } else {
    r.parsed = false;
  }
  if (std::regex_search(out, m, std::regex("\nimage security: deferred images before End of DXE \\(([0-9]+)\\):\n")))
    r.deferredImages = std::stoul(m[1]);
  const std::string drivers = dxetest::ReportSection(out, "dispatched drivers");
  const std::regex line("\n  ([A-Za-z]+): ([A-Z_]+)");
  for (std::sregex_iterator it(drivers.begin(), drivers.end(), line), end; it != end; ++it)
    r.outcomes[(*it)[1]] = (*it)[2];
  // The firmware image and its offset, or the host-linked driver that was running.
  const std::regex failed(
      "\n  failed: allocation ([0-9]+) \\((pool|pages), [0-9]+ bytes of [A-Za-z ]+\\) asked for by "
      "(?:([A-Za-z]+)\\+0x[0-9A-F]+|a host-linked driver \\(running: ([A-Za-z#0-9]+)\\)) during step ([a-z-]+)\n");
  if (std::regex_search(out, m, failed)) {
    r.failedNumber = m[1];
    r.failedKind = m[2];
    r.failedDriver = m[3].matched ? m[3].str() : m[4].str();
    r.failedStep = m[5];
  }
  return r;
}

struct Flavour {
  const char *name;
  const char *args;
  // Whether each allocation is charged to the driver whose code asked for it. The host-linked
  // drivers' code lies in dxe-emu itself, so only the one running (its entry) can be named; a call
  // into a driver from the platform is charged to the platform.
  bool byCaller;
};
constexpr Flavour kFlavours[] = {{"FirmwareImages", "--drivers " DXE_FIRMWARE_DIR, true},
                                 {"HostLinked", "--host-drivers", false}};

// The boot without a failure, counted, once per flavour.
const FaultReport &Clean(const Flavour &flavour) {
  static std::map<std::string, FaultReport> clean;
  auto it = clean.find(flavour.name);
  if (it == clean.end()) it = clean.emplace(flavour.name, Parse(Boot(std::string(flavour.args) + " --fail-allocation 0").out)).first;
  return it->second;
}

TEST(DxeEmuFaultSweep, CountingFailsNothingAndChangesNoOtherLine) {
  for (const Flavour &flavour : kFlavours) {
    const ProgramRun plain = Boot(flavour.args);
    const ProgramRun counted = Boot(std::string(flavour.args) + " --fail-allocation 0");
    ASSERT_EQ(counted.exitCode, 0) << counted.out;
    const FaultReport r = Parse(counted.out);
    ASSERT_TRUE(r.parsed) << counted.out;
    EXPECT_GT(r.counted, 50u) << "every driver allocates at its entry and in the later steps";
    EXPECT_NE(counted.out.find("\n  failed: none (counting only)\n"), std::string::npos) << counted.out;
    // NvmeFeatureDxe keeps nothing between runs and allocates no memory of its own.
    if (flavour.byCaller)
      for (const char *driver : kDrivers)
        if (std::string_view(driver) != "NvmeFeatureDxe")
          EXPECT_GT(r.held.count(driver), 0u) << driver << "\n" << counted.out;

    // The section is the only addition; past the last allocation nothing fails either.
    const size_t section = counted.out.find("\nallocation fault:\n");
    ASSERT_NE(section, std::string::npos);
    const size_t after = counted.out.find("\n\n", section + 1);
    EXPECT_EQ(counted.out.substr(0, section) + counted.out.substr(after + 1), plain.out) << flavour.name;
    const ProgramRun beyond = Boot(std::string(flavour.args) + " --fail-allocation " + std::to_string(r.counted + 1));
    EXPECT_EQ(beyond.exitCode, 0);
    EXPECT_NE(beyond.out.find("\n  failed: none (the drivers asked for fewer)\n"), std::string::npos) << beyond.out;
    EXPECT_EQ(Parse(beyond.out).held, r.held);
  }
  // Both flavours run the same code and so ask for the same allocations.
  EXPECT_EQ(Clean(kFlavours[0]).counted, Clean(kFlavours[1]).counted);
}

TEST(DxeEmuFaultSweep, RefusesACountThatIsNotANumber) {
  EXPECT_NE(Boot("--fail-allocation").out.find("dxe-emu boot: --fail-allocation needs a value"), std::string::npos);
  for (const char *bad : {"x", "-1", "12abc", "99999999999999999999"}) {
    const ProgramRun run = Boot(std::string("--fail-allocation ") + bad);
    EXPECT_EQ(run.exitCode, 2) << bad;
    EXPECT_NE(run.out.find(std::string("dxe-emu boot: --fail-allocation takes a count (decimal digits, at most 19), not '") +
                           bad + "'"),
              std::string::npos)
        << run.out;
  }
}

struct Shard {
  Flavour flavour;
  int index;
};
void PrintTo(const Shard &s, std::ostream *os) { *os << s.flavour.name << s.index; }

class DxeEmuFaultSweepShard : public ::testing::TestWithParam<Shard> {};

TEST_P(DxeEmuFaultSweepShard, EveryDriverAllocationFailedInTurn) {
  const Shard &shard = GetParam();
  const FaultReport &clean = Clean(shard.flavour);
  ASSERT_TRUE(clean.parsed);
  ASSERT_GT(clean.counted, 0u);
  size_t swept = 0;
  std::set<std::string> kinds;
  for (uint64_t n = shard.index + 1; n <= clean.counted; n += kShards, ++swept) {
    SCOPED_TRACE("failing driver allocation " + std::to_string(n));
    const ProgramRun run = Boot(std::string(shard.flavour.args) + " --fail-allocation " + std::to_string(n));
    // Exit 0: no crash (-1), no hang (124 from the time limit), no halt and no rule broken (1).
    // Exit 1 also when the failure cost the platform something its file expects (the security
    // driver, having lost a trusted volume, defers the drivers and files loaded from it): the
    // summary says which, and the halt and rule checks below still hold.
    const bool expectationsMet = run.out.find(" met, 0 not met\n") != std::string::npos;
    ASSERT_TRUE(run.exitCode == 0 ? expectationsMet : run.exitCode == 1 && !expectationsMet) << run.out;
    EXPECT_NE(run.out.find("\nrule violations (0):\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nplatform halts: 0\n"), std::string::npos) << run.out;
    const FaultReport r = Parse(run.out);
    ASSERT_TRUE(r.parsed) << run.out;
    ASSERT_EQ(r.failedNumber, std::to_string(n)) << run.out;
    kinds.insert(r.failedKind);
    const std::set<std::string> drivers(std::begin(kDrivers), std::end(kDrivers));
    if (shard.flavour.byCaller || InEntry(r.failedStep, r.failedDriver))
      ASSERT_TRUE(drivers.count(r.failedDriver)) << "the report names the driver:\n" << run.out;
    else
      ASSERT_TRUE(drivers.count(r.failedDriver) || r.failedDriver == "platform") << run.out;

    // Every driver was dispatched. A driver whose entry lacked the memory failed; the security
    // driver, having lost its record of a trusted volume, treats the images loaded from it after
    // that as external and defers them; every other driver started.
    size_t deferred = 0;
    ASSERT_EQ(r.outcomes.size(), std::size(kDrivers)) << run.out;
    bool afterFailer = false;
    for (const char *driver : kDrivers) {
      const std::string &outcome = r.outcomes.at(driver);
      const bool failer = r.failedDriver == driver && InEntry(r.failedStep, driver);
      if (failer)
        EXPECT_TRUE(outcome == "EFI_SUCCESS" || outcome == "EFI_OUT_OF_RESOURCES" || outcome == "EFI_LOAD_ERROR")
            << driver << ": " << outcome;
      else if (afterFailer && r.failedDriver == "ImageSecurityDxe" && outcome == "EFI_ACCESS_DENIED")
        ++deferred;
      else
        EXPECT_EQ(outcome, "EFI_SUCCESS") << driver << "\n" << run.out;
      afterFailer = afterFailer || failer;
      // A failed entry gives back all it took.
      if (outcome != "EFI_SUCCESS" && shard.flavour.byCaller) EXPECT_EQ(r.held.count(driver), 0u) << driver << " failed and holds memory";
    }
    // No leak: nothing held beyond what the boot without the failure holds, but for the deferral
    // queue's entry and device-path copy per image deferred that the boot without the failure
    // loads (a deferred driver, or a boot-manager image of the platform volume whose record the
    // security driver lost).
    const size_t extraDeferred = std::max(deferred, r.deferredImages - std::min(r.deferredImages, clean.deferredImages));
    for (const auto &[driver, blocks] : shard.flavour.byCaller ? r.held : std::map<std::string, size_t>{}) {
      const size_t allowed = clean.held.count(driver) ? clean.held.at(driver) : 0;
      EXPECT_LE(blocks, allowed + (driver == "ImageSecurityDxe" ? 2 * extraDeferred : 0)) << driver << "\n" << run.out;
    }
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(swept, 0u);
  // The drivers ask for pool and pages (the ACPI tables' pages), and both are failed.
  EXPECT_EQ(kinds, (std::set<std::string>{"pages", "pool"}));
  std::cout << "[ swept ] " << swept << " of " << clean.counted << " driver allocations\n";
}

INSTANTIATE_TEST_SUITE_P(Sweep, DxeEmuFaultSweepShard,
                         ::testing::Values(Shard{kFlavours[0], 0}, Shard{kFlavours[0], 1}, Shard{kFlavours[0], 2},
                                           Shard{kFlavours[0], 3}, Shard{kFlavours[1], 0}, Shard{kFlavours[1], 1},
                                           Shard{kFlavours[1], 2}, Shard{kFlavours[1], 3}),
                         [](const auto &info) { return std::string(info.param.flavour.name) + std::to_string(info.param.index); });

}  // namespace

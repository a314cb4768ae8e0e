// dxe-emu boot's outputs for other programs, as a user runs them: --report json holds every line
// of the text report, in order; --trace FILE holds every trace entry as one JSON object per line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace {

using dxetest::ProgramRun;
using dxetest::RunDxeEmu;
using Json = nlohmann::json;

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text report's lines without their blank separators and indentation.
std::vector<std::string> TextLines(const std::string &report) {
  std::vector<std::string> lines;
  for (const std::string &line : Lines(report)) {
    if (line.empty()) continue;
    lines.push_back(line.substr(line.find_first_not_of(' ')));
  }
  return lines;
}

void ItemLines(const Json &items, std::vector<std::string> &lines) {
  for (const Json &item : items) {
    lines.push_back(item.at("text").get<std::string>());
    if (item.contains("items")) ItemLines(item.at("items"), lines);
  }
}

// A one-line section's typed value as the text shows it.
std::string ValueText(const Json &value) {
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The same lines read out of the JSON document: each section's heading, then its items in order.
std::vector<std::string> JsonLines(const Json &report) {
  std::vector<std::string> lines{report.at("title").get<std::string>()};
  for (const Json &s : report.at("sections")) {
    std::string head = s.at("title").get<std::string>();
    if (s.contains("value"))
      head += ": " + ValueText(s.at("value"));
    else
      head += (s.contains("count") ? " (" + std::to_string(s.at("count").get<size_t>()) + ")" : "") + ":";
    lines.push_back(head);
    if (s.contains("items")) ItemLines(s.at("items"), lines);
  }
  return lines;
}

const Json *FindSection(const Json &report, const std::string &title) {
  for (const Json &s : report.at("sections"))
    if (s.at("title") == title) return &s;
  return nullptr;
}

std::string TempPath(const std::string &name) {
  return (std::filesystem::temp_directory_path() / ("dxe-emu-outputs-" + std::to_string(getpid()) + "-" + name)).string();
}

std::string BootName(const ::testing::TestParamInfo<const char *> &info) {
  static const char *const kNames[] = {"DefaultBoot", "ThunderboltTimeoutHostDrivers", "LateExternalImageWithTrace",
                                       "VolumeWithAllocationFault"};
  return kNames[info.index];
}

class JsonReportTest : public ::testing::TestWithParam<const char *> {};

TEST_P(JsonReportTest, HoldsEverySectionAndItemOfTheTextReport) {
  const std::string args = std::string("boot ") + GetParam();
  const ProgramRun text = RunDxeEmu(args);
  const ProgramRun json = RunDxeEmu(args + " --report json");
  ASSERT_FALSE(text.out.empty());
  EXPECT_EQ(json.exitCode, text.exitCode);
  const Json report = Json::parse(json.out);  // throws, failing the test, unless it is one document
  const std::vector<std::string> fromText = TextLines(text.out), fromJson = JsonLines(report);
  EXPECT_GT(fromText.size(), 100u);
  ASSERT_EQ(fromJson.size(), fromText.size());
  for (size_t i = 0; i < fromText.size(); ++i) ASSERT_EQ(fromJson[i], fromText[i]) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(Boots, JsonReportTest,
                         ::testing::Values("", "--scenario thunderbolt-timeout --host-drivers",
                                           "--scenario late-external-image --trace",
                                           "--fv " DXE_DRIVERS_FV " --fail-allocation 7"),
                         BootName);

TEST(JsonReport, CarriesFieldsForPrograms) {
  const Json report = Json::parse(RunDxeEmu("boot --report json").out);
  const Json *steps = FindSection(report, "steps");
  ASSERT_NE(steps, nullptr);
  ASSERT_FALSE(steps->at("items").empty());
  for (const Json &step : steps->at("items")) {
    EXPECT_EQ(step.at("text"), step.at("fields").at("step").get<std::string>() + ": " +
                                   step.at("fields").at("outcome").get<std::string>());
  }
  // The trace summary's per-kind counts add up to the count of the section.
  const Json *summary = FindSection(report, "trace summary");
  ASSERT_NE(summary, nullptr);
  size_t total = 0;
  for (const Json &kind : summary->at("items")) total += kind.at("fields").at("count").get<size_t>();
  EXPECT_EQ(total, summary->at("count").get<size_t>());
  const Json *variables = FindSection(report, "variables");
  ASSERT_NE(variables, nullptr);
  bool setup = false;
  for (const Json &v : variables->at("items")) setup |= v.at("fields").at("name") == "Setup";
  EXPECT_TRUE(setup);
}

// The text report's lines that follow the section before them with no blank line between.
TEST(TextReport, KeepsTheLinesThatFollowTheirSectionDirectly) {
  const std::string report = RunDxeEmu("boot").out;
  EXPECT_TRUE(report.starts_with("dxe-emu boot report\ndrivers: firmware images\n\nsummary:\n"));
  EXPECT_NE(report.find("\n\nplatform halts: 0\nunclaimed hardware accesses: 0\n\nrule violations ("),
            std::string::npos);
  const std::string codes = dxetest::ReportSection(report, "image security: status codes (");
  const std::vector<std::string> lines = Lines(codes);
  ASSERT_GE(lines.size(), 2u) << codes;
  EXPECT_EQ(lines.back(), "image security: platform halted at SMM ready-to-lock: no");

  // Each Secure Boot load, with what was expected, the verifier's reason and its path on the lines
  // under it.
  const std::vector<std::string> loads = Lines(dxetest::ReportSection(report, "secure boot: loads after End of DXE"));
  ASSERT_GE(loads.size(), 4u);
  for (size_t i = 1; i < loads.size(); ++i) {
    const char *expected[] = {"  ", "    expected: ", "    reason: ", "    path: "};
    EXPECT_TRUE(loads[i].starts_with(expected[(i - 1) % 4])) << loads[i];
    if ((i - 1) % 4 == 0) EXPECT_NE(loads[i][2], ' ') << loads[i];
  }
  EXPECT_EQ((loads.size() - 1) % 4, 0u);
}

TEST(JsonReport, TextIsTheDefaultAndOtherFormatsAreRefused) {
  const ProgramRun plain = RunDxeEmu("boot");
  EXPECT_EQ(RunDxeEmu("boot --report text").out, plain.out);
  const std::pair<const char *, const char *> cases[] = {
      {"--report xml", "dxe-emu boot: --report takes text or json, not 'xml'"},
      {"--report", "dxe-emu boot: --report needs a value"},
  };
  for (const auto &[bad, message] : cases) {
    const ProgramRun run = RunDxeEmu(std::string("boot ") + bad, true);
    EXPECT_EQ(run.exitCode, 2) << bad;
    EXPECT_NE(run.out.find(message), std::string::npos) << run.out;
  }
}

struct TraceFile {
  std::vector<Json> entries;
  ProgramRun run;
};

// Boots with both --trace (the trace in the report) and --trace FILE, and reads FILE back.
TraceFile BootWithTrace(const std::string &args) {
  const std::string file = TempPath("trace.jsonl");
  TraceFile t;
  t.run = RunDxeEmu("boot " + args + " --trace --trace " + file);
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) t.entries.push_back(Json::parse(line));
  std::filesystem::remove(file);
  return t;
}

std::string FlavourName(const ::testing::TestParamInfo<const char *> &info) {
  return info.index ? "HostDriversNoConsole" : "Firmware";
}

class TraceFileTest : public ::testing::TestWithParam<const char *> {};

TEST_P(TraceFileTest, HoldsEveryTraceEntryInOrderWithTheRunningImage) {
  const TraceFile t = BootWithTrace(GetParam());
  ASSERT_EQ(t.run.exitCode, 0) << t.run.out;
  ASSERT_GT(t.entries.size(), 100u);

  // The trace as the text report appends it: one "[seq] t=<us>us kind: text" line per entry.
  const std::string report = t.run.out;
  const size_t at = report.find("\ntrace:\n");
  ASSERT_NE(at, std::string::npos);
  const std::vector<std::string> printed = Lines(report.substr(at + 8));
  ASSERT_EQ(printed.size(), t.entries.size());

  std::set<std::string> started;
  std::map<std::string, size_t> perKind;
  uint64_t lastTime = 0;
  for (size_t i = 0; i < t.entries.size(); ++i) {
    const Json &e = t.entries[i];
    ASSERT_EQ(e.size(), 6u) << e;
    ASSERT_TRUE(e.at("fields").is_object()) << e;
    EXPECT_EQ(e.at("sequence").get<uint64_t>(), i);
    const uint64_t time = e.at("time_ns").get<uint64_t>();
    EXPECT_GE(time, lastTime) << e;  // virtual time never goes backwards
    lastTime = time;
    const std::string kind = e.at("kind").get<std::string>(), details = e.at("details").get<std::string>();
    ++perKind[kind];
    EXPECT_EQ(printed[i], "[" + std::to_string(i) + "] t=" + std::to_string(time / 1000) + "us " + kind + ": " + details);
    if (kind == "image" && details.starts_with("start ")) started.insert(details.substr(6));
  }

  // Entry for entry the trace the report ends with (--trace), which is recorded to its end: the
  // report's own look-ups included, so its counts per kind are those of the file.
  std::map<std::string, size_t> printedPerKind;
  for (const std::string &line : printed) {
    const size_t kindAt = line.find("us ") + 3;
    ++printedPerKind[line.substr(kindAt, line.find(": ", kindAt) - kindAt)];
  }
  EXPECT_EQ(perKind, printedPerKind);

  // Every driver named is an image that was started, and every driver started is named.
  std::set<std::string> named;
  for (const Json &e : t.entries) {
    ASSERT_TRUE(e.at("driver").is_null() || e.at("driver").is_string()) << e;
    if (e.at("driver").is_string()) named.insert(e.at("driver").get<std::string>());
  }
  EXPECT_EQ(named, started);
  for (const char *driver : {"ImageSecurityDxe", "AcpiTableDxe", "ThunderboltPlatformDxe", "StorageHealthDxe",
                             "NvmeFeatureDxe"})
    EXPECT_TRUE(named.count(driver)) << driver;
}

INSTANTIATE_TEST_SUITE_P(Flavours, TraceFileTest, ::testing::Values("", "--host-drivers --scenario no-console"),
                         FlavourName);

TEST(TraceFile, LeavesTheReportAsItIs) {
  const std::string file = TempPath("plain.jsonl");
  const ProgramRun plain = RunDxeEmu("boot");
  const ProgramRun traced = RunDxeEmu("boot --trace " + file);
  EXPECT_EQ(traced.exitCode, plain.exitCode);
  EXPECT_EQ(traced.out, plain.out);
  EXPECT_TRUE(std::filesystem::file_size(file) > 0);
  std::filesystem::remove(file);
  // --trace on its own still appends the trace to the report.
  const ProgramRun appended = RunDxeEmu("boot --trace");
  EXPECT_EQ(appended.out.substr(0, plain.out.size()), plain.out);
  EXPECT_NE(appended.out.find("\ntrace:\n[0] t=0us "), std::string::npos);
}

TEST(TraceFile, UnwritableFileIsRefusedBeforeTheBoot) {
  const ProgramRun run = RunDxeEmu("boot --trace /nonexistent/dir/trace.jsonl", true);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "dxe-emu boot: cannot write the trace file /nonexistent/dir/trace.jsonl\n");
}

// A file that takes no bytes: the boot runs, the trace cannot be written, and that is an error.
TEST(TraceFile, WriteFailureIsAnError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const ProgramRun run = RunDxeEmu("boot --trace /dev/full", true);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.out.find("dxe-emu boot: cannot write the trace file /dev/full\n"), std::string::npos) << run.out;
}

}  // namespace

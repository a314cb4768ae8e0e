// The schemas of docs/schemas against what dxe-emu writes: the boot report (the default platform,
// Secure Boot with a late external image, host drivers, an allocation fault), run's report, the
// verify-image answer allowed and denied, --trace FILE lines and the --timeline file all validate;
// and an output changed the way a regression would change it (a number written as a string, an id
// dropped, a field the shape does not have) is refused at that value. Checked with python3's
// jsonschema module; without it the tests are skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/support/ProgramRun.h"
#include "tests/support/SchemaValidator.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

const fs::path kSchemas = fs::path(DXE_SOURCE_DIR) / "docs/schemas";
const std::string kEmu = DXE_BINARY_DIR "/emulator/dxe-emu";
const std::string kFixtures = DXE_ISV_FIXTURE_DIR;

fs::path Scratch() {
  const fs::path dir = fs::path(DXE_BINARY_DIR) / "output-schema-test" / std::to_string(getpid());
  fs::create_directories(dir);
  return dir;
}

std::string ReadFile(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

dxetest::ProgramRun Validate(const std::string &schema, const fs::path &file, bool lines) {
  return dxetest::RunCommand(*dxetest::SchemaPython() + " " + dxetest::kSchemaValidator.string() + " " + (kSchemas / schema).string() + " " +
                                 file.string() + (lines ? " --lines" : ""),
                             true);
}

// An output: the command (OUT stands for a file it writes; without it, standard output is the
// output), the schema it follows and the exit status it ends with.
struct Output {
  const char *name;
  std::string command;
  const char *schema;
  int exitCode;
  bool lines = false;
};

void PrintTo(const Output &o, std::ostream *os) { *os << o.name; }

// Runs the command and gives the file that holds its output.
fs::path Produce(const Output &o) {
  const fs::path file = Scratch() / (std::string(o.name) + ".json");
  std::string command = o.command;
  const size_t at = command.find("OUT");
  if (at != std::string::npos) command.replace(at, 3, file.string());
  const auto run = dxetest::RunCommand(kEmu + " " + command);
  EXPECT_EQ(run.exitCode, o.exitCode) << command << "\n" << run.out.substr(0, 2000);
  if (at == std::string::npos) std::ofstream(file, std::ios::binary) << run.out;
  return file;
}

const std::string kApp = DXE_RUN_ENDINGS_APP;
const std::string kSigned = kFixtures + "/signed/driver-sha256.efi --db " + kFixtures + "/pki/root.pem";
const std::string kUnsigned = kFixtures + "/signed/driver-unsigned.efi --db " + kFixtures + "/pki/root.pem";

const Output kOutputs[] = {
    {"DefaultBoot", "boot --report json", "boot-report.schema.json", 0},
    {"SecureBootLateImageWithTrace", "boot --scenario late-external-image --trace --report json",
     "boot-report.schema.json", 1},
    {"ThunderboltTimeoutHostDrivers", "boot --scenario thunderbolt-timeout --host-drivers --report json",
     "boot-report.schema.json", 0},
    {"VolumeWithAllocationFault", "boot --fv " DXE_DRIVERS_FV " --fail-allocation 7 --report json",
     "boot-report.schema.json", 0},
    {"RunExitBootServicesWithTrace", "run " + kApp + " --report json --trace -- exit-boot-services",
     "run-report.schema.json", 0},
    {"RunExitWithData", "run " + kApp + " --report json -- exit", "run-report.schema.json", 0},
    {"RunHalted", "run " + kApp + " --report json -- privileged", "run-report.schema.json", 1},
    {"VerifyImageAllowed", "verify-image " + kSigned + " --report json", "verify-image.schema.json", 0},
    {"VerifyImageDenied", "verify-image " + kUnsigned + " --json --digests all", "verify-image.schema.json", 1},
    {"TraceLines", "boot --trace OUT", "trace-line.schema.json", 0, true},
    {"TraceLinesHostDriversNoConsole", "boot --host-drivers --scenario no-console --trace OUT",
     "trace-line.schema.json", 0, true},
    {"Timeline", "boot --timeline OUT", "timeline.schema.json", 0},
    {"BootWithPcrs", "boot --pcrs --report json", "boot-report.schema.json", 0},
    {"RunWithPcrs", "run " + kApp + " --pcrs --report json -- exit", "run-report.schema.json", 0},
};

class OutputSchema : public ::testing::TestWithParam<Output> {
 protected:
  void SetUp() override {
    if (!dxetest::SchemaPython()) GTEST_SKIP() << "no python3 with the jsonschema module (Debian: python3-jsonschema)";
  }
};

TEST_P(OutputSchema, ValidatesWhatDxeEmuWrites) {
  const Output &o = GetParam();
  const fs::path file = Produce(o);
  ASSERT_GT(fs::file_size(file), 100u);
  const auto verdict = Validate(o.schema, file, o.lines);
  EXPECT_EQ(verdict.exitCode, 0) << o.name << ":\n" << verdict.out.substr(0, 4000);
  fs::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputSchema, ::testing::ValuesIn(kOutputs),
                         [](const auto &info) { return std::string(info.param.name); });

// A real output changed at one place: `pointer` (in a section found by its id when `section` is
// given) replaced by `value`, or removed when `value` is empty. The schema must refuse it there.
struct Regression {
  const char *name;
  size_t output;        // index in kOutputs
  const char *section;  // a section id, or "" for the document itself (a line, for JSON lines)
  const char *pointer;
  const char *value;
};

const Regression kRegressions[] = {
    {"CountAsAString", 0, "platform_halts", "/value", "\"0\""},
    {"YesNoAsAString", 0, "image_security_ready_to_lock_halted", "/value", "\"no\""},
    {"SectionWithoutAnId", 0, "handles", "/id", ""},
    {"IdNotAWord", 0, "handles", "/id", "\"Handles (23)\""},
    {"VariableSizeAsAString", 0, "variables", "/items/0/fields/size", "\"5\""},
    {"VariableWithoutItsKey", 0, "variables", "/items/0/key", ""},
    {"ItemFieldTheShapeLacks", 0, "steps", "/items/0/fields/when", "1"},
    {"SectionPropertyTheModelLacks", 0, "steps", "/name", "\"steps\""},
    {"TraceEntryPortAsAString", 1, "what_happened", "/items/0/fields/fields/port", "\"0x80\""},
    {"RequiredSectionMissing", 0, "", "/sections/0", ""},
    {"RunCursorAsAString", 5, "screen", "/fields/cursor_row", "\"3\""},
    {"RunWithoutConsole", 5, "", "/console", ""},
    {"RunEndingOutsideTheList", 5, "ended", "/fields/how", "\"stopped\""},
    {"VerifyOffsetAsAString", 7, "", "/signatures/0/offset", "\"1234\""},
    {"VerifyDecisionOutsideTheList", 7, "", "/decision", "\"maybe\""},
    {"TraceLineSequenceAsAString", 9, "", "/sequence", "\"0\""},
    {"TraceLineWithoutFields", 9, "", "/fields", ""},
    {"TimelineTimeAsAString", 11, "", "/traceEvents/5/ts", "\"1.5\""},
};

void PrintTo(const Regression &r, std::ostream *os) { *os << r.name; }

class OutputSchemaRefuses : public ::testing::WithParamInterface<Regression>, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dxetest::SchemaPython()) GTEST_SKIP() << "no python3 with the jsonschema module (Debian: python3-jsonschema)";
  }
};

TEST_P(OutputSchemaRefuses, ARegressionOfTheShape) {
  const Regression &r = GetParam();
  const Output &o = kOutputs[r.output];
  const std::string text = ReadFile(Produce(o));
  Json doc = Json::parse(o.lines ? text.substr(0, text.find('\n')) : text);
  std::string where = r.pointer;
  if (*r.section) {
    size_t index = 0;
    while (index < doc["sections"].size() && doc["sections"][index]["id"] != r.section) ++index;
    ASSERT_LT(index, doc["sections"].size()) << r.section;
    where = "/sections/" + std::to_string(index) + where;
  }
  const Json::json_pointer at(where);
  ASSERT_TRUE(doc.contains(at.parent_pointer())) << where;
  Json &parent = doc[at.parent_pointer()];
  if (*r.value) doc[at] = Json::parse(r.value);
  else if (parent.is_array()) parent.erase(std::stoul(at.back()));
  else ASSERT_EQ(parent.erase(at.back()), 1u) << where;
  const fs::path file = Scratch() / (std::string(r.name) + ".json");
  std::ofstream(file, std::ios::binary) << doc.dump();
  const auto verdict = Validate(o.schema, file, false);
  EXPECT_EQ(verdict.exitCode, 1) << r.name << ":\n" << verdict.out.substr(0, 2000);
  // Refused at the value changed, or at the object that holds it (a field missing or unknown).
  const std::string holder = at.parent_pointer().to_string().empty() ? "/" : at.parent_pointer().to_string();
  bool named = false;
  for (const std::string &place : {where, holder})
    named = named || verdict.out.starts_with(place + "\t") || verdict.out.find("\n" + place + "\t") != std::string::npos;
  EXPECT_TRUE(named) << "changed " << where << "; refused:\n" << verdict.out.substr(0, 2000);
  fs::remove_all(file.parent_path());
}

INSTANTIATE_TEST_SUITE_P(Regressions, OutputSchemaRefuses, ::testing::ValuesIn(kRegressions),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// The JSON of dxe-emu's commands as programs read it: sections found by fixed ids whatever their
// titles say, items by the key of the thing they name, numbers and booleans typed, text with
// control characters as JSON escapes of the raw characters, trace entries with their recorders'
// fields, and one --report option across boot, run and verify-image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace {

using dxetest::ProgramRun;
using dxetest::RunDxeEmu;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kApp = DXE_RUN_ENDINGS_APP;
const std::string kFixtures = DXE_ISV_FIXTURE_DIR;

// A folder of this process's own (CTest runs the tests of this program side by side).
fs::path Scratch(const std::string &name) {
  const fs::path dir = fs::path(DXE_BINARY_DIR) / "command-json-test" / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

const Json &Section(const Json &report, const std::string &id) {
  for (const Json &s : report.at("sections"))
    if (s.at("id") == id) return s;
  ADD_FAILURE() << "no section " << id;
  static const Json none = Json::object();
  return none;
}

const Json &ItemByKey(const Json &section, const std::string &key) {
  if (section.contains("items"))
    for (const Json &item : section.at("items"))
      if (item.contains("key") && item.at("key") == key) return item;
  ADD_FAILURE() << "no item " << key << " in " << section.value("id", "?");
  static const Json none = Json::object();
  return none;
}

std::vector<std::string> Ids(const Json &report) {
  std::vector<std::string> ids;
  for (const Json &s : report.at("sections")) ids.push_back(s.at("id").get<std::string>());
  return ids;
}

const Json &DefaultBoot() {
  static const Json report = Json::parse(RunDxeEmu("boot --report json").out);
  return report;
}

// The platform's own words reach a title, never an id: a summary of the user's, with quotes, a
// colon and a tab, leaves every id as it is and comes back raw in the section's fields.
TEST(ReportIds, AreFixedWordsThatNoTitleOrInputChanges) {
  const std::string summary = "my \"own\" keys:\tdb only";
  Json platform = Json::parse(std::ifstream(fs::path(DXE_SOURCE_DIR) / "examples/default.json"));
  platform["secureBoot"]["summary"] = summary;
  const fs::path file = Scratch("summary") / "platform.json";
  std::ofstream(file) << platform.dump(1);
  const ProgramRun run = RunDxeEmu("boot --report json --platform " + file.string());
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const Json report = Json::parse(run.out);

  const std::vector<std::string> ids = Ids(report);
  EXPECT_EQ(ids, Ids(DefaultBoot()));
  const std::regex word("[a-z][a-z0-9]*(_[a-z0-9]+)*");
  for (const std::string &id : ids) EXPECT_TRUE(std::regex_match(id, word)) << id;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "an id is used twice";

  const Json &loads = Section(report, "secure_boot_loads");
  EXPECT_EQ(loads.at("title"), "secure boot: loads after End of DXE (" + summary + ")");
  EXPECT_EQ(loads.at("fields").at("summary"), summary);
}

// Where each kind of value sits and the JSON type it has: counts, sizes, numbers read as hex in
// the text and yes/no are numbers and booleans; statuses and names stay strings.
TEST(ReportValues, AreTypedInTheJson) {
  struct Case {
    const char *section;
    const char *key;      // the item (empty: the section itself; "#0": its first item)
    const char *pointer;  // inside it
    Json::value_t type;
  };
  using T = Json::value_t;
  const Case cases[] = {
      {"platform_halts", "", "/value", T::number_unsigned},
      {"unclaimed_hardware_accesses", "", "/value", T::number_unsigned},
      {"image_security_ready_to_lock_halted", "", "/value", T::boolean},
      {"drivers", "", "/fields/host_linked", T::boolean},
      {"driver_volume", "", "/fields/size", T::number_unsigned},
      {"driver_volume", "", "/fields/read", T::boolean},
      {"variables", "#0", "/fields/attributes", T::number_unsigned},
      {"variables", "#0", "/fields/size", T::number_unsigned},
      {"handles", "#0", "/fields/handle", T::number_unsigned},
      {"storage_health_status_codes", "#0", "/fields/value", T::number_unsigned},
      {"storage_health_message_boxes", "#0", "/fields/waited", T::boolean},
      {"nvme_feature_exchanges", "#0", "/fields/cdw10", T::number_unsigned},
      {"nvme_feature_exchanges", "#0", "/fields/status", T::string},
      {"thunderbolt", "dsdt_patches", "/fields/TNVB_value", T::number_unsigned},
      {"thunderbolt", "dsdt_patches", "/fields/TNVL_patched", T::boolean},
      {"thunderbolt", "tpm_events", "/fields/count", T::number_unsigned},
      {"published_acpi_tables", "FACP", "/fields/length", T::number_unsigned},
      {"published_acpi_tables", "RSD PTR ", "/fields/xsdt", T::number_unsigned},
      {"volume_dispatch_order", "AcpiTableDxe", "/fields/status", T::string},
  };
  for (const Case &c : cases) {
    const Json &section = Section(DefaultBoot(), c.section);
    const Json &where = !*c.key                    ? section
                        : std::string(c.key) == "#0" ? section.at("items").at(0)
                                                     : ItemByKey(section, c.key);
    const Json::json_pointer at(c.pointer);
    ASSERT_TRUE(where.contains(at)) << c.section << " " << c.key << c.pointer << "\n" << where.dump();
    EXPECT_EQ(where.at(at).type(), c.type) << c.section << " " << c.key << c.pointer << ": " << where.at(at);
  }
  // The text still shows the yes/no and the counts it always showed.
  EXPECT_EQ(Section(DefaultBoot(), "image_security_ready_to_lock_halted").at("value"), false);
  const std::string text = RunDxeEmu("boot").out;
  EXPECT_NE(text.find("\nimage security: platform halted at SMM ready-to-lock: no\n"), std::string::npos);
  EXPECT_NE(text.find("\nplatform halts: 0\nunclaimed hardware accesses: 0\n"), std::string::npos);
}

// Items about one thing name it in `key`: variables as efivarfs names them, tables by GUID, handles
// by number, drivers and ACPI tables by name.
TEST(ReportKeys, NameTheThingEachItemIsAbout) {
  const Json &report = DefaultBoot();
  for (const Json &v : Section(report, "variables").at("items"))
    EXPECT_EQ(v.at("key"), v["fields"]["name"].get<std::string>() + "-" + v["fields"]["guid"].get<std::string>());
  for (const Json &t : Section(report, "configuration_tables").at("items")) EXPECT_EQ(t.at("key"), t["fields"]["guid"]);
  for (const Json &h : Section(report, "handles").at("items"))
    EXPECT_EQ(h.at("key"), "#" + std::to_string(h["fields"]["handle"].get<int>()));
  std::set<std::string> dispatched, ordered;
  for (const Json &d : Section(report, "dispatched_drivers").at("items")) dispatched.insert(d.at("key"));
  for (const Json &d : Section(report, "volume_dispatch_order").at("items")) ordered.insert(d.at("key"));
  const std::set<std::string> drivers{"AcpiTableDxe", "ImageSecurityDxe", "NvmeFeatureDxe", "StorageHealthDxe",
                                      "ThunderboltPlatformDxe"};
  EXPECT_EQ(dispatched, drivers);
  EXPECT_EQ(ordered, drivers);
  std::set<std::string> tables;
  for (const Json &t : Section(report, "published_acpi_tables").at("items")) tables.insert(t.at("key"));
  for (const char *table : {"RSD PTR ", "XSDT", "FACP", "DSDT", "FACS", "SSDT", "APIC", "MCFG"})
    EXPECT_TRUE(tables.count(table)) << table;
  EXPECT_EQ(ItemByKey(Section(report, "thunderbolt"), "nvs_area").at("fields").at("size"), 0x46);
}

// The text escapes what it cannot show; the JSON carries the characters themselves.
std::string TextEscaped(const std::string &raw) {
  std::string out;
  for (char c : raw) out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : c == '\\' ? "\\\\" : std::string(1, c);
  return out;
}

TEST(ReportText, ControlCharactersAreJsonEscapesOfTheRawCharacters) {
  const ProgramRun json = RunDxeEmu("boot --report json");
  const Json report = Json::parse(json.out);
  const Json &boxes = Section(report, "storage_health_message_boxes");
  ASSERT_FALSE(boxes.at("items").empty());
  const std::string text = RunDxeEmu("boot").out;
  for (const Json &box : boxes.at("items")) {
    const std::string message = box.at("fields").at("message");
    EXPECT_NE(message.find("\r\n"), std::string::npos) << message;
    EXPECT_EQ(message.find('\\'), std::string::npos) << "escaped before: " << message;
    // The item's text and the text report show it escaped, as before.
    EXPECT_NE(box.at("text").get<std::string>().find("message \"" + TextEscaped(message) + "\""), std::string::npos);
    EXPECT_NE(text.find(box.at("text").get<std::string>()), std::string::npos);
  }
  // In the document: the JSON escapes of the characters (the item's text has the backslashes).
  EXPECT_NE(json.out.find("\"message\": \"\\n\\rPort 2 : Disk  S.M.A.R.T Status is Bad."), std::string::npos);
}

std::vector<Json> TraceLines(const std::string &args, ProgramRun *run = nullptr) {
  static int calls = 0;
  const fs::path file = Scratch("trace-" + std::to_string(++calls)) / "trace.jsonl";
  const ProgramRun boot = RunDxeEmu("boot " + args + " --trace " + file.string());
  if (run) *run = boot;
  std::vector<Json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  fs::remove_all(file.parent_path());
  return lines;
}

std::string Str(const Json &fields, const char *name) { return fields.contains(name) ? fields.at(name).get<std::string>() : ""; }

// Each recorder's fields hold what its text says, kind by kind; the text stays for people.
TEST(TraceFields, HoldWhatTheDetailsSayKindByKind) {
  std::vector<Json> entries = TraceLines("");
  const std::vector<Json> halted = TraceLines("--scenario late-external-image");
  entries.insert(entries.end(), halted.begin(), halted.end());
  std::map<std::string, size_t> checked;
  char text[96];
  for (const Json &e : entries) {
    const std::string kind = e.at("kind"), details = e.at("details");
    const Json &f = e.at("fields");
    if (kind == "boot") {
      std::string expected = Str(f, "service");
      if (f.contains("arguments")) expected += " " + Str(f, "arguments");
      if (f.contains("status")) expected += " -> " + Str(f, "status");
      if (f.contains("result")) expected += " " + Str(f, "result");
      EXPECT_EQ(details, expected) << e;
    } else if (kind == "runtime") {
      EXPECT_EQ(details, Str(f, "service")) << e;
    } else if (kind == "variable") {
      const std::string service = Str(f, "service");
      EXPECT_TRUE(details.starts_with(service + " ")) << e;
      if (f.contains("name") && service != "GetNextVariableName")
        EXPECT_TRUE(details.starts_with(service + " " + Str(f, "name") + " ")) << e;
      // Every variable service but the platform's own put answers with a status.
      EXPECT_EQ(f.contains("status"), service != "put") << e;
      if (f.contains("status")) EXPECT_NE(details.find("-> " + Str(f, "status")), std::string::npos) << e;
    } else if (kind == "image") {
      const std::string action = Str(f, "action"), image = Str(f, "image");
      if (action == "start") EXPECT_EQ(details, "start " + image) << e;
      else if (action == "returned") EXPECT_EQ(details, image + " returned " + Str(f, "status")) << e;
      else if (action == "load") EXPECT_TRUE(details.starts_with("load " + image + " ")) << e;
      else EXPECT_NE(details.find(image), std::string::npos) << e;
    } else if (kind == "event") {
      EXPECT_EQ(details, "signal group " + Str(f, "group")) << e;
    } else if (kind == "port") {
      std::snprintf(text, sizeof text, "0x%04X <- 0x%0*X", f.at("port").get<unsigned>(), 2 * f.at("width").get<int>(),
                    f.at("value").get<unsigned>());
      EXPECT_EQ(details, std::string(text) + (f.at("post_code").get<bool>() ? " POST code" : "")) << e;
    } else if (kind == "status-code") {
      std::snprintf(text, sizeof text, "type=0x%08X value=0x%08X instance=%u caller=", f.at("type").get<unsigned>(),
                    f.at("value").get<unsigned>(), f.at("instance").get<unsigned>());
      EXPECT_TRUE(details.starts_with(text + (Str(f, "caller").empty() ? "none" : Str(f, "caller")))) << e;
    } else if (kind == "halt") {
      EXPECT_EQ(details, "halt: " + Str(f, "reason")) << e;
    } else if (kind == "message-box" && details.starts_with("ShowMessageBox")) {
      EXPECT_EQ(Str(f, "service"), "ShowMessageBox") << e;
      EXPECT_NE(Str(f, "message").find("\r\n"), std::string::npos) << e;  // raw, where details escape it
    } else {
      continue;
    }
    ++checked[kind];
  }
  for (const char *kind : {"boot", "variable", "image", "event", "port", "status-code", "halt", "message-box"})
    EXPECT_GT(checked[kind], 0u) << kind;
  EXPECT_GT(checked["boot"], 1000u);
}

// The boot report lists what happened with the same trace objects as --trace FILE.
TEST(TraceFields, AreTheSameInTheReportAsInTheTraceFile) {
  ProgramRun run;
  const std::vector<Json> lines = TraceLines("--report json", &run);
  const Json report = Json::parse(run.out);
  const Json &happened = Section(report, "what_happened");
  ASSERT_FALSE(happened.at("items").empty());
  for (const Json &item : happened.at("items")) {
    const Json &entry = item.at("fields");
    ASSERT_LT(entry.at("sequence").get<size_t>(), lines.size());
    EXPECT_EQ(entry, lines[entry.at("sequence").get<size_t>()]);
  }
}

// A one-line section's typed value as the text shows it.
std::string ValueText(const Json &value) {
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

void ItemLines(const Json &items, std::vector<std::string> &lines) {
  for (const Json &item : items) {
    lines.push_back(item.at("text").get<std::string>());
    if (item.contains("items")) ItemLines(item.at("items"), lines);
  }
}

std::vector<std::string> JsonLines(const Json &report) {
  std::vector<std::string> lines{report.at("title").get<std::string>()};
  for (const Json &s : report.at("sections")) {
    std::string head = s.at("title").get<std::string>();
    if (s.contains("value")) head += ": " + ValueText(s.at("value"));
    else head += (s.contains("count") ? " (" + std::to_string(s.at("count").get<size_t>()) + ")" : "") + ":";
    lines.push_back(head);
    if (s.contains("items")) ItemLines(s.at("items"), lines);
  }
  return lines;
}

std::vector<std::string> TrimmedLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line.substr(std::min(line.find_first_not_of(' '), line.size())));
  return lines;
}

struct RunCase {
  const char *name;
  const char *args;
  const char *ended;  // the `how` of the "ended" section
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

class RunJson : public ::testing::TestWithParam<RunCase> {};

// run --report json: one document on standard output with every line of the text report, typed,
// and the console text that the text form prints before the report.
TEST_P(RunJson, HoldsTheTextReportAndTheConsoleText) {
  const RunCase &c = GetParam();
  const ProgramRun text = RunDxeEmu("run " + kApp + " " + c.args);
  const ProgramRun json = RunDxeEmu("run " + kApp + " --report json " + c.args);
  EXPECT_EQ(json.exitCode, text.exitCode);
  const Json report = Json::parse(json.out);  // the whole of standard output is one document
  const size_t at = text.out.find("\n\ndxe-emu run report\n");
  ASSERT_NE(at, std::string::npos) << text.out;
  EXPECT_EQ(report.at("console"), text.out.substr(0, at));
  EXPECT_EQ(JsonLines(report), TrimmedLines(text.out.substr(at)));
  EXPECT_EQ(text.out.find("\n\n", at + 2), std::string::npos) << "run's text report has no blank lines";
  const Json &ended = Section(report, "ended");
  EXPECT_EQ(ended.at("fields").at("how"), c.ended);
  EXPECT_EQ(Section(report, "screen").at("fields").at("columns"), 80);
  for (const Json &used : Section(report, "services_used").at("items"))
    EXPECT_TRUE(used.at("fields").at("count").is_number_unsigned()) << used;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RunJson,
    ::testing::Values(RunCase{"ExitWithData", "-- exit", "exit"}, RunCase{"ResetCold", "-- reset-cold", "reset"},
                      RunCase{"ExitBootServices", "-- exit-boot-services", "exit_boot_services"},
                      RunCase{"HaltedOnAFault", "-- privileged", "halt"},
                      RunCase{"WithTheTrace", "--trace -- exit", "exit"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RunJsonTrace, ListsTheTraceEntriesAsObjects) {
  const Json report = Json::parse(RunDxeEmu("run " + kApp + " --report json --trace -- exit").out);
  const Json &trace = Section(report, "trace");
  ASSERT_GT(trace.at("items").size(), 10u);
  for (const Json &item : trace.at("items")) {
    const Json &e = item.at("fields");
    EXPECT_EQ(item.at("text"), "[" + std::to_string(e.at("sequence").get<uint64_t>()) + "] t=" +
                                   std::to_string(e.at("time_ns").get<uint64_t>() / 1000) + "us " +
                                   e.at("kind").get<std::string>() + ": " + e.at("details").get<std::string>());
    EXPECT_TRUE(e.at("fields").is_object());
  }
  EXPECT_EQ(Section(report, "exit_data").at("fields").at("text"), "stopped on request");
}

// One spelling across the commands: --report text (the default) or json; verify-image's --json
// is the same as --report json.
TEST(ReportOption, IsOneSpellingAcrossCommands) {
  const std::string image = kFixtures + "/signed/driver-sha256.efi --db " + kFixtures + "/pki/root.pem";
  const ProgramRun json = RunDxeEmu("verify-image " + image + " --report json");
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_EQ(Json::parse(json.out).at("decision"), "allowed");
  EXPECT_EQ(RunDxeEmu("verify-image " + image + " --json").out, json.out);
  EXPECT_EQ(RunDxeEmu("verify-image " + image + " --report text").out, RunDxeEmu("verify-image " + image).out);
  EXPECT_EQ(RunDxeEmu("run " + kApp + " --report text -- exit").out, RunDxeEmu("run " + kApp + " -- exit").out);
  const std::pair<std::string, std::string> refused[] = {
      {"boot --report xml", "dxe-emu boot: --report takes text or json, not 'xml'"},
      {"run " + kApp + " --report xml", "dxe-emu run: --report takes text or json, not 'xml'"},
      {"verify-image " + image + " --report xml", "dxe-emu verify-image: --report takes text or json, not 'xml'"},
  };
  for (const auto &[command, message] : refused) {
    const ProgramRun run = RunDxeEmu(command, true);
    EXPECT_EQ(run.exitCode, 2) << command;
    EXPECT_NE(run.out.find(message), std::string::npos) << run.out;
  }
}

}  // namespace

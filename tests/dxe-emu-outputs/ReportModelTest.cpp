// The report model rendered: the text layout every report writer relies on, byte for byte, and the
// JSON document holding the same sections, items and fields.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "emulator/report/ReportModel.h"

namespace {

using dxe_emu::BootReport;
using dxe_emu::ReportJson;

// One of each form: a line joined to the title, a counted section with a nested item and fields,
// an uncounted one, a one-line section, one joined to it, and a section printed without indent.
BootReport SmallReport() {
  BootReport r;
  r.title = "small report";
  r.Line("drivers", "drivers", "host-linked", true);
  auto &steps = r.Section("steps", "steps", 2);
  steps.Add("first: done").Key("first").Field("step", "first").Field("outcome", "done");
  auto &second = steps.Add("second: halted");
  second.Add("why: a dead loop").Add("where: offset 0x10");
  r.Section("empty", "empty", 0);
  r.Section("uncounted", "uncounted").Add("only line");
  r.Line("platform_halts", "platform halts", 1);
  r.Line("unclaimed_hardware_accesses", "unclaimed hardware accesses", 0, true);
  auto &flat = r.Section("trace", "trace");
  flat.indent = 0;
  flat.Add("[0] t=0us boot: x");
  return r;
}

TEST(ReportModelTest, TextRenderingKeepsTheReportLayout) {
  std::ostringstream out;
  dxe_emu::RenderText(SmallReport(), out);
  EXPECT_EQ(out.str(),
            "small report\n"
            "drivers: host-linked\n"
            "\n"
            "steps (2):\n"
            "  first: done\n"
            "  second: halted\n"
            "    why: a dead loop\n"
            "      where: offset 0x10\n"
            "\n"
            "empty (0):\n"
            "\n"
            "uncounted:\n"
            "  only line\n"
            "\n"
            "platform halts: 1\n"
            "unclaimed hardware accesses: 0\n"
            "\n"
            "trace:\n"
            "[0] t=0us boot: x\n");
}

TEST(ReportModelTest, JsonRenderingHoldsTheSameSectionsItemsAndFields) {
  const ReportJson j = dxe_emu::RenderJson(SmallReport());
  EXPECT_EQ(j.at("title"), "small report");
  const ReportJson &sections = j.at("sections");
  ASSERT_EQ(sections.size(), 7u);

  EXPECT_EQ(sections[0], ReportJson({{"id", "drivers"}, {"title", "drivers"}, {"value", "host-linked"}}));

  const ReportJson &steps = sections[1];
  EXPECT_EQ(steps.at("id"), "steps");
  EXPECT_EQ(steps.at("title"), "steps");
  EXPECT_EQ(steps.at("count"), 2);
  EXPECT_FALSE(steps.contains("value"));
  ASSERT_EQ(steps.at("items").size(), 2u);
  EXPECT_EQ(steps["items"][0], ReportJson({{"key", "first"},
                                           {"text", "first: done"},
                                           {"fields", {{"step", "first"}, {"outcome", "done"}}}}));
  // No key, no fields, no lines under it: none of those keys is there.
  const ReportJson &second = steps["items"][1];
  EXPECT_EQ(second.at("text"), "second: halted");
  EXPECT_FALSE(second.contains("fields"));
  EXPECT_FALSE(second.contains("key"));
  ASSERT_EQ(second.at("items").size(), 1u);
  EXPECT_EQ(second["items"][0].at("text"), "why: a dead loop");
  EXPECT_EQ(second["items"][0].at("items")[0], ReportJson({{"text", "where: offset 0x10"}}));

  // A count of zero is a count; a section without one has none.
  EXPECT_EQ(sections[2], ReportJson({{"id", "empty"}, {"title", "empty"}, {"count", 0}}));
  EXPECT_EQ(sections[3], ReportJson({{"id", "uncounted"}, {"title", "uncounted"}, {"items", {{{"text", "only line"}}}}}));
  // Numbers are numbers in the JSON, whatever the text shows.
  EXPECT_EQ(sections[4], ReportJson({{"id", "platform_halts"}, {"title", "platform halts"}, {"value", 1}}));
  EXPECT_EQ(sections[5], ReportJson({{"id", "unclaimed_hardware_accesses"}, {"title", "unclaimed hardware accesses"}, {"value", 0}}));
  EXPECT_EQ(sections[6].at("items")[0].at("text"), "[0] t=0us boot: x");
}

// A one-line section's value as the text shows it and as the JSON types it.
TEST(ReportModelTest, ValuesAreTypedInJsonAndShownAsTheTextAlwaysShowedThem) {
  struct Case {
    ReportJson value;
    const char *text;
    ReportJson::value_t type;
  };
  const Case cases[] = {
      {true, "yes", ReportJson::value_t::boolean},
      {false, "no", ReportJson::value_t::boolean},
      {0, "0", ReportJson::value_t::number_integer},
      {uint64_t(18446744073709551615ull), "18446744073709551615", ReportJson::value_t::number_unsigned},
      {"firmware images", "firmware images", ReportJson::value_t::string},
      {"0", "0", ReportJson::value_t::string},  // a string stays a string
  };
  for (const Case &c : cases) {
    BootReport r;
    r.title = "t";
    r.Line("value", "value", c.value).Field("extra", 1);
    std::ostringstream out;
    dxe_emu::RenderText(r, out);
    EXPECT_EQ(out.str(), std::string("t\n\nvalue: ") + c.text + "\n") << c.text;
    const ReportJson section = dxe_emu::RenderJson(r).at("sections")[0];
    EXPECT_EQ(section.at("value").type(), c.type) << c.text;
    EXPECT_EQ(section.at("value"), c.value);
    EXPECT_EQ(section.at("fields"), ReportJson({{"extra", 1}}));
  }
}

// Control characters and quotes reach the JSON as the characters they are (escaped by the JSON
// writer, read back the same), never as text that was escaped before.
TEST(ReportModelTest, ControlCharactersAreJsonEscapesOfTheRawText) {
  const std::string raw = std::string("line\r\nnext\ttab \"quoted\" \\ bell\x07 nul") + '\0' + "end";
  BootReport r;
  r.title = "t";
  r.Section("boxes", "boxes").Add("a box").Field("message", raw);
  const std::string text = dxe_emu::JsonText(dxe_emu::RenderJson(r));
  EXPECT_NE(text.find(R"("line\r\nnext\ttab \"quoted\" \\ bell\u0007 nul\u0000end")"), std::string::npos) << text;
  EXPECT_EQ(ReportJson::parse(text)["sections"][0]["items"][0]["fields"]["message"], raw);
  // Bytes that are not UTF-8 do not stop the document: they are replaced.
  r.sections[0].items[0].Field("message", std::string("bad \xFF byte"));
  EXPECT_EQ(ReportJson::parse(dxe_emu::JsonText(dxe_emu::RenderJson(r)))["sections"][0]["items"][0]["fields"]["message"],
            "bad \xEF\xBF\xBD byte");
}

// Writers keep references to sections and items while adding more: they must stay valid.
TEST(ReportModelTest, ReferencesStayValidWhileTheReportGrows) {
  BootReport r;
  r.title = "t";
  auto &first = r.Section("first", "first");
  auto &item = first.Add("item");
  for (int i = 0; i < 1000; ++i) {
    r.Section("more", "more " + std::to_string(i));
    first.Add("sibling " + std::to_string(i));
    item.Add("child " + std::to_string(i));
  }
  item.Field("still", true);
  EXPECT_EQ(r.sections.front().title, "first");
  EXPECT_EQ(r.sections.front().items.front().items.size(), 1000u);
  EXPECT_EQ(r.sections.front().items.front().fields.at("still"), true);
}

}  // namespace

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
  r.Line("drivers", "host-linked", true);
  auto &steps = r.Section("steps", 2);
  steps.Add("first: done").Field("step", "first").Field("outcome", "done");
  auto &second = steps.Add("second: halted");
  second.Add("why: a dead loop").Add("where: offset 0x10");
  r.Section("empty", 0);
  r.Section("uncounted").Add("only line");
  r.Line("platform halts", "1");
  r.Line("unclaimed hardware accesses", "0", true);
  auto &flat = r.Section("trace");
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

  EXPECT_EQ(sections[0], ReportJson({{"title", "drivers"}, {"value", "host-linked"}}));

  const ReportJson &steps = sections[1];
  EXPECT_EQ(steps.at("title"), "steps");
  EXPECT_EQ(steps.at("count"), 2);
  EXPECT_FALSE(steps.contains("value"));
  ASSERT_EQ(steps.at("items").size(), 2u);
  EXPECT_EQ(steps["items"][0], ReportJson({{"text", "first: done"}, {"fields", {{"step", "first"}, {"outcome", "done"}}}}));
  // No fields, no lines under it: neither key is there.
  const ReportJson &second = steps["items"][1];
  EXPECT_EQ(second.at("text"), "second: halted");
  EXPECT_FALSE(second.contains("fields"));
  ASSERT_EQ(second.at("items").size(), 1u);
  EXPECT_EQ(second["items"][0].at("text"), "why: a dead loop");
  EXPECT_EQ(second["items"][0].at("items")[0], ReportJson({{"text", "where: offset 0x10"}}));

  // A count of zero is a count; a section without one has none.
  EXPECT_EQ(sections[2], ReportJson({{"title", "empty"}, {"count", 0}}));
  EXPECT_EQ(sections[3], ReportJson({{"title", "uncounted"}, {"items", {{{"text", "only line"}}}}}));
  EXPECT_EQ(sections[4], ReportJson({{"title", "platform halts"}, {"value", "1"}}));
  EXPECT_EQ(sections[5], ReportJson({{"title", "unclaimed hardware accesses"}, {"value", "0"}}));
  EXPECT_EQ(sections[6].at("items")[0].at("text"), "[0] t=0us boot: x");
}

// Writers keep references to sections and items while adding more: they must stay valid.
TEST(ReportModelTest, ReferencesStayValidWhileTheReportGrows) {
  BootReport r;
  r.title = "t";
  auto &first = r.Section("first");
  auto &item = first.Add("item");
  for (int i = 0; i < 1000; ++i) {
    r.Section("more " + std::to_string(i));
    first.Add("sibling " + std::to_string(i));
    item.Add("child " + std::to_string(i));
  }
  item.Field("still", true);
  EXPECT_EQ(r.sections.front().title, "first");
  EXPECT_EQ(r.sections.front().items.front().items.size(), 1000u);
  EXPECT_EQ(r.sections.front().items.front().fields.at("still"), true);
}

}  // namespace

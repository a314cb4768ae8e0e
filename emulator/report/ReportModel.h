// The `dxe-emu boot` report as data: sections of items, each item a line that may carry named
// fields and lines of its own. Every report writer fills this model; the text report and the JSON
// document are two renderings of it, so neither holds anything the other lacks.
#pragma once
#include <cstddef>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace dxe_emu {

using ReportJson = nlohmann::ordered_json;

struct ReportItem {
  std::string text;          // the line as the text report shows it
  ReportJson fields;         // the line's values for programs (an object, or null when it has none)
  std::deque<ReportItem> items;  // lines under this one (deque: references stay valid as it grows)

  ReportItem &Field(const std::string &name, ReportJson value);
  ReportItem &Add(std::string line);  // a line under this one
};

struct ReportSection {
  std::string title;
  std::optional<size_t> count;       // shown as "title (N):"
  std::optional<std::string> value;  // a one-line section: "title: value"
  bool joined = false;               // in the text, straight after the previous section (no blank line)
  unsigned indent = 2;               // spaces before its items in the text (nested items two more each)
  std::deque<ReportItem> items;

  ReportItem &Add(std::string line);
};

struct BootReport {
  std::string title;  // the first line
  std::deque<ReportSection> sections;

  // "title (count):" or, without a count, "title:" followed by its items.
  ReportSection &Section(std::string title, std::optional<size_t> count = std::nullopt);
  // "title: value" on one line.
  ReportSection &Line(std::string title, std::string value, bool joined = false);
};

void RenderText(const BootReport &report, std::ostream &out);
// {"title": ..., "sections": [{"title", "count"?, "value"?, "items"?: [{"text", "fields"?, "items"?}]}]}
ReportJson RenderJson(const BootReport &report);

}  // namespace dxe_emu

// The report of a dxe-emu command as data: sections of items, each item a line that may carry named
// fields and lines of its own. Every report writer fills this model; the text report and the JSON
// document are two renderings of it, so neither holds anything the other lacks. Programs find a
// section by its id (a fixed word, whatever its title says) and an item by its key (the name of the
// thing it is about); values and fields are typed in the JSON (numbers, booleans, strings).
#pragma once
#include <cstddef>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dxe_emu {

using ReportJson = nlohmann::ordered_json;

// A section's id: a snake_case word written in the code as a literal (lower-case letters, digits
// and single underscores between them), checked when the program is compiled. Being a literal, it
// can never come from a title, a file or the user.
class ReportId {
 public:
  template <size_t N>
  consteval ReportId(const char (&word)[N]) : word_(word, N - 1) {
    if (!IsSnakeCase(word_)) throw "a report id is a snake_case word";
  }
  std::string_view Word() const { return word_; }

 private:
  static consteval bool IsSnakeCase(std::string_view w) {
    if (w.empty() || w.front() == '_' || w.back() == '_') return false;
    if (w.front() >= '0' && w.front() <= '9') return false;
    for (size_t i = 0; i < w.size(); ++i) {
      const char c = w[i];
      const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (!word && !(c == '_' && w[i - 1] != '_')) return false;
    }
    return true;
  }
  std::string_view word_;
};

struct ReportItem {
  std::string text;          // the line as the text report shows it
  ReportJson fields;         // the line's values for programs (an object, or null when it has none)
  std::deque<ReportItem> items;  // lines under this one (deque: references stay valid as it grows)
  std::string key;           // the name of the thing the line is about (empty: none)

  ReportItem &Field(const std::string &name, ReportJson value);
  ReportItem &Key(std::string name);
  ReportItem &Add(std::string line);  // a line under this one
};

struct ReportSection {
  std::string id;                    // fixed (ReportId); the title is for people and may carry data
  std::string title;
  std::optional<size_t> count;       // shown as "title (N):"
  std::optional<ReportJson> value;   // a one-line section: "title: value" (see ValueText)
  ReportJson fields;                 // the section's own values (an object, or null when it has none)
  bool joined = false;               // in the text, straight after the previous section (no blank line)
  unsigned indent = 2;               // spaces before its items in the text (nested items two more each)
  std::deque<ReportItem> items;

  ReportItem &Add(std::string line);
  ReportSection &Field(const std::string &name, ReportJson value);
};

struct BootReport {
  std::string title;  // the first line
  std::deque<ReportSection> sections;

  // "title (count):" or, without a count, "title:" followed by its items.
  ReportSection &Section(ReportId id, std::string title, std::optional<size_t> count = std::nullopt);
  // "title: value" on one line; the value is a string, a number or a boolean.
  ReportSection &Line(ReportId id, std::string title, ReportJson value, bool joined = false);
};

// A value as the text shows it: a string as it stands, a boolean as yes or no, a number in decimal.
std::string ValueText(const ReportJson &value);
void RenderText(const BootReport &report, std::ostream &out);
// {"title": ..., "sections": [{"id", "title", "count"?, "value"?, "fields"?,
//                              "items"?: [{"key"?, "text", "fields"?, "items"?}]}]}
ReportJson RenderJson(const BootReport &report);
// The JSON document as the commands print it: indented, invalid UTF-8 replaced, one newline after.
std::string JsonText(const ReportJson &document);

}  // namespace dxe_emu

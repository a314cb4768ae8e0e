#include "emulator/report/ReportModel.h"

#include <ostream>
#include <utility>

namespace dxe_emu {

ReportItem &ReportItem::Field(const std::string &name, ReportJson value) {
  fields[name] = std::move(value);
  return *this;
}

ReportItem &ReportItem::Key(std::string name) {
  key = std::move(name);
  return *this;
}

ReportItem &ReportItem::Add(std::string line) {
  items.push_back(ReportItem{std::move(line), nullptr, {}, {}});
  return items.back();
}

ReportItem &ReportSection::Add(std::string line) {
  items.push_back(ReportItem{std::move(line), nullptr, {}, {}});
  return items.back();
}

ReportSection &ReportSection::Field(const std::string &name, ReportJson v) {
  fields[name] = std::move(v);
  return *this;
}

ReportSection &BootReport::Section(ReportId id, std::string sectionTitle, std::optional<size_t> count) {
  ReportSection &s = sections.emplace_back();
  s.id = id.Word();
  s.title = std::move(sectionTitle);
  s.count = count;
  return s;
}

ReportSection &BootReport::Line(ReportId id, std::string lineTitle, ReportJson value, bool joined) {
  ReportSection &s = sections.emplace_back();
  s.id = id.Word();
  s.title = std::move(lineTitle);
  s.value = std::move(value);
  s.joined = joined;
  return s;
}

std::string ValueText(const ReportJson &value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  return value.dump();
}

namespace {

void TextItems(const std::deque<ReportItem> &items, size_t indent, std::ostream &out) {
  for (const ReportItem &item : items) {
    out << std::string(indent, ' ') << item.text << "\n";
    TextItems(item.items, indent + 2, out);
  }
}

ReportJson JsonItems(const std::deque<ReportItem> &items) {
  ReportJson list = ReportJson::array();
  for (const ReportItem &item : items) {
    ReportJson j = ReportJson::object();
    if (!item.key.empty()) j["key"] = item.key;
    j["text"] = item.text;
    if (!item.fields.is_null()) j["fields"] = item.fields;
    if (!item.items.empty()) j["items"] = JsonItems(item.items);
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace

void RenderText(const BootReport &report, std::ostream &out) {
  out << report.title << "\n";
  for (const ReportSection &s : report.sections) {
    if (!s.joined) out << "\n";
    out << s.title;
    if (s.value) {
      out << ": " << ValueText(*s.value) << "\n";
    } else {
      if (s.count) out << " (" << *s.count << ")";
      out << ":\n";
    }
    TextItems(s.items, s.indent, out);
  }
}

ReportJson RenderJson(const BootReport &report) {
  ReportJson sections = ReportJson::array();
  for (const ReportSection &s : report.sections) {
    ReportJson j = {{"id", s.id}, {"title", s.title}};
    if (s.count) j["count"] = *s.count;
    if (s.value) j["value"] = *s.value;
    if (!s.fields.is_null()) j["fields"] = s.fields;
    if (!s.items.empty()) j["items"] = JsonItems(s.items);
    sections.push_back(std::move(j));
  }
  return ReportJson{{"title", report.title}, {"sections", std::move(sections)}};
}

std::string JsonText(const ReportJson &document) {
  return document.dump(2, ' ', false, ReportJson::error_handler_t::replace) + "\n";
}

}  // namespace dxe_emu

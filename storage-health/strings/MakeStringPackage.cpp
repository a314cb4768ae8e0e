// Build tool: turns a string source (StorageHealth.strings) into an HII package list.
//
//   MakeStringPackage SOURCE BIN RC CPP SYMBOL
//
// BIN receives the package list followed by one zero byte (the resource data), RC a resource script
// that carries BIN as resource type "HII", id 1, language 0x0409, and CPP the same bytes as the
// array SYMBOL (with SYMBOL##Size) for host programs.
//
// Each "language" line starts a string package: header (HdrSize = StringInfoOffset = 46 + tag length
// + 1, LanguageWindow zero, LanguageName = string id 1, the tag and its NUL), then one UCS-2 string
// block per id in order, a SKIP2 block over ids the package leaves out (up to the highest id of the
// whole source), and an END block. An end package closes the list.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Package {
  std::string language;
  std::map<unsigned, std::u16string> strings;
};

[[noreturn]] void Fail(const std::string &file, int line, const std::string &why) {
  std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, why.c_str());
  std::exit(2);
}

void Put8(std::vector<uint8_t> &out, unsigned v) { out.push_back(uint8_t(v)); }
void Put16(std::vector<uint8_t> &out, unsigned v) {
  Put8(out, v & 0xFF);
  Put8(out, (v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t> &out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Patch32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> ParseGuid(const std::string &text, const std::string &file, int line) {
  unsigned a, b, c, d[8];
  if (std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2], &d[3], &d[4],
                  &d[5], &d[6], &d[7]) != 11 ||
      text.size() != 36)
    Fail(file, line, "bad GUID " + text);
  std::vector<uint8_t> out;
  Put32(out, a);
  Put16(out, b);
  Put16(out, c);
  for (unsigned x : d) Put8(out, x);
  return out;
}

std::u16string ParseText(const std::string &rest, const std::string &file, int line) {
  size_t i = rest.find('"');
  if (i == std::string::npos) Fail(file, line, "expected a quoted text");
  std::u16string out;
  for (++i; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') {
      if (rest.find_first_not_of(" \t", i + 1) != std::string::npos) Fail(file, line, "text after the string");
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      Fail(file, line, "only printable ASCII and escapes are allowed");
    if (c == '\\') {
      if (++i == rest.size()) break;
      switch (rest[i]) {
        case 'r': c = '\r'; break;
        case 'n': c = '\n'; break;
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        default: Fail(file, line, std::string("unknown escape \\") + rest[i]);
      }
    }
    out.push_back(char16_t(c));
  }
  Fail(file, line, "unterminated string");
}

std::vector<uint8_t> Build(const std::string &file) {
  std::ifstream in(file);
  if (!in) Fail(file, 0, "cannot read");
  std::vector<uint8_t> guid;
  std::vector<Package> packages;
  unsigned maxId = 0;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    std::istringstream words(text);
    std::string first;
    if (!(words >> first) || first[0] == '#') continue;
    if (first == "guid") {
      std::string value;
      words >> value;
      guid = ParseGuid(value, file, line);
    } else if (first == "language") {
      Package p;
      if (!(words >> p.language)) Fail(file, line, "language without a tag");
      packages.push_back(p);
    } else {
      char *end = nullptr;
      const unsigned long id = std::strtoul(first.c_str(), &end, 10);
      if (*end != 0 || id == 0 || id > 0xFFFF) Fail(file, line, "expected a string id");
      if (packages.empty()) Fail(file, line, "string before the first language");
      if (!packages.back().strings.emplace(unsigned(id), ParseText(text, file, line)).second)
        Fail(file, line, "string id given twice");
      if (id > maxId) maxId = unsigned(id);
    }
  }
  if (guid.empty()) Fail(file, 0, "no guid line");
  if (packages.empty()) Fail(file, 0, "no language");

  std::vector<uint8_t> list = guid;
  Put32(list, 0);  // PackageLength, patched below
  for (const Package &p : packages) {
    if (!p.strings.count(1)) Fail(file, 0, "language " + p.language + " has no name (string id 1)");
    const size_t start = list.size();
    const uint32_t hdrSize = 46 + uint32_t(p.language.size()) + 1;
    Put32(list, 0);  // length and type, patched below
    Put32(list, hdrSize);
    Put32(list, hdrSize);
    for (int i = 0; i < 16; ++i) Put16(list, 0);
    Put16(list, 1);
    for (char c : p.language) Put8(list, uint8_t(c));
    Put8(list, 0);
    unsigned next = 1;
    auto skip = [&](unsigned upTo) {
      while (next < upTo) {
        const unsigned count = std::min(upTo - next, 0xFFFFu);
        Put8(list, 0x21);  // SKIP2
        Put16(list, count);
        next += count;
      }
    };
    for (const auto &[id, s] : p.strings) {
      skip(id);
      Put8(list, 0x14);  // STRING_UCS2
      for (char16_t c : s) Put16(list, c);
      Put16(list, 0);
      next = id + 1;
    }
    skip(maxId + 1);
    Put8(list, 0x00);  // END
    const size_t length = list.size() - start;
    if (length > 0xFFFFFF) Fail(file, 0, "string package too large");
    Patch32(list, start, uint32_t(length) | (0x04u << 24));
  }
  Put32(list, 4u | (0xDFu << 24));  // end package
  Patch32(list, 16, uint32_t(list.size()));
  return list;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s SOURCE BIN RC CPP SYMBOL\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> list = Build(argv[1]);
  list.push_back(0);  // the resource carries one zero byte after the list
  {
    std::ofstream bin(argv[2], std::ios::binary);
    bin.write(reinterpret_cast<const char *>(list.data()), std::streamsize(list.size()));
    if (!bin) Fail(argv[2], 0, "cannot write");
  }
  {
    std::ofstream rc(argv[3]);
    rc << "// Generated from " << argv[1] << ": the HII package list as resource type \"HII\", id 1.\n"
       << "LANGUAGE 0x09, 0x01\n"
       << "1 HII \"" << argv[2] << "\"\n";
    if (!rc) Fail(argv[3], 0, "cannot write");
  }
  {
    std::ofstream cpp(argv[4]);
    cpp << "// Generated from " << argv[1] << ": the HII package list and its zero byte.\n"
        << "#include <cstddef>\n#include <cstdint>\n"
        << "extern const uint8_t " << argv[5] << "[];\nextern const size_t " << argv[5] << "Size;\n"
        << "const uint8_t " << argv[5] << "[] = {";
    for (size_t i = 0; i < list.size(); ++i) cpp << (i % 16 ? " " : "\n    ") << unsigned(list[i]) << ",";
    cpp << "\n};\nconst size_t " << argv[5] << "Size = sizeof " << argv[5] << ";\n";
    if (!cpp) Fail(argv[4], 0, "cannot write");
  }
  return 0;
}

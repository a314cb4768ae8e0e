// An efivarfs directory written from the input, then read. Each record of the input makes one
// entry: a name (one of the five variables with its GUID in lower, upper or mixed case, or a near
// miss), a kind (regular file, dangling link, link to a file, folder) and its bytes. The fuzzer
// works out itself what the reader must answer: a variable with two entries, an entry that cannot
// be read, a file shorter than its attributes, or a database whose lists do not hold together is
// refused; otherwise every variable is what its one file holds, and absent without one.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "emulator/board/DatabaseFiles.h"
#include "fuzz/database-files/StrictLists.h"

namespace fs = std::filesystem;

namespace {

const char *const kNames[5] = {"db", "dbx", "dbt", "SecureBoot", "AuditMode"};
const char *const kDatabaseGuid = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
const char *const kGlobalGuid = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// The run's own directory, removed when the run ends (its name in plain storage, which outlives
// the destructors that run before the exit handlers).
char gDirectory[] = "/tmp/dxe-fuzz-efivars-XXXXXX";

fs::path Directory() {
  static const bool made = [] {
    if (mkdtemp(gDirectory) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(gDirectory, ec);
    });
    return true;
  }();
  (void)made;
  return gDirectory;
}

struct Made {
  int variable = -1;  // which of kNames the entry's name stands for, -1 none
  bool readable = false;
  std::vector<uint8_t> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fs::path dir = Directory();
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
  std::vector<Made> made;
  size_t at = 0;
  for (int record = 0; record < 8 && at + 3 <= size; record++) {
    const uint8_t name = data[at], kind = data[at + 1];
    const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
    std::vector<uint8_t> bytes(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    Made m;
    const int variable = name % 5;
    std::string guid = variable < 3 ? kDatabaseGuid : kGlobalGuid;
    for (size_t i = 0; i < guid.size(); i++) {
      if ((name >> 3) % 3 == 1) guid[i] = char(std::toupper(uint8_t(guid[i])));
      if ((name >> 3) % 3 == 2 && i % 2 == 0) guid[i] = char(std::toupper(uint8_t(guid[i])));
    }
    std::string file = std::string(kNames[variable]) + "-" + guid;
    if (name & 0x80) file.back() = 'g';      // not the GUID: not a variable the reader reads
    if (name & 0x40) file[0] = char(std::toupper(uint8_t(file[0])) == file[0] ? std::tolower(uint8_t(file[0])) : std::toupper(uint8_t(file[0])));  // another variable name
    const fs::path path = dir / file;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) continue;  // the same name twice
    m.variable = (name & 0xC0) ? -1 : variable;
    switch (kind % 4) {
      case 0: {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        m.readable = true;
        m.bytes = bytes;
        break;
      }
      case 1: fs::create_symlink(dir / "nowhere", path, ec); break;
      case 2: {
        const fs::path target = dir / ("target-" + std::to_string(record));
        std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        fs::create_symlink(target, path, ec);
        m.readable = true;
        m.bytes = bytes;
        break;
      }
      case 3: fs::create_directory(path, ec); break;
    }
    made.push_back(std::move(m));
  }

  // What the reader must answer.
  bool refused = false;
  std::optional<std::vector<uint8_t>> expected[5];
  for (int v = 0; v < 5; v++) {
    int count = 0;
    for (const Made &m : made) {
      if (m.variable != v) continue;
      count++;
      if (!m.readable || m.bytes.size() < 4) {
        refused = true;
      } else {
        expected[v] = std::vector<uint8_t>(m.bytes.begin() + 4, m.bytes.end());
        if (v < 3 && !dbfuzz::WellFormedLists(expected[v]->data(), expected[v]->size())) refused = true;
      }
    }
    if (count > 1) refused = true;
  }

  std::string why;
  const auto vars = dxe_emu::ReadEfivars(dir.string(), &why);
  dbfuzz::Check(vars.has_value() != refused);
  if (!vars) {
    dbfuzz::Check(why.find('\n') == std::string::npos && !why.empty());
    return 0;
  }
  for (int v = 0; v < 3; v++) dbfuzz::Check(vars->databases[v] == expected[v]);
  const int settings[2] = {vars->secureBoot, vars->auditMode};
  for (int s = 0; s < 2; s++) {
    const auto &e = expected[3 + s];
    dbfuzz::Check(settings[s] == (e && !e->empty() ? (*e)[0] : -1));
  }
  return 0;
}

// Arbitrary bytes as a db/dbx/dbt file: whatever the reader takes (certificate, signature lists,
// efivarfs variable, authenticated update) must come out as lists that the strict reading holds
// well formed; whatever it refuses gets one line naming the file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/board/DatabaseFiles.h"
#include "fuzz/database-files/StrictLists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  std::optional<dxe_emu::DatabaseUpdate> update;
  std::string why;
  const auto lists = dxe_emu::DatabaseFile("fuzz.esl", file, &update, &why);
  if (lists) {
    dbfuzz::Check(why.empty());
    dbfuzz::Check(dbfuzz::WellFormedLists(lists->data(), lists->size()));
  } else {
    dbfuzz::Check(!update);
    dbfuzz::Check(why.starts_with("fuzz.esl: "));
    dbfuzz::Check(why.find('\n') == std::string::npos);
  }
  // The reader's own strict reading agrees with this one on plain list bytes.
  dbfuzz::Check(dxe_emu::SignatureListProblem(data, size, 0).empty() == dbfuzz::WellFormedLists(data, size));
  return 0;
}

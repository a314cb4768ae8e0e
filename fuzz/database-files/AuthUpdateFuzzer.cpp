// Arbitrary bytes as an authenticated update: the input gets the WIN_CERTIFICATE_UEFI_GUID marks
// (revision 0x0200, type 0x0EF1, the PKCS#7 CertType) so every run takes the update's way; the
// time, dwLength, the signature and the lists are the fuzzer's. Taken: the lists are the bytes
// after exactly the authentication, whose length is that of one DER element, and are well formed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "emulator/board/DatabaseFiles.h"
#include "fuzz/database-files/StrictLists.h"

namespace {

constexpr uint8_t kPkcs7Guid[16] = {0x9D, 0xD2, 0xAF, 0x4A, 0xDF, 0x68, 0xEE, 0x49,
                                    0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7};

// The size of a definite-length DER element at p[0..n), 0 when there is none.
size_t DerSize(const uint8_t *p, size_t n) {
  if (n < 2) return 0;
  size_t length = p[1], header = 2;
  if (length & 0x80) {
    const size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || n < 2 + bytes) return 0;
    length = 0;
    for (size_t i = 0; i < bytes; i++) length = length << 8 | p[2 + i];
    header += bytes;
  }
  return length <= n - header ? header + length : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  if (file.size() < 40) file.resize(40);
  file[20] = 0x00, file[21] = 0x02, file[22] = 0xF1, file[23] = 0x0E;
  std::memcpy(file.data() + 24, kPkcs7Guid, sizeof(kPkcs7Guid));
  std::optional<dxe_emu::DatabaseUpdate> update;
  std::string why;
  const auto lists = dxe_emu::DatabaseFile("fuzz.auth", file, &update, &why);
  if (!lists) {
    dbfuzz::Check(!update && why.starts_with("fuzz.auth: ") && why.find('\n') == std::string::npos);
    return 0;
  }
  dbfuzz::Check(why.empty());
  dbfuzz::Check(dbfuzz::WellFormedLists(lists->data(), lists->size()));
  if (!update) return 0;  // read as something else (a certificate, lists or a variable) first
  const size_t length = dbfuzz::Le32(file.data() + 16);
  dbfuzz::Check(length >= 24 && length <= file.size() - 16);
  dbfuzz::Check(DerSize(file.data() + 40, length - 24) == length - 24);
  dbfuzz::Check(lists->size() == file.size() - 16 - length);
  dbfuzz::Check(lists->empty() || std::memcmp(lists->data(), file.data() + 16 + length, lists->size()) == 0);
  dbfuzz::Check(update->file == "fuzz.auth" && update->time.size() >= 19);
  return 0;
}

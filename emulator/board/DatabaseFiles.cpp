#include "emulator/board/DatabaseFiles.h"

#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <span>

#include "emulator/board/TextFields.h"
#include "emulator/board/UserFile.h"
#include "emulator/components/signature-services/Authenticode.h"
#include "emulator/components/signature-services/SignatureList.h"
#include "emulator/core/Emulator.h"

namespace dxe_emu {
namespace {

using namespace emu::siglist;

constexpr size_t kListHeaderSize = 28;  // SignatureType, SignatureListSize, SignatureHeaderSize, SignatureSize
constexpr size_t kOwnerSize = 16;
constexpr size_t kEfiTimeSize = 16;
constexpr size_t kWinCertificateGuidSize = 24;  // dwLength, wRevision, wCertificateType, CertType
constexpr EFI_GUID kCertTypePkcs7Guid = EFI_CERT_TYPE_PKCS7_GUID;
// Attribute bits a variable can carry: efivarfs files start with them.
constexpr uint32_t kKnownAttributes = 0x7F;

uint32_t Get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The entry size (owner GUID included) of each signature type the platform defines; 0 for X.509
// certificates, whose entries take the certificate's size.
struct KnownType {
  EFI_GUID type;
  uint32_t signatureSize;
};
constexpr KnownType kKnownTypes[] = {
    {EFI_CERT_X509_GUID, 0},
    {EFI_CERT_SHA1_GUID, kOwnerSize + 20},
    {EFI_CERT_SHA224_GUID, kOwnerSize + 28},
    {EFI_CERT_SHA256_GUID, kOwnerSize + 32},
    {EFI_CERT_SHA384_GUID, kOwnerSize + 48},
    {EFI_CERT_SHA512_GUID, kOwnerSize + 64},
    {EFI_CERT_RSA2048_GUID, kOwnerSize + 256},
    {EFI_CERT_RSA2048_SHA1_GUID, kOwnerSize + 256},
    {EFI_CERT_RSA2048_SHA256_GUID, kOwnerSize + 256},
    {EFI_CERT_X509_SHA256_GUID, kOwnerSize + 32 + kEfiTimeSize},
    {EFI_CERT_X509_SHA384_GUID, kOwnerSize + 48 + kEfiTimeSize},
    {EFI_CERT_X509_SHA512_GUID, kOwnerSize + 64 + kEfiTimeSize},
};

const KnownType *Known(const EFI_GUID &type) {
  for (const KnownType &k : kKnownTypes)
    if (emu::GuidEqual(k.type, type)) return &k;
  return nullptr;
}

// The lists of data[0..size), which start at `base` in the file; nothing with *why naming the
// file, the list and its offset when one does not hold together.
std::optional<std::vector<uint8_t>> Lists(const std::string &file, const uint8_t *data, size_t size, size_t base,
                                          const char *what, std::string *why) {
  const std::string problem = SignatureListProblem(data, size, base);
  if (!problem.empty()) {
    *why = file + ": " + what + ": " + problem;
    return std::nullopt;
  }
  return std::vector<uint8_t>(data, data + size);
}

bool LooksLikeAuthenticatedUpdate(const std::vector<uint8_t> &f) {
  if (f.size() < kEfiTimeSize + kWinCertificateGuidSize) return false;
  const uint8_t *cert = f.data() + kEfiTimeSize;
  EFI_GUID type;
  std::memcpy(&type, cert + 8, sizeof(type));
  return (cert[4] | cert[5] << 8) == 0x0200 && (cert[6] | cert[7] << 8) == 0x0EF1 && emu::GuidEqual(type, kCertTypePkcs7Guid);
}

std::string EfiTimeText(const uint8_t *t) {
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u", t[0] | t[1] << 8, t[2], t[3], t[4], t[5], t[6]);
  return text;
}

// DER length bytes.
std::vector<uint8_t> DerLength(size_t n) {
  if (n < 0x80) return {static_cast<uint8_t>(n)};
  std::vector<uint8_t> bytes;
  for (size_t v = n; v != 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<uint8_t>(v));
  bytes.insert(bytes.begin(), static_cast<uint8_t>(0x80 | bytes.size()));
  return bytes;
}

// The size of the DER element at data[0..size) (tag, definite length, contents); 0 when its
// length cannot be read or runs past the data.
size_t DerElementSize(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t length = data[1], header = 2;
  if (length >= 0x80) {
    const size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || size < 2 + bytes) return 0;  // indefinite, or longer than any file here
    length = 0;
    for (size_t i = 0; i < bytes; i++) length = length << 8 | data[2 + i];
    header += bytes;
  }
  return length <= size - header ? header + length : 0;
}

// The signer subjects of an update's PKCS#7 data: a ContentInfo, or a bare SignedData as the
// variable authentication carries it (wrapped here in a ContentInfo to be read).
std::vector<std::string> UpdateSigners(const uint8_t *data, size_t size, std::string *error) {
  std::vector<uint8_t> der(data, data + size);
  const unsigned char *p = der.data();
  PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  if (p7 == nullptr) {
    static const uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    std::vector<uint8_t> inner = {0xA0};
    auto length = DerLength(der.size());
    inner.insert(inner.end(), length.begin(), length.end());
    inner.insert(inner.end(), der.begin(), der.end());
    std::vector<uint8_t> body(std::begin(kSignedDataOid), std::end(kSignedDataOid));
    body.insert(body.end(), inner.begin(), inner.end());
    std::vector<uint8_t> wrapped = {0x30};
    length = DerLength(body.size());
    wrapped.insert(wrapped.end(), length.begin(), length.end());
    wrapped.insert(wrapped.end(), body.begin(), body.end());
    p = wrapped.data();
    p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(wrapped.size()));
  }
  std::vector<std::string> names;
  if (p7 == nullptr || !PKCS7_type_is_signed(p7)) {
    *error = "not a PKCS#7 SignedData";
    PKCS7_free(p7);
    return names;
  }
  STACK_OF(X509) *signers = PKCS7_get0_signers(p7, nullptr, 0);
  for (int i = 0; signers != nullptr && i < sk_X509_num(signers); i++)
    names.push_back(emu::authenticode::SubjectName(sk_X509_value(signers, i)));
  if (signers == nullptr) *error = "the signer's certificate is not in the update";
  sk_X509_free(signers);
  PKCS7_free(p7);
  return names;
}

// The lists of an authenticated update: after the EFI_TIME and the authentication, whose length
// must be that of the PKCS#7 data it carries (a length that took in list bytes would hide them).
std::optional<std::vector<uint8_t>> UpdateLists(const std::string &arg, const std::vector<uint8_t> &file,
                                                std::optional<DatabaseUpdate> *update, std::string *why) {
  const uint32_t length = Get32(file.data() + kEfiTimeSize);
  const std::string at16 = arg + ": authenticated update: the authentication at file offset " + std::to_string(kEfiTimeSize);
  if (length < kWinCertificateGuidSize || length > file.size() - kEfiTimeSize) {
    *why = at16 + " claims " + std::to_string(length) + " bytes, the file holds " +
           std::to_string(file.size() - kEfiTimeSize) + " after the time";
    return std::nullopt;
  }
  const uint8_t *pkcs7 = file.data() + kEfiTimeSize + kWinCertificateGuidSize;
  const size_t pkcs7Size = length - kWinCertificateGuidSize;
  const size_t derSize = DerElementSize(pkcs7, pkcs7Size);
  if (derSize != pkcs7Size) {
    *why = at16 + " claims " + std::to_string(length) + " bytes, but its PKCS#7 data at file offset " +
           std::to_string(kEfiTimeSize + kWinCertificateGuidSize) +
           (derSize == 0 ? std::string(" is not one DER element within them")
                         : " takes " + std::to_string(derSize) + " of the " + std::to_string(pkcs7Size) + " after its header");
    return std::nullopt;
  }
  DatabaseUpdate u;
  u.file = arg;
  u.time = EfiTimeText(file.data());
  u.signers = UpdateSigners(pkcs7, pkcs7Size, &u.error);
  const size_t at = kEfiTimeSize + length;
  auto lists = Lists(arg, file.data() + at, file.size() - at, at, "authenticated update", why);
  if (lists) *update = std::move(u);
  return lists;
}

}  // namespace

std::string SignatureListProblem(const uint8_t *data, size_t size, size_t base) {
  size_t at = 0;
  for (size_t index = 0; at < size; index++) {
    const size_t left = size - at;
    std::string where = "list " + std::to_string(index);
    if (left < kListHeaderSize) {
      return where + " at file offset " + std::to_string(base + at) + ": its header takes " +
             std::to_string(kListHeaderSize) + " bytes, " + std::to_string(left) + " are left";
    }
    EFI_GUID type;
    std::memcpy(&type, data + at, sizeof(type));
    const uint32_t listSize = Get32(data + at + 16), headerSize = Get32(data + at + 20), signatureSize = Get32(data + at + 24);
    where += " (" + TypeName(type) + ") at file offset " + std::to_string(base + at) + ": ";
    if (listSize > left)
      return where + "SignatureListSize " + std::to_string(listSize) + " exceeds the " + std::to_string(left) + " bytes left";
    if (listSize < kListHeaderSize + uint64_t(headerSize))
      return where + "SignatureListSize " + std::to_string(listSize) + " is below 28 + SignatureHeaderSize " +
             std::to_string(headerSize);
    if (signatureSize < kOwnerSize)
      return where + "SignatureSize " + std::to_string(signatureSize) + " is below the 16 bytes of the owner GUID";
    const size_t entryBytes = listSize - kListHeaderSize - headerSize;
    if (entryBytes % signatureSize != 0)
      return where + "its " + std::to_string(entryBytes) + " bytes of entries are not a whole number of SignatureSize " +
             std::to_string(signatureSize);
    if (const KnownType *known = Known(type)) {
      if (known->signatureSize != 0 && signatureSize != known->signatureSize)
        return where + "SignatureSize " + std::to_string(signatureSize) + ", where a " + TypeName(type) + " entry takes " +
               std::to_string(known->signatureSize);
      for (size_t entry = 0; known->signatureSize == 0 && entry < entryBytes / signatureSize; entry++) {
        const size_t offset = at + kListHeaderSize + headerSize + entry * signatureSize;
        const std::span<const uint8_t> der(data + offset + kOwnerSize, signatureSize - kOwnerSize);
        if (!emu::authenticode::ParseCertificate(der))
          return where + "entry " + std::to_string(entry) + " at file offset " + std::to_string(base + offset) +
                 " is not one DER X.509 certificate of its " + std::to_string(der.size()) + " bytes";
      }
    }
    at += listSize;
  }
  return {};
}

std::optional<std::vector<uint8_t>> DatabaseFile(const std::string &arg, const std::vector<uint8_t> &file,
                                                 std::optional<DatabaseUpdate> *update, std::string *why) {
  if (auto cert = emu::authenticode::ParseCertificate(file)) {
    return X509List({file});
  }
  BIO *bio = BIO_new_mem_buf(file.data(), static_cast<int>(file.size()));
  X509 *pem = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (pem != nullptr) {
    auto der = emu::authenticode::CertificateDer(pem);
    X509_free(pem);
    return X509List({der});
  }
  const std::string problem = SignatureListProblem(file.data(), file.size(), 0);
  if (!file.empty() && problem.empty()) return file;
  if (LooksLikeAuthenticatedUpdate(file)) return UpdateLists(arg, file, update, why);
  if (file.size() >= 4 && Get32(file.data()) != 0 && (Get32(file.data()) & ~kKnownAttributes) == 0) {
    return Lists(arg, file.data() + 4, file.size() - 4, 4, "efivarfs variable", why);
  }
  EFI_GUID first{};
  if (file.size() >= sizeof(first)) std::memcpy(&first, file.data(), sizeof(first));
  if (file.size() >= sizeof(first) && Known(first) != nullptr) {
    // Starts with a signature type the platform knows: a list file that does not hold together.
    *why = arg + ": EFI_SIGNATURE_LIST data: " + problem;
    return std::nullopt;
  }
  *why = arg + ": neither a certificate (DER or PEM), EFI_SIGNATURE_LIST data, an efivarfs variable nor an "
               "authenticated update" +
         (file.empty() ? std::string(" (empty file)") : " (" + problem + ")");
  return std::nullopt;
}

std::optional<Efivars> ReadEfivars(const std::string &dir, std::string *why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    *why = dir + ": not a directory";
    return std::nullopt;
  }
  // Every name of the directory, links and all: a variable's file that is there but cannot be
  // read must not pass for an absent variable.
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) {
    *why = dir + ": cannot list the directory (" + ec.message() + ")";
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  auto sameGuid = [](const std::string &a, const std::string &b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(uint8_t(x)) == y; });
  };
  // The variable's data after its attributes; nothing with *why when its file is refused; absent
  // without a file.
  auto read = [&](const std::string &name, const std::string &guid, bool lists, std::optional<std::vector<uint8_t>> *data) {
    std::vector<fs::path> files;
    for (const std::string &n : names)
      if (n.size() > name.size() && n.compare(0, name.size(), name) == 0 && n[name.size()] == '-' &&
          sameGuid(n.substr(name.size() + 1), guid))
        files.push_back(fs::path(dir) / n);
    if (files.empty()) return true;
    if (files.size() > 1) {
      *why = dir + ": two files for the variable " + name + "-" + guid + ": " + files[0].filename().string() + " and " +
             files[1].filename().string();
      return false;
    }
    auto bytes = ReadUserFile(files[0], why);
    if (!bytes) return false;
    if (bytes->size() < 4) {
      *why = files[0].string() + ": efivarfs variable: " + std::to_string(bytes->size()) +
             " bytes, fewer than the 4 of its attributes (file offset 0)";
      return false;
    }
    *data = std::vector<uint8_t>(bytes->begin() + 4, bytes->end());
    return !lists || Lists(files[0].string(), (*data)->data(), (*data)->size(), 4, "efivarfs variable", why).has_value();
  };
  Efivars v;
  const std::string databaseGuid = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
  const std::string globalGuid = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
  const char *databases[3] = {"db", "dbx", "dbt"};
  for (int d = 0; d < 3; d++)
    if (!read(databases[d], databaseGuid, true, &v.databases[d])) return std::nullopt;
  for (auto [name, out] : {std::pair<const char *, int *>{"SecureBoot", &v.secureBoot}, {"AuditMode", &v.auditMode}}) {
    std::optional<std::vector<uint8_t>> setting;
    if (!read(name, globalGuid, false, &setting)) return std::nullopt;
    if (setting && !setting->empty()) *out = (*setting)[0];
  }
  return v;
}

namespace {

std::optional<std::vector<uint8_t>> FromHex(const std::string &text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1 || !std::isxdigit(text[i]) ||
        !std::isxdigit(text[i + 1]))
      return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

}  // namespace

std::optional<std::vector<uint8_t>> DatabaseArgument(const std::string &arg, std::optional<DatabaseUpdate> *update,
                                                     std::string *why) {
  struct Digest {
    const char *prefix;
    EFI_GUID type;
    size_t size;
  };
  const Digest digests[] = {{"sha256:", kCertSha256Guid, 32}, {"sha384:", kCertSha384Guid, 48}, {"sha512:", kCertSha512Guid, 64}};
  for (const Digest &d : digests) {
    if (arg.rfind(d.prefix, 0) == 0) {
      auto bytes = FromHex(arg.substr(std::strlen(d.prefix)));
      if (!bytes || bytes->size() != d.size) {
        *why = arg + ": expected " + std::to_string(d.size * 2) + " hex digits";
        return std::nullopt;
      }
      return DigestList(d.type, {*bytes});
    }
  }
  for (size_t size : {32, 48, 64}) {
    const std::string prefix = "x509-sha" + std::to_string(size * 8) + ":";
    if (arg.rfind(prefix, 0) != 0) continue;
    const std::string rest = arg.substr(prefix.size());
    const size_t at = rest.find('@');
    auto bytes = FromHex(rest.substr(0, at));
    const auto when = at == std::string::npos ? std::nullopt : ParseTimeText(std::string_view(rest).substr(at + 1));
    if (!bytes || bytes->size() != size || !when) {
      *why = arg + ": expected " + prefix + "<" + std::to_string(size * 2) + " hex digits>@YYYY-MM-DDTHH:MM:SS (" +
             kTimeTextRange + ")";
      return std::nullopt;
    }
    return CertificateHashList(*bytes, EfiTime(when->year, when->month, when->day, when->hour, when->minute, when->second));
  }
  auto file = ReadUserFile(arg, why);
  if (!file) return std::nullopt;
  return DatabaseFile(arg, *file, update, why);
}

std::optional<std::vector<uint8_t>> DatabaseArgument(const std::string &arg, std::string *why) {
  std::optional<DatabaseUpdate> update;
  return DatabaseArgument(arg, &update, why);
}

}  // namespace dxe_emu

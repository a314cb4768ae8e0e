/*
 * Builds EFI_SIGNATURE_LIST blobs and takes them apart again. Encode writes a single list;
 * X509List, DigestList and CertificateHashList prepare a List for it, with kTestOwnerGuid as the
 * owner of the entries. Concat joins finished lists without any separator, because each carries
 * its own total size, and Decode uses that size to step from one list to the next. Nothing is
 * shared between calls.
 */
#include "emulator/components/signature-services/SignatureList.h"

#include <cstring>

#include "emulator/core/Emulator.h"

namespace emu::siglist {

namespace {
// A 16-byte type GUID, then three 32-bit fields at offsets 16, 20 and 24: list size, header size
// and signature size.
constexpr size_t kListHeaderSize = 28;
constexpr size_t kOwnerSize = 16;

void Put32(std::vector<uint8_t> &bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
uint32_t Get32(const uint8_t *at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}
}  // namespace

// Sizes the buffer first, then fills it. Three 32-byte digests with signatureSize 0 give 16 + 32 =
// 48 bytes per entry and 28 + 3 * 48 = 172 in total. The buffer starts zeroed, which supplies the
// padding of shorter entries.
std::vector<uint8_t> Encode(const List &list) {
  size_t largest = 0;
  for (const Entry &e : list.entries) {
    largest = std::max(largest, e.data.size());
  }
  const uint32_t signatureSize = list.signatureSize != 0 ? list.signatureSize : static_cast<uint32_t>(kOwnerSize + largest);
  const size_t total = kListHeaderSize + list.header.size() + list.entries.size() * signatureSize;
  std::vector<uint8_t> out(total, 0);
  std::memcpy(out.data(), &list.type, sizeof(EFI_GUID));
  Put32(out, 16, static_cast<uint32_t>(total));
  Put32(out, 20, static_cast<uint32_t>(list.header.size()));
  Put32(out, 24, signatureSize);
  std::copy(list.header.begin(), list.header.end(), out.begin() + kListHeaderSize);
  size_t at = kListHeaderSize + list.header.size();
  for (const Entry &e : list.entries) {
    std::memcpy(out.data() + at, &e.owner, sizeof(EFI_GUID));
    // With an explicit signatureSize, longer data is cut to fit: a size of 48 keeps at most 32
    // bytes.
    std::memcpy(out.data() + at + kOwnerSize, e.data.data(), std::min<size_t>(e.data.size(), signatureSize - kOwnerSize));
    at += signatureSize;
  }
  return out;
}

std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>> &lists) {
  std::vector<uint8_t> out;
  for (const auto &l : lists) {
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

std::vector<uint8_t> X509List(const std::vector<std::vector<uint8_t>> &certificates) {
  // One list per certificate: certificates differ in size and a list has one SignatureSize.
  std::vector<std::vector<uint8_t>> lists;
  for (const auto &der : certificates) {
    lists.push_back(Encode(List{kCertX509Guid, {}, 0, {Entry{kTestOwnerGuid, der}}}));
  }
  return Concat(lists);
}

// Puts all digests into one list, so they should share the length that belongs to the type. No
// digests still give a 28-byte list with a signature size of 16, which Decode accepts as empty.
std::vector<uint8_t> DigestList(const EFI_GUID &type, const std::vector<std::vector<uint8_t>> &digests) {
  List list{type, {}, 0, {}};
  for (const auto &d : digests) {
    list.entries.push_back(Entry{kTestOwnerGuid, d});
  }
  return Encode(list);
}

std::vector<uint8_t> EfiTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
  std::vector<uint8_t> t(16, 0);
  std::memcpy(t.data(), &year, 2);
  t[2] = month;
  t[3] = day;
  t[4] = hour;
  t[5] = minute;
  t[6] = second;
  return t;
}

// Lengths of 48 and 64 select SHA-384 and SHA-512; any other length is labelled SHA-256. A 32-byte
// hash with a 16-byte time makes 48 bytes of data.
std::vector<uint8_t> CertificateHashList(const std::vector<uint8_t> &hash, const std::vector<uint8_t> &time) {
  const EFI_GUID type = hash.size() == 48 ? kCertX509Sha384Guid : hash.size() == 64 ? kCertX509Sha512Guid : kCertX509Sha256Guid;
  std::vector<uint8_t> data = hash;
  data.insert(data.end(), time.begin(), time.end());
  return Encode(List{type, {}, 0, {Entry{kTestOwnerGuid, data}}});
}

// Lists decoded before a bad one are still returned, so callers must look at *error to tell a
// partial result from a full one. It is left untouched on success.
std::vector<Decoded> Decode(const uint8_t *data, size_t size, std::string *error, size_t *errorOffset) {
  std::vector<Decoded> lists;
  size_t at = 0;
  while (at < size) {
    const size_t remaining = size - at;
    if (remaining < kListHeaderSize) {
      if (error) *error = "truncated list header at offset " + std::to_string(at);
      if (errorOffset) *errorOffset = at;
      break;
    }
    Decoded d;
    d.offset = at;
    std::memcpy(&d.type, data + at, sizeof(EFI_GUID));
    const uint32_t listSize = Get32(data + at + 16);
    d.headerSize = Get32(data + at + 20);
    d.signatureSize = Get32(data + at + 24);
    // The signature size must be checked before the division below, and the header size is widened
    // so that adding 28 cannot wrap.
    if (listSize > remaining || listSize < kListHeaderSize + static_cast<uint64_t>(d.headerSize) ||
        d.signatureSize < kOwnerSize) {
      if (error) *error = "malformed list at offset " + std::to_string(at);
      if (errorOffset) *errorOffset = at;
      break;
    }
    // Rounds down, so bytes too few for another entry are ignored; stepping by listSize skips them
    // as well.
    const size_t count = (listSize - kListHeaderSize - d.headerSize) / d.signatureSize;
    for (size_t i = 0; i < count; i++) {
      const size_t entry = at + kListHeaderSize + d.headerSize + i * d.signatureSize;
      Entry e;
      std::memcpy(&e.owner, data + entry, sizeof(EFI_GUID));
      e.data.assign(data + entry + kOwnerSize, data + entry + d.signatureSize);
      d.entryOffsets.push_back(entry);
      d.entries.push_back(std::move(e));
    }
    lists.push_back(std::move(d));
    at += listSize;
  }
  return lists;
}

std::string TypeName(const EFI_GUID &type) {
  struct Named {
    const EFI_GUID *guid;
    const char *name;
  };
  static const Named kNames[] = {
      {&kCertX509Guid, "X509"},           {&kCertSha1Guid, "SHA1"},
      {&kCertSha256Guid, "SHA256"},       {&kCertSha384Guid, "SHA384"},
      {&kCertSha512Guid, "SHA512"},       {&kCertX509Sha256Guid, "X509_SHA256"},
      {&kCertX509Sha384Guid, "X509_SHA384"}, {&kCertX509Sha512Guid, "X509_SHA512"},
  };
  for (const Named &n : kNames) {
    if (GuidEqual(*n.guid, type)) {
      return n.name;
    }
  }
  return GuidToString(type);
}

}  // namespace emu::siglist

/*
 * Parses a PE image from raw bytes and works out which stretches of it the Authenticode digest
 * covers. ReadImage goes through the DOS header, NT headers, section table and certificate table
 * in that order; later steps rely on bounds proved earlier, and a failed check sets malformed and
 * returns. It then lays out the regions: the headers without the checksum and the security
 * directory entry, the sections by file offset, and whatever is left beside the certificates.
 * DigestOver hashes such a list, both for ReadImage and for AuthenticodeDigest, which works from a
 * finished reading.
 */
#include "emulator/components/signature-services/ImageDigest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "IndustryStandard/PeImage.h"

namespace emu::authenticode {

namespace {

// Uses memcpy because a field may sit at an unaligned offset. A read out of range leaves *out as
// it was, so a caller that ignores the result keeps its initial zero.
template <typename T>
bool Read(std::span<const uint8_t> b, uint64_t at, T *out) {
  if (at + sizeof(T) > b.size()) return false;
  std::memcpy(out, b.data() + at, sizeof(T));
  return true;
}

struct Section {
  uint32_t virtualAddress, rawSize, rawPointer;
};

using Region = DigestRegion;

// Feeds the regions to one context in turn, so the result is the digest of their bytes joined
// together. Bounds are not checked here: the regions must already fit the image.
std::vector<uint8_t> DigestOver(std::span<const uint8_t> image, const std::vector<Region> &regions, const EVP_MD *md) {
  std::vector<uint8_t> out(EVP_MD_size(md));
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (const Region &region : regions) EVP_DigestUpdate(ctx, image.data() + region.at, region.size);
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &length);
  EVP_MD_CTX_free(ctx);
  return out;
}

// Where the fields the digest reads sit: in the NT headers, and in a section header.
constexpr uint32_t kMachineAt = offsetof(EFI_IMAGE_NT_HEADERS32, FileHeader.Machine);
constexpr uint32_t kSectionCountAt = offsetof(EFI_IMAGE_NT_HEADERS32, FileHeader.NumberOfSections);
constexpr uint32_t kOptionalSizeAt = offsetof(EFI_IMAGE_NT_HEADERS32, FileHeader.SizeOfOptionalHeader);
constexpr uint32_t kMagicAt = offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.Magic);
constexpr uint32_t kSizeOfHeadersAt = offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.SizeOfHeaders);
// PE32 has BaseOfData and a 4-byte ImageBase where PE32+ has an 8-byte ImageBase, so SizeOfHeaders
// lands at the same offset and one constant serves both.
static_assert(kSizeOfHeadersAt == offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders));
constexpr uint64_t kSectionSize = sizeof(EFI_IMAGE_SECTION_HEADER);

}  // namespace

ImageReading ReadImage(std::span<const uint8_t> image, bool digests) {
  ImageReading r;
  uint16_t mz = 0;
  uint32_t nt = 0;
  if (!Read(image, 0, &mz) || mz != EFI_IMAGE_DOS_SIGNATURE ||
      !Read(image, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), &nt)) {
    r.malformed = "no DOS header (MZ) at the start of the file";
    return r;
  }
  uint32_t signature = 0;
  uint16_t magic = 0, machine = 0, sections = 0, optionalSize = 0;
  // Once the whole 32-bit NT header is known to fit, its fields can be read below without checking
  // each result. The sum is widened to 64 bits so that a large nt cannot wrap.
  if (!Read(image, nt, &signature) || signature != EFI_IMAGE_NT_SIGNATURE ||
      static_cast<uint64_t>(nt) + sizeof(EFI_IMAGE_NT_HEADERS32) > image.size()) {
    r.malformed = "no PE signature where the DOS header points (offset " + std::to_string(nt) + ")";
    return r;
  }
  Read(image, nt + kMachineAt, &machine);
  Read(image, nt + kSectionCountAt, &sections);
  Read(image, nt + kOptionalSizeAt, &optionalSize);
  Read(image, nt + kMagicAt, &magic);
  const bool pe32 = magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC && machine != IMAGE_FILE_MACHINE_IA64;
  if (machine != IMAGE_FILE_MACHINE_X64 && machine != IMAGE_FILE_MACHINE_EBC && machine != IMAGE_FILE_MACHINE_I386 &&
      machine != IMAGE_FILE_MACHINE_ARM64) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04X", machine);
    r.malformed = std::string("Machine 0x") + text + " is none the firmware runs (x64, EBC, IA32, AArch64)";
    return r;
  }
  if (magic != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC && magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    r.malformed = "optional header magic is neither PE32 nor PE32+";
    return r;
  }
  uint32_t rvaCount = 0, sizeOfHeaders = 0, securityAt = 0, securitySize = 0;
  Read(image, nt + (pe32 ? NT_HEADERS32_RVA_COUNT_OFFSET : NT_HEADERS64_RVA_COUNT_OFFSET), &rvaCount);
  Read(image, nt + kSizeOfHeadersAt, &sizeOfHeaders);
  const uint32_t securityEntry =
      nt + (pe32 ? NT_HEADERS32_SECURITY_DIR_OFFSET : NT_HEADERS64_SECURITY_DIR_OFFSET);
  const bool hasSecurityEntry = rvaCount > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
  if (hasSecurityEntry) {
    Read(image, securityEntry, &securityAt);
    Read(image, securityEntry + 4, &securitySize);
  }
  // The header regions below are unsigned differences that end at sizeOfHeaders. Requiring it to
  // lie beyond the security entry keeps them from wrapping, and the upper bound keeps them inside
  // the file. This applies even when rvaCount leaves the entry out.
  if (sizeOfHeaders > image.size() || sizeOfHeaders <= securityEntry + uint32_t{sizeof(EFI_IMAGE_DATA_DIRECTORY)}) {
    r.malformed = "SizeOfHeaders (" + std::to_string(sizeOfHeaders) + ") lies outside the file or inside the NT headers";
    return r;
  }
  // The table follows the optional header at its declared size, not at the size of the struct.
  const uint64_t table = static_cast<uint64_t>(nt) + NT_HEADERS_FIXED_SIZE + optionalSize;
  if (table + kSectionSize * sections > image.size()) {
    r.malformed = "the section table runs past the end of the file";
    return r;
  }
  std::vector<Section> list;
  for (uint16_t i = 0; i < sections; i++) {
    Section s{};
    const uint64_t header = table + kSectionSize * i;
    Read(image, header + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress), &s.virtualAddress);
    Read(image, header + offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData), &s.rawSize);
    Read(image, header + offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData), &s.rawPointer);
    // A section without raw data adds no region, so its file pointer is skipped before it can be
    // judged.
    if (s.rawSize == 0) continue;
    if (static_cast<uint64_t>(s.rawPointer) + s.rawSize > image.size()) {
      r.malformed = "section " + std::to_string(i) + "'s raw data runs past the end of the file";
      return r;
    }
    list.push_back(s);
  }
  if (securitySize != 0 && static_cast<uint64_t>(securityAt) + securitySize > image.size()) {
    r.malformed = "the security directory (certificate table) runs past the end of the file";
    return r;
  }

  // Certificates, 8-byte aligned, back to back.
  uint64_t at = securityAt;
  const uint64_t end = static_cast<uint64_t>(securityAt) + securitySize;
  while (securitySize != 0 && at < end) {
    ImageCertificate c;
    uint16_t type = 0;
    // Comparing with end - at avoids adding an untrusted length to an offset. A length of at least
    // 8 also guarantees that the loop advances.
    if (end - at <= 8 || !Read(image, at, &c.length) || c.length > end - at || c.length < 8) break;
    Read(image, at + 6, &type);
    c.offset = static_cast<uint32_t>(at);
    c.type = type;
    // The payload starts 8 bytes into a type 0x0002 entry and 24 bytes into a type 0x0EF1 entry.
    // Other types are still listed, with signedData empty.
    if (type == 0x0002 && c.length > 8) {
      c.signedData.assign(image.begin() + at + 8, image.begin() + at + c.length);
    } else if (type == 0x0EF1 && c.length > 24) {
      c.signedData.assign(image.begin() + at + 24, image.begin() + at + c.length);
    }
    r.certificates.push_back(std::move(c));
    // Rounds up to the next multiple of 8: a length of 1001 advances by 1008.
    at += (static_cast<uint64_t>(r.certificates.back().length) + 7) & ~7ULL;
  }
  r.certificateTableClean = securitySize == 0 || at == end;

  // Regions of the Authenticode digest.
  std::stable_sort(list.begin(), list.end(), [](const Section &a, const Section &b) { return a.rawPointer < b.rawPointer; });
  const uint64_t afterChecksum = static_cast<uint64_t>(nt) + NT_HEADERS_AFTER_CHECKSUM_OFFSET;
  const uint64_t afterSecurityEntry = securityEntry + uint64_t{sizeof(EFI_IMAGE_DATA_DIRECTORY)};
  std::vector<Region> regions = {{0, static_cast<uint64_t>(nt) + NT_HEADERS_CHECKSUM_OFFSET}};
  if (!hasSecurityEntry) {
    regions.push_back({afterChecksum, sizeOfHeaders - afterChecksum});
  } else {
    regions.push_back({afterChecksum, securityEntry - afterChecksum});
    regions.push_back({afterSecurityEntry, sizeOfHeaders - afterSecurityEntry});
  }
  uint64_t sum = sizeOfHeaders;
  // The list is in file order by now, not table order, because the digest depends on the order in
  // which bytes are fed.
  for (const Section &s : list) {
    regions.push_back({s.rawPointer, s.rawSize});
    sum += s.rawSize;
  }
  const uint64_t certSize = hasSecurityEntry ? securitySize : 0;
  if (sum > image.size() || (image.size() > sum && sum + certSize > image.size())) {
    r.malformed = "sections and certificate table cover more than the file holds";
    return r;
  }
  // Hashes data outside the headers and sections, leaving out the certificate size. With 10000
  // bytes, headers of 1024, sections totalling 8000 and 500 bytes of certificates, sum is 9024 and
  // the extra region is 476 bytes at 9024.
  if (image.size() > sum + certSize) {
    regions.push_back({sum, image.size() - certSize - sum});
  }
  // With a security entry the headers take three regions, which leaves 24 for the sections and the
  // trailing data.
  if (regions.size() > 27) {
    r.malformed = "the digest would take " + std::to_string(regions.size()) + " regions, more than 27";
    return r;
  }
  // Set only after the last check, so a malformed reading has no regions. Certificates may already
  // be filled in by then.
  r.regions = regions;
  if (!digests) {
    return r;
  }
  ImageDigests d;
  d.sha1 = DigestOver(image, regions, EVP_sha1());
  d.sha256 = DigestOver(image, regions, EVP_sha256());
  d.sha384 = DigestOver(image, regions, EVP_sha384());
  d.sha512 = DigestOver(image, regions, EVP_sha512());
  r.digests = std::move(d);
  return r;
}

// The image must be the one the reading was made from, since the stored offsets are applied to it
// without another check.
std::vector<uint8_t> AuthenticodeDigest(std::span<const uint8_t> image, const ImageReading &reading, const char *name) {
  const EVP_MD *md = EVP_get_digestbyname(name);
  if (!reading.malformed.empty() || reading.regions.empty() || md == nullptr) {
    return {};
  }
  return DigestOver(image, reading.regions, md);
}

}  // namespace emu::authenticode

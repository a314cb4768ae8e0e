// EFI_SIGNATURE_LIST encoding and decoding for host code: building db/dbx/dbt contents and the
// lists of image execution information entries, and reading them back for reports.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Guid/GlobalVariable.h"
#include "Guid/ImageAuthentication.h"
#include "Uefi/BaseTypes.h"

namespace emu::siglist {

inline constexpr EFI_GUID kCertX509Guid = EFI_CERT_X509_GUID;
inline constexpr EFI_GUID kCertSha1Guid = EFI_CERT_SHA1_GUID;
inline constexpr EFI_GUID kCertSha256Guid = EFI_CERT_SHA256_GUID;
inline constexpr EFI_GUID kCertSha384Guid = EFI_CERT_SHA384_GUID;
inline constexpr EFI_GUID kCertSha512Guid = EFI_CERT_SHA512_GUID;
inline constexpr EFI_GUID kCertX509Sha256Guid = EFI_CERT_X509_SHA256_GUID;
inline constexpr EFI_GUID kCertX509Sha384Guid = EFI_CERT_X509_SHA384_GUID;
inline constexpr EFI_GUID kCertX509Sha512Guid = EFI_CERT_X509_SHA512_GUID;
inline constexpr EFI_GUID kImageSecurityDatabaseGuid = EFI_IMAGE_SECURITY_DATABASE_GUID;
inline constexpr EFI_GUID kGlobalVariableGuid = EFI_GLOBAL_VARIABLE_GUID;
// Owner of the entries this system's tools make.
inline constexpr EFI_GUID kTestOwnerGuid =
    EFI_GUID_VALUE(0x7D3E1F20, 0x5A6B, 0x4C8D, 0x9E, 0x0F, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66);

struct Entry {
  EFI_GUID owner = kTestOwnerGuid;
  std::vector<uint8_t> data;  // SignatureData
};

struct List {
  EFI_GUID type{};
  std::vector<uint8_t> header;  // SignatureHeaderSize bytes
  uint32_t signatureSize = 0;   // 0: 16 + the largest entry's data
  std::vector<Entry> entries;   // each padded with zeros to signatureSize - 16
};

std::vector<uint8_t> Encode(const List &list);
std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>> &lists);

std::vector<uint8_t> X509List(const std::vector<std::vector<uint8_t>> &certificates);
std::vector<uint8_t> DigestList(const EFI_GUID &type, const std::vector<std::vector<uint8_t>> &digests);
// EFI_TIME fields the searches read; the rest zero.
std::vector<uint8_t> EfiTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second);
// One certificate-hash revocation entry: hash (32/48/64 bytes) + EFI_TIME; the type follows the length.
std::vector<uint8_t> CertificateHashList(const std::vector<uint8_t> &hash, const std::vector<uint8_t> &time);

// A decoded list with where it started in the data; decoding stops at the first list that does
// not hold together (error set).
struct Decoded {
  size_t offset = 0;
  EFI_GUID type{};
  uint32_t headerSize = 0;
  uint32_t signatureSize = 0;
  std::vector<size_t> entryOffsets;  // offset of each EFI_SIGNATURE_DATA (owner GUID) in the data
  std::vector<Entry> entries;
};
// *errorOffset: where the list that does not hold together starts.
std::vector<Decoded> Decode(const uint8_t *data, size_t size, std::string *error = nullptr, size_t *errorOffset = nullptr);
inline std::vector<Decoded> Decode(const std::vector<uint8_t> &data, std::string *error = nullptr,
                                   size_t *errorOffset = nullptr) {
  return Decode(data.data(), data.size(), error, errorOffset);
}

// "X509", "SHA256", "X509_SHA384", ... or the GUID text.
std::string TypeName(const EFI_GUID &type);

}  // namespace emu::siglist

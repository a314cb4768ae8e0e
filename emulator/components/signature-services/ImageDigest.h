// Host-side reading of a PE image for reports: the certificate table's signatures and the
// Authenticode digests (SHA-1/256/384/512), with a plain-words reason when the image cannot be
// read that way. The firmware computes its own digests; this is what dxe-emu shows next to them.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu::authenticode {

struct ImageDigests {
  std::vector<uint8_t> sha1, sha256, sha384, sha512;
};

struct ImageCertificate {
  uint32_t offset = 0;  // in the file
  uint32_t length = 0;  // dwLength
  uint16_t type = 0;    // wCertificateType
  std::vector<uint8_t> signedData;  // the PKCS#7 blob (empty for other kinds)
};

struct ImageReading {
  std::string malformed;  // empty: headers, sections and certificate table hold together
  std::optional<ImageDigests> digests;
  std::vector<ImageCertificate> certificates;
  bool certificateTableClean = true;  // the table ends exactly after its last certificate
};

ImageReading ReadImage(std::span<const uint8_t> image);

}  // namespace emu::authenticode

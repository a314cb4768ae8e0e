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

// A stretch of the file that the Authenticode digest covers.
struct DigestRegion {
  uint64_t at = 0, size = 0;
  bool operator==(const DigestRegion &) const = default;
};

struct ImageReading {
  std::string malformed;  // empty: headers, sections and certificate table hold together
  std::vector<DigestRegion> regions;  // of the digest, in order (empty when malformed)
  std::optional<ImageDigests> digests;  // when asked for
  std::vector<ImageCertificate> certificates;
  bool certificateTableClean = true;  // the table ends exactly after its last certificate
};

// Reads the image; computes the four digests only when `digests` is true.
ImageReading ReadImage(std::span<const uint8_t> image, bool digests = true);
// One digest over the regions of a reading (the EVP digest named by its short name: "SHA256"...);
// empty for a malformed reading or an unknown name.
std::vector<uint8_t> AuthenticodeDigest(std::span<const uint8_t> image, const ImageReading &reading, const char *name);

}  // namespace emu::authenticode

// Authenticode signed data, read and checked with OpenSSL 3: the PKCS#7 SignedData of one image
// certificate, its SpcIndirectDataContent, the signer's chain, chain verification against one
// trust anchor, certificate-hash revocation entries and RFC 3161 timestamps. Host code only; the
// signature services component and dxe-emu's explanations both use it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace emu::authenticode {

struct Pkcs7Free {
  void operator()(PKCS7 *p) const { PKCS7_free(p); }
};
struct X509Free {
  void operator()(X509 *p) const { X509_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Digest algorithm indexes as the signature services report them (0 SHA-1 .. 3 SHA-512).
inline constexpr uint8_t kDigestUnknown = 0xFF;
uint8_t DigestIndexOfNid(int nid);
// OpenSSL digest NID of an index 0..3, or NID_undef.
int NidOfDigestIndex(uint8_t index);

// One parsed Authenticode signature.
struct SignedData {
  Pkcs7Ptr p7;
  std::vector<uint8_t> content;  // SpcIndirectDataContent contents octets (what the signer signed)
  int digestNid = 0;             // the image digest algorithm named inside SpcIndirectDataContent
  std::vector<uint8_t> digest;   // the image digest the signature covers
  X509 *signer = nullptr;        // the signer's certificate (owned by p7), when it is carried
  std::vector<X509 *> chain;     // signer first, then each issuer found among the carried certificates
                                 // (as long as they reach: no depth bound)
};

// Parses and checks the form: a PKCS#7 SignedData whose content is an SpcIndirectDataContent with
// a DigestInfo, with exactly one SignerInfo. Trailing bytes after the DER (the certificate table's
// padding) are allowed. On failure returns nothing and says why.
std::optional<SignedData> Parse(std::span<const uint8_t> der, std::string *why);

// Verifies the signer's signature over the content and the signer's chain with `anchor` as the
// only trust anchor (partial chains allowed, any purpose, no validity-time check). Success also
// needs the digest inside the content to equal `imageDigest`. On success `verified`, when given,
// receives the chain that was built, signer first and `anchor` last.
bool VerifyWithAnchor(const SignedData &sd, X509 *anchor, std::span<const uint8_t> imageDigest, std::string *why,
                      std::vector<X509Ptr> *verified = nullptr);

// The hash of a certificate's tbsCertificate with the digest of that size (32, 48, 64 bytes).
std::optional<std::vector<uint8_t>> TbsHash(X509 *cert, size_t hashSize);
// The certificate whose tbsCertificate hash equals `hash`, if any, among every certificate `sd`
// carries (its signer chain included, however long) and the certificates of `known` (the chains
// built for this signature so far).
X509 *ChainCertificateWithTbsHash(const SignedData &sd, std::span<const uint8_t> hash,
                                  std::span<const X509Ptr> known = {});

// The RFC 3161 timestamp token in the signer's unsigned attributes (the nested form
// 1.3.6.1.4.1.311.3.3.1 or id-aa-timeStampToken), verified with `anchor` as the only trust anchor,
// its message imprint equal to the hash of the SignerInfo's signature, its signer certificate
// carrying the timeStamping extended key usage (the CAs above it need not). Returns genTime in
// seconds since 1970-01-01 UTC.
std::optional<int64_t> VerifyTimestamp(const SignedData &sd, X509 *anchor, std::string *why);
// The timestamp's genTime and TSA certificate subject without verifying anything (for reports).
struct TimestampInfo {
  int64_t genTime = 0;
  std::string tsaSubject;
};
std::optional<TimestampInfo> ReadTimestamp(const SignedData &sd);

// DER certificate, whole input consumed; nothing when it is not one.
X509Ptr ParseCertificate(std::span<const uint8_t> der);
std::vector<uint8_t> CertificateDer(X509 *cert);
// One-line distinguished names ("CN=..., O=...").
std::string SubjectName(X509 *cert);
std::string IssuerName(X509 *cert);

}  // namespace emu::authenticode

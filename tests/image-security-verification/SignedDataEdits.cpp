#include "tests/image-security-verification/SignedDataEdits.h"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "tests/fixtures/images/ImageBuilder.h"
#include "tests/fixtures/images/Timestamp.h"
#include "tests/image-security-verification/VerificationFixture.h"

namespace isvtest {

namespace {

// id-aa-timeStampToken, the RFC 3161 attribute of CMS signers.
constexpr const char *kTimeStampTokenOid = "1.2.840.113549.1.9.16.2.14";

// Binds the OpenSSL free function at compile time, so the unique_ptr releases the structure on
// every early return of the edits.
template <typename T, void (*F)(T *)>
struct Deleter {
  void operator()(T *p) const { F(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;

// d2i_PKCS7 advances the pointer it is given, hence the local copy p. Input that does not parse
// gives a null pointer, which callers test before use.
Pkcs7Ptr Decode(const std::vector<uint8_t> &der) {
  const unsigned char *p = der.data();
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// With out starting as null, i2d_PKCS7 allocates the buffer itself, and it is freed here once
// copied.
std::vector<uint8_t> Encode(PKCS7 *p7) {
  unsigned char *out = nullptr;
  int n = i2d_PKCS7(p7, &out);
  // A failed encoding returns a negative n; clamping it to 0 makes the range empty instead of
  // running backwards.
  std::vector<uint8_t> der(out, out + std::max(n, 0));
  OPENSSL_free(out);
  return der;
}

// Returns the first signer, still owned by p7, so it must not be freed or used after p7 is gone. A
// structure without signers gives null.
PKCS7_SIGNER_INFO *Signer(PKCS7 *p7) { return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0); }

EVP_PKEY *ReadKey(const std::string &name) { return fixtures::ReadPrivateKey(FixturePath("pki/" + name + ".key")); }

std::vector<X509 *> ReadCertificates(const std::string &file) {
  return fixtures::ReadCertificateChain(FixturePath("pki/" + file + ".pem"));
}

}  // namespace

std::vector<uint8_t> ReencodeSignedData(const std::vector<uint8_t> &signedData) {
  Pkcs7Ptr p7 = Decode(signedData);
  return p7 ? Encode(p7.get()) : std::vector<uint8_t>();
}

// The DER still parses afterwards, since the value keeps its length: in a 256-byte signature, byte
// 128 has its lowest bit inverted. The signed attributes are left as they were.
std::vector<uint8_t> FlipSignatureBit(const std::vector<uint8_t> &signedData) {
  Pkcs7Ptr p7 = Decode(signedData);
  PKCS7_SIGNER_INFO *si = p7 ? Signer(p7.get()) : nullptr;
  if (si == nullptr || si->enc_digest == nullptr || si->enc_digest->length == 0) return {};
  si->enc_digest->data[si->enc_digest->length / 2] ^= 0x01;
  return Encode(p7.get());
}

std::vector<uint8_t> FlipMessageDigestBit(const std::vector<uint8_t> &signedData) {
  Pkcs7Ptr p7 = Decode(signedData);
  PKCS7_SIGNER_INFO *si = p7 ? Signer(p7.get()) : nullptr;
  // The returned string lies inside the attribute itself, so changing it changes what Encode
  // writes. A signer without signed attributes or without a messageDigest gives null here.
  ASN1_OCTET_STRING *digest = si ? PKCS7_digest_from_attributes(si->auth_attr) : nullptr;
  if (digest == nullptr || digest->length == 0) return {};
  digest->data[0] ^= 0x01;
  return Encode(p7.get());
}

std::vector<uint8_t> MoveTimestamp(const std::vector<uint8_t> &from, const std::vector<uint8_t> &to) {
  Pkcs7Ptr source = Decode(from);
  Pkcs7Ptr target = Decode(to);
  PKCS7_SIGNER_INFO *sourceSigner = source ? Signer(source.get()) : nullptr;
  PKCS7_SIGNER_INFO *targetSigner = target ? Signer(target.get()) : nullptr;
  // A source without unsigned attributes is refused, since there is nothing to move. The target
  // may lack them, as freeing a null stack does nothing.
  if (sourceSigner == nullptr || targetSigner == nullptr || sourceSigner->unauth_attr == nullptr) return {};
  sk_X509_ATTRIBUTE_pop_free(targetSigner->unauth_attr, X509_ATTRIBUTE_free);
  // A deep copy is needed because source and target each free their own attributes when they go
  // out of scope.
  targetSigner->unauth_attr = sk_X509_ATTRIBUTE_deep_copy(sourceSigner->unauth_attr, X509_ATTRIBUTE_dup, X509_ATTRIBUTE_free);
  return Encode(target.get());
}

std::vector<uint8_t> AddTimestamp(const std::vector<uint8_t> &signedData, const std::string &signer,
                                  const std::string &chain, int64_t genTime) {
  EVP_PKEY *key = ReadKey(signer);
  std::vector<X509 *> signerCert = ReadCertificates(signer);
  std::vector<X509 *> carried = ReadCertificates(chain);
  std::vector<uint8_t> out = signerCert.empty() ? std::vector<uint8_t>()
                                                : fixtures::AddTimestampAttribute(signedData, kTimeStampTokenOid, key,
                                                                                  signerCert[0], carried, genTime);
  for (X509 *cert : signerCert) X509_free(cert);
  for (X509 *cert : carried) X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Equal lengths are required because the DER length fields around the text are not rewritten. The
// bytes arrive by value, so the caller's copy stays unchanged.
std::vector<uint8_t> ReplaceBytes(std::vector<uint8_t> bytes, const std::string &from, const std::string &to) {
  if (from.size() != to.size() || from.empty()) return {};
  bool found = false;
  auto at = bytes.begin();
  while ((at = std::search(at, bytes.end(), from.begin(), from.end())) != bytes.end()) {
    // The search resumes after the replacement, so it ends even if `to` contains `from`, and
    // overlapping matches count once: aaa with aa to bb gives bba.
    at = std::copy(to.begin(), to.end(), at);
    found = true;
  }
  return found ? bytes : std::vector<uint8_t>();
}

std::vector<uint8_t> WithSignature(const std::vector<uint8_t> &image, const std::vector<uint8_t> &signedData) {
  // The old table is stripped first so that the image carries the given signature alone.
  auto out = fixtures::StripCertificateTable(image);
  fixtures::AttachCertificateTable(out, {fixtures::WinCertificatePkcs(signedData)});
  return out;
}

std::vector<uint8_t> FirstSignature(const std::vector<uint8_t> &image) {
  auto certs = fixtures::CertificatesOf(image);
  // The first 8 bytes are the WIN_CERTIFICATE header (length, revision, type); the PKCS#7 DER
  // follows it. An image without certificates gives an empty vector.
  return certs.empty() ? std::vector<uint8_t>() : std::vector<uint8_t>(certs[0].begin() + 8, certs[0].end());
}

}  // namespace isvtest

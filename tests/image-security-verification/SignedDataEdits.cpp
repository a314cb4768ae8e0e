/*
 * Forged signatures are made by decoding PKCS#7 DER into an OpenSSL structure, changing the first
 * SignerInfo in place and encoding the result again; ReplaceBytes instead patches raw bytes
 * without parsing. An edit that cannot be carried out returns an empty vector, so a caller can
 * tell it from a finished forgery. AddTimestamp hashes the signature value and has TimestampToken
 * sign a token over that hash. FirstSignature and WithSignature are the two ends of the path: one
 * takes the DER out of an image, the other puts an edited DER back.
 */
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
#include "tests/image-security-verification/VerificationFixture.h"

namespace isvtest {

namespace {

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

// The caller owns the key. A file that is missing or unreadable gives null, which TimestampToken
// checks before signing.
EVP_PKEY *ReadKey(const std::string &name) {
  FILE *f = fopen(FixturePath("pki/" + name + ".key").c_str(), "r");
  EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return key;
}

// Reads PEM certificates in file order until a read fails, which is also how the end of the file
// shows. A missing file gives an empty vector; the caller must X509_free each entry.
std::vector<X509 *> ReadCertificates(const std::string &file) {
  std::vector<X509 *> certs;
  FILE *f = fopen(FixturePath("pki/" + file + ".pem").c_str(), "r");
  while (f) {
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    certs.push_back(cert);
  }
  if (f) fclose(f);
  return certs;
}

// The DER of a ContentInfo holding a timestamp token over `imprint` (SHA-256 of the stamped value).
std::vector<uint8_t> TimestampToken(const std::vector<uint8_t> &imprint, const std::string &signer,
                                    const std::string &chain, int64_t genTime) {
  std::vector<uint8_t> token;
  TS_TST_INFO *tst = TS_TST_INFO_new();
  TS_MSG_IMPRINT *messageImprint = TS_MSG_IMPRINT_new();
  X509_ALGOR *algorithm = X509_ALGOR_new();
  ASN1_OBJECT *policy = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
  ASN1_INTEGER *serial = ASN1_INTEGER_new();
  ASN1_GENERALIZEDTIME *time = ASN1_GENERALIZEDTIME_new();
  const time_t seconds = static_cast<time_t>(genTime);
  struct tm tm {};
  char text[32] = {};
  // Formats genTime as UTC text, for example 0 becomes 19700101000000Z. An empty text marks
  // failure of any of these steps: it starts zeroed, and it is cleared when OpenSSL rejects the
  // string.
  if (time != nullptr && gmtime_r(&seconds, &tm) != nullptr && strftime(text, sizeof(text), "%Y%m%d%H%M%SZ", &tm) != 0 &&
      ASN1_GENERALIZEDTIME_set_string(time, text) != 1) {
    text[0] = 0;
  }
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  ASN1_INTEGER_set(serial, 7);
  // The chain stops at the first failure, leaving ok false, so that nothing is encoded and the
  // function returns an empty token after the shared clean-up.
  bool ok = tst && messageImprint && algorithm && policy && serial && time && text[0] != 0 &&
            TS_TST_INFO_set_version(tst, 1) &&
            TS_MSG_IMPRINT_set_algo(messageImprint, algorithm) &&
            TS_MSG_IMPRINT_set_msg(messageImprint, const_cast<unsigned char *>(imprint.data()),
                                   static_cast<int>(imprint.size())) &&
            TS_TST_INFO_set_msg_imprint(tst, messageImprint) && TS_TST_INFO_set_policy_id(tst, policy) &&
            TS_TST_INFO_set_serial(tst, serial) && TS_TST_INFO_set_time(tst, time);
  unsigned char *tstDer = nullptr;
  int tstSize = ok ? i2d_TS_TST_INFO(tst, &tstDer) : 0;
  EVP_PKEY *key = ReadKey(signer);
  std::vector<X509 *> signerCert = ReadCertificates(signer);
  std::vector<X509 *> carried = ReadCertificates(chain);
  if (tstSize > 0 && key != nullptr && !signerCert.empty()) {
    // CMS_PARTIAL leaves the structure open so that the content type, signer and certificates can
    // be set before CMS_final signs. CMS_BINARY keeps the DER content from being converted as
    // text. Without CMS_DETACHED, the TSTInfo is embedded in the token.
    CMS_ContentInfo *cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY);
    // The BIO reads tstDer in place without copying it, so tstDer may be freed only after
    // CMS_final has consumed the content.
    BIO *in = BIO_new_mem_buf(tstDer, tstSize);
    // The content type has to be set before the signer is added and the structure finished,
    // because it is among the attributes that get signed.
    bool signedOk = cms && in && CMS_set1_eContentType(cms, OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) == 1 &&
                    CMS_add1_signer(cms, signerCert[0], key, EVP_sha256(), CMS_BINARY) != nullptr;
    for (X509 *cert : carried) {
      // The signer's own certificate is in the token already.
      signedOk = signedOk && (X509_cmp(cert, signerCert[0]) == 0 || CMS_add1_cert(cms, cert) == 1);
    }
    signedOk = signedOk && CMS_final(cms, in, nullptr, CMS_BINARY) == 1;
    unsigned char *out = nullptr;
    int n = signedOk ? i2d_CMS_ContentInfo(cms, &out) : 0;
    if (n > 0) token.assign(out, out + n);
    OPENSSL_free(out);
    BIO_free(in);
    CMS_ContentInfo_free(cms);
  }
  // Success and failure both come through here. The TS setters copied their arguments, so the
  // parts are still owned by this function, and the OpenSSL free functions accept null for those
  // never created.
  OPENSSL_free(tstDer);
  for (X509 *cert : signerCert) X509_free(cert);
  for (X509 *cert : carried) X509_free(cert);
  EVP_PKEY_free(key);
  ASN1_GENERALIZEDTIME_free(time);
  ASN1_INTEGER_free(serial);
  ASN1_OBJECT_free(policy);
  X509_ALGOR_free(algorithm);
  TS_MSG_IMPRINT_free(messageImprint);
  TS_TST_INFO_free(tst);
  return token;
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
  Pkcs7Ptr p7 = Decode(signedData);
  PKCS7_SIGNER_INFO *si = p7 ? Signer(p7.get()) : nullptr;
  if (si == nullptr || si->enc_digest == nullptr) return {};
  // 32 bytes is the SHA-256 output size. The hash covers the signature value, not the signed
  // content, which is what ties the token to this one signature.
  std::vector<uint8_t> imprint(32);
  if (EVP_Digest(si->enc_digest->data, si->enc_digest->length, imprint.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  std::vector<uint8_t> token = TimestampToken(imprint, signer, chain, genTime);
  if (token.empty()) return {};
  ASN1_STRING *value = ASN1_STRING_new();
  // With V_ASN1_SEQUENCE the string holds the whole encoded element, tag and length included, so
  // the token DER goes in as it is.
  if (value == nullptr || ASN1_STRING_set(value, token.data(), static_cast<int>(token.size())) != 1 ||
      PKCS7_add_attribute(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, value) != 1) {
    // The attribute takes ownership of value only on success, so the failure path has to free it.
    ASN1_STRING_free(value);
    return {};
  }
  return Encode(p7.get());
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

/*
 * Turns the raw bytes of an image signature into a SignedData and answers trust questions about
 * it. Parse comes first: it owns the decoded PKCS#7 and fills in the content, digest, signer and
 * chain that the later calls read. VerifyWithAnchor and VerifyTimestamp then judge the image
 * signature and its timestamp separately, both sending the certificate path through VerifyChain.
 * The certificate-hash lookup and ReadTimestamp verify nothing, so their results are only facts
 * about what is carried. The X509 pointers inside SignedData are borrowed from its p7 and live
 * only as long as it does.
 */
#include "emulator/components/signature-services/Authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <iterator>

namespace emu::authenticode {

namespace {

// The OIDs stay in dotted form because OidIs converts them with names disabled.
constexpr const char *kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char *kNestedTimestampOid = "1.3.6.1.4.1.311.3.3.1";
constexpr const char *kTimeStampTokenOid = "1.2.840.113549.1.9.16.2.14";

// The free function is a template argument, not a stored pointer, so the deleter is stateless and
// can be default-constructed by each unique_ptr alias below.
template <typename T, void (*F)(T *)>
struct Deleter {
  void operator()(T *p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using TstPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

// The typed stack functions may be macros or inline wrappers, so these plain functions give
// Deleter something with an address. This one and the next free the elements along with the stack.
void FreeTypeStack(STACK_OF(ASN1_TYPE) * s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
void FreeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
// Frees the stack but not its certificates, for lists whose elements belong to another object,
// such as the result of CMS_get0_signers.
void FreeCertStackShallow(STACK_OF(X509) * s) { sk_X509_free(s); }
using TypeStackPtr = std::unique_ptr<STACK_OF(ASN1_TYPE), Deleter<STACK_OF(ASN1_TYPE), FreeTypeStack>>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertStack>>;
using CertStackViewPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertStackShallow>>;

// Callers may pass a null `why` when they need only the result. Each call replaces the earlier
// text, so the last message written is the one the caller sees.
void Say(std::string *why, const std::string &text) {
  if (why != nullptr) {
    *why = text;
  }
}

// The second argument of OBJ_txt2obj accepts numeric OIDs only. A missing object or a failed
// conversion counts as no match, so callers need no null check of their own.
bool OidIs(const ASN1_OBJECT *obj, const char *oid) {
  ObjPtr want(OBJ_txt2obj(oid, 1));
  return obj != nullptr && want != nullptr && OBJ_cmp(obj, want.get()) == 0;
}

// One DER element at the start of `der`: its whole encoding and its contents.
struct DerElement {
  // Both spans are views into the input and copy nothing; the buffer passed to ReadElement must
  // outlive them.
  std::span<const uint8_t> whole;
  std::span<const uint8_t> contents;
};
// Bytes after the element are ignored, which lets TbsHash read just the first member of a
// certificate. For 30 03 02 01 05 the header is 2 bytes and the length 3, so `whole` is all 5
// bytes and `contents` is 02 01 05.
std::optional<DerElement> ReadElement(std::span<const uint8_t> der, int tag) {
  if (der.empty()) {
    return std::nullopt;
  }
  const unsigned char *p = der.data();
  long length = 0;
  int gotTag = 0;
  int gotClass = 0;
  int ret = ASN1_get_object(&p, &length, &gotTag, &gotClass, static_cast<long>(der.size()));
  // Bit 0x80 of the result reports a malformed header, and 0x21 is a constructed element of
  // indefinite length, which DER forbids and which gives no usable length.
  if ((ret & 0x80) != 0 || ret == 0x21 || gotTag != tag || gotClass != V_ASN1_UNIVERSAL) {
    return std::nullopt;
  }
  size_t header = static_cast<size_t>(p - der.data());
  if (length < 0 || header + static_cast<size_t>(length) > der.size()) {
    return std::nullopt;
  }
  return DerElement{der.subspan(0, header + length), der.subspan(header, length)};
}

// Yields null when there is no SignerInfo, since OpenSSL's stack accessors return null for a null
// stack or an index out of range. After a successful Parse there is exactly one, so index 0 is the
// signer.
PKCS7_SIGNER_INFO *SignerInfo(const SignedData &sd) {
  return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(sd.p7.get()), 0);
}

// Builds the signer's chain from the certificates the signature carries, issuer by issuer. Each
// certificate is taken once, so the walk ends after at most every carried certificate.
std::vector<X509 *> CarriedChain(X509 *leaf, STACK_OF(X509) * carried) {
  std::vector<X509 *> chain;
  X509 *current = leaf;
  while (current != nullptr) {
    chain.push_back(current);
    // X509_check_issued compares names and related extensions but does not check the signature.
    // The resulting chain is therefore descriptive, and trust is decided in VerifyChain.
    if (X509_check_issued(current, current) == X509_V_OK) {
      break;  // self-issued: the top
    }
    X509 *issuer = nullptr;
    for (int i = 0; i < sk_X509_num(carried); i++) {
      X509 *candidate = sk_X509_value(carried, i);
      // The search of `chain` stops loops between cross-signed certificates: with A issued by B
      // and B issued by A, the walk gives A, B and then finds no new issuer.
      if (X509_check_issued(candidate, current) == X509_V_OK &&
          std::find(chain.begin(), chain.end(), candidate) == chain.end()) {
        issuer = candidate;
        break;
      }
    }
    current = issuer;
  }
  return chain;
}

// Chain verification of `leaf` with `anchor` as the only trusted certificate. Authenticode is
// judged by the firmware's own rules: any purpose (a code-signing or timestamping EKU is not an
// S/MIME purpose), no clock, and the anchor may sit anywhere in the chain.
bool VerifyChain(X509 *leaf, STACK_OF(X509) * untrusted, X509 *anchor, std::string *why,
                 std::vector<X509Ptr> *verified = nullptr) {
  // The context refers to the store, so the store is declared first and is destroyed last.
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), anchor) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted) != 1) {
    Say(why, "cannot set up chain verification");
    return false;
  }
  // Without the partial-chain flag, OpenSSL would demand a self-signed root and refuse an anchor
  // that is an intermediate or the leaf itself.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(ctx.get()) != 1) {
    Say(why, std::string("chain does not verify: ") + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
    return false;
  }
  if (verified != nullptr) {
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx.get());
    for (int i = 0; i < sk_X509_num(chain); i++) {
      X509 *cert = sk_X509_value(chain, i);
      // The chain belongs to the context, which is freed on return. Taking a reference lets each
      // certificate in `verified` outlive it.
      if (X509_up_ref(cert) == 1) {
        verified->emplace_back(cert);
      }
    }
  }
  return true;
}

// RFC 3161: the timestamp authority's certificate names the timeStamping purpose.
bool HasTimeStampingUsage(X509 *cert) {
  // The flag test must come first: for a certificate with no extended key usage, OpenSSL reports
  // every usage bit as set, so the bit test alone would accept it.
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(cert) & XKU_TIMESTAMP) != 0;
}

// The length alone selects the SHA-2 variant, so 32 means SHA-256. Other lengths, including the 20
// bytes of SHA-1, give null and make TbsHash return nothing.
const EVP_MD *DigestOfHashSize(size_t size) {
  switch (size) {
    case 32:
      return EVP_sha256();
    case 48:
      return EVP_sha384();
    case 64:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// The timestamp token carried in the signer's unsigned attributes.
CmsPtr FindTimestampToken(const SignedData &sd) {
  PKCS7_SIGNER_INFO *si = SignerInfo(sd);
  if (si == nullptr) {
    return nullptr;
  }
  STACK_OF(X509_ATTRIBUTE) *attributes = si->unauth_attr;
  // With no unsigned attributes the stack is null and its count is -1, so the loop does not run.
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); i++) {
    X509_ATTRIBUTE *attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    const ASN1_OBJECT *obj = X509_ATTRIBUTE_get0_object(attribute);
    if (!OidIs(obj, kNestedTimestampOid) && !OidIs(obj, kTimeStampTokenOid)) {
      continue;
    }
    ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attribute, 0);
    // For a SEQUENCE, ASN1_TYPE keeps the complete encoding, tag and length included, so the bytes
    // can go straight to the CMS decoder.
    if (value == nullptr || value->type != V_ASN1_SEQUENCE || value->value.sequence == nullptr) {
      continue;
    }
    const unsigned char *p = value->value.sequence->data;
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, value->value.sequence->length));
    // A matching attribute that does not decode is passed over, and the first one that does decode
    // is used.
    if (cms) {
      return cms;
    }
  }
  return nullptr;
}

// Checks both the outer type and the type of the enclosed content before decoding, so other CMS
// data is not read as a TSTInfo. A token without embedded content also gives null.
TstPtr TokenInfo(CMS_ContentInfo *cms) {
  if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed ||
      OBJ_obj2nid(CMS_get0_eContentType(cms)) != NID_id_smime_ct_TSTInfo) {
    return nullptr;
  }
  ASN1_OCTET_STRING **content = CMS_get0_content(cms);
  if (content == nullptr || *content == nullptr) {
    return nullptr;
  }
  const unsigned char *p = (*content)->data;
  return TstPtr(d2i_TS_TST_INFO(nullptr, &p, (*content)->length));
}

std::optional<int64_t> GenTimeSeconds(TS_TST_INFO *tst) {
  const ASN1_GENERALIZEDTIME *genTime = TS_TST_INFO_get_time(tst);
  struct tm tm {};
  if (genTime == nullptr || ASN1_TIME_to_tm(genTime, &tm) != 1) {
    return std::nullopt;
  }
  // The fields are in UTC, so timegm is used; mktime would shift the result by the host's time
  // zone. 1970-01-02 00:00:00 UTC becomes 86400.
  return static_cast<int64_t>(timegm(&tm));
}

std::string NameText(const X509_NAME *name) {
  if (name == nullptr) {
    return {};
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Clearing the MSB escape keeps non-ASCII characters readable as UTF-8 instead of backslash hex
  // pairs.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char *data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and has no terminating NUL, so it is copied by size before the BIO
  // is freed.
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

// Inverse of NidOfDigestIndex for the four listed algorithms; the case values and the order of
// kNids must change together.
uint8_t DigestIndexOfNid(int nid) {
  switch (nid) {
    case NID_sha1:
      return 0;
    case NID_sha256:
      return 1;
    case NID_sha384:
      return 2;
    case NID_sha512:
      return 3;
    default:
      return kDigestUnknown;
  }
}

int NidOfDigestIndex(uint8_t index) {
  static constexpr int kNids[] = {NID_sha1, NID_sha256, NID_sha384, NID_sha512};
  // The bound also covers kDigestUnknown: 0xFF is not below 4, so it maps to NID_undef.
  return index < 4 ? kNids[index] : NID_undef;
}

// The checks run from the outer structure inwards, since each one makes the next dereference
// valid. Any failure discards the partly filled SignedData.
std::optional<SignedData> Parse(std::span<const uint8_t> der, std::string *why) {
  SignedData sd;
  const unsigned char *p = der.data();
  sd.p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!sd.p7) {
    Say(why, "not a DER PKCS#7 structure");
    return std::nullopt;
  }
  if (!PKCS7_type_is_signed(sd.p7.get()) || sd.p7->d.sign == nullptr) {
    Say(why, "PKCS#7 content is not SignedData");
    return std::nullopt;
  }
  PKCS7 *inner = sd.p7->d.sign->contents;
  if (inner == nullptr || !OidIs(inner->type, kSpcIndirectDataOid)) {
    Say(why, "SignedData content type is not SpcIndirectDataContent");
    return std::nullopt;
  }
  // OpenSSL has no PKCS#7 content type for this OID, so it leaves the value as a generic ASN1_TYPE
  // in `other`.
  ASN1_TYPE *other = inner->d.other;
  if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr) {
    Say(why, "SignedData carries no content");
    return std::nullopt;
  }
  std::span<const uint8_t> encoded(other->value.sequence->data, static_cast<size_t>(other->value.sequence->length));
  auto element = ReadElement(encoded, V_ASN1_SEQUENCE);
  if (!element) {
    Say(why, "SpcIndirectDataContent is not a DER SEQUENCE");
    return std::nullopt;
  }
  // PKCS#7 signs the contents octets without the tag and length, so the header is dropped here.
  // Keeping it would make PKCS7_verify hash the wrong bytes.
  sd.content.assign(element->contents.begin(), element->contents.end());

  const unsigned char *q = encoded.data();
  // Splits the same sequence into its members: item 0 describes the kind of data signed, item 1
  // holds the image digest.
  TypeStackPtr items(d2i_ASN1_SEQUENCE_ANY(nullptr, &q, static_cast<long>(encoded.size())));
  if (!items || sk_ASN1_TYPE_num(items.get()) < 2) {
    Say(why, "SpcIndirectDataContent lacks its digest");
    return std::nullopt;
  }
  ASN1_TYPE *digestInfo = sk_ASN1_TYPE_value(items.get(), 1);
  if (digestInfo->type != V_ASN1_SEQUENCE || digestInfo->value.sequence == nullptr) {
    Say(why, "SpcIndirectDataContent digest is not a DigestInfo");
    return std::nullopt;
  }
  const unsigned char *r = digestInfo->value.sequence->data;
  // X509_SIG has the same layout as DigestInfo, an algorithm identifier followed by an octet
  // string, so its decoder serves here.
  SigPtr sig(d2i_X509_SIG(nullptr, &r, digestInfo->value.sequence->length));
  if (!sig) {
    Say(why, "SpcIndirectDataContent digest is not a DigestInfo");
    return std::nullopt;
  }
  const X509_ALGOR *algorithm = nullptr;
  const ASN1_OCTET_STRING *digest = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, &digest);
  const ASN1_OBJECT *algorithmOid = nullptr;
  X509_ALGOR_get0(&algorithmOid, nullptr, nullptr, algorithm);
  // An algorithm OpenSSL does not know becomes NID_undef and is not rejected at this point.
  sd.digestNid = OBJ_obj2nid(algorithmOid);
  sd.digest.assign(digest->data, digest->data + digest->length);

  // Authenticode names one digest algorithm, and OpenSSL must know it (PKCS7_verify leaks on
  // unknown or several algorithms).
  STACK_OF(X509_ALGOR) *digestAlgorithms = sd.p7->d.sign->md_algs;
  if (sk_X509_ALGOR_num(digestAlgorithms) != 1 ||
      EVP_get_digestbyobj(sk_X509_ALGOR_value(digestAlgorithms, 0)->algorithm) == nullptr) {
    Say(why, "SignedData must name exactly one known digest algorithm");
    return std::nullopt;
  }
  STACK_OF(PKCS7_SIGNER_INFO) *signerInfos = PKCS7_get_signer_info(sd.p7.get());
  if (signerInfos == nullptr || sk_PKCS7_SIGNER_INFO_num(signerInfos) != 1) {
    Say(why, "SignedData must have exactly one SignerInfo");
    return std::nullopt;
  }
  PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(signerInfos, 0);
  STACK_OF(X509) *carried = sd.p7->d.sign->cert;
  // A missing signer certificate is not a parse failure: `signer` stays null, the chain comes out
  // empty, and VerifyWithAnchor later refuses the signature.
  if (si->issuer_and_serial != nullptr && carried != nullptr) {
    sd.signer = X509_find_by_issuer_and_serial(carried, si->issuer_and_serial->issuer,
                                               si->issuer_and_serial->serial);
  }
  sd.chain = CarriedChain(sd.signer, carried);
  return sd;
}

// Three checks must all pass: the signature over the content, the chain to the anchor, and the
// digest comparison that ties the content to this image.
bool VerifyWithAnchor(const SignedData &sd, X509 *anchor, std::span<const uint8_t> imageDigest, std::string *why,
                      std::vector<X509Ptr> *verified) {
  if (anchor == nullptr) {
    Say(why, "no trust anchor");
    return false;
  }
  if (sd.signer == nullptr) {
    Say(why, "signer certificate is not in the signature");
    return false;
  }
  // The content goes in behind a buffering filter: PKCS7_verify copies a memory BIO into one of its
  // own, which it does not free on every failure path.
  BioPtr content(BIO_new(BIO_f_buffer()));
  // The memory BIO reads sd.content in place, so that vector must stay unchanged until
  // verification ends.
  BIO *memory = BIO_new_mem_buf(sd.content.data(), static_cast<int>(sd.content.size()));
  if (content && memory) {
    // Once pushed, the memory BIO is freed with the filter by BIO_free_all. If either allocation
    // failed they are not linked, and the other branch frees the memory BIO itself.
    BIO_push(content.get(), memory);
  } else {
    BIO_free(memory);
  }
  // NOVERIFY skips only OpenSSL's own certificate chain check, which VerifyChain performs below;
  // the signature is still verified. BINARY prevents text translation of the content.
  if (!content || !memory ||
      PKCS7_verify(sd.p7.get(), nullptr, nullptr, content.get(), nullptr, PKCS7_BINARY | PKCS7_NOVERIFY) != 1) {
    Say(why, "signature over SpcIndirectDataContent does not verify");
    return false;
  }
  std::vector<X509Ptr> chain;
  if (!VerifyChain(sd.signer, sd.p7->d.sign->cert, anchor, why, &chain)) {
    return false;
  }
  // The sizes are compared first because std::equal would read past the shorter digest, for
  // example with 48 bytes against 32.
  if (imageDigest.size() != sd.digest.size() || !std::equal(imageDigest.begin(), imageDigest.end(), sd.digest.begin())) {
    Say(why, "signed digest differs from the image digest");
    return false;
  }
  if (verified != nullptr) {
    // The chain is appended only after every check has passed, so a failed call leaves `verified`
    // untouched and earlier entries are kept.
    std::move(chain.begin(), chain.end(), std::back_inserter(*verified));
  }
  return true;
}

std::optional<std::vector<uint8_t>> TbsHash(X509 *cert, size_t hashSize) {
  const EVP_MD *md = DigestOfHashSize(hashSize);
  if (md == nullptr || cert == nullptr) {
    return std::nullopt;
  }
  std::vector<uint8_t> der = CertificateDer(cert);
  auto outer = ReadElement(der, V_ASN1_SEQUENCE);
  if (!outer) {
    return std::nullopt;
  }
  // A certificate is a SEQUENCE whose first member is the tbsCertificate, so reading at the start
  // of the outer contents finds it. The spans point into `der`, which must stay alive until the
  // hash is done.
  auto tbs = ReadElement(outer->contents, V_ASN1_SEQUENCE);
  if (!tbs) {
    return std::nullopt;
  }
  std::vector<uint8_t> hash(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // Hashes `whole`, header included, because the hash covers the full encoding of the
  // tbsCertificate.
  if (EVP_Digest(tbs->whole.data(), tbs->whole.size(), hash.data(), &length, md, nullptr) != 1) {
    return std::nullopt;
  }
  hash.resize(length);
  return hash;
}

// The returned pointer is borrowed from `sd` or `known` and must not be freed by the caller.
// Carried certificates are searched first, and a hash of an unsupported size matches nothing.
X509 *ChainCertificateWithTbsHash(const SignedData &sd, std::span<const uint8_t> hash, std::span<const X509Ptr> known) {
  auto matches = [&](X509 *cert) {
    auto tbs = TbsHash(cert, hash.size());
    return tbs && std::equal(tbs->begin(), tbs->end(), hash.begin(), hash.end());
  };
  // The signer and its chain are among the carried certificates.
  STACK_OF(X509) *carried = sd.p7 ? sd.p7->d.sign->cert : nullptr;
  for (int i = 0; i < sk_X509_num(carried); i++) {
    if (matches(sk_X509_value(carried, i))) {
      return sk_X509_value(carried, i);
    }
  }
  for (const X509Ptr &cert : known) {
    if (matches(cert.get())) {
      return cert.get();
    }
  }
  return nullptr;
}

std::optional<int64_t> VerifyTimestamp(const SignedData &sd, X509 *anchor, std::string *why) {
  CmsPtr cms = FindTimestampToken(sd);
  if (!cms) {
    Say(why, "signature carries no RFC 3161 timestamp");
    return std::nullopt;
  }
  TstPtr tst = TokenInfo(cms.get());
  if (!tst) {
    Say(why, "timestamp token holds no TSTInfo");
    return std::nullopt;
  }
  STACK_OF(CMS_SignerInfo) *tokenSigners = CMS_get0_SignerInfos(cms.get());
  if (tokenSigners == nullptr || sk_CMS_SignerInfo_num(tokenSigners) != 1) {
    Say(why, "timestamp token must have exactly one signer");
    return std::nullopt;
  }
  // Checks the token's signature only; the TSA certificate is judged afterwards by VerifyChain.
  // This call must precede CMS_get0_signers, because it is what links each signer to its
  // certificate.
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    Say(why, "timestamp token signature does not verify");
    return std::nullopt;
  }
  CertStackViewPtr signers(CMS_get0_signers(cms.get()));
  // These certificates come with their own references, so this stack is freed deeply while the
  // signers stack above is freed shallowly.
  CertStackPtr carried(CMS_get1_certs(cms.get()));
  X509 *tsa = signers ? sk_X509_value(signers.get(), 0) : nullptr;
  if (tsa == nullptr || !VerifyChain(tsa, carried.get(), anchor, why)) {
    // VerifyChain has already explained its own failure, so a message is added only when it was
    // never called.
    if (tsa == nullptr) {
      Say(why, "timestamp signer certificate is not in the token");
    }
    return std::nullopt;
  }
  if (!HasTimeStampingUsage(tsa)) {
    Say(why, "timestamp signer certificate lacks the timeStamping extended key usage");
    return std::nullopt;
  }
  // The token must stamp this signature: its imprint is the hash of the signer's signature value.
  TS_MSG_IMPRINT *imprint = TS_TST_INFO_get_msg_imprint(tst.get());
  X509_ALGOR *imprintAlgorithm = TS_MSG_IMPRINT_get_algo(imprint);
  ASN1_OCTET_STRING *imprintValue = TS_MSG_IMPRINT_get_msg(imprint);
  const ASN1_OBJECT *imprintOid = nullptr;
  X509_ALGOR_get0(&imprintOid, nullptr, nullptr, imprintAlgorithm);
  const EVP_MD *md = EVP_get_digestbyobj(imprintOid);
  PKCS7_SIGNER_INFO *si = SignerInfo(sd);
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int expectedLength = 0;
  // The signature value is hashed with the algorithm the imprint names, so a SHA-256 imprint must
  // be 32 bytes and equal that hash. The length test comes before the comparison so that it cannot
  // read past the imprint.
  if (md == nullptr || si == nullptr || si->enc_digest == nullptr ||
      EVP_Digest(si->enc_digest->data, si->enc_digest->length, expected, &expectedLength, md, nullptr) != 1 ||
      imprintValue == nullptr || static_cast<unsigned int>(imprintValue->length) != expectedLength ||
      !std::equal(expected, expected + expectedLength, imprintValue->data)) {
    Say(why, "timestamp does not stamp this signature");
    return std::nullopt;
  }
  auto seconds = GenTimeSeconds(tst.get());
  if (!seconds) {
    Say(why, "timestamp time is unreadable");
  }
  return seconds;
}

// An unreadable time is reported as 0, the same value as 1970-01-01, while a missing or
// undecodable token gives no result at all.
std::optional<TimestampInfo> ReadTimestamp(const SignedData &sd) {
  CmsPtr cms = FindTimestampToken(sd);
  if (!cms) {
    return std::nullopt;
  }
  TstPtr tst = TokenInfo(cms.get());
  if (!tst) {
    return std::nullopt;
  }
  TimestampInfo info;
  info.genTime = GenTimeSeconds(tst.get()).value_or(0);
  CertStackPtr carried(CMS_get1_certs(cms.get()));
  STACK_OF(CMS_SignerInfo) *tokenSigners = CMS_get0_SignerInfos(cms.get());
  CMS_SignerInfo *tokenSigner = sk_CMS_SignerInfo_value(tokenSigners, 0);
  for (int i = 0; tokenSigner != nullptr && i < sk_X509_num(carried.get()); i++) {
    // The signer identifier is compared directly with each carried certificate, since CMS_verify
    // has not run here to link them. With no match the subject stays empty.
    if (CMS_SignerInfo_cert_cmp(tokenSigner, sk_X509_value(carried.get(), i)) == 0) {
      info.tsaSubject = SubjectName(sk_X509_value(carried.get(), i));
    }
  }
  return info;
}

X509Ptr ParseCertificate(std::span<const uint8_t> der) {
  if (der.empty()) {
    return nullptr;
  }
  const unsigned char *p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves `p` past what it decoded, so a single trailing byte makes the input invalid,
  // unlike in Parse, where padding is expected.
  if (!cert || p != der.data() + der.size()) {
    return nullptr;
  }
  return cert;
}

std::vector<uint8_t> CertificateDer(X509 *cert) {
  unsigned char *out = nullptr;
  // With `out` null, OpenSSL allocates the buffer itself; the bytes are copied into the vector and
  // the buffer is released with OPENSSL_free.
  int length = i2d_X509(cert, &out);
  if (length <= 0) {
    return {};
  }
  std::vector<uint8_t> der(out, out + length);
  OPENSSL_free(out);
  return der;
}

// A null certificate gives an empty string. Names follow RFC 2253 order, the last component of the
// encoded name first.
std::string SubjectName(X509 *cert) { return cert ? NameText(X509_get_subject_name(cert)) : std::string(); }
std::string IssuerName(X509 *cert) { return cert ? NameText(X509_get_issuer_name(cert)) : std::string(); }

}  // namespace emu::authenticode

#include "emulator/components/app-protocols/Pkcs7Verify.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "emulator/components/signature-services/Authenticode.h"
#include "emulator/components/signature-services/SignatureList.h"
#include "emulator/core/Emulator.h"

namespace emu {
namespace {
Pkcs7VerifyComponent *gPkcs7 = nullptr;
CallLog *gLog = nullptr;

using authenticode::Pkcs7Ptr;
using authenticode::X509Ptr;
using Bytes = std::span<const uint8_t>;

struct StoreFree {
  void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX *c) const { X509_STORE_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO *b) const { BIO_free_all(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// The entries of one database: every EFI_SIGNATURE_LIST its pointers name, read no further than
// each list says it reaches.
// Each pointer and list is checked before it is read; *refused says why one was not.
std::vector<siglist::Decoded> ReadDatabase(EFI_SIGNATURE_LIST **db, std::vector<std::vector<uint8_t>> *raw,
                                           std::string *refused) {
  std::vector<siglist::Decoded> lists;
  for (size_t i = 0; db != nullptr; ++i) {
    if (std::string why = GuestBlockRefused("the database's pointer array", db + i, sizeof *db); !why.empty()) {
      *refused = std::move(why);
      break;
    }
    if (db[i] == nullptr) break;
    if (std::string why = GuestBlockRefused("EFI_SIGNATURE_LIST", db[i], sizeof(EFI_SIGNATURE_LIST)); !why.empty()) {
      *refused = std::move(why);
      break;
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(db[i]);
    const UINT32 size = db[i]->SignatureListSize;
    if (std::string why = GuestBlockRefused("EFI_SIGNATURE_LIST", db[i], size); !why.empty()) {
      *refused = std::move(why);
      break;
    }
    raw->emplace_back(bytes, bytes + size);
    for (siglist::Decoded &d : siglist::Decode(raw->back())) lists.push_back(std::move(d));
  }
  return lists;
}

std::optional<std::vector<uint8_t>> Digest(const EVP_MD *md, Bytes data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) return std::nullopt;
  out.resize(length);
  return out;
}

const EVP_MD *ContentDigestOfType(const EFI_GUID &type) {
  if (GuidEqual(type, gEfiCertSha1Guid)) return EVP_sha1();
  if (GuidEqual(type, gEfiCertSha224Guid)) return EVP_sha224();
  if (GuidEqual(type, gEfiCertSha256Guid)) return EVP_sha256();
  if (GuidEqual(type, gEfiCertSha384Guid)) return EVP_sha384();
  if (GuidEqual(type, gEfiCertSha512Guid)) return EVP_sha512();
  return nullptr;
}

size_t CertificateHashSizeOfType(const EFI_GUID &type) {
  if (GuidEqual(type, gEfiCertX509Sha256Guid)) return 32;
  if (GuidEqual(type, gEfiCertX509Sha384Guid)) return 48;
  if (GuidEqual(type, gEfiCertX509Sha512Guid)) return 64;
  return 0;
}

bool Equal(Bytes a, Bytes b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// Every certificate the signature carries.
std::vector<X509 *> Carried(PKCS7 *p7) {
  std::vector<X509 *> certs;
  STACK_OF(X509) *stack = p7->d.sign->cert;
  for (int i = 0; stack != nullptr && i < sk_X509_num(stack); ++i) certs.push_back(sk_X509_value(stack, i));
  return certs;
}

// Whether RevokedDb names the data (by its hash: `content` hashed with the entry's algorithm, or
// `hash` itself) or any certificate the signature carries.
bool Revoked(PKCS7 *p7, const std::vector<siglist::Decoded> &revokedDb, std::optional<Bytes> content,
             std::optional<Bytes> hash) {
  const std::vector<X509 *> carried = Carried(p7);
  for (const siglist::Decoded &list : revokedDb) {
    const EVP_MD *md = ContentDigestOfType(list.type);
    const size_t tbsSize = CertificateHashSizeOfType(list.type);
    for (const siglist::Entry &entry : list.entries) {
      if (md != nullptr && content) {
        const auto digest = Digest(md, *content);
        if (digest && Equal(*digest, entry.data)) return true;
      }
      if (md != nullptr && hash && Equal(*hash, entry.data)) return true;
      for (X509 *cert : carried) {
        if (GuidEqual(list.type, gEfiCertX509Guid) && Equal(authenticode::CertificateDer(cert), entry.data)) return true;
        // A certificate-hash entry: the hash, then the time of revocation.
        if (tbsSize != 0 && entry.data.size() >= tbsSize) {
          const auto tbs = authenticode::TbsHash(cert, tbsSize);
          if (tbs && Equal(*tbs, Bytes(entry.data).first(tbsSize))) return true;
        }
      }
    }
  }
  return false;
}

// The signer chains to one of AllowedDb's certificates (partial chains allowed, any purpose, no
// clock: the rules the platform's image verification uses).
bool Allowed(PKCS7 *p7, X509 *signer, const std::vector<siglist::Decoded> &allowedDb) {
  for (const siglist::Decoded &list : allowedDb) {
    if (!GuidEqual(list.type, gEfiCertX509Guid)) continue;
    for (const siglist::Entry &entry : list.entries) {
      X509Ptr anchor = authenticode::ParseCertificate(entry.data);
      if (!anchor) continue;
      std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
      std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
      if (!store || !ctx || X509_STORE_add_cert(store.get(), anchor.get()) != 1 ||
          X509_STORE_CTX_init(ctx.get(), store.get(), signer, p7->d.sign->cert) != 1)
        continue;
      X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
      if (X509_verify_cert(ctx.get()) == 1) return true;
    }
  }
  return false;
}

Pkcs7Ptr ParseSignedData(const VOID *data, UINTN size) {
  const auto *p = static_cast<const unsigned char *>(data);
  if (size > UINTN(INT32_MAX)) return nullptr;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, long(size)));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) return nullptr;
  if (sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7.get())) < 1) return nullptr;
  return p7;
}

// The embedded content, when the SignedData carries one.
std::optional<Bytes> EmbeddedContent(PKCS7 *p7) {
  if (PKCS7_get_detached(p7)) return std::nullopt;
  PKCS7 *inner = p7->d.sign->contents;
  if (inner == nullptr || !PKCS7_type_is_data(inner) || inner->d.data == nullptr) return std::nullopt;
  return Bytes(inner->d.data->data, size_t(inner->d.data->length));
}

// The signer's certificate, found among those carried.
X509 *Signer(PKCS7 *p7) {
  std::unique_ptr<STACK_OF(X509), StackFree> signers(PKCS7_get0_signers(p7, nullptr, 0));
  ERR_clear_error();
  return signers && sk_X509_num(signers.get()) >= 1 ? sk_X509_value(signers.get(), 0) : nullptr;
}

// The signature over `content`: EFI_SUCCESS, EFI_COMPROMISED_DATA when the content's digest is not
// the one signed, EFI_SECURITY_VIOLATION when the signature itself does not hold.
EFI_STATUS CheckContentSignature(PKCS7 *p7, Bytes content) {
  // Behind a buffering filter: PKCS7_verify copies a memory BIO and does not free the copy on
  // every failure path.
  std::unique_ptr<BIO, BioFree> in(BIO_new(BIO_f_buffer()));
  BIO *memory = BIO_new_mem_buf(content.data(), int(content.size()));
  if (!in || memory == nullptr) {
    BIO_free(memory);
    return EFI_OUT_OF_RESOURCES;
  }
  BIO_push(in.get(), memory);
  ERR_clear_error();
  const int verified = PKCS7_verify(p7, nullptr, nullptr, in.get(), nullptr, PKCS7_BINARY | PKCS7_NOVERIFY);
  // The content's digest differing from the signed one is told apart from a bad signature.
  bool digestDiffers = false;
  for (unsigned long error; (error = ERR_get_error()) != 0;)
    if (ERR_GET_LIB(error) == ERR_LIB_PKCS7 && ERR_GET_REASON(error) == PKCS7_R_DIGEST_FAILURE) digestDiffers = true;
  if (verified == 1) return EFI_SUCCESS;
  return digestDiffers ? EFI_COMPROMISED_DATA : EFI_SECURITY_VIOLATION;
}

// A detached signature over data whose digest is `hash`.
EFI_STATUS CheckHashSignature(PKCS7 *p7, X509 *signer, Bytes hash) {
  PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
  EVP_PKEY *key = X509_get0_pubkey(signer);
  const EVP_MD *md = EVP_get_digestbyobj(si->digest_alg->algorithm);
  if (key == nullptr || md == nullptr) return EFI_SECURITY_VIOLATION;
  if (size_t(EVP_MD_get_size(md)) != hash.size()) return EFI_COMPROMISED_DATA;
  const Bytes signature(si->enc_digest->data, size_t(si->enc_digest->length));
  if (si->auth_attr != nullptr && sk_X509_ATTRIBUTE_num(si->auth_attr) > 0) {
    ASN1_TYPE *digest = PKCS7_get_signed_attribute(si, NID_pkcs9_messageDigest);
    if (digest == nullptr || digest->type != V_ASN1_OCTET_STRING) return EFI_SECURITY_VIOLATION;
    if (!Equal(Bytes(digest->value.octet_string->data, size_t(digest->value.octet_string->length)), hash))
      return EFI_COMPROMISED_DATA;
    unsigned char *attributes = nullptr;
    const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(si->auth_attr), &attributes,
                                     ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (length <= 0) return EFI_SECURITY_VIOLATION;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const bool good = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
                      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), attributes, size_t(length)) == 1;
    OPENSSL_free(attributes);
    ERR_clear_error();
    return good ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  const bool good = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
                    EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size()) == 1;
  ERR_clear_error();
  return good ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

std::string SizeText(UINTN size) { return std::to_string(size) + " bytes"; }

// The two databases a call judges by, read after their pointers were checked.
struct Databases {
  std::vector<std::vector<uint8_t>> raw;
  std::vector<siglist::Decoded> allowed, revoked;
  std::string refused;
};
void ReadDatabases(EFI_SIGNATURE_LIST **allowedDb, EFI_SIGNATURE_LIST **revokedDb, Databases *dbs) {
  dbs->allowed = ReadDatabase(allowedDb, &dbs->raw, &dbs->refused);
  if (dbs->refused.empty()) dbs->revoked = ReadDatabase(revokedDb, &dbs->raw, &dbs->refused);
}
}  // namespace

Pkcs7VerifyComponent::Pkcs7VerifyComponent(Emulator &emu)
    : emu_(emu), log_(emu, "pkcs7", "EFI_PKCS7_VERIFY_PROTOCOL") {
  protocol_.VerifyBuffer = &VerifyBuffer;
  protocol_.VerifySignature = &VerifySignature;
  gPkcs7 = this;
  gLog = &log_;
  RegisterGuidName(gEfiPkcs7VerifyProtocolGuid, "EFI_PKCS7_VERIFY_PROTOCOL");
}

Pkcs7VerifyComponent::~Pkcs7VerifyComponent() {
  if (gPkcs7 == this) gPkcs7 = nullptr, gLog = nullptr;
}

EFI_STATUS Pkcs7VerifyComponent::Install() {
  return emu_.InstallProtocolInterface(&handle_, &gEfiPkcs7VerifyProtocolGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

EFI_STATUS EFIAPI Pkcs7VerifyComponent::VerifyBuffer(EFI_PKCS7_VERIFY_PROTOCOL *This, VOID *SignedData,
                                                     UINTN SignedDataSize, VOID *InData, UINTN InDataSize,
                                                     EFI_SIGNATURE_LIST **AllowedDb, EFI_SIGNATURE_LIST **RevokedDb,
                                                     EFI_SIGNATURE_LIST **, VOID *Content, UINTN *ContentSize) {
  if (gPkcs7 == nullptr) return EFI_NOT_READY;
  const std::string args = SizeText(SignedDataSize) + (InData ? " detached " + SizeText(InDataSize) : " embedded");
  auto answer = [&](EFI_STATUS status) { return gLog->Record("VerifyBuffer", args, status); };
  if (This == nullptr || SignedData == nullptr || SignedDataSize == 0 || AllowedDb == nullptr ||
      (InData == nullptr && InDataSize != 0) || (Content != nullptr && ContentSize == nullptr))
    return answer(EFI_INVALID_PARAMETER);
  std::string refused = GuestBlockRefused("SignedData", SignedData, SignedDataSize);
  if (refused.empty() && InData != nullptr) refused = GuestBlockRefused("InData", InData, InDataSize);
  if (refused.empty() && Content != nullptr) refused = GuestBlockRefused("Content", Content, *ContentSize);
  Databases dbs;
  if (refused.empty()) ReadDatabases(AllowedDb, RevokedDb, &dbs);
  if (!refused.empty() || !dbs.refused.empty()) {
    gLog->Record("VerifyBuffer", args + " (" + refused + dbs.refused + ")", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  Pkcs7Ptr p7 = ParseSignedData(SignedData, SignedDataSize);
  if (!p7) return answer(EFI_UNSUPPORTED);
  const std::optional<Bytes> embedded = EmbeddedContent(p7.get());
  if (embedded && InData != nullptr) return answer(EFI_UNSUPPORTED);
  if (!embedded && InData == nullptr) return answer(EFI_INVALID_PARAMETER);
  const Bytes content = embedded ? *embedded : Bytes(static_cast<const uint8_t *>(InData), InDataSize);
  if (Revoked(p7.get(), dbs.revoked, content, std::nullopt)) return answer(EFI_SECURITY_VIOLATION);
  if (const EFI_STATUS status = CheckContentSignature(p7.get(), content); EFI_ERROR(status)) return answer(status);
  X509 *signer = Signer(p7.get());
  if (signer == nullptr || !Allowed(p7.get(), signer, dbs.allowed)) return answer(EFI_SECURITY_VIOLATION);
  if (ContentSize != nullptr) {
    const UINTN needed = content.size();
    if (Content != nullptr && *ContentSize < needed) {
      *ContentSize = needed;
      return answer(EFI_BUFFER_TOO_SMALL);
    }
    if (Content != nullptr && needed != 0) std::memcpy(Content, content.data(), needed);
    *ContentSize = needed;
  }
  return answer(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Pkcs7VerifyComponent::VerifySignature(EFI_PKCS7_VERIFY_PROTOCOL *This, VOID *Signature,
                                                        UINTN SignatureSize, VOID *InHash, UINTN InHashSize,
                                                        EFI_SIGNATURE_LIST **AllowedDb, EFI_SIGNATURE_LIST **RevokedDb,
                                                        EFI_SIGNATURE_LIST **) {
  if (gPkcs7 == nullptr) return EFI_NOT_READY;
  const std::string args = SizeText(SignatureSize) + " hash " + SizeText(InHashSize);
  auto answer = [&](EFI_STATUS status) { return gLog->Record("VerifySignature", args, status); };
  if (This == nullptr || Signature == nullptr || SignatureSize == 0 || InHash == nullptr || InHashSize == 0 ||
      AllowedDb == nullptr)
    return answer(EFI_INVALID_PARAMETER);
  std::string refused = GuestBlockRefused("Signature", Signature, SignatureSize);
  if (refused.empty()) refused = GuestBlockRefused("InHash", InHash, InHashSize);
  Databases dbs;
  if (refused.empty()) ReadDatabases(AllowedDb, RevokedDb, &dbs);
  if (!refused.empty() || !dbs.refused.empty()) {
    gLog->Record("VerifySignature", args + " (" + refused + dbs.refused + ")", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  Pkcs7Ptr p7 = ParseSignedData(Signature, SignatureSize);
  if (!p7) return answer(EFI_UNSUPPORTED);
  const Bytes hash(static_cast<const uint8_t *>(InHash), InHashSize);
  if (Revoked(p7.get(), dbs.revoked, std::nullopt, hash)) return answer(EFI_SECURITY_VIOLATION);
  X509 *signer = Signer(p7.get());
  if (signer == nullptr) return answer(EFI_SECURITY_VIOLATION);
  if (const EFI_STATUS status = CheckHashSignature(p7.get(), signer, hash); EFI_ERROR(status)) return answer(status);
  if (!Allowed(p7.get(), signer, dbs.allowed)) return answer(EFI_SECURITY_VIOLATION);
  return answer(EFI_SUCCESS);
}

}  // namespace emu

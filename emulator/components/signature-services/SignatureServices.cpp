/*
 * Serves the signature protocol to the emulated firmware. Calls come in through plain EFIAPI
 * functions, which find the owning SignatureServices from the interface pointer and forward to its
 * private methods. ProcessSignedData parses a signature once and keeps it, so that later requests
 * for the same bytes, or with no bytes at all, reuse it. Chains verified along the way are kept
 * with it, and they widen what a later certificate-hash check can match; the order of requests
 * therefore matters until a release or a different signature clears this state. HashRegions is
 * independent of it.
 */
#include "emulator/components/signature-services/SignatureServices.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "emulator/components/signature-services/HashAlgorithms.h"

namespace emu {

struct SignatureServices::Instance {
  SIGNATURE_SERVICES_PROTOCOL protocol;  // first: the interface pointer is the instance's address
  SignatureServices *owner;
};

// Lets the free entry functions below reach the private methods: the class befriends this struct
// alone, and the function pointers in the protocol block cannot be member functions.
struct InstanceAccess {
  // The cast works only because protocol is the first field of Instance. This must therefore be
  // the pointer that Protocol() returns or Install registered, not a copy of the block.
  static SignatureServices *Owner(SIGNATURE_SERVICES_PROTOCOL *This) {
    return This == nullptr ? nullptr : reinterpret_cast<SignatureServices::Instance *>(This)->owner;
  }
  static EFI_STATUS Process(SignatureServices *s, const VOID *a, UINTN b, const VOID *c, UINTN d, VOID **e, UINTN *f,
                            UINT8 g, UINT32 h) {
    return s->ProcessSignedData(a, b, c, d, e, f, g, h);
  }
  static EFI_STATUS Hash(SignatureServices *s, const EFI_GUID *a, UINTN b, const VOID *const *c, const UINTN *d,
                         UINT8 *e) {
    return s->HashRegions(a, b, c, d, e);
  }
};

namespace {

EFI_STATUS EFIAPI Reserved(SIGNATURE_SERVICES_PROTOCOL *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI ProcessSignedDataEntry(SIGNATURE_SERVICES_PROTOCOL *This, const VOID *SignedData,
                                         UINTN SignedDataSize, const VOID *TrustedData, UINTN TrustedDataSize,
                                         VOID **Buffer, UINTN *BufferSize, UINT8 Request, UINT32 Mode) {
  SignatureServices *owner = InstanceAccess::Owner(This);
  if (owner == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return InstanceAccess::Process(owner, SignedData, SignedDataSize, TrustedData, TrustedDataSize, Buffer, BufferSize,
                                 Request, Mode);
}

EFI_STATUS EFIAPI HashRegionsEntry(SIGNATURE_SERVICES_PROTOCOL *This, const EFI_GUID *HashAlgorithm,
                                   UINTN RegionCount, const VOID *const *RegionBases, const UINTN *RegionSizes,
                                   UINT8 *Digest) {
  SignatureServices *owner = InstanceAccess::Owner(This);
  if (owner == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return InstanceAccess::Hash(owner, HashAlgorithm, RegionCount, RegionBases, RegionSizes, Digest);
}

const char *RequestName(UINT8 request) {
  switch (request) {
    case SIG_REQUEST_RELEASE:
      return "release";
    case SIG_REQUEST_VERIFY_DB:
      return "verify-db";
    case SIG_REQUEST_DIGEST_ALGORITHM:
      return "digest-algorithm";
    case SIG_REQUEST_VERIFY_DBX:
      return "verify-dbx";
    case SIG_REQUEST_VERIFY_DBT:
      return "verify-dbt";
    case SIG_REQUEST_CERT_LIST_A:
      return "cert-list-a";
    case SIG_REQUEST_CERT_LIST_B:
      return "cert-list-b";
    default:
      return "unknown";
  }
}

// A view, not a copy: it is valid only as long as the caller's memory.
std::span<const uint8_t> Bytes(const VOID *data, UINTN size) {
  return {static_cast<const uint8_t *>(data), static_cast<size_t>(size)};
}

// A certificate-hash revocation entry: a SHA-256/384/512 hash followed by an EFI_TIME.
constexpr UINTN kEfiTimeSize = 16;
// The accepted totals are 48, 64 and 80 bytes.
bool IsCertificateHashEntrySize(UINTN size) { return size == 32 + kEfiTimeSize || size == 48 + kEfiTimeSize || size == 64 + kEfiTimeSize; }

}  // namespace

// The block stores this object's address, so the object must stay where it is while the firmware
// can call the protocol.
SignatureServices::SignatureServices(Emulator &emulator) : emu_(emulator), instance_(std::make_unique<Instance>()) {
  instance_->protocol.Reserved = Reserved;
  instance_->protocol.ProcessSignedData = ProcessSignedDataEntry;
  instance_->protocol.HashRegions = HashRegionsEntry;
  instance_->owner = this;
}

// Defined here because unique_ptr needs the complete Instance type to delete it, and the header
// only declares it.
SignatureServices::~SignatureServices() = default;

// Works on a local handle, so the caller's handle and handle_ change only when the installation
// succeeds.
EFI_STATUS SignatureServices::Install(EFI_HANDLE *handle) {
  static const EFI_GUID guid = SIGNATURE_SERVICES_PROTOCOL_GUID;
  RegisterGuidName(guid, "SIGNATURE_SERVICES_PROTOCOL");
  EFI_HANDLE h = handle != nullptr ? *handle : nullptr;
  EFI_STATUS status = emu_.InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, &instance_->protocol);
  if (!EFI_ERROR(status)) {
    handle_ = h;
    if (handle != nullptr) {
      *handle = h;
    }
  }
  return status;
}

SIGNATURE_SERVICES_PROTOCOL *SignatureServices::Protocol() { return &instance_->protocol; }

void SignatureServices::Note(UINT8 request, EFI_STATUS status, const std::string &text) {
  if (!tracing_) {
    return;
  }
  std::string line = std::string(RequestName(request)) + " -> " + StatusName(status);
  if (!text.empty()) {
    line += ": " + text;
  }
  emu_.Trace().Add(kSignatureTraceKind, std::move(line));
}

// Returns the parsed signature for the given bytes, or the kept one when data is null. The pointer
// refers to kept_, so it is good only until a release or a call with other bytes. On failure it
// returns null and gives the reason in *why.
const authenticode::SignedData *SignatureServices::Signed(const VOID *data, UINTN size, std::string *why) {
  if (data == nullptr) {
    if (!kept_) {
      *why = "no signed data";
      return nullptr;
    }
    return &*kept_;
  }
  auto bytes = Bytes(data, size);
  // Compares contents rather than addresses, because a caller may reuse one buffer for different
  // signatures. A match also preserves verified_.
  if (kept_ && keptBytes_.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), keptBytes_.begin())) {
    return &*kept_;
  }
  // Cleared before parsing, so a signature that fails to parse leaves nothing behind, and chains
  // verified for the old one cannot count for the new one.
  kept_.reset();
  keptBytes_.clear();
  verified_.clear();
  auto parsed = authenticode::Parse(bytes, why);
  if (!parsed) {
    return nullptr;
  }
  keptBytes_.assign(bytes.begin(), bytes.end());
  kept_ = std::move(parsed);
  return &*kept_;
}

// The meaning of buffer and bufferSize depends on the request: an output byte for the digest
// algorithm, the digest to check for db and dbx, the returned time for dbt, and a new pool buffer
// for the certificate lists. Mode is ignored.
EFI_STATUS SignatureServices::ProcessSignedData(const VOID *signedData, UINTN signedDataSize, const VOID *trustedData,
                                                UINTN trustedDataSize, VOID **buffer, UINTN *bufferSize,
                                                UINT8 request, UINT32 /*mode*/) {
  std::string why;
  switch (request) {
    case SIG_REQUEST_RELEASE:
      kept_.reset();
      keptBytes_.clear();
      verified_.clear();
      return EFI_SUCCESS;

    case SIG_REQUEST_DIGEST_ALGORITHM: {
      if (buffer == nullptr || *buffer == nullptr || bufferSize == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      const authenticode::SignedData *sd = Signed(signedData, signedDataSize, &why);
      if (sd == nullptr) {
        Note(request, EFI_SECURITY_VIOLATION, why);
        return EFI_SECURITY_VIOLATION;
      }
      *static_cast<uint8_t *>(*buffer) = authenticode::DigestIndexOfNid(sd->digestNid);
      return EFI_SUCCESS;
    }

    case SIG_REQUEST_VERIFY_DB:
    case SIG_REQUEST_VERIFY_DBX:
    case SIG_REQUEST_VERIFY_DBT: {
      // A dbt request may pass a null *buffer, since it reads no digest and answers through
      // *bufferSize alone.
      if (trustedData == nullptr || trustedDataSize == 0 || buffer == nullptr || bufferSize == nullptr ||
          (request != SIG_REQUEST_VERIFY_DBT && *buffer == nullptr)) {
        return EFI_INVALID_PARAMETER;
      }
      const authenticode::SignedData *sd = Signed(signedData, signedDataSize, &why);
      if (sd == nullptr) {
        Note(request, EFI_SECURITY_VIOLATION, why);
        return EFI_SECURITY_VIOLATION;
      }
      auto entry = Bytes(trustedData, trustedDataSize);
      // Parsing decides how the entry is treated: a null anchor means it is not a certificate,
      // which for dbx may still be a certificate hash.
      authenticode::X509Ptr anchor = authenticode::ParseCertificate(entry);
      // The verified signing time goes back in *bufferSize as seconds cut to 32 bits, while the
      // trace shows the full value.
      if (request == SIG_REQUEST_VERIFY_DBT) {
        std::optional<int64_t> seconds = anchor ? authenticode::VerifyTimestamp(*sd, anchor.get(), &why) : std::nullopt;
        if (!anchor) {
          why = "dbt entry is not a certificate";
        }
        if (!seconds) {
          Note(request, EFI_SECURITY_VIOLATION, why);
          return EFI_SECURITY_VIOLATION;
        }
        *bufferSize = static_cast<UINTN>(static_cast<uint32_t>(*seconds));
        Note(request, EFI_SUCCESS, "timestamp " + std::to_string(*seconds) + " by " + authenticode::SubjectName(anchor.get()));
        return EFI_SUCCESS;
      }
      auto digest = Bytes(*buffer, *bufferSize);
      // For dbx, success means that the entry matches the signature, so the caller should read it
      // as a revocation hit. The chain found is added to verified_ for later hash entries.
      if (anchor) {
        if (!authenticode::VerifyWithAnchor(*sd, anchor.get(), digest, &why, &verified_)) {
          Note(request, EFI_SECURITY_VIOLATION, why);
          return EFI_SECURITY_VIOLATION;
        }
        Note(request, EFI_SUCCESS, "anchor " + authenticode::SubjectName(anchor.get()));
        return EFI_SUCCESS;
      }
      // Only the leading hash is compared; the 16 time bytes are dropped. An 80-byte entry leaves
      // a 64-byte hash. No match gives EFI_NOT_FOUND, distinct from the EFI_UNSUPPORTED given for
      // an entry of another shape.
      if (request == SIG_REQUEST_VERIFY_DBX && IsCertificateHashEntrySize(trustedDataSize)) {
        X509 *caught =
            authenticode::ChainCertificateWithTbsHash(*sd, entry.first(trustedDataSize - kEfiTimeSize), verified_);
        if (caught == nullptr) {
          Note(request, EFI_NOT_FOUND, "no certificate carried or verified has this tbsCertificate hash");
          return EFI_NOT_FOUND;
        }
        Note(request, EFI_SUCCESS, "certificate hash of " + authenticode::SubjectName(caught));
        return EFI_SUCCESS;
      }
      Note(request, EFI_UNSUPPORTED, "entry is neither a certificate nor a certificate hash");
      return EFI_UNSUPPORTED;
    }

    case SIG_REQUEST_CERT_LIST_A:
    case SIG_REQUEST_CERT_LIST_B: {
      if (buffer == nullptr || bufferSize == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      *buffer = nullptr;
      *bufferSize = 0;
      // Null signedData asks about the kept signature; CertificateList answers EFI_NOT_READY if
      // there is none.
      if (signedData != nullptr && Signed(signedData, signedDataSize, &why) == nullptr) {
        return EFI_SECURITY_VIOLATION;
      }
      return CertificateList(request == SIG_REQUEST_CERT_LIST_A, buffer, bufferSize);
    }

    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS SignatureServices::CertificateList(bool listA, VOID **buffer, UINTN *bufferSize) {
  if (!kept_) {
    return EFI_NOT_READY;
  }
  std::vector<std::vector<uint8_t>> ders;
  const std::vector<X509 *> &chain = kept_->chain;
  // For list A the loop runs for index 0 only, for list B from index 1 to the end. A chain of
  // three gives one certificate in A and two in B; a chain of one leaves B empty, which ends in
  // EFI_NOT_FOUND.
  for (size_t i = listA ? 0 : 1; i < chain.size() && (!listA || i < 1); i++) {
    ders.push_back(authenticode::CertificateDer(chain[i]));
  }
  // The count has to fit in the single leading byte.
  if (ders.empty() || ders.size() > 255) {
    return EFI_NOT_FOUND;
  }
  // Two certificates of 1000 and 1200 bytes need 1 + 2 * 12 + 2200 = 2225 bytes, with records at
  // offsets 1 and 13 and certificates at 25 and 1025.
  size_t size = 1 + ders.size() * sizeof(SIGNATURE_CERT_RECORD);
  for (const auto &der : ders) {
    size += der.size();
  }
  VOID *pool = nullptr;
  EFI_STATUS status = emu_.AllocatePool(EfiBootServicesData, size, &pool);
  if (EFI_ERROR(status)) {
    return status;
  }
  auto *out = static_cast<uint8_t *>(pool);
  out[0] = static_cast<uint8_t>(ders.size());
  uint8_t *certificates = out + 1 + ders.size() * sizeof(SIGNATURE_CERT_RECORD);
  for (size_t i = 0; i < ders.size(); i++) {
    // Filled in locally and copied, because the records begin at offset 1 and so are not aligned.
    // Each holds an absolute address into this same buffer, so a copy of the buffer would still
    // point at the original.
    SIGNATURE_CERT_RECORD record;
    record.CertificateSize = static_cast<UINT32>(ders[i].size());
    record.Certificate = reinterpret_cast<UINT64>(certificates);
    std::memcpy(out + 1 + i * sizeof(record), &record, sizeof(record));
    std::memcpy(certificates, ders[i].data(), ders[i].size());
    certificates += ders[i].size();
  }
  *buffer = pool;
  *bufferSize = size;
  return EFI_SUCCESS;
}

// Hashes the regions in the given order as one stream. The caller's digest buffer must have room
// for the chosen algorithm: 20, 32, 48 or 64 bytes. Rejected calls are counted in hashCalls_ too.
EFI_STATUS SignatureServices::HashRegions(const EFI_GUID *algorithm, UINTN count, const VOID *const *bases,
                                          const UINTN *sizes, UINT8 *digest) {
  hashCalls_++;
  if (algorithm == nullptr || bases == nullptr || sizes == nullptr || digest == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (count < HASH_REGIONS_MIN || count > HASH_REGIONS_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  const EVP_MD *md = DigestOfHashAlgorithm(*algorithm);
  if (md == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // All regions are checked before any is hashed, so a bad one leaves hashedBytes_ and the digest
  // untouched. A null base is accepted when its size is zero.
  for (UINTN i = 0; i < count; i++) {
    if (bases[i] == nullptr && sizes[i] != 0) {
      return EFI_INVALID_PARAMETER;
    }
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (UINTN i = 0; ok && i < count; i++) {
    ok = EVP_DigestUpdate(ctx, bases[i], sizes[i]) == 1;
    hashedBytes_ += sizes[i];
  }
  unsigned int length = 0;
  // Once a step fails, ok stays false and the later ones are skipped, yet the context is still
  // freed; EVP_MD_CTX_free accepts null.
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (ok && recording_) {
    RegionDigest record;
    record.algorithm = *algorithm;
    // Records addresses and sizes, not the bytes, so a reader of the record must not assume that
    // the memory still holds what was hashed. The digest itself is copied.
    for (UINTN i = 0; i < count; i++) record.regions.emplace_back(static_cast<const uint8_t *>(bases[i]), sizes[i]);
    record.digest.assign(digest, digest + length);
    recorded_.push_back(std::move(record));
  }
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace emu

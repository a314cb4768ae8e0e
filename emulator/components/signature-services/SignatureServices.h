// SIGNATURE_SERVICES_PROTOCOL of the emulated platform, built on OpenSSL 3: real SHA digests over
// image regions and real Authenticode verification (see Authenticode.h), so that images signed by
// real tools verify exactly as they would on hardware.
//
// A certificate-hash revocation (a dbx entry of a hash and a time) catches a signature when the
// hash is that of any certificate the signature carries, or of any certificate of a chain that a
// db or dbx certificate verified for this signature since it was taken up (the anchor included).
// A db anchor that the signature does not carry is therefore seen only after a chain was built to
// it; the verification handler asks dbx before db, so such an anchor's hash in dbx goes unseen.
//
// Certificate lists (requests 18 and 17) describe the signature last processed:
//   list A (SIG_REQUEST_CERT_LIST_A, 18): the signer's own certificate;
//   list B (SIG_REQUEST_CERT_LIST_B, 17): the rest of the signer's chain as the signature carries it,
//          issuer first, up to the top certificate found.
// Each list is one EfiBootServicesData pool buffer (the caller frees it) holding the count byte,
// the 12-byte records and the DER certificates the records point at.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Protocol/SignatureServices.h"
#include "emulator/components/signature-services/Authenticode.h"
#include "emulator/core/Emulator.h"

namespace emu {

// Trace kind of the component: one entry per verification request and its answer.
inline constexpr std::string_view kSignatureTraceKind = "signature";

class SignatureServices {
 public:
  explicit SignatureServices(Emulator &emulator);
  ~SignatureServices();
  SignatureServices(const SignatureServices &) = delete;
  SignatureServices &operator=(const SignatureServices &) = delete;

  // Installs the protocol on a new handle (or *handle when given non-NULL).
  EFI_STATUS Install(EFI_HANDLE *handle = nullptr);
  SIGNATURE_SERVICES_PROTOCOL *Protocol();

  // Counters for tests and benchmarks.
  uint64_t HashRegionsCalls() const { return hashCalls_; }
  uint64_t HashedBytes() const { return hashedBytes_; }
  // Trace each request (on by default; benchmarks switch it off).
  void SetTracing(bool on) { tracing_ = on; }

  // Every digest HashRegions computed successfully, with its regions, while recording is on (off
  // by default): a report shows the digests the driver asked for without computing them again.
  struct RegionDigest {
    EFI_GUID algorithm{};
    std::vector<std::pair<const uint8_t *, size_t>> regions;
    std::vector<uint8_t> digest;
  };
  void SetDigestRecording(bool on) { recording_ = on; }
  const std::vector<RegionDigest> &RecordedDigests() const { return recorded_; }

  struct Instance;  // the protocol block with its owner

 private:
  EFI_STATUS ProcessSignedData(const VOID *signedData, UINTN signedDataSize, const VOID *trustedData,
                               UINTN trustedDataSize, VOID **buffer, UINTN *bufferSize, UINT8 request, UINT32 mode);
  EFI_STATUS HashRegions(const EFI_GUID *algorithm, UINTN count, const VOID *const *bases, const UINTN *sizes,
                         UINT8 *digest);
  const authenticode::SignedData *Signed(const VOID *data, UINTN size, std::string *why);
  EFI_STATUS CertificateList(bool listA, VOID **buffer, UINTN *bufferSize);
  void Note(UINT8 request, EFI_STATUS status, const std::string &text);

  friend struct InstanceAccess;
  Emulator &emu_;
  std::unique_ptr<Instance> instance_;
  EFI_HANDLE handle_ = nullptr;
  // The signature last processed, kept until SIG_REQUEST_RELEASE, and every chain built to a
  // trust anchor for it so far (anchors included): a certificate-hash revocation is judged
  // against them as well as against the certificates the signature carries.
  std::vector<uint8_t> keptBytes_;
  std::optional<authenticode::SignedData> kept_;
  std::vector<authenticode::X509Ptr> verified_;
  uint64_t hashCalls_ = 0;
  uint64_t hashedBytes_ = 0;
  bool tracing_ = true;
  bool recording_ = false;
  std::vector<RegionDigest> recorded_;
};

}  // namespace emu

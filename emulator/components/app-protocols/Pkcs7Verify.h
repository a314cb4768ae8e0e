// PKCS#7 verification for applications: EFI_PKCS7_VERIFY_PROTOCOL on a handle of its own, on
// OpenSSL as the platform's signature services are. What it takes:
// - VerifyBuffer: SignedData with its content embedded (InData NULL; the content is handed back
//   through Content) or detached (InData the data that was signed); embedded content and InData
//   together is EFI_UNSUPPORTED.
// - VerifySignature: a detached SignedData over data whose hash is InHash, with signed
//   attributes (their message digest must be InHash) or without (the signature is over InHash).
// - AllowedDb: X.509 certificates; the signer must chain to one of them (a partial chain is
//   enough, no validity time is checked, as the platform's image verification judges).
// - RevokedDb: X.509 certificates (any certificate the signature carries, signer included,
//   revokes when it is one of them), hashes of the data (EFI_CERT_SHA1/SHA224/SHA256/SHA384/SHA512
//   of the content, or equal to InHash), and certificate hashes (EFI_CERT_X509_SHA256/384/512 of a
//   carried certificate's to-be-signed part), each of which revokes whatever time it names.
// - TimeStampDb: accepted and not consulted (no revocation entry here is weighed against a time).
// Each database is a NULL-terminated array of pointers, each to one EFI_SIGNATURE_LIST.
#pragma once
#include "Protocol/Pkcs7Verify.h"
#include "emulator/components/app-protocols/CallLog.h"

namespace emu {

class Emulator;

class Pkcs7VerifyComponent {
 public:
  explicit Pkcs7VerifyComponent(Emulator &emu);
  ~Pkcs7VerifyComponent();
  Pkcs7VerifyComponent(const Pkcs7VerifyComponent &) = delete;
  Pkcs7VerifyComponent &operator=(const Pkcs7VerifyComponent &) = delete;

  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  EFI_PKCS7_VERIFY_PROTOCOL *Protocol() { return &protocol_; }
  const std::map<std::string, size_t> &Calls() const { return log_.Calls(); }

 private:
  static EFI_STATUS EFIAPI VerifyBuffer(EFI_PKCS7_VERIFY_PROTOCOL *This, VOID *SignedData, UINTN SignedDataSize,
                                        VOID *InData, UINTN InDataSize, EFI_SIGNATURE_LIST **AllowedDb,
                                        EFI_SIGNATURE_LIST **RevokedDb, EFI_SIGNATURE_LIST **TimeStampDb,
                                        VOID *Content, UINTN *ContentSize);
  static EFI_STATUS EFIAPI VerifySignature(EFI_PKCS7_VERIFY_PROTOCOL *This, VOID *Signature, UINTN SignatureSize,
                                           VOID *InHash, UINTN InHashSize, EFI_SIGNATURE_LIST **AllowedDb,
                                           EFI_SIGNATURE_LIST **RevokedDb, EFI_SIGNATURE_LIST **TimeStampDb);

  Emulator &emu_;
  CallLog log_;
  EFI_PKCS7_VERIFY_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace emu

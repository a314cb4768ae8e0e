#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator/components/app-protocols/Pkcs7Verify.h"
#include "emulator/components/signature-services/Authenticode.h"
#include "emulator/components/signature-services/SignatureList.h"
#include "emulator/core/Emulator.h"
#include "tests/support/ProgramRun.h"

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Signed blobs the openssl command line makes: a signer and an unrelated certificate, and the
// data signed by the signer with its content embedded, detached, and detached without signed
// attributes.
struct Signed {
  Bytes data, signer, other, embedded, detached, detachedNoAttributes;
  // The same with the signature's last byte changed (the signature value ends the DER).
  Bytes TamperedDetached() const { return Tampered(detached); }
  Bytes TamperedNoAttributes() const { return Tampered(detachedNoAttributes); }
  static Bytes Tampered(Bytes blob) {
    blob.back() ^= 0x01;
    return blob;
  }
};

const Signed &Blobs() {
  static const Signed blobs = [] {
    const fs::path dir = fs::path(testing::TempDir()) / ("pkcs7-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string d = dir.string();
    std::ofstream(dir / "data", std::ios::binary) << "the kernel command line, signed";
    const std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -out signer.pem -subj /CN=Signer -days 2 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -subj /CN=Other -days 2 && "
        "openssl x509 -in signer.pem -outform DER -out signer.der && "
        "openssl x509 -in other.pem -outform DER -out other.der && "
        "openssl smime -sign -binary -nodetach -in data -signer signer.pem -inkey signer.key -outform DER -out embedded.p7 && "
        "openssl smime -sign -binary -in data -signer signer.pem -inkey signer.key -outform DER -out detached.p7 && "
        "openssl smime -sign -binary -noattr -in data -signer signer.pem -inkey signer.key -outform DER -out noattr.p7";
    const auto run = dxetest::RunCommand(script, true);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    Signed s{ReadFile(dir / "data"),        ReadFile(dir / "signer.der"),  ReadFile(dir / "other.der"),
             ReadFile(dir / "embedded.p7"), ReadFile(dir / "detached.p7"), ReadFile(dir / "noattr.p7")};
    fs::remove_all(dir);
    return s;
  }();
  return blobs;
}

Bytes Sha256(const Bytes &data) {
  Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// One database: its lists, each behind its own pointer, the array ending in NULL.
struct Database {
  std::vector<Bytes> lists;
  std::vector<EFI_SIGNATURE_LIST *> pointers;
  explicit Database(std::vector<Bytes> l) : lists(std::move(l)) {
    for (Bytes &list : lists) pointers.push_back(reinterpret_cast<EFI_SIGNATURE_LIST *>(list.data()));
    pointers.push_back(nullptr);
  }
  EFI_SIGNATURE_LIST **get() { return pointers.data(); }
};

struct Pkcs7VerifyTest : ::testing::Test {
  emu::Emulator emu;
  emu::Pkcs7VerifyComponent component{emu};
  EFI_PKCS7_VERIFY_PROTOCOL *p7 = nullptr;
  void SetUp() override {
    ASSERT_EQ(component.Install(), EFI_SUCCESS);
    ASSERT_EQ(emu.LocateProtocol(&gEfiPkcs7VerifyProtocolGuid, nullptr, reinterpret_cast<VOID **>(&p7)), EFI_SUCCESS);
    ASSERT_FALSE(Blobs().embedded.empty());
  }
};

TEST_F(Pkcs7VerifyTest, VerifyBufferJudgesTheSignerAgainstTheDatabases) {
  const Signed &s = Blobs();
  const Bytes tbs = *emu::authenticode::TbsHash(emu::authenticode::ParseCertificate(s.signer).get(), 32);
  Bytes otherData = s.data;
  otherData.back() ^= 1;
  Database allowed({emu::siglist::X509List({s.other}), emu::siglist::X509List({s.signer})});
  Database notAllowed({emu::siglist::X509List({s.other})});
  Database revokedCert({emu::siglist::X509List({s.signer})});
  Database revokedHash({emu::siglist::DigestList(emu::siglist::kCertSha256Guid, {Sha256(s.data)})});
  Database revokedTbs({emu::siglist::CertificateHashList(tbs, emu::siglist::EfiTime(2020, 1, 1, 0, 0, 0))});
  const Bytes tampered = s.TamperedDetached();
  Database revokedElse({emu::siglist::X509List({s.other}),
                        emu::siglist::DigestList(emu::siglist::kCertSha256Guid, {Sha256(otherData)})});
  struct Case {
    const char *name;
    const Bytes *blob;
    const Bytes *inData;
    Database *allowedDb, *revokedDb;
    EFI_STATUS status;
  } cases[] = {
      {"embedded, allowed", &s.embedded, nullptr, &allowed, nullptr, EFI_SUCCESS},
      {"detached, allowed", &s.detached, &s.data, &allowed, nullptr, EFI_SUCCESS},
      {"detached, revocations of others", &s.detached, &s.data, &allowed, &revokedElse, EFI_SUCCESS},
      {"no signed attributes", &s.detachedNoAttributes, &s.data, &allowed, nullptr, EFI_SUCCESS},
      {"detached, other data", &s.detached, &otherData, &allowed, nullptr, EFI_COMPROMISED_DATA},
      {"not in the allowed db", &s.embedded, nullptr, &notAllowed, nullptr, EFI_SECURITY_VIOLATION},
      {"signer revoked", &s.embedded, nullptr, &allowed, &revokedCert, EFI_SECURITY_VIOLATION},
      {"content hash revoked", &s.detached, &s.data, &allowed, &revokedHash, EFI_SECURITY_VIOLATION},
      {"certificate hash revoked", &s.embedded, nullptr, &allowed, &revokedTbs, EFI_SECURITY_VIOLATION},
      {"embedded and InData", &s.embedded, &s.data, &allowed, nullptr, EFI_UNSUPPORTED},
      {"detached without InData", &s.detached, nullptr, &allowed, nullptr, EFI_INVALID_PARAMETER},
      {"not SignedData", &s.signer, nullptr, &allowed, nullptr, EFI_UNSUPPORTED},
      {"signature changed", &tampered, &s.data, &allowed, nullptr, EFI_SECURITY_VIOLATION},
  };
  for (const Case &c : cases) {
    Bytes blob = *c.blob, in = c.inData ? *c.inData : Bytes();
    EXPECT_EQ(p7->VerifyBuffer(p7, blob.data(), blob.size(), c.inData ? in.data() : nullptr, in.size(),
                               c.allowedDb->get(), c.revokedDb ? c.revokedDb->get() : nullptr, nullptr, nullptr,
                               nullptr),
              c.status)
        << c.name;
  }
}


}  // namespace
namespace {

TEST_F(Pkcs7VerifyTest, VerifyBufferHandsTheContentBackAndChecksItsArguments) {
  const Signed &s = Blobs();
  Database allowed({emu::siglist::X509List({s.signer})});
  Bytes blob = s.embedded;
  UINTN size = 4;
  Bytes content(64, 0xEE);
  EXPECT_EQ(p7->VerifyBuffer(p7, blob.data(), blob.size(), nullptr, 0, allowed.get(), nullptr, nullptr,
                             content.data(), &size),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, s.data.size());
  EXPECT_EQ(content[0], 0xEE);
  size = content.size();
  ASSERT_EQ(p7->VerifyBuffer(p7, blob.data(), blob.size(), nullptr, 0, allowed.get(), nullptr, nullptr,
                             content.data(), &size),
            EFI_SUCCESS);
  EXPECT_EQ(Bytes(content.begin(), content.begin() + long(size)), s.data);

  Bytes data = s.data;
  EXPECT_EQ(p7->VerifyBuffer(p7, nullptr, blob.size(), nullptr, 0, allowed.get(), nullptr, nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p7->VerifyBuffer(p7, blob.data(), 0, nullptr, 0, allowed.get(), nullptr, nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p7->VerifyBuffer(p7, blob.data(), blob.size(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p7->VerifyBuffer(p7, blob.data(), blob.size(), nullptr, 0, allowed.get(), nullptr, nullptr,
                             content.data(), nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p7->VerifyBuffer(p7, blob.data(), blob.size(), nullptr, 5, allowed.get(), nullptr, nullptr, nullptr,
                             nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p7->VerifyBuffer(nullptr, blob.data(), blob.size(), nullptr, 0, allowed.get(), nullptr, nullptr, nullptr,
                             nullptr),
            EFI_INVALID_PARAMETER);
  // A truncated blob is no SignedData.
  EXPECT_EQ(p7->VerifyBuffer(p7, blob.data(), blob.size() / 2, nullptr, 0, allowed.get(), nullptr, nullptr, nullptr,
                             nullptr),
            EFI_UNSUPPORTED);
  EXPECT_EQ(component.Calls().at("EFI_PKCS7_VERIFY_PROTOCOL VerifyBuffer"), 9u);
  EXPECT_TRUE(emu.Trace().Contains("pkcs7", "EFI_PKCS7_VERIFY_PROTOCOL.VerifyBuffer"));
}

TEST_F(Pkcs7VerifyTest, VerifySignatureChecksADetachedSignatureAgainstAHash) {
  const Signed &s = Blobs();
  Bytes hash = Sha256(s.data), wrong = hash;
  wrong[0] ^= 1;
  Database allowed({emu::siglist::X509List({s.signer})});
  Database notAllowed({emu::siglist::X509List({s.other})});
  Database revokedHash({emu::siglist::DigestList(emu::siglist::kCertSha256Guid, {hash})});
  Database revokedCert({emu::siglist::X509List({s.signer})});
  const Bytes tampered = s.TamperedDetached(), tamperedNoAttributes = s.TamperedNoAttributes();
  struct Case {
    const char *name;
    const Bytes *blob;
    Bytes *hash;
    Database *allowedDb, *revokedDb;
    EFI_STATUS status;
  } cases[] = {
      {"signed attributes", &s.detached, &hash, &allowed, nullptr, EFI_SUCCESS},
      {"no signed attributes", &s.detachedNoAttributes, &hash, &allowed, nullptr, EFI_SUCCESS},
      {"another hash", &s.detached, &wrong, &allowed, nullptr, EFI_COMPROMISED_DATA},
      {"another hash, no signed attributes", &s.detachedNoAttributes, &wrong, &allowed, nullptr,
       EFI_SECURITY_VIOLATION},
      {"not in the allowed db", &s.detached, &hash, &notAllowed, nullptr, EFI_SECURITY_VIOLATION},
      {"hash revoked", &s.detached, &hash, &allowed, &revokedHash, EFI_SECURITY_VIOLATION},
      {"signer revoked", &s.detached, &hash, &allowed, &revokedCert, EFI_SECURITY_VIOLATION},
      {"signature changed", &tampered, &hash, &allowed, nullptr, EFI_SECURITY_VIOLATION},
      {"signature changed, no signed attributes", &tamperedNoAttributes, &hash, &allowed, nullptr,
       EFI_SECURITY_VIOLATION},
  };
  for (const Case &c : cases) {
    Bytes blob = *c.blob;
    EXPECT_EQ(p7->VerifySignature(p7, blob.data(), blob.size(), c.hash->data(), c.hash->size(), c.allowedDb->get(),
                                  c.revokedDb ? c.revokedDb->get() : nullptr, nullptr),
              c.status)
        << c.name;
  }
  Bytes blob = s.detached;
  EXPECT_EQ(p7->VerifySignature(p7, blob.data(), blob.size(), nullptr, 32, allowed.get(), nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p7->VerifySignature(p7, blob.data(), blob.size(), hash.data(), 0, allowed.get(), nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p7->VerifySignature(p7, blob.data(), blob.size(), hash.data(), 32, nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p7->VerifySignature(p7, nullptr, 10, hash.data(), 32, allowed.get(), nullptr, nullptr),
            EFI_INVALID_PARAMETER);
}

}  // namespace

// The OpenSSL signature services: region hashing and each ProcessSignedData request on real
// Authenticode signatures made by osslsigncode, plus the malformed forms that must never verify.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <cstring>

#include "emulator/components/signature-services/Authenticode.h"
#include "emulator/components/signature-services/HashAlgorithms.h"
#include "tests/fixtures/images/ImageBuilder.h"
#include "tests/image-security-verification/SignedDataEdits.h"
#include "tests/image-security-verification/VerificationFixture.h"

namespace isvtest {
namespace {

// These tests call the services directly through their protocol, with no variable or list walk in
// between. The services keep state from one call to the next, so the order of requests within a
// test matters.
class SignatureServicesTest : public VerificationTest {
 protected:
  // The PKCS#7 blob of an image's first certificate.
  std::vector<uint8_t> SignatureOf(const std::string &file) {
    auto image = LoadFixture(file);
    auto certs = fixtures::CertificatesOf(image);
    if (certs.empty()) {
      // The failure is recorded and an empty blob returned, so the test goes on and its later
      // checks see empty signed data.
      ADD_FAILURE() << file << " has no certificate";
      return {};
    }
    // Skips the 8-byte WIN_CERTIFICATE header in front of the PKCS#7 data.
    return std::vector<uint8_t>(certs[0].begin() + 8, certs[0].end());
  }
  // The image digest the signature covers (as HashImageWithAlgorithm computes it).
  std::vector<uint8_t> DigestOf(const std::string &file, UINT32 algorithm = HASH_ALGORITHM_SHA256) {
    return Digest(LoadFixture(file), algorithm).digest;
  }
  // The digest is taken by value because the protocol wants a pointer to a writable buffer and a
  // size it may change. The caller's digest thus stays intact for the next request.
  EFI_STATUS Request(const std::vector<uint8_t> &signedData, const std::vector<uint8_t> &entry,
                     std::vector<uint8_t> digest, UINT8 request, UINTN *sizeOut = nullptr) {
    VOID *buffer = digest.data();
    UINTN size = digest.size();
    auto *p = services_->Protocol();
    // An empty entry is passed as a null pointer with size 0.
    EFI_STATUS status = p->ProcessSignedData(p, signedData.data(), signedData.size(),
                                             entry.empty() ? nullptr : entry.data(), entry.size(), &buffer, &size,
                                             request, SIG_MODE_VERIFY);
    // The size is handed back whatever the status. For a dbt request it carries the signing time,
    // so it means something only after success.
    if (sizeOut != nullptr) *sizeOut = size;
    return status;
  }
  uint8_t Algorithm(const std::vector<uint8_t> &signedData, EFI_STATUS *status) {
    // The marker differs from the indexes 0 to 3 and from the 0xFF reported for MD5, so an answer
    // that was never written stands out.
    uint8_t result = 0xEE;
    // The buffer pointer leads to a single byte, into which the service writes the algorithm
    // index.
    VOID *buffer = &result;
    UINTN size = 0;
    auto *p = services_->Protocol();
    *status = p->ProcessSignedData(p, signedData.data(), signedData.size(), nullptr, 0, &buffer, &size,
                                   SIG_REQUEST_DIGEST_ALGORITHM, SIG_MODE_DIGEST_ALGORITHM);
    return result;
  }
  // Splits the regions into the two parallel arrays the protocol takes. The digest buffer must
  // have room for the chosen algorithm, up to 64 bytes for SHA-512.
  EFI_STATUS Hash(const EFI_GUID &algorithm, const std::vector<std::vector<uint8_t>> &regions, uint8_t *digest) {
    std::vector<const VOID *> bases;
    std::vector<UINTN> sizes;
    for (const auto &r : regions) {
      // An empty region adds a size of 0 and a pointer that may be null; it still counts as a
      // region.
      bases.push_back(r.data());
      sizes.push_back(r.size());
    }
    auto *p = services_->Protocol();
    return p->HashRegions(p, &algorithm, regions.size(), bases.data(), sizes.data(), digest);
  }
};

// ---- HashRegions ----

TEST_F(SignatureServicesTest, HashRegionsDigestsTheRegionsInOrder) {
  const struct {
    EFI_GUID guid;
    const EVP_MD *md;
  } algorithms[] = {{emu::kHashAlgorithmSha1Guid, EVP_sha1()},
                    {emu::kHashAlgorithmSha256Guid, EVP_sha256()},
                    {emu::kHashAlgorithmSha384Guid, EVP_sha384()},
                    {emu::kHashAlgorithmSha512Guid, EVP_sha512()}};
  // The empty region in the middle must neither change the digest nor end the loop, and the last
  // one is longer than a hash block.
  std::vector<std::vector<uint8_t>> regions = {{1, 2, 3}, {}, {4, 5}, std::vector<uint8_t>(1000, 9)};
  std::vector<uint8_t> all = {1, 2, 3, 4, 5};
  all.insert(all.end(), 1000, 9);
  for (const auto &a : algorithms) {
    uint8_t digest[64] = {};
    ASSERT_EQ(Hash(a.guid, regions, digest), EFI_SUCCESS);
    uint8_t expected[64];
    unsigned int length = 0;
    // The reference is one digest over the joined bytes. OpenSSL also reports its length, 20 to 64
    // bytes here, so the unused tail of the buffers is not compared.
    EVP_Digest(all.data(), all.size(), expected, &length, a.md, nullptr);
    EXPECT_EQ(Hex(digest, length), Hex(expected, length));
  }
}

TEST_F(SignatureServicesTest, HashRegionsTakesTwoToTwentySevenRegions) {
  uint8_t digest[64];
  // These counts lie just outside the accepted range of 2 to 27, and the next loop takes the two
  // ends of it. Each region is the same valid single byte, so the count is all that can be at
  // fault.
  for (size_t count : {size_t(0), size_t(1), size_t(28)}) {
    EXPECT_EQ(Hash(emu::kHashAlgorithmSha256Guid, std::vector<std::vector<uint8_t>>(count, {1}), digest),
              EFI_INVALID_PARAMETER)
        << count;
  }
  for (size_t count : {size_t(2), size_t(27)}) {
    EXPECT_EQ(Hash(emu::kHashAlgorithmSha256Guid, std::vector<std::vector<uint8_t>>(count, {1}), digest), EFI_SUCCESS)
        << count;
  }
}

TEST_F(SignatureServicesTest, RecordsEachSuccessfulDigestWithItsRegionsOnlyWhenAsked) {
  uint8_t digest[64];
  std::vector<std::vector<uint8_t>> regions = {{1, 2, 3}, {4, 5}};
  ASSERT_EQ(Hash(emu::kHashAlgorithmSha256Guid, regions, digest), EFI_SUCCESS);
  EXPECT_TRUE(services_->RecordedDigests().empty()) << "off by default";
  // Recording starts here and does not reach back: the SHA-256 digest made before it must stay out
  // of the list.
  services_->SetDigestRecording(true);
  ASSERT_EQ(Hash(emu::kHashAlgorithmSha384Guid, regions, digest), EFI_SUCCESS);
  // Saved as text now because the next call is given the same digest buffer.
  const std::string sha384 = Hex(digest, 48);
  // A single region is below the minimum of two, which makes this a failing call while recording
  // is on.
  EXPECT_EQ(Hash(emu::kHashAlgorithmSha256Guid, {{1}}, digest), EFI_INVALID_PARAMETER);
  ASSERT_EQ(services_->RecordedDigests().size(), 1U) << "failed calls are not recorded";
  const auto &r = services_->RecordedDigests()[0];
  EXPECT_TRUE(emu::GuidEqual(r.algorithm, emu::kHashAlgorithmSha384Guid));
  EXPECT_EQ(Hex(r.digest), sha384);
  ASSERT_EQ(r.regions.size(), 2U);
  // A recorded region is a pair whose second part is its size, and the second region, {4, 5}, has
  // two bytes.
  EXPECT_EQ(r.regions[1].second, 2U);
}

TEST_F(SignatureServicesTest, HashRegionsRefusesAnUnknownAlgorithm) {
  uint8_t digest[64];
  // The GUID names a signature list type, not a hash algorithm. Two regions are passed so that the
  // count is valid and the algorithm alone is refused.
  EXPECT_EQ(Hash(emu::siglist::kCertSha256Guid, {{1}, {2}}, digest), EFI_UNSUPPORTED);
}

// ---- Digest algorithm ----

TEST_F(SignatureServicesTest, ReportsTheSignedDigestAlgorithm) {
  // An algorithm outside the four supported ones is not an error: MD5 gives 0xFF with EFI_SUCCESS,
  // so a caller has to look at the index as well as the status.
  const struct {
    const char *file;
    uint8_t index;
  } cases[] = {{"signed/driver-sha1.efi", 0}, {"signed/driver-sha256.efi", 1},
               {"signed/driver-sha384.efi", 2}, {"signed/driver-sha512.efi", 3},
               {"signed/driver-md5.efi", 0xFF}};
  for (const auto &c : cases) {
    EFI_STATUS status;
    EXPECT_EQ(Algorithm(SignatureOf(c.file), &status), c.index) << c.file;
    EXPECT_EQ(status, EFI_SUCCESS);
  }
}

// ---- db ----

TEST_F(SignatureServicesTest, VerifiesUnderAnyCertificateOfTheChain) {
  auto sig = SignatureOf("signed/driver-sha256.efi");
  auto digest = DigestOf("signed/driver-sha256.efi");
  // Any certificate of the chain can serve as the anchor, so the intermediate and the leaf are
  // accepted without a path up to a self-signed root.
  for (const char *anchor : {"root", "intermediate", "leaf"}) {
    EXPECT_EQ(Request(sig, Certificate(anchor), digest, SIG_REQUEST_VERIFY_DB), EFI_SUCCESS) << anchor;
  }
  // The timestamp authority shares the signer's root but is not in the signer's chain, so a common
  // root is not enough.
  for (const char *anchor : {"unrelated", "other-leaf", "tsa"}) {
    EXPECT_TRUE(EFI_ERROR(Request(sig, Certificate(anchor), digest, SIG_REQUEST_VERIFY_DB))) << anchor;
  }
}

TEST_F(SignatureServicesTest, RefusesADigestTheSignatureDoesNotCover) {
  auto sig = SignatureOf("signed/driver-sha256.efi");
  auto digest = DigestOf("signed/driver-sha256.efi");
  // One flipped bit keeps the length right, so the comparison of contents has to notice it.
  digest[0] ^= 1;
  EXPECT_TRUE(EFI_ERROR(Request(sig, Certificate("root"), digest, SIG_REQUEST_VERIFY_DB)));
  // Now 31 bytes, a length that no SHA-256 digest has.
  digest.pop_back();
  EXPECT_TRUE(EFI_ERROR(Request(sig, Certificate("root"), digest, SIG_REQUEST_VERIFY_DB)));
}

TEST_F(SignatureServicesTest, SignerWithoutEkuVerifies) {
  auto sig = SignatureOf("signed/driver-noeku.efi");
  // A db request makes no demand on the signer's extended key usage, unlike the dbt request in
  // TimestampSignerNeedsTheTimeStampingPurpose.
  EXPECT_EQ(Request(sig, Certificate("root"), DigestOf("signed/driver-noeku.efi"), SIG_REQUEST_VERIFY_DB),
            EFI_SUCCESS);
}

TEST_F(SignatureServicesTest, JudgesOnlyThePrimarySignature) {
  // The nested signature of another signer is an unsigned attribute of the primary one.
  auto sig = SignatureOf("signed/driver-nested.efi");
  auto digest = DigestOf("signed/driver-nested.efi");
  EXPECT_EQ(Request(sig, Certificate("root"), digest, SIG_REQUEST_VERIFY_DB), EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(Request(sig, Certificate("unrelated"), digest, SIG_REQUEST_VERIFY_DB)));
}

TEST_F(SignatureServicesTest, RefusesAnEntryThatIsNoCertificate) {
  auto sig = SignatureOf("signed/driver-sha256.efi");
  // The bytes start like DER, a SEQUENCE tag with a length of 48, but only 46 bytes follow. The
  // total of 48 is also that of a SHA-256 hash with a time, a form dbx requests take and a db
  // request must not.
  EXPECT_TRUE(EFI_ERROR(Request(sig, std::vector<uint8_t>(48, 0x30), DigestOf("signed/driver-sha256.efi"),
                                SIG_REQUEST_VERIFY_DB)));
}

// ---- dbx ----

TEST_F(SignatureServicesTest, DbxCertificateCatchesTheChain) {
  auto sig = SignatureOf("signed/driver-sha256.efi");
  auto digest = DigestOf("signed/driver-sha256.efi");
  // For dbx the sense is turned round: EFI_SUCCESS means the entry catches the signature, and an
  // error means it does not apply.
  EXPECT_EQ(Request(sig, Certificate("intermediate"), digest, SIG_REQUEST_VERIFY_DBX), EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(Request(sig, Certificate("unrelated"), digest, SIG_REQUEST_VERIFY_DBX)));
}

TEST_F(SignatureServicesTest, DbxCertificateHashCatchesEveryCertificateOfTheChain) {
  auto sig = SignatureOf("signed/driver-sha256.efi");
  auto digest = DigestOf("signed/driver-sha256.efi");
  auto time = emu::siglist::EfiTime(2020, 1, 1, 0, 0, 0);
  for (const char *name : {"leaf", "intermediate", "root"}) {
    auto der = Certificate(name);
    auto cert = emu::authenticode::ParseCertificate(der);
    // The hash below is taken from this certificate, so the test stops here if it did not parse.
    ASSERT_TRUE(cert);
    // With the 16-byte time the entries are 48, 64 and 80 bytes long. The request carries no list
    // type, so the length is what tells the three hashes apart.
    for (size_t size : {32, 48, 64}) {
      auto hash = *emu::authenticode::TbsHash(cert.get(), size);
      std::vector<uint8_t> entry = hash;
      entry.insert(entry.end(), time.begin(), time.end());
      EXPECT_EQ(Request(sig, entry, digest, SIG_REQUEST_VERIFY_DBX), EFI_SUCCESS) << name << " " << size;
      // The length stays the same, so only the changed hash can make the request fail.
      entry[0] ^= 0xFF;
      EXPECT_TRUE(EFI_ERROR(Request(sig, entry, digest, SIG_REQUEST_VERIFY_DBX))) << name << " " << size;
    }
  }
}

// The names of the deep chain, top first: 18 certificates, deeper than any fixed bound.
std::vector<std::string> DeepChain() {
  // Two names here, fifteen from the loop and the leaf make 18.
  std::vector<std::string> names = {"deep-root", "deep-intermediate"};
  for (int level = 1; level <= 15; level++) {
    // Levels below 10 get a leading zero, so the names run from deep-ca-01 to deep-ca-15 as the
    // fixtures are called.
    names.push_back(std::string("deep-ca-") + (level < 10 ? "0" : "") + std::to_string(level));
  }
  names.push_back("deep-leaf");
  return names;
}

// Lays out a dbx certificate hash entry, the hash followed by an EFI_TIME: 32 + 16 = 48 bytes by
// default. If the certificate does not parse, the hash is left out and only the 16 bytes of time
// remain.
std::vector<uint8_t> HashEntry(const std::vector<uint8_t> &der, size_t size = 32) {
  auto cert = emu::authenticode::ParseCertificate(der);
  std::vector<uint8_t> entry = cert ? *emu::authenticode::TbsHash(cert.get(), size) : std::vector<uint8_t>();
  auto time = emu::siglist::EfiTime(2030, 1, 1, 0, 0, 0);
  entry.insert(entry.end(), time.begin(), time.end());
  return entry;
}

TEST_F(SignatureServicesTest, DbxCertificateHashCatchesEveryLevelOfADeepChain) {
  auto sig = SignatureOf("signed/driver-deep.efi");
  auto digest = DigestOf("signed/driver-deep.efi");
  // Proves that a chain builds all the way to the root before single levels are looked up. It also
  // comes first because an anchor the signature does not carry is known to the services only after
  // such a request.
  ASSERT_EQ(Request(sig, Certificate("deep-root"), digest, SIG_REQUEST_VERIFY_DB), EFI_SUCCESS);
  // Asking for each of the 18 levels would expose a search that stops at a fixed depth.
  for (const std::string &name : DeepChain()) {
    EXPECT_EQ(Request(sig, HashEntry(Certificate(name)), digest, SIG_REQUEST_VERIFY_DBX), EFI_SUCCESS) << name;
  }
}

TEST_F(SignatureServicesTest, DbxCertificateHashCatchesACarriedCertificateOutsideTheChain) {
  // The signature also carries a certificate that plays no part in its chain.
  auto sig = SignatureOf("signed/driver-sha256.efi");
  // d2i_PKCS7 moves the pointer it is given, so it gets a copy and the start of the blob is not
  // lost.
  const unsigned char *p = sig.data();
  PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(sig.size()));
  ASSERT_NE(p7, nullptr);
  auto unrelated = emu::authenticode::ParseCertificate(Certificate("unrelated"));
  // The certificate set of a PKCS#7 lies outside the signed bytes, so the signature stays intact.
  // The call takes its own reference, and the parsed certificate is still released by its owner.
  ASSERT_EQ(PKCS7_add_certificate(p7, unrelated.get()), 1);
  unsigned char *out = nullptr;
  int n = i2d_PKCS7(p7, &out);
  // i2d_PKCS7 returns a negative number on failure; clamping it to 0 gives an empty vector instead
  // of an invalid range.
  std::vector<uint8_t> carrying(out, out + std::max(n, 0));
  OPENSSL_free(out);
  PKCS7_free(p7);
  auto digest = DigestOf("signed/driver-sha256.efi");
  EXPECT_EQ(Request(carrying, HashEntry(Certificate("unrelated")), digest, SIG_REQUEST_VERIFY_DBX), EFI_SUCCESS);
  // The control: the signature as it was does not carry this certificate, so the added copy is
  // what the request above found.
  EXPECT_TRUE(EFI_ERROR(Request(sig, HashEntry(Certificate("unrelated")), digest, SIG_REQUEST_VERIFY_DBX)));
}

TEST_F(SignatureServicesTest, DbxCertificateHashCatchesTheAnchorOnceAChainVerifiedUnderIt) {
  // The signature carries its leaf only; its issuer is known to the services once a chain was
  // built to it for this signature, and forgotten with the signature.
  auto sig = SignatureOf("signed/driver-leaf-only.efi");
  auto digest = DigestOf("signed/driver-leaf-only.efi");
  auto *p = services_->Protocol();
  auto anchorHash = HashEntry(Certificate("intermediate"));
  // Has to run before any db request for this signature, because a successful one makes the
  // intermediate known.
  EXPECT_TRUE(EFI_ERROR(Request(sig, anchorHash, digest, SIG_REQUEST_VERIFY_DBX))) << "not seen yet";
  // The leaf's issuer is neither carried nor supplied here, so there is a gap between the leaf and
  // the root.
  EXPECT_TRUE(EFI_ERROR(Request(sig, Certificate("root"), digest, SIG_REQUEST_VERIFY_DB))) << "no chain to the root";
  // The entry itself supplies the missing issuer, which is what lets the chain build and makes the
  // services remember it.
  ASSERT_EQ(Request(sig, Certificate("intermediate"), digest, SIG_REQUEST_VERIFY_DB), EFI_SUCCESS);
  EXPECT_EQ(Request(sig, anchorHash, digest, SIG_REQUEST_VERIFY_DBX), EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(Request(sig, HashEntry(Certificate("root")), digest, SIG_REQUEST_VERIFY_DBX)))
      << "nothing above the anchor was in the chain";
  // Another signature taken up in its place knows nothing of that chain.
  auto other = SignatureOf("signed/driver-other.efi");
  // The request fails, yet it still takes up the other signature and so drops what was remembered
  // for the first.
  EXPECT_TRUE(EFI_ERROR(Request(other, anchorHash, DigestOf("signed/driver-other.efi"), SIG_REQUEST_VERIFY_DBX)))
      << "forgotten with the signature";
  // The chain has to be built again, since the other signature displaced it; otherwise the check
  // after the release would prove nothing.
  ASSERT_EQ(Request(sig, Certificate("intermediate"), digest, SIG_REQUEST_VERIFY_DB), EFI_SUCCESS);
  p->ProcessSignedData(p, nullptr, 0, nullptr, 0, nullptr, nullptr, SIG_REQUEST_RELEASE, SIG_MODE_RELEASE);
  EXPECT_TRUE(EFI_ERROR(Request(sig, anchorHash, digest, SIG_REQUEST_VERIFY_DBX))) << "released with the signature";
  // The certificate itself in dbx is caught whether or not it was met before.
  EXPECT_EQ(Request(sig, Certificate("intermediate"), digest, SIG_REQUEST_VERIFY_DBX), EFI_SUCCESS);
}

// ---- dbt ----

TEST_F(SignatureServicesTest, TimestampVerifiesUnderTheTsaAndGivesItsTime) {
  auto sig = SignatureOf("signed/driver-ts-before.efi");
  auto digest = DigestOf("signed/driver-ts-before.efi");
  // The timestamp has its own chain, and any certificate in it can be the anchor: the authority
  // itself or the root above it.
  for (const char *anchor : {"tsa", "root"}) {
    UINTN time = 0;
    ASSERT_EQ(Request(sig, Certificate(anchor), digest, SIG_REQUEST_VERIFY_DBT, &time), EFI_SUCCESS) << anchor;
    // The signing time comes back through the size argument, and the low 32 bits of it are
    // compared.
    EXPECT_EQ(static_cast<uint32_t>(time), 1577836799U);
  }
  EXPECT_TRUE(EFI_ERROR(Request(sig, Certificate("unrelated"), digest, SIG_REQUEST_VERIFY_DBT)));
  UINTN time = 0;
  ASSERT_EQ(Request(SignatureOf("signed/driver-ts-at.efi"), Certificate("tsa"), digest, SIG_REQUEST_VERIFY_DBT, &time),
            EFI_SUCCESS);
  // One second later than the other image, exactly 2020-01-01 00:00:00 UTC. The revocation tests
  // rest on this difference.
  EXPECT_EQ(static_cast<uint32_t>(time), 1577836800U);
}

TEST_F(SignatureServicesTest, TimestampSignerNeedsTheTimeStampingPurpose) {
  // Tokens made here over the same signature: by the timestamp authority, and by the code-signing
  // leaf under the same root. Only the purpose of the token's signer tells them apart; the CAs
  // above it carry no extended key usage at all.
  auto sig = SignatureOf("signed/driver-sha256.efi");
  auto digest = DigestOf("signed/driver-sha256.efi");
  // Both tokens carry the same time and are made by the same helper, so they differ in their
  // signer and its chain alone.
  auto byTsa = AddTimestamp(sig, "tsa", "tsa-chain", 1577836799);
  auto byCodeSigner = AddTimestamp(sig, "leaf", "leaf-chain", 1577836799);
  ASSERT_FALSE(byTsa.empty());
  ASSERT_FALSE(byCodeSigner.empty());
  UINTN time = 0;
  ASSERT_EQ(Request(byTsa, Certificate("root"), digest, SIG_REQUEST_VERIFY_DBT, &time), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint32_t>(time), 1577836799U);
  // Each certificate of the token signer's own chain is tried, even the leaf itself, so the
  // refusal cannot be due to a missing anchor.
  for (const char *anchor : {"root", "intermediate", "leaf"}) {
    EXPECT_TRUE(EFI_ERROR(Request(byCodeSigner, Certificate(anchor), digest, SIG_REQUEST_VERIFY_DBT))) << anchor;
  }
}

TEST_F(SignatureServicesTest, NoTimestampNoDbtMatch) {
  // The anchor is the one that verifies the timestamped images, so the missing timestamp is the
  // only reason to fail.
  EXPECT_TRUE(EFI_ERROR(Request(SignatureOf("signed/driver-sha256.efi"), Certificate("tsa"),
                                DigestOf("signed/driver-sha256.efi"), SIG_REQUEST_VERIFY_DBT)));
}

// ---- Certificate lists ----

TEST_F(SignatureServicesTest, CertificateListsDescribeTheSignerChain) {
  auto sig = SignatureOf("signed/driver-sha256.efi");
  auto *p = services_->Protocol();
  VOID *list = nullptr;
  UINTN size = 0;
  // This request passes the signed data and makes it the current signature; the request for the
  // second list relies on that.
  ASSERT_EQ(p->ProcessSignedData(p, sig.data(), sig.size(), nullptr, 0, &list, &size, SIG_REQUEST_CERT_LIST_A,
                                 SIG_MODE_VERIFY),
            EFI_SUCCESS);
  // A list is one count byte followed by packed records of 12 bytes, so the second record starts
  // at offset 13. The certificates are copied out, which keeps the result usable after the list is
  // freed.
  auto readList = [](VOID *buffer) {
    std::vector<std::vector<uint8_t>> certs;
    auto *bytes = static_cast<const uint8_t *>(buffer);
    for (unsigned i = 0; i < bytes[0]; i++) {
      SIGNATURE_CERT_RECORD r;
      // The records start at an odd offset, so they are copied to an aligned variable rather than
      // read in place.
      std::memcpy(&r, bytes + 1 + 12 * i, 12);
      // The record holds the certificate's address as a number, not its bytes.
      auto *der = reinterpret_cast<const uint8_t *>(r.Certificate);
      certs.emplace_back(der, der + r.CertificateSize);
    }
    return certs;
  };
  auto a = readList(list);
  // List A holds the signer alone; list B holds its issuers, from the nearest one up to the root.
  ASSERT_EQ(a.size(), 1U);
  EXPECT_EQ(a[0], Certificate("leaf"));
  // Checked while the list is still allocated, just before it is freed.
  EXPECT_TRUE(emu_->FindAllocation(list).has_value()) << "the list is pool the caller frees";
  emu_->FreePool(list);
  // No signed data is passed, so the answer comes from the signature taken up by the list A
  // request.
  ASSERT_EQ(p->ProcessSignedData(p, nullptr, 0, nullptr, 0, &list, &size, SIG_REQUEST_CERT_LIST_B, SIG_MODE_VERIFY),
            EFI_SUCCESS);
  auto b = readList(list);
  ASSERT_EQ(b.size(), 2U);
  EXPECT_EQ(b[0], Certificate("intermediate"));
  EXPECT_EQ(b[1], Certificate("root"));
  emu_->FreePool(list);
  EXPECT_EQ(p->ProcessSignedData(p, nullptr, 0, nullptr, 0, nullptr, nullptr, SIG_REQUEST_RELEASE, SIG_MODE_RELEASE),
            EFI_SUCCESS);
  // The variable still holds the address of the freed list. Clearing it lets the last check show
  // that a failed request hands out no buffer.
  list = nullptr;
  EXPECT_TRUE(EFI_ERROR(
      p->ProcessSignedData(p, nullptr, 0, nullptr, 0, &list, &size, SIG_REQUEST_CERT_LIST_B, SIG_MODE_VERIFY)));
  EXPECT_EQ(list, nullptr);
}

// ---- Malformed signed data ----

struct PemKey {
  // Both members belong to the caller, who frees them, and each is null if its file could not be
  // opened or parsed.
  EVP_PKEY *key;
  X509 *cert;
};
PemKey LoadSigner(const std::string &name) {
  PemKey k{nullptr, nullptr};
  FILE *f = fopen(FixturePath("pki/" + name + ".key").c_str(), "r");
  if (f) {
    k.key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
  }
  f = fopen(FixturePath("pki/" + name + ".pem").c_str(), "r");
  if (f) {
    k.cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
  }
  return k;
}
// Encodes without taking ownership: the caller still frees the PKCS7. A failed encoding gives an
// empty vector.
std::vector<uint8_t> Der(PKCS7 *p7) {
  unsigned char *out = nullptr;
  int n = i2d_PKCS7(p7, &out);
  std::vector<uint8_t> der(out, out + std::max(n, 0));
  OPENSSL_free(out);
  return der;
}

TEST_F(SignatureServicesTest, MalformedSignedDataNeverVerifies) {
  auto good = SignatureOf("signed/driver-sha256.efi");
  auto digest = DigestOf("signed/driver-sha256.efi");
  PemKey other = LoadSigner("other-leaf");
  ASSERT_TRUE(other.key && other.cert);

  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  // Well-formed DER, a SEQUENCE holding the INTEGER 1, but not a PKCS#7 structure. It gets past a
  // check of the outer encoding alone.
  cases.push_back({"garbage", {0x30, 0x03, 0x02, 0x01, 0x01}});
  cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)});
  cases.push_back({"empty", {}});
  // A signature with a second SignerInfo.
  {
    const unsigned char *p = good.data();
    PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(good.size()));
    ASSERT_NE(p7, nullptr);
    // The original SignerInfo is still there and belongs to a real chain, so services that looked
    // only at the first one would accept this. A decoded copy is changed, which leaves the good
    // blob as it was.
    ASSERT_NE(PKCS7_add_signature(p7, other.cert, other.key, EVP_sha256()), nullptr);
    cases.push_back({"two SignerInfos", Der(p7)});
    PKCS7_free(p7);
  }
  // S/MIME signatures: plain data content, attached and detached.
  std::vector<uint8_t> data(64, 0x42);
  // PKCS7_BINARY keeps the data from being converted to text line endings, and PKCS7_DETACHED
  // leaves the content out of the result.
  for (int flags : {PKCS7_BINARY, PKCS7_BINARY | PKCS7_DETACHED}) {
    BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    PKCS7 *p7 = PKCS7_sign(other.cert, other.key, nullptr, in, flags);
    ASSERT_NE(p7, nullptr);
    cases.push_back({flags & PKCS7_DETACHED ? "no content" : "data content type", Der(p7)});
    PKCS7_free(p7);
    BIO_free(in);
  }
  // The key and certificate can go now, because the cases hold encoded bytes and no OpenSSL
  // objects.
  EVP_PKEY_free(other.key);
  X509_free(other.cert);

  for (const auto &[what, sig] : cases) {
    EFI_STATUS status;
    // The index is ignored; what counts is that even this request, which verifies nothing, refuses
    // the data.
    Algorithm(sig, &status);
    EXPECT_TRUE(EFI_ERROR(status)) << what;
    // The anchors include the certificate that signed the S/MIME forms and the root of the
    // original signer, so a form accepted by mistake would find an anchor to verify under.
    for (const char *anchor : {"other-leaf", "unrelated", "root"}) {
      for (UINT8 request : {SIG_REQUEST_VERIFY_DB, SIG_REQUEST_VERIFY_DBX, SIG_REQUEST_VERIFY_DBT}) {
        EXPECT_TRUE(EFI_ERROR(Request(sig, Certificate(anchor), digest, request)))
            << what << " request " << int(request) << " anchor " << anchor;
      }
    }
  }
}

}  // namespace
}  // namespace isvtest

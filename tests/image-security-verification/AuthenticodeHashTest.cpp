// The Authenticode digest: equal to what the outside tools calculate for real and odd images,
// the 27-region limit, and the failures of images the digest cannot cover.
#include <cstring>
#include <openssl/evp.h>

#include "tests/fixtures/images/ImageBuilder.h"
#include "tests/image-security-verification/VerificationFixture.h"

namespace isvtest {
namespace {

using fixtures::BuildImage;
using fixtures::ImageSpec;
using fixtures::SectionsImage;

// Feeds images to Digest from the fixture base class and checks the bytes and the success flag it
// returns. Fixture files are mostly compared with what pesign or osslsigncode calculates; built
// images are hashed again by hand with OpenSSL or just tested for acceptance or refusal. The later
// tests pass a certificate's signed data to HashImageForSignedData, which takes no image and
// relies on what the preceding Digest call left in ImageSecurityDxe::VerificationContext. Digest
// therefore has to succeed first there, and results are read from that context.
class AuthenticodeHashTest : public VerificationTest {};

// The tools agree with each other on every layout but two: pesign hashes sections in header order
// (the digest takes them in file order, as osslsigncode does), and osslsigncode treats two sections
// sharing raw data differently from pesign and the digest (which hashes the shared data twice).
enum Oracles { BOTH, OSSLSIGNCODE_ONLY, PESIGN_ONLY };

struct OracleCase {
  const char *file;
  // Gates the osslsigncode comparison: an unsigned image is compared with pesign alone, even where
  // the row says BOTH. An unsigned OSSLSIGNCODE_ONLY row would compare nothing and still pass.
  bool signedImage;
  Oracles oracles;
};

const OracleCase kOracleCases[] = {
    {"signed/driver-unsigned.efi", false, BOTH},
    {"signed/app-unsigned.efi", false, BOTH},
    {"signed/driver-sha256.efi", true, BOTH},
    {"signed/driver-ts-before.efi", true, BOTH},
    {"signed/driver-nested.efi", true, BOTH},
    {"signed/app-sha256.efi", true, BOTH},
    {"images/pe32plus-basic.efi", false, BOTH},
    {"images/pe32-basic.efi", false, BOTH},
    {"images/equal-pointer.efi", false, PESIGN_ONLY},
    {"images/zero-raw.efi", false, BOTH},
    {"images/sections-24.efi", false, BOTH},
    {"images/trailing-data.efi", false, BOTH},
    {"signed/out-of-order-signed.efi", true, OSSLSIGNCODE_ONLY},
    {"signed/sections-24-signed.efi", true, BOTH},
    {"signed/pe32-basic-signed.efi", true, BOTH},
    {"signed/trailing-data-signed.efi", true, BOTH},
    {"signed/trailing-odd-signed.efi", true, BOTH},
    {"signed/zero-raw-signed.efi", true, BOTH},
    {"signed/equal-pointer-signed.efi", true, PESIGN_ONLY},
};

class DigestOracleTest : public VerificationTest, public ::testing::WithParamInterface<OracleCase> {};

TEST_P(DigestOracleTest, Sha256EqualsTheOutsideTools) {
  const OracleCase &c = GetParam();
  auto image = LoadFixture(c.file);
  ASSERT_FALSE(image.empty());
  ComputedDigest d = Digest(image, HASH_ALGORITHM_SHA256);
  ASSERT_TRUE(d.ok) << c.file;
  if (c.oracles != OSSLSIGNCODE_ONLY) {
    EXPECT_EQ(Hex(d.digest), PesignDigest(FixturePath(c.file))) << c.file;
  }
  if (c.signedImage && c.oracles != PESIGN_ONLY) {
    EXPECT_EQ(Hex(d.digest), OsslsigncodeDigest(FixturePath(c.file))) << c.file;
  }
}

// googletest wants unique parameter names of letters, digits and underscores.
// signed/driver-sha256.efi becomes signeddriversha256efi, so two paths that differ in punctuation
// alone would collide.
INSTANTIATE_TEST_SUITE_P(Images, DigestOracleTest, ::testing::ValuesIn(kOracleCases), [](const auto &info) {
  std::string name;
  for (const char *p = info.param.file; *p; p++) {
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
  }
  return name;
});

// The digest each signature names, computed with that algorithm, matches what osslsigncode calculates.
TEST_F(AuthenticodeHashTest, EveryAlgorithmEqualsOsslsigncode) {
  const struct {
    const char *file;
    UINT32 algorithm;
    size_t size;
  } cases[] = {{"signed/driver-sha1.efi", HASH_ALGORITHM_SHA1, 20},
               {"signed/driver-sha256.efi", HASH_ALGORITHM_SHA256, 32},
               {"signed/driver-sha384.efi", HASH_ALGORITHM_SHA384, 48},
               {"signed/driver-sha512.efi", HASH_ALGORITHM_SHA512, 64}};
  for (const auto &c : cases) {
    auto image = LoadFixture(c.file);
    ASSERT_FALSE(image.empty());
    ComputedDigest d = Digest(image, c.algorithm);
    ASSERT_TRUE(d.ok) << c.file;
    EXPECT_EQ(d.digest.size(), c.size);
    EXPECT_EQ(Hex(d.digest), OsslsigncodeDigest(FixturePath(c.file))) << c.file;
  }
}

// The headers give three regions, because the checksum and the security entry are cut out of them,
// and 3 + 24 sections = 27. The certificate table adds none, so the signed image still fits.
TEST_F(AuthenticodeHashTest, Sections24FillExactly27Regions) {
  auto image = LoadFixture("signed/sections-24-signed.efi");
  ASSERT_FALSE(image.empty());
  EXPECT_TRUE(Digest(image, HASH_ALGORITHM_SHA256).ok);
  // One byte past the certificate table makes a 28th (trailing) region.
  image.push_back(0);
  EXPECT_FALSE(Digest(image, HASH_ALGORITHM_SHA256).ok);
}

TEST_F(AuthenticodeHashTest, Sections25AreMoreThanOneDigestTakes) {
  EXPECT_TRUE(Digest(BuildImage(SectionsImage(24)), HASH_ALGORITHM_SHA256).ok);
  EXPECT_FALSE(Digest(BuildImage(SectionsImage(25)), HASH_ALGORITHM_SHA256).ok);
}

// The security entry is directory 4 counting from 0, so four directories end just before it. The
// headers are then cut at the checksum alone, and 2 + 25 = 27 regions fit where 3 + 25 = 28 do
// not.
TEST_F(AuthenticodeHashTest, FourDirectoriesMakeOneHeaderRegionLess) {
  ImageSpec spec = SectionsImage(25);
  spec.numberOfRvaAndSizes = 4;
  EXPECT_TRUE(Digest(BuildImage(spec), HASH_ALGORITHM_SHA256).ok) << "2 header regions + 25 sections";
}

// The digest of the sections follows file order, whatever the order of the headers.
TEST_F(AuthenticodeHashTest, SectionsAreHashedInFileOrder) {
  ImageSpec listed = SectionsImage(3);
  listed.sections[0].pointerToRawData = 0x600;
  listed.sections[1].pointerToRawData = 0x200;
  listed.sections[2].pointerToRawData = 0x400;
  auto image = BuildImage(listed);
  ComputedDigest d = Digest(image, HASH_ALGORITHM_SHA256);
  ASSERT_TRUE(d.ok);
  // Hash by hand: headers without checksum and security entry, then raw data 0x200.., 0x400.., 0x600..
  const uint32_t nt = fixtures::NtHeadersOffset(image);
  const uint32_t headers = 0x200;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The checksum lies 64 bytes into the optional header, behind the 4-byte signature and the
  // 20-byte file header: 4 + 20 + 64 = 88. Its 4 bytes are skipped, so hashing resumes at 92.
  EVP_DigestUpdate(ctx, image.data(), nt + 88);
  // In PE32+ the directories start 112 bytes into the optional header, at 8 bytes each, so the
  // security entry is at 24 + 112 + 4 * 8 = 168 and ends at 176. PE32 would need other offsets.
  EVP_DigestUpdate(ctx, image.data() + nt + 92, 168 - 92);
  EVP_DigestUpdate(ctx, image.data() + nt + 176, headers - (nt + 176));
  EVP_DigestUpdate(ctx, image.data() + 0x200, 0x600);
  uint8_t expected[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, expected, &length);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(Hex(d.digest), Hex(expected, 32));
}

TEST_F(AuthenticodeHashTest, SectionsSharingTheirRawDataKeepTheirHeaderOrder) {
  // Two headers point at the same raw data, the first with less of it than the second.
  ImageSpec shared = SectionsImage(2);
  shared.sections[0].rawSize = 0x200;
  shared.sections[1].rawSize = 0x400;
  shared.sections[1].pointerToRawData = 0x200;
  shared.trailing = std::vector<uint8_t>(0x600, 0x11);
  auto image = BuildImage(shared);
  // Guards the unsigned subtraction image.size() - 0x800 below, which would wrap to a huge length
  // on a shorter image.
  ASSERT_GE(image.size(), 0x800U);
  // The two halves of the shared data must differ, or a swapped section order would hash the same
  // bytes. i * 7 alone repeats after 256 bytes; adding i >> 8 makes byte 0x200 a 2 and byte 0x400
  // a 4.
  for (size_t i = 0x200; i < 0x600; i++) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  ComputedDigest d = Digest(image, HASH_ALGORITHM_SHA256);
  ASSERT_TRUE(d.ok);
  const uint32_t nt = fixtures::NtHeadersOffset(image);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, image.data(), nt + 88);
  EVP_DigestUpdate(ctx, image.data() + nt + 92, 168 - 92);
  EVP_DigestUpdate(ctx, image.data() + nt + 176, 0x200 - (nt + 176));
  EVP_DigestUpdate(ctx, image.data() + 0x200, 0x200);  // the first header's data
  EVP_DigestUpdate(ctx, image.data() + 0x200, 0x400);  // then the second's
  // 0x200 of headers + 0x200 + 0x400 = 0x800. The sum counts the shared data twice, so it lies
  // past 0x600, where the sections end in the file, and bytes 0x600 to 0x7FF are in no region.
  EVP_DigestUpdate(ctx, image.data() + 0x800, image.size() - 0x800);  // after headers and both sections' sizes
  uint8_t expected[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, expected, &length);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(Hex(d.digest), Hex(expected, 32));
}

TEST_F(AuthenticodeHashTest, CertificateTableAtTheEndAddsNoRegion) {
  auto signedImage = LoadFixture("signed/trailing-data-signed.efi");
  auto unsignedImage = LoadFixture("images/trailing-data.efi");
  ASSERT_FALSE(signedImage.empty());
  ComputedDigest a = Digest(signedImage, HASH_ALGORITHM_SHA256);
  ComputedDigest b = Digest(unsignedImage, HASH_ALGORITHM_SHA256);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.digest, b.digest);
}

TEST_F(AuthenticodeHashTest, CertificateTableLargerThanTheTrailingDataFails) {
  auto image = BuildImage(SectionsImage(2));
  fixtures::AttachCertificateTable(image, {fixtures::WinCertificatePkcs(std::vector<uint8_t>(64, 1))});
  // Claim a table reaching before the end of the last section.
  const uint32_t entry = fixtures::SecurityDirectoryOffset(image);
  uint32_t size;
  std::memcpy(&size, image.data() + entry + 4, 4);
  // Growing the size and lowering the offset by the same 0x10 keeps the end of the table where it
  // was, so the overlap with the last section is what the digest has to refuse.
  size += 0x10;
  std::memcpy(image.data() + entry + 4, &size, 4);
  uint32_t at;
  std::memcpy(&at, image.data() + entry, 4);
  at -= 0x10;
  std::memcpy(image.data() + entry, &at, 4);
  EXPECT_FALSE(Digest(image, HASH_ALGORITHM_SHA256).ok);
}

TEST_F(AuthenticodeHashTest, UnknownIndexFailsAndEveryFailureNamesTheIndex) {
  auto image = BuildImage(SectionsImage(2));
  ComputedDigest d = Digest(image, 4);
  EXPECT_FALSE(d.ok);
  d = Digest(BuildImage(SectionsImage(25)), HASH_ALGORITHM_SHA384);
  EXPECT_FALSE(d.ok);
  // The image is refused for its 28 regions, yet the context must still name the requested
  // algorithm and its 48-byte size, so a failure path may not clear or skip these two fields.
  const auto &c = ImageSecurityDxe::VerificationContext;
  EXPECT_EQ(c.CurrentAlgorithm, HASH_ALGORITHM_SHA384);
  EXPECT_EQ(c.DigestSize, 48U);
}

TEST_F(AuthenticodeHashTest, Md5SignatureIsUnsupported) {
  auto image = LoadFixture("signed/driver-md5.efi");
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(Digest(image, HASH_ALGORITHM_SHA256).ok);  // prepares the context
  auto certs = fixtures::CertificatesOf(image);
  ASSERT_EQ(certs.size(), 1U);
  // A certificate starts with the 8-byte WIN_CERTIFICATE header (length, revision, type) and the
  // signed data follows, so pointer and size both move by 8.
  EXPECT_EQ(ImageSecurityDxe::HashImageForSignedData(certs[0].data() + 8, certs[0].size() - 8), EFI_UNSUPPORTED);
}

TEST_F(AuthenticodeHashTest, SignedDataNamesTheDigestToCompute) {
  const struct {
    const char *file;
    UINT32 algorithm;
  } cases[] = {{"signed/driver-sha1.efi", HASH_ALGORITHM_SHA1},
               {"signed/driver-sha384.efi", HASH_ALGORITHM_SHA384},
               {"signed/driver-sha512.efi", HASH_ALGORITHM_SHA512}};
  for (const auto &c : cases) {
    auto image = LoadFixture(c.file);
    // SHA-256 is in none of the cases, so the context starts on another algorithm. A
    // HashImageForSignedData that returned success without switching would fail the
    // CurrentAlgorithm check.
    ASSERT_TRUE(Digest(image, HASH_ALGORITHM_SHA256).ok);
    auto certs = fixtures::CertificatesOf(image);
    ASSERT_EQ(certs.size(), 1U);
    EXPECT_EQ(ImageSecurityDxe::HashImageForSignedData(certs[0].data() + 8, certs[0].size() - 8), EFI_SUCCESS);
    EXPECT_EQ(ImageSecurityDxe::VerificationContext.CurrentAlgorithm, c.algorithm) << c.file;
    EXPECT_EQ(Hex(ImageSecurityDxe::VerificationContext.Digest, ImageSecurityDxe::VerificationContext.DigestSize),
              OsslsigncodeDigest(FixturePath(c.file)));
  }
}

TEST_F(AuthenticodeHashTest, MalformedSignedDataFailsWithoutDigest) {
  ASSERT_TRUE(Digest(BuildImage(SectionsImage(2)), HASH_ALGORITHM_SHA256).ok);
  std::vector<uint8_t> garbage = {0x30, 0x82, 0x01, 0x00, 0x06, 0x09};
  // The Digest call above succeeded, so the context is ready and the error has to come from these
  // bytes. Any error status is accepted.
  EXPECT_TRUE(EFI_ERROR(ImageSecurityDxe::HashImageForSignedData(garbage.data(), garbage.size())));
}

}  // namespace
}  // namespace isvtest

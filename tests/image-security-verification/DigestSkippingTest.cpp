// Enforcing mode computes an image digest only when a list could match it or when it is the one
// recorded. The handler run both ways (every digest computed, digests skipped) must leave the same
// status, the same image execution information table and the same authority table, byte for byte,
// over a table of images and db/dbx contents; and skipping must save the passes it promises.
#include <cstring>
#include <map>

#include "Guid/ImageAuthorityTable.h"
#include "tests/image-security-verification/VerificationFixture.h"

namespace isvtest {
namespace {

using namespace emu::siglist;

// What one way left behind: every status, the raw execution table and the raw authority table.
struct Outcome {
  std::vector<EFI_STATUS> statuses;
  std::vector<uint8_t> executionTable;
  std::vector<uint8_t> authorityTable;
  uint64_t hashes = 0;
};

// Database contents by token: "root" the test root CA, "inter" the intermediate CA, "unrelated"
// a certificate no image is signed under, "dNNN" a list of that SHA type whose middle entry is
// the target image's digest, "oNNN" a list of that type that matches nothing.
struct Case {
  const char *target;
  std::vector<std::string> db, dbx;
  uint8_t secureBoot = 1;
  int auditMode = -1;
};

const char *const kImages[] = {"signed/driver-sha256.efi", "signed/driver-sha512.efi", "signed/driver-unsigned.efi",
                               "signed/driver-other.efi", "signed/trailing-odd-signed.efi"};

class DigestSkippingTest : public VerificationTest {
 protected:
  std::vector<uint8_t> Contents(const std::vector<std::string> &tokens, const std::vector<uint8_t> &target) {
    static const std::map<std::string, std::pair<EFI_GUID, UINT32>> kTypes = {
        {"256", {kCertSha256Guid, HASH_ALGORITHM_SHA256}},
        {"384", {kCertSha384Guid, HASH_ALGORITHM_SHA384}},
        {"512", {kCertSha512Guid, HASH_ALGORITHM_SHA512}}};
    std::vector<std::vector<uint8_t>> lists;
    for (const std::string &t : tokens) {
      if (t == "root" || t == "inter" || t == "unrelated") {
        lists.push_back(X509List({Certificate(t == "inter" ? "intermediate" : t)}));
        continue;
      }
      const auto &[type, algorithm] = kTypes.at(t.substr(1));
      const size_t size = t.substr(1) == "256" ? 32 : t.substr(1) == "384" ? 48 : 64;
      std::vector<std::vector<uint8_t>> digests = {std::vector<uint8_t>(size, 0xA5), std::vector<uint8_t>(size, 0x5A)};
      if (t[0] == 'd') {
        ComputedDigest digest = Digest(target, algorithm);
        EXPECT_TRUE(digest.ok) << t;
        digests.insert(digests.begin() + 1, digest.digest);
      }
      lists.push_back(DigestList(type, digests));
    }
    return Concat(lists);
  }

  std::vector<uint8_t> Table(const EFI_GUID &guid, bool execution) {
    auto *table = static_cast<const uint8_t *>(emu_->FindConfigurationTable(guid));
    if (table == nullptr) return {};
    if (!execution) return std::vector<uint8_t>(table, table + sizeof(IMAGE_AUTHORITY_TABLE));
    UINTN count;
    std::memcpy(&count, table, sizeof(count));
    size_t size = sizeof(UINTN);
    for (UINTN i = 0; i < count; i++) {
      uint32_t infoSize;
      std::memcpy(&infoSize, table + size + 4, 4);
      size += infoSize;
    }
    return std::vector<uint8_t>(table, table + size);
  }

  // A fresh platform with the case's variables, every image verified once in order.
  Outcome Run(const Case &c, bool everyDigest) {
    TearDown();
    SetUp();
    const std::vector<uint8_t> target = LoadFixture(c.target);
    SetSecureBoot(c.secureBoot);
    if (c.auditMode >= 0) SetAuditMode(static_cast<uint8_t>(c.auditMode));
    if (!c.db.empty()) SetDatabase(u"db", Contents(c.db, target));
    if (!c.dbx.empty()) SetDatabase(u"dbx", Contents(c.dbx, target));
    Start();
    ImageSecurityDxe::SetEveryDigestComputed(everyDigest ? TRUE : FALSE);
    Outcome o;
    const uint64_t before = services_->HashRegionsCalls();
    int index = 0;
    for (const char *image : kImages) {
      const std::u16string file = u"\\IMAGE" + std::u16string(1, static_cast<char16_t>(u'0' + index++)) + u".EFI";
      o.statuses.push_back(Verify(LoadFixture(image), RemovablePath(file)));
    }
    o.hashes = services_->HashRegionsCalls() - before;
    const EFI_GUID authority = IMAGE_AUTHORITY_TABLE_GUID;
    o.executionTable = Table(kImageSecurityDatabaseGuid, true);
    o.authorityTable = Table(authority, false);
    return o;
  }

  const std::vector<uint8_t> &driver() {
    static const std::vector<uint8_t> image = LoadFixture("signed/driver-unsigned.efi");
    return image;
  }
};

TEST_F(DigestSkippingTest, SkippedDigestsLeaveEveryDecisionAndTableAsComputingAllThree) {
  const std::vector<std::vector<std::string>> dbxs = {
      {},
      {"o256", "unrelated"},                  // as operating system vendors ship it
      {"unrelated", "d256"},                  // denial after the first digest
      {"o256", "d384"},                       // after the second
      {"d512", "o256"},                       // after the third
      {"o256", "o384", "o512"},               // every type, nothing matches
      {"o512"},
      {"inter"},                              // a certificate of the signer's chain
  };
  const std::vector<std::vector<std::string>> dbs = {
      {}, {"root"}, {"d256"}, {"o256", "d384"}, {"d512"}, {"unrelated", "o384", "d512"}, {"root", "d384"},
  };
  std::vector<Case> cases;
  for (const char *target : {"signed/driver-sha256.efi", "signed/driver-unsigned.efi", "signed/trailing-odd-signed.efi"}) {
    for (const auto &dbx : dbxs) {
      for (const auto &db : dbs) cases.push_back({target, db, dbx});
    }
  }
  // Enforcing with Secure Boot off but AuditMode 2; audit mode itself computes all three anyway.
  cases.push_back({"signed/driver-unsigned.efi", {"d512"}, {"o256"}, 0, 2});
  cases.push_back({"signed/driver-sha256.efi", {"root"}, {"o256", "d384"}, 0, 1});
  cases.push_back({"signed/driver-unsigned.efi", {"d256"}, {}, 1, 1});

  uint64_t skipping = 0, every = 0;
  for (const Case &c : cases) {
    std::string name = std::string(c.target) + " db{";
    for (const auto &t : c.db) name += t + " ";
    name += "} dbx{";
    for (const auto &t : c.dbx) name += t + " ";
    name += "} SecureBoot " + std::to_string(c.secureBoot) + " AuditMode " + std::to_string(c.auditMode);
    const Outcome all = Run(c, true);
    const Outcome lazy = Run(c, false);
    EXPECT_EQ(lazy.statuses, all.statuses) << name;
    EXPECT_EQ(lazy.executionTable, all.executionTable) << name;
    EXPECT_EQ(lazy.authorityTable, all.authorityTable) << name;
    EXPECT_LE(lazy.hashes, all.hashes) << name;
    if (c.auditMode == 1) EXPECT_EQ(lazy.hashes, all.hashes) << name << ": audit mode computes every digest";
    skipping += lazy.hashes;
    every += all.hashes;
  }
  EXPECT_LT(skipping, every) << "some digests are skipped";
}

TEST_F(DigestSkippingTest, OneDigestForADbSignedImageUnderAVendorStyleDbx) {
  Case c{"signed/driver-sha256.efi", {"root"}, {"o256", "unrelated"}};
  TearDown();
  SetUp();
  SetSecureBoot(1);
  const auto image = LoadFixture(c.target);
  SetDatabase(u"db", Contents(c.db, image));
  SetDatabase(u"dbx", Contents(c.dbx, image));
  Start();
  uint64_t before = services_->HashRegionsCalls();
  EXPECT_EQ(Verify(image, RemovablePath()), EFI_SUCCESS);
  EXPECT_EQ(services_->HashRegionsCalls() - before, 1U) << "the signature's SHA-256 digest serves dbx as well";

  // A SHA-512 list in dbx asks for that digest too, but never for SHA-384.
  SetDatabase(u"dbx", Contents({"o256", "o512"}, image));
  before = services_->HashRegionsCalls();
  EXPECT_EQ(Verify(image, RemovablePath(u"\\B.EFI")), EFI_SUCCESS);
  EXPECT_EQ(services_->HashRegionsCalls() - before, 2U);

  // db lists of digest types are not asked once a signature allowed the image.
  SetDatabase(u"db", Concat({Contents({"root", "o384"}, image)}));
  SetDatabase(u"dbx", Contents({"o256"}, image));
  before = services_->HashRegionsCalls();
  EXPECT_EQ(Verify(image, RemovablePath(u"\\E.EFI")), EFI_SUCCESS);
  EXPECT_EQ(services_->HashRegionsCalls() - before, 1U);

  // An unsigned image whose SHA-256 digest is in db needs only that one while dbx holds no other type.
  SetDatabase(u"db", Contents({"d256"}, driver()));
  SetDatabase(u"dbx", Contents({"o256"}, driver()));
  before = services_->HashRegionsCalls();
  EXPECT_EQ(Verify(driver(), RemovablePath(u"\\C.EFI")), EFI_SUCCESS);
  EXPECT_EQ(services_->HashRegionsCalls() - before, 1U);

  // Denied with nothing found: the SHA-512 digest is computed because the Record step shows it.
  SetDatabase(u"db", Contents({"o384"}, driver()));
  before = services_->HashRegionsCalls();
  EXPECT_EQ(Verify(driver(), RemovablePath(u"\\D.EFI")), EFI_ACCESS_DENIED);
  EXPECT_EQ(services_->HashRegionsCalls() - before, 3U) << "SHA-256 for dbx, SHA-384 for db, SHA-512 for the entry";
  auto entries = ExecutionInfo();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(Decode(entries.back().SignatureList)[0].entries[0].data, Digest(driver(), HASH_ALGORITHM_SHA512).digest);
}

TEST_F(DigestSkippingTest, UnreadableOrBrokenDatabasesStillAskForEveryDigestTheyCouldHold) {
  SetSecureBoot(1);
  const auto image = driver();
  // A list that does not hold together makes the whole variable unreadable: every digest is
  // asked for (and db, unreadable, finds none), even the SHA-384 one of the list behind it.
  auto broken = Contents({"o256"}, image);
  broken[16] = 0xFF;  // SignatureListSize beyond the data
  broken[17] = 0xFF;
  auto behind = Concat({broken, Contents({"d384"}, image)});
  SetDatabase(u"db", behind);
  Start();
  uint64_t before = services_->HashRegionsCalls();
  EXPECT_EQ(Verify(image, RemovablePath()), EFI_ACCESS_DENIED);
  EXPECT_EQ(services_->HashRegionsCalls() - before, 3U) << "SHA-256, SHA-384 and SHA-512";
  EXPECT_EQ(ImageSecurityDxe::DigestTypesInDatabase(u"db"), DIGEST_TYPES_ALL);
  SetDatabase(u"db", Concat({Contents({"o384"}, image), Contents({"d512", "o256"}, image)}));
  EXPECT_EQ(ImageSecurityDxe::DigestTypesInDatabase(u"db"),
            (1U << HASH_ALGORITHM_SHA256) | (1U << HASH_ALGORITHM_SHA384) | (1U << HASH_ALGORITHM_SHA512));
  SetDatabase(u"db", Contents({"unrelated", "o384"}, image));
  EXPECT_EQ(ImageSecurityDxe::DigestTypesInDatabase(u"db"), 1U << HASH_ALGORITHM_SHA384);
  EXPECT_EQ(ImageSecurityDxe::DigestTypesInDatabase(u"dbx"), 0U) << "absent";

  // A dbx that cannot be read forbids every digest, so the first is computed and recorded.
  SetDatabase(u"dbx", Contents({"o256"}, image));
  emu_->FailVariableRead(u"dbx", EFI_DEVICE_ERROR);
  EXPECT_EQ(ImageSecurityDxe::DigestTypesInDatabase(u"dbx"), DIGEST_TYPES_ALL);
  EXPECT_EQ(Verify(image, RemovablePath(u"\\B.EFI")), EFI_ACCESS_DENIED);
  auto entries = ExecutionInfo();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Action, 4U);
  EXPECT_EQ(Decode(entries.back().SignatureList)[0].entries[0].data, Digest(image, HASH_ALGORITHM_SHA256).digest);
}

}  // namespace
}  // namespace isvtest

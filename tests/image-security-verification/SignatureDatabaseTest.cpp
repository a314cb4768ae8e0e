// The signature database searches: list walks, digest and certificate entries, revocations with
// a time lifted by a dbt timestamp, unreadable variables, and EfiTimeToSeconds.
#include <cstring>
#include <ctime>

#include "emulator/components/signature-services/Authenticode.h"
#include "tests/fixtures/images/ImageBuilder.h"
#include "tests/image-security-verification/SignedDataEdits.h"
#include "tests/image-security-verification/VerificationFixture.h"

namespace isvtest {
namespace {

using namespace emu::siglist;
using ImageSecurityDxe::IsImageDigestInDatabase;
using ImageSecurityDxe::IsSignedDataInDatabase;
using ImageSecurityDxe::VerificationContext;

// The searches take only a database name and read the image digest from the global
// VerificationContext, so each test calls Prepare before it searches; calling it again replaces
// the digest for the searches that follow.
class SignatureDatabaseTest : public VerificationTest {
 protected:
  // Prepares the verification context for the image's SHA-256 digest; returns its first signature.
  std::vector<uint8_t> Prepare(const std::string &file, UINT32 algorithm = HASH_ALGORITHM_SHA256) {
    // The image is kept because SigningTimeBefore1970NeverPredatesARevocation takes its signature
    // from here again to build timestamped copies.
    image_ = LoadFixture(file);
    // This is EXPECT rather than ASSERT because a fatal googletest assertion can only stand in a
    // function that returns void.
    EXPECT_TRUE(Digest(image_, algorithm).ok) << file;
    auto certs = fixtures::CertificatesOf(image_);
    // The first 8 bytes are the WIN_CERTIFICATE header (length, revision, type); what follows is
    // the PKCS#7 blob. An unsigned image gives an empty vector, which suits tests that search by
    // digest alone.
    return certs.empty() ? std::vector<uint8_t>() : std::vector<uint8_t>(certs[0].begin() + 8, certs[0].end());
  }
  std::vector<uint8_t> CurrentDigest() {
    // The copy follows DigestSize, so it holds 20 bytes after a SHA-1 Prepare and 32 after a
    // SHA-256 one, and it stays valid when Prepare runs again.
    return std::vector<uint8_t>(VerificationContext.Digest, VerificationContext.Digest + VerificationContext.DigestSize);
  }
  bool SignedIn(const std::vector<uint8_t> &sig, const char16_t *name, UINT8 request) {
    // What true means depends on the request: allowed for db, forbidden for dbx, timestamp
    // verified for dbt.
    return IsSignedDataInDatabase(sig.data(), sig.size(), name, request);
  }
  std::vector<uint8_t> TbsSha256(const char *name) {
    auto cert = emu::authenticode::ParseCertificate(Certificate(name));
    // The 32 selects SHA-256 over the certificate's to-be-signed part, the form that
    // kCertX509Sha256Guid entries hold, rather than a hash of the whole certificate.
    return *emu::authenticode::TbsHash(cert.get(), 32);
  }
  std::vector<uint8_t> image_;
};

// ---- EfiTimeToSeconds ----

EFI_TIME Time(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s) {
  // Value-initialising clears the nanoseconds, time zone and daylight fields too, so the six
  // arguments alone decide the result.
  EFI_TIME t{};
  t.Year = y;
  t.Month = mo;
  t.Day = d;
  t.Hour = h;
  t.Minute = mi;
  t.Second = s;
  return t;
}

UINT64 Seconds(const EFI_TIME &t, EFI_STATUS *status = nullptr) {
  // The start value is a marker: a conversion that refused a time without writing its output would
  // give back 12345, not the 0 the tests expect.
  UINT64 seconds = 12345;
  EFI_STATUS s = ImageSecurityDxe::EfiTimeToSeconds(&t, &seconds);
  if (status) *status = s;
  return seconds;
}

TEST(EfiTimeToSecondsTest, EpochIsZero) { EXPECT_EQ(Seconds(Time(1970, 1, 1, 0, 0, 0)), 0U); }

TEST(EfiTimeToSecondsTest, LeapYearsFollowTheGregorianRule) {
  // 2000 is a leap year (divisible by 400), 2100 is not (divisible by 100).
  EXPECT_EQ(Seconds(Time(2000, 3, 1, 0, 0, 0)) - Seconds(Time(2000, 2, 29, 23, 59, 59)), 1U);
  // 2100 has no 29 February, so the second after 28 February 23:59:59 is already 1 March.
  EXPECT_EQ(Seconds(Time(2100, 3, 1, 0, 0, 0)) - Seconds(Time(2100, 2, 28, 23, 59, 59)), 1U);
  // From 28 February to 1 March 2024 both the 28th and the 29th pass, hence 172800 seconds.
  EXPECT_EQ(Seconds(Time(2024, 3, 1, 0, 0, 0)) - Seconds(Time(2024, 2, 28, 0, 0, 0)), 2 * 86400U);
}

TEST(EfiTimeToSecondsTest, RefusesInvalidFieldsAndClearsTheResult) {
  // Each time breaks one limit: a year before 1970, month 0 or 13, day 0 or 32, hour 24, minute
  // 60, second 61. The last second of 1969 is the nearest miss, since it would be -1 and has no
  // unsigned value.
  const EFI_TIME bad[] = {Time(1900, 1, 1, 0, 0, 0), Time(1969, 12, 31, 23, 59, 59), Time(2020, 13, 1, 0, 0, 0),
                          Time(2020, 0, 1, 0, 0, 0),  Time(2020, 1, 0, 0, 0, 0),        Time(2020, 1, 32, 0, 0, 0),
                          Time(2020, 1, 1, 24, 0, 0), Time(2020, 1, 1, 0, 60, 0),       Time(2020, 1, 1, 0, 0, 61)};
  for (const EFI_TIME &t : bad) {
    EFI_STATUS status;
    EXPECT_EQ(Seconds(t, &status), 0U);
    EXPECT_EQ(status, EFI_INVALID_PARAMETER) << t.Year << "-" << int(t.Month) << "-" << int(t.Day);
  }
  EFI_STATUS status;
  // Second 60 is the upper limit and carries over: 00:00:60 gives the same count as 00:01:00.
  EXPECT_EQ(Seconds(Time(2020, 1, 1, 0, 0, 60), &status), Seconds(Time(2020, 1, 1, 0, 1, 0)));
  EXPECT_EQ(status, EFI_SUCCESS) << "a leap second is a valid time";
  // The day is not checked against the month's length.
  EXPECT_EQ(Seconds(Time(2021, 2, 31, 0, 0, 0), &status), Seconds(Time(2021, 3, 3, 0, 0, 0)));
  EXPECT_EQ(status, EFI_SUCCESS);
}

TEST(EfiTimeToSecondsTest, EveryValidTimeIsPosixTime) {
  // The range takes in 2000, a leap year by the 400 rule, and 2100, a common year by the 100 rule,
  // so a slip in either shifts all later dates.
  for (uint16_t year = 1970; year <= 2150; year++) {
    for (uint8_t month = 1; month <= 12; month++) {
      static const uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      uint8_t days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
      // Steps of three from 1 end on day 28 in months of 28 to 30 days and on 31 in the long ones,
      // so 29 February is left to the leap year test above.
      for (uint8_t day = 1; day <= days; day += 3) {
        // The time of day is derived from the date to vary it without more loops, and the
        // remainders keep it in range: 1 January 1970 gets 07:14:51.
        const uint8_t hour = (day * 7) % 24, minute = (day * 13 + month) % 60, second = (year + day) % 60;
        struct tm tm {};
        // struct tm counts years from 1900 and months from 0, unlike EFI_TIME.
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        // timegm reads the fields as UTC, so the reference value does not depend on the time zone
        // of the machine that runs the test.
        ASSERT_EQ(Seconds(Time(year, month, day, hour, minute, second)), static_cast<UINT64>(timegm(&tm)))
            << year << "-" << int(month) << "-" << int(day);
      }
    }
  }
}

// ---- Digest search and list walks ----

TEST_F(SignatureDatabaseTest, FindsTheImageDigestInAnyListOfItsType) {
  Prepare("signed/driver-unsigned.efi");
  auto digest = CurrentDigest();
  // The match is the second entry of the second list, so the walk has to step over a list with
  // another entry size and then past an entry that differs.
  SetDatabase(u"db", Concat({DigestList(kCertSha384Guid, {std::vector<uint8_t>(48, 1)}),
                             DigestList(kCertSha256Guid, {std::vector<uint8_t>(32, 2), digest})}));
  EXPECT_TRUE(IsImageDigestInDatabase(u"db"));
  EXPECT_FALSE(IsImageDigestInDatabase(u"dbx"));
}

TEST_F(SignatureDatabaseTest, ListOfTheRightTypeButWrongSizeIsNotSearched) {
  Prepare("signed/driver-unsigned.efi");
  // An owner GUID of 16 bytes and a digest of 32 make 48, but the list states 56. The right digest
  // is in it, so only the size can cause the miss.
  List list{kCertSha256Guid, {}, 32 + 16 + 8, {Entry{kTestOwnerGuid, CurrentDigest()}}};
  SetDatabase(u"db", Encode(list));
  EXPECT_FALSE(IsImageDigestInDatabase(u"db"));
}

TEST_F(SignatureDatabaseTest, ListLongerThanTheDataEndsTheWalk) {
  Prepare("signed/driver-unsigned.efi");
  auto first = DigestList(kCertSha256Guid, {std::vector<uint8_t>(32, 7)});
  // The list really has 76 bytes, a 28-byte header and one 48-byte entry. Stating 1076 reaches far
  // past the 152 bytes of both lists together.
  uint32_t tooLong = static_cast<uint32_t>(first.size() + 1000);
  // SignatureListSize follows the 16-byte type GUID of the list header.
  std::memcpy(first.data() + 16, &tooLong, 4);
  SetDatabase(u"db", Concat({first, DigestList(kCertSha256Guid, {CurrentDigest()})}));
  EXPECT_FALSE(IsImageDigestInDatabase(u"db")) << "the list after the broken one is not read";
}

TEST_F(SignatureDatabaseTest, MalformedListsEndTheWalkInsideTheData) {
  Prepare("signed/driver-unsigned.efi");
  auto good = DigestList(kCertSha256Guid, {CurrentDigest()});
  // Builds a list of one digest that does not match and overwrites its three size fields, at
  // offsets 16, 20 and 24. The values 76, 0, 48 would be well formed, so each withSize case below
  // has exactly one wrong field.
  auto withSize = [&](uint32_t listSize, uint32_t headerSize, uint32_t signatureSize) {
    auto l = DigestList(kCertSha256Guid, {std::vector<uint8_t>(32, 9)});
    std::memcpy(l.data() + 16, &listSize, 4);
    std::memcpy(l.data() + 20, &headerSize, 4);
    std::memcpy(l.data() + 24, &signatureSize, 4);
    return l;
  };
  // The zero sizes matter most: a walk that used them unchecked would divide by zero when counting
  // entries, or never move on to the next list.
  const std::vector<std::vector<uint8_t>> broken = {
      withSize(76, 0, 0),            // SignatureSize 0
      withSize(76, 0, 15),           // SignatureSize below an owner GUID
      withSize(20, 0, 48),           // SignatureListSize below its header
      withSize(76, 60, 48),          // header larger than the list
      withSize(0, 0, 48),            // SignatureListSize 0
      std::vector<uint8_t>(10, 0),   // a header that does not fit
  };
  for (const auto &b : broken) {
    // The variable's data ends exactly at the broken list, so a read past it would be caught.
    SetDatabase(u"db", Concat({b, good}));
    EXPECT_FALSE(IsImageDigestInDatabase(u"db"));
    SetDatabase(u"db", b);
    EXPECT_FALSE(IsImageDigestInDatabase(u"db"));
  }
  // The control: the same list is found when it stands alone, so the misses above come from the
  // broken list before it.
  SetDatabase(u"db", good);
  EXPECT_TRUE(IsImageDigestInDatabase(u"db"));
}

TEST_F(SignatureDatabaseTest, UnreadableDbxForbidsEverythingAbsentDbxNothing) {
  Prepare("signed/driver-unsigned.efi");
  EXPECT_FALSE(IsImageDigestInDatabase(u"dbx")) << "dbx absent";
  // Both databases fail towards refusal. An unreadable dbx counts as a match and an unreadable db
  // as none, while a dbx that does not exist forbids nothing.
  emu_->FailVariableRead(u"dbx", EFI_DEVICE_ERROR);
  EXPECT_TRUE(IsImageDigestInDatabase(u"dbx"));
  auto sig = Prepare("signed/driver-sha256.efi");
  EXPECT_TRUE(SignedIn(sig, u"dbx", SIG_REQUEST_VERIFY_DBX));
  emu_->FailVariableRead(u"db", EFI_DEVICE_ERROR);
  // The db holds the matching digest, so only the failed read can explain the miss.
  SetDatabase(u"db", DigestList(kCertSha256Guid, {CurrentDigest()}));
  EXPECT_FALSE(IsImageDigestInDatabase(u"db")) << "db unreadable: not found";
}

TEST_F(SignatureDatabaseTest, DbxAllocationFailureCountsAsUnreadable) {
  Prepare("signed/driver-unsigned.efi");
  // The one entry is not the image's digest, so a true result can come only from the failed
  // allocation.
  SetDatabase(u"dbx", DigestList(kCertSha256Guid, {std::vector<uint8_t>(32, 1)}));
  // Armed last, so that the first pool allocation it counts belongs to the search and not to the
  // preparation.
  emu_->FailNthAllocation(1, emu::AllocationKind::Pool);
  EXPECT_TRUE(IsImageDigestInDatabase(u"dbx"));
}

// ---- Signed data search ----

TEST_F(SignatureDatabaseTest, DbCertificateMatchRecordsItsPlace) {
  auto sig = Prepare("signed/driver-sha256.efi");
  // The unrelated list comes first so that the recorded offset has to reach across a whole list.
  auto lists = Concat({X509List({Certificate("unrelated")}), X509List({Certificate("root")})});
  SetDatabase(u"db", lists);
  ASSERT_TRUE(SignedIn(sig, u"db", SIG_REQUEST_VERIFY_DB));
  auto decoded = Decode(lists);
  ASSERT_EQ(decoded.size(), 2U);
  EXPECT_EQ(VerificationContext.DbMatchOffset, decoded[1].entryOffsets[0]);
  EXPECT_EQ(VerificationContext.DbMatchSize, decoded[1].signatureSize);
}

TEST_F(SignatureDatabaseTest, DigestEntryMatchesSignedDataOfAtLeastSha256) {
  auto sig = Prepare("signed/driver-sha256.efi");
  SetDatabase(u"db", DigestList(kCertSha256Guid, {CurrentDigest()}));
  EXPECT_TRUE(SignedIn(sig, u"db", SIG_REQUEST_VERIFY_DB));
  // Zero can stand for no certificate because a variable starts with a list header, so no entry
  // begins there.
  EXPECT_EQ(VerificationContext.DbMatchOffset, 0U) << "a digest match names no certificate";
}

TEST_F(SignatureDatabaseTest, Sha1ListNeverMatchesSignedData) {
  auto sig = Prepare("signed/driver-sha1.efi", HASH_ALGORITHM_SHA1);
  // The entry equals the image's SHA-1 digest, so the refusal comes from the list type and not
  // from a differing value.
  SetDatabase(u"db", DigestList(kCertSha1Guid, {CurrentDigest()}));
  EXPECT_FALSE(SignedIn(sig, u"db", SIG_REQUEST_VERIFY_DB));
  EXPECT_TRUE(IsImageDigestInDatabase(u"db")) << "the image digest search does take SHA-1";
}

TEST_F(SignatureDatabaseTest, DbxCertificateForbids) {
  auto sig = Prepare("signed/driver-sha256.efi");
  // The intermediate did not sign the image itself; being in the signer's chain is enough to
  // forbid it.
  SetDatabase(u"dbx", X509List({Certificate("intermediate")}));
  EXPECT_TRUE(SignedIn(sig, u"dbx", SIG_REQUEST_VERIFY_DBX));
  SetDatabase(u"dbx", X509List({Certificate("unrelated")}));
  EXPECT_FALSE(SignedIn(sig, u"dbx", SIG_REQUEST_VERIFY_DBX));
}

// A certificate-hash revocation of the signer at 2020-01-01 00:00:00, against timestamps one
// second before and exactly at that time.
struct RevocationCase {
  const char *name;
  const char *image;
  // Without the timestamp authority in dbt the signature's timestamp is not accepted, and the
  // revocation stands.
  bool dbtHasTsa;
  // The revocation time as the EFI_TIME bytes that follow the hash in the dbx entry.
  std::vector<uint8_t> time;
  bool revoked;
};

class RevocationTest : public SignatureDatabaseTest, public ::testing::WithParamInterface<RevocationCase> {};

TEST_P(RevocationTest, DecidesByTimestamp) {
  const RevocationCase &c = GetParam();
  auto sig = Prepare(c.image);
  SetDatabase(u"dbx", CertificateHashList(TbsSha256("leaf"), c.time));
  if (c.dbtHasTsa) {
    SetDatabase(u"dbt", X509List({Certificate("tsa")}));
  }
  // The revocation holds unless a timestamp verified under dbt is strictly earlier than the
  // revocation time.
  EXPECT_EQ(SignedIn(sig, u"dbx", SIG_REQUEST_VERIFY_DBX), c.revoked) << c.name;
}

// The two images are stamped 1577836799 and 1577836800, and the revocation at 2020-01-01 is
// 1577836800, so equality still revokes. Month 13 is refused by EfiTimeToSeconds with a result of
// 0, and the epoch is 0 as well; neither lifts the revocation.
INSTANTIATE_TEST_SUITE_P(
    Cases, RevocationTest,
    ::testing::Values(
        RevocationCase{"TimestampedBefore", "signed/driver-ts-before.efi", true, EfiTime(2020, 1, 1, 0, 0, 0), false},
        RevocationCase{"TimestampedAt", "signed/driver-ts-at.efi", true, EfiTime(2020, 1, 1, 0, 0, 0), true},
        RevocationCase{"DbtEmpty", "signed/driver-ts-before.efi", false, EfiTime(2020, 1, 1, 0, 0, 0), true},
        RevocationCase{"NoTimestamp", "signed/driver-sha256.efi", true, EfiTime(2020, 1, 1, 0, 0, 0), true},
        RevocationCase{"Month13", "signed/driver-ts-before.efi", true, EfiTime(2020, 13, 1, 0, 0, 0), true},
        RevocationCase{"Epoch", "signed/driver-ts-before.efi", true, EfiTime(1970, 1, 1, 0, 0, 0), true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SignatureDatabaseTest, TimestampUnderDbtSetsTheSigningTime) {
  auto sig = Prepare("signed/driver-ts-before.efi");
  // The authority is the second entry, so a first certificate that does not verify the timestamp
  // must not end the search.
  SetDatabase(u"dbt", X509List({Certificate("unrelated"), Certificate("tsa")}));
  EXPECT_TRUE(SignedIn(sig, u"dbt", SIG_REQUEST_VERIFY_DBT));
  // This is 2019-12-31 23:59:59 UTC.
  EXPECT_EQ(VerificationContext.SigningTime, 1577836799);
}

// A dbx with one list that does not hold together is unreadable as a whole: every search of it
// forbids, and the handler denies an image db allows, whatever the list held. Lists of a type the
// driver does not know are skipped, however large their entries.
TEST_F(SignatureDatabaseTest, MisshapenDbxListForbidsEverything) {
  auto sig = Prepare("signed/driver-ts-before.efi");
  const auto revocation = [&](size_t extra) {
    auto data = TbsSha256("leaf");
    const auto time = EfiTime(2020, 1, 1, 0, 0, 0);
    data.insert(data.end(), time.begin(), time.end());
    data.resize(data.size() + extra, 0xA5);
    return data;
  };
  const auto withSizes = [](std::vector<uint8_t> list, uint32_t listSize, uint32_t headerSize, uint32_t signatureSize) {
    std::memcpy(list.data() + 16, &listSize, 4);
    std::memcpy(list.data() + 20, &headerSize, 4);
    std::memcpy(list.data() + 24, &signatureSize, 4);
    return list;
  };
  const auto unrelated = DigestList(kCertSha256Guid, {std::vector<uint8_t>(32, 7)});  // 76 bytes
  const EFI_GUID unknown = EFI_GUID_VALUE(0x01234567, 0x89AB, 0xCDEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF);
  const struct {
    const char *what;
    std::vector<uint8_t> list;
  } cases[] = {
      {"SHA-256 entries of 64 bytes", Encode(List{kCertSha256Guid, {}, 64, {Entry{kTestOwnerGuid, std::vector<uint8_t>(48, 1)}}})},
      {"SHA-384 entries of SHA-256 size", Encode(List{kCertSha384Guid, {}, 48, {Entry{kTestOwnerGuid, std::vector<uint8_t>(32, 1)}}})},
      {"SignatureSize 0xFFFFFFFF", withSizes(unrelated, 76, 0, 0xFFFFFFFF)},
      {"SignatureSize below an owner GUID", withSizes(unrelated, 76, 0, 15)},
      {"SignatureListSize past the data", withSizes(unrelated, 77, 0, 48)},
      {"a second entry past the data", withSizes(unrelated, 76 + 48, 0, 48)},
      {"header past the list's end, unknown type", withSizes(Encode(List{unknown, {}, 16, {}}), 28, 16, 16)},
      {"entries not a whole number, unknown type",
       withSizes(Concat({Encode(List{unknown, {}, 16, {}}), std::vector<uint8_t>(17, 0)}), 28 + 17, 0, 16)},
      {"SignatureSize below an owner GUID, unknown type",
       withSizes(Concat({Encode(List{unknown, {}, 16, {}}), std::vector<uint8_t>(15, 0)}), 28 + 15, 0, 15)},
      {"SignatureListSize 0", withSizes(unrelated, 0, 0, 48)},
      {"header larger than the list", withSizes(unrelated, 76, 60, 48)},
      {"entries not a whole number", withSizes(Concat({unrelated, std::vector<uint8_t>(8, 0)}), 84, 0, 48)},
      {"a header that does not fit", std::vector<uint8_t>(27, 0)},
      {"revocation one byte too long", Encode(List{kCertX509Sha256Guid, {}, 16 + 32 + 16 + 1, {Entry{kTestOwnerGuid, revocation(1)}}})},
      {"revocation without its time", Encode(List{kCertX509Sha256Guid, {}, 16 + 32, {Entry{kTestOwnerGuid, TbsSha256("leaf")}}})},
      {"SHA-512 revocation of SHA-384 size", Encode(List{kCertX509Sha512Guid, {}, 16 + 48 + 16, {Entry{kTestOwnerGuid, revocation(0)}}})},
  };
  SetDatabase(u"db", X509List({Certificate("root")}));
  SetSecureBoot(1);
  Start();
  ASSERT_EQ(Verify(image_, RemovablePath()), EFI_SUCCESS) << "db allows the image";
  for (const auto &c : cases) {
    for (const auto &dbx : {Concat({unrelated, c.list}), Concat({c.list, unrelated})}) {
      SetDatabase(u"dbx", dbx);
      EXPECT_TRUE(IsImageDigestInDatabase(u"dbx")) << c.what;
      EXPECT_TRUE(SignedIn(sig, u"dbx", SIG_REQUEST_VERIFY_DBX)) << c.what;
      EXPECT_EQ(ImageSecurityDxe::DigestTypesInDatabase(u"dbx"), DIGEST_TYPES_ALL) << c.what;
      EXPECT_EQ(Verify(image_, RemovablePath()), EFI_ACCESS_DENIED) << c.what;
    }
    // The same list in db grants nothing, not even by the lists before it.
    SetDatabase(u"dbx", unrelated);
    SetDatabase(u"db", Concat({X509List({Certificate("root")}), c.list}));
    EXPECT_FALSE(SignedIn(sig, u"db", SIG_REQUEST_VERIFY_DB)) << c.what;
    EXPECT_EQ(Verify(image_, RemovablePath()), EFI_ACCESS_DENIED) << c.what;
    SetDatabase(u"db", X509List({Certificate("root")}));
  }
  // A list of an unknown type with a header and odd-sized entries is walked past.
  SetDatabase(u"dbx", Concat({Encode(List{unknown, {1, 2, 3}, 17, {Entry{kTestOwnerGuid, {9}}, Entry{kTestOwnerGuid, {8}}}}),
                              unrelated}));
  EXPECT_FALSE(IsImageDigestInDatabase(u"dbx"));
  EXPECT_FALSE(SignedIn(sig, u"dbx", SIG_REQUEST_VERIFY_DBX));
  EXPECT_EQ(Verify(image_, RemovablePath()), EFI_SUCCESS);
}

TEST_F(SignatureDatabaseTest, SigningTimeBefore1970NeverPredatesARevocation) {
  // A timestamp at 1960 reads as a negative signing time; as an unsigned number it is later than
  // any revocation time, so it lifts none, not even one in 2100.
  Prepare("signed/driver-sha256.efi");
  // The time is 1960-01-01 00:00:00 UTC, 3653 days before the epoch.
  auto sig = AddTimestamp(FirstSignature(image_), "tsa", "tsa-chain", -315619200);
  ASSERT_FALSE(sig.empty());
  SetDatabase(u"dbt", X509List({Certificate("tsa")}));
  // Shows that the token itself verifies, so the revocation further down holds because of the time
  // and not because the timestamp was rejected.
  ASSERT_TRUE(SignedIn(sig, u"dbt", SIG_REQUEST_VERIFY_DBT));
  EXPECT_EQ(VerificationContext.SigningTime, -315619200);
  // 2100-01-01 is 4102444800, while the negative time read as an unsigned 64-bit number lies just
  // below 2 to the power of 64.
  SetDatabase(u"dbx", CertificateHashList(TbsSha256("leaf"), EfiTime(2100, 1, 1, 0, 0, 0)));
  EXPECT_TRUE(SignedIn(sig, u"dbx", SIG_REQUEST_VERIFY_DBX));
  // The same token dated 2019 does lift it.
  auto later = AddTimestamp(FirstSignature(image_), "tsa", "tsa-chain", 1577836799);
  // Both databases are unchanged, so the time in the token is all that differs from the check
  // before.
  EXPECT_FALSE(SignedIn(later, u"dbx", SIG_REQUEST_VERIFY_DBX));
}

TEST_F(SignatureDatabaseTest, LiftedRevocationDoesNotHideALaterOne) {
  auto sig = Prepare("signed/driver-ts-before.efi");
  // The leaf's entry comes first and is lifted by a single second. The search has to go on to the
  // second list instead of answering from the first hash that matches.
  SetDatabase(u"dbx", Concat({CertificateHashList(TbsSha256("leaf"), EfiTime(2020, 1, 1, 0, 0, 0)),
                              CertificateHashList(TbsSha256("intermediate"), EfiTime(2019, 6, 1, 0, 0, 0))}));
  SetDatabase(u"dbt", X509List({Certificate("tsa")}));
  EXPECT_TRUE(SignedIn(sig, u"dbx", SIG_REQUEST_VERIFY_DBX)) << "the intermediate was revoked before the timestamp";
}

}  // namespace
}  // namespace isvtest

// The Secure Boot verification handler: per-origin policy, the SecureBoot and AuditMode settings,
// signatures and digests against db and dbx, the image execution information table, the
// authority table, and images whose headers or certificate tables are broken.
#include <chrono>
#include <cstring>

#include "Guid/HashAlgorithm.h"
#include "Guid/ImageAuthorityTable.h"
#include "Protocol/Security2Arch.h"
#include "emulator/components/boot-manager/BootManager.h"
#include "emulator/components/verification-ready/VerificationReady.h"
#include "image-security/dispatch/Dispatch.h"
#include "kit/Module.h"
#include "tests/fixtures/images/ImageBuilder.h"
#include "tests/image-security-verification/SignedDataEdits.h"
#include "tests/image-security-verification/VerificationFixture.h"

// The driver's own copy of the kit's module set-up.
KIT_DRIVER_MODULE(ImageSecurityDxe)

namespace isvtest {
namespace {

using namespace emu::siglist;

// The first four are values, not flags: 1 | 4 would read as 5. Only kInitialized is a bit that is
// added to them, so an audited failure is 9, an audited pass 10 and an audited dbx match 12.
constexpr UINT32 kFailed = 1, kPassed = 2, kFound = 4, kPolicyFailed = 5, kInitialized = 8;

class SecureBootHandlerTest : public VerificationTest {
 protected:
  // The algorithm is one of the HASH_ALGORITHM constants. SHA-256, SHA-384 and SHA-512 are 1, 2
  // and 3, which calls with a plain 1, sums such as SHA256 + i and tables indexed by algorithm
  // rely on.
  std::vector<uint8_t> Sha(const std::vector<uint8_t> &image, UINT32 algorithm) {
    return Digest(image, algorithm).digest;
  }
  // The recorded actions in table order, so one comparison checks the number, order and outcome of
  // the entries.
  std::vector<UINT32> Actions() {
    std::vector<UINT32> actions;
    for (const auto &e : ExecutionInfo()) actions.push_back(e.Action);
    return actions;
  }
  // Reads of AuditMode (each read starts with a size query).
  size_t AuditModeReads() {
    // A read appears in the trace as a size query followed by the read itself. Counting only the
    // queries gives one per read, and tests compare this count before and after an image.
    size_t n = 0;
    for (const auto &e : emu_->Trace().Find(emu::kind::Variable, "GetVariable AuditMode")) {
      n += e.Text.find("size=0 ") != std::string::npos;
    }
    return n;
  }
  // The unsigned driver and the same driver signed with SHA-256. Tests that edit an image work on
  // a copy, so both stay as loaded.
  std::vector<uint8_t> driver_ = LoadFixture("signed/driver-unsigned.efi");
  std::vector<uint8_t> signed_ = LoadFixture("signed/driver-sha256.efi");
};

// ---- Policy by origin ----

TEST_F(SecureBootHandlerTest, FirmwareVolumeImagesAlwaysExecute) {
  SetSecureBoot(1);
  Start();
  // Taken after Start so that only reads made for the image itself are counted.
  const size_t readsBefore = AuditModeReads();
  EXPECT_EQ(Verify(driver_, FirmwarePath()), EFI_SUCCESS);
  EXPECT_EQ(AuditModeReads(), readsBefore) << "AuditMode is not read for an image that always executes";
  EXPECT_TRUE(ExecutionInfo().empty());
}

TEST_F(SecureBootHandlerTest, EveryOtherOriginIsJudged) {
  SetSecureBoot(1);
  Start();
  EXPECT_EQ(ImageSecurityDxe::OriginPolicy(IMAGE_ORIGIN_OPTION_ROM), POLICY_DENY_ON_VIOLATION);
  EXPECT_EQ(ImageSecurityDxe::OriginPolicy(IMAGE_ORIGIN_REMOVABLE_MEDIA), POLICY_DENY_ON_VIOLATION);
  EXPECT_EQ(ImageSecurityDxe::OriginPolicy(IMAGE_ORIGIN_FIXED_MEDIA), POLICY_DENY_ON_VIOLATION);
  // The last path fits none of the known origins and must be judged like the others. The four
  // paths differ, so each denial adds an entry of its own instead of being dropped as a duplicate.
  const std::vector<std::vector<uint8_t>> paths = {OptionRomPath(), RemovablePath(), FixedPath(), UnclassifiedPath()};
  for (const auto &path : paths) {
    EXPECT_EQ(Verify(driver_, path), EFI_ACCESS_DENIED) << emu::DevicePathToText(path.data());
  }
  EXPECT_EQ(Actions(), (std::vector<UINT32>{kFailed, kFailed, kFailed, kFailed}));
  // Without a path the image is judged too, and nothing can be recorded.
  EXPECT_EQ(Verify(driver_, {}), EFI_ACCESS_DENIED);
  // Still 4: the verdict without a path was given, but an entry needs a path.
  EXPECT_EQ(ExecutionInfo().size(), 4U);
}

// ---- SecureBoot and AuditMode ----

struct ModeCase {
  // Becomes the test name as it stands, so it may hold only letters and digits.
  const char *name;
  int secureBoot;  // -1: variable absent
  int auditMode;
  EFI_STATUS status;
  // What must be in the execution table after one image. Empty means that the image was let
  // through without a record.
  std::vector<UINT32> actions;
};

class ModeTest : public SecureBootHandlerTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, DecidesAndRecords) {
  const ModeCase &c = GetParam();
  // A negative value leaves the variable unset, which is a case of its own: a missing SecureBoot
  // must not behave like SecureBoot 0.
  if (c.secureBoot >= 0) SetSecureBoot(static_cast<uint8_t>(c.secureBoot));
  if (c.auditMode >= 0) SetAuditMode(static_cast<uint8_t>(c.auditMode));
  // The unsigned image's SHA-256 digest is forbidden.
  SetDatabase(u"dbx", DigestList(kCertSha256Guid, {Sha(driver_, HASH_ALGORITHM_SHA256)}));
  // Comes after the variables because SecureBoot is read here. Set later, it would not be seen.
  Start();
  EXPECT_EQ(Verify(driver_, RemovablePath()), c.status);
  EXPECT_EQ(Actions(), c.actions);
}

// AuditMode 1 admits the image and records all its digests, whatever SecureBoot says. Without it,
// SecureBoot 0 admits unrecorded, but only with AuditMode 0 or absent: AuditMode 2 enforces even
// then. A missing SecureBoot counts as on. The forbidden SHA-256 digest gives 4 | 8 = 12 in audit
// mode, the other two digests 1 | 8 = 9.
INSTANTIATE_TEST_SUITE_P(
    Settings, ModeTest,
    ::testing::Values(
        ModeCase{"SecureBootAbsentIsEnforced", -1, -1, EFI_ACCESS_DENIED, {kFound}},
        ModeCase{"SecureBootOn", 1, 0, EFI_ACCESS_DENIED, {kFound}},
        ModeCase{"SecureBootOff", 0, 0, EFI_SUCCESS, {}},
        ModeCase{"SecureBootOffAuditModeAbsent", 0, -1, EFI_SUCCESS, {}},
        // Audit: every digest recorded with the initialised bit, then the decision; allowed anyway.
        // The closing record repeats the SHA-512 entry (same name, same digest) and is not added again.
        ModeCase{"AuditMode", 0, 1, EFI_SUCCESS, {kFound | kInitialized, kFailed | kInitialized, kFailed | kInitialized}},
        ModeCase{"AuditModeWithSecureBoot", 1, 1, EFI_SUCCESS, {kFound | kInitialized, kFailed | kInitialized, kFailed | kInitialized}},
        ModeCase{"SecureBootAbsentAuditMode", -1, 1, EFI_SUCCESS, {kFound | kInitialized, kFailed | kInitialized, kFailed | kInitialized}},
        ModeCase{"AuditModeTwoIsEnforced", 0, 2, EFI_ACCESS_DENIED, {kFound}},
        ModeCase{"AuditModeTwoWithSecureBoot", 1, 2, EFI_ACCESS_DENIED, {kFound}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SecureBootHandlerTest, AuditModeRecordsEachDigestWithItsOutcome) {
  SetSecureBoot(0);
  SetAuditMode(1);
  // Only the SHA-384 digest is allowed: it passes, the digests around it fail.
  SetDatabase(u"db", DigestList(kCertSha384Guid, {Sha(driver_, HASH_ALGORITHM_SHA384)}));
  Start();
  EXPECT_EQ(Verify(driver_, RemovablePath()), EFI_SUCCESS);
  auto entries = ExecutionInfo();
  ASSERT_EQ(entries.size(), 3U);
  const EFI_GUID types[] = {kCertSha256Guid, kCertSha384Guid, kCertSha512Guid};
  // The outcome belongs to the digest and not to the image: one digest in db does not turn the
  // entries beside it into passes, though the image is allowed.
  const UINT32 actions[] = {kFailed | kInitialized, kPassed | kInitialized, kFailed | kInitialized};
  for (UINT32 i = 0; i < 3; i++) {
    EXPECT_EQ(entries[i].Action, actions[i]) << i;
    auto lists = Decode(entries[i].SignatureList);
    ASSERT_EQ(lists.size(), 1U);
    EXPECT_TRUE(emu::GuidEqual(lists[0].type, types[i])) << i;
    // Relies on the algorithm numbers following each other, as the types array above does.
    EXPECT_EQ(lists[0].entries[0].data, Sha(driver_, HASH_ALGORITHM_SHA256 + i)) << i;
  }
}

TEST_F(SecureBootHandlerTest, SecureBootIsTakenAtStartAuditModePerImage) {
  SetSecureBoot(0);
  Start();
  EXPECT_EQ(ImageSecurityDxe::SecureBootSetting(), 0);
  // SecureBootSetting keeps the value read by Start, so the next image is still let through as if
  // SecureBoot were 0.
  SetSecureBoot(1);  // not seen until the next start
  EXPECT_EQ(Verify(driver_, RemovablePath()), EFI_SUCCESS);
  // No Start in between: AuditMode is read for each image that is judged. The value 2 enforces
  // although the stored SecureBoot setting is still 0.
  SetAuditMode(2);  // seen at once
  EXPECT_EQ(Verify(driver_, RemovablePath()), EFI_ACCESS_DENIED);
  Start();
  EXPECT_EQ(ImageSecurityDxe::SecureBootSetting(), 1);
}

// ---- db and dbx ----

TEST_F(SecureBootHandlerTest, SignedImageAllowedByDbCertificatePublishesItsPlace) {
  SetSecureBoot(1);
  // The digest list comes first to move the certificate away from the start of db. It takes 28 +
  // 16 + 32 = 76 bytes, so an offset counted from the certificate's own list would not match the
  // one expected below.
  auto db = Concat({DigestList(kCertSha256Guid, {std::vector<uint8_t>(32, 5)}), X509List({Certificate("root")})});
  SetDatabase(u"db", db);
  Start();
  EXPECT_EQ(Verify(signed_, RemovablePath()), EFI_SUCCESS);
  // Outside audit mode an allowed image leaves no entry.
  EXPECT_TRUE(ExecutionInfo().empty());
  auto lists = Decode(db);
  ASSERT_TRUE(Authority().has_value());
  EXPECT_EQ(Authority()->first, lists[1].entryOffsets[0]);
  EXPECT_EQ(Authority()->second, lists[1].signatureSize);
  auto record = emu_->FindAllocation(emu_->FindConfigurationTable(IMAGE_AUTHORITY_TABLE_GUID));
  ASSERT_TRUE(record);
  // Boot services memory is given back when the operating system takes over, so the table serves
  // only the boot phase.
  EXPECT_EQ(record->Type, EfiBootServicesData);
  EXPECT_EQ(record->Size, 8U);
}

TEST_F(SecureBootHandlerTest, EverySignedLayoutIsAllowedUnderItsRootOnly) {
  // One Start serves the whole loop: db is read again for each image, so replacing it between two
  // calls is enough.
  SetSecureBoot(1);
  Start();
  // Every digest algorithm, PE32 and PE32+, sections out of file order, empty raw data, 24
  // sections, data after the sections, a signer without EKU, a timestamped signature. (Sections
  // sharing raw data are left out: the signing tool digests them differently from Authenticode.)
  const char *files[] = {"signed/driver-sha1.efi",          "signed/driver-sha256.efi",
                         "signed/driver-sha384.efi",        "signed/driver-sha512.efi",
                         "signed/driver-noeku.efi",         "signed/driver-ts-before.efi",
                         "signed/app-sha256.efi",           "signed/pe32-basic-signed.efi",
                         "signed/out-of-order-signed.efi",  "signed/zero-raw-signed.efi",
                         "signed/sections-24-signed.efi",   "signed/trailing-data-signed.efi",
                         "signed/trailing-odd-signed.efi"};
  for (const char *file : files) {
    auto image = LoadFixture(file);
    SetDatabase(u"db", X509List({Certificate("root")}));
    EXPECT_EQ(Verify(image, RemovablePath()), EFI_SUCCESS) << file;
    // The same file with another root in db must fail. Without this half, a handler that let these
    // layouts through unjudged would also pass.
    SetDatabase(u"db", X509List({Certificate("unrelated")}));
    EXPECT_EQ(Verify(image, RemovablePath()), EFI_ACCESS_DENIED) << file;
  }
}

TEST_F(SecureBootHandlerTest, UnsignedImageWithItsDigestInDbIsAllowed) {
  SetSecureBoot(1);
  for (UINT32 algorithm : {HASH_ALGORITHM_SHA256, HASH_ALGORITHM_SHA384, HASH_ALGORITHM_SHA512}) {
    // A list's type tells which digest its entries hold. Under the wrong type the digest would be
    // compared with others of a different kind and never match.
    const EFI_GUID type = algorithm == HASH_ALGORITHM_SHA256   ? kCertSha256Guid
                          : algorithm == HASH_ALGORITHM_SHA384 ? kCertSha384Guid
                                                               : kCertSha512Guid;
    SetDatabase(u"db", DigestList(type, {Sha(driver_, algorithm)}));
    Start();
    EXPECT_EQ(Verify(driver_, RemovablePath()), EFI_SUCCESS) << algorithm;
  }
  EXPECT_FALSE(Authority().has_value()) << "a digest match names no db certificate";
}

TEST_F(SecureBootHandlerTest, ForbiddenDigestWinsOverAnAllowedOne) {
  SetSecureBoot(1);
  Start();
  // dbx is asked first for each digest, and every digest is asked after a db match. Each case
  // loads from its own file so that its entry is not a duplicate of an earlier one.
  const struct {
    // The second case is the one that needs the full walk: SHA-256 already matches db, yet SHA-512
    // must still be looked up in dbx. In the third, the forbidden digest comes up before the
    // allowed one.
    UINT32 allowed, forbidden;
    const char16_t *file;
  } cases[] = {{HASH_ALGORITHM_SHA256, HASH_ALGORITHM_SHA256, u"\\A.EFI"},
               {HASH_ALGORITHM_SHA256, HASH_ALGORITHM_SHA512, u"\\B.EFI"},
               {HASH_ALGORITHM_SHA384, HASH_ALGORITHM_SHA256, u"\\C.EFI"}};
  // Indexed by algorithm number. Numbers start at 1, so the first place is an empty filler.
  const EFI_GUID types[] = {{}, kCertSha256Guid, kCertSha384Guid, kCertSha512Guid};
  for (const auto &c : cases) {
    auto forbidden = Sha(driver_, c.forbidden);
    SetDatabase(u"db", DigestList(types[c.allowed], {Sha(driver_, c.allowed)}));
    SetDatabase(u"dbx", DigestList(types[c.forbidden], {forbidden}));
    EXPECT_EQ(Verify(driver_, RemovablePath(c.file)), EFI_ACCESS_DENIED) << c.allowed << " " << c.forbidden;
    auto entries = ExecutionInfo();
    ASSERT_FALSE(entries.empty());
    // New entries go to the end of the table, so the last one belongs to the image just judged. It
    // must name the forbidden digest and not the allowed one.
    EXPECT_EQ(entries.back().Action, kFound);
    EXPECT_EQ(Decode(entries.back().SignatureList)[0].entries[0].data, forbidden);
  }
}

TEST_F(SecureBootHandlerTest, DbSignedImageWithForbiddenDigestIsDenied) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  for (UINT32 algorithm : {HASH_ALGORITHM_SHA256, HASH_ALGORITHM_SHA384, HASH_ALGORITHM_SHA512}) {
    const EFI_GUID type = algorithm == HASH_ALGORITHM_SHA256   ? kCertSha256Guid
                          : algorithm == HASH_ALGORITHM_SHA384 ? kCertSha384Guid
                                                               : kCertSha512Guid;
    auto digest = Sha(signed_, algorithm);
    // dbx is replaced in each round and forbids one digest only. The signature still verifies
    // under the root, so the denial rests on that digest alone, even when it is not the algorithm
    // the signature used.
    SetDatabase(u"dbx", DigestList(type, {digest}));
    Start();
    ASSERT_EQ(Verify(signed_, RemovablePath()), EFI_ACCESS_DENIED) << algorithm;
    auto entries = ExecutionInfo();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().Action, kFound);
    // The entry's list holds the digest that was caught.
    auto lists = Decode(entries.back().SignatureList);
    ASSERT_EQ(lists.size(), 1U);
    EXPECT_TRUE(emu::GuidEqual(lists[0].type, type));
    EXPECT_EQ(lists[0].entries[0].data, digest);
  }
  EXPECT_FALSE(Authority().has_value()) << "nothing is published for a denied image";
}

TEST_F(SecureBootHandlerTest, ForbiddenSignerOrIntermediateDeniesTheImage) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  Start();
  // db trusts the root, so the chain as a whole is good. One forbidden certificate anywhere below
  // the root is enough to deny the image.
  for (const char *forbidden : {"leaf", "intermediate"}) {
    SetDatabase(u"dbx", X509List({Certificate(forbidden)}));
    EXPECT_EQ(Verify(signed_, RemovablePath()), EFI_ACCESS_DENIED) << forbidden;
  }
}

TEST_F(SecureBootHandlerTest, UnreadableDbxDeniesEverything) {
  SetSecureBoot(1);
  // Both images would be allowed: the signed one by the root, the unsigned one by its digest. Only
  // the failed read of dbx can deny them.
  SetDatabase(u"db", Concat({X509List({Certificate("root")}), DigestList(kCertSha256Guid, {Sha(driver_, 1)})}));
  // A device error is not the same as an absent dbx, which other tests show to be harmless. When
  // dbx may exist but cannot be read, the answer has to be a denial.
  emu_->FailVariableRead(u"dbx", EFI_DEVICE_ERROR);
  Start();
  EXPECT_EQ(Verify(signed_, RemovablePath()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(driver_, RemovablePath()), EFI_ACCESS_DENIED);
}

TEST_F(SecureBootHandlerTest, SignatureOutsideDbIsDenied) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  Start();
  for (const char *file : {"signed/driver-other.efi", "signed/driver-md5.efi"}) {
    EXPECT_EQ(Verify(LoadFixture(file), RemovablePath()), EFI_ACCESS_DENIED) << file;
  }
  // With the unrelated root in db, the outer signature is not trusted. A signature nested within
  // it would be the only way to be allowed, so the denial shows that it was not used.
  SetDatabase(u"db", X509List({Certificate("unrelated")}));
  EXPECT_EQ(Verify(LoadFixture("signed/driver-nested.efi"), RemovablePath()), EFI_ACCESS_DENIED)
      << "a nested signature is not judged";
}

TEST_F(SecureBootHandlerTest, RevokedSignerTimestampedBeforeTheRevocationIsAllowed) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  auto cert = emu::authenticode::ParseCertificate(Certificate("leaf"));
  // The entry names the leaf by the 32-byte hash of its signed part and gives the moment from
  // which it is revoked. dbt names the authority whose timestamps may prove an earlier signing.
  SetDatabase(u"dbx", CertificateHashList(*emu::authenticode::TbsHash(cert.get(), 32), EfiTime(2020, 1, 1, 0, 0, 0)));
  SetDatabase(u"dbt", X509List({Certificate("tsa")}));
  Start();
  EXPECT_EQ(Verify(LoadFixture("signed/driver-ts-before.efi"), RemovablePath()), EFI_SUCCESS);
  // This one is stamped exactly at the revocation time. Only a strictly earlier time helps, so an
  // equal one is denied.
  EXPECT_EQ(Verify(LoadFixture("signed/driver-ts-at.efi"), RemovablePath()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(signed_, RemovablePath()), EFI_ACCESS_DENIED) << "no timestamp";
}

TEST_F(SecureBootHandlerTest, RevokedIntermediateOfADeepChainDeniesTheImage) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("deep-root")}));
  Start();
  auto image = LoadFixture("signed/driver-deep.efi");
  // Shows first that the long chain is accepted, so the denials below come from the revocations
  // and not from a limit on its length.
  EXPECT_EQ(Verify(image, RemovablePath(u"\\A.EFI")), EFI_SUCCESS) << "18 certificates verify";
  // Top, bottom and middle of the chain: each certificate has to be looked up in dbx, not only the
  // signer and its issuer. dbt is left unset, so no timestamp can lift the revocation.
  for (const char *revoked : {"deep-intermediate", "deep-root", "deep-ca-08", "deep-leaf"}) {
    auto cert = emu::authenticode::ParseCertificate(Certificate(revoked));
    SetDatabase(u"dbx", CertificateHashList(*emu::authenticode::TbsHash(cert.get(), 32), EfiTime(2030, 1, 1, 0, 0, 0)));
    EXPECT_EQ(Verify(image, RemovablePath(u"\\B.EFI")), EFI_ACCESS_DENIED) << revoked;
  }
}

TEST_F(SecureBootHandlerTest, DbAnchorTheSignatureDoesNotCarryIsRevokedOnlyAsACertificate) {
  // The signature carries its leaf only and verifies under the intermediate in db. dbx is asked
  // before db, so the services have not met the intermediate when its hash is judged: that
  // revocation goes unseen (a stated limit), while the certificate itself in dbx catches it.
  SetSecureBoot(1);
  // Trusting the intermediate itself makes it the end of the chain. The root is neither in db nor
  // needed.
  SetDatabase(u"db", X509List({Certificate("intermediate")}));
  Start();
  auto image = LoadFixture("signed/driver-leaf-only.efi");
  EXPECT_EQ(Verify(image, RemovablePath(u"\\A.EFI")), EFI_SUCCESS);
  auto intermediate = emu::authenticode::ParseCertificate(Certificate("intermediate"));
  SetDatabase(u"dbx",
              CertificateHashList(*emu::authenticode::TbsHash(intermediate.get(), 32), EfiTime(2030, 1, 1, 0, 0, 0)));
  EXPECT_EQ(Verify(image, RemovablePath(u"\\B.EFI")), EFI_SUCCESS);
  SetDatabase(u"dbx", X509List({Certificate("intermediate")}));
  EXPECT_EQ(Verify(image, RemovablePath(u"\\C.EFI")), EFI_ACCESS_DENIED);
}

// Forged or transplanted signatures: each refused, and none lifts the signer's revocation.
struct ForgedCase {
  const char *name;
  // A function and not a finished image, so the fixtures are loaded and edited when the test runs
  // and not while the table is being initialised.
  std::vector<uint8_t> (*image)();
  const char *dbt;  // nullptr: no revocation; else dbx revokes the signer (2020-01-01) and dbt holds this
  EFI_STATUS status;
};

// Works because an Authenticode digest leaves out the certificate table. A signature taken from
// the signed driver is therefore still valid on the unsigned one, and a denial comes from the edit
// to the signature.
std::vector<uint8_t> DriverWith(const std::vector<uint8_t> &signedData) {
  return WithSignature(LoadFixture("signed/driver-unsigned.efi"), signedData);
}
std::vector<uint8_t> Sha256Signature() { return FirstSignature(LoadFixture("signed/driver-sha256.efi")); }

// 1577836799 is 2019-12-31 23:59:59 UTC, one second before the revocation, so the made timestamps
// are early enough and only their issuer decides. With the root in dbt both issuers chain to it,
// but a code signing certificate may not issue timestamps. The backdated time has as many
// characters as the one it replaces, so the lengths around it stay right and only the signature
// over it breaks.
const ForgedCase kForgedCases[] = {
    // Controls: the edits keep what they do not change valid.
    {"ReencodedSignature", [] { return DriverWith(ReencodeSignedData(Sha256Signature())); }, nullptr, EFI_SUCCESS},
    {"TimestampedBeforeTheRevocation", [] { return LoadFixture("signed/driver-ts-before.efi"); }, "tsa", EFI_SUCCESS},
    {"TimestampByTheAuthorityUnderTheRoot",
     [] { return DriverWith(AddTimestamp(Sha256Signature(), "tsa", "tsa-chain", 1577836799)); }, "root", EFI_SUCCESS},
    // Forgeries.
    {"SignatureOfAnotherImage",
     [] { return WithSignature(LoadFixture("signed/app-unsigned.efi"), Sha256Signature()); }, nullptr,
     EFI_ACCESS_DENIED},
    {"FlippedSignerInfoSignature", [] { return DriverWith(FlipSignatureBit(Sha256Signature())); }, nullptr,
     EFI_ACCESS_DENIED},
    {"FlippedMessageDigest", [] { return DriverWith(FlipMessageDigestBit(Sha256Signature())); }, nullptr,
     EFI_ACCESS_DENIED},
    {"BackdatedTimestamp",
     [] { return ReplaceBytes(LoadFixture("signed/driver-ts-at.efi"), "20200101000000Z", "20100101000000Z"); }, "tsa",
     EFI_ACCESS_DENIED},
    {"TimestampOfAnotherSignature",
     [] {
       return DriverWith(MoveTimestamp(FirstSignature(LoadFixture("signed/driver-ts-before.efi")),
                                       FirstSignature(LoadFixture("signed/driver-sha384.efi"))));
     },
     "tsa", EFI_ACCESS_DENIED},
    {"TimestampByACodeSigner",
     [] { return DriverWith(AddTimestamp(Sha256Signature(), "leaf", "leaf-chain", 1577836799)); }, "root",
     EFI_ACCESS_DENIED},
};

class ForgedSignatureTest : public SecureBootHandlerTest, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedSignatureTest, IsJudgedOnWhatReallyVerifies) {
  const ForgedCase &c = GetParam();
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  // Without dbt the case leaves dbx unset as well, so it tests the signature alone. With it, the
  // leaf is revoked and only a valid timestamp can allow the image.
  if (c.dbt != nullptr) {
    auto leaf = emu::authenticode::ParseCertificate(Certificate("leaf"));
    SetDatabase(u"dbx", CertificateHashList(*emu::authenticode::TbsHash(leaf.get(), 32), EfiTime(2020, 1, 1, 0, 0, 0)));
    SetDatabase(u"dbt", X509List({Certificate(c.dbt)}));
  }
  Start();
  auto image = c.image();
  // An image that lost its signature in a failed edit would be denied too, and a forgery case
  // would pass for the wrong reason.
  ASSERT_FALSE(fixtures::CertificatesOf(image).empty()) << "the edit could not be made";
  EXPECT_EQ(Verify(image, RemovablePath()), c.status);
}

INSTANTIATE_TEST_SUITE_P(Signatures, ForgedSignatureTest, ::testing::ValuesIn(kForgedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Certificate table forms ----

std::vector<uint8_t> SignedDataOf(const std::vector<uint8_t> &image) {
  auto certs = fixtures::CertificatesOf(image);
  // Skips the 8-byte header (length, revision, type) to reach the signed data, so that it can be
  // wrapped again in another kind of certificate. An image without certificates gives an empty
  // vector.
  return certs.empty() ? std::vector<uint8_t>() : std::vector<uint8_t>(certs[0].begin() + 8, certs[0].end());
}

TEST_F(SecureBootHandlerTest, AnyCertificateOfTheTableMayAllow) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  Start();
  auto image = fixtures::StripCertificateTable(signed_);
  // The signature that db does not trust comes first. Being unable to allow the image must not end
  // the walk before the second one is tried.
  fixtures::AttachCertificateTable(image, {fixtures::WinCertificatePkcs(SignedDataOf(LoadFixture("signed/driver-other.efi"))),
                                           fixtures::WinCertificatePkcs(SignedDataOf(signed_))});
  EXPECT_EQ(Verify(image, RemovablePath()), EFI_SUCCESS);
}

TEST_F(SecureBootHandlerTest, OtherCertificateKindsAreSkippedAndTheWalkGoesOn) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  Start();
  // A certificate of another type (13 bytes, so the step to the next one is rounded up to 16)
  // and a GUID certificate of another kind come first.
  const std::vector<uint8_t> otherType = {13, 0, 0, 0, 0x00, 0x02, 0x01, 0x00, 1, 2, 3, 4, 5};
  // Differs from the PKCS7 type used in the next test only in its last byte, so a comparison that
  // stops early would take it for that type.
  std::array<uint8_t, 16> notPkcs7 = {0x9D, 0xD2, 0xAF, 0x4A, 0xDF, 0x68, 0xEE, 0x49,
                                      0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA6};
  auto image = fixtures::StripCertificateTable(signed_);
  // If the step over the 13-byte certificate were not rounded up, the next header would be read
  // from the wrong place and the good signature at the end would never be found.
  fixtures::AttachCertificateTable(image, {otherType, fixtures::WinCertificateGuid(notPkcs7, SignedDataOf(signed_)),
                                           fixtures::WinCertificatePkcs(SignedDataOf(signed_))});
  EXPECT_EQ(Verify(image, RemovablePath()), EFI_SUCCESS);
}

TEST_F(SecureBootHandlerTest, GuidCertificatesCountOnlyWithThePkcs7Type) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  Start();
  const std::array<uint8_t, 16> pkcs7 = {0x9D, 0xD2, 0xAF, 0x4A, 0xDF, 0x68, 0xEE, 0x49,
                                         0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7};
  std::array<uint8_t, 16> other = pkcs7;
  other[0] ^= 1;
  // Both rounds wrap the same valid signature, so the type alone decides between allowed and
  // denied.
  for (const auto &[type, status] : {std::pair{pkcs7, EFI_SUCCESS}, std::pair{other, EFI_ACCESS_DENIED}}) {
    auto image = fixtures::StripCertificateTable(signed_);
    fixtures::AttachCertificateTable(image, {fixtures::WinCertificateGuid(type, SignedDataOf(signed_))});
    EXPECT_EQ(Verify(image, RemovablePath()), status);
  }
}

TEST_F(SecureBootHandlerTest, TrailingBytesInTheCertificateTableDenyUnlessTheDigestIsInDb) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  Start();
  // From one stray byte to eight, the size of a whole certificate header. No remainder may be
  // excused as padding.
  for (uint32_t extra = 1; extra <= 8; extra++) {
    auto image = fixtures::StripCertificateTable(signed_);
    fixtures::AttachCertificateTable(image, {fixtures::WinCertificatePkcs(SignedDataOf(signed_))}, extra);
    EXPECT_EQ(Verify(image, RemovablePath()), EFI_ACCESS_DENIED) << extra;
    // The digest is that of the image with its stray bytes. It allows the image although the table
    // stays malformed, so the table spoils only what the signature proves.
    SetDatabase(u"db", Concat({X509List({Certificate("root")}), DigestList(kCertSha256Guid, {Sha(image, 1)})}));
    EXPECT_EQ(Verify(image, RemovablePath()), EFI_SUCCESS) << extra;
    // Takes the digest out again; left in db, it could allow the next round's image where a denial
    // is expected.
    SetDatabase(u"db", X509List({Certificate("root")}));
  }
}

// Broken images: denied (allowed only in audit mode) in bounded time, nothing read past the buffer.
struct BadImage {
  const char *name;
  void (*breakIt)(std::vector<uint8_t> &image);
};

template <typename T>
void Poke(std::vector<uint8_t> &image, size_t at, T value) {
  std::memcpy(image.data() + at, &value, sizeof(T));
}
// The entry holds the position first and the size second. For this directory the position is a
// file offset and not an address in memory, so it can be used directly as an index into the image.
void SetSecurity(std::vector<uint8_t> &image, uint32_t at, uint32_t size) {
  const uint32_t entry = fixtures::SecurityDirectoryOffset(image);
  Poke<uint32_t>(image, entry, at);
  Poke<uint32_t>(image, entry + 4, size);
}
// Also the place of the first certificate header: its length is at this offset and its type 6
// bytes further on, which the table below edits.
uint32_t SecurityAt(const std::vector<uint8_t> &image) {
  uint32_t at;
  std::memcpy(&at, image.data() + fixtures::SecurityDirectoryOffset(image), 4);
  return at;
}

// The wrapping values would look harmless after 32-bit sums: 0xFFFFFFF8 + 0x10 becomes 8, and a
// length of 0xFFFFFFF9 rounded up to a multiple of 8 becomes 0. A length of 0 would leave the walk
// in one place, and 7 is less than the 8-byte header it is meant to include.
const BadImage kBadImages[] = {
    {"SecurityDirectoryPastTheFile",
     [](std::vector<uint8_t> &i) { SetSecurity(i, SecurityAt(i), static_cast<uint32_t>(i.size())); }},
    {"SecurityDirectoryWrapping", [](std::vector<uint8_t> &i) { SetSecurity(i, 0xFFFFFFF8, 0x10); }},
    {"CertificateLength0", [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, SecurityAt(i), 0); }},
    {"CertificateLength7", [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, SecurityAt(i), 7); }},
    {"CertificateLengthHuge", [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, SecurityAt(i), 0xFFFFFFF9); }},
    {"CertificateLength7OtherType",
     [](std::vector<uint8_t> &i) {
       // Certificates of other types are stepped over without being judged, and the step uses this
       // length. It therefore has to be checked before the type is looked at.
       Poke<uint32_t>(i, SecurityAt(i), 7);
       Poke<uint16_t>(i, SecurityAt(i) + 6, 0x0001);
     }},
    {"PeHeaderPastTheFile", [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, 0x3C, static_cast<uint32_t>(i.size() - 100)); }},
    {"PeHeaderOffsetWrapping", [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, 0x3C, 0xFFFFFF10); }},
    {"SectionTablePastTheFile", [](std::vector<uint8_t> &i) { Poke<uint16_t>(i, fixtures::NtHeadersOffset(i) + 6, 0xFFFF); }},
    {"Truncated", [](std::vector<uint8_t> &i) { i.resize(200); }},
};

class BadImageTest : public SecureBootHandlerTest, public ::testing::WithParamInterface<BadImage> {};

TEST_P(BadImageTest, IsDenied) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  Start();
  auto image = signed_;
  GetParam().breakIt(image);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Verify(image, RemovablePath()), EFI_ACCESS_DENIED);
  // A certificate length that does not move the walk forward must end it. The limit is wide enough
  // for a slow machine and still catches a walk that creeps through the file.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  // Needs no new Start, since AuditMode is read for each image. The same broken image is then
  // admitted.
  SetAuditMode(1);
  EXPECT_EQ(Verify(image, RemovablePath()), EFI_SUCCESS) << "audit mode allows what it records";
}

INSTANTIATE_TEST_SUITE_P(Images, BadImageTest, ::testing::ValuesIn(kBadImages),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SecureBootHandlerTest, MalformedHeadersRecordNothing) {
  SetSecureBoot(1);
  Start();
  // Bytes without any header: the image is denied before a digest exists, and so without an entry.
  EXPECT_EQ(Verify(std::vector<uint8_t>(300, 0xCC), RemovablePath()), EFI_ACCESS_DENIED);
  auto te = fixtures::BuildImage([] {
    // A well-formed TE image, so the denial does not come from broken headers.
    auto spec = fixtures::SectionsImage(2);
    spec.format = fixtures::ImageFormat::Te;
    spec.trailing = std::vector<uint8_t>(0x100, 0);
    return spec;
  }());
  EXPECT_EQ(Verify(te, RemovablePath()), EFI_ACCESS_DENIED) << "TE images carry no signature";
  EXPECT_TRUE(ExecutionInfo().empty());
}

// ---- Services missing, no buffer ----

TEST_F(SecureBootHandlerTest, MissingSignatureServicesDenyEvenInAuditMode) {
  const EFI_GUID guid = SIGNATURE_SERVICES_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  // Room for one handle only. The call succeeds only if a single handle carries the protocol, so
  // after its removal no other provider is left.
  UINTN size = sizeof(handle);
  ASSERT_EQ(emu_->LocateHandle(ByProtocol, &guid, nullptr, &size, &handle), EFI_SUCCESS);
  ASSERT_EQ(emu_->UninstallProtocolInterface(handle, &guid, services_->Protocol()), EFI_SUCCESS);
  SetSecureBoot(0);
  SetAuditMode(1);
  Start();
  EXPECT_EQ(Verify(signed_, RemovablePath()), EFI_ACCESS_DENIED);
  // Audit mode admits what it can judge, but without the services nothing can be judged. 5 | 8 =
  // 13 records that the policy failed, with no digest to go with it.
  EXPECT_EQ(Actions(), (std::vector<UINT32>{kPolicyFailed | kInitialized}));
  EXPECT_TRUE(ExecutionInfo()[0].SignatureList.empty());
  // Judged before the buffer is looked at.
  EXPECT_EQ(ImageSecurityDxe::SecureBootVerificationHandler(0, Place(*emu_, RemovablePath(u"\\B.EFI")), nullptr, 0,
                                                            FALSE),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(Actions(), (std::vector<UINT32>{kPolicyFailed | kInitialized, kPolicyFailed | kInitialized}));
}

TEST_F(SecureBootHandlerTest, NullBufferIsAnInvalidParameter) {
  SetSecureBoot(1);
  Start();
  // With the services present, the null buffer is noticed and reported as a caller's error.
  // Without them, the test above gets EFI_ACCESS_DENIED for the same call.
  EXPECT_EQ(ImageSecurityDxe::SecureBootVerificationHandler(0, Place(*emu_, RemovablePath()), nullptr, 0, FALSE),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(ExecutionInfo().empty());
}

TEST_F(SecureBootHandlerTest, SignedImageWithoutPathIsJudgedAndNothingRecorded) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  Start();
  // Both verdicts are reached without a path, so a missing path changes only the recording.
  EXPECT_EQ(Verify(signed_, {}), EFI_SUCCESS);
  SetDatabase(u"dbx", X509List({Certificate("leaf")}));
  EXPECT_EQ(Verify(signed_, {}), EFI_ACCESS_DENIED);
  EXPECT_TRUE(ExecutionInfo().empty());
}

// ---- Execution information table ----

TEST_F(SecureBootHandlerTest, EntriesCarryNamePathAndDigestAndAreNotDuplicated) {
  SetSecureBoot(1);
  Start();
  auto path = RemovablePath(u"\\EFI\\A.EFI");
  EXPECT_EQ(Verify(driver_, path), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(driver_, path), EFI_ACCESS_DENIED);
  auto entries = ExecutionInfo();
  // An entry counts as a duplicate only if the name and the digest both match. The two images
  // further down change one of them each, which brings the count to 3.
  ASSERT_EQ(entries.size(), 1U) << "the same image with the same digest is recorded once";
  EXPECT_EQ(emu::ToUtf8(entries[0].Name), emu::DevicePathToText(path.data()));
  EXPECT_EQ(entries[0].Path, path);
  auto lists = Decode(entries[0].SignatureList);
  ASSERT_EQ(lists.size(), 1U);
  // None of the three digests was found in db or dbx, so the entry carries the one computed last,
  // after SHA-256 and SHA-384.
  EXPECT_EQ(lists[0].entries[0].data, Sha(driver_, HASH_ALGORITHM_SHA512)) << "the last digest computed";
  EXPECT_TRUE(emu::GuidEqual(lists[0].entries[0].owner, EFI_GUID{})) << "owner GUID zero";
  // Another image from the same place is a new entry; so is the same image elsewhere.
  EXPECT_EQ(Verify(LoadFixture("signed/app-unsigned.efi"), path), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(driver_, RemovablePath(u"\\EFI\\B.EFI")), EFI_ACCESS_DENIED);
  EXPECT_EQ(ExecutionInfo().size(), 3U);
}

TEST_F(SecureBootHandlerTest, AuditModeRecordsTheSignerAndItsChain) {
  SetSecureBoot(1);
  SetAuditMode(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  Start();
  EXPECT_EQ(Verify(signed_, RemovablePath()), EFI_SUCCESS);
  auto entries = ExecutionInfo();
  // Signer (list A, 9), its chain (list B, 10: the signature verified), three digests (9 each:
  // the image was already allowed by its signature).
  std::vector<UINT32> actions;
  for (const auto &e : entries) actions.push_back(e.Action);
  const UINT32 f = kFailed | kInitialized, p = kPassed | kInitialized;
  // In order: the leaf (9), the intermediate and the root (10 each), then SHA-256, SHA-384 and
  // SHA-512 (9 each). Index 2 is therefore the root.
  EXPECT_EQ(actions, (std::vector<UINT32>{f, p, p, f, f, f}));
  auto signer = Decode(entries[0].SignatureList);
  ASSERT_EQ(signer.size(), 1U);
  EXPECT_TRUE(emu::GuidEqual(signer[0].type, kCertX509Guid));
  EXPECT_EQ(signer[0].entries[0].data, Certificate("leaf"));
  EXPECT_EQ(Decode(entries[2].SignatureList)[0].entries[0].data, Certificate("root"));
}

// Signature services that hand out certificate lists with a buffer but no size.
struct EmptyListServices {
  SIGNATURE_SERVICES_PROTOCOL protocol;  // first: the interface pointer is the record's address
  // Requests that are not changed go on to these services, with their own pointer as the first
  // argument and not the wrapper's.
  SIGNATURE_SERVICES_PROTOCOL *real;
  emu::Emulator *emu;
  // The test looks up each of these pointers afterwards to see whether it was freed.
  std::vector<VOID *> handedOut;

  static EmptyListServices *From(SIGNATURE_SERVICES_PROTOCOL *This) { return reinterpret_cast<EmptyListServices *>(This); }
  // Only the two certificate list requests are answered here, with success, a real pool buffer and
  // size 0. A caller that looks at the size before it frees would leak the buffer. Everything else
  // is passed on, so the signature still verifies.
  static EFI_STATUS EFIAPI Process(SIGNATURE_SERVICES_PROTOCOL *This, const VOID *SignedData, UINTN SignedDataSize,
                                   const VOID *TrustedData, UINTN TrustedDataSize, VOID **Buffer, UINTN *BufferSize,
                                   UINT8 Request, UINT32 Mode) {
    EmptyListServices *self = From(This);
    if (Request == SIG_REQUEST_CERT_LIST_A || Request == SIG_REQUEST_CERT_LIST_B) {
      VOID *pool = nullptr;
      EFI_STATUS status = self->emu->AllocatePool(EfiBootServicesData, 16, &pool);
      if (EFI_ERROR(status)) return status;
      self->handedOut.push_back(pool);
      *Buffer = pool;
      *BufferSize = 0;
      return EFI_SUCCESS;
    }
    return self->real->ProcessSignedData(self->real, SignedData, SignedDataSize, TrustedData, TrustedDataSize, Buffer,
                                         BufferSize, Request, Mode);
  }
  static EFI_STATUS EFIAPI Hash(SIGNATURE_SERVICES_PROTOCOL *This, const EFI_GUID *Algorithm, UINTN Count,
                                const VOID *const *Bases, const UINTN *Sizes, UINT8 *Digest) {
    EmptyListServices *self = From(This);
    return self->real->HashRegions(self->real, Algorithm, Count, Bases, Sizes, Digest);
  }
};

TEST_F(SecureBootHandlerTest, AuditModeFreesACertificateListWithoutSize) {
  SetSecureBoot(1);
  SetAuditMode(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  Start();
  EmptyListServices services{{nullptr, EmptyListServices::Process, EmptyListServices::Hash}, services_->Protocol(),
                             emu_.get(), {}};
  // Put in place after Start, so that the handler meets the wrapper and not the services found
  // earlier.
  ImageSecurityDxe::SignatureServices = &services.protocol;
  EXPECT_EQ(Verify(signed_, RemovablePath()), EFI_SUCCESS);
  // One signature gives one request for each list, A and B.
  ASSERT_EQ(services.handedOut.size(), 2U);
  for (VOID *list : services.handedOut) {
    EXPECT_FALSE(emu_->FindAllocation(list).has_value()) << "the caller frees every list it is handed";
  }
  // The three entries are the digests. With real lists the same image gives six.
  EXPECT_EQ(ExecutionInfo().size(), 3U) << "an empty list records no certificate";
}

// Signature services whose SHA-384 digests cannot be computed.
struct NoSha384Services {
  SIGNATURE_SERVICES_PROTOCOL protocol;  // first: the interface pointer is the record's address
  SIGNATURE_SERVICES_PROTOCOL *real;

  static NoSha384Services *From(SIGNATURE_SERVICES_PROTOCOL *This) { return reinterpret_cast<NoSha384Services *>(This); }
  static EFI_STATUS EFIAPI Process(SIGNATURE_SERVICES_PROTOCOL *This, const VOID *SignedData, UINTN SignedDataSize,
                                   const VOID *TrustedData, UINTN TrustedDataSize, VOID **Buffer, UINTN *BufferSize,
                                   UINT8 Request, UINT32 Mode) {
    SIGNATURE_SERVICES_PROTOCOL *real = From(This)->real;
    return real->ProcessSignedData(real, SignedData, SignedDataSize, TrustedData, TrustedDataSize, Buffer, BufferSize,
                                   Request, Mode);
  }
  // Fails for SHA-384 alone. The signed driver uses SHA-256, so its signature can still be checked
  // while one of the digests needed for dbx cannot.
  static EFI_STATUS EFIAPI Hash(SIGNATURE_SERVICES_PROTOCOL *This, const EFI_GUID *Algorithm, UINTN Count,
                                const VOID *const *Bases, const UINTN *Sizes, UINT8 *Digest) {
    if (emu::GuidEqual(*Algorithm, gEfiHashAlgorithmSha384Guid)) return EFI_DEVICE_ERROR;
    SIGNATURE_SERVICES_PROTOCOL *real = From(This)->real;
    return real->HashRegions(real, Algorithm, Count, Bases, Sizes, Digest);
  }
};

TEST_F(SecureBootHandlerTest, DigestThatCannotBeComputedDeniesASignedImage) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  Start();
  EXPECT_EQ(Verify(signed_, RemovablePath(u"\\A.EFI")), EFI_SUCCESS) << "the signature alone allows it";
  NoSha384Services services{{nullptr, NoSha384Services::Process, NoSha384Services::Hash}, services_->Protocol()};
  ImageSecurityDxe::SignatureServices = &services.protocol;
  // With no SHA-384 list in dbx the digest is never computed, so its failure changes nothing.
  EXPECT_EQ(Verify(signed_, RemovablePath(u"\\B.EFI")), EFI_SUCCESS);
  // With one, dbx would never be asked about the SHA-384 and SHA-512 digests.
  SetDatabase(u"dbx", DigestList(kCertSha384Guid, {std::vector<uint8_t>(48, 7)}));
  // The digest in dbx is made of sevens and does not belong to this image. It is the failed
  // computation that denies, because a match can no longer be ruled out.
  EXPECT_EQ(Verify(signed_, RemovablePath(u"\\D.EFI")), EFI_ACCESS_DENIED);
  SetAuditMode(1);
  EXPECT_EQ(Verify(signed_, RemovablePath(u"\\C.EFI")), EFI_SUCCESS) << "audit mode admits what it records";
}

// Signature services that note every request and can fail the first SHA-256 digests.
struct RecordingServices {
  SIGNATURE_SERVICES_PROTOCOL protocol;  // first: the interface pointer is the record's address
  SIGNATURE_SERVICES_PROTOCOL *real;
  // Counts down with each SHA-256 request, so a test can choose which computation fails: 1 stops
  // only the next one, 2 also the one after it.
  unsigned failSha256 = 0;  // SHA-256 digests still to fail
  std::vector<UINT8> requests;

  static RecordingServices *From(SIGNATURE_SERVICES_PROTOCOL *This) { return reinterpret_cast<RecordingServices *>(This); }
  static EFI_STATUS EFIAPI Process(SIGNATURE_SERVICES_PROTOCOL *This, const VOID *SignedData, UINTN SignedDataSize,
                                   const VOID *TrustedData, UINTN TrustedDataSize, VOID **Buffer, UINTN *BufferSize,
                                   UINT8 Request, UINT32 Mode) {
    RecordingServices *self = From(This);
    // Noted before the call is passed on, so requests that fail are listed too.
    self->requests.push_back(Request);
    return self->real->ProcessSignedData(self->real, SignedData, SignedDataSize, TrustedData, TrustedDataSize, Buffer,
                                         BufferSize, Request, Mode);
  }
  static EFI_STATUS EFIAPI Hash(SIGNATURE_SERVICES_PROTOCOL *This, const EFI_GUID *Algorithm, UINTN Count,
                                const VOID *const *Bases, const UINTN *Sizes, UINT8 *Digest) {
    RecordingServices *self = From(This);
    if (self->failSha256 > 0 && emu::GuidEqual(*Algorithm, gEfiHashAlgorithmSha256Guid)) {
      self->failSha256--;
      return EFI_OUT_OF_RESOURCES;
    }
    return self->real->HashRegions(self->real, Algorithm, Count, Bases, Sizes, Digest);
  }
  // The driver keeps a pointer into this object, so the object must stay in place and alive while
  // images are verified. It is called after Start in the tests here, and the failure count may
  // still be set afterwards.
  void Use(emu::SignatureServices &services) {
    protocol = {nullptr, Process, Hash};
    real = services.Protocol();
    ImageSecurityDxe::SignatureServices = &protocol;
  }
};

TEST_F(SecureBootHandlerTest, FailedSignatureDigestIsComputedAgainForDbx) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  // A SHA-384 signature the root allows, then a SHA-256 one whose digest cannot be computed; the
  // image's SHA-256 digest is forbidden.
  auto image = fixtures::StripCertificateTable(signed_);
  fixtures::AttachCertificateTable(image, {fixtures::WinCertificatePkcs(FirstSignature(LoadFixture("signed/driver-sha384.efi"))),
                                           fixtures::WinCertificatePkcs(FirstSignature(signed_))});
  // Computed before the services are wrapped, from the image with both signatures attached.
  auto forbidden = Sha(image, HASH_ALGORITHM_SHA256);
  SetDatabase(u"dbx", DigestList(kCertSha256Guid, {forbidden}));
  Start();
  RecordingServices services{};
  services.Use(*services_);
  // The first SHA-256 request belongs to the second signature and fails. The request for dbx then
  // succeeds and finds the forbidden digest. Treating the first failure as final would leave dbx
  // unasked, while the first signature had already allowed the image.
  services.failSha256 = 1;
  EXPECT_EQ(Verify(image, RemovablePath(u"\\A.EFI")), EFI_ACCESS_DENIED);
  auto entries = ExecutionInfo();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Action, kFound);
  EXPECT_EQ(Decode(entries.back().SignatureList)[0].entries[0].data, forbidden);
  // When the digest cannot be computed a second time either, the image is still denied.
  services.failSha256 = 2;
  EXPECT_EQ(Verify(image, RemovablePath(u"\\B.EFI")), EFI_ACCESS_DENIED);
}

TEST_F(SecureBootHandlerTest, EachSignedDataBlobIsReleasedBeforeTheNext) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  Start();
  auto image = fixtures::StripCertificateTable(signed_);
  fixtures::AttachCertificateTable(image, {fixtures::WinCertificatePkcs(FirstSignature(LoadFixture("signed/driver-other.efi"))),
                                           fixtures::WinCertificatePkcs(FirstSignature(signed_))});
  RecordingServices services{};
  services.Use(*services_);
  EXPECT_EQ(Verify(image, RemovablePath()), EFI_SUCCESS);
  std::vector<UINT8> starts;
  for (UINT8 r : services.requests) {
    // Each signature is opened by asking for its digest algorithm and closed by a release. The
    // requests in between are left out, so only this pairing is compared.
    if (r == SIG_REQUEST_DIGEST_ALGORITHM || r == SIG_REQUEST_RELEASE) starts.push_back(r);
  }
  // Two pairs in strict turn: the refused signature is released as well, and never while the next
  // one is already open.
  EXPECT_EQ(starts, (std::vector<UINT8>{SIG_REQUEST_DIGEST_ALGORITHM, SIG_REQUEST_RELEASE,
                                        SIG_REQUEST_DIGEST_ALGORITHM, SIG_REQUEST_RELEASE}));
}

TEST_F(SecureBootHandlerTest, AuditModeRecordsADbxSignatureMatchAsEnforcingModeWould) {
  SetSecureBoot(1);
  // The leaf's signature is forbidden; a later signature by the unrelated signer is allowed.
  SetDatabase(u"db", X509List({Certificate("unrelated")}));
  SetDatabase(u"dbx", X509List({Certificate("leaf")}));
  Start();
  // The forbidden signature comes first. A handler that searched only for something allowed would
  // reach the second one and miss the dbx match.
  auto image = fixtures::StripCertificateTable(signed_);
  fixtures::AttachCertificateTable(image, {fixtures::WinCertificatePkcs(FirstSignature(signed_)),
                                           fixtures::WinCertificatePkcs(FirstSignature(LoadFixture("signed/driver-other.efi")))});
  auto sha256 = Sha(image, HASH_ALGORITHM_SHA256);
  EXPECT_EQ(Verify(image, RemovablePath(u"\\ENFORCED.EFI")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Actions(), (std::vector<UINT32>{kFound}));
  SetAuditMode(1);
  EXPECT_EQ(Verify(image, RemovablePath(u"\\AUDITED.EFI")), EFI_SUCCESS);
  auto entries = ExecutionInfo();
  const UINT32 f = kFailed | kInitialized, p = kPassed | kInitialized;
  // The dbx match as enforcing mode records it, then each signature's lists (leaf, its chain;
  // the unrelated signer, its root, allowed) and the digests; the SHA-256 digest entry would
  // repeat the first one and is not added again.
  EXPECT_EQ(Actions(), (std::vector<UINT32>{kFound, kFound | kInitialized, f, f, f, f, p, f, f}));
  ASSERT_EQ(entries.size(), 9U);
  EXPECT_EQ(Decode(entries[1].SignatureList)[0].entries[0].data, sha256);
  EXPECT_EQ(Decode(entries[2].SignatureList)[0].entries[0].data, Certificate("leaf"));
  EXPECT_EQ(Decode(entries[6].SignatureList)[0].entries[0].data, Certificate("unrelated"));
}

TEST_F(SecureBootHandlerTest, FourDataDirectoriesMeanUnsignedWhateverFollowsThem) {
  SetSecureBoot(1);
  // With four directories the bytes where a security entry would be belong to the first section
  // header; read as one they would claim a certificate table past the end of the file.
  fixtures::ImageSpec spec = fixtures::SectionsImage(2);
  spec.numberOfRvaAndSizes = 4;
  // The length is given because the name contains zero bytes, which would end an ordinary string.
  // The fifth directory would start exactly here, and read as one these bytes give offset 0x200
  // and size 0xFFFF.
  spec.sections[0].name = std::string("\x00\x02\x00\x00\xFF\xFF\x00\x00", 8);
  spec.trailing = std::vector<uint8_t>(0x100, 0x5A);  // hashed whole: there is no certificate table
  auto image = fixtures::BuildImage(spec);
  // The digest in db covers the trailing bytes. If they were taken for certificates and left out,
  // the digest would differ and the image would be denied.
  SetDatabase(u"db", DigestList(kCertSha256Guid, {Sha(image, HASH_ALGORITHM_SHA256)}));
  Start();
  EXPECT_EQ(Verify(image, RemovablePath()), EFI_SUCCESS);
}

TEST_F(SecureBootHandlerTest, ExecutionTableGrowsByReplacement) {
  SetSecureBoot(1);
  Start();
  EXPECT_EQ(Verify(driver_, RemovablePath(u"\\A.EFI")), EFI_ACCESS_DENIED);
  const void *first = emu_->FindConfigurationTable(kImageSecurityDatabaseGuid);
  EXPECT_EQ(Verify(driver_, RemovablePath(u"\\B.EFI")), EFI_ACCESS_DENIED);
  const void *second = emu_->FindConfigurationTable(kImageSecurityDatabaseGuid);
  EXPECT_NE(first, second);
  // Entries cannot be added in place, since the table is published by address. Each new one means
  // a larger copy, and the old block must be released or every denial would leak one.
  EXPECT_FALSE(emu_->FindAllocation(first).has_value()) << "the old table is freed";
}

TEST_F(SecureBootHandlerTest, FailedTableInstallKeepsTheOldTable) {
  SetSecureBoot(1);
  Start();
  EXPECT_EQ(Verify(driver_, RemovablePath(u"\\A.EFI")), EFI_ACCESS_DENIED);
  // The next installation fails, and that is the one for the second image.
  emu_->FailNthConfigurationTableInstall(1);
  EXPECT_EQ(Verify(driver_, RemovablePath(u"\\B.EFI")), EFI_ACCESS_DENIED) << "the decision stands";
  // The first image's entry survives: the old table must not be freed before the new one is in
  // place.
  EXPECT_EQ(ExecutionInfo().size(), 1U);
}

// ---- Authority table ----

TEST_F(SecureBootHandlerTest, AuthorityTableIsNotRewrittenByADigestAllowedImage) {
  SetSecureBoot(1);
  // The application's digest is allowed; the driver's (signed_ is the signed driver) is not.
  auto app = LoadFixture("signed/app-unsigned.efi");
  SetDatabase(u"db", Concat({X509List({Certificate("unrelated"), Certificate("root")}),
                             DigestList(kCertSha256Guid, {Sha(app, 1)})}));
  // Forbids the signed driver by its SHA-384 digest only, so its certificate matches db before the
  // denial is reached.
  SetDatabase(u"dbx", DigestList(kCertSha384Guid, {Sha(signed_, HASH_ALGORITHM_SHA384)}));
  Start();
  // Denied after its db certificate matched: nothing published, and the match is forgotten.
  EXPECT_EQ(Verify(signed_, RemovablePath()), EFI_ACCESS_DENIED);
  EXPECT_FALSE(Authority().has_value());
  // The moment a leftover match would show: this image is allowed by digest, and publishing now
  // would name the certificate of the image denied before it.
  EXPECT_EQ(Verify(app, RemovablePath()), EFI_SUCCESS);
  EXPECT_FALSE(Authority().has_value());
  // An allowed signed image publishes; a digest-allowed one after it leaves the table alone.
  SetDatabase(u"dbx", DigestList(kCertSha384Guid, {std::vector<uint8_t>(48, 0xAB)}));
  EXPECT_EQ(Verify(signed_, RemovablePath()), EFI_SUCCESS);
  auto published = Authority();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(Verify(app, RemovablePath()), EFI_SUCCESS);
  // The table keeps describing the last image that was allowed by a certificate.
  EXPECT_EQ(Authority(), published);
}

// ---- Registration and the whole driver ----

TEST_F(SecureBootHandlerTest, EachReadyInstallationRegistersTheHandlerAgain) {
  UINT32 before = 0;
  // The handler list outlives single tests, so the number is compared with what was there before
  // and not with a fixed value.
  ImageSecurityDxe::SecurityHandlerEntries(&before, nullptr);
  Start();
  Start();
  UINT32 count = 0;
  const auto *entries = ImageSecurityDxe::SecurityHandlerEntries(&count, nullptr);
  // Two starts add two entries, the same handler twice. ReadyInstalledTwiceVerifiesTwice shows
  // what this means for an image.
  ASSERT_EQ(count, before + 2);
  EXPECT_EQ(entries[count - 1].OperationFlags, SECURITY_OP_VERIFY_IMAGE | SECURITY_OP_IMAGE_REQUIRED);
  EXPECT_EQ(entries[count - 1].Handler, &ImageSecurityDxe::SecureBootVerificationHandler);
}

class WholeDriverTest : public SecureBootHandlerTest {
 protected:
  void SetUp() override {
    SecureBootHandlerTest::SetUp();
    // Built after the base set-up because it needs the emulator, and released before the base
    // tear-down for the same reason.
    boot_ = std::make_unique<emu::BootManager>(*emu_);
  }
  void TearDown() override {
    boot_.reset();
    SecureBootHandlerTest::TearDown();
  }
  // Runs the driver's real entry point with the image handle and system table of the emulator. The
  // verification handler is not registered yet; that waits for the ready signal.
  EFI_STATUS StartDriver() {
    return emu_->StartHostDriverCall(u"ImageSecurityDxe", [](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
      return ImageSecurityDxe::RunDriverEntry(ImageSecurityDxe::DriverEntry, image, st);
    });
  }
  std::unique_ptr<emu::BootManager> boot_;
};

TEST_F(WholeDriverTest, DeniedImageIsNeverMeasuredNorLoadedLater) {
  SetSecureBoot(1);
  SetDatabase(u"db", X509List({Certificate("root")}));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // Brings the verification handler in. It has to come before the images are loaded, or they would
  // pass without being judged by it.
  emu::InstallImageVerificationReady(*emu_);
  emu_->SignalEndOfDxe();
  auto path = RemovablePath();
  EXPECT_EQ(boot_->LoadImage(path, driver_, true, "unsigned"), EFI_ACCESS_DENIED);
  EXPECT_TRUE(recorder_->PeImages().empty()) << "a refused image is not measured";
  EXPECT_EQ(boot_->LoadImage(path, signed_, true, "signed"), EFI_SUCCESS);
  // Exactly one measurement, and its size is that of the signed file, so it cannot come from the
  // image refused before it.
  ASSERT_EQ(recorder_->PeImages().size(), 1U);
  EXPECT_EQ(recorder_->PeImages()[0].BufferSize, signed_.size());
  // A denied image must not return by this route: the count of measurements at the end is still 1.
  boot_->RetryDeferredImages();
  EXPECT_EQ(boot_->LoadImage(path, driver_, false, "unsigned again"), EFI_ACCESS_DENIED);
  EXPECT_EQ(recorder_->PeImages().size(), 1U);
}

TEST_F(WholeDriverTest, ReadyInstalledTwiceVerifiesTwice) {
  SetSecureBoot(1);
  // Audit mode lets the first handler succeed, so the second one runs as well. It also makes
  // AuditMode reads a count of the verifications.
  SetAuditMode(1);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  emu::InstallImageVerificationReady(*emu_);
  emu::InstallImageVerificationReady(*emu_);
  emu_->SignalEndOfDxe();
  const size_t before = AuditModeReads();
  EXPECT_EQ(boot_->LoadImage(RemovablePath(), driver_, true), EFI_SUCCESS);
  // One read for each registered handler. The count is taken as a difference because start-up may
  // read the variable too.
  EXPECT_EQ(AuditModeReads() - before, 2U);
}

}  // namespace
}  // namespace isvtest

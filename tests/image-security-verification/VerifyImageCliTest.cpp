// `dxe-emu verify-image` end to end: the firmware-flavour ImageSecurityDxe.efi judging real signed
// images, the lines and exit status people and scripts read, and the JSON form.
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <sstream>

#include "emulator/components/signature-services/Authenticode.h"
#include "tests/image-security-verification/VerificationFixture.h"

namespace isvtest {
namespace {

// The exit member stays -1 when popen fails or the shell does not end by a normal exit, so it
// matches none of the statuses 0, 1 and 2 that the tests expect.
struct CliResult {
  int exit = -1;
  std::string out;
};

// Runs the tool through the shell with stderr folded into stdout, so error text can be searched in
// out too. The arguments are pasted in unquoted: the caller separates options with spaces and
// passes paths that need no quoting.
CliResult Cli(const std::string &arguments) {
  const std::string command = std::string(DXE_BINARY_DIR) + "/emulator/dxe-emu verify-image " + arguments + " 2>&1";
  CliResult r;
  FILE *pipe = popen(command.c_str(), "r");
  char chunk[4096];
  size_t n;
  while (pipe && (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) r.out.append(chunk, n);
  // pclose waits for the child and comes after fread has drained the pipe, since closing earlier
  // could cut the child's output short. It gives a wait status rather than an exit code, and
  // WIFEXITED is false for the -1 used when there is no pipe.
  int status = pipe ? pclose(pipe) : -1;
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Returns the rest of the first line that starts with prefix: for "allowed\nsha256 ab\n" and
// "sha256 " that is "ab". A missing line gives a marker text instead of an empty string, so a
// failed comparison shows which line was absent; the digests lambda below tests for the start of
// that marker.
std::string Line(const std::string &text, const std::string &prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return "<no line " + prefix + ">";
}

// Starts with a space so that it can be appended straight to an image path.
const std::string kDb = " --db " + FixturePath("pki/root.pem");

TEST(VerifyImageCliTest, SignedImageUnderItsRootIsAllowedAndSaysWhy) {
  CliResult r = Cli(FixturePath("signed/driver-sha256.efi") + kDb);
  EXPECT_EQ(r.exit, 0) << r.out;
  // The verdict must be the whole first line, with nothing after the word.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "allowed");
  EXPECT_EQ(Line(r.out, "sha256 "), PesignDigest(FixturePath("signed/driver-sha256.efi")));
  EXPECT_EQ(Line(r.out, "sha256 "), OsslsigncodeDigest(FixturePath("signed/driver-sha256.efi")));
  // Lists and entries count from zero, so the single root given by --db is list 0, entry 0.
  EXPECT_NE(Line(r.out, "reason: ").find("db list 0 entry 0 (certificate CN=DXE Test Root CA"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ImageSecurityDxe.efi"), std::string::npos) << "the firmware-flavour image by default";
}

// A denial is status 1, distinct from the status 2 of a command that could not be carried out.
// Each case also checks the reason text, because the status alone would not tell whether db, dbx
// or the image format decided.
TEST(VerifyImageCliTest, DeniedImagesNameWhatCaughtThem) {
  const std::string image = FixturePath("signed/driver-sha256.efi");
  CliResult unsignedImage = Cli(FixturePath("signed/driver-unsigned.efi") + kDb);
  EXPECT_EQ(unsignedImage.exit, 1);
  // Seven characters cover "denied" and its newline, so a longer first line fails.
  EXPECT_EQ(unsignedImage.out.substr(0, 7), "denied\n");
  EXPECT_NE(unsignedImage.out.find("unsigned"), std::string::npos) << unsignedImage.out;

  // This image is allowed without its SHA-384 digest being needed, so --digests all is what makes
  // the line appear. The value is then fed back as a dbx entry.
  const std::string sha384 = Line(Cli(image + kDb + " --digests all").out, "sha384 ");
  CliResult byDigest = Cli(image + kDb + " --dbx sha384:" + sha384);
  EXPECT_EQ(byDigest.exit, 1);
  EXPECT_NE(Line(byDigest.out, "reason: ").find("SHA-384 digest " + sha384), std::string::npos) << byDigest.out;

  // The root is still in db, so this shows that a dbx match on a certificate inside the chain
  // overrides the db match. The certificate is in DER form here, while the root in kDb is a PEM
  // file.
  CliResult byCertificate = Cli(image + kDb + " --dbx " + FixturePath("pki/intermediate.der"));
  EXPECT_EQ(byCertificate.exit, 1);
  EXPECT_NE(Line(byCertificate.out, "reason: ").find("Intermediate CA"), std::string::npos) << byCertificate.out;

  // An intermediate revoked by its hash, 16 CA levels above the signer.
  auto intermediate = emu::authenticode::ParseCertificate(Certificate("deep-intermediate"));
  ASSERT_TRUE(intermediate);
  // The 32 asks for a hash of 32 bytes, the length of SHA-256, to suit the x509-sha256 entry built
  // from it below.
  const std::string revoked = Hex(*emu::authenticode::TbsHash(intermediate.get(), 32));
  const std::string deep = FixturePath("signed/driver-deep.efi") + " --db " + FixturePath("pki/deep-root.der");
  // The same command without the dbx entry must succeed, or the denial below would prove nothing
  // about revocation.
  EXPECT_EQ(Cli(deep).exit, 0);
  // The text after @ is the revocation time, and even one as late as 2030 leaves this image
  // denied.
  CliResult byHash = Cli(deep + " --dbx x509-sha256:" + revoked + "@2030-01-01T00:00:00");
  EXPECT_EQ(byHash.exit, 1) << byHash.out;
  EXPECT_NE(Line(byHash.out, "reason: ").find("revokes CN=DXE Deep Intermediate CA"), std::string::npos)
      << byHash.out;

  CliResult elsewhere = Cli(FixturePath("signed/driver-other.efi") + kDb);
  EXPECT_EQ(elsewhere.exit, 1);
  EXPECT_NE(Line(elsewhere.out, "reason: ").find("nothing in db matched"), std::string::npos) << elsewhere.out;

  // The file can be read and is judged, so a malformed image is a denial with status 1 and not an
  // argument error.
  CliResult malformed = Cli(FixturePath("images/machine-01c4.efi") + kDb);
  EXPECT_EQ(malformed.exit, 1);
  EXPECT_NE(Line(malformed.out, "reason: ").find("malformed: Machine 0x01C4"), std::string::npos) << malformed.out;
}

// The dbx hashes in this test are made up: 64 hex digits for the 32 bytes of SHA-256 and 128 for
// the 64 bytes of SHA-512. They give dbx a list of that hash type without catching the image.
TEST(VerifyImageCliTest, PrintsSha256AndTheDigestsTheDriverComputedOrAllWhenAsked) {
  const std::string image = FixturePath("signed/driver-sha256.efi");
  // Collects the names in the order of its own list, not of the output, so the comparisons below
  // check which digests are present and not how the lines are sorted.
  auto digests = [](const std::string &out) {
    std::vector<std::string> names;
    for (const char *name : {"sha1 ", "sha256 ", "sha384 ", "sha512 "})
      if (Line(out, name).rfind("<no line", 0) != 0) names.push_back(name);
    return names;
  };
  const std::string pesign = PesignDigest(image);
  // Allowed by its signature under a dbx of SHA-256 hashes: the driver computed SHA-256 only.
  CliResult vendor = Cli(image + kDb + " --dbx sha256:" + std::string(64, 'a'));
  EXPECT_EQ(vendor.exit, 0) << vendor.out;
  EXPECT_EQ(digests(vendor.out), (std::vector<std::string>{"sha256 "})) << vendor.out;
  EXPECT_EQ(Line(vendor.out, "sha256 "), pesign);
  // A SHA-512 list in dbx makes the driver compute that digest as well.
  CliResult withSha512 = Cli(image + kDb + " --dbx sha512:" + std::string(128, 'b'));
  EXPECT_EQ(digests(withSha512.out), (std::vector<std::string>{"sha256 ", "sha512 "})) << withSha512.out;
  // An unsigned image under an empty db: SHA-256 computed for the line, SHA-512 by the driver.
  CliResult unsignedImage = Cli(FixturePath("signed/driver-unsigned.efi"));
  EXPECT_EQ(digests(unsignedImage.out), (std::vector<std::string>{"sha256 ", "sha512 "})) << unsignedImage.out;
  EXPECT_EQ(Line(unsignedImage.out, "sha256 "), PesignDigest(FixturePath("signed/driver-unsigned.efi")));
  // Secure Boot off: the driver computes nothing, the SHA-256 line is still there.
  CliResult off = Cli(image + " --secure-boot 0");
  EXPECT_EQ(digests(off.out), (std::vector<std::string>{"sha256 "})) << off.out;
  EXPECT_EQ(Line(off.out, "sha256 "), pesign);
  // --digests all: the four, the same whichever computed them.
  CliResult all = Cli(image + kDb + " --digests all");
  EXPECT_EQ(digests(all.out), (std::vector<std::string>{"sha1 ", "sha256 ", "sha384 ", "sha512 "})) << all.out;
  EXPECT_EQ(Line(all.out, "sha512 "), Line(withSha512.out, "sha512 "));
  EXPECT_EQ(Line(all.out, "sha256 "), pesign);
  CliResult json = Cli(image + kDb + " --json --digests all");
  // Cli merges stderr into the text, so a stray message beside the JSON would make parse throw and
  // fail the test.
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["digests"]["sha512"], Line(withSha512.out, "sha512 "));
  EXPECT_EQ(doc["digests"].size(), 4U);
}

// No --db is given, so nothing here can vouch for the unsigned image and the answer depends on the
// origin or mode option alone.
TEST(VerifyImageCliTest, OriginAndModesChangeTheAnswer) {
  const std::string image = FixturePath("signed/driver-unsigned.efi");
  EXPECT_EQ(Cli(image + " --origin fv").exit, 0);
  EXPECT_EQ(Cli(image + " --origin fixed").exit, 1);
  EXPECT_EQ(Cli(image + " --origin none").exit, 1);
  EXPECT_EQ(Cli(image + " --secure-boot 0").exit, 0);
  // Audit mode records an entry for the image but does not turn the answer into a denial, hence
  // status 0 together with an "(audit)" line.
  CliResult audit = Cli(image + " --secure-boot 0 --audit-mode 1");
  EXPECT_EQ(audit.exit, 0);
  EXPECT_NE(audit.out.find("(audit)"), std::string::npos) << "audit entries are listed";
}

TEST(VerifyImageCliTest, JsonCarriesTheSameAnswer) {
  CliResult r = Cli(FixturePath("signed/driver-ts-before.efi") + kDb + " --json");
  ASSERT_EQ(r.exit, 0) << r.out;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["decision"], "allowed");
  EXPECT_EQ(doc["digests"]["sha256"], PesignDigest(FixturePath("signed/driver-ts-before.efi")));
  ASSERT_EQ(doc["signatures"].size(), 1U);
  EXPECT_EQ(doc["signatures"][0]["timestamp"]["time"], "2019-12-31T23:59:59Z");
  EXPECT_EQ(doc["authority"]["offset"], 28);
  // An image allowed outside audit mode leaves no entry behind.
  EXPECT_TRUE(doc["execution_info"].empty());
}

TEST(VerifyImageCliTest, BadArgumentsAndUnreadableFilesExitTwo) {
  const std::string image = FixturePath("signed/driver-sha256.efi");
  // Where a row starts with the good image path, the option after it must be what fails: an
  // unknown word, a hash or date that is too short, a value other than 0 or 1, a missing value, or
  // a db file that exists but holds an image.
  for (const std::string &args : {std::string(""), image + " --origin mars", image + " --db sha256:abc",
                                  image + " --dbx x509-sha256:00@2020", image + " --db /nonexistent.der",
                                  std::string("/nonexistent.efi"), image + " --secure-boot 2",
                                  image + " --db " + FixturePath("images/te-basic.efi"), image + " --digests some",
                                  image + " --digests"}) {
    EXPECT_EQ(Cli(args).exit, 2) << args;
  }
}

// A revocation time is read strictly: no sign, no space, nothing after it, and each field in its
// range (the day within its month); a well-formed one is taken.
TEST(VerifyImageCliTest, RevocationTimeIsReadStrictly) {
  const std::string image = FixturePath("signed/driver-sha256.efi") + kDb + " --dbx x509-sha256:" + std::string(64, 'a') + "@";
  for (const char *time : {"+202-01-01T00:00:00", "2020-01-01T00:00:00Z", "70000-01-01T00:00:00", "2020-01-01T00:00:0x",
                           "2021-02-29T00:00:00", "2020-04-31T00:00:00", "1899-12-31T23:59:59", "2020-01-01T24:00:00",
                           "2020-01-01t00:00:00", "2020-1-01T00:00:00", "1900-02-29T00:00:00",
                           "2100-02-29T00:00:00"}) {
    const CliResult r = Cli(image + time);
    EXPECT_EQ(r.exit, 2) << time << "\n" << r.out;
    EXPECT_NE(r.out.find("@YYYY-MM-DDTHH:MM:SS (a year from 1900 to 9999"), std::string::npos) << time << "\n" << r.out;
  }
  for (const char *time : {"2020-02-29T23:59:59", "2000-02-29T00:00:00", "9999-12-31T00:00:00", "1900-01-01T00:00:00"})
    EXPECT_EQ(Cli(image + time).exit, 0) << time;
}

}  // namespace
}  // namespace isvtest

namespace isvtest {
namespace {

TEST(DxeEmuSecureBootTest, BootReportShowsEachLoaderDecisionTheTableAndTheMeasurements) {
  // Has its own pipe loop because Cli runs just the verify-image command.
  const std::string command = std::string(DXE_BINARY_DIR) + "/emulator/dxe-emu boot 2>&1";
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  char chunk[4096];
  size_t n;
  while (pipe && (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
  ASSERT_EQ(pipe ? pclose(pipe) : -1, 0) << out;
  const size_t at = out.find("secure boot: loads after End of DXE");
  ASSERT_NE(at, std::string::npos) << out;
  // Searching from the heading onwards keeps similar words earlier in the boot output from
  // satisfying the checks.
  const std::string report = out.substr(at);
  for (const char *line : {"db-signed loader: allowed", "unsigned loader: denied",
                           "loader whose digest is in dbx: denied",
                           "loader signed by a certificate revoked after its timestamp: allowed"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  }
  // The space after the number matters: without it "action 4" would also match "action 40".
  EXPECT_NE(report.find("action 4 "), std::string::npos) << "the dbx digest denial is recorded";
  EXPECT_NE(report.find("action 1 "), std::string::npos) << "the unsigned denial is recorded";
  // Two of the four loaders above are allowed, the db-signed one and the one timestamped before
  // its certificate was revoked.
  EXPECT_NE(report.find("measurements (2)"), std::string::npos) << "only the two allowed loaders are measured";
}

// A boot whose platform turns Secure Boot on, and verify-image, with no ImageSecurityDxe to run:
// exit 2 naming what is missing, not loaders (or an image) let in by a platform that judges nothing.
TEST(DxeEmuSecureBootTest, NoImageVerifierExitsTwoNamingIt) {
  // An existing folder without the driver (a missing folder is refused before anything runs).
  const std::string missing = std::string(DXE_BINARY_DIR) + "/no-drivers-here";
  std::filesystem::create_directories(missing);
  const struct {
    std::string command, message;
  } cases[] = {
      {"boot --drivers " + missing,
       "dxe-emu boot: the platform turns Secure Boot on, but no EFI_SECURITY2_ARCH_PROTOCOL is installed "
       "(ImageSecurityDxe did not start)"},
      {"verify-image " + FixturePath("signed/driver-unsigned.efi") + " --drivers " + missing,
       "dxe-emu verify-image: ImageSecurityDxe: no ImageSecurityDxe.efi found below " + missing},
  };
  for (const auto &c : cases) {
    std::string out;
    FILE *pipe = popen((std::string(DXE_BINARY_DIR) + "/emulator/dxe-emu " + c.command + " 2>&1").c_str(), "r");
    char chunk[4096];
    size_t n;
    while (pipe && (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
    const int status = pipe ? pclose(pipe) : -1;
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2) << c.command << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.command << "\n" << out;
  }
}

}  // namespace
}  // namespace isvtest

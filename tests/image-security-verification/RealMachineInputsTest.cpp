// `dxe-emu verify-image` fed what real machines and their tools hold: images signed by sbsign, db
// and dbx files written by cert-to-efi-sig-list, hash-to-efi-sig-list and sign-efi-sig-list,
// variables as efivarfs shows them, and a whole efivarfs directory. sbverify is the second opinion.
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "tests/image-security-verification/VerificationFixture.h"

namespace isvtest {
namespace {

namespace fs = std::filesystem;

// An exit of -1 means that the command did not end by itself: no pipe, or killed by a signal. It
// never equals a status the tests expect. out holds the error output too.
struct Result {
  int exit = -1;
  std::string out;
};

// Runs the command through the shell and reads until the pipe closes, so long output cannot block
// it. If the pipe cannot be opened, status stays -1, which WIFEXITED does not take for a normal
// exit, and the result is -1. A tool that is not installed shows up as the shell's 127.
Result Shell(const std::string &command) {
  Result r;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  char chunk[4096];
  size_t n;
  while (pipe && (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) r.out.append(chunk, n);
  const int status = pipe ? pclose(pipe) : -1;
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The tests here rely on three exit codes: 0 when the image may run, 1 when it is denied, 2 when
// an input cannot be used.
Result VerifyImage(const std::string &arguments) {
  return Shell(std::string(DXE_BINARY_DIR) + "/emulator/dxe-emu verify-image " + arguments);
}

// Gives the rest of the first line that starts with the prefix; a prefix further inside a line
// does not count. When there is none, the returned text names the prefix, so a failed comparison
// shows which line was missing.
std::string Line(const std::string &text, const std::string &prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return "<no line " + prefix + ">";
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> Bytes(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
// Replaces the file if it exists. The directory tests use this to change a variable between two
// runs.
void Write(const fs::path &file, const std::vector<uint8_t> &bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// A variable file as efivarfs shows it: the attributes (NV, BS, RT, time-based authenticated), then the data.
std::vector<uint8_t> Efivar(const std::vector<uint8_t> &data) {
  // 0x27 is 1 + 2 + 4 + 0x20, stored as four little-endian bytes. Data offsets in such a file are
  // therefore 4 higher than in the bare list.
  std::vector<uint8_t> bytes = {0x27, 0, 0, 0};
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// efivarfs names a file after the variable and its GUID. db, dbx and dbt go with this one,
// SecureBoot and AuditMode with the global one below.
const char *const kDatabaseGuid = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
const char *const kGlobalGuid = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// The outside tools' files, made once: the driver signed by sbsign with the leaf key, db from the
// leaf certificate, dbx from the signed image's hash, and db as an update signed by the root.
class RealMachineInputsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/dxe-real-inputs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string pki = FixturePath("pki");
    const std::string d = dir_.string();
    // The order matters: hash-to-efi-sig-list reads signed.efi, and sign-efi-sig-list reads
    // db.esl, each made by an earlier command.
    for (const std::string &command :
         {"sbsign --key " + pki + "/leaf.key --cert " + pki + "/leaf.pem --output " + d + "/signed.efi " +
              FixturePath("signed/driver-unsigned.efi"),
          "cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 " + pki + "/leaf.pem " + d + "/db.esl",
          "hash-to-efi-sig-list " + d + "/signed.efi " + d + "/dbx.esl",
          "sign-efi-sig-list -k " + pki + "/root.key -c " + pki + "/root.pem db " + d + "/db.esl " + d + "/db.auth"}) {
      Result r = Shell(command);
      // Stops at the first command that fails and shows its output, since the later ones and the
      // tests need its file.
      ASSERT_EQ(r.exit, 0) << command << "\n" << r.out;
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static std::string At(const std::string &name) { return (dir_ / name).string(); }
  // Static because the files are made once for the suite. Tests add files of their own next to
  // them, so their names must not clash with signed.efi, db.esl, dbx.esl or db.auth.
  static fs::path dir_;
};
fs::path RealMachineInputsTest::dir_;

TEST_F(RealMachineInputsTest, SbsignedImageIsAllowedUnderADbFromItsSignerAsSbverifySays) {
  Result sbverify = Shell("sbverify --cert " + FixturePath("pki/leaf.pem") + " " + At("signed.efi"));
  EXPECT_EQ(sbverify.exit, 0) << sbverify.out;
  Result r = VerifyImage(At("signed.efi") + " --db " + At("db.esl"));
  EXPECT_EQ(r.exit, 0) << r.out;
  // db.esl holds one list with one certificate, so both positions are 0. Checking them shows that
  // the decision came from that entry.
  EXPECT_NE(Line(r.out, "reason: ").find("db list 0 entry 0 (certificate CN=DXE Test Code Signing"), std::string::npos)
      << r.out;
  // The other signer's certificate in db: both refuse it.
  Write(dir_ / "other.der", Certificate("other-leaf"));
  EXPECT_NE(Shell("sbverify --cert " + FixturePath("pki/other-leaf.pem") + " " + At("signed.efi")).exit, 0);
  // A plain DER certificate is accepted for --db as well. Exit 1 is a denial; an unusable file
  // would have given 2.
  EXPECT_EQ(VerifyImage(At("signed.efi") + " --db " + At("other.der")).exit, 1);
}

TEST_F(RealMachineInputsTest, DbxFromTheImageHashDeniesItAndTheHashIsTheDigestShown) {
  // db still holds the signer, so the denial can only come from dbx.
  Result r = VerifyImage(At("signed.efi") + " --db " + At("db.esl") + " --dbx " + At("dbx.esl"));
  EXPECT_EQ(r.exit, 1) << r.out;
  const std::string sha256 = Line(r.out, "sha256 ");
  // The digest shown is compared with one computed separately, so a wrong digest that merely
  // agrees with itself would be caught.
  EXPECT_EQ(sha256, PesignDigest(At("signed.efi")));
  EXPECT_NE(Line(r.out, "reason: ").find("dbx forbids the image: its SHA-256 digest " + sha256), std::string::npos)
      << r.out;
}

TEST_F(RealMachineInputsTest, EfivarfsFilesAndAuthenticatedUpdatesCarryTheSameLists) {
  Write(dir_ / "db.var", Efivar(Bytes(dir_ / "db.esl")));
  Write(dir_ / "dbx.var", Efivar(Bytes(dir_ / "dbx.esl")));
  // The reason given for the bare list is the yardstick. It contains positions in db, so an equal
  // text for the other file forms shows that their leading bytes were removed before db was used.
  const std::string listReason = Line(VerifyImage(At("signed.efi") + " --db " + At("db.esl")).out, "reason: ");
  Result efivar = VerifyImage(At("signed.efi") + " --db " + At("db.var"));
  EXPECT_EQ(efivar.exit, 0) << efivar.out;
  EXPECT_EQ(Line(efivar.out, "reason: "), listReason) << "the same db offsets: the attributes are not part of db";
  EXPECT_EQ(VerifyImage(At("signed.efi") + " --db " + At("db.var") + " --dbx " + At("dbx.var")).exit, 1);

  Result update = VerifyImage(At("signed.efi") + " --db " + At("db.auth"));
  EXPECT_EQ(update.exit, 0) << update.out;
  EXPECT_EQ(Line(update.out, "reason: "), listReason);
  const std::string shown = Line(update.out, "update: ");
  EXPECT_EQ(shown.rfind("db from " + At("db.auth") + ", time ", 0), 0U) << update.out;
  EXPECT_NE(shown.find("signed by CN=DXE Test Root CA"), std::string::npos) << update.out;
  EXPECT_NE(shown.find("not judged"), std::string::npos);
  // Not judged: an update signed by a key nothing trusts still gives its lists.
  Result untrusted = Shell("sign-efi-sig-list -k " + FixturePath("pki/unrelated.key") + " -c " +
                           FixturePath("pki/unrelated.pem") + " db " + At("db.esl") + " " + At("unrelated.auth"));
  ASSERT_EQ(untrusted.exit, 0) << untrusted.out;
  Result json = VerifyImage(At("signed.efi") + " --db " + At("unrelated.auth") + " --json");
  EXPECT_EQ(json.exit, 0) << json.out;
  // Shell mixes the error output into out, so parsing also requires that nothing but the JSON
  // document is printed.
  auto doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["updates"].size(), 1U);
  EXPECT_EQ(doc["updates"][0]["database"], "db");
  EXPECT_EQ(doc["updates"][0]["signers"][0], "CN=Unrelated Root CA,O=Elsewhere") << json.out;
}

TEST_F(RealMachineInputsTest, EfivarsDirectoryGivesTheDatabasesAndSettings) {
  // The steps below share this directory and build on each other: each adds, replaces or removes
  // one variable file and runs again, so their order cannot be changed freely.
  const fs::path vars = dir_ / "efivars";
  fs::create_directories(vars);
  Write(vars / (std::string("db-") + kDatabaseGuid), Efivar(Bytes(dir_ / "db.esl")));
  Write(vars / (std::string("SecureBoot-") + kGlobalGuid), {0x06, 0, 0, 0, 1});
  Result allowed = VerifyImage(At("signed.efi") + " --efivars " + vars.string());
  EXPECT_EQ(allowed.exit, 0) << allowed.out;
  // With dbx added to the same directory the image allowed just before is now denied.
  Write(vars / (std::string("dbx-") + kDatabaseGuid), Efivar(Bytes(dir_ / "dbx.esl")));
  EXPECT_EQ(VerifyImage(At("signed.efi") + " --efivars " + vars.string()).exit, 1);
  // AuditMode 1 from the directory admits what it records; SecureBoot 0 alone admits everything.
  Write(vars / (std::string("AuditMode-") + kGlobalGuid), {0x06, 0, 0, 0, 1});
  Result audit = VerifyImage(At("signed.efi") + " --efivars " + vars.string());
  EXPECT_EQ(audit.exit, 0) << audit.out;
  EXPECT_NE(audit.out.find("(audit)"), std::string::npos) << audit.out;
  // AuditMode has to go first: left at 1, it would admit the image by itself, and the run below
  // would say nothing about SecureBoot 0.
  fs::remove(vars / (std::string("AuditMode-") + kGlobalGuid));
  Write(vars / (std::string("SecureBoot-") + kGlobalGuid), {0x06, 0, 0, 0, 0});
  EXPECT_EQ(VerifyImage(FixturePath("signed/driver-unsigned.efi") + " --efivars " + vars.string()).exit, 0);
  // Options on the command line override the directory.
  EXPECT_EQ(VerifyImage(FixturePath("signed/driver-unsigned.efi") + " --efivars " + vars.string() + " --secure-boot 1").exit, 1);
}

TEST_F(RealMachineInputsTest, MalformedFilesExitTwoNamingTheFileAndTheOffset) {
  const auto list = Bytes(dir_ / "db.esl");
  const auto update = Bytes(dir_ / "db.auth");
  auto twoLists = list;
  // 40 bytes are a complete 28-byte list header and only 12 bytes of the first entry. The header
  // can be read but its list runs past the end, so the error is placed at the start of the second
  // list, at list.size().
  twoLists.insert(twoLists.end(), list.begin(), list.begin() + 40);  // a second list cut short
  auto longAuthentication = update;
  // A signed update starts with a 16-byte time, and the length of its certificate follows at
  // offset 16. Setting the second byte of that length makes it at least 0x4000.
  longAuthentication[16 + 1] = 0x40;  // dwLength past the end of the file
  Write(dir_ / "cut.esl", twoLists);
  Write(dir_ / "cut.var", Efivar(twoLists));
  Write(dir_ / "long.auth", longAuthentication);
  struct Case {
    std::string arguments, file, offset;
  };
  const std::string size = std::to_string(list.size());
  const std::vector<Case> cases = {
      {"--db " + At("cut.esl"), At("cut.esl"), "file offset " + size},
      {"--dbx " + At("cut.var"), At("cut.var"), "file offset " + std::to_string(list.size() + 4)},
      {"--db " + At("long.auth"), At("long.auth"), "file offset 16"},
  };
  for (const Case &c : cases) {
    Result r = VerifyImage(At("signed.efi") + " " + c.arguments);
    EXPECT_EQ(r.exit, 2) << c.arguments << "\n" << r.out;
    EXPECT_NE(r.out.find(c.file + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.offset), std::string::npos) << c.offset << "\n" << r.out;
    // A single line break means that no verdict follows the message, so the image was not judged
    // with half of a database.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one message, nothing run:\n" << r.out;
  }
  // In an efivarfs directory: a variable file too short for its attributes, a list cut short.
  const fs::path vars = dir_ / "bad-efivars";
  fs::create_directories(vars);
  // Two bytes where four of attributes are needed, so the offset reported is 0. The variable is
  // dbt, to show that the directory's other databases are read as strictly as db.
  Write(vars / (std::string("dbt-") + kDatabaseGuid), {0x27, 0});
  Result shortVar = VerifyImage(At("signed.efi") + " --efivars " + vars.string());
  EXPECT_EQ(shortVar.exit, 2);
  EXPECT_NE(shortVar.out.find((vars / (std::string("dbt-") + kDatabaseGuid)).string() + ": "), std::string::npos)
      << shortVar.out;
  EXPECT_NE(shortVar.out.find("file offset 0"), std::string::npos) << shortVar.out;
  Write(vars / (std::string("dbt-") + kDatabaseGuid), Efivar(twoLists));
  Result cut = VerifyImage(At("signed.efi") + " --efivars " + vars.string());
  EXPECT_EQ(cut.exit, 2);
  EXPECT_NE(cut.out.find("file offset " + std::to_string(list.size() + 4)), std::string::npos) << cut.out;
  EXPECT_EQ(VerifyImage(At("signed.efi") + " --efivars " + At("signed.efi")).exit, 2) << "not a directory";
}

// Files the driver would walk otherwise than they read: each refused with exit 2, naming the
// file, the list and its offset, where the image would have been allowed (dbx) or judged on part of
// the file (db). The image's own hash is in every dbx here.
TEST_F(RealMachineInputsTest, MisshapenListsExitTwoNamingTheListAndTheOffset) {
  const auto hash = Bytes(dir_ / "dbx.esl");  // one SHA-256 list
  const auto certificate = Bytes(dir_ / "db.esl");  // one X.509 list
  const auto update = Bytes(dir_ / "db.auth");
  auto set32 = [](std::vector<uint8_t> bytes, size_t at, uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
    return bytes;
  };
  auto get32 = [](const std::vector<uint8_t> &bytes, size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
  };
  auto concat = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // SHA-256 entries of 64 bytes: the same 76-byte list read as one entry with 12 bytes over.
  const auto size64 = set32(concat(hash, std::vector<uint8_t>(16, 0)), 16, 92);
  const auto sha256Size64 = set32(size64, 24, 64);
  // An X.509 entry one byte longer than its certificate.
  auto longCertificate = concat(certificate, {0});
  longCertificate = set32(set32(longCertificate, 16, get32(certificate, 16) + 1), 24, get32(certificate, 24) + 1);
  // An update whose authentication length takes in its lists; one whose length, and its
  // signature's DER length with it, runs past the end of the file.
  const auto swallowing = set32(update, 16, static_cast<uint32_t>(update.size() - 16));
  auto pastEnd = set32(update, 16, static_cast<uint32_t>(update.size() - 16 + 100));
  ASSERT_EQ(pastEnd[40], 0x30);
  ASSERT_EQ(pastEnd[41], 0x82);
  const size_t derLength = update.size() - 16 + 100 - 24 - 4;
  pastEnd[42] = static_cast<uint8_t>(derLength >> 8);
  pastEnd[43] = static_cast<uint8_t>(derLength);
  // Lists of a type no one defines, walked past when they hold together: entries below an owner
  // GUID, entries that are not a whole number, a header past the list's end.
  const std::vector<uint8_t> unknown = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  auto unknownList = [&](uint32_t listSize, uint32_t headerSize, uint32_t signatureSize) {
    auto list = unknown;
    list.resize(28);
    list = set32(set32(set32(list, 16, listSize), 20, headerSize), 24, signatureSize);
    list.resize(listSize < 28 ? 28 : listSize, 0);
    return list;
  };
  const std::string h = std::to_string(hash.size());
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string option, message;
  };
  const std::vector<Case> cases = {
      {"size64.esl", concat(hash, sha256Size64), "--dbx", "list 1 (SHA256) at file offset " + h + ": SignatureSize 64"},
      {"ffff.esl", concat(set32(hash, 24, 0xFFFFFFFF), hash), "--dbx", "list 0 (SHA256) at file offset 0: "},
      {"long-cert.esl", concat(hash, longCertificate), "--dbx",
       "list 1 (X509) at file offset " + h + ": entry 0 at file offset " + std::to_string(hash.size() + 28) +
           " is not one DER X.509 certificate"},
      {"long-cert-db.esl", longCertificate, "--db", "list 0 (X509) at file offset 0: entry 0"},
      {"whole.esl", concat(hash, std::vector<uint8_t>(20, 0)), "--dbx", "list 1 at file offset " + h + ": its header"},
      {"size64.var", Efivar(concat(hash, sha256Size64)), "--dbx", "list 1 (SHA256) at file offset " + std::to_string(hash.size() + 4)},
      {"swallowing.auth", swallowing, "--db", "authentication at file offset 16 claims"},
      {"past-end.auth", pastEnd, "--db", "authentication at file offset 16 claims " + std::to_string(update.size() - 16 + 100) + " bytes, the file holds"},
      {"second-entry.esl", set32(hash, 16, static_cast<uint32_t>(hash.size() + 48)), "--dbx",
       "list 0 (SHA256) at file offset 0: SignatureListSize 124 exceeds the "},
      {"small-entries.esl", concat(hash, unknownList(28 + 15, 0, 15)), "--dbx",
       "list 1 (01234567-89AB-CDEF-0123-456789ABCDEF) at file offset " + h + ": SignatureSize 15 is below"},
      {"odd-entries.esl", concat(hash, unknownList(28 + 17, 0, 16)), "--dbx",
       "list 1 (01234567-89AB-CDEF-0123-456789ABCDEF) at file offset " + h + ": its 17 bytes of entries are not"},
      {"header-past-end.esl", concat(hash, unknownList(28, 16, 16)), "--dbx",
       "list 1 (01234567-89AB-CDEF-0123-456789ABCDEF) at file offset " + h + ": SignatureListSize 28 is below 28 + "},
  };
  for (const Case &c : cases) {
    Write(dir_ / c.name, c.bytes);
    Result r = VerifyImage(At("signed.efi") + " --db " + At("db.esl") + " " + c.option + " " + At(c.name));
    EXPECT_EQ(r.exit, 2) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(At(c.name) + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.message << "\n" << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one message, nothing run:\n" << r.out;
  }
}

// --efivars: a variable's file is found whatever the case of its GUID; a variable with two files,
// or whose file cannot be read, is refused naming them, never taken for an absent variable.
TEST_F(RealMachineInputsTest, EfivarsFilesMatchEitherCaseAndAmbiguousOrUnreadableOnesAreRefused) {
  const std::string lower = std::string("dbx-") + kDatabaseGuid;
  std::string upper = "dbx-";
  for (const char *c = kDatabaseGuid; *c; c++) upper += static_cast<char>(std::toupper(*c));
  struct Case {
    const char *what;
    std::function<void(const fs::path &)> make;
    int exit;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {"upper-case GUID", [&](const fs::path &d) { Write(d / upper, Efivar(Bytes(dir_ / "dbx.esl"))); }, 1, {}},
      {"dangling link", [&](const fs::path &d) { fs::create_symlink(d / "gone", d / lower); }, 2, {lower}},
      {"dangling link, upper case", [&](const fs::path &d) { fs::create_symlink(d / "gone", d / upper); }, 2, {upper}},
      {"two files",
       [&](const fs::path &d) {
         Write(d / lower, Efivar(Bytes(dir_ / "dbx.esl")));
         Write(d / upper, Efivar({}));
       },
       2, {lower, upper}},
      {"a folder", [&](const fs::path &d) { fs::create_directory(d / upper); }, 2, {upper}},
      // Not NAME-GUID: not a variable, whatever it holds.
      {"near miss", [&](const fs::path &d) { Write(d / ("dbx_" + std::string(kDatabaseGuid)), {0x27}); }, 0, {}},
  };
  for (const Case &c : cases) {
    const fs::path vars = dir_ / "case-efivars";
    fs::remove_all(vars);
    fs::create_directories(vars);
    Write(vars / (std::string("db-") + kDatabaseGuid), Efivar(Bytes(dir_ / "db.esl")));
    c.make(vars);
    Result r = VerifyImage(At("signed.efi") + " --efivars " + vars.string());
    EXPECT_EQ(r.exit, c.exit) << c.what << "\n" << r.out;
    for (const std::string &name : c.named) EXPECT_NE(r.out.find(name), std::string::npos) << c.what << "\n" << r.out;
  }
}

}  // namespace
}  // namespace isvtest

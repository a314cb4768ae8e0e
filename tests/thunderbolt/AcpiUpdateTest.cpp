// End of DXE: the DSDT patches through AcpiTableDxe, the byte scans behind them, and the probe of
// the controllers with the bus numbers it lends.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/support/ProgramRun.h"
#include "tests/thunderbolt/ThunderboltHarness.h"

namespace tbtest {
namespace {

// Leaves out the terminating NUL, which would otherwise have to match in the table as well.
std::vector<uint8_t> Bytes(const char *text) { return {text, text + std::strlen(text)}; }

// Returns the offset of the first match, or SIZE_MAX when there is none.
size_t Find(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? SIZE_MAX : size_t(it - hay.begin());
}

uint32_t Le32(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v = 0;
  // Copied rather than read through a pointer, because AML data has no alignment. The caller must
  // make sure that four bytes follow.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST_F(ThunderboltTest, EndOfDxePatchesAreaAddressLengthAndMethodNames) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Zero here and 3 after the event show that the mark was set by the end of DXE work and not at
  // driver entry.
  EXPECT_EQ(Nvs()->EndOfDxeMark, 0);
  EndOfDxe();
  const std::vector<uint8_t> dsdt = Dsdt();
  // The pattern is the name opcode 0x08, the four letters and the dword prefix 0x0C, six bytes in
  // all, so the value starts at tnvb + 6.
  const size_t tnvb = Find(dsdt, {0x08, 'T', 'N', 'V', 'B', 0x0C});
  ASSERT_NE(tnvb, SIZE_MAX);
  EXPECT_EQ(Le32(dsdt, tnvb + 6), uint32_t(tb::mNvsAreaProtocol.Area));
  const size_t tnvl = Find(dsdt, {0x08, 'T', 'N', 'V', 'L', 0x0B});
  ASSERT_NE(tnvl, SIZE_MAX);
  // TNVL has the word prefix 0x0B, so its value is two little-endian bytes, again six bytes behind
  // the opcode.
  EXPECT_EQ(dsdt[tnvl + 6] | dsdt[tnvl + 7] << 8, 0x46);
  EXPECT_EQ(Find(dsdt, Bytes("ATBT")), SIZE_MAX);
  EXPECT_EQ(Find(dsdt, Bytes("BTBT")), SIZE_MAX);
  EXPECT_NE(Find(dsdt, Bytes("TBT0")), SIZE_MAX);
  EXPECT_NE(Find(dsdt, Bytes("TBT1")), SIZE_MAX);
  EXPECT_EQ(Nvs()->EndOfDxeMark, 3);
  EXPECT_EQ(DsdtCount(), 1u);
  uint8_t sum = 0;
  // An ACPI table's bytes must add up to zero modulo 256. The patches change bytes, so this holds
  // only if the checksum was brought up to date with them.
  for (uint8_t b : dsdt) sum = uint8_t(sum + b);
  EXPECT_EQ(sum, 0);
  // Four replacements, each through uninstall and install.
  EXPECT_EQ(emu_->Trace().Count("acpi-table-driver-none"), 0u);
}

struct RenameCase {
  const char *name;
  uint8_t enabled0, rename0, enabled1, rename1, inhibit;
  bool atbtRenamed, btbtRenamed;
};

class RenameRulesTest : public ThunderboltTest, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(RenameRulesTest, MethodRenamedOnlyForEnabledPortAskingForItUnlessInhibited) {
  const RenameCase &c = GetParam();
  hob.Data.Port[0].Enabled = c.enabled0;
  hob.Data.Port[0].RenameMethod = c.rename0;
  hob.Data.Port[1].Enabled = c.enabled1;
  hob.Data.Port[1].RenameMethod = c.rename1;
  hob.Data.Port1RenameInhibit = c.inhibit;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  const std::vector<uint8_t> dsdt = Dsdt();
  // Old and new name are both checked for each method, so a table with both names, or with
  // neither, fails.
  EXPECT_EQ(Find(dsdt, Bytes("TBT0")) != SIZE_MAX, c.atbtRenamed);
  EXPECT_EQ(Find(dsdt, Bytes("ATBT")) == SIZE_MAX, c.atbtRenamed);
  EXPECT_EQ(Find(dsdt, Bytes("TBT1")) != SIZE_MAX, c.btbtRenamed);
  EXPECT_EQ(Find(dsdt, Bytes("BTBT")) == SIZE_MAX, c.btbtRenamed);
}

// The flags count as set for the value 1 alone: a 2 in Enabled or RenameMethod leaves ATBT as it
// was. The inhibit byte works the other way, as 1 and 0x80 both block the rename, and it affects
// BTBT but not ATBT.
INSTANTIATE_TEST_SUITE_P(Rules, RenameRulesTest,
                         ::testing::Values(RenameCase{"Both", 1, 1, 1, 1, 0, true, true},
                                           RenameCase{"Port1Inhibited", 1, 1, 1, 1, 1, true, false},
                                           RenameCase{"Port1InhibitedAnyValue", 1, 1, 1, 1, 0x80, true, false},
                                           RenameCase{"Port0NotAsking", 1, 2, 1, 1, 0, false, true},
                                           RenameCase{"Port0Disabled", 2, 1, 1, 1, 0, false, true},
                                           RenameCase{"Port1NotAsking", 1, 1, 1, 0, 0, true, false},
                                           RenameCase{"Port1Disabled", 1, 1, 0, 1, 0, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// AML bodies: Name(TNVB, ...) as a Word; a reference to TNVB before its Name; a method with a
// 2-byte package length; one with a 3-byte package length.
TEST_F(ThunderboltTest, WordTnvbIsNotPatchedAndTheRestGoesOn) {
  // Three objects in a row: TNVB as a word at 0 to 7, TNVL as a word at 8 to 15 with its value at
  // 14, then a method ATBT with a one-byte package length.
  std::vector<uint8_t> body = {0x08, 'T', 'N', 'V', 'B', 0x0B, 0x34, 0x12, 0x08, 'T', 'N', 'V', 'L', 0x0B, 0, 0,
                               0x14, 0x06, 'A', 'T', 'B', 'T', 0x00};
  dsdt = MakeDsdt(body);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const uint32_t address = 1;
  // The size asked for must agree with the prefix in the table: 4 bytes need 0x0C, but this TNVB
  // has 0x0B. Writing anyway would run over the start of the next object.
  EXPECT_EQ(tb::UpdateAmlNameInteger(emu::Name4("TNVB"), &address, 4), EFI_BAD_BUFFER_SIZE);
  EndOfDxe();
  const std::vector<uint8_t> table = Dsdt();
  // The AML body follows the 36-byte table header, so these eight bytes are the whole TNVB object,
  // old value included.
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + 36, table.begin() + 44), std::vector<uint8_t>(body.begin(), body.begin() + 8));
  // The low byte of TNVL, at body offset 14. Its new value shows that the refused TNVB did not
  // stop the later patches.
  EXPECT_EQ(table[36 + 14], 0x46);
  EXPECT_NE(Find(table, Bytes("TBT0")), SIZE_MAX);
}

TEST_F(ThunderboltTest, DwordTnvlIsNotPatchedAsAWord) {
  const std::vector<uint8_t> body = {0x08, 'T', 'N', 'V', 'L', 0x0C, 0x55, 0xAA, 0x00, 0x00};
  dsdt = MakeDsdt(body);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const uint16_t length = 0x46;
  // Two bytes would fit into the dword, yet the call is refused because the prefix is 0x0C and not
  // 0x0B.
  EXPECT_EQ(tb::UpdateAmlNameInteger(emu::Name4("TNVL"), &length, 2), EFI_BAD_BUFFER_SIZE);
  const std::vector<uint8_t> table = Dsdt();
  // EndOfDxe is not run here, so the entire body has to be unchanged after the refused call.
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + 36, table.end()), body);
}

TEST_F(ThunderboltTest, MissingDsdtOrProtocolsLeaveEverythingElseDone) {
  installAcpi = false;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  // Without the ACPI protocols no patch can succeed, but the end of DXE work still runs through to
  // its last mark.
  EXPECT_EQ(Nvs()->EndOfDxeMark, 3);
  const uint32_t v = 0;
  EXPECT_EQ(tb::UpdateAmlNameInteger(emu::Name4("TNVB"), &v, 4), EFI_NOT_READY);
  EXPECT_EQ(tb::RenameAmlMethod(emu::Name4("ATBT"), reinterpret_cast<const uint8_t *>("XXXX")), EFI_NOT_READY);
}

TEST_F(ThunderboltTest, NoDsdtInstalledGivesNotFound) {
  dsdt = std::vector<uint8_t>{};
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const uint32_t v = 0;
  // The protocols are present here and just the table is absent, which is why the status differs
  // from the EFI_NOT_READY given without them.
  EXPECT_EQ(tb::UpdateAmlNameInteger(emu::Name4("TNVB"), &v, 4), EFI_NOT_FOUND);
  EndOfDxe();
  // The failed patches must not install a table of their own.
  EXPECT_EQ(DsdtCount(), 0u);
}

struct ScanCase {
  const char *name;
  std::vector<uint8_t> body;  // the AML after the table header
  bool method;
  // The offset is that of the name's first letter, not of the opcode in front of it.
  size_t expected;  // offset in the body, SIZE_MAX: none
};

class AmlScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(AmlScanTest, FindsOnlyWellFormedPatternsInsideTheTable) {
  const ScanCase &c = GetParam();
  const std::vector<uint8_t> table = MakeDsdt(c.body);
  const uint32_t name = c.method ? emu::Name4("ATBT") : emu::Name4("TNVB");
  const size_t found = c.method ? tb::FindAmlMethod(table.data(), table.size(), name)
                                : tb::FindAmlNameInteger(table.data(), table.size(), name);
  EXPECT_EQ(found, c.expected == SIZE_MAX ? table.size() : 36 + c.expected);
}

// Bytes, then `padding` zero bytes (room for a package length that would otherwise run past the end).
std::vector<uint8_t> Padded(std::vector<uint8_t> bytes, size_t padding) {
  bytes.resize(bytes.size() + padding, 0);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, AmlScanTest,
    ::testing::Values(
        ScanCase{"NameAtStart", {0x08, 'T', 'N', 'V', 'B', 0x0C, 0, 0, 0, 0}, false, 1},
        ScanCase{"NameAtVeryEnd", {0x00, 0x08, 'T', 'N', 'V', 'B'}, false, 2},
        ScanCase{"NameCutByEnd", {0x00, 0x08, 'T', 'N', 'V'}, false, SIZE_MAX},
        ScanCase{"NoOpcodeAtStart", {'T', 'N', 'V', 'B', 0x08, 'T', 'N', 'V', 'B'}, false, 5},
        ScanCase{"ReferenceBeforeName", {0x70, 'T', 'N', 'V', 'B', 0x60, 0x08, 'T', 'N', 'V', 'B', 0x0C}, false, 7},
        ScanCase{"FirstOfTwo", {0x08, 'T', 'N', 'V', 'B', 0x0B, 1, 2, 0x08, 'T', 'N', 'V', 'B', 0x0C}, false, 1},
        ScanCase{"OneBytePackageLength", {0x14, 0x06, 'A', 'T', 'B', 'T', 0x00}, true, 2},
        ScanCase{"TwoBytePackageLength", {0x14, 0x47, 0x00, 'A', 'T', 'B', 'T', 0x00}, true, 3},
        ScanCase{"TwoBytePackageLengthHighByte", Padded({0x14, 0x45, 0x01, 'A', 'T', 'B', 'T'}, 15), true, 3},
        ScanCase{"ThreeBytePackageLength", {0x14, 0x86, 0x00, 0x01, 'A', 'T', 'B', 'T'}, true, SIZE_MAX},
        ScanCase{"MethodAtEnd", {0x14, 0x05, 'A', 'T', 'B', 'T'}, true, 2},
        ScanCase{"NameTooEarlyForMethod", {0x14, 'A', 'T', 'B', 'T'}, true, SIZE_MAX},
        ScanCase{"NotAMethod", {0x08, 0x05, 'A', 'T', 'B', 'T'}, true, SIZE_MAX},
        ScanCase{"FirstMethodOfTwo", {0x14, 0x05, 'A', 'T', 'B', 'T', 0x14, 0x05, 'A', 'T', 'B', 'T'}, true, 2},
        // 0x14 two or three bytes before the name, but not a method's package length.
        ScanCase{"CallAfterStoreOf14", Padded({0x70, 0x0A, 0x14, 0x60, 'A', 'T', 'B', 'T'}, 100), true, SIZE_MAX},
        ScanCase{"CallFirstInIfOfLength14", Padded({0xA0, 0x14, 0x60, 'A', 'T', 'B', 'T'}, 100), true, SIZE_MAX},
        ScanCase{"CallThenMethod", {0x70, 0x0A, 0x14, 0x60, 'A', 'T', 'B', 'T', 0x14, 0x05, 'A', 'T', 'B', 'T'}, true, 10},
        ScanCase{"OneByteLengthOfTwoByteForm", Padded({0x14, 0x41, 'A', 'T', 'B', 'T'}, 70), true, SIZE_MAX},
        ScanCase{"TwoByteLengthOfThreeByteForm", {0x14, 0x86, 0x00, 'A', 'T', 'B', 'T'}, true, SIZE_MAX},
        ScanCase{"TwoByteLengthOfOneByteForm", {0x14, 0x06, 0x00, 'A', 'T', 'B', 'T'}, true, SIZE_MAX},
        // Package lengths that end past the table.
        ScanCase{"OneByteLengthPastEnd", {0x14, 0x3F, 'A', 'T', 'B', 'T', 0x00, 0x14, 0x05, 'A', 'T', 'B', 'T'}, true, 9},
        ScanCase{"OneByteLengthOnePastEnd", {0x14, 0x06, 'A', 'T', 'B', 'T'}, true, SIZE_MAX},
        ScanCase{"TwoByteLengthPastEnd", {0x14, 0x48, 0x00, 'A', 'T', 'B', 'T', 0x00}, true, SIZE_MAX},
        ScanCase{"TwoByteHighLengthPastEnd", Padded({0x14, 0x40, 0x01, 'A', 'T', 'B', 'T'}, 8), true, SIZE_MAX}),
    [](const auto &info) { return std::string(info.param.name); });

// A DSDT whose OEM table ID (header bytes 16-23) holds the bytes of a pattern, then `body`.
std::vector<uint8_t> DsdtWithOemTableId(const std::vector<uint8_t> &oemTableId, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> table = MakeDsdt(body);
  std::copy(oemTableId.begin(), oemTableId.end(), table.begin() + 16);
  table[9] = 0;
  uint8_t sum = 0;
  for (uint8_t b : table) sum = uint8_t(sum + b);
  table[9] = uint8_t(0 - sum);
  return table;
}

TEST(AmlHeaderScanTest, PatternsInTheTableHeaderAreNotAml) {
  const std::vector<uint8_t> name = DsdtWithOemTableId({0x08, 'T', 'N', 'V', 'B', 0x0C, 1, 2}, {});
  EXPECT_EQ(tb::FindAmlNameInteger(name.data(), name.size(), emu::Name4("TNVB")), name.size());
  const std::vector<uint8_t> method = DsdtWithOemTableId({0x14, 0x05, 'A', 'T', 'B', 'T', 0, 0}, {});
  EXPECT_EQ(tb::FindAmlMethod(method.data(), method.size(), emu::Name4("ATBT")), method.size());
  // Nor is an opcode in the header's last bytes, right before a name at the start of the AML.
  std::vector<uint8_t> name36 = MakeDsdt({'T', 'N', 'V', 'B', 0x0C, 0, 0, 0, 0});
  name36[35] = 0x08;
  EXPECT_EQ(tb::FindAmlNameInteger(name36.data(), name36.size(), emu::Name4("TNVB")), name36.size());
  std::vector<uint8_t> method37 = MakeDsdt({0x05, 'A', 'T', 'B', 'T', 0x14, 0x46, 0x00, 'A', 'T', 'B', 'T'});
  method37[35] = 0x14;
  EXPECT_EQ(tb::FindAmlMethod(method37.data(), method37.size(), emu::Name4("ATBT")), 36u + 8);
  std::vector<uint8_t> method38 = MakeDsdt({0x46, 0x00, 'A', 'T', 'B', 'T'});
  method38[35] = 0x14;
  EXPECT_EQ(tb::FindAmlMethod(method38.data(), method38.size(), emu::Name4("ATBT")), method38.size());
}

TEST_F(ThunderboltTest, MethodInTheDsdtHeaderIsLeftAloneAndTheRealOneRenamed) {
  const std::vector<uint8_t> header = {0x14, 0x05, 'A', 'T', 'B', 'T', 0, 0};
  dsdt = DsdtWithOemTableId(header, {0x08, 'T', 'N', 'V', 'B', 0x0C, 0, 0, 0, 0, 0x14, 0x05, 'A', 'T', 'B', 'T'});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  const std::vector<uint8_t> table = Dsdt();
  ASSERT_EQ(table.size(), 52u);
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + 16, table.begin() + 24), header);
  EXPECT_EQ(Le32(table, 42), uint32_t(tb::mNvsAreaProtocol.Area));
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + 48, table.end()), Bytes("TBT0"));
}

TEST_F(ThunderboltTest, NameInTheDsdtHeaderIsLeftAloneAndTheRealOneGetsTheAddress) {
  const std::vector<uint8_t> header = {0x08, 'T', 'N', 'V', 'B', 0x0C, 0x11, 0x22};
  dsdt = DsdtWithOemTableId(header, {0x08, 'T', 'N', 'V', 'B', 0x0C, 0, 0, 0, 0});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  const std::vector<uint8_t> table = Dsdt();
  ASSERT_EQ(table.size(), 46u);
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + 16, table.begin() + 24), header);
  EXPECT_EQ(Le32(table, 42), uint32_t(tb::mNvsAreaProtocol.Area));
}

// iasl-compiled DSDTs that call the port 0 placeholder before defining it, with 0x14 two bytes before
// the call: a store of 0x14, an If whose package length is 0x14.
class CallSiteTest : public ThunderboltTest, public ::testing::WithParamInterface<const char *> {
 protected:
  static std::vector<uint8_t> Fixture(const std::string &name) {
    std::ifstream in(DXE_BINARY_DIR "/fixtures/acpi/" + name + ".aml", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_P(CallSiteTest, TheMethodIsRenamedNotTheCall) {
  const std::vector<uint8_t> fixture = Fixture(GetParam());
  ASSERT_GT(fixture.size(), 36u);
  const size_t call = Find(fixture, Bytes("ATBT"));
  ASSERT_NE(call, SIZE_MAX);
  ASSERT_EQ(fixture[call - 2], 0x14);  // the byte pattern the fixture is made for
  dsdt = fixture;
  hob.Data.Port[1].Enabled = 0;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  const std::vector<uint8_t> table = Dsdt();
  ASSERT_EQ(table.size(), fixture.size());
  // The call keeps its name; the definition (MethodOp, one-byte length, name) is TBT0.
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + call, table.begin() + call + 4), Bytes("ATBT"));
  const size_t renamed = Find(table, Bytes("TBT0"));
  ASSERT_NE(renamed, SIZE_MAX);
  EXPECT_GT(renamed, call);
  EXPECT_EQ(table[renamed - 2], 0x14);
  EXPECT_EQ(std::vector<uint8_t>(fixture.begin() + renamed, fixture.begin() + renamed + 4), Bytes("ATBT"));

  // acpiexec, where installed, finds the renamed method and no ATBT.
  if (dxetest::RunCommand("command -v acpiexec").exitCode != 0) return;
  const std::string path = ::testing::TempDir() + "tbt-" + GetParam() + ".aml";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(table.data()), std::streamsize(table.size()));
  }
  const dxetest::ProgramRun exec = dxetest::RunCommand(
      "acpiexec -b 'evaluate \\_SB.PCI0.RP01.TBT0; evaluate \\_SB.PCI0.RP01.ATBT' " + path, true);
  std::remove(path.c_str());
  EXPECT_NE(exec.out.find("Evaluation of \\_SB.PCI0.RP01.TBT0 returned"), std::string::npos) << exec.out;
  EXPECT_NE(exec.out.find("[Integer] = 000000000000002A"), std::string::npos) << exec.out;
  EXPECT_NE(exec.out.find("Evaluation of \\_SB.PCI0.RP01.ATBT failed with status AE_NOT_FOUND"), std::string::npos)
      << exec.out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CallSiteTest, ::testing::Values("TbtStoreCall", "TbtIfCall"));

struct NameSegCase {
  const char *name;
  const char newName[5];
  bool valid;
};

class NameSegTest : public ThunderboltTest, public ::testing::WithParamInterface<NameSegCase> {};

TEST_P(NameSegTest, RenamesOnlyToAValidNameSeg) {
  const NameSegCase &c = GetParam();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const std::vector<uint8_t> before = Dsdt();
  EXPECT_EQ(tb::RenameAmlMethod(emu::Name4("ATBT"), reinterpret_cast<const uint8_t *>(c.newName)),
            c.valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  const std::vector<uint8_t> after = Dsdt();
  if (c.valid) {
    EXPECT_NE(Find(after, std::vector<uint8_t>(c.newName, c.newName + 4)), SIZE_MAX);
    EXPECT_EQ(Find(after, Bytes("ATBT")), SIZE_MAX);
  } else {
    EXPECT_EQ(after, before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameSegTest,
    ::testing::Values(NameSegCase{"Letters", "ABCD", true}, NameSegCase{"LeadUnderscore", "_T_0", true},
                      NameSegCase{"DigitsAfterLead", "Z123", true}, NameSegCase{"AllUnderscores", "____", true},
                      NameSegCase{"LastLetterZ", "AAAZ", true}, NameSegCase{"Zeros", {0, 0, 0, 0, 0}, false},
                      NameSegCase{"LeadDigit", "1ABC", false}, NameSegCase{"LowerCase", "tbt0", false},
                      NameSegCase{"LowerLater", "TBt0", false}, NameSegCase{"Dash", "AB-C", false},
                      NameSegCase{"Space", "TBT ", false}, NameSegCase{"ZeroLast", {'T', 'B', 'T', 0, 0}, false},
                      NameSegCase{"AtSign", "@BCD", false}, NameSegCase{"Bracket", "[BCD", false},
                      NameSegCase{"Colon", "A:BC", false}, NameSegCase{"Slash", "A/BC", false},
                      NameSegCase{"Backquote", "`BCD", false}, NameSegCase{"Brace", "{BCD", false},
                      NameSegCase{"HighByte", {'\xC1', 'B', 'C', 'D', 0}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ThunderboltTest, HobMethodNameOfZerosLeavesThePlaceholder) {
  hob.Data.Port[0].MethodName = 0;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  const std::vector<uint8_t> dsdt = Dsdt();
  EXPECT_NE(Find(dsdt, Bytes("ATBT")), SIZE_MAX);
  EXPECT_NE(Find(dsdt, Bytes("TBT1")), SIZE_MAX);  // port 1's rename still done
}

TEST_F(ThunderboltTest, RenameChangesOnlyTheFirstMatch) {
  dsdt = MakeDsdt({0x14, 0x45, 0x00, 'A', 'T', 'B', 'T', 0x00, 0x14, 0x05, 'A', 'T', 'B', 'T', 0x00});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(tb::RenameAmlMethod(emu::Name4("ATBT"), reinterpret_cast<const uint8_t *>("NEW0")), EFI_SUCCESS);
  const std::vector<uint8_t> table = Dsdt();
  // The second ATBT stays. Four letters replace four, so the body keeps its size and the package
  // length bytes 0x45, 0x00 stay as they were.
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + 36, table.end()),
            (std::vector<uint8_t>{0x14, 0x45, 0x00, 'N', 'E', 'W', '0', 0x00, 0x14, 0x05, 'A', 'T', 'B', 'T', 0x00}));
}

TEST_F(ThunderboltTest, ThreeBytePackageLengthMethodIsNotFound) {
  dsdt = MakeDsdt({0x14, 0x86, 0x00, 0x01, 'A', 'T', 'B', 'T', 0x00});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The name sits four bytes behind the opcode, one more than the scan accepts, so the rename ends
  // without a match.
  EXPECT_EQ(tb::RenameAmlMethod(emu::Name4("ATBT"), reinterpret_cast<const uint8_t *>("NEW0")), EFI_NOT_FOUND);
}

TEST_F(ThunderboltTest, IntegerAtTableEndIsNotWrittenPastIt) {
  // Name(TNVB) with its prefix as the last byte: the four data bytes would lie outside.
  dsdt = MakeDsdt({0x00, 0x08, 'T', 'N', 'V', 'B', 0x0C});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const uint32_t v = 0x12345678;
  // The name is at body offset 2 and the prefix at 6, the last byte, so the value would take 7 to
  // 10. The right prefix alone is not enough: the data must fit as well.
  EXPECT_EQ(tb::UpdateAmlNameInteger(emu::Name4("TNVB"), &v, 4), EFI_BAD_BUFFER_SIZE);
  dsdt = MakeDsdt({0x00, 0x08, 'T', 'N', 'V', 'B'});
}

TEST_F(ThunderboltTest, FailedInstallOfPatchedDsdtPutsTheOldOneBack) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const std::vector<uint8_t> before = Dsdt();
  // The next page allocation is AcpiTableDxe's copy of the patched table.
  emu_->FailNthAllocation(1, emu::AllocationKind::Pages);
  const uint32_t v = 0x12345678;
  EXPECT_EQ(tb::UpdateAmlNameInteger(emu::Name4("TNVB"), &v, 4), EFI_OUT_OF_RESOURCES);
  // Makes sure the injected fault was really used, so the error above is not from some other
  // cause.
  EXPECT_TRUE(emu_->AllocationFaultHit());
  // The old table is uninstalled before the patched one goes in, so a failure without restoring
  // would leave no DSDT at all.
  EXPECT_EQ(DsdtCount(), 1u);
  EXPECT_EQ(Dsdt(), before);
}

struct BusCase {
  const char *name;
  uint8_t secondary, subordinate;
  uint8_t probedBus;
  bool lent;
};

class ProbeBusTest : public ThunderboltTest, public ::testing::WithParamInterface<BusCase> {};

TEST_P(ProbeBusTest, ProbeLendsF0ForUnassignedBusesAndWritesOldValuesBack) {
  const BusCase &c = GetParam();
  ports[0].secondary = c.secondary;
  ports[0].subordinate = c.subordinate;
  // With port 1 disabled, the bus changes in the trace all belong to port 0.
  hob.Data.Port[1].Enabled = 0;
  setup.Set(emu::setup::SecurityLevel, 0);  // no controller command at entry
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // A value the probe does not write, so the 1 expected later must come from the probe itself.
  Nvs()->Port0Active = 0x77;
  // Drops the entries from driver start, so the count below covers the end of DXE alone.
  emu_->Trace().Clear();
  EndOfDxe();
  EXPECT_EQ(Nvs()->Port0Active, 1);
  const auto where = *RootPortOf(0);
  emu::PciDevice &rp = *bus_->Pci().Find(where);
  // Offsets 0x19 and 0x1A are the bridge's secondary and subordinate bus numbers; both must read
  // as they did before the probe.
  EXPECT_EQ(rp.Get(0x19, 1), c.secondary);
  EXPECT_EQ(rp.Get(0x1A, 1), c.subordinate);
  const auto changes = TraceOf("pci");
  if (c.lent) {
    // Two entries lend the numbers and two put them back. The pair is complete at the second entry
    // of each half, hence the looks at indexes 1 and 3.
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_NE(changes[1].find("-> 0xF0/0xF0"), std::string::npos) << changes[1];
    char restored[32];
    std::snprintf(restored, sizeof restored, "-> 0x%02X/0x%02X", c.secondary, c.subordinate);
    EXPECT_NE(changes[3].find(restored), std::string::npos) << changes[3];
  } else {
    // A port that already has a bus is probed through it without any write to its bus registers.
    EXPECT_TRUE(changes.empty());
  }
  EXPECT_EQ(controllers_[0]->Device()->Get(0x02, 2), 0x15E7);
  (void)c.probedBus;
}

// A secondary bus of 0x00 or 0xFF counts as unassigned. The subordinate number does not change
// that: 0x00 with 0x07 is still lent 0xF0, and 0x07 is what comes back afterwards.
INSTANTIATE_TEST_SUITE_P(Buses, ProbeBusTest,
                         ::testing::Values(BusCase{"Zero", 0x00, 0x00, 0xF0, true}, BusCase{"FF", 0xFF, 0xFF, 0xF0, true},
                                           BusCase{"ZeroWithSubordinate", 0x00, 0x07, 0xF0, true},
                                           BusCase{"Five", 0x05, 0x05, 0x05, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ProbeIdCase {
  uint16_t deviceId;
  bool controller;
  uint8_t active;
};

class ProbeIdTest : public ThunderboltTest, public ::testing::WithParamInterface<ProbeIdCase> {};

TEST_P(ProbeIdTest, PortActiveOnlyForSupportedControllerIds) {
  ports[0].controller = GetParam().controller;
  ports[0].controllerConfig.deviceId = GetParam().deviceId;
  ports[1].processorBit4 = false;  // port 1's link is up already: no command runs its sequence here
  setup.Set(emu::setup::SecurityLevel, 0);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  EXPECT_EQ(Nvs()->Port0Active, GetParam().active);
  EXPECT_EQ(Nvs()->Port1Active, 1);
}

// A processor root port whose link is down until the command's enabling sequence: with no
// command (Setup already holds the HOB's level) the probe finds nothing behind it.
TEST_F(ThunderboltTest, ProbeBehindAProcessorPortWhoseLinkNoCommandBroughtUpFindsNothing) {
  setup.Set(emu::setup::SecurityLevel, 0);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  EXPECT_EQ(Nvs()->Port0Active, 1);
  EXPECT_EQ(Nvs()->Port1Active, 0);
  EXPECT_TRUE(chipset_->RootPortWrites().empty());
}

// Ids are matched one by one, not as a range: 0x15E8 is refused although 0x15E7 and 0x15EA are
// accepted. The last case has no controller behind the port at all.
INSTANTIATE_TEST_SUITE_P(Ids, ProbeIdTest,
                         ::testing::Values(ProbeIdCase{0x1576, true, 1}, ProbeIdCase{0x1578, true, 1},
                                           ProbeIdCase{0x15C0, true, 1}, ProbeIdCase{0x15D3, true, 1},
                                           ProbeIdCase{0x15DA, true, 1}, ProbeIdCase{0x15E7, true, 1},
                                           ProbeIdCase{0x15EA, true, 1}, ProbeIdCase{0x15E8, true, 0},
                                           ProbeIdCase{0x1575, true, 0}, ProbeIdCase{0xFFFF, false, 0}));

TEST_F(ThunderboltTest, WithoutProbeTheActiveBytesKeepTheHobValues) {
  setup.Set(emu::setup::ProbeEnable, 0);
  hob.Data.Port[0].Enabled = 1;
  ports[0].controllerConfig.deviceId = 0x1234;  // a probe would clear it
  setup.Set(emu::setup::SecurityLevel, 0);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  EXPECT_EQ(Nvs()->Port0Active, 1);
  EXPECT_EQ(Nvs()->Port1Active, 1);
  // No bus numbers were lent either, so the probe was skipped entirely and not just its result.
  EXPECT_TRUE(TraceOf("pci").empty());
}

struct DevFuncCase {
  uint16_t lpcDeviceId;
  uint8_t type;
  UINTN index;
  EFI_STATUS status;
  UINTN device, function;
};

class RootPortDevFuncTest : public ThunderboltTest, public ::testing::WithParamInterface<DevFuncCase> {};

TEST_P(RootPortDevFuncTest, MapsTypeAndIndexToDeviceAndFunction) {
  const DevFuncCase &c = GetParam();
  chipsetConfig.lpcDeviceId = c.lpcDeviceId;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Each register holds one function number per four bits for four ports, at 0x80 + index / 4.
  // Index 14 reads register 0x83, digit 2 of 0x7654, which is 6. They are set after Start, so the
  // lookup has to read them when it is called.
  chipset_->SetPrivateRegister(0x80, 0, 0x3210);
  chipset_->SetPrivateRegister(0x83, 0, 0x7654);
  // Index 23 would be function 7 by its position; the expected 5 proves that the register decides.
  chipset_->SetPrivateRegister(0x85, 0, 0x5555);
  // Neither value is a valid result, so a success that leaves an output unwritten fails the
  // comparison.
  UINTN device = 0xEE, function = 0xEE;
  EXPECT_EQ(tb::GetRootPortDevFunc(c.type, c.index, &device, &function), c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(device, c.device);
    EXPECT_EQ(function, c.function);
  }
}

// The LPC device id sets the limit for type 1: 24 ports with 0xA304, 16 with 0x9D84. Type 2 has
// three, all on device 1. UINTN(-1) is what 0 - 1 wraps to and must be refused as too large, as
// must types 0 and 3.
INSTANTIATE_TEST_SUITE_P(
    Ports, RootPortDevFuncTest,
    ::testing::Values(DevFuncCase{0xA304, 2, 0, EFI_SUCCESS, 1, 0}, DevFuncCase{0xA304, 2, 2, EFI_SUCCESS, 1, 2},
                      DevFuncCase{0xA304, 2, 3, EFI_INVALID_PARAMETER, 0, 0},
                      DevFuncCase{0xA304, 2, UINTN(-1), EFI_INVALID_PARAMETER, 0, 0},
                      DevFuncCase{0xA304, 1, UINTN(-1), EFI_INVALID_PARAMETER, 0, 0},
                      DevFuncCase{0xA304, 1, 3, EFI_SUCCESS, 0x1C, 3}, DevFuncCase{0xA304, 1, 14, EFI_SUCCESS, 0x1D, 6},
                      DevFuncCase{0xA304, 1, 23, EFI_SUCCESS, 0x1B, 5}, DevFuncCase{0xA304, 1, 24, EFI_INVALID_PARAMETER, 0, 0},
                      DevFuncCase{0x9D84, 1, 15, EFI_SUCCESS, 0x1D, 7}, DevFuncCase{0x9D84, 1, 16, EFI_INVALID_PARAMETER, 0, 0},
                      DevFuncCase{0xA304, 0, 0, EFI_INVALID_PARAMETER, 0, 0},
                      DevFuncCase{0xA304, 3, 0, EFI_INVALID_PARAMETER, 0, 0}));

TEST_F(ThunderboltTest, RootPortNumberZeroIsNeverProbedOrCommanded) {
  hob.Data.Port[0].RootPortNumber = 0;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  EXPECT_EQ(Nvs()->Port0Active, 1);  // keeps the Enabled value
  // Port 1's controller still gets its commands, so skipping port 0 does not end the work for the
  // other port.
  EXPECT_EQ(controllers_[1]->Commands(), 3u);
}

}  // namespace
}  // namespace tbtest

// AML measurement: package lengths, name strings, every opcode group's options, bounds, nesting,
// and a walk over real compiled tables in which every term list must be tiled exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acpi-table/aml/Aml.h"
#include "tests/acpi-table/AcpiFixtures.h"

using namespace AcpiTableDxe;

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the left side by value, so a chain such as Bytes{0x06} + Seg("ABCD") + Seg("EFGH") extends
// a temporary and leaves its operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Copies exactly four characters and drops the literal's terminator, so the argument must hold at
// least four.
Bytes Seg(const char* name) { return Bytes(name, name + 4); }

// A heap copy of exactly the given bytes, so that any read past them is caught by ASan.
struct Exact {
  // An empty input still gets a one-byte block, so data is a real pointer while size stays 0. The
  // copy is skipped then, because b.data() may be null for an empty vector.
  explicit Exact(const Bytes& b) : size(b.size()), data(new uint8_t[b.empty() ? 1 : b.size()]) {
    if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
  }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

// Measures the object at the start of b. An opcode without an entry gives the same
// EFI_INVALID_PARAMETER as a failed walk, so callers can't tell the two apart. The copy is freed
// on return, which is why only the size comes out and no pointer into the object. SIZE_MAX as room
// means the exact length of the copy.
EFI_STATUS Whole(const Bytes& b, UINTN* size, UINTN room = SIZE_MAX) {
  Exact e(b);
  const AML_OPCODE_INFO* info = LookupOpcodeInfo(e.data.get(), e.size);
  if (info == nullptr) return EFI_INVALID_PARAMETER;
  return WalkOptions(info, e.data.get(), room == SIZE_MAX ? e.size : room, WHOLE_OBJECT, nullptr, nullptr, size);
}

}  // namespace

TEST(AmlOpcodeTable, IndexGivesTheAnswersOfTheTableScan) {
  uint8_t buf[2];
  size_t found = 0;
  // Tries all 65536 pairs of lead byte and following byte and compares entry pointers, so both
  // lookups must give the very same table row and not merely equal contents.
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      buf[0] = (uint8_t)a;
      buf[1] = (uint8_t)b;
      const AML_OPCODE_INFO* viaIndex = LookupOpcodeInfo(buf, 2);
      // The scan gets 0 as second byte unless the lead is 0x5B. The comparison therefore also
      // proves that the indexed lookup ignores whatever follows a one-byte opcode.
      const AML_OPCODE_INFO* viaScan = ScanOpcodeTable((uint8_t)a, a == 0x5B ? (uint8_t)b : 0);
      ASSERT_EQ(viaIndex, viaScan) << std::hex << a << " " << b;
      // A one-byte opcode matches for all 256 values of b but is counted only at b == 0. For
      // example, 0x70 adds one to found, while each known second byte after 0x5B adds its own.
      if (viaIndex != nullptr && (a == 0x5B || b == 0)) ++found;
    }
  }
  // A table row that no key reaches, such as a second row with the same key, would leave the count
  // short.
  EXPECT_EQ(found, (size_t)AML_OPCODE_COUNT);
}

// The whole table, group by group as the AML grammar groups the opcodes: every entry has exactly
// the option layout and flags of its group, and every listed opcode has an entry. Keys are the
// opcode byte, or 0x5Bxx for an extended opcode.
TEST(AmlOpcodeTable, EveryEntryHasTheLayoutOfItsGroup) {
  constexpr UINT32 o = OPTION_OBJECT, n = OPTION_NAME, b = OPTION_BYTE, w = OPTION_WORD, d = OPTION_DWORD;
  // Both ends are included: range(0x60, 0x6E) yields 15 keys.
  auto range = [](unsigned first, unsigned last) {
    std::vector<unsigned> keys;
    for (unsigned k = first; k <= last; ++k) keys.push_back(k);
    return keys;
  };
  // Concatenates without removing duplicates. A key listed twice would be counted twice in listed
  // and could hide a missing one, so keep the keys of all groups distinct.
  auto join = [](std::initializer_list<std::vector<unsigned>> parts) {
    std::vector<unsigned> keys;
    for (const auto& p : parts) keys.insert(keys.end(), p.begin(), p.end());
    return keys;
  };
  // One row of expectations shared by all its keys. The formats stand in option order, and the
  // flags are compared as a whole value, so an extra bit in a table entry fails as surely as a
  // missing one.
  struct Group {
    std::vector<unsigned> keys;
    std::vector<UINT32> formats;
    UINT32 flags;
  } groups[] = {
      {join({{0x00, 0x01, 0x5B30, 0x5B31, 0x5B33}, range(0x60, 0x6E), {0x9F, 0xA3, 0xA5, 0xCC, 0xFF}}), {}, 0x0},
      {{0x06}, {n, n}, 0x10000},
      {{0x08}, {n, o}, 0x10000},
      {{0x0A}, {b}, 0x0},
      {{0x0B}, {w}, 0x0},
      {{0x0C}, {d}, 0x0},
      {{0x0D}, {OPTION_STRING}, 0x0},
      {{0x0E}, {OPTION_QWORD}, 0x0},
      {{0x10, 0x5B82, 0x5B85}, {n}, 0x10005},
      {{0x11}, {o}, 0x1},
      {{0x12}, {b}, 0x5},
      {{0x13, 0xA0, 0xA2}, {o}, 0x5},
      {{0x14}, {n, b}, 0x10005},
      {join({{0x2E, 0x2F}, range(0x41, 0x5A), {0x5C, 0x5E, 0x5F}}), {}, 0x2},
      {{0x5B01}, {n, b}, 0x10000},
      {{0x5B02}, {n}, 0x10000},
      {{0x5B12, 0x5B25, 0x5B28, 0x5B29, 0x70, 0x80, 0x81, 0x82, 0x86, 0x90, 0x91, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98,
        0x99, 0x9D},
       {o, o},
       0x0},
      {{0x5B13}, {o, o, o, n}, 0x0},
      {{0x5B1F}, {o, o, o, o, o, o}, 0x0},
      {{0x5B20}, {n, o}, 0x0},
      {{0x5B21, 0x5B22, 0x5B24, 0x5B26, 0x5B27, 0x5B2A, 0x71, 0x75, 0x76, 0x83, 0x87, 0x8E, 0x92, 0xA4}, {o}, 0x0},
      {{0x5B23}, {o, w}, 0x0},
      {{0x5B32}, {b, d, o}, 0x0},
      {{0x5B80}, {n, b, o, o}, 0x10000},
      {{0x5B81}, {n, b}, 0x1},
      {{0x5B83}, {n, b, d, b}, 0x10005},
      {{0x5B84}, {n, b, w}, 0x10005},
      {{0x5B86}, {n, n, b}, 0x1},
      {{0x5B87}, {n, n, o, b}, 0x1},
      {{0x5B88}, {n, o, o, o}, 0x10000},
      {{0x72, 0x73, 0x74, 0x77, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F, 0x84, 0x85, 0x88, 0x9C}, {o, o, o}, 0x0},
      {{0x78, 0x9E}, {o, o, o, o}, 0x0},  // Divide; Mid (Source, Index, Length, Target)
      {{0x89}, {o, b, o, b, o, o}, 0x0},
      {{0x8A, 0x8B, 0x8C, 0x8D, 0x8F}, {o, o, n}, 0x0},
      {{0xA1}, {}, 0x5},
  };
  size_t listed = 0;
  for (const auto& g : groups) {
    for (unsigned key : g.keys) {
      ++listed;
      // Splits the key back into opcode bytes: 0x5B82 becomes the pair 0x5B, 0x82 because the cast
      // keeps the low byte, while 0x70 becomes 0x70, 0.
      const AML_OPCODE_INFO* info = ScanOpcodeTable(key > 0xFF ? 0x5B : (UINT8)key, key > 0xFF ? (UINT8)key : 0);
      ASSERT_NE(info, nullptr) << std::hex << key;
      EXPECT_EQ(info->OptionCount, g.formats.size()) << std::hex << key;
      // Runs over every slot and not just the used ones, so those after the last option must hold
      // OPTION_NONE. With the two formats of key 0x06, the slots from index 2 on are checked for
      // that.
      for (UINT32 i = 0; i < AML_MAX_OPTIONS; ++i) {
        EXPECT_EQ(info->OptionFormat[i], i < g.formats.size() ? g.formats[i] : OPTION_NONE)
            << std::hex << key << " option " << i + 1;
      }
      EXPECT_EQ(info->Flags, g.flags) << std::hex << key;
    }
  }
  EXPECT_EQ(listed, (size_t)AML_OPCODE_COUNT);  // with the distinct keys checked above: nothing extra
}

TEST(AmlOpcodeTable, UnknownAndTruncatedOpcodesHaveNoEntry) {
  const uint8_t external[] = {0x15};
  const uint8_t badExt[] = {0x5B, 0x00};
  const uint8_t loneExt[] = {0x5B};
  EXPECT_EQ(LookupOpcodeInfo(external, 1), nullptr);
  EXPECT_EQ(LookupOpcodeInfo(badExt, 2), nullptr);
  EXPECT_EQ(LookupOpcodeInfo(loneExt, 1), nullptr);  // the second byte lies beyond the room
  EXPECT_EQ(LookupOpcodeInfo(external, 0), nullptr);
}

// The top two bits of the lead byte tell how many bytes follow. With none, the low six bits are
// the value. Otherwise the low four bits come first and each further byte is added above them:
// 0x4A 0x12 gives 0xA + (0x12 << 4) = 0x12A, and 0x80 0x00 0x10 gives 0x10 << 12 = 0x10000. The
// return value is the number of bytes used.
TEST(AmlPkgLength, DecodesEveryEncodingLength) {
  struct Case {
    Bytes in;
    UINTN value;
    UINTN bytes;
  } cases[] = {
      {{0x3F}, 63, 1},
      {{0x4A, 0x12}, 0x12A, 2},
      {{0x80, 0x00, 0x10}, 0x10000, 3},
      {{0xC1, 0x00, 0x00, 0x01}, 1 + (1u << 20), 4},
      {{0x7F, 0x01}, 0x1F, 2},  // bits 4-5 of a multi-byte lead are ignored
  };
  for (const auto& c : cases) {
    Exact e(c.in);
    UINTN value = 0;
    EXPECT_EQ(DecodePkgLength(e.data.get(), e.size, &value), c.bytes);
    EXPECT_EQ(value, c.value);
  }
}

TEST(AmlPkgLength, RefusesEncodingThatRunsPastTheRoom) {
  // The lead 0xC1 calls for three more bytes and only two are there. A valid encoding takes at
  // least one byte, so a return of 0 can serve as the refusal.
  Exact e(Bytes{0xC1, 0x00, 0x00});
  UINTN value = 0;
  EXPECT_EQ(DecodePkgLength(e.data.get(), e.size, &value), 0u);
  EXPECT_EQ(DecodePkgLength(e.data.get(), 0, &value), 0u);
}

// Sizes include prefixes and the segment count: three segments behind 0x2F 0x03 take 2 + 3 * 4 =
// 14 bytes. A null name is accepted after the root prefix but not alone or after a parent prefix.
TEST(AmlNameString, MeasuresValidAndRefusesInvalidNames) {
  struct Case {
    const char* what;
    Bytes in;
    bool ok;
    UINTN size;
  } cases[] = {
      {"root null name", {0x5C, 0x00}, true, 2},
      {"root then parent prefix", {0x5C, 0x5E, 'A', 'B', 'C', 'D'}, false, 0},
      {"two parents one segment", {0x5E, 0x5E, 'A', 'B', 'C', 'D'}, true, 6},
      {"dual name", Bytes{0x2E} + Seg("ABCD") + Seg("EFGH"), true, 9},
      {"multi name of three", Bytes{0x2F, 0x03} + Seg("ABCD") + Seg("EFGH") + Seg("IJKL"), true, 14},
      {"multi name count zero takes one", Bytes{0x2F, 0x00} + Seg("ABCD"), true, 6},
      {"lone null", {0x00}, false, 0},
      {"parent then null", {0x5E, 0x00}, false, 0},
      {"digit lead", Seg("1ABC"), false, 0},
      {"underscore lead and digits", Seg("_T01"), true, 4},
      {"lower case", Seg("abcd"), false, 0},
      {"truncated segment", {'A', 'B', 'C'}, false, 0},
      {"truncated dual name", Bytes{0x2E} + Seg("ABCD") + Bytes{'E', 'F'}, false, 0},
      {"multi prefix without count", {0x2F}, false, 0},
      {"parents only", {0x5E, 0x5E}, false, 0},
  };
  for (const auto& c : cases) {
    Exact e(c.in);
    UINTN size = 0;
    EFI_STATUS status = MeasureNameString(e.data.get(), e.size, &size);
    // Only success or failure is compared, not the particular error code. The size is looked at
    // just for accepted names, so the 0 in the refused rows is a filler.
    EXPECT_EQ(!EFI_ERROR(status), c.ok) << c.what;
    if (c.ok) EXPECT_EQ(size, c.size) << c.what;
  }
}

// One encoding per group of the opcode table, with its whole size and the type of each option.
struct GroupCase {
  // Also becomes the test's name once other characters are turned into underscores, so it must
  // stay unique after that change.
  const char* what;
  Bytes in;
  // For an object with a PkgLength this is the opcode bytes plus the PkgLength, which counts its
  // own byte. DeviceOp has two opcode bytes and a length of 5, giving 7.
  UINTN size;
  std::vector<EFI_ACPI_DATA_TYPE> types;  // options 1..OptionCount
};

// Holds no state of its own: each GroupCase is run once through every TEST_P below.
class AmlOpcodeGroups : public ::testing::TestWithParam<GroupCase> {};

// Byte, word, dword and qword options all report U. An option in object format reports NS when it
// holds a name and CH when it holds another encoded object, as the two NameOp rows show.
constexpr EFI_ACPI_DATA_TYPE U = EFI_ACPI_DATA_TYPE_UINT, NS = EFI_ACPI_DATA_TYPE_NAME_STRING,
                             CH = EFI_ACPI_DATA_TYPE_CHILD, ST = EFI_ACPI_DATA_TYPE_STRING;

// When adding a row with a PkgLength, recompute that byte along with the size. BufferOp shows why
// both matter: its only option ends at offset 4, yet the length 5 carries the object to 6, over
// the two data bytes.
const GroupCase kGroups[] = {
    {"ZeroOp", {0x00}, 1, {}},
    {"RevisionOp", {0x5B, 0x30}, 2, {}},
    {"Local3Op", {0x63}, 1, {}},
    {"AliasOp", Bytes{0x06} + Seg("ABCD") + Seg("EFGH"), 9, {NS, NS}},
    {"NameOp with byte", Bytes{0x08} + Seg("ABCD") + Bytes{0x0A, 0x05}, 7, {NS, CH}},
    {"NameOp with reference", Bytes{0x08} + Seg("ABCD") + Seg("EFGH"), 9, {NS, NS}},
    {"BytePrefix", {0x0A, 0x05}, 2, {U}},
    {"WordPrefix", {0x0B, 0x01, 0x02}, 3, {U}},
    {"DWordPrefix", {0x0C, 1, 2, 3, 4}, 5, {U}},
    {"StringPrefix", {0x0D, 'h', 'i', 0}, 4, {ST}},
    {"QWordPrefix", {0x0E, 1, 2, 3, 4, 5, 6, 7, 8}, 9, {U}},
    {"ScopeOp", Bytes{0x10, 0x06} + Seg("ABCD") + Bytes{0x00}, 7, {NS}},
    {"DeviceOp", Bytes{0x5B, 0x82, 0x05} + Seg("ABCD"), 7, {NS}},
    {"ThermalZoneOp", Bytes{0x5B, 0x85, 0x05} + Seg("TZ00"), 7, {NS}},
    {"BufferOp", {0x11, 0x05, 0x0A, 0x02, 0xAA, 0xBB}, 6, {CH}},
    {"PackageOp", {0x12, 0x04, 0x02, 0x01, 0x00}, 5, {U}},
    {"VarPackageOp", {0x13, 0x04, 0x0A, 0x01, 0x01}, 5, {CH}},
    {"IfOp", {0xA0, 0x03, 0x01, 0xA3}, 4, {CH}},
    {"WhileOp", {0xA2, 0x03, 0x01, 0xA3}, 4, {CH}},
    {"MethodOp", Bytes{0x14, 0x07} + Seg("ABCD") + Bytes{0x00, 0xA3}, 8, {NS, U}},
    {"NameString as object", Bytes{0x2E} + Seg("ABCD") + Seg("EFGH"), 9, {}},
    {"MutexOp", Bytes{0x5B, 0x01} + Seg("MUTX") + Bytes{0x00}, 7, {NS, U}},
    {"EventOp", Bytes{0x5B, 0x02} + Seg("EVT0"), 6, {NS}},
    {"StoreOp", {0x70, 0x0A, 0x05, 0x60}, 4, {CH, CH}},
    {"CondRefOfOp", Bytes{0x5B, 0x12} + Seg("ABCD") + Bytes{0x60}, 7, {NS, CH}},
    {"CreateFieldOp", Bytes{0x5B, 0x13} + Seg("BUFX") + Bytes{0x00, 0x01} + Seg("FLDX"), 12, {NS, CH, CH, NS}},
    {"LoadTableOp", {0x5B, 0x1F, 0, 0, 0, 0, 0, 0}, 8, {CH, CH, CH, CH, CH, CH}},
    {"LoadOp", Bytes{0x5B, 0x20} + Seg("ABCD") + Bytes{0x60}, 7, {NS, CH}},
    {"StallOp", {0x5B, 0x21, 0x0A, 0x10}, 4, {CH}},
    {"ReturnOp", {0xA4, 0x01}, 2, {CH}},
    {"AcquireOp", Bytes{0x5B, 0x23} + Seg("MUTX") + Bytes{0xFF, 0xFF}, 8, {NS, U}},
    {"FatalOp", {0x5B, 0x32, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}, 8, {U, U, CH}},
    {"OpRegionOp", Bytes{0x5B, 0x80} + Seg("REGN") + Bytes{0x01, 0x0A, 0x80, 0x01}, 10, {NS, U, CH, CH}},
    {"FieldOp", Bytes{0x5B, 0x81, 0x07} + Seg("REGN") + Bytes{0x01, 0x00}, 9, {NS, U}},
    {"ProcessorOp", Bytes{0x5B, 0x83, 0x0B} + Seg("CPU0") + Bytes{0x00, 0x10, 0x18, 0, 0, 0x06}, 13, {NS, U, U, U}},
    {"PowerResOp", Bytes{0x5B, 0x84, 0x08} + Seg("PWR0") + Bytes{0x00, 0x00, 0x00}, 10, {NS, U, U}},
    {"IndexFieldOp", Bytes{0x5B, 0x86, 0x0A} + Seg("IDXR") + Seg("DATR") + Bytes{0x01}, 12, {NS, NS, U}},
    {"BankFieldOp", Bytes{0x5B, 0x87, 0x0C} + Seg("REGN") + Seg("BNKF") + Bytes{0x0A, 0x00, 0x01}, 14,
     {NS, NS, CH, U}},
    {"DataRegionOp", Bytes{0x5B, 0x88} + Seg("DREG") + Bytes{0x0D, 'F', 'A', 'C', 'P', 0, 0x00, 0x00}, 14,
     {NS, CH, CH, CH}},
    {"AddOp", {0x72, 0x60, 0x01, 0x61}, 4, {CH, CH, CH}},
    {"DivideOp", {0x78, 0x60, 0x0A, 0x02, 0x61, 0x62}, 6, {CH, CH, CH, CH}},
    // Mid (Arg0, 1, 2, Local1) as iasl encodes it: the target is the fourth operand.
    {"MidOp", {0x9E, 0x68, 0x0A, 0x01, 0x0A, 0x02, 0x61}, 7, {CH, CH, CH, CH}},
    {"MatchOp", {0x89, 0x60, 0x00, 0x01, 0x00, 0x01, 0x00}, 7, {CH, U, CH, U, CH, CH}},
    {"CreateDWordFieldOp", Bytes{0x8A} + Seg("BUFX") + Bytes{0x00} + Seg("FLDX"), 10, {NS, CH, NS}},
    {"ElseOp", {0xA1, 0x02, 0xA3}, 3, {}},
};

TEST_P(AmlOpcodeGroups, MeasuresObjectAndEachOption) {
  const GroupCase& c = GetParam();
  Exact e(c.in);
  const AML_OPCODE_INFO* info = LookupOpcodeInfo(e.data.get(), e.size);
  ASSERT_NE(info, nullptr);
  UINTN size = 0;
  // WHOLE_OBJECT asks for the size alone, so the type and data outputs may be null here.
  ASSERT_EQ(WalkOptions(info, e.data.get(), e.size, WHOLE_OBJECT, nullptr, nullptr, &size), EFI_SUCCESS);
  EXPECT_EQ(size, c.size);
  // An object that is itself a name has no opcode apart from its characters, so asking for option
  // 0 must be refused. It has no options either, hence the early return.
  if ((info->Flags & OPINFO_NAME_CHAR) != 0) {
    EFI_ACPI_DATA_TYPE type;
    UINT8* data;
    EXPECT_EQ(WalkOptions(info, e.data.get(), e.size, 0, &type, &data, &size), EFI_INVALID_PARAMETER);
    return;
  }
  // This has to be fatal, because the loop below indexes c.types by option number.
  ASSERT_EQ(info->OptionCount, c.types.size());

  EFI_ACPI_DATA_TYPE type = EFI_ACPI_DATA_TYPE_NONE;
  UINT8* data = nullptr;
  // Index 0 stands for the opcode itself, and the real options count from 1.
  ASSERT_EQ(WalkOptions(info, e.data.get(), e.size, 0, &type, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(type, EFI_ACPI_DATA_TYPE_OPCODE);
  EXPECT_EQ(data, e.data.get());
  EXPECT_EQ(size, e.data[0] == 0x5B ? 2u : 1u);

  // Options follow one another: each starts where the previous ended, and all lie inside the object.
  UINT8* expectedStart = nullptr;
  // In StoreOp, option 1 starts at offset 1 with size 2, so option 2 must start at offset 3. The
  // first option has no predecessor to compare with, which is why expectedStart begins as null.
  for (UINT32 i = 1; i <= info->OptionCount; ++i) {
    ASSERT_EQ(WalkOptions(info, e.data.get(), e.size, i, &type, &data, &size), EFI_SUCCESS) << "option " << i;
    EXPECT_EQ(type, c.types[i - 1]) << "option " << i;
    if (expectedStart != nullptr) EXPECT_EQ(data, expectedStart) << "option " << i;
    EXPECT_LE(data + size, e.data.get() + c.size);
    expectedStart = data + size;
  }
  if ((info->Flags & OPINFO_TERM_LIST) != 0) {
    UINT8* terms = nullptr;
    ASSERT_EQ(FindTermListStart(info, e.data.get(), c.size, &terms), EFI_SUCCESS);
    // With no options the loop never ran and expectedStart is still null, so the start is worked
    // out from the opcode and the one-byte PkgLength.
    if (info->OptionCount == 0) {
      EXPECT_EQ(terms, e.data.get() + 2);  // ElseOp: right after its PkgLength
    } else {
      // The terms begin where the last option ended. In MethodOp the flags byte is at offset 6, so
      // they begin at 7.
      EXPECT_EQ(terms, expectedStart);
    }
  }
}

TEST_P(AmlOpcodeGroups, NeverReadsPastATruncatedObject) {
  const GroupCase& c = GetParam();
  // Cuts run from the empty input to one byte short of the whole, which the test above covers. A
  // cut may still succeed, but then the size must fit in what was left. In a build without ASan,
  // this size check is all that remains.
  for (size_t cut = 0; cut < c.in.size(); ++cut) {
    Bytes shorter(c.in.begin(), c.in.begin() + cut);
    UINTN size = 0;
    EFI_STATUS status = Whole(shorter, &size);  // ASan catches any read beyond `cut` bytes
    if (!EFI_ERROR(status)) EXPECT_LE(size, cut) << c.what << " cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(AllGroups, AmlOpcodeGroups, ::testing::ValuesIn(kGroups),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           // GoogleTest wants only letters, digits and underscores in parameter
                           // names: "NameOp with byte" becomes NameOp_with_byte. The cast is
                           // needed because isalnum is undefined for negative char values.
                           for (char& ch : name)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return name;
                         });

TEST(AmlWalk, RefusesPkgLengthBeyondTheRoom) {
  UINTN size = 0;
  // The name is complete, so the PkgLength is the only ground for refusal.
  Bytes scope = Bytes{0x10, 0x10} + Seg("ABCD");  // claims 16 bytes, has 5
  EXPECT_EQ(Whole(scope, &size), EFI_INVALID_PARAMETER);
}

TEST(AmlWalk, AcceptsOptionsEndingBeforeThePkgLength) {
  UINTN size = 0;
  // The length 8 covers its own byte, four name bytes and three terms. With the opcode that makes
  // 9, although the options end at offset 6.
  Bytes scope = Bytes{0x10, 0x08} + Seg("ABCD") + Bytes{0xA3, 0xA3, 0xA3};
  ASSERT_EQ(Whole(scope, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 9u);
  // The term list is covered by the PkgLength and never looked at, whatever it holds.
  Bytes junk = Bytes{0x10, 0x08} + Seg("ABCD") + Bytes{0x15, 0x5B, 0x00};
  // 0x15 and the pair 0x5B 0x00 have no table entry, so a walk that entered this list would have
  // failed.
  ASSERT_EQ(Whole(junk, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 9u);
}

TEST(AmlWalk, RefusesStringWithoutTerminator) {
  UINTN size = 0;
  // The search for the terminator has to stop at the end of the room and report failure.
  EXPECT_EQ(Whole(Bytes{0x0D, 'a', 'b', 'c'}, &size), EFI_INVALID_PARAMETER);
}

TEST(AmlWalk, RefusesTruncatedIntegerData) {
  UINTN size = 0;
  // The prefixes call for eight, four and two data bytes, and each input holds fewer.
  EXPECT_EQ(Whole(Bytes{0x0E, 1, 2, 3}, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Whole(Bytes{0x0C, 1, 2}, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Whole(Bytes{0x0B, 1}, &size), EFI_INVALID_PARAMETER);
}

TEST(AmlWalk, RefusesOptionAskedForBeyondTheObjectsEnd) {
  // Both buffers are alike except for the opcode. The name is option 1 in each, so the same bytes
  // satisfy the first request and leave nothing for the second.
  Exact e(Bytes{0x10, 0x05} + Seg("ABCD"));
  const AML_OPCODE_INFO* info = LookupOpcodeInfo(e.data.get(), e.size);
  // A method's second option (flags) missing: the PkgLength ends right after the name.
  Exact m(Bytes{0x14, 0x05} + Seg("ABCD"));
  const AML_OPCODE_INFO* method = LookupOpcodeInfo(m.data.get(), m.size);
  EFI_ACPI_DATA_TYPE type;
  UINT8* data;
  UINTN size;
  EXPECT_EQ(WalkOptions(info, e.data.get(), e.size, 1, &type, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(WalkOptions(method, m.data.get(), m.size, 2, &type, &data, &size), EFI_INVALID_PARAMETER);
}

TEST(AmlWalk, RefusesNestingDeeperThanTheLimit) {
  // Increment (Increment (... (Local0))) nested n deep.
  auto nested = [](size_t n) {
    // Each 0x75 takes the rest as its single operand, so n of them plus the innermost 0x60 measure
    // n + 1 bytes.
    Bytes b(n, 0x75);
    b.push_back(0x60);
    return b;
  };
  UINTN size = 0;
  ASSERT_EQ(Whole(nested(AML_MAX_NESTING), &size), EFI_SUCCESS);
  EXPECT_EQ(size, AML_MAX_NESTING + 1u);
  EXPECT_EQ(Whole(nested(AML_MAX_NESTING + 2), &size), EFI_INVALID_PARAMETER);
  // A chain far past the limit must be refused in the same way as one just above it.
  EXPECT_EQ(Whole(nested(100000), &size), EFI_INVALID_PARAMETER);
}

// Walks a term list with nothing but the measuring functions: every object's size must carry the
// walk exactly to the end of its parent, and nested term lists must tile their bodies too.
static void TileTermList(UINT8* start, UINT8* end, size_t* objects, int depth = 0) {
  ASSERT_LT(depth, 64);
  UINT8* pos = start;
  while (pos < end) {
    // The room is what remains of this list, not of the table, so an object reaching past its
    // parent is refused.
    const AML_OPCODE_INFO* info = LookupOpcodeInfo(pos, end - pos);
    ASSERT_NE(info, nullptr) << "unknown opcode 0x" << std::hex << (int)*pos;
    UINTN size = 0;
    ASSERT_EQ(WalkOptions(info, pos, end - pos, WHOLE_OBJECT, nullptr, nullptr, &size), EFI_SUCCESS);
    // A size of 0 would leave pos where it is and the loop would never end.
    ASSERT_GT(size, 0u);
    if ((info->Flags & OPINFO_TERM_LIST) != 0) {
      UINT8* terms = nullptr;
      ASSERT_EQ(FindTermListStart(info, pos, size, &terms), EFI_SUCCESS);
      // The nested list ends where its object ends, so its terms have to fill the space left after
      // the options without a gap.
      TileTermList(terms, pos + size, objects, depth + 1);
    }
    ++*objects;
    pos += size;
  }
  // The loop also stops when pos has gone past end, so equality has to be checked separately.
  ASSERT_EQ(pos, end);
}

TEST(AmlWalk, CompiledTablesAreTiledExactlyByTheirObjects) {
  for (const char* name : {"Dsdt", "Ssdt", "DsdtLarge", "Targets"}) {
    Bytes table = acpitest::LoadFixture(name);
    // Also fails for an empty fixture. Being fatal, it skips the fixtures that follow.
    ASSERT_GT(table.size(), 36u) << name;
    Exact e(table);
    size_t objects = 0;
    // The standard ACPI table header fills the first 36 bytes, and the rest of the table is one
    // top-level term list.
    TileTermList(e.data.get() + 36, e.data.get() + e.size, &objects);
    // Guards against a walk that passes with almost nothing visited. Nested objects are included
    // in the count.
    EXPECT_GT(objects, 5u) << name;
  }
}

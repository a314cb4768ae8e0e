// Dependency expressions: which programs are refused (and where), what a program evaluates to,
// and which part of a false one is named.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "emulator/components/firmware-volume/Depex.h"
#include "emulator/components/firmware-volume/DriverList.h"

namespace {

// The three GUIDs differ only in their last byte, 1, 2 or 3. Name() reads that byte to get the
// letter back and Resolve() maps the letter to the GUID, so the three have to change together.
constexpr EFI_GUID kP = EFI_GUID_VALUE(0xA0000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
constexpr EFI_GUID kQ = EFI_GUID_VALUE(0xA0000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);
constexpr EFI_GUID kR = EFI_GUID_VALUE(0xA0000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3);

// The name lookup handed to Compile. The comma operator stores the GUID and then yields true. For
// other names the output stays untouched and false makes the compile fail.
bool Resolve(std::string_view name, EFI_GUID *guid) {
  if (name == "P") return *guid = kP, true;
  if (name == "Q") return *guid = kQ, true;
  if (name == "R") return *guid = kR, true;
  return false;
}

// Whatever is not 1 or 2 in the last byte reads as R, so this suits just the three GUIDs above.
std::string Name(const EFI_GUID &g) { return g.Data4[7] == 1 ? "P" : g.Data4[7] == 2 ? "Q" : "R"; }

// A compile error is recorded without ending the test, since a fatal assertion cannot be used in a
// function that returns a value. The caller then goes on with whatever bytes there are.
std::vector<uint8_t> Program(const char *text) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(depex::Compile(text, Resolve, &bytes, &error)) << text << ": " << error;
  return bytes;
}

// The lambda holds its own copy of the set, so the predicate stays valid after the argument is
// gone.
depex::Installed InstalledSet(std::set<char> names) {
  return [names](const EFI_GUID &g) { return names.count(Name(g)[0]) != 0; };
}

struct Case {
  const char *program;
  std::set<char> installed;
  bool holds;
  const char *failing;  // for those that do not hold
};

class Evaluation : public testing::TestWithParam<Case> {};

// Takes the text through Compile and Parse before evaluating, so a row tests the encoded form too.
// FailingPart is asked only about expressions that do not hold.
TEST_P(Evaluation, ValueAndFailingPart) {
  const Case &c = GetParam();
  const std::vector<uint8_t> bytes = Program(c.program);
  depex::Expression e;
  size_t at = 0;
  std::string error;
  ASSERT_TRUE(depex::Parse(bytes, &e, &at, &error)) << error;
  EXPECT_EQ(depex::Evaluate(e, InstalledSet(c.installed)), c.holds);
  if (!c.holds) EXPECT_EQ(depex::FailingPart(e, InstalledSet(c.installed), Name), c.failing);
}

// Programs are postfix. With Q installed, "P Q OR R AND" first makes the OR true, then fails on R,
// and only R is named because the OR side is satisfied. A failing AND lists each missing side,
// whereas a failing OR gives one message for the pair. A leading SOR does not change the value.
INSTANTIATE_TEST_SUITE_P(
    Programs, Evaluation,
    testing::Values(Case{"TRUE END", {}, true, ""}, Case{"FALSE END", {'P'}, false, "FALSE"},
                    Case{"PUSH P END", {'P'}, true, ""}, Case{"PUSH P END", {}, false, "P is not installed"},
                    Case{"PUSH P PUSH Q AND END", {'P', 'Q'}, true, ""},
                    Case{"PUSH P PUSH Q AND END", {'P'}, false, "Q is not installed"},
                    Case{"PUSH P PUSH Q AND END", {}, false, "P is not installed; Q is not installed"},
                    Case{"PUSH P PUSH Q OR END", {'Q'}, true, ""},
                    Case{"PUSH P PUSH Q OR END", {'R'}, false, "(P OR Q): neither side holds"},
                    Case{"PUSH P NOT END", {}, true, ""}, Case{"PUSH P NOT END", {'P'}, false, "NOT P: it holds"},
                    Case{"PUSH P PUSH Q OR PUSH R AND END", {'Q'}, false, "R is not installed"},
                    Case{"PUSH P PUSH Q OR PUSH R AND END", {'P', 'R'}, true, ""},
                    Case{"SOR PUSH P END", {'P'}, true, ""}, Case{"TRUE FALSE AND NOT END", {}, true, ""}));

// Text turns postfix into infix. An operator inside another gets parentheses and the outermost
// gets none, and the closing END is not shown.
TEST(Depex, TextShowsTheWholeProgram) {
  const auto text = [](const char *program) {
    depex::Expression e;
    size_t at;
    std::string error;
    EXPECT_TRUE(depex::Parse(Program(program), &e, &at, &error)) << error;
    return depex::Text(e, Name);
  };
  EXPECT_EQ(text("PUSH P PUSH Q OR PUSH R AND END"), "(P OR Q) AND R");
  EXPECT_EQ(text("SOR PUSH P NOT END"), "SOR NOT P");
  EXPECT_EQ(text("BEFORE Q END"), "BEFORE Q");
  EXPECT_EQ(text("AFTER R END"), "AFTER R");
  EXPECT_EQ(text("TRUE END"), "TRUE");
}

TEST(Depex, BeforeAndAfterNameTheirFile) {
  depex::Expression e;
  size_t at;
  std::string error;
  ASSERT_TRUE(depex::Parse(Program("AFTER Q END"), &e, &at, &error));
  EXPECT_EQ(e.Ordering, depex::Order::After);
  EXPECT_EQ(std::memcmp(&e.Target, &kQ, sizeof kQ), 0);
  // The same Expression is parsed into again, so the ordering and target left by the AFTER program
  // must be replaced.
  ASSERT_TRUE(depex::Parse(Program("BEFORE R END"), &e, &at, &error));
  EXPECT_EQ(e.Ordering, depex::Order::Before);
  EXPECT_EQ(std::memcmp(&e.Target, &kR, sizeof kR), 0);
}

// `name` becomes the test's suffix and so must be made of characters valid in a test name.
// `offset` is the byte position that Parse has to report.
struct Bad {
  const char *name;
  std::vector<uint8_t> bytes;
  size_t offset;
};

// One opcode byte followed by the 16 GUID bytes as they lie in memory, 17 in all.
std::vector<uint8_t> Push() {
  std::vector<uint8_t> b{EFI_DEP_PUSH};
  const auto *g = reinterpret_cast<const uint8_t *>(&kP);
  b.insert(b.end(), g, g + sizeof kP);
  return b;
}
// The GUID without an opcode, for programs that put BEFORE or AFTER in front of it.
std::vector<uint8_t> GuidBytes() {
  const auto *g = reinterpret_cast<const uint8_t *>(&kP);
  return {g, g + sizeof kP};
}
// Takes the first part by value, so it can append to its own copy and calls can be nested.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Malformed : public testing::TestWithParam<Bad> {};

TEST_P(Malformed, IsRefusedAtTheOffendingOpcode) {
  const Bad &b = GetParam();
  depex::Expression e;
  // No row expects 999, so Parse must set the offset itself, even where the answer is 0.
  size_t at = 999;
  std::string error;
  EXPECT_FALSE(depex::Parse(b.bytes, &e, &at, &error));
  EXPECT_EQ(at, b.offset) << error;
  EXPECT_FALSE(error.empty());
}

// Offsets count bytes from 0. A missing END is reported one past the last byte, so a lone TRUE
// gives 1. A GUID cut short is reported at its PUSH, not where the bytes run out. Too few or too
// many values are reported at the opcode that finds them: with TRUE TRUE END that is END, at 2.
// BEFORE followed by more than END is reported at BEFORE itself.
INSTANTIATE_TEST_SUITE_P(
    Programs, Malformed,
    testing::Values(Bad{"Empty", {}, 0}, Bad{"NoEnd", {EFI_DEP_TRUE}, 1}, Bad{"UnknownOpcode", {EFI_DEP_TRUE, 0x0A}, 1},
                    Bad{"CutGuid", {EFI_DEP_PUSH, 1, 2, 3}, 0}, Bad{"AndUnderflow", {EFI_DEP_TRUE, EFI_DEP_AND}, 1},
                    Bad{"NotUnderflow", {EFI_DEP_NOT, EFI_DEP_END}, 0}, Bad{"EndWithNothing", {EFI_DEP_END}, 0},
                    Bad{"EndWithTwo", {EFI_DEP_TRUE, EFI_DEP_TRUE, EFI_DEP_END}, 2},
                    Bad{"BytesAfterEnd", {EFI_DEP_TRUE, EFI_DEP_END, EFI_DEP_TRUE}, 2},
                    Bad{"SorNotFirst", {EFI_DEP_TRUE, EFI_DEP_SOR, EFI_DEP_END}, 1},
                    Bad{"SorAlone", {EFI_DEP_SOR, EFI_DEP_END}, 1},
                    Bad{"AfterNotFirst", Cat({EFI_DEP_TRUE, EFI_DEP_AFTER}, Cat(GuidBytes(), {EFI_DEP_END})), 1},
                    Bad{"BeforeWithMore", Cat(Cat({EFI_DEP_BEFORE}, GuidBytes()),
                                              {EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END}),
                        0},
                    Bad{"AfterAfterSor", Cat(Cat({EFI_DEP_SOR, EFI_DEP_AFTER}, GuidBytes()),
                                             {EFI_DEP_END}),
                        1}),
    [](const auto &info) { return std::string(info.param.name); });

// The bound is the height of the evaluation stack, not the depth of the tree: a long chain that
// never holds more than two values is a valid program, evaluated, shown and judged without
// recursion however long it is.
TEST(Depex, DeepTreesAreAcceptedOnlyATallStackIsRefused) {
  const auto parse = [](const std::vector<uint8_t> &bytes, depex::Expression *e, size_t *at) {
    std::string error;
    return depex::Parse(bytes, e, at, &error);
  };
  depex::Expression e;
  size_t at = 0;
  // TRUE (TRUE AND) x 300: a tree 301 deep, two values at most.
  std::vector<uint8_t> ands{EFI_DEP_TRUE};
  for (int i = 0; i < 300; ++i) ands.insert(ands.end(), {EFI_DEP_TRUE, EFI_DEP_AND});
  ands.push_back(EFI_DEP_END);
  ASSERT_TRUE(parse(ands, &e, &at));
  EXPECT_TRUE(depex::Evaluate(e, InstalledSet({})));
  // PUSH P NOT x N: one value at most, as deep as it is long.
  for (size_t nots : {size_t{300}, size_t{301}, size_t{1000000}}) {
    std::vector<uint8_t> chain = Push();
    chain.insert(chain.end(), nots, EFI_DEP_NOT);
    chain.push_back(EFI_DEP_END);
    ASSERT_TRUE(parse(chain, &e, &at)) << nots;
    const bool holds = nots % 2 == 1;  // an odd count of NOT over a missing P
    EXPECT_EQ(depex::Evaluate(e, InstalledSet({})), holds) << nots;
    EXPECT_EQ(depex::Evaluate(e, InstalledSet({'P'})), !holds) << nots;
    const std::string text = depex::Text(e, Name);
    EXPECT_EQ(text.size(), nots * 4 + 1) << nots;
    EXPECT_EQ(text.substr(text.size() - 9), "NOT NOT P");
    const std::string failing = depex::FailingPart(e, InstalledSet(holds ? std::set<char>{'P'} : std::set<char>{}), Name);
    EXPECT_EQ(failing, text + ": it holds") << nots;
  }
  // kMaxStackHeight values at once are accepted, one more is refused at the push that makes it.
  for (size_t height : {depex::kMaxStackHeight, depex::kMaxStackHeight + 1}) {
    std::vector<uint8_t> tall(height, EFI_DEP_TRUE);
    tall.insert(tall.end(), height - 1, EFI_DEP_AND);
    tall.push_back(EFI_DEP_END);
    const bool accepted = parse(tall, &e, &at);
    EXPECT_EQ(accepted, height <= depex::kMaxStackHeight) << height;
    if (!accepted) EXPECT_EQ(at, depex::kMaxStackHeight);
  }
}

TEST(Depex, CompileRefusesUnknownNamesAndBadPrograms) {
  std::vector<uint8_t> bytes;
  std::string error;
  // The four refusals differ in cause: a name that Resolve does not know, no END, an unknown word,
  // and two values left at END. Compile thus has to check the program's structure as well as its
  // words.
  EXPECT_FALSE(depex::Compile("PUSH X END", Resolve, &bytes, &error));
  EXPECT_FALSE(depex::Compile("PUSH P", Resolve, &bytes, &error));
  EXPECT_FALSE(depex::Compile("MAYBE END", Resolve, &bytes, &error));
  EXPECT_FALSE(depex::Compile("PUSH P PUSH Q END", Resolve, &bytes, &error));
  // The output vector is reused after the refusals. It must now hold exactly 18 bytes, PUSH with
  // its GUID and END, with nothing left over from the earlier attempts.
  ASSERT_TRUE(depex::Compile("PUSH P END", Resolve, &bytes, &error)) << error;
  std::vector<uint8_t> expected = Push();
  expected.push_back(EFI_DEP_END);
  EXPECT_EQ(bytes, expected);
}

// Every entry of the volume's driver list compiles, names a distinct file, and gives a reason.
TEST(Depex, EveryListedDriverHasAValidExpressionAndItsOwnFileName) {
  // Collects the file GUIDs met so far. Comparing each new one with all before it covers every
  // pair once.
  std::vector<EFI_GUID> seen;
  for (const ffs2::VolumeDriver &d : ffs2::VolumeDrivers()) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(depex::Compile(d.Depex, ffs2::ResolveDepexName, &bytes, &error)) << d.Name << ": " << error;
    EXPECT_GT(std::strlen(d.Why), 10u) << d.Name;
    for (const EFI_GUID &g : seen) EXPECT_NE(std::memcmp(&g, &d.File, sizeof g), 0) << d.Name;
    seen.push_back(d.File);
  }
  // Keeps the test from passing on an empty list, where the loop would check nothing.
  EXPECT_GE(seen.size(), 2u);
}

// The resolver accepts three kinds of name: a protocol's symbol, a listed driver's name, which
// gives its file GUID, and plain GUID text.
TEST(Depex, ListNamesResolveToTheirProtocolsAndGuidText) {
  EFI_GUID g;
  ASSERT_TRUE(ffs2::ResolveDepexName("PCD_PROTOCOL", &g));
  EXPECT_EQ(g.Data1, 0x11B34006u);
  ASSERT_TRUE(ffs2::ResolveDepexName("ImageSecurityDxe", &g));
  // Compares with entry 0, so ImageSecurityDxe has to stay first in the driver list.
  EXPECT_EQ(g.Data1, ffs2::VolumeDrivers()[0].File.Data1);
  ASSERT_TRUE(ffs2::ResolveDepexName("01234567-89AB-CDEF-0123-456789ABCDEF", &g));
  EXPECT_EQ(g.Data1, 0x01234567u);
  EXPECT_EQ(g.Data2, 0x89ABu);
  EXPECT_EQ(g.Data4[7], 0xEFu);
  // The same text with G, which is no hex digit, as its last character: one bad digit refuses the
  // whole GUID.
  EXPECT_FALSE(ffs2::ResolveDepexName("01234567-89AB-CDEF-0123-456789ABCDEG", &g));
  EXPECT_FALSE(ffs2::ResolveDepexName("NO_SUCH_PROTOCOL", &g));
}

}  // namespace

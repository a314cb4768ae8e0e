// The dependency expression text of a user's driver: what each text encodes to (written as the
// program-order form the driver list uses, compiled by depex::Compile), and what each mistake is
// called and where.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/components/firmware-volume/Depex.h"
#include "emulator/components/firmware-volume/DepexText.h"
#include "emulator/components/firmware-volume/FfsFormat.h"

namespace {

// P, Q and R are also reachable by their GUIDs: A0000000-0000-0000-0000-00000000000{1,2,3}.
constexpr EFI_GUID kGuids[] = {EFI_GUID_VALUE(0xA0000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1),
                               EFI_GUID_VALUE(0xA0000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2),
                               EFI_GUID_VALUE(0xA0000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3)};

bool Resolve(std::string_view name, EFI_GUID *guid) {
  if (name.size() != 1 || name[0] < 'P' || name[0] > 'R') return false;
  *guid = kGuids[name[0] - 'P'];
  return true;
}

struct Encodes {
  const char *text;
  const char *program;  // program order, as depex::Compile reads it
};

class DepexTextEncodes : public testing::TestWithParam<Encodes> {};

TEST_P(DepexTextEncodes, ToTheProgram) {
  const Encodes &c = GetParam();
  std::vector<uint8_t> expected, got;
  std::string error;
  ASSERT_TRUE(depex::Compile(c.program, Resolve, &expected, &error)) << c.program << ": " << error;
  ASSERT_TRUE(depex::FromText(c.text, Resolve, &got, &error)) << c.text << ": " << error;
  EXPECT_EQ(got, expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DepexTextEncodes,
    testing::Values(Encodes{"TRUE", "TRUE END"}, Encodes{"FALSE", "FALSE END"}, Encodes{"P", "PUSH P END"},
                    Encodes{"A0000000-0000-0000-0000-000000000001", "PUSH P END"},
                    Encodes{"a0000000-0000-0000-0000-000000000002", "PUSH Q END"},
                    Encodes{"P AND Q", "PUSH P PUSH Q AND END"}, Encodes{"P OR Q", "PUSH P PUSH Q OR END"},
                    // AND binds tighter than OR, NOT tighter than both; both binary ones from the left.
                    Encodes{"P OR Q AND R", "PUSH P PUSH Q PUSH R AND OR END"},
                    Encodes{"P AND Q OR R", "PUSH P PUSH Q AND PUSH R OR END"},
                    Encodes{"(P OR Q) AND R", "PUSH P PUSH Q OR PUSH R AND END"},
                    Encodes{"P AND Q AND R", "PUSH P PUSH Q AND PUSH R AND END"},
                    Encodes{"P OR Q OR R", "PUSH P PUSH Q OR PUSH R OR END"},
                    Encodes{"P AND (Q AND R)", "PUSH P PUSH Q PUSH R AND AND END"},
                    Encodes{"NOT P AND Q", "PUSH P NOT PUSH Q AND END"},
                    Encodes{"NOT (P AND Q)", "PUSH P PUSH Q AND NOT END"}, Encodes{"NOT NOT P", "PUSH P NOT NOT END"},
                    Encodes{"P AND NOT Q OR NOT R", "PUSH P PUSH Q NOT AND PUSH R NOT OR END"},
                    Encodes{"((P))", "PUSH P END"}, Encodes{"(P)AND(NOT Q)", "PUSH P PUSH Q NOT AND END"},
                    Encodes{" \tP\nAND\r\nQ  ", "PUSH P PUSH Q AND END"}, Encodes{"SOR P", "SOR PUSH P END"},
                    Encodes{"SOR (P OR Q) AND TRUE", "SOR PUSH P PUSH Q OR TRUE AND END"},
                    Encodes{"BEFORE Q", "BEFORE Q END"},
                    Encodes{"AFTER A0000000-0000-0000-0000-000000000003", "AFTER R END"}));

struct Refused {
  const char *text;
  const char *error;
};

class DepexTextRefuses : public testing::TestWithParam<Refused> {};

TEST_P(DepexTextRefuses, NamingTheMistakeAndItsColumn) {
  const Refused &c = GetParam();
  std::vector<uint8_t> got{1, 2, 3};
  std::string error;
  EXPECT_FALSE(depex::FromText(c.text, Resolve, &got, &error)) << c.text;
  EXPECT_EQ(error, c.error) << c.text;
  EXPECT_TRUE(got.empty()) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DepexTextRefuses,
    testing::Values(
        Refused{"", "an empty expression (leave the depex out for a driver without one) at column 1"},
        Refused{"   ", "an empty expression (leave the depex out for a driver without one) at column 4"},
        Refused{"MAYBE", "unknown word MAYBE at column 1"}, Refused{"P and Q", "unknown word and at column 3"},
        Refused{"P AND", "the expression ends where an operand was expected at column 6"},
        Refused{"NOT", "the expression ends where an operand was expected at column 4"},
        Refused{"(P AND Q", "unbalanced \"(\": never closed at column 1"},
        Refused{"P AND ((Q)", "unbalanced \"(\": never closed at column 7"},
        Refused{"P AND Q)", "unbalanced \")\": no \"(\" before it at column 8"},
        Refused{"()", "\")\" where an operand was expected at column 2"},
        Refused{"AND P", "\"AND\" where an operand was expected at column 1"},
        Refused{"P OR OR Q", "\"OR\" where an operand was expected at column 6"},
        Refused{"P Q", "\"Q\" where AND, OR or \")\" was expected at column 3"},
        Refused{"P FOO", "unknown word FOO at column 3"},
        Refused{"P NOT Q", "\"NOT\" where AND, OR or \")\" was expected at column 3"},
        Refused{"(P) (Q)", "\"(\" where AND, OR or \")\" was expected at column 5"},
        Refused{"P AND A0000000-0000-0000-0000-00000000001",
                "malformed GUID A0000000-0000-0000-0000-00000000001 (a GUID is 8-4-4-4-12 hexadecimal digits) at "
                "column 7"},
        Refused{"A0000000-0000-0000-0000-00000000000G",
                "malformed GUID A0000000-0000-0000-0000-00000000000G (a GUID is 8-4-4-4-12 hexadecimal digits) at "
                "column 1"},
        Refused{"A000000000000-000-0000-000000000001",
                "malformed GUID A000000000000-000-0000-000000000001 (a GUID is 8-4-4-4-12 hexadecimal digits) at "
                "column 1"},
        Refused{"SOR", "SOR without an expression after it at column 4"},
        Refused{"P AND SOR Q", "SOR only as the first word at column 7"},
        Refused{"SOR SOR P", "SOR only as the first word at column 5"},
        Refused{"P AND BEFORE Q", "BEFORE only alone: the whole expression is BEFORE GUID at column 7"},
        Refused{"SOR AFTER Q", "AFTER only alone: the whole expression is AFTER GUID at column 5"},
        Refused{"BEFORE Q AND P", "BEFORE stands alone: nothing may follow BEFORE GUID at column 10"},
        Refused{"AFTER", "AFTER without the GUID of the file it orders against at column 6"},
        Refused{"AFTER XYZ", "unknown word XYZ at column 7"},
        Refused{"BEFORE A0000000-0000-0000-0000", "malformed GUID A0000000-0000-0000-0000 (a GUID is 8-4-4-4-12 "
                                                  "hexadecimal digits) at column 8"}));

// The dispatcher holds at most depex::kMaxStackHeight values at once: P AND (P AND (... P)) with
// that many operands encodes, one more is refused with the dispatcher's own reason.
TEST(DepexText, RefusesWhatTheDispatcherWouldRefuse) {
  for (size_t operands : {depex::kMaxStackHeight, depex::kMaxStackHeight + 1}) {
    std::string text = "P";
    for (size_t i = 1; i < operands; ++i) text = "P AND (" + text + ")";
    std::vector<uint8_t> got;
    std::string error;
    const bool encoded = depex::FromText(text, Resolve, &got, &error);
    EXPECT_EQ(encoded, operands <= depex::kMaxStackHeight) << operands;
    if (!encoded)
      EXPECT_EQ(error, "the dispatcher would refuse its program: more than 256 values on the stack (at byte " +
                           std::to_string(depex::kMaxStackHeight * 17) + ")");
  }
  // Depth of brackets alone costs no stack: encoded without recursion however deep.
  const std::string deep = std::string(100000, '(') + "P" + std::string(100000, ')');
  std::vector<uint8_t> got;
  std::string error;
  EXPECT_TRUE(depex::FromText(deep, Resolve, &got, &error)) << error;
}

TEST(DepexText, GuidTextIsExactlyTheRegistryFormat) {
  EFI_GUID g{};
  ASSERT_TRUE(ffs2::ParseGuidText("7E7C8ABA-0A37-4E0E-8fd7-2749D2DC4419", &g));
  EXPECT_EQ(ffs2::GuidText(g), "7E7C8ABA-0A37-4E0E-8FD7-2749D2DC4419");
  for (const char *bad : {"", "7E7C8ABA-0A37-4E0E-8FD7-2749D2DC441", "7E7C8ABA-0A37-4E0E-8FD7-2749D2DC44190",
                          "7E7C8ABA-0A37-4E0E-8FD72-749D2DC4419", "7E7C8ABA00A37-4E0E-8FD7-2749D2DC4419",
                          "+E7C8ABA-0A37-4E0E-8FD7-2749D2DC4419", "0x7C8ABA-0A37-4E0E-8FD7-2749D2DC4419",
                          " E7C8ABA-0A37-4E0E-8FD7-2749D2DC4419", "7E7C8ABA-0A37-4E0E-8FD7-2749D2DC441 "})
    EXPECT_FALSE(ffs2::ParseGuidText(bad, &g)) << bad;
}

}  // namespace

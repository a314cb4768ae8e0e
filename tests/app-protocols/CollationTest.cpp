#include <gtest/gtest.h>

#include <string>

#include "emulator/components/app-protocols/UnicodeCollation.h"
#include "emulator/core/Emulator.h"

namespace {

struct CollationTest : ::testing::Test {
  emu::Emulator emu;
  emu::UnicodeCollationComponent component{emu};
  EFI_UNICODE_COLLATION_PROTOCOL *uc = nullptr;
  void SetUp() override {
    ASSERT_EQ(component.Install(), EFI_SUCCESS);
    ASSERT_EQ(emu.LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&uc)),
              EFI_SUCCESS);
  }
  bool Match(std::u16string s, std::u16string p) { return uc->MetaiMatch(uc, s.data(), p.data()); }
};

TEST_F(CollationTest, OffersEnglishOnItsOwnHandleBesideTheFirstRevision) {
  EXPECT_STREQ(uc->SupportedLanguages, "en");
  EFI_UNICODE_COLLATION_PROTOCOL *first = nullptr;
  ASSERT_EQ(emu.HandleProtocol(component.Handle(), &gEfiUnicodeCollationProtocolGuid, reinterpret_cast<VOID **>(&first)),
            EFI_SUCCESS);
  EXPECT_STREQ(first->SupportedLanguages, "eng");
  EXPECT_EQ(emu.ProtocolsOn(component.Handle()).size(), 2u);
  EXPECT_EQ(emu::GuidName(gEfiUnicodeCollation2ProtocolGuid), "EFI_UNICODE_COLLATION2_PROTOCOL");
}

TEST_F(CollationTest, MetaiMatchFollowsTheWildcardRules) {
  struct Case {
    std::u16string string, pattern;
    bool matches;
  };
  const Case cases[] = {
      {u"BOOTX64.EFI", u"*.efi", true},     {u"bootx64.efi", u"BOOT*.EFI", true},
      {u"grub.cfg", u"*.efi", false},       {u"", u"*", true},
      {u"", u"", true},                     {u"a", u"", false},
      {u"", u"?", false},                   {u"abc", u"a?c", true},
      {u"ac", u"a?c", false},               {u"abc", u"a*", true},
      {u"abc", u"*c", true},                {u"abc", u"*b", false},
      {u"abcbd", u"a*b?", true},            {u"aXbXc", u"a*b*c", true},
      {u"b", u"[abc]", true},               {u"B", u"[abc]", true},
      {u"d", u"[abc]", false},              {u"m", u"[a-z]", true},
      {u"M", u"[a-z]", true},               {u"5", u"[a-z]", false},
      {u"-", u"[a-]", true},                {u"x", u"[a-]", false},
      {u"k", u"[a-cj-l]", true},            {u"f", u"[a-cj-l]", false},
      {u"a", u"[a", false},                 {u"file1.txt", u"file[0-9].*", true},
      {u"filex.txt", u"file[0-9].*", false}, {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", u"*a*a*a*a*a*a*a*c", false},
      {u"\u00C9T\u00C9", u"\u00E9t\u00E9", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Match(c.string, c.pattern), c.matches)
        << emu::ToUtf8(c.string) << " against " << emu::ToUtf8(c.pattern);
  EXPECT_FALSE(uc->MetaiMatch(uc, nullptr, nullptr));
}

TEST_F(CollationTest, StriCollIgnoresCaseAndOrdersTheRest) {
  std::u16string a = u"Kernel", b = u"KERNEL", c = u"kernels", d = u"Abc", e = u"abd";
  EXPECT_EQ(uc->StriColl(uc, a.data(), b.data()), 0);
  EXPECT_LT(uc->StriColl(uc, a.data(), c.data()), 0);
  EXPECT_GT(uc->StriColl(uc, c.data(), a.data()), 0);
  EXPECT_LT(uc->StriColl(uc, d.data(), e.data()), 0);
  EXPECT_EQ(uc->StriColl(uc, nullptr, nullptr), 0);
}

TEST_F(CollationTest, CaseMappingChangesLettersOnly) {
  std::u16string text = u"Grub-2.06 \u00E9\u00F7\u00C9z";
  uc->StrUpr(uc, text.data());
  EXPECT_EQ(text, u"GRUB-2.06 \u00C9\u00F7\u00C9Z");
  uc->StrLwr(uc, text.data());
  EXPECT_EQ(text, u"grub-2.06 \u00E9\u00F7\u00E9z");
  uc->StrLwr(uc, nullptr);  // nothing to change, nothing touched
}

TEST_F(CollationTest, FatNamesConvertBothWays) {
  char fat[] = "BOOTX64 EFI";
  CHAR16 text[16];
  for (CHAR16 &c : text) c = u'#';
  uc->FatToStr(uc, 8, fat, text);
  EXPECT_EQ(std::u16string(text), u"BOOTX64 ");
  uc->FatToStr(uc, 64, fat, text);  // stops at the name's end
  EXPECT_EQ(std::u16string(text), u"BOOTX64 EFI");

  struct Case {
    std::u16string name;
    UINTN size;
    std::string fat;
    bool replaced;
  };
  const Case cases[] = {
      {u"bootx64.efi", 11, "BOOTX64EFI", false},
      {u"a+b;c", 8, "A_B_C", true},
      {u"x\u0416y", 8, "X_Y", true},
      {u"longername", 4, "LONG", false},
      {u"my file.txt", 11, "MYFILETXT", false},
  };
  for (const Case &c : cases) {
    std::string out(16, '\0');
    std::u16string name = c.name;
    EXPECT_EQ(uc->StrToFat(uc, name.data(), c.size, out.data()), c.replaced) << emu::ToUtf8(c.name);
    EXPECT_EQ(out.c_str(), c.fat) << emu::ToUtf8(c.name);
  }
}

TEST_F(CollationTest, CallsAreTracedAndCounted) {
  Match(u"a", u"?");
  Match(u"a", u"b");
  EXPECT_EQ(component.Calls().at("EFI_UNICODE_COLLATION_PROTOCOL MetaiMatch"), 2u);
  EXPECT_TRUE(emu.Trace().Contains("collation", "EFI_UNICODE_COLLATION_PROTOCOL.MetaiMatch \"a\" \"b\" -> FALSE"));
}

}  // namespace

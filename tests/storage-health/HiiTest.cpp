// The emulator's HII database and string protocols on real and broken package lists, and the
// kit's HII string lookup with its choice of language from PlatformLang.
#include <cstring>

#include "Uefi/Hii.h"
#include "emulator/components/hii/HiiPackageParser.h"
#include "kit/HiiString.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "tests/storage-health/StorageHealthHarness.h"

namespace shtest {
namespace {

// A package list of one string package built from raw blocks.
std::vector<uint8_t> ListWithBlocks(const std::string &language, const std::vector<uint8_t> &blocks) {
  // The fixed part of a string package takes 46 bytes: header 4, HdrSize 4, StringInfoOffset 4,
  // language window 32 and language name id 2. The language text starts right behind it.
  std::vector<uint8_t> pkg(46, 0);
  for (char c : language) pkg.push_back(uint8_t(c));
  pkg.push_back(0);
  // The string blocks begin directly after the language's NUL, so the header size and the offset
  // to the blocks are equal: 46 + 2 + 1 = 49 for "en".
  const uint32_t hdr = uint32_t(pkg.size());
  std::memcpy(&pkg[4], &hdr, 4);
  std::memcpy(&pkg[8], &hdr, 4);
  // String 1 is named as the one that holds the language's own name.
  pkg[44] = 1;
  pkg.insert(pkg.end(), blocks.begin(), blocks.end());
  // The length fills the low 24 bits and the type the top 8, so the word can be written only once
  // the blocks are in.
  const uint32_t word = uint32_t(pkg.size()) | (EFI_HII_PACKAGE_STRINGS << 24);
  std::memcpy(&pkg[0], &word, 4);
  // A list header is a 16-byte GUID and a 4-byte length, so the package starts at offset 20. The
  // length is filled in last, when the end package has been counted.
  std::vector<uint8_t> list(20, 0x11);
  list.insert(list.end(), pkg.begin(), pkg.end());
  const uint8_t end[4] = {4, 0, 0, EFI_HII_PACKAGE_END};
  list.insert(list.end(), end, end + 4);
  const uint32_t length = uint32_t(list.size());
  std::memcpy(&list[16], &length, 4);
  return list;
}

// Characters are stored low byte first and closed by a two-byte NUL, so "a" takes five bytes with
// the block type. No END block is added: the caller appends a single 0 byte for that.
std::vector<uint8_t> Ucs2Block(const std::u16string &text) {
  std::vector<uint8_t> b{EFI_HII_SIBT_STRING_UCS2};
  for (char16_t c : text) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HiiPackageParser, SkipBlocksLeaveIdsWithoutText) {
  const auto list = ListWithBlocks("en-US", Cat({Ucs2Block(u"one"), {EFI_HII_SIBT_SKIP1, 2}, Ucs2Block(u"four"),
                                                 {EFI_HII_SIBT_SKIP2, 0x00, 0x01}, Ucs2Block(u"x"), {0}}));
  std::string error;
  auto parsed = emu::ParseHiiPackageList(list, &error);
  ASSERT_TRUE(parsed) << error;
  const auto &strings = parsed->StringPackages.at(0).Strings;
  EXPECT_EQ(strings.at(1), u"one");
  EXPECT_EQ(strings.count(2) + strings.count(3), 0u);
  EXPECT_EQ(strings.at(4), u"four");
  // "one" is 1, SKIP1 passes over 2 and 3, and "four" is 4. SKIP2 holds 0x0100 low byte first and
  // passes over 256 ids, 5 to 260, so "x" is 261.
  EXPECT_EQ(strings.at(4 + 1 + 256), u"x");
  EXPECT_EQ(parsed->StringPackages[0].Language, "en-US");
}

struct BadList {
  const char *what;
  std::vector<uint8_t> bytes;
  const char *reason;
};

// The length field is rewritten to match the shorter data. Otherwise the parser would stop at the
// length and never reach the missing end package.
std::vector<uint8_t> Truncated(std::vector<uint8_t> list, size_t drop) {
  list.resize(list.size() - drop);
  const uint32_t length = uint32_t(list.size());
  std::memcpy(&list[16], &length, 4);
  return list;
}

// Overwrites in place without growing the list, so the offset plus the new bytes must lie within
// it.
std::vector<uint8_t> Patched(std::vector<uint8_t> list, size_t at, std::vector<uint8_t> bytes) {
  std::memcpy(&list[at], bytes.data(), bytes.size());
  return list;
}

TEST(HiiPackageParser, RefusesBrokenListsWithAReason) {
  // The offsets patched below refer to this layout: list length at 16, package header at 20,
  // HdrSize at 24, StringInfoOffset at 28 and language at 66. Three letters at 66 cover "en" and
  // its NUL, which leaves no terminator inside the 49-byte header. In the last row SKIP2 moves the
  // next id from 1 to 0x10000.
  const auto good = ListWithBlocks("en", Cat({Ucs2Block(u"a"), {0}}));
  const std::vector<BadList> cases = {
      {"short header", {1, 2, 3}, "shorter than its header"},
      {"length past data", Patched(good, 16, {0xFF, 0x00, 0x00, 0x00}), "does not fit"},
      {"no end package", Truncated(good, 4), "without an end package"},
      {"zero package length", Patched(good, 20, {0, 0, 0, 4}), "has length"},
      {"hdr size past package", Patched(good, 24, {0xFF, 0, 0, 0}), "HdrSize"},
      {"info offset past package", Patched(good, 28, {0xFF, 0, 0, 0}), "StringInfoOffset"},
      {"language without NUL", Patched(good, 20 + 46, {'e', 'n', 'x'}), "not terminated"},
      {"unsupported block", ListWithBlocks("en", {EFI_HII_SIBT_STRING_SCSU, 'a', 0, 0}), "0x10 not supported"},
      {"string past package", ListWithBlocks("en", {EFI_HII_SIBT_STRING_UCS2, 'a', 0}), "runs past"},
      {"skip2 cut", ListWithBlocks("en", {EFI_HII_SIBT_SKIP2, 1}), "SKIP2"},
      {"skip1 cut", ListWithBlocks("en", {EFI_HII_SIBT_SKIP1}), "SKIP1"},
      {"no end block", ListWithBlocks("en", Ucs2Block(u"a")), "without an END"},
      {"ids past 0xFFFF", ListWithBlocks("en", Cat({{EFI_HII_SIBT_SKIP2, 0xFF, 0xFF}, Ucs2Block(u"a"), {0}})),
       "past 0xFFFF"},
  };
  for (const auto &c : cases) {
    std::string error;
    EXPECT_FALSE(emu::ParseHiiPackageList(c.bytes, &error)) << c.what;
    // The reason is matched as well, so a list refused for some other defect than the one it was
    // made for fails the test.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
}

class HiiProtocolTest : public StorageHealthTest {
 protected:
  // The driver is built but not started. The test registers the package list itself to get a
  // handle, and the kit's globals are set from this system table.
  void SetUp() override {
    Build();
    ModuleSetup(nullptr, emu_->SystemTable());
    HiiLibConstructor(nullptr, emu_->SystemTable());
    auto *db = hii_->Database();
    ASSERT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(packageList_.data()), nullptr,
                                 &handle_),
              EFI_SUCCESS);
  }
  // A null language leaves the choice to the kit, which reads PlatformLang. A missing string
  // becomes "<null>" to tell it from an empty one, and the pool copy is released here.
  std::u16string Lookup(EFI_STRING_ID id) {
    CHAR16 *s = HiiGetString(handle_, id, nullptr);
    std::u16string out = s ? std::u16string(s) : u"<null>";
    FreePool(s);
    return out;
  }
  EFI_HII_HANDLE handle_ = nullptr;
};

TEST_F(HiiProtocolTest, GetLanguagesReportsTheSizeItNeeds) {
  auto *s = hii_->Strings();
  UINTN size = 0;
  CHAR8 buffer[32] = {};
  EXPECT_EQ(s->GetLanguages(s, handle_, nullptr, &size), EFI_BUFFER_TOO_SMALL);
  // The size includes the NUL: 16 characters and one more make 17.
  EXPECT_EQ(size, sizeof("en-US;x-UEFI-ORV"));
  size = 5;
  EXPECT_EQ(s->GetLanguages(s, handle_, buffer, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], 0) << "nothing written into a small buffer";
  // The failed call before has raised size from 5 to the needed 17, so the same variable now
  // suffices.
  EXPECT_EQ(s->GetLanguages(s, handle_, buffer, &size), EFI_SUCCESS);
  EXPECT_STREQ(buffer, "en-US;x-UEFI-ORV");
  // A null buffer is a size query only while the size is too small. With enough room claimed it is
  // an invalid parameter.
  EXPECT_EQ(s->GetLanguages(s, handle_, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s->GetLanguages(s, reinterpret_cast<EFI_HII_HANDLE>(&size), buffer, &size), EFI_NOT_FOUND);
}

TEST_F(HiiProtocolTest, GetStringSizesAndMissingStrings) {
  auto *s = hii_->Strings();
  UINTN size = 0;
  CHAR16 buffer[64] = {};
  EXPECT_EQ(s->GetString(s, "en-US", handle_, 4, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"Port"));
  // Sizes are in bytes: "Port" with its NUL needs 10, and 9 is refused. That call writes 10 back,
  // which is why the next one succeeds without setting it.
  size = sizeof(u"Port") - 1;
  EXPECT_EQ(s->GetString(s, "en-US", handle_, 4, buffer, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(s->GetString(s, "en-US", handle_, 4, buffer, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"Port");
  size = sizeof buffer;
  EXPECT_EQ(s->GetString(s, "x-UEFI-ORV", handle_, 2, buffer, &size, nullptr), EFI_NOT_FOUND);
  // String 2 exists in another language, so the language is to blame. String 9 exists in none, and
  // then the answer is EFI_NOT_FOUND even for the unknown "fr-FR".
  EXPECT_EQ(s->GetString(s, "fr-FR", handle_, 2, buffer, &size, nullptr), EFI_INVALID_LANGUAGE);
  EXPECT_EQ(s->GetString(s, "en", handle_, 2, buffer, &size, nullptr), EFI_INVALID_LANGUAGE) << "exact tags only";
  EXPECT_EQ(s->GetString(s, "fr-FR", handle_, 9, buffer, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(s->GetString(s, "en-US", handle_, 9, buffer, &size, nullptr), EFI_NOT_FOUND);
  size = 2;
  EXPECT_EQ(s->GetString(s, "en-US", handle_, 4, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s->GetString(s, nullptr, handle_, 4, buffer, &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HiiProtocolTest, ConstructorLocatesTheProtocolsThatArePresent) {
  // Only the addresses matter, as these interfaces are never called. They are static because the
  // kit's global pointers may outlive the test body.
  static UINT8 routing = 0, font = 0, image = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(emu_->InstallProtocolInterface(&h, &gEfiHiiConfigRoutingProtocolGuid, EFI_NATIVE_INTERFACE, &routing),
            EFI_SUCCESS);
  h = nullptr;
  ASSERT_EQ(emu_->InstallProtocolInterface(&h, &gEfiHiiFontProtocolGuid, EFI_NATIVE_INTERFACE, &font), EFI_SUCCESS);
  h = nullptr;
  ASSERT_EQ(emu_->InstallProtocolInterface(&h, &gEfiHiiImageProtocolGuid, EFI_NATIVE_INTERFACE, &image), EFI_SUCCESS);
  // SetUp ran the constructor before these protocols existed, so it has to run again to find them.
  HiiLibConstructor(nullptr, emu_->SystemTable());
  EXPECT_EQ(static_cast<VOID *>(gHiiConfigRouting), &routing);
  EXPECT_EQ(static_cast<VOID *>(gHiiFont), &font);
  EXPECT_EQ(static_cast<VOID *>(gHiiImage), &image);
  EXPECT_EQ(gHiiString, hii_->Strings());
  EXPECT_EQ(gHiiDatabase, hii_->Database());
}

TEST_F(HiiProtocolTest, ConstructorToleratesMissingProtocols) {
  EXPECT_NE(gHiiString, nullptr);
  EXPECT_NE(gHiiDatabase, nullptr);
  EXPECT_EQ(gHiiConfigRouting, nullptr);
  EXPECT_EQ(gHiiFont, nullptr);
  EXPECT_EQ(gHiiImage, nullptr);
}

// String 4 serves as the probe: it reads "Port" in en-US and is missing in x-UEFI-ORV, so the text
// reveals the language chosen.
struct LanguageCase {
  const char *what;
  std::vector<uint8_t> platformLang;  // empty: no variable
  const char16_t *port;               // what string 4 reads as
};

std::vector<uint8_t> Bytes(const std::string &s, bool nul = true) {
  std::vector<uint8_t> b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

TEST_F(HiiProtocolTest, PlatformLangChoosesTheLanguage) {
  // A language is settled first and the string looked up in it alone, so x-UEFI-ORV gives "<null>"
  // and not the English text. A value that matches nothing falls back to the first language in the
  // list. "e" matches nothing, because a tag is compared by whole subtags.
  const std::vector<LanguageCase> cases = {
      {"exact", Bytes("en-US"), u"Port"},
      {"en-GB falls back to en", Bytes("en-GB"), u"Port"},
      {"bare en", Bytes("en"), u"Port"},
      {"orv selects the empty package", Bytes("x-UEFI-ORV"), u"<null>"},
      {"orv prefix x-UEFI", Bytes("x-UEFI"), u"<null>"},
      {"unknown language", Bytes("fr-FR"), u"Port"},
      {"no subtag boundary", Bytes("e"), u"Port"},
      {"not a tag", Bytes(";;--;"), u"Port"},
      {"empty", Bytes(""), u"Port"},
      {"without NUL", Bytes("x-UEFI-ORV", false), u"<null>"},
      {"very long", Bytes(std::string(70000, 'q') + "-en"), u"Port"},
  };
  for (const auto &c : cases) {
    emu_->PutVariable(u"PlatformLang", gEfiGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, c.platformLang);
    EXPECT_EQ(Lookup(4), c.port) << c.what;
  }
}

TEST_F(HiiProtocolTest, MissingPlatformLangUsesTheFirstLanguage) {
  // Setting a variable with size 0 deletes it, and the next line makes sure that the lookup really
  // runs without one.
  emu_->SetVariable(u"PlatformLang", &gEfiGlobalVariableGuid, 0, 0, nullptr);
  ASSERT_FALSE(emu_->FindVariable(u"PlatformLang", gEfiGlobalVariableGuid));
  EXPECT_EQ(Lookup(2), kWarningBody);
  EXPECT_EQ(Lookup(1), u"English");
}

TEST_F(HiiProtocolTest, OrvHasOnlyItsName) {
  SetPlatformLang(Bytes("x-UEFI-ORV"));
  EXPECT_EQ(Lookup(1), u"x-ORV");
  for (EFI_STRING_ID id = 2; id <= 8; ++id) EXPECT_EQ(Lookup(id), u"<null>") << id;
}

struct SelectCase {
  const char *supported;
  // A string with its own length, since the selection takes pointer and size and must not depend
  // on a NUL.
  std::string requested;
  const char *chosen;
};

TEST_F(HiiProtocolTest, SelectionMatchesWholeSubtagsFromTheRight) {
  // The request is cut at its last hyphen until something matches, and the first supported tag
  // that fits wins. "en-CA" becomes "en", which takes "en-US" although a plain "en" comes later.
  // "en" passes over "enx", as the match must end at a subtag. An empty request or a lone hyphen
  // gives the first tag.
  const SelectCase cases[] = {
      {"en-US;x-UEFI-ORV", "en-US", "en-US"},       {"en-US;x-UEFI-ORV", "en-GB", "en-US"},
      {"fr;en-US;en", "en-CA", "en-US"},            {"de-DE;de", "de-AT-x", "de-DE"},
      {"de-DE;de", "de", "de-DE"},                  {"en-US;x-UEFI-ORV", "x-UEFI-ORV-z", "x-UEFI-ORV"},
      {"en-US;enx", "enx", "enx"},                  {"enx;en-US", "en", "en-US"},
      {"en-US;x-UEFI-ORV", "", "en-US"},            {"en-US;x-UEFI-ORV", "-", "en-US"},
  };
  for (const auto &c : cases) {
    CHAR8 *chosen = HiiSelectLanguage(c.supported, c.requested.data(), c.requested.size());
    ASSERT_NE(chosen, nullptr);
    EXPECT_STREQ(chosen, c.chosen) << c.supported << " / " << c.requested;
    FreePool(chosen);
  }
  // With no supported language there is no first one to fall back on, so the result is null and
  // nothing needs freeing.
  EXPECT_EQ(HiiSelectLanguage("", "en", 2), nullptr);
  EXPECT_EQ(HiiSelectLanguage(nullptr, "en", 2), nullptr);
}

TEST_F(HiiProtocolTest, SelectionReadsNoFurtherThanTheGivenSize) {
  // "en-US" but only "en-" is inside the data: the match is made on "en".
  const char requested[] = {'e', 'n', '-', 'U', 'S'};
  // The array has no NUL, so the size of 3 is the only bound. The trailing hyphen is dropped, and
  // "en" then picks the second tag over the first, which a fallback would have chosen.
  CHAR8 *chosen = HiiSelectLanguage("x-UEFI-ORV;en-US", requested, 3);
  ASSERT_NE(chosen, nullptr);
  EXPECT_STREQ(chosen, "en-US");
  FreePool(chosen);
}

}  // namespace
}  // namespace shtest

// The package list the build generates from storage-health/strings, checked against its fixed
// layout: every offset, length and block the driver image must carry.
#include <cstring>
#include <string>

#include "Uefi/Hii.h"
#include "emulator/components/hii/HiiPackageParser.h"
#include "tests/storage-health/StorageHealthHarness.h"

namespace shtest {
namespace {

// Each byte is widened to unsigned before the shift, because 0xDF << 24 would not fit a signed
// int. Nothing checks the range: at + 3 must lie inside the vector.
uint32_t U32(const std::vector<uint8_t> &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t U16(const std::vector<uint8_t> &b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// The UCS-2 string of a STRING_UCS2 block at `at`; *next receives the offset after it.
std::u16string BlockText(const std::vector<uint8_t> &b, size_t at, size_t *next) {
  // A wrong block type is recorded but does not stop the walk, so *next is still set for the
  // caller.
  EXPECT_EQ(b[at], EFI_HII_SIBT_STRING_UCS2) << "at " << at;
  std::u16string s;
  size_t p = at + 1;
  // Text starts right after the one-byte block type and runs to a zero unit, which must exist in
  // the buffer. u"x-ORV" at 478 takes 1 + 10 + 2 bytes, so *next becomes 491.
  for (; U16(b, p) != 0; p += 2) s.push_back(char16_t(U16(b, p)));
  *next = p + 2;
  return s;
}

TEST(StringPackage, ListHasTheFixedSizeGuidAndTrailingZero) {
  const auto b = PackageListBytes();
  // Fatal on mismatch, since the checks below index fixed offsets. The sum is 20 bytes of list
  // header, packages of 401 and 74, a 4-byte end package and one zero byte: 500.
  ASSERT_EQ(b.size(), 500u);
  EXPECT_EQ(b[499], 0);
  EFI_GUID guid;
  std::memcpy(&guid, b.data(), sizeof guid);
  EXPECT_EQ(std::memcmp(&guid, &gStorageHealthPackageListGuid, sizeof guid), 0);
  // The length field follows the 16-byte GUID and does not count the trailing zero.
  EXPECT_EQ(U32(b, 16), 499u);
}

struct PackageCase {
  size_t offset;
  uint32_t length;
  const char *language;
  uint32_t hdrSize;
};

TEST(StringPackage, PackagesSitAtTheirOffsetsWithTheirHeaders) {
  const auto b = PackageListBytes();
  // Offsets chain: 20 + 401 = 421 and 421 + 74 = 495. The header size is 46 plus the language with
  // its NUL, so "en-US" gives 52 and "x-UEFI-ORV" gives 57.
  const PackageCase cases[] = {{20, 401, "en-US", 52}, {421, 74, "x-UEFI-ORV", 57}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.language);
    // The low 24 bits hold the length; the top byte is the package type checked next.
    EXPECT_EQ(U32(b, c.offset) & 0xFFFFFF, c.length);
    EXPECT_EQ(b[c.offset + 3], EFI_HII_PACKAGE_STRINGS);
    EXPECT_EQ(U32(b, c.offset + 4), c.hdrSize);   // HdrSize
    EXPECT_EQ(U32(b, c.offset + 8), c.hdrSize);   // StringInfoOffset
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(b[c.offset + 12 + i], 0) << "LanguageWindow byte " << i;
    EXPECT_EQ(U16(b, c.offset + 44), 1);  // LanguageName
    EXPECT_STREQ(reinterpret_cast<const char *>(&b[c.offset + 46]), c.language);
  }
  // The end package closes the list.
  EXPECT_EQ(U32(b, 495), 0xDF000004u);
}

TEST(StringPackage, EnglishPackageHoldsTheEightStringsThenEnd) {
  const auto b = PackageListBytes();
  const std::u16string texts[] = {u"English", kWarningBody, kWarningTitle, u"Port", u"Primary", u"Secondary",
                                  u"Master", u"Slave"};
  size_t at = 20 + 52;
  // BlockText takes the offset by value and writes the following one back through &at, so each
  // pass starts where the last string ended.
  for (const auto &t : texts) EXPECT_EQ(BlockText(b, at, &at), t);
  EXPECT_EQ(b[at], EFI_HII_SIBT_END);
  // The end block is one byte, so the next package must start right behind it.
  EXPECT_EQ(at + 1, 421u);
}

// Looks at the expected constant alone; the English package test ties that constant to the list's
// bytes.
TEST(StringPackage, WarningBodyHasNoSpaceAfterBadAndCrLfCrLfCr) {
  const std::u16string &body = kWarningBody;
  EXPECT_NE(body.find(u"Bad.Please"), std::u16string::npos);
  EXPECT_NE(body.find(u"device.\r\n\r\n\rPress"), std::u16string::npos);
}

TEST(StringPackage, OrvPackageHoldsItsNameThenSkipsTheRest) {
  const auto b = PackageListBytes();
  size_t at = 421 + 57;
  EXPECT_EQ(BlockText(b, at, &at), u"x-ORV");
  EXPECT_EQ(b[at], EFI_HII_SIBT_SKIP2);
  // The name is string id 1, and skipping 7 ids covers 2 to 8, matching the eight English strings.
  EXPECT_EQ(U16(b, at + 1), 7);
  EXPECT_EQ(b[at + 3], EFI_HII_SIBT_END);
  EXPECT_EQ(at + 4, 495u);
}

TEST(StringPackage, ParsesAsTheDatabaseSeesIt) {
  const auto b = PackageListBytes();
  std::string error;
  auto list = emu::ParseHiiPackageList(b, &error);
  ASSERT_TRUE(list) << error;
  ASSERT_EQ(list->StringPackages.size(), 2u);
  EXPECT_EQ(list->StringPackages[0].Strings.size(), 8u);
  // Skipped ids hold no string, so one entry remains, found under id 1.
  EXPECT_EQ(list->StringPackages[1].Strings.size(), 1u);
  EXPECT_EQ(list->StringPackages[1].Strings.at(1), u"x-ORV");
}

}  // namespace
}  // namespace shtest

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Protocol/HiiPackageList.h"
#include "emulator/loader/ImageLoader.h"

namespace shtest {
namespace {

TEST(StringPackage, FirmwareImageCarriesTheSameBytesAsItsResource) {
  const std::filesystem::path file = DXE_FIRMWARE_DIR "/storage-health/StorageHealthDxe.efi";
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  emu::Emulator emu;
  emu::ImageLoader loader(emu);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(loader.LoadImage(FALSE, loader.CoreImageHandle(), nullptr, bytes.data(), bytes.size(), &image),
            EFI_SUCCESS)
      << loader.LastError();
  const emu::LoadedImageRecord *record = loader.Find(image);
  ASSERT_NE(record, nullptr);
  const auto expected = PackageListBytes();
  // Sizes must match first, because std::equal reads as many bytes from the record as expected
  // holds.
  ASSERT_EQ(record->Hii.size(), expected.size()) << "resource data: the list and its zero byte";
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), record->Hii.begin()));
  VOID *list = nullptr;
  ASSERT_EQ(emu.HandleProtocol(image, &gEfiHiiPackageListProtocolGuid, &list), EFI_SUCCESS);
  // Compares addresses: the protocol must expose the record's own buffer, not a copy of it.
  EXPECT_EQ(list, record->Hii.data());
}

}  // namespace
}  // namespace shtest

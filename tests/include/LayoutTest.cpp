// The bit-field accessors and size helpers of the headers, fed with the byte values the drivers'
// documented layouts give.
#include <gtest/gtest.h>

#include <cstring>

#include "IndustryStandard/Nvme.h"
#include "IndustryStandard/Tcg.h"
#include "Protocol/NvmExpressPassThru.h"
#include "Protocol/Tcg2.h"
#include "Uefi/Hii.h"

namespace {

// Copies bytes in memory order, so the tests see the layout as it lies in a package rather than as
// the bit-fields are written in code. The array reference fixes the input at 4 bytes, and the copy
// needs the header to be no larger.
EFI_HII_PACKAGE_HEADER HeaderFromBytes(const UINT8 (&Bytes)[4]) {
  EFI_HII_PACKAGE_HEADER Header;
  std::memcpy(&Header, Bytes, sizeof(Header));
  return Header;
}

TEST(HiiLayout, PackageHeaderSplitsLengthAndType) {
  // The first three bytes are the length, lowest byte first, and the fourth is the type: 91 01 00
  // is 0x000191, or 401.
  const struct {
    UINT8 Bytes[4];
    UINT32 Length;
    UINT8 Type;
  } kCases[] = {
      {{0x04, 0x00, 0x00, 0xDF}, 4, EFI_HII_PACKAGE_END},
      {{0x91, 0x01, 0x00, 0x04}, 401, EFI_HII_PACKAGE_STRINGS},
      {{0x4A, 0x00, 0x00, 0x04}, 74, EFI_HII_PACKAGE_STRINGS},
      {{0xFF, 0xFF, 0xFF, 0x01}, 0xFFFFFF, EFI_HII_PACKAGE_TYPE_GUID},
  };
  for (const auto &Case : kCases) {
    EFI_HII_PACKAGE_HEADER Header = HeaderFromBytes(Case.Bytes);
    EXPECT_EQ(HiiPackageLength(Header), Case.Length);
    EXPECT_EQ(HiiPackageType(Header), Case.Type);
    // Building the header again from the two values must give the same four bytes, so reading and
    // writing agree.
    EFI_HII_PACKAGE_HEADER Built = HiiPackageHeader(Case.Length, Case.Type);
    EXPECT_EQ(std::memcmp(&Built, Case.Bytes, sizeof(Built)), 0);
  }
}

TEST(HiiLayout, LengthAboveTwentyFourBitsDoesNotSpillIntoType) {
  // Bit 24 of this length must be dropped, leaving 0x10. Merged in unmasked, it would turn type
  // 0x04 into 0x05.
  EFI_HII_PACKAGE_HEADER Header = HiiPackageHeader(0x01000010, EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(HiiPackageType(Header), EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(HiiPackageLength(Header), 0x10U);
}

// The size is 47 bytes plus the characters of the tag: 47 + 5 and 47 + 10. The "- 1" takes off the
// terminator that sizeof counts in a literal.
TEST(HiiLayout, StringPackageHeaderSizeCountsTheLanguageTag) {
  EXPECT_EQ(HiiStringPackageHdrSize(sizeof("en-US") - 1), 52U);
  EXPECT_EQ(HiiStringPackageHdrSize(sizeof("x-UEFI-ORV") - 1), 57U);
}

TEST(TcgLayout, EventRecordsHaveTheDocumentedSizes) {
  constexpr UINT32 kDataLength = 33;  // "Security Level is Downgraded to 0"
  // The data start at offset 18, a 4-byte size and the 14-byte header checked next, so 18 + 33 is
  // 51.
  EXPECT_EQ(__builtin_offsetof(EFI_TCG2_EVENT, Event) + kDataLength, 51U);
  EXPECT_EQ(sizeof(EFI_TCG2_EVENT_HEADER), 14U);
  EXPECT_EQ(__builtin_offsetof(TCG_PCR_EVENT, Event) + kDataLength, sizeof(TCG_PCR_EVENT_HDR) + kDataLength);
}

// The dword count is stored less one from bit 16 up, so 128 becomes 0x7F and 1 becomes 0. The
// feature selector starts at bit 8, which puts "saved" at 0x200, and the save flag is bit 31.
TEST(NvmeLayout, CommandDwordsEncodeAsDocumented) {
  const struct {
    const char *What;
    UINT32 Value;
    UINT32 Expected;
  } kCases[] = {
      {"identify opcode", NvmeCdw0(NVME_ADMIN_IDENTIFY_CMD, NORMAL_CMD).OpcodeAndFlags, 0x06},
      {"get log page opcode", NvmeCdw0(NVME_ADMIN_GET_LOG_PAGE_CMD, NORMAL_CMD).OpcodeAndFlags, 0x02},
      {"fused first", NvmeCdw0(0x01, FUSED_FIRST_CMD).OpcodeAndFlags, 0x101},
      {"health log, 128 dwords", NvmeGetLogPageCdw10(NVME_LOG_SMART_HEALTH_INFO, 128), 0x007F0002},
      {"one dword", NvmeGetLogPageCdw10(NVME_LOG_SMART_HEALTH_INFO, 1), 0x00000002},
      {"get feature 0xD8, current", NvmeGetFeaturesCdw10(0xD8, NVME_FEATURE_SELECT_CURRENT), 0x000000D8},
      {"get feature 0xD8, saved", NvmeGetFeaturesCdw10(0xD8, NVME_FEATURE_SELECT_SAVED), 0x000002D8},
      {"set feature 0xD8, save", NvmeSetFeaturesCdw10(0xD8, TRUE), 0x800000D8},
      {"set feature 0xD8", NvmeSetFeaturesCdw10(0xD8, FALSE), 0x000000D8},
  };
  for (const auto &Case : kCases) {
    EXPECT_EQ(Case.Value, Case.Expected) << Case.What;
  }
  EXPECT_EQ(NvmeCdw0Opcode(NvmeCdw0(0x0A, FUSED_SECOND_CMD)), 0x0A);
  EXPECT_EQ(NvmeCdw0FusedOperation(NvmeCdw0(0x0A, FUSED_SECOND_CMD)), FUSED_SECOND_CMD);
}

// Status code in bits 17-24 and status code type in bits 25-27 of completion dword 3; the phase
// tag (bit 16), "more" (bit 30) and "do not retry" (bit 31) are not failures by themselves.
TEST(NvmeLayout, CompletionFailsOnlyOnStatusCodeOrType) {
  // The failing rows sit on the edges of the two fields, bits 17, 24, 25 and 27; bit 28 lies just
  // above them and must not count.
  const struct {
    UINT32 Dw3;
    BOOLEAN Failed;
  } kCases[] = {
      {0x00000000, FALSE}, {0x00010000, FALSE}, {0x40000000, FALSE}, {0x80000000, FALSE},
      {0x0000FFFF, FALSE}, {0x00020000, TRUE},  {0x01000000, TRUE},  {0x02000000, TRUE},
      {0x08000000, TRUE},  {0x10000000, FALSE},
  };
  for (const auto &Case : kCases) {
    EXPECT_EQ(NvmeCompletionFailed(Case.Dw3), Case.Failed) << std::hex << Case.Dw3;
  }
}

}  // namespace

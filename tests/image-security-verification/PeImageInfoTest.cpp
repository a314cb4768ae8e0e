// Header inspection: what GetPeImageInfo reports for PE32, PE32+ and TE images, and each
// consistency rule it refuses an image by.
#include <cstring>

#include "tests/fixtures/images/ImageBuilder.h"
#include "tests/image-security-verification/VerificationFixture.h"

namespace isvtest {
namespace {

using ImageSecurityDxe::PE_IMAGE_INFO;
using fixtures::BuildImage;
using fixtures::ImageFormat;
using fixtures::ImageSpec;
using fixtures::SectionsImage;

// Copied with memcpy because header fields need not be aligned for T. T decides how many bytes
// change, so calls spell it out. The offset is not checked: at + sizeof(T) must lie within the
// image.
template <typename T>
void Poke(std::vector<uint8_t> &image, size_t at, T value) {
  std::memcpy(image.data() + at, &value, sizeof(T));
}
// The read side of Poke, under the same rule. Expected values are read back from the image with
// it, so they follow the builder or the fixture instead of being repeated here.
template <typename T>
T Peek(const std::vector<uint8_t> &image, size_t at) {
  T value;
  std::memcpy(&value, image.data() + at, sizeof(T));
  return value;
}

class PeImageInfoTest : public VerificationTest {};

TEST_F(PeImageInfoTest, ReportsTheFirmwareDriverImage) {
  auto image = LoadFixture("signed/driver-unsigned.efi");
  ASSERT_FALSE(image.empty());
  PE_IMAGE_INFO info;
  ASSERT_EQ(Inspect(image, &info), EFI_SUCCESS);
  // The offset comes from the image because a fixture has its own e_lfanew. From there, 24 bytes
  // (4 of signature, 20 of file header) lead to the optional header. In PE32+ that holds ImageBase
  // at 24, SizeOfImage at 56 and SizeOfHeaders at 60.
  const uint32_t nt = fixtures::NtHeadersOffset(image);
  EXPECT_EQ(info.Machine, 0x8664);
  EXPECT_EQ(info.ImageType, 11);
  EXPECT_FALSE(info.IsTeImage);
  EXPECT_EQ(info.PeCoffHeaderOffset, nt);
  EXPECT_EQ(info.ImageAddress, Peek<uint64_t>(image, nt + 24 + 24));
  EXPECT_EQ(info.ImageSize, Peek<uint32_t>(image, nt + 24 + 56));
  EXPECT_EQ(info.SizeOfHeaders, Peek<uint32_t>(image, nt + 24 + 60));
  EXPECT_EQ(info.SectionAlignment, 0x1000U);
  EXPECT_EQ(info.DestinationAddress, 0U);
  EXPECT_EQ(info.ImageError, 0U);
}

TEST_F(PeImageInfoTest, ReportsTheApplicationSubsystem) {
  auto image = LoadFixture("signed/app-unsigned.efi");
  ASSERT_FALSE(image.empty());
  PE_IMAGE_INFO info;
  ASSERT_EQ(Inspect(image, &info), EFI_SUCCESS);
  EXPECT_EQ(info.ImageType, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
}

TEST_F(PeImageInfoTest, ReadsThe32BitImageBaseOfPe32) {
  ImageSpec spec = SectionsImage(2);
  // PE32 keeps a 4-byte ImageBase at offset 28 of the optional header, where PE32+ has 8 bytes at
  // 24. Reading this image with the PE32+ layout would put BaseOfData in the low half of the
  // address, so the exact value below shows which layout was used.
  spec.format = ImageFormat::Pe32;
  spec.machine = 0x014C;
  spec.imageBase = 0x00400000;
  auto image = BuildImage(spec);
  PE_IMAGE_INFO info;
  ASSERT_EQ(Inspect(image, &info), EFI_SUCCESS);
  EXPECT_EQ(info.Machine, 0x014C);
  EXPECT_EQ(info.ImageAddress, 0x00400000U);
}

TEST_F(PeImageInfoTest, RelocationsStrippedFollowsCharacteristicsBitZero) {
  ImageSpec spec = SectionsImage(1);
  // 0x0023 and 0x0022 differ in bit zero alone, so no other characteristic can explain the changed
  // answer.
  spec.characteristics = 0x0023;
  PE_IMAGE_INFO info;
  ASSERT_EQ(Inspect(BuildImage(spec), &info), EFI_SUCCESS);
  EXPECT_TRUE(info.RelocationsStripped);
  spec.characteristics = 0x0022;
  ASSERT_EQ(Inspect(BuildImage(spec), &info), EFI_SUCCESS);
  EXPECT_FALSE(info.RelocationsStripped);
}

// Each rule of the header checks, broken on an otherwise good PE32+ image.
struct BrokenHeader {
  // Shown in failure messages and, with everything but letters and digits dropped, used as the
  // test name. Two texts must therefore still differ after that reduction.
  const char *what;
  void (*spec)(ImageSpec &spec);          // applied before building, may be NULL
  void (*bytes)(std::vector<uint8_t> &);  // applied to the built image, may be NULL
  EFI_STATUS status;
  // Goes with the kind of refusal: 3 for an unknown signature or magic, 11 for fields that
  // contradict each other, and 1 together with EFI_INVALID_PARAMETER where the file ends too
  // early.
  UINT32 imageError;
};

// Valid only for images from the builder. Images loaded from fixtures need
// fixtures::NtHeadersOffset instead.
constexpr uint32_t kNt = 0x80;       // the builder's e_lfanew
// 0x80 + 24 = 0x98. With the full 240-byte PE32+ optional header the section table starts at
// 0x188, and each section header takes 40 bytes.
constexpr uint32_t kOpt = kNt + 24;  // optional header

// A row changes the spec when the builder should lay the image out around the bad value, and
// patches bytes when the rest must stay as built. The two rows with 17 directories show the
// difference: one raises only the count, the other also has a header built for it. Offset kOpt +
// 108 is the directory count, kNt + 6 the section count, and kOpt + 240 + 40 + 16 the raw size of
// the second section.
const BrokenHeader kBrokenHeaders[] = {
    {"PE signature", nullptr, [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, kNt, 0x00004551); }, EFI_UNSUPPORTED,
     3},
    {"optional header magic", [](ImageSpec &s) { s.magic = 0x0107; }, nullptr, EFI_UNSUPPORTED, 3},
    {"17 data directories", nullptr, [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, kOpt + 108, 17); },
     EFI_UNSUPPORTED, 11},
    {"17 data directories in a header sized for them", [](ImageSpec &s) { s.numberOfRvaAndSizes = 17; }, nullptr,
     EFI_UNSUPPORTED, 11},
    {"optional header size", [](ImageSpec &s) { s.sizeOfOptionalHeader = 240 - 8; }, nullptr, EFI_UNSUPPORTED, 11},
    {"SizeOfImage within the headers", [](ImageSpec &s) { s.sizeOfImage = 0x100; }, nullptr, EFI_UNSUPPORTED, 11},
    {"more sections than the image holds", nullptr, [](std::vector<uint8_t> &i) { Poke<uint16_t>(i, kNt + 6, 200); },
     EFI_UNSUPPORTED, 11},
    {"more sections than the headers hold",
     [](ImageSpec &s) {
       // A large SizeOfImage keeps the rule about the image's size out of the way. Twenty headers
       // need 0x188 + 20 * 40 = 0x4A8 bytes, so it is the header size that cannot hold them.
       s.sizeOfImage = 0x100000;
       s.numberOfSections = 20;
     },
     nullptr, EFI_UNSUPPORTED, 11},
    {"SizeOfHeaders not below SizeOfImage", nullptr,
     [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, kOpt + 60, Peek<uint32_t>(i, kOpt + 56)); }, EFI_UNSUPPORTED,
     11},
    {"SizeOfHeaders within the NT headers", nullptr,
     [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, kOpt + 60, kNt + 24); }, EFI_UNSUPPORTED, 11},
    {"SizeOfHeaders past the file", nullptr,
     [](std::vector<uint8_t> &i) {
       // SizeOfImage is raised first so that 0x80000 stays below it. Otherwise the rule that
       // headers must be smaller than the image would answer, with EFI_UNSUPPORTED and 11 instead
       // of the status expected here.
       Poke<uint32_t>(i, kOpt + 56, 0x100000);
       Poke<uint32_t>(i, kOpt + 60, 0x80000);
     },
     EFI_INVALID_PARAMETER, 1},
    {"security directory wrapping 32 bits", [](ImageSpec &s) { s.directories[4] = {0xFFFFFF00, 0x200}; }, nullptr,
     EFI_UNSUPPORTED, 11},
    {"security directory past the file", [](ImageSpec &s) { s.directories[4] = {0x800, 0x10000}; }, nullptr,
     EFI_INVALID_PARAMETER, 1},
    {"section address inside the headers", [](ImageSpec &s) { s.sections[0].virtualAddress = 0x100; }, nullptr,
     EFI_UNSUPPORTED, 11},
    {"section raw data inside the headers", [](ImageSpec &s) { s.sections[1].pointerToRawData = 0x100; }, nullptr,
     EFI_UNSUPPORTED, 11},
    {"section raw data past the file", nullptr, [](std::vector<uint8_t> &i) { i.resize(i.size() - 1); },
     EFI_INVALID_PARAMETER, 1},
    {"section raw data wrapping 32 bits", nullptr,
     [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, kOpt + 240 + 40 + 16, 0xFFFFFF00); }, EFI_UNSUPPORTED, 11},
    {"e_lfanew past the file", nullptr, [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, 0x3C, 0xFFFFFFF0); },
     EFI_INVALID_PARAMETER, 1},
    {"file shorter than a DOS header", nullptr, [](std::vector<uint8_t> &i) { i.resize(60); }, EFI_INVALID_PARAMETER,
     1},
};

class BrokenHeaderTest : public VerificationTest, public ::testing::WithParamInterface<BrokenHeader> {};

TEST_P(BrokenHeaderTest, RefusesImage) {
  const BrokenHeader &c = GetParam();
  // Three sections, because rows of the table edit sections[0] and sections[1] and expect them to
  // exist.
  ImageSpec spec = SectionsImage(3);
  // The spec has to be edited before the build and the bytes after it. A row may leave either
  // function null.
  if (c.spec != nullptr) c.spec(spec);
  auto image = BuildImage(spec);
  if (c.bytes != nullptr) c.bytes(image);
  PE_IMAGE_INFO info;
  EXPECT_EQ(Inspect(image, &info), c.status) << c.what;
  // ImageError is read after a refusal, so the inspection must fill it in on its failing paths
  // too. The other fields of info are left alone here.
  EXPECT_EQ(info.ImageError, c.imageError) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Rules, BrokenHeaderTest, ::testing::ValuesIn(kBrokenHeaders),
                         [](const auto &info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "e_lfanew past the file" becomes "elfanewpastthefile".
                           std::string name;
                           for (const char *p = info.param.what; *p; p++) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

TEST_F(PeImageInfoTest, RefusesMachine01C4) {
  ImageSpec spec = SectionsImage(2);
  spec.machine = 0x01C4;
  PE_IMAGE_INFO info;
  EXPECT_EQ(Inspect(BuildImage(spec), &info), EFI_UNSUPPORTED);
}

TEST_F(PeImageInfoTest, AcceptsEveryListedMachine) {
  // The spec keeps its default format for each value, 0x014C included, while
  // ReadsThe32BitImageBaseOfPe32 pairs that machine with PE32. The machine is thus accepted
  // whatever the optional header format.
  for (uint16_t machine : {0x8664, 0x0EBC, 0x014C, 0xAA64}) {
    ImageSpec spec = SectionsImage(1);
    spec.machine = machine;
    PE_IMAGE_INFO info;
    EXPECT_EQ(Inspect(BuildImage(spec), &info), EFI_SUCCESS) << std::hex << machine;
    EXPECT_EQ(info.Machine, machine);
  }
}

TEST_F(PeImageInfoTest, SectionWithoutRawDataIsNotChecked) {
  ImageSpec spec = SectionsImage(3);
  // The raw size alone decides: a section with no bytes in the file has no range to check,
  // whatever its pointer says.
  spec.sections[1].rawSize = 0;
  spec.sections[1].pointerToRawData = 0xFFFFFFF0;  // would fail every rule if it were checked
  PE_IMAGE_INFO info;
  EXPECT_EQ(Inspect(BuildImage(spec), &info), EFI_SUCCESS);
}

// ---- TE ----

TEST_F(PeImageInfoTest, ReportsTeImage) {
  ImageSpec spec = SectionsImage(2);
  spec.format = ImageFormat::Te;
  spec.subsystem = 11;
  spec.imageBase = 0x10000000;
  spec.trailing = std::vector<uint8_t>(0x100, 0);  // TE headers are read as 264 bytes at offset 0
  auto image = BuildImage(spec);
  // In a TE header StrippedSize is the 16-bit field at 6 and BaseOfCode the 32-bit field at 12.
  // The 40-byte TE header replaces StrippedSize bytes of the PE original, so everything after it
  // lies StrippedSize - 40 bytes lower in the file.
  const uint16_t stripped = Peek<uint16_t>(image, 6);
  const uint32_t baseOfCode = Peek<uint32_t>(image, 12);
  PE_IMAGE_INFO info;
  ASSERT_EQ(Inspect(image, &info), EFI_SUCCESS);
  EXPECT_TRUE(info.IsTeImage);
  EXPECT_EQ(info.ImageType, 11);
  // The address reported is where byte 0 of the TE file would lie. With a StrippedSize of 0x200
  // the difference is 0x200 - 40 = 0x1D8, which gives 0x100001D8.
  EXPECT_EQ(info.ImageAddress, 0x10000000U + stripped - 40);
  // BaseOfCode lowered by the same amount: 0x1000 with a StrippedSize of 0x200 gives 0x1000 -
  // 0x1D8 = 0xE28.
  EXPECT_EQ(info.SizeOfHeaders, baseOfCode - stripped + 40U);
  // The second of two section headers, after the 40-byte TE header and the first section header.
  // Its address (12) plus its virtual size (8) gives the end of the image, since TE has no
  // SizeOfImage.
  const uint32_t lastHeader = 40 + 40;
  EXPECT_EQ(info.ImageSize, Peek<uint32_t>(image, lastHeader + 12) + Peek<uint32_t>(image, lastHeader + 8) -
                                (stripped - 40U));
  EXPECT_TRUE(info.RelocationsStripped);
  EXPECT_EQ(info.SectionAlignment, 0U);
}

// What a TE image's section offsets lost against its PE original, and where its headers end.
uint32_t TeLowering(const std::vector<uint8_t> &te) { return Peek<uint16_t>(te, 6) - 40U; }
// The same sum as the SizeOfHeaders expected in ReportsTeImage, kept apart so that the broken
// section cases can aim one byte below it.
uint32_t TeHeadersEnd(const std::vector<uint8_t> &te) { return Peek<uint32_t>(te, 12) - TeLowering(te); }

struct BrokenTe {
  // Used as the test name without any filtering, so it must be made of letters and digits and be
  // unique.
  const char *what;
  void (*breakIt)(std::vector<uint8_t> &image);
};

// Offsets 28 and 36 are the sizes of the relocation and debug directories, and 40 + 40 is the
// second section header. The last two rows write BaseOfCode - 1. With BaseOfCode 0x1000 and
// StrippedSize 0x200 that is 0xFFF, lowered to 0xE27, while the headers end at 0xE28.
const BrokenTe kBrokenTe[] = {
    {"StrippedSize40", [](std::vector<uint8_t> &i) { Poke<uint16_t>(i, 6, 40); }},
    {"BaseOfCodeAtStrippedSize", [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, 12, Peek<uint16_t>(i, 6)); }},
    {"BaseOfCodePastFile", [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, 12, 0x7FFFFFF0); }},
    {"RelocationSizeWithoutAddress", [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, 28, 0x10); }},
    {"DebugSizeWithoutAddress", [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, 36, 0x1C); }},
    // Section offsets are judged after lowering by StrippedSize - 40: one byte inside the headers.
    {"SectionRawDataInsideHeadersOnceLowered",
     [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, 40 + 40 + 20, TeHeadersEnd(i) - 1 + TeLowering(i)); }},
    {"SectionAddressInsideHeadersOnceLowered",
     [](std::vector<uint8_t> &i) { Poke<uint32_t>(i, 40 + 40 + 12, TeHeadersEnd(i) - 1 + TeLowering(i)); }},
};

class BrokenTeTest : public VerificationTest, public ::testing::WithParamInterface<BrokenTe> {};

TEST_P(BrokenTeTest, RefusesImage) {
  ImageSpec spec = SectionsImage(2);
  spec.format = ImageFormat::Te;
  // Keeps the file long enough for the header read, so that a refusal comes from the edit and not
  // from a short file.
  spec.trailing = std::vector<uint8_t>(0x100, 0);
  auto image = BuildImage(spec);
  GetParam().breakIt(image);
  PE_IMAGE_INFO info;
  // The rows give no status of their own: any error will do, as long as ImageError gives a reason
  // as well.
  EXPECT_TRUE(EFI_ERROR(Inspect(image, &info)));
  EXPECT_NE(info.ImageError, 0U);
}

INSTANTIATE_TEST_SUITE_P(Rules, BrokenTeTest, ::testing::ValuesIn(kBrokenTe),
                         [](const auto &info) { return std::string(info.param.what); });

// ---- Debug directory ----

// A PE32+ image whose second section holds a debug directory of `entries` types.
std::vector<uint8_t> ImageWithDebugDirectory(const std::vector<uint32_t> &types, uint32_t codeViewRva,
                                             uint32_t codeViewFileOffset, uint32_t *directoryRva) {
  ImageSpec spec = SectionsImage(3);
  // Built once only to learn where the second section is placed. The directory's address depends
  // on that and must be in the spec before the image that is returned gets built.
  auto probe = BuildImage(spec);
  const uint32_t sectionHeader = kOpt + 240 + 40;
  const uint32_t va = Peek<uint32_t>(probe, sectionHeader + 12);
  *directoryRva = va + 0x20;
  spec.directories[6] = {*directoryRva, static_cast<uint32_t>(28 * types.size())};
  auto image = BuildImage(spec);
  // The directory sits 0x20 bytes into the section, both in memory and in the file, so its entries
  // are written at the raw offset plus 0x20. The entry at index 1 starts at raw + 0x20 + 28 = raw
  // + 0x3C.
  const uint32_t raw = Peek<uint32_t>(image, sectionHeader + 20);
  for (size_t i = 0; i < types.size(); i++) {
    const size_t at = raw + 0x20 + 28 * i;
    std::memset(image.data() + at, 0, 28);
    // Within a 28-byte entry, the type is at 12, the size at 16, the address in memory at 20 and
    // the file offset at 24. Type 2 is CodeView and takes the caller's values; other types get
    // fixed ones.
    Poke<uint32_t>(image, at + 12, types[i]);
    Poke<uint32_t>(image, at + 16, 0x40);  // SizeOfData
    Poke<uint32_t>(image, at + 20, types[i] == 2 ? codeViewRva : 0x3000);
    Poke<uint32_t>(image, at + 24, types[i] == 2 ? codeViewFileOffset : 0x400);
  }
  return image;
}

TEST_F(PeImageInfoTest, FindsTheCodeViewEntry) {
  uint32_t directory = 0;
  auto image = ImageWithDebugDirectory({1, 2, 2}, 0x3100, 0x500, &directory);
  PE_IMAGE_INFO info;
  ASSERT_EQ(Inspect(image, &info), EFI_SUCCESS);
  // Of the entries 1, 2, 2 the first CodeView one is reported, at + 28 and not at + 56. Its data
  // has an address in memory, so the image size stays as the header states it.
  EXPECT_EQ(info.DebugDirectoryEntryRva, directory + 28);
  EXPECT_EQ(info.ImageSize, Peek<uint32_t>(image, kOpt + 56));
}

TEST_F(PeImageInfoTest, DebugDataOutsideSectionsGrowsTheImage) {
  uint32_t directory = 0;
  auto image = ImageWithDebugDirectory({2}, 0, 0x500, &directory);
  PE_IMAGE_INFO info;
  ASSERT_EQ(Inspect(image, &info), EFI_SUCCESS);
  EXPECT_EQ(info.DebugDirectoryEntryRva, directory);
  // Address 0 with file offset 0x500 means that the data is in the file but not mapped. Its 0x40
  // bytes are then added to SizeOfImage.
  EXPECT_EQ(info.ImageSize, Peek<uint32_t>(image, kOpt + 56) + 0x40ULL);
}

TEST_F(PeImageInfoTest, NoCodeViewEntryIsStillSuccess) {
  uint32_t directory = 0;
  auto image = ImageWithDebugDirectory({1, 4}, 0, 0, &directory);
  PE_IMAGE_INFO info;
  ASSERT_EQ(Inspect(image, &info), EFI_SUCCESS);
  EXPECT_EQ(info.DebugDirectoryEntryRva, 0U);
}

TEST_F(PeImageInfoTest, DebugDirectoryOutsideEverySectionIsStillSuccess) {
  ImageSpec spec = SectionsImage(2);
  spec.directories[6] = {0x90000, 28};
  PE_IMAGE_INFO info;
  ASSERT_EQ(Inspect(BuildImage(spec), &info), EFI_SUCCESS);
  // A directory address that belongs to no section cannot be turned into a file offset. The lookup
  // ends with no entry and the image is still accepted.
  EXPECT_EQ(info.DebugDirectoryEntryRva, 0U);
}

TEST_F(PeImageInfoTest, DebugDirectoryIgnoredWithSixDirectories) {
  uint32_t directory = 0;
  auto image = ImageWithDebugDirectory({2}, 0x3100, 0x500, &directory);
  // Six directories: the seventh (debug) does not exist; the optional header size follows.
  Poke<uint32_t>(image, kOpt + 108, 6);
  // 112 + 48 = 160 bytes instead of 240, so the section table is expected at 0x138 and no longer
  // at 0x188. Its 120 bytes overlap their old place, which is why they are moved with memmove. The
  // slot of the seventh directory now holds the start of the first section header.
  Poke<uint16_t>(image, kNt + 4 + 16, 112 + 8 * 6);
  // The section table moved up with the shorter optional header; rebuild it there.
  std::memmove(image.data() + kOpt + 112 + 48, image.data() + kOpt + 240, 3 * 40);
  PE_IMAGE_INFO info;
  ASSERT_EQ(Inspect(image, &info), EFI_SUCCESS);
  EXPECT_EQ(info.DebugDirectoryEntryRva, 0U);
}

TEST_F(PeImageInfoTest, FindsTheCodeViewEntryOfATeImage) {
  // The debug directory sits in the second section; TE section headers keep the PE file offsets,
  // so the directory is found only through the lowered raw-data offset.
  ImageSpec spec = SectionsImage(2);
  spec.format = ImageFormat::Te;
  spec.trailing = std::vector<uint8_t>(0x100, 0);
  auto probe = BuildImage(spec);
  const uint32_t header = 40 + 40;
  const uint32_t directory = Peek<uint32_t>(probe, header + 12) + 0x20;
  spec.directories[6] = {directory, 2 * 28};
  auto image = BuildImage(spec);
  // The section header's raw pointer still counts from the start of the PE original. The bytes in
  // this file are found after subtracting the lowering.
  const uint32_t at = Peek<uint32_t>(image, header + 20) - TeLowering(image) + 0x20;
  std::memset(image.data() + at, 0, 2 * 28);
  Poke<uint32_t>(image, at + 12, 1);
  Poke<uint32_t>(image, at + 28 + 12, 2);
  Poke<uint32_t>(image, at + 28 + 16, 0x40);  // SizeOfData, outside every section:
  Poke<uint32_t>(image, at + 28 + 24, 0x500);  // only a PE image grows by it
  PE_IMAGE_INFO info;
  ASSERT_EQ(Inspect(image, &info), EFI_SUCCESS);
  EXPECT_EQ(info.DebugDirectoryEntryRva, directory + 28);
  // The CodeView entry has address 0 from the memset and a file offset, just the shape that makes
  // a PE image grow. The sum holds no extra 0x40.
  EXPECT_EQ(info.ImageSize, Peek<uint32_t>(image, header + 12) + Peek<uint32_t>(image, header + 8) -
                                TeLowering(image));
}

// ---- Bounded reads ----

TEST_F(PeImageInfoTest, BoundedReadsStayInsideTheImage) {
  std::vector<uint8_t> bytes(100);
  // Each byte holds its own offset, so the first byte read tells where the read began. The values
  // stop at 99 and never equal the 0xEE filler.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i);
  ImageBuffer buffer(bytes);
  // ImageReadBounded takes its limit from this shared context. It is set by hand because the
  // reader is called directly, without a verification around it.
  ImageSecurityDxe::VerificationContext.ImageSize = buffer.Size();
  struct Case {
    // The offset must lie below the size even when nothing is read: 50 with 0 bytes passes, 100
    // with 0 does not. The large values would wrap if simply added: 0xFFFFFFFF + 1 is 0 in 32
    // bits, and 1 + 0xFFFFFFFFFFFFFFFF is 0 in 64.
    UINTN offset;
    UINTN size;
    EFI_STATUS status;
  } cases[] = {
      {0, 100, EFI_SUCCESS},          {99, 1, EFI_SUCCESS},  {50, 0, EFI_SUCCESS},
      {100, 0, EFI_INVALID_PARAMETER}, {99, 2, EFI_INVALID_PARAMETER},
      {0xFFFFFFFF, 1, EFI_INVALID_PARAMETER}, {0x100000000ULL, 0, EFI_INVALID_PARAMETER},
      {1, 0xFFFFFFFFFFFFFFFFULL, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> out(128, 0xEE);
    UINTN size = c.size;
    EXPECT_EQ(ImageSecurityDxe::ImageReadBounded(buffer.Data(), c.offset, &size, out.data()), c.status)
        << c.offset << "+" << c.size;
    EXPECT_EQ(size, c.size) << "the size is never shortened";
    // A read of zero bytes leaves out untouched, so there is no first byte to compare.
    if (c.status == EFI_SUCCESS && c.size != 0) {
      EXPECT_EQ(out[0], static_cast<uint8_t>(c.offset));
      EXPECT_EQ(out[c.size], 0xEE) << "nothing written past the request";
    }
  }
  UINTN size = 4;
  uint8_t out[4];
  // One null pointer at a time, with an otherwise valid request of 4 bytes, so that each check is
  // reached by itself.
  EXPECT_EQ(ImageSecurityDxe::ImageReadBounded(nullptr, 0, &size, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ImageSecurityDxe::ImageReadBounded(buffer.Data(), 0, nullptr, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ImageSecurityDxe::ImageReadBounded(buffer.Data(), 0, &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PeImageInfoTest, PlainReadsAreBoundedByTheMeasuredBuffer) {
  std::vector<uint8_t> bytes(64, 7);
  ImageBuffer buffer(bytes);
  ImageSecurityDxe::SetPlainReadBound(buffer.Size());
  ImageSecurityDxe::VerificationContext.ImageSize = 0;  // the verification bound plays no part
  uint8_t out[8];
  UINTN size = 8;
  // The bound is 64 bytes: 56 + 8 ends exactly on it, 57 + 8 = 65 goes one past it.
  EXPECT_EQ(ImageSecurityDxe::ImageReadPlain(buffer.Data(), 56, &size, out), EFI_SUCCESS);
  EXPECT_EQ(ImageSecurityDxe::ImageReadPlain(buffer.Data(), 57, &size, out), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace isvtest

// Volumes as bytes: what the builder writes (alignment, checksums, state, erase value) and what
// the walk refuses, each refusal with the offset of the bad field.
#include <gtest/gtest.h>

#include <cstring>

#include "Pi/DependencyExpression.h"
#include "emulator/components/firmware-volume/FfsFormat.h"

namespace {

using namespace ffs2;

constexpr EFI_GUID kA = EFI_GUID_VALUE(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01);
constexpr EFI_GUID kB = EFI_GUID_VALUE(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02);
constexpr EFI_GUID kC = EFI_GUID_VALUE(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03);

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i * 7);
  return v;
}

std::vector<uint8_t> Driver(const EFI_GUID &name, size_t peSize) {
  const std::vector<uint8_t> depex{EFI_DEP_TRUE, 0x08};
  return BuildDriverFile(name, Bytes(peSize, 1), depex, u"Drv", u"1.0", 7);
}

std::vector<uint8_t> ThreeFileVolume() { return BuildVolume({Driver(kA, 13), Driver(kB, 30), Driver(kC, 5)}); }

size_t FileOffset(const Volume &v, const EFI_GUID &name) {
  for (const File &f : v.Files)
    if (std::memcmp(&f.Name, &name, sizeof name) == 0) return f.Offset;
  return 0;
}

TEST(FfsFormat, BuiltVolumeHasRightChecksumsAlignmentAndErasedFreeSpace) {
  const std::vector<uint8_t> bytes = ThreeFileVolume();
  EFI_FIRMWARE_VOLUME_HEADER header;
  std::memcpy(&header, bytes.data(), sizeof header);
  EXPECT_EQ(Sum16({bytes.data(), header.HeaderLength}), 0);
  EXPECT_EQ(header.FvLength, bytes.size());
  EXPECT_EQ(bytes.size() % 0x1000, 0u);
  EXPECT_EQ(header.BlockMap[0].NumBlocks * header.BlockMap[0].Length, bytes.size());
  EXPECT_EQ(header.Attributes & EFI_FVB2_ERASE_POLARITY, EFI_FVB2_ERASE_POLARITY);
  EXPECT_EQ(header.Attributes & EFI_FVB2_ALIGNMENT, EFI_FVB2_ALIGNMENT_8);
  EFI_FV_BLOCK_MAP_ENTRY end;
  std::memcpy(&end, bytes.data() + sizeof header, sizeof end);
  EXPECT_EQ(end.NumBlocks, 0u);
  EXPECT_EQ(end.Length, 0u);

  const Volume v = ParseVolume(bytes);
  ASSERT_TRUE(v.HeaderValid);
  EXPECT_TRUE(v.Problems.empty());
  ASSERT_EQ(v.Files.size(), 3u);
  size_t lastEnd = 0;
  for (const File &f : v.Files) {
    EXPECT_EQ(f.Offset % 8, 0u);
    EXPECT_EQ(bytes[f.Offset + 23], uint8_t(~0x07)) << "state written for erase polarity 1";
    for (size_t i = lastEnd; lastEnd != 0 && i < f.Offset; ++i) EXPECT_EQ(bytes[i], 0xFF) << "gap at " << i;
    lastEnd = f.Offset + f.Size;
    ASSERT_EQ(f.Sections.size(), 4u);
    const EFI_SECTION_TYPE order[] = {EFI_SECTION_PE32, EFI_SECTION_DXE_DEPEX, EFI_SECTION_USER_INTERFACE,
                                      EFI_SECTION_VERSION};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(f.Sections[i].Type, order[i]);
      EXPECT_EQ((f.Sections[i].Offset - f.Offset) % 4, 0u);
    }
  }
  for (size_t i = lastEnd; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0xFF) << "free space at " << i;
}

TEST(FfsFormat, SectionsHoldWhatWasGiven) {
  const std::vector<uint8_t> pe = Bytes(13, 9);
  const std::vector<uint8_t> depex{EFI_DEP_TRUE, 0x08};
  const std::vector<uint8_t> file = BuildDriverFile(kA, pe, depex, u"Name", u"2.5", 0x1234);
  const std::vector<uint8_t> bytes = BuildVolume({file});
  const Volume v = ParseVolume(bytes);
  ASSERT_EQ(v.Files.size(), 1u);
  const auto &s = v.Files[0].Sections;
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + s[0].DataOffset, bytes.begin() + s[0].DataOffset + s[0].DataSize), pe);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + s[1].DataOffset, bytes.begin() + s[1].DataOffset + s[1].DataSize),
            depex);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + s[2].DataOffset, bytes.begin() + s[2].DataOffset + s[2].DataSize),
            Ucs2(u"Name"));
  std::vector<uint8_t> version{0x34, 0x12};
  const auto text = Ucs2(u"2.5");
  version.insert(version.end(), text.begin(), text.end());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + s[3].DataOffset, bytes.begin() + s[3].DataOffset + s[3].DataSize),
            version);
  EXPECT_EQ(v.Files[0].Type, EFI_FV_FILETYPE_DRIVER);
  EXPECT_EQ(v.Files[0].Attributes & FFS_ATTRIB_CHECKSUM, FFS_ATTRIB_CHECKSUM);
}

TEST(FfsFormat, SameFilesGiveSameBytes) { EXPECT_EQ(ThreeFileVolume(), ThreeFileVolume()); }

// One corruption of a file in the middle: that file is refused with the offset of the field, the
// files before and after it are still read.
struct FileCorruption {
  const char *name;
  size_t fieldOffset;  // within the file
  uint8_t xorMask;
  size_t reportedOffset;  // within the file
  const char *what;
};

class CorruptFile : public testing::TestWithParam<FileCorruption> {};

TEST_P(CorruptFile, RefusesOnlyThatFile) {
  const FileCorruption &c = GetParam();
  std::vector<uint8_t> bytes = ThreeFileVolume();
  const size_t b = FileOffset(ParseVolume(bytes), kB);
  ASSERT_NE(b, 0u);
  bytes[b + c.fieldOffset] ^= c.xorMask;
  const Volume v = ParseVolume(bytes);
  ASSERT_EQ(v.Problems.size(), 1u);
  EXPECT_EQ(v.Problems[0].Offset, b + c.reportedOffset);
  EXPECT_NE(v.Problems[0].What.find(c.what), std::string::npos) << v.Problems[0].What;
  EXPECT_NE(v.Problems[0].What.find(GuidText(kB)), std::string::npos) << v.Problems[0].What;
  ASSERT_EQ(v.Files.size(), 2u);
  EXPECT_EQ(std::memcmp(&v.Files[0].Name, &kA, sizeof kA), 0);
  EXPECT_EQ(std::memcmp(&v.Files[1].Name, &kC, sizeof kC), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, CorruptFile,
    testing::Values(FileCorruption{"HeaderChecksum", 16, 0x01, 16, "header checksum is wrong"},
                    FileCorruption{"TypeByte", 18, 0x02, 16, "header checksum is wrong"},
                    FileCorruption{"DataChecksum", 17, 0x01, 17, "data checksum is wrong"},
                    FileCorruption{"PeByte", 24 + 4 + 2, 0x80, 17, "data checksum is wrong"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FfsFormat, DeletedFileIsSkippedSilently) {
  std::vector<uint8_t> bytes = ThreeFileVolume();
  const size_t b = FileOffset(ParseVolume(bytes), kB);
  bytes[b + 23] &= uint8_t(~EFI_FILE_DELETED);  // polarity 1: clearing the bit sets it
  const Volume v = ParseVolume(bytes);
  EXPECT_TRUE(v.Problems.empty());
  EXPECT_EQ(v.Files.size(), 2u);
}

TEST(FfsFormat, UnfinishedFileIsRefused) {
  std::vector<uint8_t> bytes = ThreeFileVolume();
  const size_t b = FileOffset(ParseVolume(bytes), kB);
  bytes[b + 23] |= EFI_FILE_DATA_VALID;  // polarity 1: the data-valid bit not yet written
  const Volume v = ParseVolume(bytes);
  ASSERT_EQ(v.Problems.size(), 1u);
  EXPECT_EQ(v.Problems[0].Offset, b + 23);
  EXPECT_EQ(v.Files.size(), 2u);
}

TEST(FfsFormat, FileSizePastTheVolumeEndsTheWalk) {
  std::vector<uint8_t> bytes = ThreeFileVolume();
  const size_t b = FileOffset(ParseVolume(bytes), kB);
  bytes[b + 22] = 0x7F;  // size high byte: far past the end
  const Volume v = ParseVolume(bytes);
  ASSERT_EQ(v.Problems.size(), 1u);
  EXPECT_EQ(v.Problems[0].Offset, b + 20);
  ASSERT_EQ(v.Files.size(), 1u) << "nothing after a file of unknown size can be found";
}

TEST(FfsFormat, SectionSizePastTheFileIsRefused) {
  const std::vector<uint8_t> file = BuildFile(kA, EFI_FV_FILETYPE_DRIVER, {{EFI_SECTION_PE32, Bytes(8, 1)}});
  std::vector<uint8_t> broken = file;
  broken[24] = 0x40;  // section size 0x40 in a file of 36 bytes
  // Header and data checksums made right again, so that only the section is wrong.
  broken[16] = 0;
  broken[17] = 0;
  broken[23] = 0;
  broken[16] = uint8_t(0x100 - Sum8({broken.data(), 24}));
  broken[17] = uint8_t(0x100 - Sum8({broken.data() + 24, broken.size() - 24}));
  broken[23] = file[23];
  const Volume v = ParseVolume(BuildVolume({broken, Driver(kB, 3)}));
  ASSERT_EQ(v.Problems.size(), 1u);
  EXPECT_EQ(v.Problems[0].Offset, 72u + 24u);
  EXPECT_NE(v.Problems[0].What.find("section size"), std::string::npos);
  ASSERT_EQ(v.Files.size(), 1u);
}

TEST(FfsFormat, SecondFileOfSameNameIsRefused) {
  const Volume v = ParseVolume(BuildVolume({Driver(kA, 3), Driver(kA, 4)}));
  ASSERT_EQ(v.Problems.size(), 1u);
  EXPECT_EQ(v.Files.size(), 1u);
}

// Header faults refuse the whole volume, each with the offset of its field.
struct HeaderCorruption {
  const char *name;
  size_t at;
  uint8_t xorMask;
  size_t reportedOffset;
};

class CorruptHeader : public testing::TestWithParam<HeaderCorruption> {};

TEST_P(CorruptHeader, RefusesTheVolume) {
  const HeaderCorruption &c = GetParam();
  std::vector<uint8_t> bytes = ThreeFileVolume();
  bytes[c.at] ^= c.xorMask;
  const Volume v = ParseVolume(bytes);
  EXPECT_FALSE(v.HeaderValid);
  EXPECT_TRUE(v.Files.empty());
  ASSERT_EQ(v.Problems.size(), 1u);
  EXPECT_EQ(v.Problems[0].Offset, c.reportedOffset) << v.Problems[0].What;
}

INSTANTIATE_TEST_SUITE_P(Fields, CorruptHeader,
                         testing::Values(HeaderCorruption{"Checksum", 50, 0x01, 50},
                                         HeaderCorruption{"Signature", 40, 0x01, 40},
                                         HeaderCorruption{"FileSystem", 16, 0x01, 16},
                                         HeaderCorruption{"Revision", 55, 0x03, 55},
                                         HeaderCorruption{"LengthPastFile", 34, 0x01, 32},
                                         HeaderCorruption{"HeaderLength", 48, 0x78, 48}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FfsFormat, BlockMapThatMissesTheLengthIsRefused) {
  std::vector<uint8_t> bytes = ThreeFileVolume();
  bytes[56] ^= 0x02;  // three blocks where the volume holds one
  bytes[50] = 0;
  bytes[51] = 0;
  const uint16_t sum = Sum16({bytes.data(), 72});
  bytes[50] = uint8_t(0x10000 - sum);
  bytes[51] = uint8_t((0x10000 - sum) >> 8);
  const Volume v = ParseVolume(bytes);
  EXPECT_FALSE(v.HeaderValid);
  ASSERT_EQ(v.Problems.size(), 1u);
  EXPECT_EQ(v.Problems[0].Offset, 56u);
}

TEST(FfsFormat, ShortInputIsRefused) {
  for (size_t n : {size_t{0}, size_t{10}, size_t{63}}) {
    const std::vector<uint8_t> bytes(n, 0xFF);
    const Volume v = ParseVolume(bytes);
    EXPECT_FALSE(v.HeaderValid) << n;
    EXPECT_EQ(v.Problems.size(), 1u) << n;
  }
}

}  // namespace

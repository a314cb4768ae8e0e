// Volumes as bytes: what the builder writes (alignment, checksums, state, erase value) and what
// the walk refuses, each refusal with the offset of the bad field.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "Pi/DependencyExpression.h"
#include "emulator/components/firmware-volume/FfsFormat.h"
#include "tests/firmware-volume/VolumeHarness.h"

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

// The file's header checksum made right again after a change to its header (state and the data
// checksum byte count as zero).
void FixHeaderChecksum(std::vector<uint8_t> &file) {
  const uint8_t state = file[23], dataSum = file[17];
  file[16] = file[17] = file[23] = 0;
  file[16] = uint8_t(0x100 - Sum8({file.data(), 24}));
  file[17] = dataSum;
  file[23] = state;
}

// A file of that type whose data is these bytes as they are (no sections built), checksummed.
std::vector<uint8_t> FileOfBytes(const EFI_GUID &name, EFI_FV_FILETYPE type, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> file = BuildFile(name, type, {});
  file.insert(file.end(), data.begin(), data.end());
  file[20] = uint8_t(file.size());
  file[21] = uint8_t(file.size() >> 8);
  file[22] = uint8_t(file.size() >> 16);
  file[17] = uint8_t(0x100 - Sum8({file.data() + 24, data.size()}));
  FixHeaderChecksum(file);
  return file;
}

// The file's state byte with these state bits set too (erase polarity 1: set by clearing).
std::vector<uint8_t> WithState(std::vector<uint8_t> file, uint8_t bits) {
  file[23] &= uint8_t(~bits);
  return file;
}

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

// An update writes the new copy of a file after marking the old one; until the old one is deleted
// both lie in the volume, and the valid copy is the file. Alone, a marked file is still the file.
struct UpdateCase {
  const char *name;
  bool firstMarked, secondMarked;
  size_t keptPeSize;  // 0: the second copy is refused
};

class MarkedForUpdate : public testing::TestWithParam<UpdateCase> {};

TEST_P(MarkedForUpdate, TheValidCopyOfANameIsTheFile) {
  const UpdateCase &c = GetParam();
  const std::vector<uint8_t> first = Driver(kA, 3), second = Driver(kA, 4);
  const Volume v = ParseVolume(BuildVolume({c.firstMarked ? WithState(first, EFI_FILE_MARKED_FOR_UPDATE) : first,
                                            Driver(kB, 5),
                                            c.secondMarked ? WithState(second, EFI_FILE_MARKED_FOR_UPDATE) : second}));
  ASSERT_EQ(v.Files.size(), 2u);
  const size_t kept = c.keptPeSize != 0 ? c.keptPeSize : 3;
  const File &a = v.Files[std::memcmp(&v.Files[0].Name, &kA, sizeof kA) == 0 ? 0 : 1];
  EXPECT_EQ(a.Sections[0].DataSize, kept);
  if (c.keptPeSize == 0) {
    ASSERT_EQ(v.Problems.size(), 1u);
    EXPECT_NE(v.Problems[0].What.find("a second file of that name"), std::string::npos);
  } else {
    EXPECT_TRUE(v.Problems.empty()) << v.Problems[0].What;
  }
  // The files stay in volume order: a superseding copy is where it lies.
  EXPECT_EQ(std::memcmp(&v.Files[0].Name, c.firstMarked && !c.secondMarked ? &kB : &kA, sizeof kA), 0);
}

INSTANTIATE_TEST_SUITE_P(States, MarkedForUpdate,
                         testing::Values(UpdateCase{"OldCopyMarked", true, false, 4},
                                         UpdateCase{"NewCopyMarked", false, true, 3},
                                         UpdateCase{"NeitherMarked", false, false, 0},
                                         UpdateCase{"BothMarked", true, true, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FfsFormat, MarkedFileWithoutANewCopyIsRead) {
  const Volume v = ParseVolume(BuildVolume({WithState(Driver(kA, 3), EFI_FILE_MARKED_FOR_UPDATE)}));
  EXPECT_TRUE(v.Problems.empty());
  ASSERT_EQ(v.Files.size(), 1u);
}

// A copy that is not valid supersedes nothing: the marked old copy stays the file.
TEST(FfsFormat, BrokenNewCopyLeavesTheMarkedOne) {
  std::vector<uint8_t> broken = Driver(kA, 4);
  broken[17] ^= 1;
  const Volume v = ParseVolume(BuildVolume({WithState(Driver(kA, 3), EFI_FILE_MARKED_FOR_UPDATE), broken}));
  ASSERT_EQ(v.Problems.size(), 1u);
  EXPECT_NE(v.Problems[0].What.find("data checksum"), std::string::npos);
  ASSERT_EQ(v.Files.size(), 1u);
  EXPECT_EQ(v.Files[0].Sections[0].DataSize, 3u);
}

// The name check is linear: half a million files are read in well under the time a check of each
// name against every earlier one takes (minutes).
TEST(FfsFormat, ManyFilesAreReadInLinearTime) {
  constexpr uint32_t kFiles = 500000;
  std::vector<std::vector<uint8_t>> files;
  files.reserve(kFiles);
  const std::vector<uint8_t> raw = BuildFile(kA, EFI_FV_FILETYPE_RAW, {});
  for (uint32_t i = 0; i < kFiles; ++i) {
    std::vector<uint8_t> f = raw;
    std::memcpy(f.data(), &i, sizeof i);  // Data1: a name of its own
    FixHeaderChecksum(f);
    files.push_back(std::move(f));
  }
  const std::vector<uint8_t> bytes = BuildVolume(files);
  const auto start = std::chrono::steady_clock::now();
  const Volume v = ParseVolume(bytes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(v.Problems.empty());
  EXPECT_EQ(v.Files.size(), kFiles);
  EXPECT_LT(seconds, 20.0);
}

// Raw files hold bytes, not sections; the other types hold sections, whose 24-bit size may say
// "extended" and give the real size in the UINT32 after the header.
TEST(FfsFormat, RawFilesHoldBytesAndSectionsMayHaveExtendedSizes) {
  const std::vector<uint8_t> noSections = {0x10, 0x00, 0x00, 0x19, 0xAB, 0xCD};  // a cut-off section
  std::vector<uint8_t> extended = {0xFF, 0xFF, 0xFF, EFI_SECTION_RAW, 11, 0, 0, 0, 1, 2, 3};
  const Volume v = ParseVolume(BuildVolume({FileOfBytes(kA, EFI_FV_FILETYPE_RAW, noSections),
                                            FileOfBytes(kB, EFI_FV_FILETYPE_FREEFORM, noSections),
                                            FileOfBytes(kC, EFI_FV_FILETYPE_FREEFORM, extended)}));
  ASSERT_EQ(v.Files.size(), 2u);
  EXPECT_TRUE(v.Files[0].Sections.empty());
  EXPECT_EQ(v.Files[0].Size, 24u + noSections.size());
  ASSERT_EQ(v.Problems.size(), 1u) << "the FREEFORM file's bytes are no section list";
  EXPECT_NE(v.Problems[0].What.find(GuidText(kB)), std::string::npos);
  ASSERT_EQ(v.Files[1].Sections.size(), 1u);
  EXPECT_EQ(v.Files[1].Sections[0].Type, EFI_SECTION_RAW);
  EXPECT_EQ(v.Files[1].Sections[0].DataOffset, v.Files[1].DataOffset + 8);
  EXPECT_EQ(v.Files[1].Sections[0].DataSize, 3u);
}

// The file's data must start on the boundary its attributes ask for; the first file's data lies at
// 0x60 from the volume's start.
struct AlignmentCase {
  const char *name;
  uint8_t attributes;
  bool refused;
};

class DataAlignment : public testing::TestWithParam<AlignmentCase> {};

TEST_P(DataAlignment, MisalignedFileIsRefused) {
  const AlignmentCase &c = GetParam();
  std::vector<uint8_t> file = Driver(kA, 3);
  file[19] |= c.attributes;
  FixHeaderChecksum(file);
  const Volume v = ParseVolume(BuildVolume({file, Driver(kB, 4)}));
  ASSERT_EQ(v.Files.size(), c.refused ? 1u : 2u);
  ASSERT_EQ(v.Problems.size(), c.refused ? 1u : 0u);
  if (c.refused) {
    EXPECT_EQ(v.Problems[0].Offset, 72u + 19u);
    EXPECT_NE(v.Problems[0].What.find("not aligned"), std::string::npos) << v.Problems[0].What;
  }
}

INSTANTIATE_TEST_SUITE_P(Attributes, DataAlignment,
                         testing::Values(AlignmentCase{"None", 0x00, false},
                                         AlignmentCase{"Sixteen", 0x08, false},
                                         AlignmentCase{"Bytes128", 0x10, true},
                                         AlignmentCase{"Bytes64K", 0x38, true},
                                         AlignmentCase{"Bytes128KBySecondBit", 0x02, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FfsFormat, LargeFileIsRefusedAsNoFfs2File) {
  std::vector<uint8_t> bytes = ThreeFileVolume();
  const size_t b = FileOffset(ParseVolume(bytes), kB);
  std::vector<uint8_t> file(bytes.begin() + b, bytes.begin() + b + 24);
  file[19] |= FFS_ATTRIB_LARGE_FILE;
  FixHeaderChecksum(file);
  std::copy(file.begin(), file.end(), bytes.begin() + b);
  const Volume v = ParseVolume(bytes);
  ASSERT_EQ(v.Problems.size(), 1u);
  EXPECT_EQ(v.Problems[0].Offset, b + 19);
  EXPECT_NE(v.Problems[0].What.find("FFS2 has no large files"), std::string::npos) << v.Problems[0].What;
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

// Runs whose byte counts wrap past 2^64 to the volume's length describe no volume.
TEST(FfsFormat, BlockMapWhoseTotalWrapsIsRefused) {
  const Volume v = ParseVolume(fvtest::WithBlockMap(ThreeFileVolume(), fvtest::kWrappingBlockMap, 0x2000));
  EXPECT_FALSE(v.HeaderValid);
  EXPECT_TRUE(v.BlockMap.empty());
  ASSERT_EQ(v.Problems.size(), 1u);
  EXPECT_EQ(v.Problems[0].Offset, 56u);
}

struct BlockMapCase {
  const char *name;
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> runs;
  bool valid;
};

class BlockMaps : public testing::TestWithParam<BlockMapCase> {};

TEST_P(BlockMaps, RunsMustCoverTheVolumeExactly) {
  const BlockMapCase &c = GetParam();
  const Volume v = ParseVolume(fvtest::WithBlockMap(ThreeFileVolume(), c.runs, 0x2000));
  EXPECT_EQ(v.HeaderValid, c.valid);
  if (!c.valid) return;
  EXPECT_EQ(v.Files.size(), 3u);
  ASSERT_EQ(v.BlockMap.size(), c.runs.size());
  EXPECT_EQ(v.BlockSize, c.runs[0].Length);
  EXPECT_EQ(v.NumBlocks, c.runs[0].NumBlocks);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BlockMaps,
    testing::Values(BlockMapCase{"TwoRuns", {{1, 0x1000}, {4, 0x400}}, true},
                    BlockMapCase{"OneRun", {{2, 0x1000}}, true},
                    BlockMapCase{"Short", {{1, 0x1000}, {3, 0x400}}, false},
                    BlockMapCase{"Long", {{1, 0x1000}, {5, 0x400}}, false},
                    BlockMapCase{"RunOfNoBlocks", {{0, 0x1000}, {2, 0x1000}}, false},
                    BlockMapCase{"BlocksOfNoBytes", {{2, 0x1000}, {3, 0}}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FfsFormat, ShortInputIsRefused) {
  for (size_t n : {size_t{0}, size_t{10}, size_t{63}}) {
    const std::vector<uint8_t> bytes(n, 0xFF);
    const Volume v = ParseVolume(bytes);
    EXPECT_FALSE(v.HeaderValid) << n;
    EXPECT_EQ(v.Problems.size(), 1u) << n;
  }
}

}  // namespace

// The volume protocols over a file's bytes, and LoadImage taking an image from a volume by path.
#include <gtest/gtest.h>

#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/firmware-volume/VolumeImage.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/ImageLoader.h"
#include "tests/firmware-volume/VolumeHarness.h"

namespace {

using namespace fvtest;

class VolumeImageTest : public testing::Test {
 protected:
  void Publish(const std::vector<std::vector<uint8_t>> &files) { PublishBytes(ffs2::BuildVolume(files)); }
  void PublishBytes(std::vector<uint8_t> volume) {
    bytes = std::move(volume);
    image = std::make_unique<emu::FirmwareVolumeImage>(emu, bytes);
    ASSERT_NE(image->Address(), 0u);
    handle = image->Install(emu::DevicePathBuilder().MemoryMapped(11, image->Address(), image->Address() + bytes.size() - 1).Build());
    VOID *i = nullptr;
    ASSERT_EQ(emu.HandleProtocol(handle, &gEfiFirmwareVolume2ProtocolGuid, &i), EFI_SUCCESS);
    fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(i);
    ASSERT_EQ(emu.HandleProtocol(handle, &gEfiFirmwareVolumeBlockProtocolGuid, &i), EFI_SUCCESS);
    fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *>(i);
  }
  emu::Emulator emu;
  std::vector<uint8_t> bytes;
  std::unique_ptr<emu::FirmwareVolumeImage> image;
  EFI_HANDLE handle = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = nullptr;
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = nullptr;
};

TEST_F(VolumeImageTest, GetNextFileListsTheValidFilesOfTheAskedType) {
  std::vector<uint8_t> broken = HostFile(2, "TRUE END", "Broken");
  // Byte 17 of an FFS header is the file checksum, after the 16-byte name and the header checksum.
  // Flipping one bit makes file 2 invalid, so it must be absent from every list below.
  broken[17] ^= 1;
  const std::vector<uint8_t> raw = ffs2::BuildFile(FileGuid(3), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, {1, 2}}});
  Publish({HostFile(1, "TRUE END", "One"), broken, raw, HostFile(4, "TRUE END", "Four")});
  auto list = [&](EFI_FV_FILETYPE wanted) {
    std::vector<uint8_t> seen;
    // A key of KeySize zero bytes starts the search at the first file. GetNextFile keeps its
    // position in the key, so one key serves the whole loop.
    std::vector<uint8_t> key(fv->KeySize, 0);
    for (;;) {
      // The type is both input and output. It is set again on each pass, since a search for all
      // types would otherwise go on with the type of the file just found.
      EFI_FV_FILETYPE type = wanted;
      EFI_GUID name;
      EFI_FV_FILE_ATTRIBUTES attributes;
      UINTN size;
      if (fv->GetNextFile(fv, key.data(), &type, &name, &attributes, &size) != EFI_SUCCESS) break;
      // FileGuid puts its number in the last GUID byte, so this recovers 1, 3 or 4.
      seen.push_back(name.Data4[7]);
    }
    return seen;
  };
  EXPECT_EQ(list(EFI_FV_FILETYPE_ALL), (std::vector<uint8_t>{1, 3, 4}));
  EXPECT_EQ(list(EFI_FV_FILETYPE_DRIVER), (std::vector<uint8_t>{1, 4}));
  EXPECT_EQ(list(EFI_FV_FILETYPE_FREEFORM), (std::vector<uint8_t>{3}));
}

TEST_F(VolumeImageTest, ReadSectionHandsOutTheSectionData) {
  Publish({HostFile(1, "PUSH P1 END", "One")});
  const EFI_GUID file = FileGuid(1);
  VOID *buffer = nullptr;
  UINTN size = 0;
  // Starts nonzero so that the check for 0 proves the call wrote it.
  UINT32 auth = 1;
  // A null buffer pointer asks the protocol to allocate the buffer; the caller then owns it and
  // frees it.
  ASSERT_EQ(fv->ReadSection(fv, &file, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_SUCCESS);
  const std::vector<uint8_t> pe = emu::ImageLoader::HostDriverImage();
  ASSERT_EQ(size, pe.size());
  EXPECT_EQ(std::memcmp(buffer, pe.data(), size), 0);
  EXPECT_EQ(auth, 0u);
  emu.FreePool(buffer);

  buffer = nullptr;
  ASSERT_EQ(fv->ReadSection(fv, &file, EFI_SECTION_DXE_DEPEX, 0, &buffer, &size, &auth), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size), Depex("PUSH P1 END"));
  emu.FreePool(buffer);

  // Into the caller's buffer: as much as fits, and the warning when that is not all.
  uint8_t small[4] = {};
  buffer = small;
  size = sizeof small;
  EXPECT_EQ(fv->ReadSection(fv, &file, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  // The size comes back as the 4 bytes copied, not as the length of the whole section.
  EXPECT_EQ(size, sizeof small);
  EXPECT_EQ(std::memcmp(small, pe.data(), sizeof small), 0);

  buffer = nullptr;
  // Instances count from zero within the asked type, so 1 means a second PE32 section, and the
  // file has just one.
  EXPECT_EQ(fv->ReadSection(fv, &file, EFI_SECTION_PE32, 1, &buffer, &size, &auth), EFI_NOT_FOUND);
  EXPECT_EQ(fv->ReadSection(fv, &file, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_NOT_FOUND);
  // The fourth section of any type is the version section.
  ASSERT_EQ(fv->ReadSection(fv, &file, EFI_SECTION_ALL, 3, &buffer, &size, &auth), EFI_SUCCESS);
  // A 2-byte build number, then "1.0" with its terminator: 4 characters of 2 bytes.
  EXPECT_EQ(size, 2u + 8u);
  emu.FreePool(buffer);
  const EFI_GUID missing = FileGuid(9);
  buffer = nullptr;
  EXPECT_EQ(fv->ReadSection(fv, &missing, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_NOT_FOUND);
}

TEST_F(VolumeImageTest, ReadFileGivesTheFileDataAfterItsHeader) {
  Publish({HostFile(1, "TRUE END", "One")});
  const EFI_GUID file = FileGuid(1);
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 1;
  UINTN size = 0;
  // A null argument here, unlike a pointer to a null pointer as in the second call, asks for the
  // size, type and attributes without any data.
  ASSERT_EQ(fv->ReadFile(fv, &file, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);
  const ffs2::File &parsed = image->Parsed().Files[0];
  // The FFS file header takes 24 bytes and is not part of the data, so a file of 100 bytes would
  // report 76.
  EXPECT_EQ(size, parsed.Size - 24);
  EXPECT_EQ(type, EFI_FV_FILETYPE_DRIVER);
  VOID *buffer = nullptr;
  ASSERT_EQ(fv->ReadFile(fv, &file, &buffer, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer, bytes.data() + parsed.Offset + 24, size), 0);
  emu.FreePool(buffer);
}

TEST_F(VolumeImageTest, BlockProtocolReadsTheBytesBlockByBlockAndRefusesWrites) {
  Publish({HostFile(1, "TRUE END", "One")});
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(fvb->GetPhysicalAddress(fvb, &address), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(address), bytes.data(), bytes.size()), 0);
  UINTN blockSize = 0, blocks = 0;
  ASSERT_EQ(fvb->GetBlockSize(fvb, 0, &blockSize, &blocks), EFI_SUCCESS);
  EXPECT_EQ(blockSize * blocks, bytes.size());
  // Blocks are numbered from zero, so the block count itself is the first number past the end.
  EXPECT_EQ(fvb->GetBlockSize(fvb, blocks, &blockSize, &blocks), EFI_INVALID_PARAMETER);
  uint8_t buffer[32];
  UINTN n = sizeof buffer;
  ASSERT_EQ(fvb->Read(fvb, 0, 40, &n, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer, bytes.data() + 40, sizeof buffer), 0);
  n = sizeof buffer;
  // A read may not cross a block's end. Starting 8 bytes before it, the 32-byte request is cut to
  // 8 and the status says so.
  EXPECT_EQ(fvb->Read(fvb, 0, blockSize - 8, &n, buffer), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(n, 8u);
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  ASSERT_EQ(fvb->GetAttributes(fvb, &attributes), EFI_SUCCESS);
  EXPECT_NE(attributes & EFI_FVB2_ERASE_POLARITY, 0u);
  n = 1;
  // The two protocols refuse writes with different codes: access denied for a block, write
  // protected for a file.
  EXPECT_EQ(fvb->Write(fvb, 0, 0, &n, buffer), EFI_ACCESS_DENIED);
  EFI_FV_WRITE_FILE_DATA data{};
  EXPECT_EQ(fv->WriteFile(fv, 1, EFI_FV_RELIABLE_WRITE, &data), EFI_WRITE_PROTECTED);
}

// Blocks as the block map's runs lay them out: each run's size, the blocks left in the run from
// the one asked for, and reads at the right offsets, none past the volume.
TEST_F(VolumeImageTest, BlockProtocolFollowsEveryRunOfTheBlockMap) {
  std::vector<uint8_t> pattern(0x1800);  // no two blocks alike
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + i / 251);
  const std::vector<uint8_t> filler = ffs2::BuildFile(FileGuid(2), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, pattern}});
  PublishBytes(WithBlockMap(ffs2::BuildVolume({HostFile(1, "TRUE END", "One"), filler}), {{2, 0x800}, {4, 0x400}}, 0x2000));
  ASSERT_TRUE(image->Parsed().HeaderValid);
  struct Block {
    EFI_LBA lba;
    UINTN size, following, offset;
  };
  for (const Block &b : {Block{0, 0x800, 2, 0}, Block{1, 0x800, 1, 0x800}, Block{2, 0x400, 4, 0x1000},
                         Block{4, 0x400, 2, 0x1800}, Block{5, 0x400, 1, 0x1C00}}) {
    UINTN size = 0, following = 0;
    ASSERT_EQ(fvb->GetBlockSize(fvb, b.lba, &size, &following), EFI_SUCCESS) << b.lba;
    EXPECT_EQ(size, b.size) << b.lba;
    EXPECT_EQ(following, b.following) << b.lba;
    std::vector<uint8_t> buffer(b.size + 1, 0x5A);
    UINTN n = b.size - 4;
    ASSERT_EQ(fvb->Read(fvb, b.lba, 4, &n, buffer.data()), EFI_SUCCESS) << b.lba;
    EXPECT_EQ(std::memcmp(buffer.data(), bytes.data() + b.offset + 4, n), 0) << b.lba;
    n = b.size;
    EXPECT_EQ(fvb->Read(fvb, b.lba, 1, &n, buffer.data()), EFI_BAD_BUFFER_SIZE) << "stops at the block's end";
    EXPECT_EQ(n, b.size - 1);
  }
  UINTN size = 0, following = 0, n = 1;
  uint8_t byte = 0;
  EXPECT_EQ(fvb->GetBlockSize(fvb, 6, &size, &following), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fvb->Read(fvb, 6, 0, &n, &byte), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(n, 0u);
}

// A block map whose total wraps past 2^64 is refused, and its block protocol hands out nothing:
// its first run alone would put block 1 four GiB past the volume.
TEST_F(VolumeImageTest, WrappingBlockMapGivesNoBlocks) {
  PublishBytes(WithBlockMap(ffs2::BuildVolume({HostFile(1, "TRUE END", "One")}), kWrappingBlockMap, 0x2000));
  ASSERT_FALSE(image->Parsed().HeaderValid);
  UINTN size = 0, following = 0;
  EXPECT_EQ(fvb->GetBlockSize(fvb, 0, &size, &following), EFI_INVALID_PARAMETER);
  for (EFI_LBA lba : {EFI_LBA{0}, EFI_LBA{1}, EFI_LBA{0xFFFFFFFE}}) {
    uint8_t buffer[16];
    UINTN n = sizeof buffer;
    EXPECT_EQ(fvb->Read(fvb, lba, 0, &n, buffer), EFI_BAD_BUFFER_SIZE) << lba;
    EXPECT_EQ(n, 0u);
  }
}

TEST_F(VolumeImageTest, LoadImageByPathTakesThePe32SectionOfTheFile) {
  // A driver file with a dependency expression but no PE32 section: its path resolves to a file
  // that has no image to load.
  const std::vector<uint8_t> raw =
      ffs2::BuildFile(FileGuid(2), EFI_FV_FILETYPE_DRIVER, {{EFI_SECTION_DXE_DEPEX, Depex("TRUE END")}});
  Publish({HostFile(1, "TRUE END", "One"), raw});
  emu::ImageLoader loader(emu);
  auto path = [&](uint8_t n) {
    // Extends the volume's own device path by a file node, so the loader can find the volume first
    // and the file in it second.
    return emu::DevicePathBuilder(image->DevicePath()).FvFile(FileGuid(n)).Build();
  };
  std::vector<uint8_t> good = path(1);
  EFI_HANDLE loaded = nullptr;
  // No source buffer is passed, so the loader has to fetch the image through the path.
  ASSERT_EQ(loader.LoadImage(FALSE, loader.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(good.data()),
                             nullptr, 0, &loaded),
            EFI_SUCCESS);
  const emu::LoadedImageRecord *record = loader.Find(loaded);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Info.SizeOfImage(), 0x1000u);
  std::vector<uint8_t> noPe = path(2), noFile = path(7);
  // Three ways to miss: file 2 has no image, file 7 is not in the volume, and no volume is
  // published under the name used here.
  std::vector<uint8_t> noVolume = emu::DevicePathBuilder().Fv(FileGuid(5)).FvFile(FileGuid(1)).Build();
  for (std::vector<uint8_t> *p : {&noPe, &noFile, &noVolume}) {
    // Cleared on each pass so that the null check below speaks for this load alone.
    loaded = nullptr;
    EXPECT_EQ(loader.LoadImage(FALSE, loader.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(p->data()),
                               nullptr, 0, &loaded),
              EFI_NOT_FOUND);
    EXPECT_EQ(loaded, nullptr);
  }
}

}  // namespace

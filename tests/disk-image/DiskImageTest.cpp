// Block I/O and Block I/O 2 over a disk image: reads and writes reach the file's blocks, every
// request outside the medium (or with a wrong media ID, size or buffer) is refused with the
// status the block protocols give before the file is touched, a drive without an image has no
// medium, and only a regular file of whole blocks is taken as an image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/devices/PlatformDevices.h"
#include "emulator/components/disk-image/DiskImage.h"
#include "emulator/core/Emulator.h"
#include "tests/support/Scratch.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kBlocks = 16;

class DiskImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    // Block n holds the byte n everywhere.
    std::vector<uint8_t> bytes(kBlocks * 512);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 512);
    Write(image_, bytes);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const fs::path &file, const std::vector<uint8_t> &bytes) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }
  std::shared_ptr<emu::DiskImage> Open(bool writable) {
    std::string problem;
    std::shared_ptr<emu::DiskImage> image = emu::DiskImage::Open(image_.string(), writable, &problem);
    EXPECT_NE(image, nullptr) << problem;
    return image;
  }
  // A drive's Block I/O through the protocol database, as a driver finds it.
  template <typename Protocol>
  Protocol *Find(EFI_HANDLE handle, const EFI_GUID &guid) {
    VOID *interface = nullptr;
    EXPECT_EQ(emu_.HandleProtocol(handle, &guid, &interface), EFI_SUCCESS);
    return static_cast<Protocol *>(interface);
  }
  EFI_HANDLE AddDisk(std::shared_ptr<emu::DiskImage> image) {
    return devices_.AddBlockDevice(emu::DevicePathBuilder().PciRoot().Pci(0x17, 0).Build(), false,
                                   emu::BlockProtocols::Both, std::move(image));
  }

  const fs::path dir_ = fs::temp_directory_path() / ("disk-image-test-" + std::to_string(::getpid()) + "-" +
                                                     dxetest::ScratchName());
  const fs::path image_ = dir_ / "disk.img";
  emu::Emulator emu_;
  emu::PlatformDevices devices_{emu_};
};

TEST_F(DiskImageTest, ReadsReachTheImagesBlocksThroughBothProtocols) {
  const EFI_HANDLE disk = AddDisk(Open(false));
  auto *io = Find<EFI_BLOCK_IO_PROTOCOL>(disk, gEfiBlockIoProtocolGuid);
  auto *io2 = Find<EFI_BLOCK_IO2_PROTOCOL>(disk, gEfiBlockIo2ProtocolGuid);
  for (const EFI_BLOCK_IO_MEDIA *media : {io->Media, io2->Media}) {
    EXPECT_TRUE(media->MediaPresent);
    EXPECT_TRUE(media->ReadOnly);
    EXPECT_EQ(media->BlockSize, 512u);
    EXPECT_EQ(media->LastBlock, kBlocks - 1);
  }
  std::vector<uint8_t> buffer(3 * 512);
  ASSERT_EQ(io->ReadBlocks(io, 1, 13, buffer.size(), buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 13);
  EXPECT_EQ(buffer.back(), 15);
  ASSERT_EQ(io2->ReadBlocksEx(io2, 1, 2, nullptr, 512, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer[511], 2);
  EXPECT_EQ(io->FlushBlocks(io), EFI_SUCCESS);
  EXPECT_EQ(io->Reset(io, TRUE), EFI_SUCCESS);
}

// Each bad request, for a read and a write alike, through Block I/O and Block I/O 2.
TEST_F(DiskImageTest, RequestsOutsideTheMediumAreRefusedBeforeTheFileIsTouched) {
  struct Case {
    const char *name;
    UINT32 mediaId;
    EFI_LBA lba;
    UINTN size;
    bool nullBuffer;
    EFI_STATUS status;
  } const cases[] = {
      {"last block", 1, kBlocks - 1, 512, false, EFI_SUCCESS},
      {"nothing", 1, kBlocks - 1, 0, false, EFI_SUCCESS},
      {"wrong media ID", 2, 0, 512, false, EFI_MEDIA_CHANGED},
      {"no buffer", 1, 0, 512, true, EFI_INVALID_PARAMETER},
      {"part of a block", 1, 0, 511, false, EFI_BAD_BUFFER_SIZE},
      {"past the last block", 1, kBlocks, 512, false, EFI_INVALID_PARAMETER},
      {"running past the last block", 1, kBlocks - 1, 1024, false, EFI_INVALID_PARAMETER},
      {"LBA whose offset wraps", 1, UINT64_MAX / 512 + 1, 512, false, EFI_INVALID_PARAMETER},
      {"largest LBA", 1, UINT64_MAX, 512, false, EFI_INVALID_PARAMETER},
      {"size whose block count wraps the sum", 1, 1, UINTN(0) - 512, false, EFI_INVALID_PARAMETER},
  };
  const EFI_HANDLE disk = AddDisk(Open(true));
  auto *io = Find<EFI_BLOCK_IO_PROTOCOL>(disk, gEfiBlockIoProtocolGuid);
  auto *io2 = Find<EFI_BLOCK_IO2_PROTOCOL>(disk, gEfiBlockIo2ProtocolGuid);
  std::vector<uint8_t> in(1024), out(1024, 0xEE);
  for (const Case &c : cases) {
    VOID *read = c.nullBuffer ? nullptr : in.data(), *write = c.nullBuffer ? nullptr : out.data();
    EXPECT_EQ(io->ReadBlocks(io, c.mediaId, c.lba, c.size, read), c.status) << c.name;
    EXPECT_EQ(io2->ReadBlocksEx(io2, c.mediaId, c.lba, nullptr, c.size, read), c.status) << c.name;
    EXPECT_EQ(io2->WriteBlocksEx(io2, c.mediaId, c.lba, nullptr, c.size, write), c.status) << c.name;
    EXPECT_EQ(io->WriteBlocks(io, c.mediaId, c.lba, c.size, write), c.status) << c.name;
  }
  // Only the good writes of the last block changed the file.
  std::ifstream file(image_, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
  ASSERT_EQ(bytes.size(), kBlocks * 512);
  for (size_t i = 0; i < bytes.size(); ++i)
    ASSERT_EQ(bytes[i], i >= (kBlocks - 1) * 512 ? 0xEE : i / 512) << "byte " << i;
}

TEST_F(DiskImageTest, WritesReachTheFileOnlyWhenTheImageIsWritable) {
  std::vector<uint8_t> buffer(512, 0xA5);
  auto *readOnly = Find<EFI_BLOCK_IO_PROTOCOL>(AddDisk(Open(false)), gEfiBlockIoProtocolGuid);
  EXPECT_EQ(readOnly->WriteBlocks(readOnly, 1, 3, 512, buffer.data()), EFI_WRITE_PROTECTED);
  auto *writable = Find<EFI_BLOCK_IO_PROTOCOL>(AddDisk(Open(true)), gEfiBlockIoProtocolGuid);
  EXPECT_FALSE(writable->Media->ReadOnly);
  ASSERT_EQ(writable->WriteBlocks(writable, 1, 3, 512, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(writable->FlushBlocks(writable), EFI_SUCCESS);
  std::vector<uint8_t> back(512);
  ASSERT_EQ(readOnly->ReadBlocks(readOnly, 1, 3, 512, back.data()), EFI_SUCCESS);
  EXPECT_EQ(back, buffer);
}

// A request with a token completes at once: the status in the token, its event signalled.
TEST_F(DiskImageTest, BlockIo2TokenCarriesTheResultAndItsEventIsSignalled) {
  auto *io2 = Find<EFI_BLOCK_IO2_PROTOCOL>(AddDisk(Open(false)), gEfiBlockIo2ProtocolGuid);
  EFI_BLOCK_IO2_TOKEN token{};
  ASSERT_EQ(emu_.CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &token.Event), EFI_SUCCESS);
  token.TransactionStatus = EFI_NOT_READY;
  std::vector<uint8_t> buffer(512);
  ASSERT_EQ(io2->ReadBlocksEx(io2, 1, 7, &token, buffer.size(), buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(token.TransactionStatus, EFI_SUCCESS);
  EXPECT_EQ(emu_.CheckEvent(token.Event), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 7);
  token.TransactionStatus = EFI_NOT_READY;
  ASSERT_EQ(io2->FlushBlocksEx(io2, &token), EFI_SUCCESS);
  EXPECT_EQ(token.TransactionStatus, EFI_SUCCESS);
  EXPECT_EQ(emu_.CheckEvent(token.Event), EFI_SUCCESS);
  // A refused request is answered by the call; the token is left alone.
  token.TransactionStatus = EFI_NOT_READY;
  EXPECT_EQ(io2->ReadBlocksEx(io2, 1, kBlocks, &token, 512, buffer.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(token.TransactionStatus, EFI_NOT_READY);
  EXPECT_EQ(emu_.CheckEvent(token.Event), EFI_NOT_READY);
}

TEST_F(DiskImageTest, DriveWithoutAnImageHasNoMedium) {
  const EFI_HANDLE disk = AddDisk(nullptr);
  auto *io = Find<EFI_BLOCK_IO_PROTOCOL>(disk, gEfiBlockIoProtocolGuid);
  auto *io2 = Find<EFI_BLOCK_IO2_PROTOCOL>(disk, gEfiBlockIo2ProtocolGuid);
  EXPECT_FALSE(io->Media->MediaPresent);
  EXPECT_FALSE(io2->Media->MediaPresent);
  std::vector<uint8_t> buffer(512);
  EXPECT_EQ(io->ReadBlocks(io, io->Media->MediaId, 0, 512, buffer.data()), EFI_NO_MEDIA);
  EXPECT_EQ(io->WriteBlocks(io, io->Media->MediaId, 0, 512, buffer.data()), EFI_NO_MEDIA);
  EXPECT_EQ(io->FlushBlocks(io), EFI_NO_MEDIA);
  EXPECT_EQ(io2->ReadBlocksEx(io2, io2->Media->MediaId, 0, nullptr, 512, buffer.data()), EFI_NO_MEDIA);
  EXPECT_EQ(io2->WriteBlocksEx(io2, io2->Media->MediaId, 0, nullptr, 512, buffer.data()), EFI_NO_MEDIA);
  EXPECT_EQ(io2->FlushBlocksEx(io2, nullptr), EFI_NO_MEDIA);
  // With a token too the call answers; the token is left alone.
  EFI_BLOCK_IO2_TOKEN token{};
  ASSERT_EQ(emu_.CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &token.Event), EFI_SUCCESS);
  token.TransactionStatus = EFI_NOT_READY;
  EXPECT_EQ(io2->FlushBlocksEx(io2, &token), EFI_NO_MEDIA);
  EXPECT_EQ(io2->ReadBlocksEx(io2, io2->Media->MediaId, 0, &token, 512, buffer.data()), EFI_NO_MEDIA);
  EXPECT_EQ(token.TransactionStatus, EFI_NOT_READY);
  EXPECT_EQ(emu_.CheckEvent(token.Event), EFI_NOT_READY);
  EXPECT_EQ(io->Reset(io, FALSE), EFI_SUCCESS);
}

// Only a regular file of whole blocks: a link (even to a good image), a folder, a FIFO (which must
// not stall the open), a socket, an empty file and a part block are refused, naming the file.
TEST_F(DiskImageTest, OnlyARegularFileOfWholeBlocksIsAnImage) {
  fs::create_symlink(image_, dir_ / "link.img");
  fs::create_directories(dir_ / "folder.img");
  ASSERT_EQ(mkfifo((dir_ / "fifo.img").c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir_ / "s.img").string();
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  Write(dir_ / "empty.img", {});
  Write(dir_ / "part.img", std::vector<uint8_t>(1000));
  for (const char *name : {"link.img", "folder.img", "fifo.img", "s.img", "empty.img", "part.img", "missing.img"}) {
    for (bool writable : {false, true}) {
      std::string problem;
      EXPECT_EQ(emu::DiskImage::Open((dir_ / name).string(), writable, &problem), nullptr) << name;
      EXPECT_EQ(problem.rfind((dir_ / name).string() + ": ", 0), 0u) << problem;
    }
  }
  close(sock);
}

}  // namespace

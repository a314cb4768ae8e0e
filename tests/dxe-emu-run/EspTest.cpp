// The ESP's file protocol over a host directory: reads, directory records, the buffer-too-small
// answer, read-only refusals, and writes when the volume is writable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "emulator/components/esp/Esp.h"
#include "emulator/core/Emulator.h"

namespace fs = std::filesystem;

namespace {

// Drives the ESP's file protocol as an application would, through the function pointers of its
// handles, and checks the statuses, the returned records and the host tree behind them. Each test
// calls Mount first, which installs an EspComponent over a temporary directory and opens its root
// into root_; the other handles are opened from there. Close and Delete give a handle back, and
// OpenFiles shows how many remain, the root among them. Narrow keeps one byte per character,
// enough for the ASCII names used here.
std::string Narrow(const CHAR16 *text) {
  std::string out;
  for (; *text != 0; ++text) out += char(*text);
  return out;
}

class EspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("esp-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "esp" / "EFI" / "BOOT");
    std::ofstream(dir_ / "esp" / "EFI" / "BOOT" / "hello.txt") << "hello, world";
    std::ofstream(dir_ / "esp" / "top.txt") << "top";
    std::ofstream(dir_ / "secret.txt") << "secret";
    fs::create_directory_symlink("/etc", dir_ / "esp" / "etc");
    fs::create_symlink(dir_ / "secret.txt", dir_ / "esp" / "link.txt");
  }
  void TearDown() override {
    // The root is closed while the component that handed it out still exists. It is null when
    // Mount did not get as far as opening it.
    if (root_ != nullptr) root_->Close(root_);
    esp_.reset();
    fs::remove_all(dir_);
  }
  void Mount(bool writable) {
    esp_ = std::make_unique<emu::EspComponent>(emu_, writable);
    std::string problem;
    ASSERT_TRUE(esp_->Install((dir_ / "esp").string(), &problem)) << problem;
    ASSERT_EQ(esp_->FileSystem()->OpenVolume(esp_->FileSystem(), &root_), EFI_SUCCESS);
  }
  EFI_STATUS Open(const std::u16string &name, UINT64 mode, EFI_FILE_PROTOCOL **file, UINT64 attributes = 0) {
    // The protocol takes a pointer to non-const characters, so the name is passed as a writable
    // copy that lives until the call returns.
    std::u16string copy = name;
    return root_->Open(root_, file, reinterpret_cast<CHAR16 *>(copy.data()), mode, attributes);
  }
  std::string ReadAll(EFI_FILE_PROTOCOL *file) {
    std::string text;
    // Smaller than the texts read, so that the position has to carry over between calls: "hello,
    // world" comes as 5, 5 and 2 bytes, then a read of 0 bytes marks the end.
    char buf[5];
    for (;;) {
      // The size is both input and output: capacity going in, bytes read coming out. It must be
      // set again for every call.
      UINTN size = sizeof(buf);
      if (file->Read(file, &size, buf) != EFI_SUCCESS) return "read failed";
      if (size == 0) return text;
      text.append(buf, size);
    }
  }
  // Every record of a directory as "name:size[:dir]".
  std::string List(EFI_FILE_PROTOCOL *dir) {
    std::string text;
    // Aligned for the 64-bit fields of EFI_FILE_INFO, since the bytes are read through a pointer
    // to that type.
    alignas(8) uint8_t buf[512];
    for (;;) {
      UINTN size = sizeof(buf);
      if (dir->Read(dir, &size, buf) != EFI_SUCCESS) return "read failed";
      // Success with a size of 0 means that there are no more records.
      if (size == 0) return text;
      const auto *info = reinterpret_cast<const EFI_FILE_INFO *>(buf);
      EXPECT_EQ(info->Size, size);
      text += Narrow(info->FileName) + ":" + std::to_string(info->FileSize) +
              ((info->Attribute & EFI_FILE_DIRECTORY) != 0 ? ":dir" : "") + " ";
    }
  }

  emu::Emulator emu_;
  fs::path dir_;
  // Declared after emu_, so it is destroyed before the emulator it was built on.
  std::unique_ptr<emu::EspComponent> esp_;
  EFI_FILE_PROTOCOL *root_ = nullptr;
};

TEST_F(EspTest, ReadsFilesByTheirEfiNames) {
  Mount(false);
  EFI_FILE_PROTOCOL *file = nullptr;
  ASSERT_EQ(Open(u"\\EFI\\BOOT\\hello.txt", EFI_FILE_MODE_READ, &file), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(file), "hello, world");
  UINT64 position = 0;
  EXPECT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 12u);
  // Offset 7 is just past "hello, ", so the rest is "world".
  ASSERT_EQ(file->SetPosition(file, 7), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(file), "world");
  // Names from a file are its directory's.
  EFI_FILE_PROTOCOL *up = nullptr;
  // The file lies in EFI\BOOT, so two ".." lead to the root, where top.txt is.
  std::u16string name = u"..\\..\\top.txt";
  ASSERT_EQ(file->Open(file, &up, reinterpret_cast<CHAR16 *>(name.data()), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(up), "top");
  EXPECT_EQ(up->Close(up), EFI_SUCCESS);
  // Past the end: the position is kept, a read there is an error.
  ASSERT_EQ(file->SetPosition(file, 100), EFI_SUCCESS);
  UINTN size = 4;
  char buf[4];
  EXPECT_EQ(file->Read(file, &size, buf), EFI_DEVICE_ERROR);
  // All bits set asks for the end of the file and is not taken as an offset, so the position
  // becomes the file's size, 12.
  ASSERT_EQ(file->SetPosition(file, ~UINT64(0)), EFI_SUCCESS);
  EXPECT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 12u);
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(esp_->OpenFiles(), 1u);  // the root
}

TEST_F(EspTest, NamesCannotLeaveTheEsp) {
  Mount(false);
  // The status depends on where the link stands: as the last name it is found but denied, while a
  // path that goes on through it finds nothing. Names containing the host's "/" are not found
  // either.
  const std::pair<std::u16string, EFI_STATUS> cases[] = {
      // ".." stops at the root; "etc" there is a link to /etc, which is no directory of the volume.
      {u"..\\..\\etc\\passwd", EFI_NOT_FOUND},
      {u"..\\..\\secret.txt", EFI_NOT_FOUND},
      {u"\\etc\\passwd", EFI_NOT_FOUND},
      {u"\\etc", EFI_ACCESS_DENIED},
      {u"\\link.txt", EFI_ACCESS_DENIED},
      {u"/etc/passwd", EFI_NOT_FOUND},
      {u"\\EFI/../../secret.txt", EFI_NOT_FOUND},
      {u"\\nothing", EFI_NOT_FOUND},
  };
  for (const auto &[name, want] : cases) {
    EFI_FILE_PROTOCOL *file = nullptr;
    EXPECT_EQ(Open(name, EFI_FILE_MODE_READ, &file), want) << std::string(name.begin(), name.end());
  }
  // A failed open must leave no handle behind, so only the root is counted.
  EXPECT_EQ(esp_->OpenFiles(), 1u);
}

// What a FAT volume cannot hold is refused at once, never waited on: a FIFO (whose open would wait
// for a writer), a socket, and links (to a file inside, to a device). An alarm breaks an open that
// blocks, so a regression fails here instead of hanging the suite.
TEST_F(EspTest, SpecialFilesAndLinksAreRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo((dir_ / "esp" / "fifo").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir_ / "esp" / "socket").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  fs::create_symlink("top.txt", dir_ / "esp" / "inside-link");
  fs::create_symlink("/dev/zero", dir_ / "esp" / "device-link");
  fs::create_symlink("nowhere", dir_ / "esp" / "dangling-link");
  struct sigaction alarmAction {}, previous{};
  alarmAction.sa_handler = [](int) {};  // no SA_RESTART: a blocked open returns EINTR
  sigemptyset(&alarmAction.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &alarmAction, &previous), 0);
  Mount(true);  // every open mode: reading, writing, creating
  const UINT64 rw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  for (const char16_t *name : {u"fifo", u"socket", u"inside-link", u"device-link", u"dangling-link"})
    for (const UINT64 mode : {UINT64(EFI_FILE_MODE_READ), rw, rw | EFI_FILE_MODE_CREATE}) {
      EFI_FILE_PROTOCOL *file = nullptr;
      alarm(5);
      const EFI_STATUS status = Open(name, mode, &file);
      alarm(0);
      EXPECT_EQ(status, EFI_ACCESS_DENIED) << emu::ToUtf8(name) << " mode " << mode;
    }
  EXPECT_EQ(List(root_), "EFI:0:dir top.txt:3 ");  // none of them is on the volume
  EXPECT_EQ(esp_->OpenFiles(), 1u);
  sigaction(SIGALRM, &previous, nullptr);
  close(sock);
}

TEST_F(EspTest, ADirectoryReadGivesOneRecordAtATimeAndAsksForRoom) {
  Mount(false);
  EXPECT_EQ(List(root_), "EFI:0:dir top.txt:3 ");  // links are not on the volume
  // List has read to the end, so the directory must be rewound before it gives records again.
  // Position 0 is the only one tried here that a directory accepts.
  ASSERT_EQ(root_->SetPosition(root_, 0), EFI_SUCCESS);
  EXPECT_EQ(root_->SetPosition(root_, 1), EFI_UNSUPPORTED);
  UINT64 position;
  EXPECT_EQ(root_->GetPosition(root_, &position), EFI_UNSUPPORTED);
  UINTN size = SIZE_OF_EFI_FILE_INFO;  // no room for the name
  alignas(8) uint8_t buf[256];
  EXPECT_EQ(root_->Read(root_, &size, buf), EFI_BUFFER_TOO_SMALL);
  // The fixed size leaves out the name, so "EFI" adds 3 characters and a NUL, 4 * 2 = 8 bytes.
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + 4 * sizeof(CHAR16));  // "EFI" and its NUL
  --size;  // one byte short is still too small
  EXPECT_EQ(root_->Read(root_, &size, buf), EFI_BUFFER_TOO_SMALL);
  // The failed call has put the needed size back into the variable, so the next read offers
  // exactly enough room.
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + 4 * sizeof(CHAR16));
  // The record asked for is still the next one.
  EXPECT_EQ(root_->Read(root_, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(Narrow(reinterpret_cast<EFI_FILE_INFO *>(buf)->FileName), "EFI");
}

TEST_F(EspTest, GetInfoDescribesTheFileAndTheVolume) {
  Mount(false);
  EFI_FILE_PROTOCOL *file = nullptr;
  ASSERT_EQ(Open(u"EFI\\BOOT\\hello.txt", EFI_FILE_MODE_READ, &file), EFI_SUCCESS);
  EFI_GUID fileInfo = gEfiFileInfoGuid, fsInfo = gEfiFileSystemInfoGuid, other = gEfiSimpleFileSystemProtocolGuid;
  UINTN size = 0;
  // A size of 0 with no buffer is the usual way to ask how much room is needed.
  EXPECT_EQ(file->GetInfo(file, &fileInfo, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // The record holds only the last part of the path: "hello.txt" is 9 characters and a NUL, 20
  // bytes.
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + 10 * sizeof(CHAR16));
  alignas(8) uint8_t buf[256];
  size = sizeof(buf);
  ASSERT_EQ(file->GetInfo(file, &fileInfo, &size, buf), EFI_SUCCESS);
  const auto *info = reinterpret_cast<const EFI_FILE_INFO *>(buf);
  EXPECT_EQ(info->FileSize, 12u);
  // The 12 bytes are rounded up to one whole block of 512, the block size the volume reports
  // below.
  EXPECT_EQ(info->PhysicalSize, 512u);
  EXPECT_EQ(Narrow(info->FileName), "hello.txt");
  // Masked so that other attribute bits do not matter. The read-only bit is set here because the
  // volume was mounted that way; the writable test sees it clear.
  EXPECT_EQ(info->Attribute & (EFI_FILE_READ_ONLY | EFI_FILE_DIRECTORY), EFI_FILE_READ_ONLY);
  EXPECT_GE(info->ModificationTime.Year, 2000);
  size = SIZE_OF_EFI_FILE_SYSTEM_INFO;
  EXPECT_EQ(file->GetInfo(file, &fsInfo, &size, buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_SYSTEM_INFO + 4 * sizeof(CHAR16));
  // Uses the size returned by the failed call, which is exactly enough for the label "ESP" and its
  // NUL.
  ASSERT_EQ(file->GetInfo(file, &fsInfo, &size, buf), EFI_SUCCESS);
  const auto *volume = reinterpret_cast<const EFI_FILE_SYSTEM_INFO *>(buf);
  EXPECT_EQ(volume->ReadOnly, TRUE);
  EXPECT_EQ(volume->BlockSize, 512u);
  EXPECT_GT(volume->VolumeSize, 0u);
  EXPECT_EQ(Narrow(volume->VolumeLabel), "ESP");
  size = sizeof(buf);
  // A valid GUID, but one that names a protocol and no kind of file information.
  EXPECT_EQ(file->GetInfo(file, &other, &size, buf), EFI_UNSUPPORTED);
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
}

TEST_F(EspTest, AReadOnlyVolumeRefusesEveryChange) {
  Mount(false);
  EFI_FILE_PROTOCOL *file = nullptr;
  const UINT64 rw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  EXPECT_EQ(Open(u"top.txt", rw, &file), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Open(u"new.txt", rw | EFI_FILE_MODE_CREATE, &file), EFI_WRITE_PROTECTED);
  ASSERT_EQ(Open(u"top.txt", EFI_FILE_MODE_READ, &file), EFI_SUCCESS);
  UINTN size = 1;
  char c = 'x';
  EXPECT_EQ(file->Write(file, &size, &c), EFI_WRITE_PROTECTED);
  alignas(8) uint8_t buf[256];
  EFI_GUID fileInfo = gEfiFileInfoGuid;
  UINTN infoSize = sizeof(buf);
  ASSERT_EQ(file->GetInfo(file, &fileInfo, &infoSize, buf), EFI_SUCCESS);
  // The record goes back just as GetInfo gave it, so even a SetInfo that would change nothing is
  // refused.
  EXPECT_EQ(file->SetInfo(file, &fileInfo, infoSize, buf), EFI_WRITE_PROTECTED);
  EXPECT_EQ(file->Flush(file), EFI_WRITE_PROTECTED);
  EXPECT_EQ(file->Delete(file), EFI_WARN_DELETE_FAILURE);  // and closed
  EXPECT_TRUE(fs::exists(dir_ / "esp" / "top.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "esp" / "new.txt"));
  EXPECT_EQ(esp_->OpenFiles(), 1u);
}

TEST_F(EspTest, RefusesBadOpenModesAndUnknownHandles) {
  // Mounted writable, so that a refusal comes from the arguments and not from write protection.
  Mount(true);
  EFI_FILE_PROTOCOL *file = nullptr;
  // Writing needs reading as well, and creating needs both; the last mode adds a bit that belongs
  // to none of the three.
  const UINT64 modes[] = {0, EFI_FILE_MODE_WRITE, EFI_FILE_MODE_CREATE, EFI_FILE_MODE_READ | EFI_FILE_MODE_CREATE,
                          EFI_FILE_MODE_READ | 4};
  for (const UINT64 mode : modes) EXPECT_EQ(Open(u"top.txt", mode, &file), EFI_INVALID_PARAMETER) << mode;
  // The attributes are checked even though this open creates nothing.
  EXPECT_EQ(Open(u"top.txt", EFI_FILE_MODE_READ, &file, 0x40), EFI_INVALID_PARAMETER);
  // The copy has the same contents and working function pointers but another address, so a handle
  // must be recognised by its address and not by what it holds.
  EFI_FILE_PROTOCOL fake = *root_;
  EXPECT_EQ(root_->Close(&fake), EFI_INVALID_PARAMETER);
  UINTN size = 0;
  EXPECT_EQ(root_->Read(&fake, &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(EspTest, AWritableVolumeCreatesWritesResizesAndDeletes) {
  Mount(true);
  EFI_FILE_PROTOCOL *file = nullptr;
  const UINT64 create = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
  EFI_FILE_PROTOCOL *dir = nullptr;
  // The directory attribute makes this create a directory. It has to come before log.txt, which is
  // created inside it.
  ASSERT_EQ(Open(u"\\data", create, &dir, EFI_FILE_DIRECTORY), EFI_SUCCESS);
  ASSERT_EQ(Open(u"\\data\\log.txt", create, &file), EFI_SUCCESS);
  std::string text = "abcdef";
  UINTN size = text.size();
  ASSERT_EQ(file->Write(file, &size, text.data()), EFI_SUCCESS);
  EXPECT_EQ(file->Flush(file), EFI_SUCCESS);
  alignas(8) uint8_t buf[256];
  EFI_GUID fileInfo = gEfiFileInfoGuid;
  UINTN infoSize = sizeof(buf);
  ASSERT_EQ(file->GetInfo(file, &fileInfo, &infoSize, buf), EFI_SUCCESS);
  auto *info = reinterpret_cast<EFI_FILE_INFO *>(buf);
  EXPECT_EQ(info->Attribute & EFI_FILE_READ_ONLY, 0u);
  // Changing FileSize in the record and handing it back resizes the file: 6 bytes cut to 3 leave
  // "abc".
  info->FileSize = 3;
  ASSERT_EQ(file->SetInfo(file, &fileInfo, infoSize, buf), EFI_SUCCESS);
  // Read through the host and not through the protocol, to show that the change reached the real
  // file.
  std::ifstream in(dir_ / "esp" / "data" / "log.txt");
  std::stringstream seen;
  seen << in.rdbuf();
  EXPECT_EQ(seen.str(), "abc");
  // A record whose size runs past the buffer, and a rename, are refused.
  info->Size = infoSize + 2;
  EXPECT_EQ(file->SetInfo(file, &fileInfo, infoSize, buf), EFI_BAD_BUFFER_SIZE);
  // The correct size is restored so that the next refusal can only be due to the new name,
  // "Xog.txt" for "log.txt".
  info->Size = infoSize;
  info->FileName[0] = u'X';
  EXPECT_EQ(file->SetInfo(file, &fileInfo, infoSize, buf), EFI_ACCESS_DENIED);
  // Opened for reading only, a file of a writable volume takes no writes.
  EFI_FILE_PROTOCOL *reader = nullptr;
  ASSERT_EQ(Open(u"\\data\\log.txt", EFI_FILE_MODE_READ, &reader), EFI_SUCCESS);
  size = 1;
  // The status differs from the read-only volume's EFI_WRITE_PROTECTED: here the handle's open
  // mode forbids the write, not the volume.
  EXPECT_EQ(reader->Write(reader, &size, text.data()), EFI_ACCESS_DENIED);
  EXPECT_EQ(reader->Close(reader), EFI_SUCCESS);
  // The file goes first, so that the directory is empty when its own handle deletes it. Delete
  // also closes the handle, so no Close follows.
  EXPECT_EQ(file->Delete(file), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(dir_ / "esp" / "data" / "log.txt"));
  EXPECT_EQ(dir->Delete(dir), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(dir_ / "esp" / "data"));
  // Creation through a link is refused too.
  EXPECT_EQ(Open(u"\\etc\\evil", create, &file), EFI_NOT_FOUND);
  EXPECT_FALSE(fs::exists("/etc/evil"));
}

}  // namespace

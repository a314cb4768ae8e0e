#include "emulator/components/esp/Esp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/esp/EspPath.h"
#include "emulator/core/Emulator.h"

namespace emu {
namespace {
// The static members have no other way to the component. The constructor sets this, so the newest
// component receives the calls.
EspComponent *gEsp = nullptr;
constexpr uint32_t kBlockSize = 512;
const char16_t kVolumeLabel[] = u"ESP";

// tm_year counts from 1900 and tm_mon from 0, hence the two offsets: 124 and 0 become January
// 2024.
EFI_TIME HostTime(const timespec &t) {
  tm parts{};
  gmtime_r(&t.tv_sec, &parts);
  EFI_TIME time{};
  time.Year = UINT16(parts.tm_year + 1900);
  time.Month = UINT8(parts.tm_mon + 1);
  time.Day = UINT8(parts.tm_mday);
  time.Hour = UINT8(parts.tm_hour);
  time.Minute = UINT8(parts.tm_min);
  time.Second = UINT8(parts.tm_sec);
  time.Nanosecond = UINT32(t.tv_nsec);
  time.TimeZone = 0x07FF;  // unspecified: local time
  return time;
}

// Decodes the UTF-8 of host names, reversing the encoding in ResolveEspName: the bytes C3 A9 give
// (3 << 6) | 0x29 = 0xE9. A byte that starts no one-, two- or three-byte sequence becomes '?' by
// itself, so a four-byte character turns into four of them.
std::u16string Utf16(const std::string &text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = uint8_t(text[i]);
    if (c < 0x80) {
      out += char16_t(c);
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      out += char16_t(((c & 0x1F) << 6) | (text[i + 1] & 0x3F));
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
      out += char16_t(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F));
      i += 3;
    } else {
      out += u'?';
      ++i;
    }
  }
  return out;
}

// One EFI_FILE_INFO record for ST named NAME.
std::vector<uint8_t> FileInfo(const struct stat &st, const std::u16string &name, bool volumeWritable) {
  // The name follows the fixed part together with its terminator: "EFI" takes 80 + 4 * 2 = 88
  // bytes.
  std::vector<uint8_t> record(SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * sizeof(char16_t));
  EFI_FILE_INFO info{};
  info.Size = record.size();
  const bool dir = S_ISDIR(st.st_mode);
  info.FileSize = dir ? 0 : UINT64(st.st_size);
  // Rounded up to whole blocks: 1000 bytes become (1000 + 511) / 512 * 512 = 1024, and an empty
  // file stays at 0.
  info.PhysicalSize = dir ? 0 : (UINT64(st.st_size) + kBlockSize - 1) / kBlockSize * kBlockSize;
  info.CreateTime = HostTime(st.st_ctim);
  info.LastAccessTime = HostTime(st.st_atim);
  info.ModificationTime = HostTime(st.st_mtim);
  // On a read-only volume the mode bits do not matter; otherwise the owner's write bit decides,
  // not the rights of the running process.
  info.Attribute = (dir ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE) |
                   (!volumeWritable || (st.st_mode & S_IWUSR) == 0 ? EFI_FILE_READ_ONLY : 0);
  std::memcpy(record.data(), &info, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(record.data() + SIZE_OF_EFI_FILE_INFO, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  return record;
}

// The UEFI way of handing out a record: too small a buffer gets the size needed.
EFI_STATUS HandOut(const std::vector<uint8_t> &record, UINTN *BufferSize, VOID *Buffer) {
  // The size is tested before the pointer, so a caller may ask with size 0 and a null Buffer to
  // learn the length it needs.
  if (*BufferSize < record.size()) {
    *BufferSize = record.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, record.data(), record.size());
  *BufferSize = record.size();
  return EFI_SUCCESS;
}

EFI_STATUS FromErrno(int error) {
  switch (error) {
    case ENOENT: case ENOTDIR: return EFI_NOT_FOUND;
    case ELOOP: case EACCES: case EPERM: return EFI_ACCESS_DENIED;  // a link, or the host's refusal
    case ENXIO: return EFI_ACCESS_DENIED;                            // a socket: nothing a FAT volume holds
    case ENOSPC: return EFI_VOLUME_FULL;
    case EEXIST: return EFI_ACCESS_DENIED;
    default: return EFI_DEVICE_ERROR;
  }
}
}  // namespace

// One open handle. The application holds only the address of proto, which is also the key in
// files_, so a File must stay at one heap address while it is open. It owns fd.
struct EspComponent::File {
  EFI_FILE_PROTOCOL proto{};
  int fd = -1;
  std::vector<std::string> parts;  // from the ESP root
  bool isDir = false;
  bool write = false;  // opened for writing
  // A byte offset in a file, but an index into entries in a directory.
  UINT64 position = 0;
  std::vector<std::string> entries;  // a directory's names, read when it is first read
  bool listed = false;
  ~File() {
    if (fd >= 0) close(fd);
  }
};

EspComponent::EspComponent(Emulator &emu, bool writable) : emu_(emu), writable_(writable) {
  fs_.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  fs_.OpenVolume = &EspComponent::OpenVolume;
  gEsp = this;
  RegisterGuidName(gEfiSimpleFileSystemProtocolGuid, "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL");
}

EspComponent::~EspComponent() {
  files_.clear();
  if (root_ >= 0) close(root_);
  // A component constructed later may have taken over gEsp and must keep it.
  if (gEsp == this) gEsp = nullptr;
}

bool EspComponent::Install(const std::string &dir, std::string *problem) {
  root_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_ < 0) {
    *problem = "--esp: " + dir + ": " + std::strerror(errno);
    return false;
  }
  // Kept in a member because the installation below is given a pointer into its bytes; changing
  // the vector afterwards could move them.
  devicePath_ = DevicePathBuilder().PciRoot().Pci(0x1F, 2).Sata(0).HardDrive(1, 2048, 0x100000).Build();
  const EFI_STATUS status = emu_.InstallMultipleProtocolInterfaces(
      &handle_, {{&gEfiSimpleFileSystemProtocolGuid, &fs_}, {&kDevicePathProtocolGuid, devicePath_.data()}});
  if (EFI_ERROR(status)) {
    *problem = "--esp: the file system protocol could not be installed";
    return false;
  }
  return true;
}

// Compares the pointer without reading through it, so one that is not in files_ gives null and the
// callers can answer EFI_INVALID_PARAMETER.
EspComponent::File *EspComponent::Find(EFI_FILE_PROTOCOL *This) {
  const auto it = files_.find(This);
  return it == files_.end() ? nullptr : it->second.get();
}

// Takes over fd: once stored, the File's destructor closes it, and callers must not.
EFI_FILE_PROTOCOL *EspComponent::NewFile(int fd, std::vector<std::string> parts, bool isDir, bool write) {
  auto file = std::make_unique<File>();
  file->proto.Revision = EFI_FILE_PROTOCOL_REVISION;
  file->proto.Open = &EspComponent::Open;
  file->proto.Close = &EspComponent::Close;
  file->proto.Delete = &EspComponent::Delete;
  file->proto.Read = &EspComponent::Read;
  file->proto.Write = &EspComponent::Write;
  file->proto.GetPosition = &EspComponent::GetPosition;
  file->proto.SetPosition = &EspComponent::SetPosition;
  file->proto.GetInfo = &EspComponent::GetInfo;
  file->proto.SetInfo = &EspComponent::SetInfo;
  file->proto.Flush = &EspComponent::Flush;
  file->proto.OpenEx = &EspComponent::OpenEx;
  file->proto.ReadEx = &EspComponent::TokenCall;
  file->proto.WriteEx = &EspComponent::TokenCall;
  file->proto.FlushEx = &EspComponent::TokenCall;
  file->fd = fd;
  file->parts = std::move(parts);
  file->isDir = isDir;
  file->write = write;
  // Moving the unique_ptr leaves the File itself where it is, so this address stays valid as key
  // and as handle.
  EFI_FILE_PROTOCOL *proto = &file->proto;
  files_[proto] = std::move(file);
  return proto;
}

EFI_STATUS EFIAPI EspComponent::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  Called("OpenVolume");
  if (gEsp == nullptr || This != &gEsp->fs_ || Root == nullptr) return EFI_INVALID_PARAMETER;
  // An empty component list opens the root afresh, so closing this handle leaves root_ open.
  const int fd = OpenInsideEsp(gEsp->root_, {}, O_RDONLY);
  if (fd < 0) return EFI_DEVICE_ERROR;
  *Root = gEsp->NewFile(fd, {}, true, false);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EspComponent::Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                                     UINT64 OpenMode, UINT64 Attributes) {
  Called("Open");
  File *from = gEsp == nullptr ? nullptr : gEsp->Find(This);
  if (from == nullptr || NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 rw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  // Writing without reading, or creating without writing, is refused.
  if (OpenMode != EFI_FILE_MODE_READ && OpenMode != rw && OpenMode != (rw | EFI_FILE_MODE_CREATE))
    return EFI_INVALID_PARAMETER;
  if ((Attributes & ~EFI_FILE_VALID_ATTR) != 0) return EFI_INVALID_PARAMETER;
  const bool write = (OpenMode & EFI_FILE_MODE_WRITE) != 0;
  if (write && !gEsp->writable_) return EFI_WRITE_PROTECTED;
  // From a handle on \EFI\BOOT\A.EFI, the name B.EFI has to resolve to \EFI\BOOT\B.EFI; from a
  // directory handle the base is used whole.
  std::vector<std::string> base = from->parts;
  if (!from->isDir && !base.empty()) base.pop_back();  // a file's names are its directory's
  std::vector<std::string> parts;
  if (!ResolveEspName(base, std::u16string_view(reinterpret_cast<const char16_t *>(FileName)), &parts))
    return EFI_NOT_FOUND;
  // Opened for reading first even when writing is asked for: a directory refuses O_RDWR, and what
  // the name stands for is known only after the fstat below.
  int fd = OpenInsideEsp(gEsp->root_, parts, O_RDONLY);
  // Only a missing name is created; an existing one is opened as it is, whatever Attributes says.
  // The root has no last component to create, hence the test for empty parts.
  if (fd < 0 && errno == ENOENT && (OpenMode & EFI_FILE_MODE_CREATE) != 0 && !parts.empty()) {
    const std::vector<std::string> parent(parts.begin(), parts.end() - 1);
    const int dirFd = OpenInsideEsp(gEsp->root_, parent, O_RDONLY | O_DIRECTORY);
    // A missing directory on the way also gives ENOENT and ends here: just the last component is
    // created, not the path to it.
    if (dirFd < 0) return FromErrno(errno);
    int made;
    if ((Attributes & EFI_FILE_DIRECTORY) != 0) {
      made = mkdirat(dirFd, parts.back().c_str(), 0755);
      // mkdirat returns no descriptor, so the new directory is opened in a second step.
      if (made == 0) made = openat(dirFd, parts.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      // O_EXCL makes creation fail if the name has appeared meanwhile. Opening with O_RDWR at once
      // spares a new file the reopening below.
      made = openat(dirFd, parts.back().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    // close may change errno, so the result of the creation is kept first.
    const int saved = errno;
    close(dirFd);
    if (made < 0) return FromErrno(saved);
    fd = made;
  }
  if (fd < 0) return FromErrno(errno);
  struct stat st{};
  if (fstat(fd, &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) {
    close(fd);
    return EFI_ACCESS_DENIED;  // a device, a socket: nothing a FAT volume holds
  }
  // An existing file still has its read-only descriptor here and is exchanged for a writable one.
  // Directories keep theirs, since changes inside them go through their own names.
  if (write && S_ISREG(st.st_mode) && (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) {
    close(fd);
    fd = OpenInsideEsp(gEsp->root_, parts, O_RDWR);
    if (fd < 0) return FromErrno(errno);
  }
  *NewHandle = gEsp->NewFile(fd, std::move(parts), S_ISDIR(st.st_mode), write);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EspComponent::Close(EFI_FILE_PROTOCOL *This) {
  Called("Close");
  if (gEsp == nullptr || gEsp->Find(This) == nullptr) return EFI_INVALID_PARAMETER;
  // Destroys the File and closes its descriptor; This is dangling from here on.
  gEsp->files_.erase(This);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EspComponent::Delete(EFI_FILE_PROTOCOL *This) {
  Called("Delete");
  File *file = gEsp == nullptr ? nullptr : gEsp->Find(This);
  if (file == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_WARN_DELETE_FAILURE;
  // The root and handles opened without write mode are not deleted; they keep the warning status,
  // which still tells the caller that the handle is gone.
  if (gEsp->writable_ && file->write && !file->parts.empty()) {
    const std::vector<std::string> parent(file->parts.begin(), file->parts.end() - 1);
    const int dirFd = OpenInsideEsp(gEsp->root_, parent, O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
      // A name is removed through its parent directory. AT_REMOVEDIR works only on an empty
      // directory, so a full one ends in the warning.
      if (unlinkat(dirFd, file->parts.back().c_str(), file->isDir ? AT_REMOVEDIR : 0) == 0) status = EFI_SUCCESS;
      close(dirFd);
    }
  }
  // Frees file as well, so nothing below may use it.
  gEsp->files_.erase(This);  // closed whether or not it went
  return status;
}

EFI_STATUS EFIAPI EspComponent::Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  Called("Read");
  File *file = gEsp == nullptr ? nullptr : gEsp->Find(This);
  if (file == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (file->isDir) {
    if (!file->listed) {
      // fdopendir takes over the descriptor it is given and closedir closes it, while file->fd is
      // still needed for fstatat. A fresh one also starts at the beginning of the directory.
      const int dup = openat(file->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR *dir = dup < 0 ? nullptr : fdopendir(dup);
      if (dir == nullptr) {
        if (dup >= 0) close(dup);
        return EFI_DEVICE_ERROR;
      }
      while (const dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") file->entries.push_back(name);
      }
      closedir(dir);
      // readdir promises no order; sorting makes the listing the same on every host and gives
      // position a fixed list to index.
      std::sort(file->entries.begin(), file->entries.end());
      file->listed = true;
    }
    // Entries that are links or special files are not on the volume: skipped.
    while (file->position < file->entries.size()) {
      struct stat st{};
      const std::string &name = file->entries[file->position];
      // An entry removed since the listing was taken fails here and is skipped too.
      if (fstatat(file->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        const EFI_STATUS status = HandOut(FileInfo(st, Utf16(name), gEsp->writable_), BufferSize, Buffer);
        // Advances only when the record was delivered, so a caller told EFI_BUFFER_TOO_SMALL gets
        // the same entry on its next try.
        if (status == EFI_SUCCESS) ++file->position;
        return status;
      }
      ++file->position;
    }
    *BufferSize = 0;  // the end of the directory
    return EFI_SUCCESS;
  }
  if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  struct stat st{};
  if (fstat(file->fd, &st) != 0) return EFI_DEVICE_ERROR;
  // Standing exactly at the end is no error: left is then 0 and the call succeeds with a size of
  // 0. Only a position beyond the end fails.
  if (file->position > UINT64(st.st_size)) return EFI_DEVICE_ERROR;
  const UINT64 left = UINT64(st.st_size) - file->position;
  // With 1000 bytes in the file, position 900 and a buffer of 512, want is 100.
  const size_t want = size_t(std::min<UINT64>(*BufferSize, left));
  size_t got = 0;
  while (got < want) {
    // pread ignores the descriptor's own offset, so position is the only cursor. It may return
    // less than asked, hence the loop.
    const ssize_t n = pread(file->fd, static_cast<uint8_t *>(Buffer) + got, want - got, off_t(file->position + got));
    if (n < 0) return EFI_DEVICE_ERROR;
    // The file became shorter after the fstat; what was read so far is returned.
    if (n == 0) break;
    got += size_t(n);
  }
  file->position += got;
  *BufferSize = got;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EspComponent::Write(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  Called("Write");
  File *file = gEsp == nullptr ? nullptr : gEsp->Find(This);
  if (file == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (!gEsp->writable_) return EFI_WRITE_PROTECTED;
  if (file->isDir) return EFI_UNSUPPORTED;
  if (!file->write) return EFI_ACCESS_DENIED;
  if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (file->position > UINT64(INT64_MAX) - *BufferSize) return EFI_VOLUME_FULL;
  size_t put = 0;
  while (put < *BufferSize) {
    // Writing at a position past the end is allowed, and the host fills the gap with zeros.
    const ssize_t n = pwrite(file->fd, static_cast<const uint8_t *>(Buffer) + put, *BufferSize - put,
                             off_t(file->position + put));
    if (n <= 0) {
      *BufferSize = put;
      // What was written before the failure counts: the caller gets that number and the position
      // moves past it.
      file->position += put;
      return errno == ENOSPC ? EFI_VOLUME_FULL : EFI_DEVICE_ERROR;
    }
    put += size_t(n);
  }
  file->position += put;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EspComponent::GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  Called("GetPosition");
  File *file = gEsp == nullptr ? nullptr : gEsp->Find(This);
  if (file == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  if (file->isDir) return EFI_UNSUPPORTED;
  *Position = file->position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EspComponent::SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  Called("SetPosition");
  File *file = gEsp == nullptr ? nullptr : gEsp->Find(This);
  if (file == nullptr) return EFI_INVALID_PARAMETER;
  if (file->isDir) {
    if (Position != 0) return EFI_UNSUPPORTED;  // only a restart of the listing
    file->position = 0;
    // Dropping the cached names makes the next Read list the directory again, so files created
    // since then appear.
    file->entries.clear();
    file->listed = false;
    return EFI_SUCCESS;
  }
  // The highest value stands for the end of the file. Other values are taken unchecked against the
  // size: past the end, Read fails and Write extends the file.
  if (Position == ~UINT64(0)) {
    struct stat st{};
    if (fstat(file->fd, &st) != 0) return EFI_DEVICE_ERROR;
    Position = UINT64(st.st_size);
  }
  file->position = Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EspComponent::GetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN *BufferSize,
                                        VOID *Buffer) {
  Called("GetInfo");
  File *file = gEsp == nullptr ? nullptr : gEsp->Find(This);
  if (file == nullptr || InformationType == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (GuidEqual(*InformationType, gEfiFileInfoGuid)) {
    struct stat st{};
    if (fstat(file->fd, &st) != 0) return EFI_DEVICE_ERROR;
    // The root has no component of its own and reports an empty name, which SetInfo accepts back.
    const std::u16string name = file->parts.empty() ? u"" : Utf16(file->parts.back());
    return HandOut(FileInfo(st, name, gEsp->writable_), BufferSize, Buffer);
  }
  if (GuidEqual(*InformationType, gEfiFileSystemInfoGuid)) {
    struct statvfs vfs{};
    if (fstatvfs(gEsp->root_, &vfs) != 0) return EFI_DEVICE_ERROR;
    // sizeof counts the label's terminator: four characters, 8 bytes.
    std::vector<uint8_t> record(SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(kVolumeLabel));
    EFI_FILE_SYSTEM_INFO info{};
    info.Size = record.size();
    info.ReadOnly = gEsp->writable_ ? FALSE : TRUE;
    info.VolumeSize = UINT64(vfs.f_blocks) * vfs.f_frsize;
    // f_bavail counts units of f_frsize, as f_blocks does. A read-only volume reports no free
    // space, since nothing can be written to it.
    info.FreeSpace = gEsp->writable_ ? UINT64(vfs.f_bavail) * vfs.f_frsize : 0;
    info.BlockSize = kBlockSize;
    std::memcpy(record.data(), &info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
    std::memcpy(record.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, kVolumeLabel, sizeof(kVolumeLabel));
    return HandOut(record, BufferSize, Buffer);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI EspComponent::SetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN BufferSize,
                                        VOID *Buffer) {
  Called("SetInfo");
  File *file = gEsp == nullptr ? nullptr : gEsp->Find(This);
  if (file == nullptr || InformationType == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (!gEsp->writable_) return EFI_WRITE_PROTECTED;
  if (!GuidEqual(*InformationType, gEfiFileInfoGuid)) return EFI_UNSUPPORTED;
  if (BufferSize < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  EFI_FILE_INFO info;
  std::memcpy(&info, Buffer, SIZE_OF_EFI_FILE_INFO);
  // The record's own Size must fit in the buffer and leave room for a terminator; otherwise the
  // subtraction below could wrap or the copy run past the buffer.
  if (info.Size > BufferSize || info.Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  // The name must stand as it is: renaming is not offered.
  const size_t chars = (info.Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16);
  std::u16string name(chars, u'\0');
  std::memcpy(name.data(), static_cast<const uint8_t *>(Buffer) + SIZE_OF_EFI_FILE_INFO, chars * sizeof(CHAR16));
  // Cuts the name at its first terminator, so padding after it does not count as a rename. c_str
  // ends the search even if the caller's name has no terminator.
  name.resize(std::char_traits<char16_t>::length(name.c_str()));
  const std::u16string current = file->parts.empty() ? u"" : Utf16(file->parts.back());
  if (name != current && !(file->parts.empty() && name == u"\\")) return EFI_ACCESS_DENIED;
  // Only a file's size is ever changed here, so a directory is done once its name has matched.
  if (file->isDir) return EFI_SUCCESS;
  if (!file->write) return EFI_ACCESS_DENIED;
  struct stat st{};
  if (fstat(file->fd, &st) != 0) return EFI_DEVICE_ERROR;
  // Growing fills with zeros. The position stays as it is: cutting 1000 bytes to 400 with the
  // position at 900 makes the next Read fail.
  if (info.FileSize != UINT64(st.st_size)) {
    if (info.FileSize > UINT64(INT64_MAX)) return EFI_VOLUME_FULL;
    if (ftruncate(file->fd, off_t(info.FileSize)) != 0) return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EspComponent::Flush(EFI_FILE_PROTOCOL *This) {
  Called("Flush");
  File *file = gEsp == nullptr ? nullptr : gEsp->Find(This);
  if (file == nullptr) return EFI_INVALID_PARAMETER;
  if (!gEsp->writable_) return EFI_WRITE_PROTECTED;
  if (!file->write) return EFI_ACCESS_DENIED;
  return file->isDir || fsync(file->fd) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The revision-2 calls (asynchronous, with a token) are not offered: the revision says 1.
EFI_STATUS EFIAPI EspComponent::OpenEx(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64,
                                       EFI_FILE_IO_TOKEN *) {
  Called("OpenEx");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI EspComponent::TokenCall(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) {
  Called("ReadEx, WriteEx or FlushEx");
  return EFI_UNSUPPORTED;
}

// Runs before the arguments are checked, so refused calls count as well. The map keeps the
// string_view itself, so member must be a string literal or live as long as the map.
void EspComponent::Called(std::string_view member) {
  if (gEsp != nullptr) ++gEsp->calls_[member];
}

}  // namespace emu

#include "emulator/board/UserFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dxe_emu {

namespace {

// The checks both ways of reading share; FALSE with *problem set.
bool Acceptable(const std::filesystem::path &file, std::string *problem) {
  namespace fs = std::filesystem;
  const std::string name = file.string();
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);  // follows links: the target is what is read
  if (ec || !fs::exists(status)) {
    *problem = name + ": cannot read the file (" + (ec ? ec.message() : "no such file") + ")";
    return false;
  }
  if (!fs::is_regular_file(status)) {
    *problem = name + ": not a regular file";
    return false;
  }
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || size > kMaxUserFileBytes) {
    *problem = ec ? name + ": cannot read the file (" + ec.message() + ")"
                  : name + ": larger than " + kMaxUserFileText + ", the most dxe-emu reads";
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadUserFile(const std::filesystem::path &file, std::string *problem) {
  const std::string name = file.string();
  if (!Acceptable(file, problem)) {
    return std::nullopt;
  }
  // Without blocking, and checked again on what was opened: the entry may have been replaced by a
  // FIFO since it was looked at, whose open or read would wait for a writer for ever.
  const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *problem = name + ": cannot read the file (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    *problem = name + ": not a regular file";
    return std::nullopt;
  }
  // Read to the end but never past the limit, in case the file grew since it was measured.
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0 && bytes.size() <= kMaxUserFileBytes)
    bytes.insert(bytes.end(), chunk, chunk + got);
  close(fd);
  if (got < 0) {
    *problem = name + ": cannot read the file (read error)";
    return std::nullopt;
  }
  if (bytes.size() > kMaxUserFileBytes) {
    *problem = name + ": larger than " + std::string(kMaxUserFileText) + ", the most dxe-emu reads";
    return std::nullopt;
  }
  return bytes;
}

MappedUserFile::~MappedUserFile() {
  if (data_ != nullptr) {
    munmap(data_, size_);
  }
}

std::unique_ptr<MappedUserFile> MapUserFile(const std::filesystem::path &file, std::string *problem) {
  const std::string name = file.string();
  if (!Acceptable(file, problem)) {
    return nullptr;
  }
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *problem = name + ": cannot read the file (" + std::strerror(errno) + ")";
    return nullptr;
  }
  // Measured again on the open file: it may have been replaced or grown since it was checked.
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    *problem = name + ": not a regular file";
    return nullptr;
  }
  if (static_cast<uintmax_t>(info.st_size) > kMaxUserFileBytes) {
    close(fd);
    *problem = name + ": larger than " + std::string(kMaxUserFileText) + ", the most dxe-emu reads";
    return nullptr;
  }
  const size_t size = static_cast<size_t>(info.st_size);
  void *data = nullptr;
  if (size != 0) {
    // Writable but private: the pages stay the page cache's until someone writes one.
    data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (data != MAP_FAILED) {
      madvise(data, size, MADV_WILLNEED);
    }
  }
  const int error = errno;
  close(fd);
  if (data == MAP_FAILED) {
    *problem = name + ": cannot read the file (" + std::strerror(error) + ")";
    return nullptr;
  }
  return std::unique_ptr<MappedUserFile>(new MappedUserFile(static_cast<uint8_t *>(data), size));
}

}  // namespace dxe_emu

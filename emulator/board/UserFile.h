// Reading a file the user named (an image, a signature database, an ACPI table, a driver image).
// Only regular files up to kMaxUserFileBytes are read: a folder, a device or a pipe, or a file
// larger than any image or table the platform takes, is refused with a message naming the file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dxe_emu {

inline constexpr uintmax_t kMaxUserFileBytes = 256ULL << 20;  // 256 MiB
// The limit as --help and the messages give it.
inline constexpr const char *kMaxUserFileText = "256 MiB";

// The file's bytes (an empty file gives an empty vector), or nothing with *problem set to a
// message that starts with the file's name.
std::optional<std::vector<uint8_t>> ReadUserFile(const std::filesystem::path &file, std::string *problem);

// A file the user named, mapped instead of read (same rules and messages as ReadUserFile): its
// pages are shared with the page cache, so a large image is not held twice. Copy-on-write, so a
// reader that writes changes only its own view; the file must not shrink while it is mapped.
class MappedUserFile {
 public:
  MappedUserFile(const MappedUserFile &) = delete;
  MappedUserFile &operator=(const MappedUserFile &) = delete;
  ~MappedUserFile();
  uint8_t *Data() const { return data_; }  // NULL for an empty file
  size_t Size() const { return size_; }

 private:
  friend std::unique_ptr<MappedUserFile> MapUserFile(const std::filesystem::path &, std::string *);
  MappedUserFile(uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t *data_;
  size_t size_;
};
std::unique_ptr<MappedUserFile> MapUserFile(const std::filesystem::path &file, std::string *problem);

}  // namespace dxe_emu

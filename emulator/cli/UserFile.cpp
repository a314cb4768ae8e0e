#include "emulator/cli/UserFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dxe_emu {

std::optional<std::vector<uint8_t>> ReadUserFile(const std::filesystem::path &file, std::string *problem) {
  namespace fs = std::filesystem;
  const std::string name = file.string();
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);  // follows links: the target is what is read
  if (ec || !fs::exists(status)) {
    *problem = name + ": cannot read the file (" + (ec ? ec.message() : "no such file") + ")";
    return std::nullopt;
  }
  if (!fs::is_regular_file(status)) {
    *problem = name + ": not a regular file";
    return std::nullopt;
  }
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || size > kMaxUserFileBytes) {
    *problem = ec ? name + ": cannot read the file (" + ec.message() + ")"
                  : name + ": larger than " + kMaxUserFileText + ", the most dxe-emu reads";
    return std::nullopt;
  }
  std::FILE *in = std::fopen(name.c_str(), "rb");
  if (in == nullptr) {
    *problem = name + ": cannot read the file (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  // Read to the end but never past the limit, in case the file grew since it was measured.
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0 && bytes.size() <= kMaxUserFileBytes)
    bytes.insert(bytes.end(), chunk, chunk + got);
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) {
    *problem = name + ": cannot read the file (read error)";
    return std::nullopt;
  }
  if (bytes.size() > kMaxUserFileBytes) {
    *problem = name + ": larger than " + std::string(kMaxUserFileText) + ", the most dxe-emu reads";
    return std::nullopt;
  }
  return bytes;
}

}  // namespace dxe_emu

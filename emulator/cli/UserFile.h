// Reading a file the user named (an image, a signature database, an ACPI table, a driver image).
// Only regular files up to kMaxUserFileBytes are read: a folder, a device or a pipe, or a file
// larger than any image or table the platform takes, is refused with a message naming the file.
#pragma once
#include <cstdint>
#include <filesystem>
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

}  // namespace dxe_emu

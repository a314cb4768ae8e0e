// Starting one driver outside a volume (`dxe-emu acpi`, `verify-image`): its .efi file found below
// --drivers, or the host-linked build; and the boot's drivers step, which dispatches from the
// driver volume (VolumeBoot.cpp).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "emulator/board/Boot.h"
#include "emulator/board/HostDrivers.h"
#include "emulator/board/UserFile.h"
#include "emulator/components/firmware-volume/DriverList.h"

namespace dxe_emu {

namespace {

bool SameNameAnyCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadDriverImage(const std::filesystem::path &dir, std::string_view name,
                                                    std::optional<std::filesystem::path> *found, std::string *problem) {
  namespace fs = std::filesystem;
  const std::string file = std::string(name) + ".efi";
  problem->clear();
  found->reset();
  // Every entry of that name whatever it is, so that a FIFO, a folder or a dangling link is
  // reported instead of passed over as if the driver had no image.
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (SameNameAnyCase(it->path().filename().string(), file)) entries.push_back(it->path());
  if (entries.empty()) return std::nullopt;
  std::sort(entries.begin(), entries.end());
  if (entries.size() > 1) {
    *problem = std::to_string(entries.size()) + " files for " + file + " below " + dir.string() + ":";
    for (size_t i = 0; i < entries.size(); ++i) *problem += (i ? ", " : " ") + entries[i].string();
    return std::nullopt;
  }
  *found = entries.front();
  std::optional<std::vector<uint8_t>> bytes = ReadUserFile(entries.front(), problem);
  if (bytes && bytes->empty()) {
    *problem = entries.front().string() + ": an empty file, not a driver image";
    bytes.reset();
  }
  return bytes;
}

std::string DriversFolderProblem(const std::filesystem::path &dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (fs::is_directory(status)) return {};
  const std::string why = status.type() == fs::file_type::not_found ? "no such folder"
                          : fs::exists(status)                      ? "not a folder"
                                                                    : ec.message();
  return "--drivers " + dir.string() + ": " + why;
}

DriverStart StartDriver(emu::ImageLoader &loader, const std::filesystem::path &driversDir, bool hostDrivers,
                        std::string_view name) {
  const std::string line(name);
  DriverStart started;
  const auto &image = started.Image;
  auto path = DriverDevicePath(name);
  auto *devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  std::optional<std::vector<uint8_t>> bytes = ReadDriverImage(driversDir, name, &started.Image, &started.Problem);
  if (!started.Problem.empty()) {
    started.FileRefused = true;
    return started;
  }
  if (hostDrivers) {
    const HostDriver *driver = FindHostDriver(name);
    if (!driver) {
      started.Problem = "not linked into dxe-emu";
      return started;
    }
    // Loaded as its file image would be, with the same path, so the security architecture
    // protocol, the image handle and the trace see no difference; only the code that runs is the
    // host build. The firmware image's bytes stand for the file when it was built, else the
    // loader's header-only driver image does.
    started.Result = loader.LoadAndStartHost(bytes ? *bytes : emu::ImageLoader::HostDriverImage(), line,
                                             driver->entry, devicePath, driver->packageList);
  } else if (!image) {
    started.Problem = "no " + line + ".efi found";
  } else {
    started.Result = loader.LoadAndStart(*bytes, image->stem().string(), devicePath);
  }
  return started;
}

void DispatchDrivers(BootContext &ctx) { DispatchFromVolume(ctx); }

std::vector<uint8_t> DriverDevicePath(std::string_view name) {
  // The file GUID is derived from the name (FNV-1a), so each driver keeps the same one.
  uint64_t hash = 0xCBF29CE484222325ULL;
  for (char c : name) hash = (hash ^ uint8_t(c)) * 0x100000001B3ULL;
  EFI_GUID file{uint32_t(hash >> 32), uint16_t(hash >> 16), uint16_t(hash), {}};
  for (int i = 0; i < 8; ++i) file.Data4[i] = uint8_t((hash * (i + 3)) >> (8 * i));
  file.Data3 = uint16_t((file.Data3 & 0x0FFF) | 0x4000);  // a version-4 style GUID

  MEDIA_FW_VOL_DEVICE_PATH fv{};
  fv.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {sizeof fv, 0}};
  fv.FvName = kPlatformFvGuid;
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH fvFile{};
  fvFile.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {sizeof fvFile, 0}};
  fvFile.FvFileName = file;
  const EFI_DEVICE_PATH_PROTOCOL end{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  std::vector<uint8_t> path(sizeof fv + sizeof fvFile + sizeof end);
  std::memcpy(path.data(), &fv, sizeof fv);
  std::memcpy(path.data() + sizeof fv, &fvFile, sizeof fvFile);
  std::memcpy(path.data() + sizeof fv + sizeof fvFile, &end, sizeof end);
  return path;
}

}  // namespace dxe_emu

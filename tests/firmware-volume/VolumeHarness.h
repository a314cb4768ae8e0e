// Volumes for the dispatcher tests: driver files made of a header-only image (the host entry
// given to the dispatcher runs in its place) or of the real firmware images.
#pragma once
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Pi/DependencyExpression.h"
#include "emulator/components/firmware-volume/Depex.h"
#include "emulator/components/firmware-volume/DriverList.h"
#include "emulator/components/firmware-volume/FfsFormat.h"
#include "emulator/loader/ImageLoader.h"

namespace fvtest {

inline EFI_GUID Guid(uint8_t n, uint32_t kind = 0xF17E0000) {
  return EFI_GUID_VALUE(kind, 0x1234, 0x4567, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, n);
}
inline EFI_GUID FileGuid(uint8_t n) { return Guid(n); }
inline EFI_GUID ProtocolGuid(uint8_t n) { return Guid(n, 0x9A070000); }

// "PUSH P1 PUSH P2 AND END": Pn is ProtocolGuid(n), Fn is FileGuid(n).
inline std::vector<uint8_t> Depex(const std::string &text) {
  std::vector<uint8_t> bytes;
  std::string error;
  depex::Compile(
      text,
      [](std::string_view name, EFI_GUID *guid) {
        if (name.size() < 2 || (name[0] != 'P' && name[0] != 'F')) return false;
        const uint8_t n = uint8_t(std::stoi(std::string(name.substr(1))));
        *guid = name[0] == 'P' ? ProtocolGuid(n) : FileGuid(n);
        return true;
      },
      &bytes, &error);
  return bytes;
}

inline std::vector<uint8_t> HostFile(uint8_t n, const std::string &depex, const std::string &name) {
  const std::u16string wide(name.begin(), name.end());
  return ffs2::BuildDriverFile(FileGuid(n), emu::ImageLoader::HostDriverImage(), Depex(depex), wide, u"1.0", 1);
}

inline std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The firmware image of a listed driver as a file with the list's name and expression.
inline std::vector<uint8_t> FirmwareFile(const std::string &name, const std::string &relativeImage) {
  for (const ffs2::VolumeDriver &d : ffs2::VolumeDrivers()) {
    if (name != d.Name) continue;
    std::vector<uint8_t> depex;
    std::string error;
    depex::Compile(d.Depex, ffs2::ResolveDepexName, &depex, &error);
    const std::u16string wide(name.begin(), name.end());
    return ffs2::BuildDriverFile(d.File, ReadFile(std::string(DXE_FIRMWARE_DIR) + "/" + relativeImage), depex, wide,
                                 ffs2::kDriverVersion, ffs2::kDriverBuildNumber);
  }
  return {};
}

// A volume BuildVolume made, given these block runs instead of its one run: the files move up
// behind the longer header, the volume is `length` bytes (erased after the files) and its header
// checksum is made right again, so that only the runs can be wrong.
inline std::vector<uint8_t> WithBlockMap(const std::vector<uint8_t> &volume,
                                         const std::vector<EFI_FV_BLOCK_MAP_ENTRY> &runs, uint64_t length) {
  constexpr size_t kOldHeader = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  const size_t headerLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) - sizeof(EFI_FV_BLOCK_MAP_ENTRY) +
                              (runs.size() + 1) * sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  std::vector<uint8_t> out(volume.begin(), volume.begin() + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap));
  for (const EFI_FV_BLOCK_MAP_ENTRY &run : runs) {
    const auto *b = reinterpret_cast<const uint8_t *>(&run);
    out.insert(out.end(), b, b + sizeof run);
  }
  out.resize(headerLength, 0);  // the terminating run
  out.insert(out.end(), volume.begin() + kOldHeader, volume.end());
  out.resize(length, 0xFF);
  EFI_FIRMWARE_VOLUME_HEADER header;
  std::memcpy(&header, out.data(), sizeof header);
  header.FvLength = length;
  header.HeaderLength = uint16_t(headerLength);
  header.Checksum = 0;
  std::memcpy(out.data(), &header, sizeof header);
  header.Checksum = uint16_t(0x10000 - ffs2::Sum16({out.data(), headerLength}));
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

// Runs whose total wraps past 2^64 to exactly 0x2000 bytes; the first alone is nearly 2^64.
inline const std::vector<EFI_FV_BLOCK_MAP_ENTRY> kWrappingBlockMap = {
    {0xFFFFFFFF, 0xFFFFFFFF}, {2, 0xFFFFFFFF}, {1, 0x2001}};

}  // namespace fvtest

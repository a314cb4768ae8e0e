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

}  // namespace fvtest

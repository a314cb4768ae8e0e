// Drivers of an engineer's own in a driver folder (dxe-make-fv --drivers, dxe-emu --drivers):
// every X.efi below the folder that is not an image of the volume's list comes with a description
// X.efi.json beside it, a JSON object of these fields:
//   "guid"   the FFS file name, 8-4-4-4-12 hexadecimal digits (required)
//   "name"   the user-interface name (default: the image's name without .efi)
//   "depex"  the dependency expression as text (DepexText.h); left out: no DXE_DEPEX section
// The image must be a PE32+ x64 DXE driver (subsystem 11 or 12). Anything that cannot be packed
// is named with its file and what is wrong, never passed over.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/components/firmware-volume/DriverList.h"

namespace ffs2 {

// Appended to an image's file name: X.efi -> X.efi.json.
inline constexpr char kDescriptionSuffix[] = ".json";
// A description is a few lines; anything larger is refused before it is parsed.
inline constexpr size_t kMaxDescriptionSize = 64 * 1024;

// Reads a file the caller's way (dxe-emu's checks of user files, say); on failure std::nullopt
// and *problem names the file and why.
using ReadFile = std::function<std::optional<std::vector<uint8_t>>(const std::filesystem::path &, std::string *problem)>;

struct UserDriverScan {
  std::vector<UserDriver> Drivers;    // in path order, ready for BuildDriverVolume
  std::vector<std::string> Problems;  // each names its file
};

// The user drivers below dir (searched recursively). Images of the list's drivers (<Name>.efi in
// any letter case) are left to the list.
UserDriverScan FindUserDrivers(const std::filesystem::path &dir, const ReadFile &read);

// A description's fields into *driver (Name, File, Depex); "" or what is wrong with it. stem is the
// image's name without .efi, the name when the description gives none.
std::string ReadDescription(std::string_view text, std::string_view stem, UserDriver *driver);

// "" for a PE32+ x64 image of a boot-service or runtime driver, else why it is not one.
std::string DriverImageProblem(std::span<const uint8_t> image);

}  // namespace ffs2

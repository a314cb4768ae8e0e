// The drivers that DxeDrivers.fv carries: the one place where each driver's FFS file name and
// dependency expression are chosen. A driver joins the volume with one entry in DriverList.cpp.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/BaseTypes.h"

namespace ffs2 {

struct VolumeDriver {
  const char *Name;   // the image is <Name>.efi; also the file's user-interface name
  EFI_GUID File;      // the FFS file name, never to change once chosen
  const char *Depex;  // dependency expression in program order (see depex::Compile)
  const char *Why;    // what the entry needs before it may run
};

// In volume order.
std::span<const VolumeDriver> VolumeDrivers();

// The first <Name>.efi below dir, the name in any letter case (in path order, so every run picks
// the same file).
std::optional<std::filesystem::path> FindDriverImage(const std::filesystem::path &dir, std::string_view name);

// A name the expressions may use: a protocol the table in DriverList.cpp knows, a driver of the
// list (for BEFORE and AFTER: its file name), or a GUID in text form.
bool ResolveDepexName(std::string_view name, EFI_GUID *guid);

// A driver of an engineer's own, packed after the list's drivers (UserDrivers.h finds them).
struct UserDriver {
  std::string Source;          // names it in problems: its image file
  std::string Name;            // the user-interface name
  EFI_GUID File{};             // the FFS file name
  std::vector<uint8_t> Depex;  // the DXE_DEPEX program; empty: the file has no DXE_DEPEX section
  std::vector<uint8_t> Image;
};

// DxeDrivers.fv from images: one FFS file per driver of the list, in list order, for each driver
// whose image `imageOf` gives (std::nullopt: the driver is left out), then one per user driver in
// the order given. A user driver may take neither the GUID nor the name (in any letter case) of a
// driver of the list or of another user driver. The same images give the same bytes. dxe-make-fv
// and dxe-emu make the volume with this one function.
struct DriverVolumeBuild {
  std::vector<uint8_t> Volume;    // empty when Error is set
  std::vector<std::string> Held;  // the drivers in it, in volume order
  std::vector<std::string> Left;  // the drivers left out
  std::string Error;              // an expression of the list that does not compile, an image too large,
                                  // a user driver's GUID or name taken
};
DriverVolumeBuild BuildDriverVolume(const std::function<std::optional<std::vector<uint8_t>>(const VolumeDriver &)> &imageOf,
                                    std::span<const UserDriver> userDrivers = {});

// Whether two driver names are the same but for letter case (image names are matched so too).
bool SameDriverName(std::string_view a, std::string_view b);

// The version section of every file of the volume.
inline constexpr char16_t kDriverVersion[] = u"1.0";
inline constexpr uint16_t kDriverBuildNumber = 1;

}  // namespace ffs2

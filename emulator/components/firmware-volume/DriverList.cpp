#include "emulator/components/firmware-volume/DriverList.h"

#include "emulator/components/firmware-volume/Depex.h"
#include "emulator/components/firmware-volume/FfsFormat.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "Guid/PlatformGuids.h"
#include "Protocol/AcpiSdt.h"
#include "Protocol/AcpiTable.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiString.h"
#include "Protocol/NvmExpressPassThru.h"
#include "Protocol/Pcd.h"
#include "Protocol/Security2Arch.h"
#include "Protocol/SecurityArch.h"

namespace ffs2 {
namespace {

// A text that depex::Compile refuses stops the whole build when its entry is reached, even if the
// caller has no image for that driver.
constexpr VolumeDriver kDrivers[] = {
    {"ImageSecurityDxe", EFI_GUID_VALUE(0x7E7C8ABA, 0x0A37, 0x4E0E, 0x8F, 0xD7, 0x27, 0x49, 0xD2, 0xDC, 0x44, 0x19),
     "TRUE END",
     "its entry takes the HOB list from the configuration table and only registers notifications and installs its "
     "own protocols; everything else it uses is reached later, at call or notification time"},
    {"AcpiTableDxe", EFI_GUID_VALUE(0xD8DB1795, 0x3498, 0x4A5D, 0xA0, 0x43, 0x4C, 0x02, 0xCE, 0x4C, 0x8C, 0x62),
     "PUSH PCD_PROTOCOL END",
     "its entry builds the RSDT and XSDT, whose OEM table ID, OEM revision, creator ID and OEM ID come from the PCD "
     "protocol"},
    {"StorageHealthDxe", EFI_GUID_VALUE(0x4EA8AA44, 0xB5A4, 0x4B55, 0x85, 0x2D, 0xB3, 0x6F, 0x64, 0x46, 0x62, 0xFB),
     "PUSH EFI_HII_DATABASE_PROTOCOL PUSH EFI_HII_STRING_PROTOCOL AND END",
     "its entry registers its string package through the HII database protocol and fails without it, and the HII "
     "string protocol the kit locates just before the entry is kept for the warning texts, never looked up again"},
    {"ThunderboltPlatformDxe",
     EFI_GUID_VALUE(0xD6207C9A, 0xBC1B, 0x47CA, 0xAB, 0x3F, 0xD2, 0x72, 0x10, 0x15, 0xB6, 0xBF),
     "PUSH THUNDERBOLT_POLICY_PROTOCOL PUSH PCD_PROTOCOL AND END",
     "its entry copies Setup into the policy block and, finding no THUNDERBOLT_POLICY_PROTOCOL, skips the security "
     "level and the boot-device check for good; the NVS area it fills there takes a byte from the PCD protocol"},
    {"NvmeFeatureDxe", EFI_GUID_VALUE(0x25697653, 0x164E, 0x4599, 0xBE, 0x1E, 0x86, 0x67, 0xB0, 0x75, 0x03, 0x2E),
     "TRUE END",
     "its entry only creates its event and registers it for EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL; the PCD values, "
     "Setup and each controller's protocols are read in the notification, as each controller appears"},
};

// Protocols an expression may name.
struct DepexName {
  const char *Name;
  EFI_GUID Guid;
};
// A protocol has to be listed here before a Depex text can use its name; without an entry only its
// GUID text resolves.
constexpr DepexName kNames[] = {
    {"PCD_PROTOCOL", PCD_PROTOCOL_GUID},
    {"EFI_ACPI_TABLE_PROTOCOL", EFI_ACPI_TABLE_PROTOCOL_GUID},
    {"EFI_ACPI_SDT_PROTOCOL", EFI_ACPI_SDT_PROTOCOL_GUID},
    {"EFI_HII_DATABASE_PROTOCOL", EFI_HII_DATABASE_PROTOCOL_GUID},
    {"EFI_HII_STRING_PROTOCOL", EFI_HII_STRING_PROTOCOL_GUID},
    {"EFI_SECURITY_ARCH_PROTOCOL", EFI_SECURITY_ARCH_PROTOCOL_GUID},
    {"EFI_SECURITY2_ARCH_PROTOCOL", EFI_SECURITY2_ARCH_PROTOCOL_GUID},
    {"THUNDERBOLT_POLICY_PROTOCOL", THUNDERBOLT_POLICY_PROTOCOL_GUID},
    {"EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL", EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID},
};

}  // namespace

std::span<const VolumeDriver> VolumeDrivers() { return kDrivers; }

// Tries the protocol names, then the driver names, then GUID text, so a protocol wins over a
// driver of the same name. Names must match exactly, case included. When nothing matches it
// returns false and leaves *guid alone.
bool ResolveDepexName(std::string_view name, EFI_GUID *guid) {
  for (const DepexName &n : kNames)
    if (name == n.Name) return *guid = n.Guid, true;
  for (const VolumeDriver &d : kDrivers)
    if (name == d.Name) return *guid = d.File, true;
  return ParseGuidText(name, guid);
}

std::optional<std::filesystem::path> FindDriverImage(const std::filesystem::path &dir, std::string_view name) {
  namespace fs = std::filesystem;
  const std::string file = std::string(name) + ".efi";
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && SameDriverName(it->path().filename().string(), file)) found.push_back(it->path());
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end());  // the same choice on every run
  return found.front();
}

bool SameDriverName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

// Why a user driver cannot join the volume beside the list and the user drivers before it, or "".
std::string TakenBy(std::span<const UserDriver> users, size_t index) {
  const UserDriver &u = users[index];
  const std::string guid = GuidText(u.File);
  for (const VolumeDriver &d : kDrivers) {
    if (std::memcmp(&u.File, &d.File, sizeof u.File) == 0)
      return u.Source + ": GUID " + guid + " is the file name of " + d.Name + ", a driver of the volume's list";
    if (SameDriverName(u.Name, d.Name))
      return u.Source + ": the name " + u.Name + " is taken by " + d.Name + ", a driver of the volume's list";
  }
  for (size_t j = 0; j < index; ++j) {
    if (std::memcmp(&u.File, &users[j].File, sizeof u.File) == 0)
      return u.Source + ": GUID " + guid + " is also the file name of " + users[j].Name + " (" + users[j].Source + ")";
    if (SameDriverName(u.Name, users[j].Name))
      return u.Source + ": the name " + u.Name + " is also the name of " + users[j].Source;
  }
  return {};
}

}  // namespace

DriverVolumeBuild BuildDriverVolume(const std::function<std::optional<std::vector<uint8_t>>(const VolumeDriver &)> &imageOf,
                                    std::span<const UserDriver> userDrivers) {
  DriverVolumeBuild out;
  for (size_t i = 0; i < userDrivers.size(); ++i)
    if (std::string taken = TakenBy(userDrivers, i); !taken.empty()) {
      out.Error = std::move(taken);
      return out;
    }
  std::vector<std::vector<uint8_t>> files;
  for (const VolumeDriver &d : kDrivers) {
    std::vector<uint8_t> depex;
    std::string error;
    if (!depex::Compile(d.Depex, ResolveDepexName, &depex, &error)) {
      out.Error = std::string(d.Name) + ": dependency expression \"" + d.Depex + "\": " + error;
      return out;
    }
    const std::optional<std::vector<uint8_t>> image = imageOf(d);
    if (!image) {
      out.Left.push_back(d.Name);
      continue;
    }
    const std::string name = d.Name;
    std::vector<uint8_t> file =
        BuildDriverFile(d.File, *image, depex, std::u16string(name.begin(), name.end()), kDriverVersion, kDriverBuildNumber);
    if (file.empty()) {
      out.Error = name + ": the image is too large for an FFS2 file";
      return out;
    }
    files.push_back(std::move(file));
    out.Held.push_back(name);
  }
  for (const UserDriver &u : userDrivers) {
    std::vector<uint8_t> file =
        BuildDriverFile(u.File, u.Image, u.Depex, std::u16string(u.Name.begin(), u.Name.end()), kDriverVersion, kDriverBuildNumber);
    if (file.empty()) {
      out.Error = u.Source + ": the image is too large for an FFS2 file";
      return out;
    }
    files.push_back(std::move(file));
    out.Held.push_back(u.Name);
  }
  out.Volume = BuildVolume(files);
  return out;
}

}  // namespace ffs2

#include "emulator/board/Resources.h"

#include <system_error>

namespace dxe_emu {

namespace {

// The marker the install puts into PREFIX/share/dxe-emu, so that a folder of that name which
// happens to lie beside a build-tree dxe-emu is not taken for an install.
constexpr const char *kInstallMarker = "dxe-emu-install";

std::filesystem::path FindShare() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const std::filesystem::path share = exe.parent_path().parent_path() / "share" / "dxe-emu";
  return std::filesystem::is_regular_file(share / kInstallMarker, ec) ? share : std::filesystem::path();
}

std::filesystem::path Pick(const char *installed, const char *built) {
  const std::filesystem::path share = InstalledShareDir();
  return share.empty() ? std::filesystem::path(built) : share / installed;
}

}  // namespace

std::filesystem::path InstalledShareDir() {
  static const std::filesystem::path share = FindShare();
  return share;
}

std::filesystem::path FirmwareImagesDir() { return Pick("drivers", DXE_FIRMWARE_DIR); }
std::filesystem::path DriverVolumeFile() { return Pick("DxeDrivers.fv", DXE_DRIVERS_FV); }
std::filesystem::path ExamplesDir() { return Pick("examples", DXE_EXAMPLES_DIR); }
std::filesystem::path SignedFixturesDir() { return Pick("signed-fixtures", DXE_ISV_FIXTURE_DIR); }
std::filesystem::path AcpiFixturesDir() { return Pick("acpi-fixtures", DXE_ACPI_FIXTURE_DIR); }
std::filesystem::path DiskFixturesDir() { return Pick("disk-fixtures", DXE_DISK_FIXTURE_DIR); }

}  // namespace dxe_emu

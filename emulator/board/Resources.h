// Where dxe-emu finds what the build made for it: beside an installed dxe-emu
// (PREFIX/bin/dxe-emu finds PREFIX/share/dxe-emu), else in the build tree it was built in.
#pragma once
#include <filesystem>

namespace dxe_emu {

std::filesystem::path FirmwareImagesDir();   // the driver images (searched recursively)
std::filesystem::path DriverVolumeFile();    // DxeDrivers.fv
std::filesystem::path ExamplesDir();         // the platform files the built-in platforms come from
std::filesystem::path SignedFixturesDir();   // {signed-fixtures}: certificates and signed images
std::filesystem::path AcpiFixturesDir();     // {acpi-fixtures}: the compiled example tables
std::filesystem::path DiskFixturesDir();     // {disk-fixtures}: the default platform's disk image
// The installed share folder in use, empty when running from the build tree.
std::filesystem::path InstalledShareDir();

}  // namespace dxe_emu

// dxe-make-fv: builds DxeDrivers.fv from the drivers' firmware images, one FFS file per driver of
// the driver list whose image exists, in list order. The same images give the same bytes.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "emulator/components/firmware-volume/Depex.h"
#include "emulator/components/firmware-volume/DriverList.h"
#include "emulator/components/firmware-volume/FfsFormat.h"

namespace fs = std::filesystem;

namespace {

std::optional<std::vector<uint8_t>> Read(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::u16string Wide(const std::string &text) { return {text.begin(), text.end()}; }

int Usage() {
  std::cerr << "usage: dxe-make-fv --drivers DIR --out FILE\n"
               "  one FFS file per driver of the volume's driver list whose <Name>.efi lies below DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path drivers, out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--drivers" && i + 1 < args.size()) drivers = args[++i];
    else if (args[i] == "--out" && i + 1 < args.size()) out = args[++i];
    else return Usage();
  }
  if (drivers.empty() || out.empty()) return Usage();

  std::vector<std::vector<uint8_t>> files;
  std::string held, missing;
  for (const ffs2::VolumeDriver &d : ffs2::VolumeDrivers()) {
    std::vector<uint8_t> depex;
    std::string error;
    if (!depex::Compile(d.Depex, ffs2::ResolveDepexName, &depex, &error)) {
      std::cerr << "dxe-make-fv: " << d.Name << ": dependency expression \"" << d.Depex << "\": " << error << "\n";
      return 1;
    }
    const auto image = ffs2::FindDriverImage(drivers, d.Name);
    if (!image) {
      missing += std::string(missing.empty() ? "" : ", ") + d.Name;
      continue;
    }
    const auto bytes = Read(*image);
    if (!bytes) {
      std::cerr << "dxe-make-fv: cannot read " << image->string() << "\n";
      return 1;
    }
    std::vector<uint8_t> file = ffs2::BuildDriverFile(d.File, *bytes, depex, Wide(d.Name), ffs2::kDriverVersion,
                                                     ffs2::kDriverBuildNumber);
    if (file.empty()) {
      std::cerr << "dxe-make-fv: " << image->string() << " is too large for an FFS2 file\n";
      return 1;
    }
    files.push_back(std::move(file));
    held += std::string(held.empty() ? "" : ", ") + d.Name;
  }
  const std::vector<uint8_t> volume = ffs2::BuildVolume(files);
  // An unchanged volume keeps its file (and time stamp).
  if (const auto old = Read(out); !old || *old != volume) {
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char *>(volume.data()), std::streamsize(volume.size()));
    if (!o) {
      std::cerr << "dxe-make-fv: cannot write " << out.string() << "\n";
      return 1;
    }
  }
  std::cout << "dxe-make-fv: " << out.filename().string() << ": " << files.size() << " files (" << held << ")"
            << (missing.empty() ? "" : "; no image of " + missing) << "\n";
  return 0;
}

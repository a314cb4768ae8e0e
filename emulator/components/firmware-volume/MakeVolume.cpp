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

#include "emulator/components/firmware-volume/DriverList.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives nullopt while an empty file gives an engaged, empty vector;
// main relies on that difference both for images and for the old volume.
std::optional<std::vector<uint8_t>> Read(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Wrong usage exits with 2, so a build script can tell it from a failed build, which exits with 1.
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
    // The value is consumed by the extra ++i. An option in last place has no value and falls
    // through to Usage: with "--drivers a --out", i is 2 and i + 1 is not below 3.
    if (args[i] == "--drivers" && i + 1 < args.size()) drivers = args[++i];
    else if (args[i] == "--out" && i + 1 < args.size()) out = args[++i];
    else return Usage();
  }
  if (drivers.empty() || out.empty()) return Usage();

  // The callback can answer only with bytes or nothing, so a missing image and an unreadable one
  // look alike to the builder. The first unreadable path is kept here and tested before the
  // build's own error.
  std::string unreadable;
  const ffs2::DriverVolumeBuild built = ffs2::BuildDriverVolume([&](const ffs2::VolumeDriver &d) {
    std::optional<std::vector<uint8_t>> bytes;
    if (const auto image = ffs2::FindDriverImage(drivers, d.Name); image && !(bytes = Read(*image)) && unreadable.empty())
      unreadable = image->string();
    return bytes;
  });
  if (!unreadable.empty()) {
    std::cerr << "dxe-make-fv: cannot read " << unreadable << "\n";
    return 1;
  }
  if (!built.Error.empty()) {
    std::cerr << "dxe-make-fv: " << built.Error << "\n";
    return 1;
  }
  const std::vector<uint8_t> &volume = built.Volume;
  auto joined = [](const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
  };
  // An unchanged volume keeps its file (and time stamp).
  if (const auto old = Read(out); !old || *old != volume) {
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char *>(volume.data()), std::streamsize(volume.size()));
    // Also catches a file that could not be opened, since the stream is then already in a failed
    // state and the write did nothing.
    if (!o) {
      std::cerr << "dxe-make-fv: cannot write " << out.string() << "\n";
      return 1;
    }
  }
  std::cout << "dxe-make-fv: " << out.filename().string() << ": " << built.Held.size() << " files ("
            << joined(built.Held) << ")" << (built.Left.empty() ? "" : "; no image of " + joined(built.Left)) << "\n";
  return 0;
}

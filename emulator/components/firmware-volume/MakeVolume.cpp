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

#include "emulator/cli/CommandLine.h"
#include "emulator/components/firmware-volume/DriverList.h"

namespace fs = std::filesystem;

namespace {

std::optional<std::vector<uint8_t>> Read(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

constexpr const char kHelp[] =
    "usage: dxe-make-fv --drivers DIR --out FILE [-q] [-v]\n"
    "  one FFS file per driver of the volume's driver list whose <Name>.efi lies below DIR\n"
    "  --drivers DIR    where the driver images are searched (recursively)\n"
    "  --out FILE       the volume written (left alone when its bytes would not change)\n"
    "  -q, --quiet      no summary on standard output\n"
    "  -v, --verbose    name each image taken, on standard error\n"
    "  -h, --help       this help; --version: the version\n"
    "exit status: 0 written, 2 bad usage or an image that cannot be read or packed, or FILE not written\n";

int Usage(const std::string &mistake) {
  std::cerr << "dxe-make-fv: " << mistake << " (see dxe-make-fv --help)\n";
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  namespace cli = dxe_emu::cli;
  static constexpr cli::OptionDef kOptions[] = {
      {"drivers", cli::Arg::One}, {"out", cli::Arg::One}, {"version", cli::Arg::None}};
  cli::Parsed parsed;
  if (std::string mistake = cli::Parse({argv + 1, argv + argc}, cli::WithCommonOptions(kOptions), &parsed);
      !mistake.empty())
    return Usage(mistake);
  if (parsed.Has("help")) {
    std::cout << kHelp;
    return 0;
  }
  if (parsed.Has("version")) {
    std::cout << "dxe-make-fv " DXE_VERSION "\n";
    return 0;
  }
  if (!parsed.operands.empty()) return Usage("unexpected argument " + parsed.operands[0]);
  if (!parsed.Has("drivers")) return Usage("--drivers DIR is needed");
  if (!parsed.Has("out")) return Usage("--out FILE is needed");
  const fs::path drivers = parsed.Last("drivers")->values[0], out = parsed.Last("out")->values[0];
  std::ostream &report = parsed.Has("quiet") ? cli::NullStream() : std::cout;

  std::string unreadable;
  const ffs2::DriverVolumeBuild built = ffs2::BuildDriverVolume([&](const ffs2::VolumeDriver &d) {
    std::optional<std::vector<uint8_t>> bytes;
    const auto image = ffs2::FindDriverImage(drivers, d.Name);
    if (image && parsed.Has("verbose")) std::cerr << "dxe-make-fv: " << d.Name << ": " << image->string() << "\n";
    if (image && !(bytes = Read(*image)) && unreadable.empty()) unreadable = image->string();
    return bytes;
  });
  if (!unreadable.empty()) {
    std::cerr << "dxe-make-fv: cannot read " << unreadable << "\n";
    return 2;
  }
  if (!built.Error.empty()) {
    std::cerr << "dxe-make-fv: " << built.Error << "\n";
    return 2;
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
    if (!o) {
      std::cerr << "dxe-make-fv: cannot write " << out.string() << "\n";
      return 2;
    }
  }
  report << "dxe-make-fv: " << out.filename().string() << ": " << built.Held.size() << " files ("
            << joined(built.Held) << ")" << (built.Left.empty() ? "" : "; no image of " + joined(built.Left)) << "\n";
  return 0;
}

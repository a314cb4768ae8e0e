// dxe-make-fv: builds DxeDrivers.fv from the drivers' firmware images, one FFS file per driver of
// the driver list whose image exists, in list order, then one per driver of the user's own that a
// description beside its image names (UserDrivers.h). The same images give the same bytes.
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
#include "emulator/components/firmware-volume/UserDrivers.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives nullopt while an empty file gives an engaged, empty vector;
// main relies on that difference both for images and for the old volume.
std::optional<std::vector<uint8_t>> Read(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A user driver's image or description: a regular file that can be read.
std::optional<std::vector<uint8_t>> ReadUserFile(const fs::path &file, std::string *problem) {
  std::error_code ec;
  std::optional<std::vector<uint8_t>> bytes;
  if (!fs::is_regular_file(file, ec))
    *problem = file.string() + ": not a regular file";
  else if (!(bytes = Read(file)))
    *problem = "cannot read " + file.string();
  return bytes;
}

constexpr const char kHelp[] =
    "usage: dxe-make-fv --drivers DIR --out FILE [-q] [-v]\n"
    "  one FFS file per driver of the volume's driver list whose <Name>.efi lies below DIR, then one\n"
    "  per other X.efi below DIR, each described by X.efi.json beside it:\n"
    "    {\"guid\": \"8-4-4-4-12 hex digits\", \"name\": \"X\", \"depex\": \"TEXT\"}\n"
    "  (name: default X; depex: TRUE, FALSE, protocol GUIDs or names, AND, OR, NOT, ( ), or alone\n"
    "  BEFORE GUID / AFTER GUID, SOR first; left out: no DXE_DEPEX section)\n"
    "  --drivers DIR    where the driver images are searched (recursively)\n"
    "  --out FILE       the volume written (left alone when its bytes would not change)\n"
    "  -q, --quiet      no summary on standard output\n"
    "  -v, --verbose    name each image taken, on standard error\n"
    "  -h, --help       this help; --version: the version\n"
    "exit status: 0 written, 2 bad usage, an image or description that cannot be read or packed (each\n"
    "  named: an .efi without its description, not a PE32+ DXE driver, a malformed GUID, a GUID or\n"
    "  name taken twice, a depex that does not parse), or FILE not written\n";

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
  // A folder that is not there is a mistake, not a folder without drivers.
  if (std::error_code ec; !fs::is_directory(drivers, ec)) {
    std::cerr << "dxe-make-fv: --drivers " << drivers.string() << ": "
              << (fs::exists(drivers, ec) ? "not a folder" : "no such folder") << "\n";
    return 2;
  }

  const ffs2::UserDriverScan users = ffs2::FindUserDrivers(drivers, ReadUserFile);
  if (!users.Problems.empty()) {
    for (const std::string &p : users.Problems) std::cerr << "dxe-make-fv: " << p << "\n";
    return 2;
  }
  if (parsed.Has("verbose"))
    for (const ffs2::UserDriver &u : users.Drivers) std::cerr << "dxe-make-fv: " << u.Name << ": " << u.Source << "\n";
  std::string unreadable;
  const ffs2::DriverVolumeBuild built = ffs2::BuildDriverVolume([&](const ffs2::VolumeDriver &d) {
    std::optional<std::vector<uint8_t>> bytes;
    const auto image = ffs2::FindDriverImage(drivers, d.Name);
    if (image && parsed.Has("verbose")) std::cerr << "dxe-make-fv: " << d.Name << ": " << image->string() << "\n";
    if (image && !(bytes = Read(*image)) && unreadable.empty()) unreadable = image->string();
    return bytes;
  }, users.Drivers);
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

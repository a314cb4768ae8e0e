// `dxe-emu acpi`: its options, then the table driver on a platform of its own (board/AcpiPlatform).
#include "emulator/cli/Commands.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "emulator/board/AcpiPlatform.h"
#include "emulator/board/Boot.h"
#include "emulator/board/PlatformDescription.h"
#include "emulator/board/Resources.h"
#include "emulator/board/UserFile.h"
#include "emulator/cli/CommandLine.h"
#include "emulator/report/BootOutputs.h"

namespace dxe_emu {

const char kAcpiHelp[] =
    "\nacpi options:\n"
    "  --install FILE...  install these ACPI table files through the driver, in order (without it:\n"
    "                     the built-in platform's tables, as boot publishes them)\n"
    "  --find PATH        resolve an ASL path from the root of each DSDT and SSDT (repeatable)\n"
    "  --dump FILE        write the published tables in the ACPI dump text format\n"
    "  --drivers DIR      load AcpiTableDxe.efi from below DIR (searched recursively; default: the\n"
    "                     firmware build)\n"
    "  --host-drivers     run the AcpiTableDxe linked into dxe-emu instead of its image's code\n";

int RunAcpiCommand(const std::vector<std::string> &args, std::ostream &stdOut, std::ostream &err) {
  static constexpr cli::OptionDef kOptions[] = {
      {"install", cli::Arg::Many}, {"find", cli::Arg::One},          {"dump", cli::Arg::One},
      {"drivers", cli::Arg::One},  {"host-drivers", cli::Arg::None},
  };
  cli::Parsed parsed;
  std::string mistake = cli::Parse(args, cli::WithCommonOptions(kOptions), &parsed);
  if (mistake.empty() && !parsed.operands.empty()) mistake = "unexpected argument " + parsed.operands[0];
  if (mistake.empty() && parsed.sawDashDash) mistake = "takes no arguments after --";
  if (!mistake.empty()) {
    err << "dxe-emu acpi: " << mistake << " (see dxe-emu help acpi)\n";
    return 2;
  }
  std::ostream &out = parsed.Has("quiet") ? cli::NullStream() : stdOut;
  std::vector<std::string> installs, finds;
  std::string dump;
  std::filesystem::path driversDir = FirmwareImagesDir();
  bool hostDrivers = false;
  for (const cli::Option &o : parsed.options) {
    if (o.name == "install") {
      installs.insert(installs.end(), o.values.begin(), o.values.end());
    } else if (o.name == "find") {
      finds.push_back(o.values[0]);
    } else if (o.name == "dump") {
      dump = o.values[0];
    } else if (o.name == "drivers") {
      driversDir = o.values[0];
      if (const std::string problem = DriversFolderProblem(driversDir); !problem.empty()) {
        err << "dxe-emu acpi: " << problem << "\n";
        return 2;
      }
    } else if (o.name == "host-drivers") {
      hostDrivers = true;
    }
  }
  if (parsed.Has("verbose"))
    err << "dxe-emu acpi: AcpiTableDxe " << (hostDrivers ? "linked into dxe-emu" : "from below " + driversDir.string())
        << "; tables: " << (installs.empty() ? "the built-in platform's" : std::to_string(installs.size()) + " given")
        << "\n";

  // A file that cannot be read, or a dump that cannot be written, is a bad argument, found before
  // anything runs.
  if (std::string problem; !dump.empty() && !CheckOutputFile(dump, &problem)) {
    err << "dxe-emu acpi: " << problem << "\n";
    return 2;
  }
  std::vector<std::vector<uint8_t>> tables;
  for (const std::string &file : installs) {
    std::string problem;
    std::optional<std::vector<uint8_t>> bytes = ReadUserFile(file, &problem);
    if (!bytes) {
      err << "dxe-emu acpi: " << problem << "\n";
      return 2;
    }
    tables.push_back(std::move(*bytes));
  }

  int status = 0;
  std::string problem;
  const std::unique_ptr<AcpiWorkbench> bench = AcpiWorkbench::Start(driversDir, hostDrivers, &problem, &status);
  if (!bench) {
    err << "dxe-emu acpi: " << problem << "\n";
    return status;
  }
  int result = 0;
  for (size_t i = 0; i < installs.size(); ++i) {
    std::string line = bench->Install(std::move(tables[i]), installs[i]);
    if (line.find("EFI_SUCCESS") == std::string::npos) result = 1;
    out << "install " << line << "\n";
  }
  // With no tables of the user's, --find and --dump look at the built-in platform's, as boot
  // publishes them.
  if (installs.empty()) {
    for (const std::filesystem::path &file : DefaultPlatform().acpiTables) {
      std::string line = bench->InstallFile(file, file.filename().string());
      if (line.find("EFI_SUCCESS") == std::string::npos) result = 1;
      out << "install (built in) " << line << "\n";
    }
  }
  // A path that is not there is an answer of "no" (status 1), as a denied image is.
  for (const std::string &path : finds) {
    const std::string line = bench->Find(path);
    if (line.find(" opcode 0x") == std::string::npos) result = 1;
    out << line << "\n";
  }
  if (!dump.empty() && !bench->Dump(dump, &problem)) {
    err << "dxe-emu acpi: " << problem << "\n";
    return 2;
  }
  return result;
}

}  // namespace dxe_emu

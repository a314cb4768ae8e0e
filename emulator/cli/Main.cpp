// dxe-emu: the emulated DXE platform on the command line.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "emulator/cli/AcpiPlatform.h"
#include "emulator/cli/Resources.h"
#include "emulator/cli/Boot.h"
#include "emulator/cli/CommandLine.h"
#include "emulator/cli/PlatformDescription.h"
#include "emulator/cli/RunApp.h"
#include "emulator/cli/SecureBootPlatform.h"
#include "emulator/cli/ThunderboltPlatform.h"
#include "emulator/cli/UserFile.h"
#include "emulator/cli/VerifyImage.h"
#include "emulator/loader/Trap.h"

namespace {

// Declared ahead because kCommands needs the addresses of Help and Boot, while Help itself walks
// kCommands.
int Help(const std::vector<std::string> &);
int Boot(const std::vector<std::string> &args);
int Acpi(const std::vector<std::string> &args) { return dxe_emu::RunAcpiCommand(args, std::cout, std::cerr); }
int VerifyImage(const std::vector<std::string> &args) { return dxe_emu::RunVerifyImage(args, std::cout, std::cerr); }
int Run(const std::vector<std::string> &args) { return dxe_emu::RunApplication(args, std::cout, std::cerr); }

// One row of the command table. `run` receives the words after the command's name, and its result
// becomes the exit status of the process.
struct Command {
  const char *name;
  const char *summary;
  int (*run)(const std::vector<std::string> &args);
  void (*help)();  // prints the command's options for --help (NULL: none)
};

void BootHelp();
void AcpiHelp();
void VerifyImageHelp();
void RunHelp();

// Subcommands; a new one is a line here and a function.
constexpr Command kCommands[] = {
    {"boot", "run an emulated platform boot and print a report of it", Boot, BootHelp},
    {"acpi", "install ACPI tables through AcpiTableDxe, resolve paths, dump the published tables", Acpi, AcpiHelp},
    {"verify-image", "would this image load under these db, dbx and dbt? and why", VerifyImage, VerifyImageHelp},
    {"run", "start a UEFI application after End of DXE, its console on standard output", Run, RunHelp},
    {"help", "show this help", Help, nullptr},
};

constexpr const char kBootHelp[] =
    "\nboot options:\n"
    "  --fv FILE        dispatch the drivers from this firmware volume by their dependency\n"
    "                   expressions (default: the DxeDrivers.fv of the build, or of the install\n"
    "                   dxe-emu belongs to)\n"
    "  --drivers DIR    make the volume from the driver images <Name>.efi below DIR (searched\n"
    "                   recursively, in any letter case; one entry per driver) as the build makes\n"
    "                   DxeDrivers.fv, and dispatch from it\n"
    "  --host-drivers   run the drivers linked into dxe-emu for the volume's files instead of\n"
    "                   their images' code (loaded from the same files)\n"
    "  --trace          append the whole trace to the report\n"
    "  --trace FILE     write every trace entry to FILE as JSON lines (sequence, time_ns, kind,\n"
    "                   driver, details), the report unchanged\n"
    "  --report FORMAT  text (the default) or json: the same report as one JSON document\n"
    "  --platform FILE  boot the platform this JSON file describes (docs/platform.md); paths in\n"
    "                   it are relative to the file\n"
    "  --scenario NAME  boot the built-in examples/NAME.json: default, or late-external-image\n"
    "                   (an external image loaded between End of DXE and SMM ready-to-lock:\n"
    "                   status code and halt), or thunderbolt-timeout (port 0 controller never\n"
    "                   done, port 1 unreachable), or no-console (no console input: the storage\n"
    "                   warnings wait for the health-check trigger)\n"
    "  --acpi FILE...   install these ACPI table files (in order) instead of the built-in set\n"
    "  --acpi-dump FILE write every table published at the end of the boot (acpi --dump format)\n"
    "  --fail-allocation N   fail the N-th allocation the drivers ask for (pool or pages, counted\n"
    "                   from the start of the boot) and say which it was and whose; 0 only counts\n"
    "  --tpm-log FILE   write every measurement of the boot as a crypto-agile TCG PC client event\n"
    "                   log (the platform's PCR banks), as tpm2_eventlog reads it\n"
    "  --tpm-state DIR  keep the TPM's NV state in the folder DIR between boots (a new TPM is\n"
    "                   made there the first time; without it the state lives in memory only)\n"
    "  --tpm swtpm:port=P[,host=H][,ctrl=Q]   the platform's TPM is the swtpm running there\n"
    "                   (socket interface: data port P, control port Q, default P+1, host\n"
    "                   127.0.0.1); it keeps running after the boot with the boot's PCRs\n"
    "  --pcrs           list the final PCRs 0-23 of every active bank, read back from the TPM\n"
    "  --timeline FILE  write the boot as Chrome trace events (virtual time): one track per driver\n"
    "                   image (entry, notifications, protocol calls into it, Stall and PM-timer\n"
    "                   waits) and one for the platform's steps\n";

constexpr const char kAcpiHelp[] =
    "\nacpi options:\n"
    "  --install FILE...  install these ACPI table files through the driver, in order (without it:\n"
    "                     the built-in platform's tables, as boot publishes them)\n"
    "  --find PATH        resolve an ASL path from the root of each DSDT and SSDT (repeatable)\n"
    "  --dump FILE        write the published tables in the ACPI dump text format\n"
    "  --drivers DIR      load AcpiTableDxe.efi from below DIR (searched recursively; default: the\n"
    "                     firmware build)\n"
    "  --host-drivers     run the AcpiTableDxe linked into dxe-emu instead of its image's code\n";

void BootHelp() { std::cout << kBootHelp; }
void AcpiHelp() { std::cout << kAcpiHelp; }
void VerifyImageHelp() { std::cout << dxe_emu::kVerifyImageHelp; }
void RunHelp() { std::cout << dxe_emu::kRunHelp; }

void FilesHelp() {
  std::cout << "\nfiles: every file dxe-emu reads (the image, db/dbx/dbt files, ACPI table files, the driver\n"
               "  images below --drivers) must be a regular file of at most "
            << dxe_emu::kMaxUserFileText
            << "; a folder, a device, a pipe or a\n"
               "  larger file is refused with exit status 2 and a message naming it; so are an empty driver\n"
               "  image and two images of one driver below --drivers\n";
}

int Help(const std::vector<std::string> &) {
  std::cout << "usage: dxe-emu <command> [options]\n       dxe-emu help <command>\n       dxe-emu --version\n\ncommands:\n";
  for (const Command &c : kCommands)
    std::cout << "  " << c.name << std::string(std::strlen(c.name) >= 8 ? 1 : 8 - std::strlen(c.name), ' ') << c.summary << "\n";
  std::cout << kBootHelp << kAcpiHelp << dxe_emu::kVerifyImageHelp << dxe_emu::kRunHelp;
  FilesHelp();
  return 0;
}

// Options every command has; long options take --opt=value as well as --opt value, and a unique
// prefix of their name.
constexpr const char kCommonHelp[] =
    "\ncommon options:\n"
    "  -h, --help       this help\n"
    "  -q, --quiet      nothing on standard output (the exit status and errors only)\n"
    "  -v, --verbose    say on standard error what is read and where the drivers come from\n";

// `dxe-emu <command> --help`: that command's part of the help.
int CommandHelp(const Command &c) {
  std::cout << "usage: dxe-emu " << c.name << " [options]: " << c.summary << "\n";
  if (c.help) {
    c.help();
    std::cout << kCommonHelp;
    FilesHelp();
  }
  return 0;
}

// A decimal count that fits 64 bits.
bool IsCount(const std::string &text) {
  // The largest 19-digit number, 9999999999999999999, is below 2^64, so std::stoull cannot
  // overflow on accepted text. A 20-digit number is refused even if it would fit, and leading
  // zeros count as digits.
  return !text.empty() && text.size() <= 19 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace cli = dxe_emu::cli;

constexpr cli::OptionDef kBootOptions[] = {
    {"platform", cli::Arg::One},  {"scenario", cli::Arg::One},  {"drivers", cli::Arg::One},
    {"host-drivers", cli::Arg::None}, {"fv", cli::Arg::One},     {"trace", cli::Arg::Optional},
    {"report", cli::Arg::One},    {"fail-allocation", cli::Arg::One}, {"acpi", cli::Arg::Many},
    {"acpi-dump", cli::Arg::One}, {"tpm-log", cli::Arg::One},    {"timeline", cli::Arg::One},
    {"tpm-state", cli::Arg::One}, {"pcrs", cli::Arg::None}, {"tpm", cli::Arg::One},
};

// One line on standard error naming the mistake; bad usage is status 2.
int Usage(const char *command, const std::string &mistake) {
  std::cerr << "dxe-emu " << command << ": " << mistake << " (see dxe-emu help " << command << ")\n";
  return 2;
}

std::string Joined(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words) text += (text.empty() ? "" : ", ") + w;
  return text;
}

int Boot(const std::vector<std::string> &args) {
  cli::Parsed parsed;
  if (std::string mistake = cli::Parse(args, cli::WithCommonOptions(kBootOptions), &parsed); !mistake.empty())
    return Usage("boot", mistake);
  if (!parsed.operands.empty()) return Usage("boot", "unexpected argument " + parsed.operands[0]);
  if (parsed.sawDashDash) return Usage("boot", "takes no arguments after --");
  for (const auto &[a, b] : {std::pair{"platform", "scenario"}, {"fv", "drivers"}})
    if (std::string conflict = cli::Conflict(parsed, a, b); !conflict.empty()) return Usage("boot", conflict);
  dxe_emu::BootOptions options;
  options.driversDir = dxe_emu::FirmwareImagesDir();
  std::string scenario = "default", platformFile;
  for (const cli::Option &o : parsed.options) {
    const std::string value = o.values.empty() ? std::string() : o.values[0];
    if (o.name == "drivers") {
      options.driversDir = value;
      options.driversGiven = true;
      if (const std::string problem = dxe_emu::DriversFolderProblem(options.driversDir); !problem.empty()) {
        std::cerr << "dxe-emu boot: " << problem << "\n";
        return 2;
      }
    } else if (o.name == "host-drivers") {
      options.hostDrivers = true;
    } else if (o.name == "fv") {
      options.fvFile = value;
    } else if (o.name == "trace") {
      if (o.values.empty()) options.printTrace = true;
      else options.traceFile = value;
    } else if (o.name == "report") {
      if (value != "text" && value != "json") return Usage("boot", "--report takes text or json, not '" + value + "'");
      options.report = value == "json" ? dxe_emu::ReportFormat::Json : dxe_emu::ReportFormat::Text;
    } else if (o.name == "fail-allocation") {
      if (!IsCount(value))
        return Usage("boot", "--fail-allocation takes a count (decimal digits, at most 19), not '" + value + "'");
      options.failAllocation = std::stoull(value);
    } else if (o.name == "scenario") {
      if (dxe_emu::BuiltInPlatformText(value).empty())
        return Usage("boot", "--scenario: no built-in platform '" + value + "' (there are " +
                                 Joined(dxe_emu::BuiltInPlatformNames()) + ")");
      scenario = value;
    } else if (o.name == "platform") {
      platformFile = value;
    } else if (o.name == "acpi") {
      for (const std::string &file : o.values) {
        // A file that cannot be read is a bad argument, found before anything runs.
        std::string problem;
        if (!dxe_emu::ReadUserFile(file, &problem)) {
          std::cerr << "dxe-emu boot: " << problem << "\n";
          return 2;
        }
        options.acpiFiles.push_back(file);
      }
    } else if (o.name == "acpi-dump") {
      options.acpiDump = value;
    } else if (o.name == "tpm-log") {
      options.tpmLog = value;
    } else if (o.name == "timeline") {
      options.timeline = value;
    } else if (o.name == "tpm-state" || o.name == "pcrs" || o.name == "tpm") {
      if (std::string problem = dxe_emu::TpmOption(o.name, value, options); !problem.empty()) {
        std::cerr << "dxe-emu boot: " << problem << "\n";
        return 2;
      }
    }
  }
  // The platform is read whole, and checked, before anything runs.
  std::string problem;
  options.platform = platformFile.empty() ? dxe_emu::LoadBuiltInPlatform(scenario, &problem)
                                          : dxe_emu::LoadPlatformFile(platformFile, &problem);
  if (options.platform && !dxe_emu::CheckPlatformDatabases(*options.platform, &problem)) options.platform.reset();
  if (!options.platform) {
    std::cerr << "dxe-emu boot: " << problem << "\n";
    return 2;
  }
  if (parsed.Has("verbose")) {
    std::cerr << "dxe-emu boot: platform " << (platformFile.empty() ? "examples/" + scenario + ".json (built in)" : platformFile)
              << "\ndxe-emu boot: drivers from "
              << (options.fvFile.empty() ? options.driversGiven ? options.driversDir.string() : dxe_emu::DriverVolumeFile().string()
                                         : options.fvFile.string())
              << (options.hostDrivers ? " (host-linked code)" : "") << "\n";
  }
  return dxe_emu::RunBoot(options, parsed.Has("quiet") ? cli::NullStream() : std::cout, std::cerr);
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return Help(args);
  if (args[0] == "--version") {
    std::cout << "dxe-emu " DXE_VERSION "\n";
    return 0;
  }
  // `dxe-emu help CMD`: that command's help, as `dxe-emu CMD --help` gives it.
  if (args[0] == "help" && args.size() >= 2) {
    for (const Command &c : kCommands)
      if (args[1] == c.name && c.help != nullptr) return args.size() == 2 ? CommandHelp(c) : Usage("help", "takes one command");
    std::cerr << "dxe-emu help: unknown command " << args[1] << " (see dxe-emu --help)\n";
    return 2;
  }
  for (const Command &c : kCommands) {
    if (args[0] != c.name) continue;
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // A fault of any image's own instruction (driver or application: a NULL pointer, ud2, int3, a
    // division by zero) halts the platform with its report; it never ends dxe-emu with a signal.
    emu::trap::SetFaultsHalt(true);
    // Past "--" the words are the application's (dxe-emu run), not options.
    const auto options = std::find(rest.begin(), rest.end(), std::string("--"));
    if (std::find_if(rest.begin(), options, [](const std::string &a) { return a == "--help" || a == "-h"; }) != options)
      return CommandHelp(c);
    return c.run(rest);
  }
  std::cerr << "dxe-emu: unknown command " << args[0] << " (see dxe-emu --help)\n";
  return 2;
}

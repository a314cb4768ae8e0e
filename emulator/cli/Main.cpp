// dxe-emu: the emulated DXE platform on the command line: the table of commands, the help, and
// what every command shares (faults halt the platform; --help).
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "emulator/board/UserFile.h"
#include "emulator/cli/Commands.h"
#include "emulator/loader/Trap.h"

namespace {

int Help(const std::vector<std::string> &);
int Boot(const std::vector<std::string> &args) { return dxe_emu::RunBootCommand(args, std::cout, std::cerr); }
int Acpi(const std::vector<std::string> &args) { return dxe_emu::RunAcpiCommand(args, std::cout, std::cerr); }
int VerifyImage(const std::vector<std::string> &args) { return dxe_emu::RunVerifyImage(args, std::cout, std::cerr); }
int Run(const std::vector<std::string> &args) { return dxe_emu::RunApplication(args, std::cout, std::cerr); }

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

void BootHelp() { std::cout << dxe_emu::kBootHelp; }
void AcpiHelp() { std::cout << dxe_emu::kAcpiHelp; }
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
  std::cout << dxe_emu::kBootHelp << dxe_emu::kAcpiHelp << dxe_emu::kVerifyImageHelp << dxe_emu::kRunHelp;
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

// One line on standard error naming the mistake; bad usage is status 2.
int Usage(const char *command, const std::string &mistake) {
  std::cerr << "dxe-emu " << command << ": " << mistake << " (see dxe-emu help " << command << ")\n";
  return 2;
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

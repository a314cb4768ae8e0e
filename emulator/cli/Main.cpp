// dxe-emu: the emulated DXE platform on the command line.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "emulator/cli/Boot.h"

namespace {

int Help(const std::vector<std::string> &);
int Boot(const std::vector<std::string> &args);

struct Command {
  const char *name;
  const char *summary;
  int (*run)(const std::vector<std::string> &args);
};

// Subcommands; a new one is a line here and a function.
constexpr Command kCommands[] = {
    {"boot", "run an emulated platform boot and print a report of it", Boot},
    {"help", "show this help", Help},
};

int Help(const std::vector<std::string> &) {
  std::cout << "usage: dxe-emu <command> [options]\n\ncommands:\n";
  for (const Command &c : kCommands)
    std::cout << "  " << c.name << std::string(8 - std::strlen(c.name), ' ') << c.summary << "\n";
  std::cout << "\nboot options:\n"
               "  --drivers DIR    search DIR (recursively) for the driver images <Name>.efi\n"
               "                   (default: " DXE_FIRMWARE_DIR
               ")\n"
               "  --host-drivers   run the drivers linked into dxe-emu instead of .efi images\n"
               "  --trace          append the whole trace to the report\n";
  return 0;
}

int Boot(const std::vector<std::string> &args) {
  dxe_emu::BootOptions options;
  options.driversDir = DXE_FIRMWARE_DIR;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--drivers" && i + 1 < args.size()) {
      options.driversDir = args[++i];
    } else if (args[i] == "--host-drivers") {
      options.hostDrivers = true;
    } else if (args[i] == "--trace") {
      options.printTrace = true;
    } else {
      std::cerr << "dxe-emu boot: unknown option " << args[i] << " (see dxe-emu --help)\n";
      return 2;
    }
  }
  return dxe_emu::RunBoot(options, std::cout);
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return Help(args);
  for (const Command &c : kCommands)
    if (args[0] == c.name) return c.run({args.begin() + 1, args.end()});
  std::cerr << "dxe-emu: unknown command " << args[0] << " (see dxe-emu --help)\n";
  return 2;
}

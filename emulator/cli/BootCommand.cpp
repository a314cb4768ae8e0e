// `dxe-emu boot`: its options, the platform read and checked whole, then the boot (board/Boot).
#include "emulator/cli/Commands.h"

#include <algorithm>
#include <ostream>

#include "emulator/board/ApplicationPlatform.h"
#include "emulator/board/Boot.h"
#include "emulator/board/PlatformDescription.h"
#include "emulator/board/Resources.h"
#include "emulator/board/SecureBootPlatform.h"
#include "emulator/board/ThunderboltPlatform.h"
#include "emulator/board/UserFile.h"
#include "emulator/cli/CommandLine.h"
#include "emulator/cli/DriverOptions.h"

namespace dxe_emu {

const char kBootHelp[] =
    "\nboot options:\n"
    "  --fv FILE        dispatch the drivers from this firmware volume by their dependency\n"
    "                   expressions (default: the DxeDrivers.fv of the build, or of the install\n"
    "                   dxe-emu belongs to)\n"
    "  --drivers DIR    make the volume from the driver images <Name>.efi below DIR (searched\n"
    "                   recursively, in any letter case; one entry per driver) as the build makes\n"
    "                   DxeDrivers.fv, and dispatch from it; every other X.efi there joins\n"
    "                   them as described by X.efi.json beside it (docs/dxe-make-fv.md)\n"
    "  --host-drivers   run the drivers linked into dxe-emu for the volume's files instead of\n"
    "                   their images' code (loaded from the same files)\n"
    "  --trace          append the whole trace to the report\n"
    "  --trace FILE     write every trace entry to FILE as JSON lines (sequence, time_ns, kind,\n"
    "                   driver, details, fields), the report unchanged (docs/schemas/trace-line.schema.json)\n"
    "  --report FORMAT  text (the default) or json: the same report as one JSON document\n"
    "                   (docs/schemas/boot-report.schema.json)\n"
    "  --platform FILE  boot the platform this JSON file describes (docs/platform.md); paths in\n"
    "                   it are relative to the file; what it expects is checked after the boot\n"
    "                   (one expectation that does not hold: exit status 1)\n"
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
    "                   waits) and one for the platform's steps\n"
    "  --rng-seed N     seed of EFI_RNG_PROTOCOL (decimal or 0x hex; default 0x5EED), in the report\n";

namespace {

// A decimal count that fits 64 bits.
bool IsCount(const std::string &text) {
  return !text.empty() && text.size() <= 19 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr cli::OptionDef kBootOptions[] = {
    {"platform", cli::Arg::One},  {"scenario", cli::Arg::One},  {"drivers", cli::Arg::One},
    {"host-drivers", cli::Arg::None}, {"fv", cli::Arg::One},     {"trace", cli::Arg::Optional},
    {"report", cli::Arg::One},    {"fail-allocation", cli::Arg::One}, {"acpi", cli::Arg::Many},
    {"acpi-dump", cli::Arg::One}, {"tpm-log", cli::Arg::One},    {"timeline", cli::Arg::One},
    {"tpm-state", cli::Arg::One}, {"pcrs", cli::Arg::None}, {"tpm", cli::Arg::One},
    {"rng-seed", cli::Arg::One},
};

// One line on standard error naming the mistake; bad usage is status 2.
int Usage(std::ostream &err, const std::string &mistake) {
  err << "dxe-emu boot: " << mistake << " (see dxe-emu help boot)\n";
  return 2;
}

std::string Joined(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words) text += (text.empty() ? "" : ", ") + w;
  return text;
}

}  // namespace

int RunBootCommand(const std::vector<std::string> &args, std::ostream &stdOut, std::ostream &err) {
  cli::Parsed parsed;
  if (std::string mistake = cli::Parse(args, cli::WithCommonOptions(kBootOptions), &parsed); !mistake.empty())
    return Usage(err, mistake);
  if (!parsed.operands.empty()) return Usage(err, "unexpected argument " + parsed.operands[0]);
  if (parsed.sawDashDash) return Usage(err, "takes no arguments after --");
  for (const std::string &conflict : {cli::Conflict(parsed, "platform", "scenario"), DriverOptionConflict(parsed)})
    if (!conflict.empty()) return Usage(err, conflict);
  BootOptions options;
  options.driversDir = FirmwareImagesDir();
  std::string scenario = "default", platformFile;
  for (const cli::Option &o : parsed.options) {
    const std::string value = o.values.empty() ? std::string() : o.values[0];
    if (std::string problem; TakeDriverOption(o, options, &problem)) {
      if (!problem.empty()) {
        err << "dxe-emu boot: " << problem << "\n";
        return 2;
      }
    } else if (o.name == "trace") {
      if (o.values.empty()) options.printTrace = true;
      else options.traceFile = value;
    } else if (o.name == "report") {
      if (value != "text" && value != "json") return Usage(err, "--report takes text or json, not '" + value + "'");
      options.report = value == "json" ? ReportFormat::Json : ReportFormat::Text;
    } else if (o.name == "fail-allocation") {
      if (!IsCount(value))
        return Usage(err, "--fail-allocation takes a count (decimal digits, at most 19), not '" + value + "'");
      options.failAllocation = std::stoull(value);
    } else if (o.name == "scenario") {
      if (BuiltInPlatformText(value).empty())
        return Usage(err, "--scenario: no built-in platform '" + value + "' (there are " +
                                 Joined(BuiltInPlatformNames()) + ")");
      scenario = value;
    } else if (o.name == "platform") {
      platformFile = value;
    } else if (o.name == "acpi") {
      for (const std::string &file : o.values) {
        // A file that cannot be read is a bad argument, found before anything runs.
        std::string problem;
        if (!ReadUserFile(file, &problem)) {
          err << "dxe-emu boot: " << problem << "\n";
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
      if (std::string problem = TpmOption(o.name, value, options); !problem.empty()) {
        err << "dxe-emu boot: " << problem << "\n";
        return 2;
      }
    } else if (o.name == "rng-seed") {
      options.rngSeed = ParseRngSeed(value);
      if (!options.rngSeed) return Usage(err, "--rng-seed takes a 64-bit number (decimal or 0x hex), not '" + value + "'");
    }
  }
  // The platform is read whole, and checked, before anything runs.
  std::string problem;
  options.platform = platformFile.empty() ? LoadBuiltInPlatform(scenario, &problem)
                                          : LoadPlatformFile(platformFile, &problem);
  if (options.platform && !CheckPlatformDatabases(*options.platform, &problem)) options.platform.reset();
  if (!options.platform) {
    err << "dxe-emu boot: " << problem << "\n";
    return 2;
  }
  if (parsed.Has("verbose")) {
    err << "dxe-emu boot: platform " << (platformFile.empty() ? "examples/" + scenario + ".json (built in)" : platformFile)
              << "\ndxe-emu boot: drivers from " << DriverSourceText(options) << "\n";
  }
  return RunBoot(options, parsed.Has("quiet") ? cli::NullStream() : stdOut, err);
}


}  // namespace dxe_emu

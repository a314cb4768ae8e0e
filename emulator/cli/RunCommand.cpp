// `dxe-emu run IMAGE`: its options, then the run (board/AppRun) and its report (report/RunReport).
#include "emulator/cli/Commands.h"

#include <deque>
#include <ostream>
#include <sstream>

#include "emulator/board/AppRun.h"
#include "emulator/board/ApplicationPlatform.h"
#include "emulator/board/DatabaseFiles.h"
#include "emulator/board/Resources.h"
#include "emulator/board/ThunderboltPlatform.h"
#include "emulator/board/UserFile.h"
#include "emulator/cli/CommandLine.h"
#include "emulator/cli/DriverOptions.h"
#include "emulator/components/signature-services/SignatureList.h"
#include "emulator/report/RunReport.h"

namespace dxe_emu {
namespace {

// Virtual seconds an application may go on looking for a key once the keys are used up (a wait
// that its own timers keep waking never runs out of reads). Longer than the ten virtual minutes
// after which a wait on the key event alone gives up, so that wait keeps its own ending.
constexpr uint64_t kDefaultKeyWaitLimitS = 900;
constexpr uint64_t kMaxKeyWaitLimitS = 1000000;

// A whole number in [1, max], nothing else.
std::optional<uint64_t> PositiveNumber(const std::string &text, uint64_t max) {
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  const uint64_t value = std::stoull(text);
  if (value == 0 || value > max) return {};
  return value;
}

// Key text: characters as they stand; \r (Enter), \n, \t, \b, \e (Escape), \\.
bool ParseKeys(const std::string &text, std::deque<EFI_INPUT_KEY> *keys) {
  for (size_t i = 0; i < text.size(); ++i) {
    EFI_INPUT_KEY key{SCAN_NULL, CHAR16(uint8_t(text[i]))};
    if (text[i] == '\\') {
      if (++i == text.size()) return false;
      switch (text[i]) {
        case 'r': key.UnicodeChar = CHAR_CARRIAGE_RETURN; break;
        case 'n': key.UnicodeChar = CHAR_LINEFEED; break;
        case 't': key.UnicodeChar = CHAR_TAB; break;
        case 'b': key.UnicodeChar = CHAR_BACKSPACE; break;
        case 'e': key = {SCAN_ESC, CHAR_NULL}; break;
        case '\\': break;
        default: return false;
      }
    }
    keys->push_back(key);
  }
  return true;
}

}  // namespace

const char kRunHelp[] =
    "\nrun IMAGE [options] [-- ARGS]: boot up to End of DXE, then load IMAGE through LoadImage and start it;\n"
    "  its console text goes to standard output, the report follows it\n"
    "  --drivers DIR, --host-drivers, --fv FILE   as for boot\n"
    "  --esp DIR        DIR is the EFI system partition (its file system protocol; read-only)\n"
    "  --esp-writable   the ESP takes writes\n"
    "  --secure-boot 0|1, --db F..., --dbx F..., --dbt F...   image verification on, with these databases\n"
    "                   (files or digests as for verify-image), before the application is loaded\n"
    "  --audit-mode 0|1 the AuditMode variable with it (default absent)\n"
    "  --keys TEXT      keys ConIn hands out, in order, then none (\\r Enter, \\e Escape, \\n, \\t, \\b, \\\\)\n"
    "  --trace          append the trace from the application's LoadImage on to the report\n"
    "  --report FORMAT  text (the default) or json: the report as one JSON document on standard output,\n"
    "                   the application's console text in it (\"console\") instead of before it\n"
    "  --terminal       draw the console on standard output as a terminal shows it (ANSI cursor\n"
    "                   moves, colours, clears) instead of the text as written\n"
    "  --status-from-app  exit status 1 when the application returns or exits with an error status\n"
    "                   (without it the status is in the report only)\n"
    "  --tpm-state DIR, --tpm swtpm:..., --pcrs   as for boot (the PCRs when the run ends)\n"
    "  --tpm-state DIR, --tpm swtpm:..., --pcrs   as for boot (the PCRs when the run ends)\n"
    "  --key-wait-limit S  the run ends once the application has gone on looking for a key for S\n"
    "                   virtual seconds after the last one (default 900)\n"
    "  --initrd FILE    FILE is the initrd a kernel's EFI stub loads: EFI_LOAD_FILE2_PROTOCOL on the\n"
    "                   handle of the vendor media path LINUX_EFI_INITRD_MEDIA_GUID\n"
    "  --rng-seed N     seed of EFI_RNG_PROTOCOL (decimal or 0x hex; default 0x5EED): the same seed gives\n"
    "                   the same bytes\n"
    "  -- ARGS          the application's load options (UCS-2, the words joined by spaces)\n";

int RunApplication(const std::vector<std::string> &args, std::ostream &stdOut, std::ostream &err) {
  static constexpr cli::OptionDef kOptions[] = {
      {"drivers", cli::Arg::One},     {"host-drivers", cli::Arg::None}, {"fv", cli::Arg::One},
      {"esp", cli::Arg::One},         {"esp-writable", cli::Arg::None}, {"secure-boot", cli::Arg::One},
      {"audit-mode", cli::Arg::One},  {"db", cli::Arg::One},            {"dbx", cli::Arg::One},
      {"dbt", cli::Arg::One},         {"keys", cli::Arg::One},          {"trace", cli::Arg::None},
      {"terminal", cli::Arg::None},   {"key-wait-limit", cli::Arg::One}, {"status-from-app", cli::Arg::None},
      {"report", cli::Arg::One},
      {"initrd", cli::Arg::One},      {"rng-seed", cli::Arg::One},
      {"tpm-state", cli::Arg::One},   {"pcrs", cli::Arg::None},         {"tpm", cli::Arg::One},
  };
  const auto usage = [&](const std::string &mistake) {
    err << "dxe-emu run: " << mistake << " (see dxe-emu help run)\n";
    return 2;
  };
  cli::Parsed parsed;
  if (std::string mistake = cli::Parse(args, cli::WithCommonOptions(kOptions), &parsed); !mistake.empty())
    return usage(mistake);
  if (parsed.operands.size() > 1) return usage("one application only (also given: " + parsed.operands[1] + ")");
  if (std::string conflict = DriverOptionConflict(parsed); !conflict.empty()) return usage(conflict);
  std::ostream &out = parsed.Has("quiet") ? cli::NullStream() : stdOut;
  AppRunRequest req;
  req.options.driversDir = FirmwareImagesDir();
  req.image = parsed.operands.empty() ? std::string() : parsed.operands[0];
  req.keyWaitLimitS = kDefaultKeyWaitLimitS;
  bool json = false;
  std::string initrdFile;
  const bool statusFromApp = parsed.Has("status-from-app");
  for (size_t j = 0; j < parsed.rest.size(); ++j) {
    if (j > 0) req.loadOptions += u' ';
    req.loadOptions.append(parsed.rest[j].begin(), parsed.rest[j].end());
  }
  for (const cli::Option &o : parsed.options) {
    const std::string &name = o.name;
    const std::string value = o.values.empty() ? std::string() : o.values[0];
    if (std::string problem; TakeDriverOption(o, req.options, &problem)) {
      if (!problem.empty()) {
        err << "dxe-emu run: " << problem << "\n";
        return 2;
      }
    } else if (name == "esp") {
      req.espDir = value;
    } else if (name == "esp-writable") {
      req.espWritable = true;
    } else if (name == "secure-boot" || name == "audit-mode") {
      if (value != "0" && value != "1") return usage("--" + name + " takes 0 or 1, not '" + value + "'");
      if (name == "secure-boot") req.secureBoot = value == "1";
      else req.auditMode = uint8_t(value == "1");
    } else if (name == "db" || name == "dbx" || name == "dbt") {
      std::string why;
      const auto lists = DatabaseArgument(value, &why);
      if (!lists) {
        err << "dxe-emu run: --" << name << " " << why << "\n";
        return 2;
      }
      std::vector<uint8_t> &into = name == "db" ? req.db : name == "dbx" ? req.dbx : req.dbt;
      into = emu::siglist::Concat({into, *lists});
    } else if (name == "keys") {
      if (!ParseKeys(value, &req.keys)) return usage("--keys: unknown escape in " + value);
    } else if (name == "trace") {
      req.options.printTrace = true;
    } else if (name == "report") {
      if (value != "text" && value != "json") return usage("--report takes text or json, not '" + value + "'");
      json = value == "json";
    } else if (name == "terminal") {
      req.terminal = true;
    } else if (name == "key-wait-limit") {
      const auto limit = PositiveNumber(value, kMaxKeyWaitLimitS);
      if (!limit) return usage("--key-wait-limit takes whole seconds from 1 to " + std::to_string(kMaxKeyWaitLimitS));
      req.keyWaitLimitS = *limit;
    } else if (name == "initrd") {
      initrdFile = value;
    } else if (name == "rng-seed") {
      req.options.rngSeed = ParseRngSeed(value);
      if (!req.options.rngSeed) return usage("--rng-seed takes a 64-bit number (decimal or 0x hex), not '" + value + "'");
    } else if (name == "tpm-state" || name == "pcrs" || name == "tpm") {
      if (const std::string problem = TpmOption(name, value, req.options); !problem.empty()) {
        err << "dxe-emu run: " << problem << "\n";
        return 2;
      }
    }
  }
  if (req.image.empty()) {
    err << "dxe-emu run: no application image given\n";
    return 2;
  }
  if (parsed.Has("verbose")) {
    err << "dxe-emu run: application " << req.image << "\ndxe-emu run: drivers from " << DriverSourceText(req.options)
        << (req.espDir.empty() ? "" : "\ndxe-emu run: ESP " + req.espDir) << "\n";
  }
  if (!req.secureBoot && (!req.db.empty() || !req.dbx.empty())) {
    err << "dxe-emu run: --db and --dbx need --secure-boot\n";
    return 2;
  }
  if (!req.secureBoot && !req.dbt.empty()) {
    err << "dxe-emu run: --dbt needs --secure-boot\n";
    return 2;
  }
  if (!req.secureBoot && req.auditMode) {
    err << "dxe-emu run: --audit-mode needs --secure-boot\n";
    return 2;
  }
  if (req.espWritable && req.espDir.empty()) {
    err << "dxe-emu run: --esp-writable without --esp\n";
    return 2;
  }

  std::string problem;
  auto bytes = ReadUserFile(req.image, &problem);
  if (!bytes) {
    err << "dxe-emu run: " << problem << "\n";
    return 2;
  }
  req.bytes = std::move(*bytes);
  if (!initrdFile.empty()) {
    req.initrd = ReadUserFile(initrdFile, &problem);
    if (!req.initrd) {
      err << "dxe-emu run: --initrd " << problem << "\n";
      return 2;
    }
    req.initrdFile = initrdFile;
  }
  int status = 0;
  // With --report json standard output holds one document: the console text goes into it.
  std::ostringstream console;
  const std::optional<AppRunOutcome> o = RunApplicationOnPlatform(req, json ? console : out, &problem, &status);
  if (!o) {
    SayLines(err, "run", problem);
    return status;
  }
  if (json) {
    ReportJson doc = RenderJson(BuildRunReport(*o, req.options.printTrace));
    doc["console"] = console.str();
    out << JsonText(doc);
  } else {
    RenderRunReport(*o, req.options.printTrace, out);
  }
  if (EFI_ERROR(o->loaded)) return 1;
  if (statusFromApp && (o->exit == emu::GuardExit::Returned || o->exit == emu::GuardExit::ImageExit) &&
      EFI_ERROR(o->started))
    return 1;
  return o->exit == emu::GuardExit::Halt && !o->keyWaitEnd ? 1 : 0;
}

}  // namespace dxe_emu

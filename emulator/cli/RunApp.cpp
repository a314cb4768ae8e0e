// `dxe-emu run IMAGE`: a UEFI application started as the boot manager starts one. The default
// platform boots up to and including End of DXE, the console's text goes to standard output, and
// the application file is loaded through LoadImage (so the security architecture protocols judge
// it) and started. The report after its text names how the run ended and the services it used.
#include "emulator/cli/RunApp.h"
#include "emulator/cli/Resources.h"
#include "emulator/cli/CommandLine.h"

#include <deque>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string_view>

#include "Protocol/LoadedImage.h"
#include "emulator/cli/Boot.h"
#include "emulator/cli/SecureBootPlatform.h"
#include "emulator/cli/ThunderboltPlatform.h"
#include "emulator/cli/UserFile.h"
#include "emulator/cli/VerifyImage.h"
#include "emulator/components/console/Console.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/esp/Esp.h"
#include "emulator/components/signature-services/SignatureList.h"
#include "emulator/core/GuardedCall.h"
#include "emulator/loader/Trap.h"

namespace dxe_emu {
namespace {

constexpr std::string_view kLastBootStep = "end-of-dxe";
// Reads in a row that find no key before the run counts the application as stuck waiting for one.
constexpr size_t kEmptyKeyReads = 100000;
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

// The service a trace line names and its status ("Name args -> Status details").
std::pair<std::string, std::string> ServiceAndResult(const std::string &text) {
  const std::string name = text.substr(0, text.find(' '));
  const size_t arrow = text.rfind("-> ");
  if (arrow == std::string::npos) return {name, ""};
  const std::string rest = text.substr(arrow + 3);
  return {name, rest.substr(0, rest.find(' '))};
}

// The protocol a lookup did not find: LocateProtocol's miss, or a handle that does not carry the
// protocol HandleProtocol or OpenProtocol asked it for ("Name #handle PROTOCOL ...").
std::string ProtocolMissed(const std::string &name, const std::string &result, const std::string &text) {
  std::istringstream words(text);
  std::string word, handle, protocol;
  words >> word;
  if (name == "LocateProtocol" && result == "EFI_NOT_FOUND") {
    words >> protocol;
  } else if ((name == "HandleProtocol" || name == "OpenProtocol") && result == "EFI_UNSUPPORTED") {
    words >> handle >> protocol;
  }
  return protocol;
}

// "ResetSystem EfiResetCold EFI_SUCCESS data=0" (the reset record) as "ResetSystem EfiResetCold
// with EFI_SUCCESS".
std::string ResetEnding(const std::string &record) {
  std::istringstream words(record);
  std::string service, type, status;
  words >> service >> type >> status;
  return "ResetSystem " + type + " with " + status;
}

// The size of the pool block that starts at `data`; none when it is not one.
std::optional<uint64_t> PoolBlockSize(emu::Emulator &emu, const VOID *data) {
  for (const emu::AllocationRecord &r : emu.Allocations())
    if (r.Kind == emu::AllocationKind::Pool && r.Address == reinterpret_cast<uint64_t>(data)) return r.Size;
  return {};
}

// The text at the head of the exit data (a string, binary data may follow), read no further than
// the size given and the pool block the application allocated for it.
std::string ExitDataText(const CHAR16 *data, UINTN size, uint64_t blockSize) {
  std::string text;
  for (UINTN i = 0; i + 1 < std::min<uint64_t>(size, blockSize) && data[i / 2] != 0; i += 2)
    text += data[i / 2] < 0x80 ? char(data[i / 2]) : '?';
  return text;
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
    "  --terminal       draw the console on standard output as a terminal shows it (ANSI cursor\n"
    "                   moves, colours, clears) instead of the text as written\n"
    "  --status-from-app  exit status 1 when the application returns or exits with an error status\n"
    "                   (without it the status is in the report only)\n"
    "  --tpm-state DIR, --tpm swtpm:..., --pcrs   as for boot (the PCRs when the run ends)\n"
    "  --key-wait-limit S  the run ends once the application has gone on looking for a key for S\n"
    "                   virtual seconds after the last one (default 900)\n"
    "  -- ARGS          the application's load options (UCS-2, the words joined by spaces)\n";

int RunApplication(const std::vector<std::string> &args, std::ostream &stdOut, std::ostream &err) {
  static constexpr cli::OptionDef kOptions[] = {
      {"drivers", cli::Arg::One},     {"host-drivers", cli::Arg::None}, {"fv", cli::Arg::One},
      {"esp", cli::Arg::One},         {"esp-writable", cli::Arg::None}, {"secure-boot", cli::Arg::One},
      {"audit-mode", cli::Arg::One},  {"db", cli::Arg::One},            {"dbx", cli::Arg::One},
      {"dbt", cli::Arg::One},         {"keys", cli::Arg::One},          {"trace", cli::Arg::None},
      {"terminal", cli::Arg::None},   {"key-wait-limit", cli::Arg::One}, {"status-from-app", cli::Arg::None},
      {"tpm-state", cli::Arg::One},   {"pcrs", cli::Arg::None},      {"tpm", cli::Arg::One},
  };
  const auto usage = [&](const std::string &mistake) {
    err << "dxe-emu run: " << mistake << " (see dxe-emu help run)\n";
    return 2;
  };
  cli::Parsed parsed;
  if (std::string mistake = cli::Parse(args, cli::WithCommonOptions(kOptions), &parsed); !mistake.empty())
    return usage(mistake);
  if (parsed.operands.size() > 1) return usage("one application only (also given: " + parsed.operands[1] + ")");
  if (std::string conflict = cli::Conflict(parsed, "fv", "drivers"); !conflict.empty()) return usage(conflict);
  std::ostream &out = parsed.Has("quiet") ? cli::NullStream() : stdOut;
  BootOptions options;
  options.driversDir = FirmwareImagesDir();
  const std::string image = parsed.operands.empty() ? std::string() : parsed.operands[0];
  std::u16string loadOptions;
  std::deque<EFI_INPUT_KEY> keys;
  std::string espDir;
  bool espWritable = false;
  std::optional<bool> secureBoot;
  std::vector<uint8_t> db, dbx, dbt;
  std::optional<uint8_t> auditMode;
  uint64_t keyWaitLimitS = kDefaultKeyWaitLimitS;
  bool terminal = false;
  const bool statusFromApp = parsed.Has("status-from-app");
  for (size_t j = 0; j < parsed.rest.size(); ++j) {
    if (j > 0) loadOptions += u' ';
    loadOptions.append(parsed.rest[j].begin(), parsed.rest[j].end());
  }
  for (const cli::Option &o : parsed.options) {
    const std::string &name = o.name;
    const std::string value = o.values.empty() ? std::string() : o.values[0];
    if (name == "drivers") {
      options.driversDir = value;
      options.driversGiven = true;
      if (const std::string problem = DriversFolderProblem(options.driversDir); !problem.empty()) {
        err << "dxe-emu run: " << problem << "\n";
        return 2;
      }
    } else if (name == "host-drivers") {
      options.hostDrivers = true;
    } else if (name == "fv") {
      options.fvFile = value;
    } else if (name == "esp") {
      espDir = value;
    } else if (name == "esp-writable") {
      espWritable = true;
    } else if (name == "secure-boot" || name == "audit-mode") {
      if (value != "0" && value != "1") return usage("--" + name + " takes 0 or 1, not '" + value + "'");
      if (name == "secure-boot") secureBoot = value == "1";
      else auditMode = uint8_t(value == "1");
    } else if (name == "db" || name == "dbx" || name == "dbt") {
      std::string why;
      const auto lists = DatabaseArgument(value, &why);
      if (!lists) {
        err << "dxe-emu run: --" << name << " " << why << "\n";
        return 2;
      }
      std::vector<uint8_t> &into = name == "db" ? db : name == "dbx" ? dbx : dbt;
      into = emu::siglist::Concat({into, *lists});
    } else if (name == "keys") {
      if (!ParseKeys(value, &keys)) return usage("--keys: unknown escape in " + value);
    } else if (name == "trace") {
      options.printTrace = true;
    } else if (name == "terminal") {
      terminal = true;
    } else if (name == "key-wait-limit") {
      const auto limit = PositiveNumber(value, kMaxKeyWaitLimitS);
      if (!limit) return usage("--key-wait-limit takes whole seconds from 1 to " + std::to_string(kMaxKeyWaitLimitS));
      keyWaitLimitS = *limit;
    } else if (name == "tpm-state" || name == "pcrs" || name == "tpm") {
      if (const std::string problem = TpmOption(name, value, options); !problem.empty()) {
        err << "dxe-emu run: " << problem << "\n";
        return 2;
      }
    }
  }
  if (image.empty()) {
    err << "dxe-emu run: no application image given\n";
    return 2;
  }
  if (parsed.Has("verbose")) {
    err << "dxe-emu run: application " << image << "\ndxe-emu run: drivers from "
        << (!options.fvFile.empty() ? options.fvFile.string() : options.driversGiven ? options.driversDir.string()
                                                                                     : DriverVolumeFile().string())
        << (options.hostDrivers ? " (host-linked code)" : "") << (espDir.empty() ? "" : "\ndxe-emu run: ESP " + espDir)
        << "\n";
  }
  if (!secureBoot && (!db.empty() || !dbx.empty())) {
    err << "dxe-emu run: --db and --dbx need --secure-boot\n";
    return 2;
  }
  if (!secureBoot && !dbt.empty()) {
    err << "dxe-emu run: --dbt needs --secure-boot\n";
    return 2;
  }
  if (!secureBoot && auditMode) {
    err << "dxe-emu run: --audit-mode needs --secure-boot\n";
    return 2;
  }
  if (espWritable && espDir.empty()) {
    err << "dxe-emu run: --esp-writable without --esp\n";
    return 2;
  }
  std::string problem;
  const auto bytes = ReadUserFile(image, &problem);
  if (!bytes) {
    err << "dxe-emu run: " << problem << "\n";
    return 2;
  }

  emu::Emulator emu;
  emu::Bus bus;
  emu::ImageLoader loader(emu);
  BootContext ctx{options, emu, bus, loader, {}, false, {}, {}, {}};
  // The Thunderbolt platform refers to the emulator: let it go first, on every way out.
  struct ThunderboltRelease {
    ~ThunderboltRelease() { ReleaseThunderboltPlatform(); }
  } thunderboltRelease;
  for (const BootStep &step : BootSteps()) {
    if (RunBootStep(ctx, step) != emu::GuardExit::Returned) ctx.halted = true;
    if (ctx.halted || step.name == kLastBootStep) break;
  }
  if (!ctx.refusedFile.empty()) {
    err << "dxe-emu run: " << ctx.refusedFile << "\n";
    return 2;
  }
  if (ctx.halted) {
    err << "dxe-emu run: the platform halted before the application could start\n";
    return 1;
  }

  std::shared_ptr<void> verification;
  if (secureBoot) {
    verification = EnableImageVerification(emu, *secureBoot, db, dbx, dbt, auditMode);
    if (const std::string missing = MissingImageVerifier(emu); !missing.empty()) {
      err << "dxe-emu run: --secure-boot turns image verification on, but " << missing << "\n";
      return 2;
    }
  }

  // The application's console: the text goes out as it is written.
  emu::ConsoleComponent console(emu);
  console.Install(true, true);
  console.EchoTo(&out, terminal ? emu::ConsoleComponent::Echo::Terminal : emu::ConsoleComponent::Echo::Text);
  console.QueueKeys(keys);
  if (console.EnableKeyWait(kEmptyKeyReads, keyWaitLimitS * 1000000000) != EFI_SUCCESS) {
    err << "dxe-emu run: no key event\n";
    return 1;
  }

  emu::EspComponent esp(emu, espWritable);
  if (!espDir.empty()) {
    std::string espProblem;
    if (!esp.Install(espDir, &espProblem)) {
      err << "dxe-emu run: " << espProblem << "\n";
      return 2;
    }
  }
  // An image inside the ESP is loaded from it: its file path is its place there.
  std::u16string filePath;
  bool onEsp = false;
  if (!espDir.empty()) {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(espDir, ec);
    const std::filesystem::path file = std::filesystem::canonical(image, ec);
    const std::filesystem::path rel = ec ? std::filesystem::path() : file.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") {
      onEsp = true;
      for (const auto &part : rel) {
        const std::string text = part.string();
        filePath += u'\\';
        filePath.append(text.begin(), text.end());
      }
    }
  }
  if (!onEsp) {
    const std::string fileName = std::filesystem::path(image).filename().string();
    filePath = u"\\" + std::u16string(fileName.begin(), fileName.end());
  }
  const std::vector<uint8_t> path =
      onEsp ? emu::DevicePathBuilder(esp.DevicePath()).FilePath(filePath).Build()
            : emu::DevicePathBuilder().PciRoot().Pci(0x1F, 2).Sata(0).HardDrive(1, 2048, 0x100000).FilePath(filePath).Build();
  const size_t traceStart = emu.Trace().Entries().size();
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> copy = *bytes;
  const EFI_STATUS loaded =
      loader.LoadImage(FALSE, loader.CoreImageHandle(),
                       reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(path.data())), copy.data(),
                       copy.size(), &handle);
  std::u16string optionsBuffer = loadOptions;
  EFI_STATUS started = EFI_NOT_STARTED;
  std::string seenOptions, seenDevice;
  emu::GuardExit exit = emu::GuardExit::Returned;
  UINTN exitDataSize = 0;
  CHAR16 *exitData = nullptr;
  if (!EFI_ERROR(loaded)) {
    VOID *interface = nullptr;
    if (!loadOptions.empty() && emu.HandleProtocol(handle, &gEfiLoadedImageProtocolGuid, &interface) == EFI_SUCCESS) {
      auto *li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);
      li->LoadOptions = optionsBuffer.data();
      li->LoadOptionsSize = UINT32((optionsBuffer.size() + 1) * sizeof(char16_t));
    }
    // What the application will find, read back from its LoadedImage protocol.
    if (emu.HandleProtocol(handle, &gEfiLoadedImageProtocolGuid, &interface) == EFI_SUCCESS) {
      const auto *li = static_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(interface);
      const auto *text = static_cast<const char16_t *>(li->LoadOptions);
      if (onEsp && li->DeviceHandle == esp.Handle()) {
        const auto *node = reinterpret_cast<const uint8_t *>(li->FilePath);
        std::string name;
        if (node != nullptr && node[0] == 4 && node[1] == 4)
          for (const char16_t *c = reinterpret_cast<const char16_t *>(node + 4); *c != 0; ++c)
            name += *c < 0x80 ? char(*c) : '?';
        seenDevice = "loaded from the ESP: " + name;
      }
      seenOptions = "load options (" + std::to_string(li->LoadOptionsSize) + " bytes):";
      for (UINT32 i = 0; text != nullptr && i + 1 < li->LoadOptionsSize / 2 && text[i] != 0; ++i)
        seenOptions += text[i] < 0x80 ? char(text[i]) : '?';
    }
    // The run cannot follow the application past a successful ExitBootServices (an operating
    // system would take the machine over there): it ends at that point.
    emu.SetAfterExitBootServices([] { emu::UnwindGuard(emu::GuardExit::ExitBootServices); });
    exit = emu::GuardedCallEx([&] { started = loader.StartImage(handle, &exitDataSize, &exitData); });
    emu.SetAfterExitBootServices(nullptr);
    if (exit == emu::GuardExit::Returned) exit = loader.LastExit();
  }
  console.EchoTo(nullptr);

  out << "\n\ndxe-emu run report\n";
  out << "application: " << image << "\n";
  out << "LoadImage: " << emu::StatusName(loaded);
  if (EFI_ERROR(loaded) && !loader.LastError().empty()) out << " (" << loader.LastError() << ")";
  out << "\n";
  if (!seenDevice.empty()) out << seenDevice << "\n";
  if (!seenOptions.empty()) out << seenOptions << "\n";
  std::string halt, reset;
  for (size_t i = traceStart; i < emu.Trace().Entries().size(); ++i) {
    const emu::TraceEntry &e = emu.Trace().Entries()[i];
    if (e.Kind == emu::kind::Halt && halt.empty()) halt = e.Text;
    if (e.Kind == emu::kind::Reset) reset = e.Text;
  }
  if (halt.starts_with("halt: ")) halt.erase(0, 6);
  // A halt inside an image the application started ends that image's StartImage; the platform has
  // halted all the same.
  if (!halt.empty() && (exit == emu::GuardExit::Returned || exit == emu::GuardExit::ImageExit))
    exit = emu::GuardExit::Halt;
  out << "ended: ";
  if (EFI_ERROR(loaded)) {
    out << "not started";
  } else if (exit == emu::GuardExit::Halt) {
    out << "the platform halted";
    if (!halt.empty()) out << " (" << halt << ")";
  } else if (exit == emu::GuardExit::Reset) {
    out << ResetEnding(reset) << " (the run ends)";
  } else if (exit == emu::GuardExit::ExitBootServices) {
    out << "ExitBootServices (the run ends there)";
  } else if (exit == emu::GuardExit::ImageExit) {
    out << "Exit, status " << emu::StatusName(started);
  } else {
    out << "returned, status " << emu::StatusName(started);
  }
  out << "\n";
  // An interactive application ends so: it read every key it was given and waits for the next.
  const bool keyWaitEnd = exit == emu::GuardExit::Halt && console.LookedForKeyAfterTheLast() &&
                          (halt.starts_with("no key left") || halt.starts_with("the application polls for a key") ||
                           halt.starts_with("WaitForEvent on events that can never be signalled"));
  if (keyWaitEnd) out << "  every key was read and the application waits for another: its end (exit status 0)\n";
  if (exit == emu::GuardExit::ImageExit && exitData != nullptr) {
    out << "exit data (" << exitDataSize << " bytes): ";
    if (const auto blockSize = PoolBlockSize(emu, exitData)) {
      out << ExitDataText(exitData, exitDataSize, *blockSize) << "\n";
      emu.FreePool(exitData);  // the caller's, as StartImage hands it over
    } else {
      out << "not in a pool block, not read\n";
    }
  }
  out << "rule violations (" << emu.Violations().size() << "):\n";
  for (const std::string &v : emu.Violations()) out << "  " << v << "\n";
  if (options.printPcrs) WritePcrLines(out);

  std::map<std::string, size_t> used;
  std::set<std::string> unsupported;
  std::map<std::string, size_t> failed;    // "Service -> status"
  std::map<std::string, size_t> notFound;  // "Service protocol"
  const auto &entries = emu.Trace().Entries();
  for (size_t i = traceStart; i < entries.size(); ++i) {
    const emu::TraceEntry &e = entries[i];
    if (e.Kind == emu::kind::Reset) ++used["ResetSystem"];
    if (e.Kind != emu::kind::Boot && e.Kind != emu::kind::Runtime && e.Kind != emu::kind::Variable) continue;
    const auto [name, result] = ServiceAndResult(e.Text);
    ++used[name];
    if (result == "EFI_UNSUPPORTED") unsupported.insert(name);
    if (!result.empty() && result != "EFI_SUCCESS") ++failed[name + " -> " + result];
    const std::string protocol = ProtocolMissed(name, result, e.Text);
    if (!protocol.empty()) ++notFound[name + " " + protocol];
  }
  out << "services used (" << used.size() << "):\n";
  for (const auto &[name, count] : used) out << "  " << name << " x" << count << "\n";
  out << "services answered EFI_UNSUPPORTED (" << unsupported.size() << "):\n";
  for (const std::string &name : unsupported) out << "  " << name << "\n";
  out << "calls that failed (" << failed.size() << "):\n";
  for (const auto &[call, count] : failed) out << "  " << call << " x" << count << "\n";
  out << "protocols not found (" << notFound.size() << "):\n";
  for (const auto &[call, count] : notFound) out << "  " << call << " x" << count << "\n";
  out << "console calls (" << console.Calls().size() << "):\n";
  for (const auto &[member, count] : console.Calls()) out << "  " << member << " x" << count << "\n";
  out << "file system calls (" << esp.Calls().size() << "):\n";
  for (const auto &[member, count] : esp.Calls()) out << "  " << member << " x" << count << "\n";
  // What a person would see on the screen at the end, cursor moves and clears applied.
  out << "screen (" << emu::ConsoleComponent::kColumns << "x" << emu::ConsoleComponent::kRows << ", cursor at column "
      << console.Mode().CursorColumn << ", row " << console.Mode().CursorRow << "):\n";
  for (const std::string &row : console.ScreenRows()) out << "  |" << row << "|\n";
  if (options.printTrace) {
    out << "trace:\n";
    for (size_t i = traceStart; i < entries.size(); ++i)
      out << "  [" << entries[i].Sequence << "] t=" << entries[i].TimeNs / 1000 << "us " << entries[i].Kind << ": "
          << entries[i].Text << "\n";
  }
  if (EFI_ERROR(loaded)) return 1;
  if (statusFromApp && (exit == emu::GuardExit::Returned || exit == emu::GuardExit::ImageExit) && EFI_ERROR(started))
    return 1;
  return exit == emu::GuardExit::Halt && !keyWaitEnd ? 1 : 0;
}

}  // namespace dxe_emu

// `dxe-emu verify-image IMAGE`: its options, the Secure Boot inputs read from the files they name,
// then the verdict (board/ImageVerdict) as text or JSON.
#include "emulator/cli/Commands.h"

#include <filesystem>
#include <optional>
#include <ostream>

#include "emulator/board/Boot.h"
#include "emulator/board/DatabaseFiles.h"
#include "emulator/board/ImageVerdict.h"
#include "emulator/board/Resources.h"
#include "emulator/board/UserFile.h"
#include "emulator/cli/CommandLine.h"
#include "emulator/report/ReportModel.h"
#include "emulator/report/VerdictText.h"

namespace dxe_emu {

const char *const kVerifyImageHelp =
    "\nverify-image IMAGE [options]:\n"
    "  --db F, --dbx F, --dbt F   add to db/dbx/dbt (repeatable). F is a DER or PEM certificate file,\n"
    "                             an EFI_SIGNATURE_LIST file, a variable as efivarfs shows it (4 bytes of\n"
    "                             attributes, then the lists), an authenticated update (the\n"
    "                             EFI_VARIABLE_AUTHENTICATION_2 header, then the lists; its signature is\n"
    "                             shown, not judged), sha256:HEX (also sha384, sha512), or\n"
    "                             x509-sha256:HEX@YYYY-MM-DDTHH:MM:SS (a revocation, also -sha384/-sha512)\n"
    "  --efivars DIR              db, dbx, dbt, SecureBoot and AuditMode from a directory laid out as\n"
    "                             /sys/firmware/efi/efivars (NAME-GUID files, the GUID in either case);\n"
    "                             the options above add to or override what it holds\n"
    "  --secure-boot 0|1          the SecureBoot variable (default 1)\n"
    "  --audit-mode 0|1           the AuditMode variable (default absent)\n"
    "  --origin fv|option-rom|removable|fixed|none   where the image comes from (default removable)\n"
    "  --report FORMAT            text (the default) or json: one JSON object instead of text\n"
    "  --json                     the same as --report json (kept for scripts that use it)\n"
    "  --digests all              print every Authenticode digest (SHA-1/256/384/512); by default SHA-256\n"
    "                             and those the driver computed\n"
    "  --drivers DIR              load ImageSecurityDxe.efi from below DIR (searched recursively;\n"
    "                             default: the firmware build)\n"
    "  --host-drivers             run the ImageSecurityDxe linked into dxe-emu instead of its image's code\n"
    "  exit status: 0 allowed, 1 denied, 2 bad arguments or a file that cannot be read\n";

namespace {

struct Options {
  std::string image;
  std::vector<std::string> db, dbx, dbt;
  std::string efivars;
  int secureBoot = -1;  // -1: not given (1, or what --efivars holds)
  int auditMode = -1;
  std::string origin = "removable";
  bool json = false;
  bool allDigests = false;
  std::filesystem::path driversDir = FirmwareImagesDir();
  bool hostDrivers = false;
};

}  // namespace

int RunVerifyImage(const std::vector<std::string> &args, std::ostream &stdOut, std::ostream &err) {
  static constexpr cli::OptionDef kOptions[] = {
      {"db", cli::Arg::One},          {"dbx", cli::Arg::One},     {"dbt", cli::Arg::One},
      {"secure-boot", cli::Arg::One}, {"audit-mode", cli::Arg::One}, {"origin", cli::Arg::One},
      {"efivars", cli::Arg::One},     {"json", cli::Arg::None},   {"digests", cli::Arg::One},
      {"report", cli::Arg::One},
      {"drivers", cli::Arg::One},     {"host-drivers", cli::Arg::None},
  };
  cli::Parsed parsed;
  std::string mistake = cli::Parse(args, cli::WithCommonOptions(kOptions), &parsed);
  if (mistake.empty() && parsed.operands.size() > 1) mistake = "one image only (also given: " + parsed.operands[1] + ")";
  if (mistake.empty() && parsed.sawDashDash) mistake = "takes no arguments after --";
  Options o;
  if (!parsed.operands.empty()) o.image = parsed.operands[0];
  for (const cli::Option &opt : parsed.options) {
    if (!mistake.empty()) break;
    const std::string &a = opt.name;
    const std::string value = opt.values.empty() ? std::string() : opt.values[0];
    if (a == "db" || a == "dbx" || a == "dbt") {
      (a == "db" ? o.db : a == "dbx" ? o.dbx : o.dbt).push_back(value);
    } else if (a == "secure-boot" || a == "audit-mode") {
      if (value != "0" && value != "1") mistake = "--" + a + " takes 0 or 1, not '" + value + "'";
      else (a == "secure-boot" ? o.secureBoot : o.auditMode) = value[0] - '0';
    } else if (a == "origin") {
      if (value != "fv" && value != "option-rom" && value != "removable" && value != "fixed" && value != "none")
        mistake = "--origin takes fv, option-rom, removable, fixed or none, not '" + value + "'";
      else o.origin = value;
    } else if (a == "efivars") {
      o.efivars = value;
    } else if (a == "json") {
      o.json = true;
    } else if (a == "report") {
      if (value != "text" && value != "json") mistake = "--report takes text or json, not '" + value + "'";
      o.json = value == "json";
    } else if (a == "digests") {
      if (value != "all") mistake = "--digests takes all, not '" + value + "'";
      o.allDigests = true;
    } else if (a == "drivers") {
      o.driversDir = value;
      if (const std::string problem = DriversFolderProblem(o.driversDir); !problem.empty()) {
        err << "dxe-emu verify-image: " << problem << "\n";
        return 2;
      }
    } else if (a == "host-drivers") {
      o.hostDrivers = true;
    }
  }
  if (!mistake.empty()) {
    err << "dxe-emu verify-image: " << mistake << " (see dxe-emu help verify-image)\n";
    return 2;
  }
  std::ostream &out = parsed.Has("quiet") ? cli::NullStream() : stdOut;
  if (parsed.Has("verbose") && !o.image.empty())
    err << "dxe-emu verify-image: image " << o.image << "\ndxe-emu verify-image: ImageSecurityDxe "
        << (o.hostDrivers ? "linked into dxe-emu" : "from below " + o.driversDir.string()) << "\n";
  if (o.image.empty()) {
    err << "dxe-emu verify-image: no image given (see dxe-emu help verify-image)\n";
    return 2;
  }
  std::string problem;
  const std::unique_ptr<MappedUserFile> image = MapUserFile(o.image, &problem);
  if (!image) {
    err << "dxe-emu verify-image: " << problem << "\n";
    return 2;
  }
  std::vector<uint8_t> databases[3];
  std::vector<DatabaseUpdate> updates;
  if (!o.efivars.empty()) {
    auto vars = ReadEfivars(o.efivars, &problem);
    if (!vars) {
      err << "dxe-emu verify-image: " << problem << "\n";
      return 2;
    }
    for (int d = 0; d < 3; d++) {
      if (vars->databases[d]) databases[d] = *vars->databases[d];
    }
    if (o.secureBoot < 0) o.secureBoot = vars->secureBoot;
    if (o.auditMode < 0) o.auditMode = vars->auditMode;
  }
  if (o.secureBoot < 0) o.secureBoot = 1;
  const std::vector<std::string> *sources[3] = {&o.db, &o.dbx, &o.dbt};
  const char *databaseNames[3] = {"db", "dbx", "dbt"};
  for (int d = 0; d < 3; d++) {
    for (const std::string &arg : *sources[d]) {
      std::string why;
      std::optional<DatabaseUpdate> update;
      auto bytes = DatabaseArgument(arg, &update, &why);
      if (!bytes) {
        err << "dxe-emu verify-image: " << why << "\n";
        return 2;
      }
      if (update) {
        update->database = databaseNames[d];
        updates.push_back(std::move(*update));
      }
      databases[d].insert(databases[d].end(), bytes->begin(), bytes->end());
    }
  }

  VerdictInputs in;
  in.imageName = std::filesystem::path(o.image).filename().string();
  in.image = image->Data();
  in.imageSize = image->Size();
  for (int i = 0; i < 3; i++) in.databases[i] = std::move(databases[i]);
  in.updates = std::move(updates);
  in.secureBoot = o.secureBoot;
  in.auditMode = o.auditMode;
  in.origin = o.origin;
  in.allDigests = o.allDigests;
  in.driversDir = o.driversDir;
  in.hostDrivers = o.hostDrivers;
  const std::optional<Verdict> verdict = JudgeImage(in, &problem);
  if (!verdict) {
    err << "dxe-emu verify-image: " << problem << "\n";
    return 2;
  }
  if (o.json) out << JsonText(verdict->doc);
  else RenderVerdictText(verdict->doc, out);
  return verdict->allowed ? 0 : 1;
}

}  // namespace dxe_emu

#include "emulator/cli/VerifyImage.h"
#include "emulator/board/Resources.h"
#include "emulator/cli/CommandLine.h"

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>

#include "Guid/HashAlgorithm.h"
#include "Guid/ImageAuthorityTable.h"
#include "Protocol/Security2Arch.h"
#include "emulator/bus/Bus.h"
#include "emulator/board/Boot.h"
#include "emulator/board/DatabaseFiles.h"
#include "emulator/board/HostDrivers.h"
#include "emulator/board/TextFields.h"
#include "emulator/board/UserFile.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/devices/PlatformDevices.h"
#include "emulator/components/image-measurement/ImageMeasurement.h"
#include "emulator/components/signature-services/Authenticode.h"
#include "emulator/components/signature-services/ImageDigest.h"
#include "emulator/components/signature-services/SignatureList.h"
#include "emulator/components/signature-services/SignatureServices.h"
#include "emulator/components/verification-ready/VerificationReady.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/ImageLoader.h"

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
    "  --json                     print one JSON object instead of text\n"
    "  --digests all              print every Authenticode digest (SHA-1/256/384/512); by default SHA-256\n"
    "                             and those the driver computed\n"
    "  --drivers DIR              load ImageSecurityDxe.efi from below DIR (searched recursively;\n"
    "                             default: the firmware build)\n"
    "  --host-drivers             run the ImageSecurityDxe linked into dxe-emu instead of its image's code\n"
    "  exit status: 0 allowed, 1 denied, 2 bad arguments or a file that cannot be read\n";

namespace {

using namespace emu::siglist;
using json = nlohmann::ordered_json;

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

// One bad character or an odd number of digits rejects the whole text. Empty text gives an empty
// vector and not a failure, so callers also check the size.
std::optional<std::vector<uint8_t>> FromHex(const std::string &text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    // The isxdigit tests are needed because sscanf skips leading blanks and takes a sign: " 5" or
    // "+5" would otherwise pass as a byte.
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1 || !std::isxdigit(text[i]) ||
        !std::isxdigit(text[i + 1]))
      return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

// Lower case, high half first: the byte 0x0A becomes "0a".
std::string Hex(const std::vector<uint8_t> &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

using Update = DatabaseUpdate;

// One database argument as signature-list bytes; nothing (with *why) when it cannot be read.
std::optional<std::vector<uint8_t>> DatabaseEntry(const std::string &arg, std::optional<Update> *update, std::string *why) {
  struct Digest {
    const char *prefix;
    EFI_GUID type;
    size_t size;
  };
  const Digest digests[] = {{"sha256:", kCertSha256Guid, 32}, {"sha384:", kCertSha384Guid, 48}, {"sha512:", kCertSha512Guid, 64}};
  for (const Digest &d : digests) {
    if (arg.rfind(d.prefix, 0) == 0) {
      auto bytes = FromHex(arg.substr(std::strlen(d.prefix)));
      if (!bytes || bytes->size() != d.size) {
        *why = arg + ": expected " + std::to_string(d.size * 2) + " hex digits";
        return std::nullopt;
      }
      return DigestList(d.type, {*bytes});
    }
  }
  for (size_t size : {32, 48, 64}) {
    const std::string prefix = "x509-sha" + std::to_string(size * 8) + ":";
    if (arg.rfind(prefix, 0) != 0) continue;
    const std::string rest = arg.substr(prefix.size());
    const size_t at = rest.find('@');
    auto bytes = FromHex(rest.substr(0, at));
    const auto when = at == std::string::npos ? std::nullopt : ParseTimeText(std::string_view(rest).substr(at + 1));
    if (!bytes || bytes->size() != size || !when) {
      *why = arg + ": expected " + prefix + "<" + std::to_string(size * 2) + " hex digits>@YYYY-MM-DDTHH:MM:SS (" +
             kTimeTextRange + ")";
      return std::nullopt;
    }
    return CertificateHashList(*bytes, EfiTime(when->year, when->month, when->day, when->hour, when->minute, when->second));
  }
  auto file = ReadUserFile(arg, why);
  if (!file) return std::nullopt;
  return DatabaseFile(arg, *file, update, why);
}

// The low three bits choose the name and bit 3 marks audit mode: 12 gives "found in dbx (audit)".
// The entries "6" and "7" keep every masked value inside the table.
std::string ActionName(uint32_t action) {
  static const char *kNames[] = {"untested", "signature failed", "signature passed", "signature not found",
                                 "found in dbx", "policy failed", "6", "7"};
  std::string name = kNames[action & 7];
  if (action & 8) name += " (audit)";
  return name;
}

// Uses gmtime_r because the text ends in Z, for UTC: 0 gives 1970-01-01T00:00:00Z.
std::string TimeText(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// One record of the image execution information table, copied out of the driver's table and
// decoded.
struct Entry {
  uint32_t action;
  std::string name, path;
  std::vector<Decoded> lists;
};

}  // namespace

int RunVerifyImage(const std::vector<std::string> &args, std::ostream &stdOut, std::ostream &err) {
  static constexpr cli::OptionDef kOptions[] = {
      {"db", cli::Arg::One},          {"dbx", cli::Arg::One},     {"dbt", cli::Arg::One},
      {"secure-boot", cli::Arg::One}, {"audit-mode", cli::Arg::One}, {"origin", cli::Arg::One},
      {"efivars", cli::Arg::One},     {"json", cli::Arg::None},   {"digests", cli::Arg::One},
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
  std::vector<Update> updates;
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
      std::optional<Update> update;
      auto bytes = DatabaseEntry(arg, &update, &why);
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

  // ---- The platform ----
  emu::Emulator emu;
  emu::Bus bus;
  emu::ImageLoader loader(emu);
  emu::SignatureServices services(emu);
  services.SetDigestRecording(true);
  services.Install();
  emu::ImageMeasurementRecorder recorder(emu);
  recorder.Install();
  emu::PlatformDevices devices(emu);
  const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  const char16_t *names[3] = {u"db", u"dbx", u"dbt"};
  for (int d = 0; d < 3; d++) {
    if (!databases[d].empty())
      emu.PutVariable(names[d], kImageSecurityDatabaseGuid, attributes | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                      databases[d]);
  }
  emu.PutVariable(u"SecureBoot", kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                  {static_cast<uint8_t>(o.secureBoot)});
  if (o.auditMode >= 0)
    emu.PutVariable(u"AuditMode", kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                    {static_cast<uint8_t>(o.auditMode)});

  std::vector<uint8_t> path;
  const std::u16string file = u"\\EFI\\BOOT\\" + emu::ToUtf16(std::filesystem::path(o.image).filename().string());
  if (o.origin == "fv") {
    // An option ROM embedded in the platform firmware: trusted like a firmware volume file.
    auto device = emu::DevicePathBuilder().PciRoot().Pci(0x02, 0).Build();
    devices.AddPciDevice(device, 0x4000, 0, 2, 0);
    path = emu::DevicePathBuilder(device).OffsetRange(0, image->Size() - 1).Build();
  } else if (o.origin == "option-rom") {
    auto device = emu::DevicePathBuilder().PciRoot().Pci(0x1C, 0).Pci(0, 0).Build();
    devices.AddPciDevice(device, 0, 1, 0, 0);
    path = emu::DevicePathBuilder(device).OffsetRange(0, image->Size() - 1).Build();
  } else if (o.origin == "removable" || o.origin == "fixed") {
    auto disk = o.origin == "removable" ? emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(1, 0).Build()
                                        : emu::DevicePathBuilder().PciRoot().Pci(0x17, 0).Sata(0).Build();
    devices.AddBlockDevice(disk, o.origin == "removable");
    path = emu::DevicePathBuilder(disk).HardDrive(1, 0x800, 0x100000).FilePath(file).Build();
  }

  const DriverStart start = StartDriver(loader, o.driversDir, o.hostDrivers, "ImageSecurityDxe");
  if (start.FileRefused) {
    err << "dxe-emu verify-image: ImageSecurityDxe: " << start.Problem << "\n";
    return 2;
  }
  if (!start.Problem.empty()) {
    err << "dxe-emu verify-image: ImageSecurityDxe: " << start.Problem
        << (o.hostDrivers ? std::string() : " below " + o.driversDir.string() + " (try --host-drivers)") << "\n";
    return 2;
  }
  const EFI_STATUS started = start.Result.Status;
  const std::string driverLine = o.hostDrivers ? "host-linked ImageSecurityDxe" : start.Image->string();
  if (EFI_ERROR(started)) {
    err << "dxe-emu verify-image: ImageSecurityDxe did not start: " << emu::StatusName(started) << "\n";
    return 2;
  }
  emu::InstallImageVerificationReady(emu);
  emu.SignalEndOfDxe();

  VOID *security = nullptr;
  if (EFI_ERROR(emu.LocateProtocol(&gEfiSecurity2ArchProtocolGuid, nullptr, &security))) {
    err << "dxe-emu verify-image: the driver installed no EFI_SECURITY2_ARCH_PROTOCOL\n";
    return 2;
  }
  // The driver reads the mapped file in place; an empty file has no data pointer, so it gets one byte.
  static uint8_t emptyImage = 0;
  VOID *buffer = image->Size() == 0 ? &emptyImage : image->Data();
  const std::span<const uint8_t> bytes(image->Data(), image->Size());
  const EFI_DEVICE_PATH_PROTOCOL *filePath = path.empty() ? nullptr : emu::PlaceDevicePath(emu, path);
  const size_t traceStart = emu.Trace().Entries().size();
  auto *arch = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(security);
  // What a misloaded driver installed is not called.
  std::string refused = emu.RefusedBlock("EFI_SECURITY2_ARCH_PROTOCOL", arch, sizeof *arch);
  if (refused.empty())
    refused = emu.RefusedCall("EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication",
                              reinterpret_cast<const void *>(arch->FileAuthentication));
  if (!refused.empty()) {
    err << "dxe-emu verify-image: the driver installed an unusable EFI_SECURITY2_ARCH_PROTOCOL: " << refused << "\n";
    return 2;
  }
  EFI_STATUS status = EFI_ABORTED;
  emu::GuardedCall([&] { status = arch->FileAuthentication(arch, filePath, buffer, image->Size(), TRUE); });
  const bool allowed = status == EFI_SUCCESS;

  // ---- What the platform recorded ----
  std::vector<Entry> entries;
  if (auto *table = static_cast<const uint8_t *>(emu.FindConfigurationTable(kImageSecurityDatabaseGuid))) {
    UINTN count;
    std::memcpy(&count, table, sizeof(count));
    size_t at = sizeof(UINTN);
    for (UINTN i = 0; i < count; i++) {
      Entry e;
      uint32_t infoSize;
      std::memcpy(&e.action, table + at, 4);
      std::memcpy(&infoSize, table + at + 4, 4);
      const uint8_t *p = table + at + 8, *end = table + at + infoSize;
      std::u16string name;
      while (p + 1 < end && (p[0] | p[1]) != 0) {
        name.push_back(static_cast<char16_t>(p[0] | p[1] << 8));
        p += 2;
      }
      p += 2;
      e.name = emu::ToUtf8(name);
      const size_t pathSize = emu::DevicePathSize(p, static_cast<size_t>(end - p));
      e.path = emu::DevicePathToText(p, pathSize);
      e.lists = Decode(p + pathSize, static_cast<size_t>(end - p - pathSize));
      entries.push_back(std::move(e));
      at += infoSize;
    }
  }
  std::optional<std::pair<uint32_t, uint32_t>> authority;
  if (auto *t = static_cast<const IMAGE_AUTHORITY_TABLE *>(emu.FindConfigurationTable(IMAGE_AUTHORITY_TABLE_GUID)))
    authority = std::make_pair(t->Offset, t->Size);

  // ---- Reading the image on the host, for the report and the reason ----
  emu::authenticode::ImageReading reading = emu::authenticode::ReadImage(bytes, false);
  // Digests by algorithm index (SHA-1, SHA-256, SHA-384, SHA-512): the ones the signature services
  // computed for the driver over the very regions this reading finds, else computed here once.
  const bool digestable = reading.malformed.empty() && !reading.regions.empty();
  std::optional<std::vector<uint8_t>> digestCache[4];
  bool fromDriver[4] = {};
  static const EFI_GUID kAlgorithms[4] = {EFI_HASH_ALGORITHM_SHA1_GUID, EFI_HASH_ALGORITHM_SHA256_GUID,
                                          EFI_HASH_ALGORITHM_SHA384_GUID, EFI_HASH_ALGORITHM_SHA512_GUID};
  static const char *const kDigestNames[4] = {"SHA1", "SHA256", "SHA384", "SHA512"};
  for (const auto &d : services.RecordedDigests()) {
    for (int a = 0; a < 4; a++) {
      if (!emu::GuidEqual(d.algorithm, kAlgorithms[a]) || fromDriver[a] || d.regions.size() != reading.regions.size())
        continue;
      bool same = true;
      for (size_t r = 0; r < d.regions.size() && same; r++)
        same = d.regions[r].first == image->Data() + reading.regions[r].at && d.regions[r].second == reading.regions[r].size;
      if (same) {
        digestCache[a] = d.digest;
        fromDriver[a] = true;
      }
    }
  }
  auto digestOf = [&](int a) -> const std::vector<uint8_t> & {
    if (!digestCache[a]) digestCache[a] = emu::authenticode::AuthenticodeDigest(bytes, reading, kDigestNames[a]);
    return *digestCache[a];
  };
  struct SignatureInfo {
    std::optional<emu::authenticode::SignedData> sd;
    std::string error;
  };
  std::vector<SignatureInfo> signatures;
  for (const auto &c : reading.certificates) {
    SignatureInfo s;
    if (c.signedData.empty()) {
      s.error = "certificate type " + std::to_string(c.type) + " is not a PKCS#7 signature";
    } else {
      s.sd = emu::authenticode::Parse(c.signedData, &s.error);
    }
    signatures.push_back(std::move(s));
  }

  std::string reason;
  auto digestIn = [&](const std::vector<uint8_t> &database, std::string *text) {
    if (!digestable) return false;
    const EFI_GUID types[] = {kCertSha256Guid, kCertSha384Guid, kCertSha512Guid};
    const char *names[] = {"SHA-256", "SHA-384", "SHA-512"};
    const auto lists = Decode(database);
    for (int i = 0; i < 3; i++) {
      for (const auto &list : lists) {
        if (!emu::GuidEqual(list.type, types[i])) continue;
        const std::vector<uint8_t> &digest = digestOf(i + 1);
        for (size_t e = 0; e < list.entries.size(); e++) {
          if (list.entries[e].data == digest) {
            *text = std::string("its ") + names[i] + " digest " + Hex(list.entries[e].data) + " (list at offset " +
                    std::to_string(list.offset) + ", entry " + std::to_string(e) + ")";
            return true;
          }
        }
      }
    }
    return false;
  };
  auto describeDb = [&](uint32_t offset) {
    auto lists = Decode(databases[0]);
    for (size_t l = 0; l < lists.size(); l++) {
      for (size_t e = 0; e < lists[l].entryOffsets.size(); e++) {
        if (lists[l].entryOffsets[e] == offset) {
          std::string text = "db list " + std::to_string(l) + " entry " + std::to_string(e);
          if (auto cert = emu::authenticode::ParseCertificate(lists[l].entries[e].data))
            text += " (certificate " + emu::authenticode::SubjectName(cert.get()) + ")";
          return text;
        }
      }
    }
    return "db offset " + std::to_string(offset);
  };
  std::string digestText;
  if (o.origin == "fv") {
    reason = "images from the platform firmware always execute";
  } else if (o.secureBoot == 0 && o.auditMode != 1) {
    reason = "Secure Boot is off and audit mode is not on: every image executes";
  } else if (!reading.malformed.empty()) {
    reason = "the image is malformed: " + reading.malformed;
  } else if (!databases[1].empty() && digestIn(databases[1], &digestText)) {
    reason = "dbx forbids the image: " + digestText;
  } else {
    // A signature caught by dbx: which certificate of the signer's chain, by which entry.
    for (size_t i = 0; i < signatures.size() && reason.empty(); i++) {
      if (!signatures[i].sd) continue;
      const auto &sd = *signatures[i].sd;
      auto lists = Decode(databases[1]);
      for (size_t l = 0; l < lists.size() && reason.empty(); l++) {
        for (size_t e = 0; e < lists[l].entries.size() && reason.empty(); e++) {
          const auto &data = lists[l].entries[e].data;
          if (emu::GuidEqual(lists[l].type, kCertX509Guid)) {
            auto cert = emu::authenticode::ParseCertificate(data);
            if (cert && emu::authenticode::VerifyWithAnchor(sd, cert.get(), sd.digest, nullptr))
              reason = "dbx list " + std::to_string(l) + " entry " + std::to_string(e) + " (certificate " +
                       emu::authenticode::SubjectName(cert.get()) + ") catches signature " + std::to_string(i);
          } else if (data.size() >= 48 && (emu::GuidEqual(lists[l].type, kCertX509Sha256Guid) ||
                                           emu::GuidEqual(lists[l].type, kCertX509Sha384Guid) ||
                                           emu::GuidEqual(lists[l].type, kCertX509Sha512Guid))) {
            std::vector<uint8_t> hash(data.begin(), data.end() - 16);
            if (X509 *caught = emu::authenticode::ChainCertificateWithTbsHash(sd, hash)) {
              std::string text = "dbx list " + std::to_string(l) + " entry " + std::to_string(e) + " revokes " +
                                 emu::authenticode::SubjectName(caught) + " by its tbsCertificate hash " + Hex(hash);
              if (allowed) text += " (lifted: the signature's timestamp under dbt predates the revocation)";
              reason = text;
            }
          }
        }
      }
    }
    if (reason.empty() && authority) {
      reason = "signed and allowed: the signature verified under " + describeDb(authority->first);
    }
    if (reason.empty() && digestIn(databases[0], &digestText)) {
      reason = "allowed by digest: db holds " + digestText;
    }
    if (reason.empty() && !reading.certificateTableClean) {
      reason = "the certificate table does not end with its last certificate (trailing or broken entries)";
    }
    if (reason.empty()) {
      reason = signatures.empty() ? "the image is unsigned and none of its digests is in db"
                                  : "nothing in db matched: no signature verifies under a db certificate and no digest is in db";
    }
  }
  if (o.auditMode == 1 && !reason.empty()) reason = "audit mode (the image is allowed whatever is found): " + reason;

  // ---- Output ----
  json doc;
  doc["decision"] = allowed ? "allowed" : "denied";
  doc["status"] = emu::StatusName(status);
  doc["reason"] = reason;
  doc["origin"] = o.origin;
  doc["driver"] = driverLine;
  // SHA-256 always; the others when the driver asked for them, or all with --digests all.
  static const char *const kDigestKeys[4] = {"sha1", "sha256", "sha384", "sha512"};
  if (digestable) {
    json digests = json::object();
    for (int a = 0; a < 4; a++) {
      if (a == 1 || fromDriver[a] || o.allDigests) digests[kDigestKeys[a]] = Hex(digestOf(a));
    }
    doc["digests"] = digests;
  }
  json sigs = json::array();
  for (size_t i = 0; i < signatures.size(); i++) {
    json s;
    s["index"] = i;
    s["offset"] = reading.certificates[i].offset;
    if (signatures[i].sd) {
      const auto &sd = *signatures[i].sd;
      s["signer"] = emu::authenticode::SubjectName(sd.signer);
      s["issuer"] = emu::authenticode::IssuerName(sd.signer);
      s["digest_algorithm"] = OBJ_nid2sn(sd.digestNid);
      json chain = json::array();
      for (X509 *c : sd.chain) chain.push_back(emu::authenticode::SubjectName(c));
      s["chain"] = chain;
      if (auto ts = emu::authenticode::ReadTimestamp(sd)) {
        s["timestamp"] = {{"time", TimeText(ts->genTime)}, {"authority", ts->tsaSubject}};
      }
    } else {
      s["error"] = signatures[i].error;
    }
    sigs.push_back(s);
  }
  doc["signatures"] = sigs;
  json ents = json::array();
  for (const Entry &e : entries) {
    json j;
    j["action"] = e.action;
    j["action_name"] = ActionName(e.action);
    j["name"] = e.name;
    j["device_path"] = e.path;
    json lists = json::array();
    for (const auto &l : e.lists) {
      json list;
      list["type"] = TypeName(l.type);
      json data = json::array();
      for (const auto &entry : l.entries) {
        if (emu::GuidEqual(l.type, kCertX509Guid)) {
          auto cert = emu::authenticode::ParseCertificate(entry.data);
          data.push_back(cert ? "certificate " + emu::authenticode::SubjectName(cert.get()) : Hex(entry.data));
        } else {
          data.push_back(Hex(entry.data));
        }
      }
      list["signatures"] = data;
      lists.push_back(list);
    }
    j["signature_lists"] = lists;
    ents.push_back(j);
  }
  doc["execution_info"] = ents;
  if (authority) {
    doc["authority"] = {{"offset", authority->first}, {"size", authority->second}, {"db_entry", describeDb(authority->first)}};
  } else {
    doc["authority"] = nullptr;
  }
  if (!updates.empty()) {
    json list = json::array();
    for (const Update &u : updates) {
      json j = {{"database", u.database}, {"file", u.file}, {"time", u.time}, {"signers", u.signers}};
      if (!u.error.empty()) j["error"] = u.error;
      list.push_back(j);
    }
    doc["updates"] = list;
  }
  json measured = json::array();
  for (const auto &m : recorder.PeImages()) measured.push_back({{"type", m.ImageType}, {"path", m.HasPath ? m.Path : ""}});
  doc["measurements"] = measured;
  json trace = json::array();
  for (size_t i = traceStart; i < emu.Trace().Entries().size(); i++) {
    const auto &t = emu.Trace().Entries()[i];
    if (t.Kind == emu::kSignatureTraceKind) trace.push_back(t.Text);
  }
  doc["signature_services"] = trace;

  if (o.json) {
    out << doc.dump(2) << "\n";
  } else {
    out << (allowed ? "allowed" : "denied") << "\n";
    if (doc.contains("digests")) {
      for (const auto &[key, value] : doc["digests"].items()) out << key << " " << value.get<std::string>() << "\n";
    }
    out << "reason: " << reason << "\n";
    out << "status: " << emu::StatusName(status) << " (origin " << o.origin << ", " << driverLine << ")\n";
    for (const auto &s : sigs) {
      out << "signature " << s["index"].get<size_t>() << ": ";
      if (s.contains("error")) {
        out << "unreadable: " << s["error"].get<std::string>() << "\n";
        continue;
      }
      out << "signer " << s["signer"].get<std::string>() << ", issuer " << s["issuer"].get<std::string>() << ", digest "
          << s["digest_algorithm"].get<std::string>();
      if (s.contains("timestamp"))
        out << ", timestamp " << s["timestamp"]["time"].get<std::string>() << " by "
            << s["timestamp"]["authority"].get<std::string>();
      out << "\n";
    }
    for (const auto &e : ents) {
      out << "execution info: " << e["action_name"].get<std::string>() << " (" << e["action"].get<uint32_t>() << ") "
          << e["name"].get<std::string>() << " path " << e["device_path"].get<std::string>();
      for (const auto &l : e["signature_lists"])
        for (const auto &d : l["signatures"]) out << " [" << l["type"].get<std::string>() << " " << d.get<std::string>() << "]";
      out << "\n";
    }
    if (authority) out << "authority: db offset " << authority->first << " size " << authority->second << " (" << describeDb(authority->first) << ")\n";
    for (const Update &u : updates) {
      out << "update: " << u.database << " from " << u.file << ", time " << u.time << ", ";
      if (u.error.empty()) {
        out << "signed by ";
        for (size_t i = 0; i < u.signers.size(); i++) out << (i ? "; " : "") << u.signers[i];
      } else {
        out << "signature unreadable: " << u.error;
      }
      out << " (the update's signature is shown, not judged)\n";
    }
    for (const auto &m : measured) out << "measured: type " << m["type"].get<int>() << " " << m["path"].get<std::string>() << "\n";
  }
  return allowed ? 0 : 1;
}

// The way in for callers that need only the list bytes: the signers and time of an authenticated
// update are dropped. It takes the same argument forms as --db.
std::optional<std::vector<uint8_t>> DatabaseArgument(const std::string &arg, std::string *why) {
  std::optional<Update> update;
  return DatabaseEntry(arg, &update, why);
}

}  // namespace dxe_emu

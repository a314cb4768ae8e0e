#include "emulator/board/SecureBootPlatform.h"
#include "emulator/board/Resources.h"
#include "emulator/report/ReportModel.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>

#include "Guid/ImageAuthorityTable.h"
#include "Protocol/Security2Arch.h"
#include "emulator/board/ImageVerdict.h"
#include "emulator/board/ImageSecurityPlatform.h"
#include "emulator/board/DatabaseFiles.h"
#include "emulator/components/boot-manager/BootManager.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/devices/PlatformDevices.h"
#include "emulator/components/image-measurement/ImageMeasurement.h"
#include "emulator/components/signature-services/Authenticode.h"
#include "emulator/components/signature-services/ImageDigest.h"
#include "emulator/components/signature-services/SignatureList.h"
#include "emulator/components/signature-services/SignatureServices.h"
#include "emulator/components/verification-ready/VerificationReady.h"

namespace dxe_emu {
namespace {

using namespace emu::siglist;

std::vector<uint8_t> Read(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  return in ? std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) : std::vector<uint8_t>();
}

// One database as signature lists; nothing when a file it names cannot be read.
std::optional<std::vector<uint8_t>> Database(const std::vector<SignatureEntry> &entries) {
  std::vector<std::vector<uint8_t>> lists;
  for (const SignatureEntry &e : entries) {
    std::string why;
    switch (e.kind) {
      case SignatureEntry::Kind::Argument: {
        auto bytes = DatabaseArgument(e.argument, &why);
        if (!bytes) return std::nullopt;
        lists.push_back(std::move(*bytes));
        break;
      }
      case SignatureEntry::Kind::ImageSha256: {
        auto reading = emu::authenticode::ReadImage(Read(e.file));
        if (!reading.digests) return std::nullopt;
        lists.push_back(DigestList(kCertSha256Guid, {reading.digests->sha256}));
        break;
      }
      case SignatureEntry::Kind::CertificateSha256: {
        const auto der = Read(e.file);
        auto certificate = emu::authenticode::ParseCertificate(der);
        if (!certificate) return std::nullopt;
        auto tbs = emu::authenticode::TbsHash(certificate.get(), 32);
        if (!tbs) return std::nullopt;
        lists.push_back(CertificateHashList(*tbs, EfiTime(e.year, e.month, e.day, e.hour, e.minute, e.second)));
        break;
      }
    }
  }
  return lists.size() == 1 ? lists[0] : Concat(lists);
}

struct Outcome {
  std::string label, expected, path;
  std::optional<bool> expectedAllowed;
  EFI_STATUS status = EFI_NOT_STARTED;
  std::string reason;  // what the answer rests on
};

struct SecureBootPlatform {
  explicit SecureBootPlatform(emu::Emulator &emu) : services(emu), recorder(emu), devices(emu), boot(emu) {}
  emu::SignatureServices services;
  emu::ImageMeasurementRecorder recorder;
  emu::PlatformDevices devices;
  emu::BootManager boot;
  std::vector<Outcome> outcomes;
  std::string skipped, summary, disk;
};

std::unique_ptr<SecureBootPlatform> gSecureBoot;

void TurnOnVerification(emu::Emulator &emu, emu::SignatureServices &services, emu::ImageMeasurementRecorder &recorder,
                        bool secureBoot, const std::vector<uint8_t> &db, const std::vector<uint8_t> &dbx,
                        const std::vector<uint8_t> &dbt, std::optional<uint8_t> auditMode) {
  services.Install();
  recorder.Install();
  const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                            EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  if (!db.empty()) emu.PutVariable(u"db", kImageSecurityDatabaseGuid, attributes, db);
  if (!dbx.empty()) emu.PutVariable(u"dbx", kImageSecurityDatabaseGuid, attributes, dbx);
  if (!dbt.empty()) emu.PutVariable(u"dbt", kImageSecurityDatabaseGuid, attributes, dbt);
  emu.PutVariable(u"SecureBoot", kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                  {uint8_t(secureBoot ? 1 : 0)});
  emu::InstallImageVerificationReady(emu);
  if (auditMode)
    emu.PutVariable(u"AuditMode", kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                    {*auditMode});
}

struct VerificationComponents {
  explicit VerificationComponents(emu::Emulator &emu) : services(emu), recorder(emu) {}
  emu::SignatureServices services;
  emu::ImageMeasurementRecorder recorder;
};

}  // namespace

void SecureBootLoads(BootContext &ctx) {
  emu::Emulator &emu = ctx.emu;
  const PlatformDescription &platform = PlatformOf(ctx);
  const SecureBootDescription &sb = platform.secureBoot;
  const VariablesDescription &v = platform.variables;
  gSecureBoot = std::make_unique<SecureBootPlatform>(emu);
  SecureBootPlatform &p = *gSecureBoot;
  p.summary = sb.summary;
  if (sb.disk.empty()) {
    p.skipped = "the platform has no Secure Boot loads";
    return;
  }
  const auto db = Database(v.db), dbx = Database(v.dbx), dbt = Database(v.dbt);
  bool loadersRead = true;
  for (const SecureBootLoader &l : sb.loaders) loadersRead = loadersRead && !Read(l.file).empty();
  if (!db || !dbx || !dbt || !loadersRead) {
    p.skipped = sb.fromBuild ? "the signed test images are not built (" + SignedFixturesDir().string() + ")"
                             : "a database or loader file cannot be read";
    return;
  }
  TurnOnVerification(emu, p.services, p.recorder, v.secureBoot != 0, *db, *dbx, *dbt, v.auditMode);
  if (const std::string missing = MissingImageVerifier(emu); !missing.empty()) {
    // The loaders would all load, whatever the databases say: the boot cannot stand for this
    // platform's Secure Boot.
    p.skipped = "no image verifier: " + missing;
    ctx.missingVerifier = "the platform turns Secure Boot on, but " + missing;
    return;
  }

  std::shared_ptr<emu::DiskImage> image = OpenPlatformDisk(emu, sb.diskImage, sb.diskWritable);
  p.disk = emu::DevicePathToText(sb.disk.data()) + ": " + DiskMedium(sb.diskImage, image.get());
  p.devices.AddBlockDevice(sb.disk, /*removableMedia=*/true, emu::BlockProtocols::BlockIo, std::move(image));
  for (const SecureBootLoader &l : sb.loaders) {
    Outcome o{l.label, l.expected, emu::DevicePathToText(l.path.data()), l.expectedAllowed, EFI_NOT_STARTED, {}};
    const std::vector<uint8_t> image = Read(l.file);
    o.status = p.boot.LoadImage(l.path, image, /*bootPolicy=*/true, l.label);
    DecisionFacts facts;
    facts.image = image;
    facts.db = &*db, facts.dbx = &*dbx;
    facts.secureBoot = v.secureBoot;
    facts.auditMode = v.auditMode ? *v.auditMode : -1;
    facts.allowed = o.status == EFI_SUCCESS;
    // The table names the authority of the last allowed image: read only after an allowed load.
    if (const auto *t = static_cast<const IMAGE_AUTHORITY_TABLE *>(emu.FindConfigurationTable(IMAGE_AUTHORITY_TABLE_GUID));
        t && facts.allowed)
      facts.authorityOffset = t->Offset;
    o.reason = DecisionReason(facts);
    p.outcomes.push_back(std::move(o));
  }
}

bool CheckPlatformDatabases(const PlatformDescription &platform, std::string *problem) {
  const std::string fixtures = SignedFixturesDir().string();
  for (const auto *entries : {&platform.variables.db, &platform.variables.dbx, &platform.variables.dbt}) {
    for (const SignatureEntry &e : *entries) {
      const std::string file = e.kind == SignatureEntry::Kind::Argument ? e.argument : e.file.string();
      // The build's signed fixtures are read when the step runs (and may not be built).
      if (file.starts_with(fixtures + "/")) continue;
      std::string why;
      bool good = true;
      switch (e.kind) {
        case SignatureEntry::Kind::Argument: good = DatabaseArgument(e.argument, &why).has_value(); break;
        case SignatureEntry::Kind::ImageSha256:
          good = emu::authenticode::ReadImage(Read(e.file)).digests.has_value();
          why = "a PE/COFF image whose Authenticode digest can be computed (" + file + " is not)";
          break;
        case SignatureEntry::Kind::CertificateSha256:
          good = emu::authenticode::ParseCertificate(Read(e.file)) != nullptr;
          why = "an X.509 certificate, DER or PEM (" + file + " is not)";
          break;
      }
      if (!good) {
        *problem = platform.label + ": " + e.pointer + ": expected " +
                   (e.kind == SignatureEntry::Kind::Argument ? "a database entry as verify-image reads it (" + why + ")" : why);
        return false;
      }
    }
  }
  return true;
}

std::string MissingImageVerifier(emu::Emulator &emu) {
  VOID *security = nullptr;
  if (EFI_ERROR(emu.LocateProtocol(&gEfiSecurity2ArchProtocolGuid, nullptr, &security)) || security == nullptr)
    return "no EFI_SECURITY2_ARCH_PROTOCOL is installed (ImageSecurityDxe did not start)";
  return {};
}

std::shared_ptr<void> EnableImageVerification(emu::Emulator &emu, bool secureBoot, const std::vector<uint8_t> &db,
                                              const std::vector<uint8_t> &dbx, const std::vector<uint8_t> &dbt,
                                              std::optional<uint8_t> auditMode) {
  auto components = std::make_shared<VerificationComponents>(emu);
  TurnOnVerification(emu, components->services, components->recorder, secureBoot, db, dbx, dbt, auditMode);
  return components;
}

std::vector<LoaderOutcome> SecureBootOutcomes() {
  std::vector<LoaderOutcome> list;
  if (!gSecureBoot) return list;
  for (const Outcome &o : gSecureBoot->outcomes)
    list.push_back({o.label, o.expected, o.expectedAllowed, o.status == EFI_SUCCESS, emu::StatusName(o.status), o.reason});
  return list;
}

void WriteSecureBootReport(const BootContext &ctx, BootReport &report) {
  if (!gSecureBoot) return;
  const SecureBootPlatform &p = *gSecureBoot;
  ReportSection &loads = report.Section("secure_boot_loads", "secure boot: loads after End of DXE (" + p.summary + ")");
  loads.Field("summary", p.summary);
  if (!p.skipped.empty()) {
    loads.Add("skipped: " + p.skipped).Field("skipped", p.skipped);
    return;
  }
  report.Line("secure_boot_loaders_disk", "secure boot: the loaders' disk", p.disk);
  for (const Outcome &o : p.outcomes) {
    const bool allowed = o.status == EFI_SUCCESS;
    ReportItem &item = loads.Add(o.label + ": " + (allowed ? "allowed" : "denied") + " (" + emu::StatusName(o.status) + ")")
                           .Key(o.label)
                           .Field("image", o.label)
                           .Field("allowed", allowed)
                           .Field("status", emu::StatusName(o.status));
    const std::string verdict =
        !o.expectedAllowed ? "" : *o.expectedAllowed == allowed ? " (met)" : std::string(" (NOT MET: ") + (allowed ? "allowed" : "denied") + ")";
    item.Add("expected: " + o.expected + verdict)
        .Field("expected", o.expected)
        .Field("met", o.expectedAllowed ? ReportJson(*o.expectedAllowed == allowed) : ReportJson(nullptr));
    item.Add("reason: " + o.reason).Field("reason", o.reason);
    item.Add("path: " + o.path).Field("path", o.path);
  }
  ReportSection &execution = report.Section("secure_boot_execution_information", "secure boot: image execution information table");
  const auto *table = static_cast<const uint8_t *>(ctx.emu.FindConfigurationTable(kImageSecurityDatabaseGuid));
  if (table == nullptr) {
    execution.Add("(none)");
  } else {
    UINTN count;
    std::memcpy(&count, table, sizeof(count));
    size_t at = sizeof(UINTN);
    for (UINTN i = 0; i < count; i++) {
      uint32_t action, infoSize;
      std::memcpy(&action, table + at, 4);
      std::memcpy(&infoSize, table + at + 4, 4);
      const uint8_t *q = table + at + 8, *end = table + at + infoSize;
      std::u16string name;
      while (q + 1 < end && (q[0] | q[1]) != 0) {
        name.push_back(static_cast<char16_t>(q[0] | q[1] << 8));
        q += 2;
      }
      q += 2;
      const size_t pathSize = emu::DevicePathSize(q, static_cast<size_t>(end - q));
      ReportItem &entry = execution.Add("action " + std::to_string(action) + " " + emu::ToUtf8(name))
                              .Key(emu::ToUtf8(name))
                              .Field("action", action)
                              .Field("name", emu::ToUtf8(name));
      for (const auto &list : Decode(q + pathSize, static_cast<size_t>(end - q - pathSize))) {
        for (const auto &signature : list.entries) {
          static const char kDigits[] = "0123456789abcdef";
          std::string hex;
          for (uint8_t b : signature.data) hex += std::string{kDigits[b >> 4], kDigits[b & 15]};
          entry.Add(TypeName(list.type) + " " + hex).Field("type", TypeName(list.type)).Field("data", hex);
        }
      }
      at += infoSize;
    }
  }
  ReportSection &measured = report.Section("secure_boot_measurements", "secure boot: measurements", p.recorder.PeImages().size());
  for (const auto &m : p.recorder.PeImages())
    measured.Add("image type " + std::to_string(m.ImageType) + " " + m.Path)
        .Key(m.Path)
        .Field("image_type", m.ImageType)
        .Field("path", m.Path);
  // Only with GPT measurement on (PCD 404).
  ReportSection &tables = report.Section("secure_boot_partition_tables", "secure boot: partition tables measured", p.recorder.Gpts().size());
  for (const auto &g : p.recorder.Gpts())
    tables.Add(g.DiskPath + ": " + emu::StatusName(g.Status) +
               (g.Reason.empty() ? ", " + std::to_string(g.UsedEntries) + " partitions" : " (" + g.Reason + ")"))
        .Key(g.DiskPath)
        .Field("disk", g.DiskPath)
        .Field("status", emu::StatusName(g.Status))
        .Field("partitions", g.UsedEntries);
}

}  // namespace dxe_emu

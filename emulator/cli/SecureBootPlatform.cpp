#include "emulator/cli/SecureBootPlatform.h"
#include "emulator/cli/ReportModel.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>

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

std::vector<uint8_t> Read(const std::string &name) {
  std::ifstream in(std::string(DXE_ISV_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return in ? std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) : std::vector<uint8_t>();
}

struct Loader {
  const char *label;
  const char *file;
  const char *expected;
};

// The loaders, and what the test databases make of them.
const Loader kLoaders[] = {
    {"db-signed loader", "signed/driver-noeku.efi", "allowed: signed under the db root"},
    {"unsigned loader", "signed/driver-unsigned.efi", "denied: unsigned, no digest in db"},
    {"loader whose digest is in dbx", "signed/app-unsigned.efi", "denied: its SHA-256 digest is in dbx"},
    {"loader signed by a certificate revoked after its timestamp", "signed/driver-ts-before.efi",
     "allowed: the signer's revocation (2020-01-01) postdates the timestamp under dbt"},
};

// The result of one load. It keeps its own copies of the texts, so the report does not need the
// loader description again.
struct Outcome {
  std::string label, expected, path;
  EFI_STATUS status = EFI_NOT_STARTED;
};

struct SecureBootPlatform {
  explicit SecureBootPlatform(emu::Emulator &emu) : services(emu), recorder(emu), devices(emu), boot(emu) {}
  emu::SignatureServices services;
  emu::ImageMeasurementRecorder recorder;
  emu::PlatformDevices devices;
  emu::BootManager boot;
  std::vector<Outcome> outcomes;
  std::string skipped;
};

// Null until SecureBootLoads runs, which the report takes as nothing to write.
std::unique_ptr<SecureBootPlatform> gSecureBoot;

void TurnOnVerification(emu::Emulator &emu, emu::SignatureServices &services, emu::ImageMeasurementRecorder &recorder,
                        bool secureBoot, const std::vector<uint8_t> &db, const std::vector<uint8_t> &dbx,
                        const std::vector<uint8_t> &dbt) {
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
}

// The two components TurnOnVerification needs, without the devices and boot manager of
// SecureBootPlatform.
struct VerificationComponents {
  explicit VerificationComponents(emu::Emulator &emu) : services(emu), recorder(emu) {}
  emu::SignatureServices services;
  emu::ImageMeasurementRecorder recorder;
};

}  // namespace

void SecureBootLoads(BootContext &ctx) {
  emu::Emulator &emu = ctx.emu;
  gSecureBoot = std::make_unique<SecureBootPlatform>(emu);
  SecureBootPlatform &p = *gSecureBoot;
  const auto root = Read("pki/root.der"), tsa = Read("pki/tsa.der"), leaf = Read("pki/leaf.der");
  const auto app = Read("signed/app-unsigned.efi");
  auto leafCert = emu::authenticode::ParseCertificate(leaf);
  auto appReading = emu::authenticode::ReadImage(app);
  if (root.empty() || tsa.empty() || !leafCert || !appReading.digests || Read(kLoaders[0].file).empty()) {
    p.skipped = "the signed test images are not built (" DXE_ISV_FIXTURE_DIR ")";
    return;
  }
  TurnOnVerification(emu, p.services, p.recorder, true, X509List({root}),
                     Concat({DigestList(kCertSha256Guid, {appReading.digests->sha256}),
                             CertificateHashList(*emu::authenticode::TbsHash(leafCert.get(), 32),
                                                 EfiTime(2020, 1, 1, 0, 0, 0))}),
                     X509List({tsa}));

  auto disk = emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(4, 0).Build();
  p.devices.AddBlockDevice(disk, /*removableMedia=*/true);
  for (const Loader &l : kLoaders) {
    const std::string file(l.file);
    const std::u16string name = u"\\EFI\\" + emu::ToUtf16(file.substr(file.find('/') + 1));
    auto path = emu::DevicePathBuilder(disk).HardDrive(1, 0x800, 0x100000).FilePath(name).Build();
    Outcome o{l.label, l.expected, emu::DevicePathToText(path.data()), EFI_NOT_STARTED};
    o.status = p.boot.LoadImage(path, Read(l.file), /*bootPolicy=*/true, l.label);
    p.outcomes.push_back(std::move(o));
  }
}

std::shared_ptr<void> EnableImageVerification(emu::Emulator &emu, bool secureBoot, const std::vector<uint8_t> &db,
                                              const std::vector<uint8_t> &dbx, const std::vector<uint8_t> &dbt) {
  auto components = std::make_shared<VerificationComponents>(emu);
  TurnOnVerification(emu, components->services, components->recorder, secureBoot, db, dbx, dbt);
  return components;
}

void WriteSecureBootReport(const BootContext &ctx, BootReport &report) {
  if (!gSecureBoot) return;
  const SecureBootPlatform &p = *gSecureBoot;
  ReportSection &loads = report.Section(
      "secure boot: loads after End of DXE (SecureBoot 1, db: test root, dbx: a digest and a revocation, "
      "dbt: test TSA)");
  if (!p.skipped.empty()) {
    loads.Add("skipped: " + p.skipped).Field("skipped", p.skipped);
    return;
  }
  for (const Outcome &o : p.outcomes) {
    const bool allowed = o.status == EFI_SUCCESS;
    ReportItem &item = loads.Add(o.label + ": " + (allowed ? "allowed" : "denied") + " (" + emu::StatusName(o.status) + ")")
                           .Field("image", o.label)
                           .Field("allowed", allowed)
                           .Field("status", emu::StatusName(o.status));
    item.Add("expected: " + o.expected).Field("expected", o.expected);
    item.Add("path: " + o.path).Field("path", o.path);
  }
  ReportSection &execution = report.Section("secure boot: image execution information table");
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
  ReportSection &measured = report.Section("secure boot: measurements", p.recorder.PeImages().size());
  for (const auto &m : p.recorder.PeImages())
    measured.Add("image type " + std::to_string(m.ImageType) + " " + m.Path)
        .Field("image_type", m.ImageType)
        .Field("path", m.Path);
}

}  // namespace dxe_emu

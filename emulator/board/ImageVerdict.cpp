#include "emulator/board/ImageVerdict.h"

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
namespace {

using namespace emu::siglist;
using json = nlohmann::ordered_json;

std::string Hex(const std::vector<uint8_t> &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string ActionName(uint32_t action) {
  static const char *kNames[] = {"untested", "signature failed", "signature passed", "signature not found",
                                 "found in dbx", "policy failed", "6", "7"};
  std::string name = kNames[action & 7];
  if (action & 8) name += " (audit)";
  return name;
}

std::string TimeText(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

struct Entry {
  uint32_t action;
  std::string name, path;
  std::vector<Decoded> lists;
};

}  // namespace

std::optional<Verdict> JudgeImage(const VerdictInputs &in, std::string *problem) {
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
    if (!in.databases[d].empty())
      emu.PutVariable(names[d], kImageSecurityDatabaseGuid, attributes | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                      in.databases[d]);
  }
  emu.PutVariable(u"SecureBoot", kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                  {static_cast<uint8_t>(in.secureBoot)});
  if (in.auditMode >= 0)
    emu.PutVariable(u"AuditMode", kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                    {static_cast<uint8_t>(in.auditMode)});

  std::vector<uint8_t> path;
  const std::u16string file = u"\\EFI\\BOOT\\" + emu::ToUtf16(in.imageName);
  if (in.origin == "fv") {
    // An option ROM embedded in the platform firmware: trusted like a firmware volume file.
    auto device = emu::DevicePathBuilder().PciRoot().Pci(0x02, 0).Build();
    devices.AddPciDevice(device, 0x4000, 0, 2, 0);
    path = emu::DevicePathBuilder(device).OffsetRange(0, in.imageSize - 1).Build();
  } else if (in.origin == "option-rom") {
    auto device = emu::DevicePathBuilder().PciRoot().Pci(0x1C, 0).Pci(0, 0).Build();
    devices.AddPciDevice(device, 0, 1, 0, 0);
    path = emu::DevicePathBuilder(device).OffsetRange(0, in.imageSize - 1).Build();
  } else if (in.origin == "removable" || in.origin == "fixed") {
    auto disk = in.origin == "removable" ? emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(1, 0).Build()
                                        : emu::DevicePathBuilder().PciRoot().Pci(0x17, 0).Sata(0).Build();
    devices.AddBlockDevice(disk, in.origin == "removable");
    path = emu::DevicePathBuilder(disk).HardDrive(1, 0x800, 0x100000).FilePath(file).Build();
  }

  const DriverStart start = StartDriver(loader, in.driversDir, in.hostDrivers, "ImageSecurityDxe");
  if (start.FileRefused) {
    *problem = "ImageSecurityDxe: " + start.Problem;
    return std::nullopt;
  }
  if (!start.Problem.empty()) {
    *problem = "ImageSecurityDxe: " + start.Problem +
               (in.hostDrivers ? std::string() : " below " + in.driversDir.string() + " (try --host-drivers)");
    return std::nullopt;
  }
  const EFI_STATUS started = start.Result.Status;
  const std::string driverLine = in.hostDrivers ? "host-linked ImageSecurityDxe" : start.Image->string();
  if (EFI_ERROR(started)) {
    *problem = std::string("ImageSecurityDxe did not start: ") + emu::StatusName(started);
    return std::nullopt;
  }
  emu::InstallImageVerificationReady(emu);
  emu.SignalEndOfDxe();

  VOID *security = nullptr;
  if (EFI_ERROR(emu.LocateProtocol(&gEfiSecurity2ArchProtocolGuid, nullptr, &security))) {
    *problem = "the driver installed no EFI_SECURITY2_ARCH_PROTOCOL";
    return std::nullopt;
  }
  // The driver reads the mapped file in place; an empty file has no data pointer, so it gets one byte.
  static uint8_t emptyImage = 0;
  VOID *buffer = in.imageSize == 0 ? &emptyImage : const_cast<uint8_t *>(in.image);
  const std::span<const uint8_t> bytes(in.image, in.imageSize);
  const EFI_DEVICE_PATH_PROTOCOL *filePath = path.empty() ? nullptr : emu::PlaceDevicePath(emu, path);
  const size_t traceStart = emu.Trace().Entries().size();
  auto *arch = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(security);
  // What a misloaded driver installed is not called.
  std::string refused = emu.RefusedBlock("EFI_SECURITY2_ARCH_PROTOCOL", arch, sizeof *arch);
  if (refused.empty())
    refused = emu.RefusedCall("EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication",
                              reinterpret_cast<const void *>(arch->FileAuthentication));
  if (!refused.empty()) {
    *problem = "the driver installed an unusable EFI_SECURITY2_ARCH_PROTOCOL: " + refused;
    return std::nullopt;
  }
  EFI_STATUS status = EFI_ABORTED;
  emu::GuardedCall([&] { status = arch->FileAuthentication(arch, filePath, buffer, in.imageSize, TRUE); });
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
        same = d.regions[r].first == in.image + reading.regions[r].at && d.regions[r].second == reading.regions[r].size;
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

  DecisionFacts facts;
  facts.image = bytes;
  facts.db = &in.databases[0];
  facts.dbx = &in.databases[1];
  facts.secureBoot = in.secureBoot;
  facts.auditMode = in.auditMode;
  facts.platformFirmware = in.origin == "fv";
  facts.allowed = allowed;
  if (authority) facts.authorityOffset = authority->first;
  const std::string reason = DecisionReason(facts);

  // ---- Output ----
  json doc;
  doc["decision"] = allowed ? "allowed" : "denied";
  doc["status"] = emu::StatusName(status);
  doc["reason"] = reason;
  doc["origin"] = in.origin;
  doc["driver"] = driverLine;
  // SHA-256 always; the others when the driver asked for them, or all with --digests all.
  static const char *const kDigestKeys[4] = {"sha1", "sha256", "sha384", "sha512"};
  if (digestable) {
    json digests = json::object();
    for (int a = 0; a < 4; a++) {
      if (a == 1 || fromDriver[a] || in.allDigests) digests[kDigestKeys[a]] = Hex(digestOf(a));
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
    doc["authority"] = {{"offset", authority->first}, {"size", authority->second},
                        {"db_entry", DescribeDbEntry(in.databases[0], authority->first)}};
  } else {
    doc["authority"] = nullptr;
  }
  if (!in.updates.empty()) {
    json list = json::array();
    for (const DatabaseUpdate &u : in.updates) {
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

  return Verdict{allowed, std::move(doc)};
}

std::string DescribeDbEntry(const std::vector<uint8_t> &db, uint32_t offset) {
  auto lists = Decode(db);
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
}

std::string DecisionReason(const DecisionFacts &facts) {
  static const std::vector<uint8_t> kAbsent;
  const std::vector<uint8_t> &db = facts.db ? *facts.db : kAbsent, &dbx = facts.dbx ? *facts.dbx : kAbsent;
  const emu::authenticode::ImageReading reading = emu::authenticode::ReadImage(facts.image, false);
  const bool digestable = reading.malformed.empty() && !reading.regions.empty();
  static const char *const kDigestNames[4] = {"SHA1", "SHA256", "SHA384", "SHA512"};
  std::optional<std::vector<uint8_t>> digestCache[4];
  auto digestOf = [&](int a) -> const std::vector<uint8_t> & {
    if (!digestCache[a]) digestCache[a] = emu::authenticode::AuthenticodeDigest(facts.image, reading, kDigestNames[a]);
    return *digestCache[a];
  };
  std::vector<std::optional<emu::authenticode::SignedData>> signatures;
  for (const auto &c : reading.certificates) {
    std::string error;
    signatures.push_back(c.signedData.empty() ? std::nullopt : emu::authenticode::Parse(c.signedData, &error));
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
  std::string digestText;
  if (facts.platformFirmware) {
    reason = "images from the platform firmware always execute";
  } else if (facts.secureBoot == 0 && facts.auditMode != 1) {
    reason = "Secure Boot is off and audit mode is not on: every image executes";
  } else if (!reading.malformed.empty()) {
    reason = "the image is malformed: " + reading.malformed;
  } else if (!dbx.empty() && digestIn(dbx, &digestText)) {
    reason = "dbx forbids the image: " + digestText;
  } else {
    // A signature caught by dbx: which certificate of the signer's chain, by which entry.
    for (size_t i = 0; i < signatures.size() && reason.empty(); i++) {
      if (!signatures[i]) continue;
      const auto &sd = *signatures[i];
      auto lists = Decode(dbx);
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
              if (facts.allowed) text += " (lifted: the signature's timestamp under dbt predates the revocation)";
              reason = text;
            }
          }
        }
      }
    }
    if (reason.empty() && facts.authorityOffset && !signatures.empty()) {
      reason = "signed and allowed: the signature verified under " + DescribeDbEntry(db, *facts.authorityOffset);
    }
    if (reason.empty() && digestIn(db, &digestText)) {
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
  if (facts.auditMode == 1 && !reason.empty()) reason = "audit mode (the image is allowed whatever is found): " + reason;
  return reason;
}

}  // namespace dxe_emu

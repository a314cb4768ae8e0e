#include "emulator/board/AcpiPlatform.h"
#include "emulator/board/Resources.h"
#include "emulator/report/BootOutputs.h"
#include "emulator/loader/Trap.h"
#include "emulator/report/ReportModel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

#include "Guid/Acpi.h"
#include "IndustryStandard/Acpi.h"
#include "Protocol/AcpiSdt.h"
#include "Protocol/AcpiTable.h"
#include "emulator/board/HostDrivers.h"
#include "emulator/board/UserFile.h"
#include "emulator/components/pcd/PcdDatabase.h"

namespace dxe_emu {
namespace {

constexpr EFI_GUID kAcpiTableGuid = EFI_ACPI_TABLE_PROTOCOL_GUID;
constexpr EFI_GUID kAcpiSdtGuid = EFI_ACPI_SDT_PROTOCOL_GUID;
constexpr EFI_GUID kAcpi10Guid = ACPI_TABLE_GUID;
constexpr EFI_GUID kAcpi20Guid = EFI_ACPI_20_TABLE_GUID;

// The platform database lives as long as the boot that installed it.
std::unique_ptr<emu::PcdDatabase> gPcd;
std::vector<std::string> gInstallLines;

void RegisterNames() {
  emu::RegisterGuidName(kAcpiTableGuid, "EFI_ACPI_TABLE_PROTOCOL");
  emu::RegisterGuidName(kAcpiSdtGuid, "EFI_ACPI_SDT_PROTOCOL");
  emu::RegisterGuidName(kAcpi10Guid, "ACPI_TABLE_GUID");
  emu::RegisterGuidName(kAcpi20Guid, "EFI_ACPI_20_TABLE_GUID");
}

void InstallPcds(emu::Emulator &emu, const std::vector<PcdDescription> &pcds) {
  gPcd = std::make_unique<emu::PcdDatabase>(emu);
  for (const PcdDescription &pcd : pcds) {
    switch (pcd.type) {
      case PcdDescription::Type::U8: gPcd->Set8(pcd.token, static_cast<UINT8>(pcd.value)); break;
      case PcdDescription::Type::U16: gPcd->Set16(pcd.token, static_cast<UINT16>(pcd.value)); break;
      case PcdDescription::Type::U32: gPcd->Set32(pcd.token, static_cast<UINT32>(pcd.value)); break;
      case PcdDescription::Type::U64: gPcd->Set64(pcd.token, pcd.value); break;
      case PcdDescription::Type::Bool: gPcd->SetBool(pcd.token, pcd.value != 0); break;
      case PcdDescription::Type::Ptr: gPcd->SetPtr(pcd.token, pcd.bytes); break;
    }
  }
  (void)gPcd->Install();
}

std::string Hex(uint64_t value, int width = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", width, (unsigned long long)value);
  return text;
}

std::string SignatureOf(const uint8_t *bytes) {
  std::string s(reinterpret_cast<const char *>(bytes), 4);
  for (char &c : s)
    if (c < 0x20 || c > 0x7E) c = '?';
  return s;
}

bool ChecksumHolds(const uint8_t *bytes, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = uint8_t(sum + bytes[i]);
  return sum == 0;
}

template <typename T>
T Read(const uint8_t *p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Bytes of a table the platform published, if the address lies in memory the emulator handed out.
bool ReadPublished(emu::Emulator &emu, uint64_t address, size_t minimum, std::vector<uint8_t> *out,
                   bool lengthAt4 = true) {
  auto allocation = emu.FindAllocation(address);
  if (!allocation || address + minimum > allocation->Address + allocation->Size) return false;
  const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
  size_t length = lengthAt4 ? Read<UINT32>(p + 4) : minimum;
  if (length < minimum || address + length > allocation->Address + allocation->Size) return false;
  out->assign(p, p + length);
  return true;
}

struct DriverProtocols {
  EFI_ACPI_TABLE_PROTOCOL *Table = nullptr;
  EFI_ACPI_SDT_PROTOCOL *Sdt = nullptr;
  std::string refused;  // why a protocol the driver installed is not used (then it counts as absent)
};

// The driver's protocols, each only when its block and every member the platform calls are
// usable: a misloaded driver may have installed anything.
DriverProtocols Locate(emu::Emulator &emu) {
  DriverProtocols p;
  if (EFI_ERROR(emu.LocateProtocol(&kAcpiTableGuid, nullptr, reinterpret_cast<VOID **>(&p.Table)))) p.Table = nullptr;
  if (EFI_ERROR(emu.LocateProtocol(&kAcpiSdtGuid, nullptr, reinterpret_cast<VOID **>(&p.Sdt)))) p.Sdt = nullptr;
  if (p.Table != nullptr) {
    p.refused = emu::trap::RefusedInterface("EFI_ACPI_TABLE_PROTOCOL", p.Table, sizeof *p.Table);
    if (p.refused.empty())
      p.refused = emu::trap::RefusedMember("EFI_ACPI_TABLE_PROTOCOL.InstallAcpiTable",
                                           reinterpret_cast<const void *>(p.Table->InstallAcpiTable));
    if (!p.refused.empty()) p.Table = nullptr;
  }
  if (p.Sdt != nullptr) {
    std::string why = emu::trap::RefusedInterface("EFI_ACPI_SDT_PROTOCOL", p.Sdt, sizeof *p.Sdt);
    const std::pair<const char *, const void *> members[] = {
        {"GetAcpiTable", reinterpret_cast<const void *>(p.Sdt->GetAcpiTable)},
        {"OpenSdt", reinterpret_cast<const void *>(p.Sdt->OpenSdt)},
        {"Close", reinterpret_cast<const void *>(p.Sdt->Close)},
        {"GetChild", reinterpret_cast<const void *>(p.Sdt->GetChild)},
        {"GetOption", reinterpret_cast<const void *>(p.Sdt->GetOption)},
        {"FindPath", reinterpret_cast<const void *>(p.Sdt->FindPath)},
    };
    for (const auto &[name, code] : members)
      if (why.empty()) why = emu::trap::RefusedMember(std::string("EFI_ACPI_SDT_PROTOCOL.") + name, code);
    if (!why.empty()) {
      p.Sdt = nullptr;
      if (p.refused.empty()) p.refused = why;
    }
  }
  return p;
}

}  // namespace

EFI_ACPI_SDT_PROTOCOL *UsableAcpiSdt(emu::Emulator &emu) { return Locate(emu).Sdt; }

namespace {

// Keys of the installed tables by address, through the SDT protocol.
std::map<uint64_t, UINTN> KeysByAddress(emu::Emulator &emu) {
  std::map<uint64_t, UINTN> keys;
  DriverProtocols p = Locate(emu);
  if (p.Sdt == nullptr) return keys;
  for (UINTN i = 0;; ++i) {
    EFI_ACPI_SDT_HEADER *table = nullptr;
    EFI_ACPI_TABLE_VERSION version = 0;
    UINTN key = 0;
    if (EFI_ERROR(p.Sdt->GetAcpiTable(i, &table, &version, &key))) break;
    keys[reinterpret_cast<uintptr_t>(table)] = key;
  }
  return keys;
}

std::string InstallBytes(DriverProtocols p, std::vector<uint8_t> bytes, const std::string &label) {
  if (bytes.size() < 8) return label + ": " + std::to_string(bytes.size()) + " bytes, too short for a table header";
  UINTN key = 0;
  EFI_STATUS status = emu::TimedCall(emu::Emulator::Current()->Timeline(), p.Table, "EFI_ACPI_TABLE_PROTOCOL.InstallAcpiTable",
                                     [&] { return p.Table->InstallAcpiTable(p.Table, bytes.data(), bytes.size(), &key); });
  std::string line = label + ": " + SignatureOf(bytes.data()) + " " + emu::StatusName(status);
  if (!EFI_ERROR(status)) line += ", key " + std::to_string(key);
  return line;
}

std::string InstallOne(DriverProtocols p, const std::filesystem::path &file, const std::string &label) {
  std::string problem;
  std::optional<std::vector<uint8_t>> bytes = ReadUserFile(file, &problem);
  return bytes ? InstallBytes(p, std::move(*bytes), label) : label + ": " + problem;
}

// The size of an object FindPath returned: opcode and PkgLength for the objects that carry one,
// else up to the end of its last option.
size_t ObjectSize(EFI_ACPI_SDT_PROTOCOL *sdt, EFI_ACPI_HANDLE handle, const uint8_t *start, const uint8_t *limit) {
  const unsigned op = start[0] == 0x5B ? (0x5B00u | start[1]) : start[0];
  const size_t opLength = start[0] == 0x5B ? 2 : 1;
  static constexpr unsigned kWithPkgLength[] = {0x10,   0x11,   0x12,   0x13,   0x14,   0xA0,   0xA1,  0xA2,
                                                0x5B81, 0x5B82, 0x5B83, 0x5B84, 0x5B85, 0x5B86, 0x5B87};
  if (std::find(std::begin(kWithPkgLength), std::end(kWithPkgLength), op) != std::end(kWithPkgLength)) {
    const uint8_t *pkg = start + opLength;
    if (pkg >= limit) return 0;
    size_t follow = pkg[0] >> 6;
    if (pkg + follow >= limit) return 0;
    size_t value = follow == 0 ? (pkg[0] & 0x3F) : (pkg[0] & 0x0F);
    for (size_t i = 1; i <= follow; ++i) value |= size_t(pkg[i]) << (4 + 8 * (i - 1));
    return opLength + value;
  }
  const uint8_t *end = start + opLength;
  for (UINTN i = 1; i <= 6; ++i) {
    EFI_ACPI_DATA_TYPE type = EFI_ACPI_DATA_TYPE_NONE;
    const VOID *data = nullptr;
    UINTN size = 0;
    if (EFI_ERROR(sdt->GetOption(handle, i, &type, &data, &size)) || type == EFI_ACPI_DATA_TYPE_NONE) break;
    end = std::max(end, static_cast<const uint8_t *>(data) + size);
  }
  return size_t(end - start);
}

// One line for one path, searched from the root of each installed DSDT and SSDT in turn.
std::string FindLine(DriverProtocols p, const std::string &path) {
  for (UINTN i = 0;; ++i) {
    EFI_ACPI_SDT_HEADER *table = nullptr;
    EFI_ACPI_TABLE_VERSION version = 0;
    UINTN key = 0;
    if (EFI_ERROR(p.Sdt->GetAcpiTable(i, &table, &version, &key))) break;
    if (table->Signature != EFI_ACPI_DIFFERENTIATED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE &&
        table->Signature != EFI_ACPI_SECONDARY_SYSTEM_DESCRIPTION_TABLE_SIGNATURE)
      continue;
    EFI_ACPI_HANDLE root = nullptr;
    if (EFI_ERROR(p.Sdt->OpenSdt(key, &root))) continue;
    std::string text = path;
    EFI_ACPI_HANDLE found = nullptr;
    EFI_STATUS status = p.Sdt->FindPath(root, text.data(), &found);
    std::string line;
    if (EFI_ERROR(status)) {
      line = path + ": " + emu::StatusName(status);
    } else if (found != nullptr) {
      EFI_ACPI_DATA_TYPE type = EFI_ACPI_DATA_TYPE_NONE;
      const VOID *data = nullptr;
      UINTN size = 0;
      if (!EFI_ERROR(p.Sdt->GetOption(found, 0, &type, &data, &size))) {
        const auto *tableBytes = reinterpret_cast<const uint8_t *>(table);
        const auto *object = static_cast<const uint8_t *>(data);
        char opcode[8];
        std::snprintf(opcode, sizeof opcode, "0x%02X", object[0]);
        line = path + ": " + SignatureOf(tableBytes) + "+" + Hex(uint64_t(object - tableBytes)) + " opcode " + opcode +
               " size " + std::to_string(ObjectSize(p.Sdt, found, object, tableBytes + table->Length));
      }
      p.Sdt->Close(found);
    }
    p.Sdt->Close(root);
    if (!line.empty()) return line;
  }
  return path + ": not found";
}

}  // namespace

void InstallAcpiPlatform(BootContext &ctx) {
  RegisterNames();
  InstallPcds(ctx.emu, PlatformOf(ctx).pcds);
}

void InstallAcpiTableSet(BootContext &ctx) {
  gInstallLines.clear();
  DriverProtocols p = Locate(ctx.emu);
  if (p.Table == nullptr) {
    gInstallLines.push_back(p.refused.empty() ? "EFI_ACPI_TABLE_PROTOCOL not present: no tables installed"
                                              : p.refused + ": no tables installed");
    return;
  }
  // `boot --acpi FILE...` replaces the built-in set, in the order given.
  if (!ctx.options.acpiFiles.empty()) {
    for (const std::filesystem::path &file : ctx.options.acpiFiles)
      gInstallLines.push_back(InstallOne(p, file, file.filename().string()));
    return;
  }
  for (const std::filesystem::path &file : PlatformOf(ctx).acpiTables)
    gInstallLines.push_back(InstallOne(p, file, file.filename().string()));
}

emu::PcdDatabase *PlatformPcd() { return gPcd.get(); }

bool WriteAcpiDumpFile(emu::Emulator &emu, const std::filesystem::path &file, std::string *problem) {
  std::ofstream out(file);
  WriteAcpiDump(CollectPublishedTables(emu), out);
  out.close();
  if (!out) *problem = "cannot write " + file.string();
  return static_cast<bool>(out);
}

std::vector<PublishedTable> CollectPublishedTables(emu::Emulator &emu) {
  std::vector<PublishedTable> tables;
  auto *rsdp = static_cast<const uint8_t *>(emu.FindConfigurationTable(kAcpi20Guid));
  std::vector<uint8_t> bytes;
  if (rsdp == nullptr || !ReadPublished(emu, reinterpret_cast<uintptr_t>(rsdp), 36, &bytes, false)) return tables;
  tables.push_back({"RSD PTR ", reinterpret_cast<uintptr_t>(rsdp), bytes});
  const auto add = [&](uint64_t address) {
    std::vector<uint8_t> table;
    if (address == 0 || !ReadPublished(emu, address, 8, &table)) return false;
    for (const PublishedTable &t : tables)
      if (t.Address == address) return false;
    tables.push_back({SignatureOf(table.data()), address, table});
    return true;
  };
  add(Read<UINT32>(rsdp + 16));
  if (!add(Read<UINT64>(rsdp + 24))) return tables;
  const std::vector<uint8_t> xsdt = tables.back().Bytes;
  std::vector<uint64_t> entries;
  for (size_t at = 36; at + 8 <= xsdt.size(); at += 8) entries.push_back(Read<UINT64>(xsdt.data() + at));
  if (!entries.empty() && add(entries[0])) {
    const std::vector<uint8_t> fadt = tables.back().Bytes;
    uint64_t facs = fadt.size() >= 140 && Read<UINT64>(fadt.data() + 132) ? Read<UINT64>(fadt.data() + 132)
                                                                           : (fadt.size() >= 40 ? Read<UINT32>(fadt.data() + 36) : 0);
    uint64_t dsdt = fadt.size() >= 148 && Read<UINT64>(fadt.data() + 140) ? Read<UINT64>(fadt.data() + 140)
                                                                           : (fadt.size() >= 44 ? Read<UINT32>(fadt.data() + 40) : 0);
    add(facs);
    add(dsdt);
  }
  for (size_t i = 1; i < entries.size(); ++i) add(entries[i]);
  return tables;
}

void WriteAcpiDump(const std::vector<PublishedTable> &tables, std::ostream &out) {
  char line[128];
  for (const PublishedTable &t : tables) {
    std::snprintf(line, sizeof line, "%s @ 0x%016llX\n", t.Signature == "RSD PTR " ? "RSD PTR" : t.Signature.c_str(),
                  (unsigned long long)t.Address);
    out << line;
    for (size_t at = 0; at < t.Bytes.size(); at += 16) {
      std::snprintf(line, sizeof line, "%8.4zX: ", at);
      std::string text = line, ascii;
      for (size_t i = 0; i < 16; ++i) {
        if (at + i < t.Bytes.size()) {
          std::snprintf(line, sizeof line, "%02X ", t.Bytes[at + i]);
          text += line;
          uint8_t c = t.Bytes[at + i];
          ascii += (c >= 0x20 && c < 0x7F) ? char(c) : '.';
        } else {
          text += "   ";
        }
      }
      out << text << " " << ascii << "\n";
    }
    out << "\n";
  }
}

void WriteAcpiReport(const BootContext &ctx, BootReport &report) {
  emu::Emulator &emu = ctx.emu;
  ReportSection &installed = report.Section("acpi_tables_installed", "acpi tables installed", gInstallLines.size());
  for (const std::string &line : gInstallLines) installed.Add(line).Key(line.substr(0, line.find(": ")));

  const std::vector<PublishedTable> tables = CollectPublishedTables(emu);
  const std::map<uint64_t, UINTN> keys = KeysByAddress(emu);
  ReportSection &published = report.Section("published_acpi_tables", "published acpi tables", tables.size());
  for (const PublishedTable &t : tables) {
    const uint8_t *b = t.Bytes.data();
    if (t.Signature == "RSD PTR ") {
      published
          .Add("RSD PTR @ " + Hex(t.Address, 8) + ": revision " + std::to_string(unsigned(b[15])) +
               ", length 36, checksum " + (ChecksumHolds(b, 20) ? "ok" : "BAD") + ", extended checksum " +
               (ChecksumHolds(b, 36) ? "ok" : "BAD") + ", RSDT " + Hex(Read<UINT32>(b + 16), 8) + ", XSDT " +
               Hex(Read<UINT64>(b + 24), 8))
          .Key(t.Signature)
          .Field("signature", t.Signature)
          .Field("address", t.Address)
          .Field("revision", b[15])
          .Field("length", 36)
          .Field("checksum", ChecksumHolds(b, 20) ? "ok" : "BAD")
          .Field("extended_checksum", ChecksumHolds(b, 36) ? "ok" : "BAD")
          .Field("rsdt", Read<UINT32>(b + 16))
          .Field("xsdt", Read<UINT64>(b + 24));
      continue;
    }
    const bool facs = t.Signature == "FACS";
    auto key = keys.find(t.Address);
    const std::string checksum = facs ? "none" : (ChecksumHolds(b, t.Bytes.size()) ? "ok" : "BAD");
    ReportItem &item =
        published
            .Add(t.Signature + " @ " + Hex(t.Address, 8) + ": length " + std::to_string(t.Bytes.size()) + ", key " +
                 (key != keys.end() ? std::to_string(key->second) : std::string("-")) + ", checksum " + checksum)
            .Key(t.Signature)
            .Field("signature", t.Signature)
            .Field("address", t.Address)
            .Field("length", t.Bytes.size())
            .Field("key", key != keys.end() ? ReportJson(key->second) : ReportJson(nullptr))
            .Field("checksum", checksum);
    const size_t entry = t.Signature == "XSDT" ? 8 : (t.Signature == "RSDT" ? 4 : 0);
    if (entry != 0 && keys.find(t.Address) == keys.end()) {
      for (size_t at = 36, i = 0; at + entry <= t.Bytes.size(); at += entry, ++i) {
        uint64_t value = entry == 8 ? Read<UINT64>(b + at) : Read<UINT32>(b + at);
        std::string what = "(empty)";
        for (const PublishedTable &u : tables)
          if (u.Address == value && value != 0) what = u.Signature;
        item.Add("entry " + std::to_string(i) + ": " + Hex(value, 8) + " " + what)
            .Field("entry", i)
            .Field("address", value)
            .Field("table", what);
      }
    }
  }
}

struct AcpiWorkbench::Parts {
  emu::Emulator emu;
  emu::Bus bus;
  emu::ImageLoader loader{emu};
  DriverProtocols protocols;
};

AcpiWorkbench::AcpiWorkbench() : parts_(std::make_unique<Parts>()) {}
AcpiWorkbench::~AcpiWorkbench() = default;

std::unique_ptr<AcpiWorkbench> AcpiWorkbench::Start(const std::filesystem::path &driversDir, bool hostDrivers,
                                                    std::string *problem, int *status) {
  std::unique_ptr<AcpiWorkbench> bench(new AcpiWorkbench());
  Parts &w = *bench->parts_;
  RegisterNames();
  InstallPcds(w.emu, DefaultPlatform().pcds);
  const DriverStart started = StartDriver(w.loader, driversDir, hostDrivers, "AcpiTableDxe");
  if (started.FileRefused) {
    *problem = "AcpiTableDxe: " + started.Problem;
    *status = 2;
    return nullptr;
  }
  if (!started.Problem.empty()) {
    *problem = "AcpiTableDxe: " + started.Problem + (hostDrivers ? std::string() : " below " + driversDir.string());
    *status = 1;
    return nullptr;
  }
  w.protocols = Locate(w.emu);
  const DriverProtocols &p = w.protocols;
  if (EFI_ERROR(started.Result.Status) || p.Table == nullptr || p.Sdt == nullptr) {
    *problem = std::string("AcpiTableDxe did not start: ") + emu::StatusName(started.Result.Status) +
               (p.refused.empty() ? "" : " (" + p.refused + ")");
    *status = 1;
    return nullptr;
  }
  return bench;
}

std::string AcpiWorkbench::Install(std::vector<uint8_t> bytes, const std::string &label) {
  return InstallBytes(parts_->protocols, std::move(bytes), label);
}

std::string AcpiWorkbench::InstallFile(const std::filesystem::path &file, const std::string &label) {
  return InstallOne(parts_->protocols, file, label);
}

std::string AcpiWorkbench::Find(const std::string &path) { return FindLine(parts_->protocols, path); }

bool AcpiWorkbench::Dump(const std::filesystem::path &file, std::string *problem) {
  return WriteAcpiDumpFile(parts_->emu, file, problem);
}

}  // namespace dxe_emu

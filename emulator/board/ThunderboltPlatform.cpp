#include "emulator/board/ThunderboltPlatform.h"
#include "emulator/loader/Trap.h"
#include "emulator/report/Report.h"
#include "emulator/report/ReportModel.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>

#include "Guid/PlatformGuids.h"
#include "Protocol/AcpiSdt.h"
#include "Protocol/ThunderboltNvsArea.h"
#include "emulator/board/AcpiPlatform.h"
#include "emulator/components/chipset/Chipset.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/pcd/PcdDatabase.h"
#include "emulator/components/thunderbolt/ThunderboltController.h"
#include "emulator/components/thunderbolt/ThunderboltPlatform.h"
#include "emulator/components/tpm/Tpm.h"
#include "emulator/components/tpm/Tpm2Device.h"

namespace dxe_emu {
namespace {

constexpr EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
constexpr EFI_GUID kSaSetupGuid = SA_SETUP_VARIABLE_GUID;
constexpr EFI_GUID kNvsAreaGuid = THUNDERBOLT_NVS_AREA_PROTOCOL_GUID;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct Platform {
  std::unique_ptr<emu::Chipset> chipset;
  std::vector<std::unique_ptr<emu::ThunderboltController>> controllers;
  uint8_t setupLevel = 0, hobLevel = 0;  // as the platform set them
  std::vector<unsigned> controllerLevels;  // each controller's level at reset
  THUNDERBOLT_INFO_HOB hob{};
  std::unique_ptr<emu::ThunderboltPolicyBlock> policy;
  std::unique_ptr<emu::Tpm> tpm;
  std::vector<uint8_t> dsdtBefore;  // as the platform's tables left it, before the driver patches it
};
std::unique_ptr<Platform> gPlatform;

emu::ThunderboltHob Hob(const ThunderboltDescription &t) {
  emu::ThunderboltHob hob;
  THUNDERBOLT_INFO_HOB &h = hob.Data;
  h.KeepForcePower = t.keepForcePower;
  h.ForcePowerDelay = t.forcePowerDelay;
  h.Port1RenameInhibit = t.port1RenameInhibit;
  h.SecurityLevel = t.securityLevel;
  for (size_t i = 0; i < t.ports.size() && i < 2; ++i) {
    const ThunderboltPortDescription &d = t.ports[i];
    THUNDERBOLT_PORT_INFO &p = h.Port[i];
    p.Enabled = d.enabled;
    p.RootPortType = d.rootPortType;
    p.RootPortNumber = d.rootPortNumber;
    p.ForcePowerPad = d.forcePowerPad;
    p.ForcePowerActiveLevel = d.forcePowerActiveLevel;
    p.AslData1 = d.aslData1;
    p.MethodName = d.methodName;
    p.RenameMethod = d.renameMethod;
    p.AslData2 = d.aslData2;
    p.AslData3 = d.aslData3;
  }
  return hob;
}

std::string Hex(uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, (unsigned long long)value);
  return text;
}

struct NvsField {
  const char *name;
  size_t offset, width;
};
constexpr NvsField kNvsFields[] = {
    {"OptionBit6", 0x01, 1}, {"OptionBits18To19", 0x02, 1}, {"OptionBit3", 0x03, 1}, {"OptionBit7", 0x04, 1},
    {"AnyPortEnabled", 0x07, 1}, {"KeepForcePower", 0x09, 4}, {"Port0ForcePowerPad", 0x0D, 4},
    {"Port0ForcePowerActiveLevel", 0x11, 1}, {"Port0AslData1", 0x12, 4}, {"Port0AslData2", 0x16, 4},
    {"Port0AslData3", 0x1A, 1}, {"Port0RootPortNumber", 0x1C, 1}, {"Port0RootPortType", 0x1D, 1},
    {"Port1RootPortNumber", 0x1E, 1}, {"Port1RootPortType", 0x1F, 1}, {"Port0Active", 0x20, 1},
    {"Port1Active", 0x21, 1}, {"Port1ForcePowerPad", 0x22, 4}, {"Port1ForcePowerActiveLevel", 0x26, 1},
    {"Port1AslData1", 0x27, 4}, {"Port1AslData2", 0x2B, 4}, {"Port1AslData3", 0x2F, 1},
    {"Port1RenameInhibit", 0x30, 1}, {"OptionBit4", 0x32, 1}, {"OptionBit15", 0x33, 1},
    {"OptionBits9To10", 0x36, 1}, {"OptionBits11To12", 0x37, 1}, {"OptionBit8", 0x38, 1}, {"OptionBit13", 0x39, 1},
    {"OptionBit14", 0x3A, 1}, {"OptionBit5", 0x3B, 1}, {"OptionWord6", 0x3C, 2}, {"OptionBit16", 0x3F, 1},
    {"OptionBit17", 0x40, 1}, {"OptionWord4", 0x41, 2}, {"EndOfDxeMark", 0x43, 1},
    {"BootDeviceOnThunderbolt", 0x44, 1}, {"PcdThunderboltNvsOption", 0x45, 1},
};

struct DsdtView {
  std::vector<uint8_t> bytes;
  UINTN key = 0;
};

// The driver's SDT protocol and the tables it hands out are checked before they are used: a
// misloaded driver may have installed anything.
DsdtView CurrentDsdt(emu::Emulator &emu) {
  DsdtView view;
  EFI_ACPI_SDT_PROTOCOL *sdt = UsableAcpiSdt(emu);
  if (sdt == nullptr) return view;
  for (UINTN i = 0;; ++i) {
    EFI_ACPI_SDT_HEADER *t = nullptr;
    EFI_ACPI_TABLE_VERSION v = 0;
    UINTN key = 0;
    if (sdt->GetAcpiTable(i, &t, &v, &key) != EFI_SUCCESS) return view;
    if (!emu::trap::RefusedInterface("an ACPI table", t, sizeof *t).empty() ||
        !emu::trap::RefusedInterface("an ACPI table", t, t->Length).empty())
      return view;
    if (std::memcmp(&t->Signature, "DSDT", 4) == 0) {
      const auto *b = reinterpret_cast<const uint8_t *>(t);
      view.bytes.assign(b, b + t->Length);
      view.key = key;
      return view;
    }
  }
}

// The AML starts after the 36-byte table header: names in the header (OEM table ID) are not
// objects of the table.
constexpr size_t kAmlStart = 36;

// A NameSeg: a lead character A-Z or _, then three of A-Z, 0-9 or _.
bool NameLead(uint8_t c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool NameTail(uint8_t c) { return NameLead(c) || (c >= '0' && c <= '9'); }
bool IsNameSeg(const std::vector<uint8_t> &b, size_t p) {
  return p + 4 <= b.size() && NameLead(b[p]) && NameTail(b[p + 1]) && NameTail(b[p + 2]) && NameTail(b[p + 3]);
}
bool IsName(uint32_t name) {
  return IsNameSeg({uint8_t(name), uint8_t(name >> 8), uint8_t(name >> 16), uint8_t(name >> 24)}, 0);
}
// Four name bytes as the report shows them: as written when they make a NameSeg, else in hex.
std::string NameText(uint32_t name) {
  const char c[4] = {char(name), char(name >> 8), char(name >> 16), char(name >> 24)};
  return IsName(name) ? std::string(c, c + 4) : Hex(name, 8);
}
uint32_t NameAt(const std::vector<uint8_t> &b, size_t p) {
  return b[p] | uint32_t(b[p + 1]) << 8 | uint32_t(b[p + 2]) << 16 | uint32_t(b[p + 3]) << 24;
}

// A package length at p: the bytes it takes and the length it gives (which counts those bytes).
std::optional<std::pair<size_t, size_t>> PackageLength(const std::vector<uint8_t> &b, size_t p) {
  if (p >= b.size()) return std::nullopt;
  const size_t extra = b[p] >> 6;
  if (p + extra >= b.size()) return std::nullopt;
  if (extra == 0) return std::pair<size_t, size_t>{1, b[p] & 0x3F};
  if (b[p] & 0x30) return std::nullopt;  // bits 5:4 of a multi-byte lead are reserved
  size_t length = b[p] & 0x0F;
  for (size_t k = 1; k <= extra; ++k) length |= size_t(b[p + k]) << (4 + 8 * (k - 1));
  return std::pair<size_t, size_t>{extra + 1, length};
}

// Where the last NameSeg of the name string at p lies (root and parent prefixes, dual and multi
// names), or nothing when no name string starts there.
std::optional<size_t> LastNameSeg(const std::vector<uint8_t> &b, size_t p) {
  if (p < b.size() && b[p] == '\\') ++p;
  else
    while (p < b.size() && b[p] == '^') ++p;
  if (p >= b.size()) return std::nullopt;
  size_t count = 1;
  if (b[p] == 0x2E) {
    count = 2, p += 1;
  } else if (b[p] == 0x2F) {
    if (p + 1 >= b.size() || b[p + 1] == 0) return std::nullopt;
    count = b[p + 1], p += 2;
  }
  for (size_t i = 0; i < count; ++i)
    if (!IsNameSeg(b, p + 4 * i)) return std::nullopt;
  return p + 4 * (count - 1);
}

// The offsets of the names of the method definitions called `name`: MethodOp, a package length
// whose package ends inside the table, a name string and the flags byte inside the package.
std::vector<size_t> MethodDefinitions(const std::vector<uint8_t> &b, uint32_t name) {
  std::vector<size_t> found;
  for (size_t p = kAmlStart; p + 1 < b.size(); ++p) {
    if (b[p] != 0x14) continue;
    const auto length = PackageLength(b, p + 1);
    if (!length || p + 1 + length->second > b.size()) continue;
    const auto seg = LastNameSeg(b, p + 1 + length->first);
    if (!seg || *seg + 5 > p + 1 + length->second) continue;
    if (NameAt(b, *seg) == name) found.push_back(*seg);
  }
  return found;
}

std::string Offsets(const std::vector<size_t> &offsets) {
  if (offsets.empty()) return "none";
  std::string text;
  for (size_t o : offsets) text += (text.empty() ? "at " : ", ") + Hex(o, 4);
  return text;
}
ReportJson OffsetsJson(const std::vector<size_t> &offsets) {
  ReportJson list = ReportJson::array();
  for (size_t o : offsets) list.push_back(o);
  return list;
}

// Name(NAME, integer) in the AML: how the integer is encoded, and whether it holds what the
// driver's patch writes (it patches one encoding only).
struct NamedInteger {
  std::string text, encoding;
  std::optional<uint64_t> value = std::nullopt;  // the integer it holds, when it holds one
  bool patched = false;
};
NamedInteger DescribeNamedInteger(const std::vector<uint8_t> &after, const char *name, uint8_t patchedPrefix,
                                  std::optional<uint64_t> patchValue) {
  uint32_t wanted = 0;
  std::memcpy(&wanted, name, 4);
  for (size_t p = kAmlStart + 1; p + 5 <= after.size(); ++p) {
    if (after[p - 1] != 0x08 || NameAt(after, p) != wanted) continue;
    struct Encoding {
      uint8_t op;
      const char *name;
      size_t width;
    };
    static constexpr Encoding kEncodings[] = {{0x00, "ZeroOp", 0},      {0x01, "OneOp", 0},        {0xFF, "OnesOp", 0},
                                              {0x0A, "BytePrefix", 1},  {0x0B, "WordPrefix", 2},   {0x0C, "DWordPrefix", 4},
                                              {0x0E, "QWordPrefix", 8}};
    const uint8_t op = after[p + 4];
    const Encoding *e = nullptr;
    for (const Encoding &k : kEncodings)
      if (k.op == op) e = &k;
    if (e == nullptr) return {"present as opcode " + Hex(op, 2) + ", not patched", "opcode " + Hex(op, 2)};
    if (p + 5 + e->width > after.size()) return {"present as a cut " + std::string(e->name) + ", not patched", e->name};
    // An integer stored with another encoding than the patch uses is left as it is.
    uint64_t value = 0;
    for (size_t k = 0; k < e->width; ++k) value |= uint64_t(after[p + 5 + k]) << (8 * k);
    const std::string shown = e->width == 0 ? std::string(e->name) : std::string(e->name) + " " + Hex(value, int(2 * e->width));
    if (op != patchedPrefix) return {"present as " + shown + ", not patched", e->name, value, false};
    const bool patched = !patchValue || value == *patchValue;
    return {Hex(value, int(2 * e->width)) + (patched ? "" : ", not patched"), e->name, value, patched};
  }
  return {"absent", "absent"};
}

// What happened to one port's placeholder method: its definitions before End of DXE and after,
// the name each now has, and the same for the name the HOB asks for.
struct PortRename {
  std::string summary;  // "ATBT renamed TBT0", "ATBT kept", "ATBT absent"
  ReportItem item;
};
PortRename DescribePortRename(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after, size_t port,
                              const THUNDERBOLT_INFO_HOB &hob) {
  const char *placeholder = port == 0 ? "ATBT" : "BTBT";
  uint32_t name = 0;
  std::memcpy(&name, placeholder, 4);
  const THUNDERBOLT_PORT_INFO &info = hob.Port[port];
  const uint32_t wanted = info.MethodName;
  const bool inhibited = port == 1 && hob.Port1RenameInhibit != 0;
  const bool asked = info.Enabled == 1 && info.RenameMethod == 1 && !inhibited;

  const std::vector<size_t> defsBefore = MethodDefinitions(before, name);
  const bool sameLayout = before.size() == after.size();
  std::vector<std::string> renamedTo;
  std::vector<size_t> kept;
  for (size_t at : defsBefore) {
    if (!sameLayout) break;
    const uint32_t now = NameAt(after, at);
    if (now == name) kept.push_back(at);
    else if (std::find(renamedTo.begin(), renamedTo.end(), NameText(now)) == renamedTo.end())
      renamedTo.push_back(NameText(now));
  }
  // The placeholder's four bytes changed where no definition of it stood (a call, data, the header).
  std::vector<size_t> elsewhere;
  for (size_t p = 0; sameLayout && p + 4 <= before.size(); ++p)
    if (NameAt(before, p) == name && NameAt(after, p) != name &&
        std::find(defsBefore.begin(), defsBefore.end(), p) == defsBefore.end())
      elsewhere.push_back(p);

  std::string summary;
  for (const std::string &n : renamedTo) summary += (summary.empty() ? "renamed " : " and ") + n;
  if (summary.empty()) summary = defsBefore.empty() ? "absent" : "kept";
  else if (!kept.empty()) summary += ", " + std::to_string(kept.size()) + " kept";

  std::string verdict;
  const std::string wantedText = NameText(wanted);
  if (!asked) {
    verdict = std::string(placeholder) + " " + summary + ", no rename asked (enabled " + std::to_string(info.Enabled) +
              ", renameMethod " + std::to_string(info.RenameMethod) +
              (port == 1 ? ", Port1RenameInhibit " + std::to_string(hob.Port1RenameInhibit) : std::string()) + ")";
  } else if (!IsName(wanted)) {
    verdict = std::string(placeholder) + " " + summary + "; the HOB asks " + wantedText + ", which is no ACPI name";
  } else if (defsBefore.empty()) {
    verdict = "no Method (" + std::string(placeholder) + ") to rename to the HOB's " + wantedText;
  } else if (renamedTo.size() == 1 && renamedTo[0] == wantedText && kept.empty()) {
    verdict = std::string(placeholder) + " renamed " + wantedText + " as the HOB asks";
  } else {
    verdict = std::string(placeholder) + " " + summary + "; the HOB asks " + wantedText;
  }
  if (!sameLayout) verdict += " (the DSDT changed size: definitions not compared)";
  const std::vector<size_t> defsAfter = MethodDefinitions(after, name);
  const std::vector<size_t> wantedBefore = MethodDefinitions(before, wanted), wantedAfter = MethodDefinitions(after, wanted);
  std::string text = "port " + std::to_string(port) + ": " + verdict + "; Method (" + placeholder + ") " +
                     Offsets(defsBefore) + " before, " + Offsets(defsAfter) + " after";
  if (wanted != name && IsName(wanted))
    text += "; Method (" + wantedText + ") " + Offsets(wantedBefore) + " before, " + Offsets(wantedAfter) + " after";
  ReportJson elsewhereJson = ReportJson::array();
  for (size_t p : elsewhere) {
    text += "; " + std::string(placeholder) + " at " + Hex(p, 4) + ", not a method definition, now reads " +
            NameText(NameAt(after, p));
    elsewhereJson.push_back({{"offset", p}, {"now", NameText(NameAt(after, p))}});
  }
  PortRename out{std::string(placeholder) + " " + summary, {}};
  out.item.text = text;
  out.item.Field("port", port)
      .Field("placeholder", placeholder)
      .Field("hob_name", wantedText)
      .Field("rename_asked", asked)
      .Field("outcome", summary)
      .Field("definitions_before", OffsetsJson(defsBefore))
      .Field("definitions_after", OffsetsJson(defsAfter))
      .Field("hob_name_definitions_before", OffsetsJson(wantedBefore))
      .Field("hob_name_definitions_after", OffsetsJson(wantedAfter))
      .Field("changed_elsewhere", elsewhereJson);
  return out;
}

// Whether a GPIO trace line is about one of the HOB ports' force-power pads: the pad itself, or
// a lock register change that flips that pad's bit (another pad of the group is not shown).
bool IsThunderboltPadEntry(const emu::Chipset &chipset, const THUNDERBOLT_INFO_HOB &hob, const std::string &text) {
  const auto &groups = emu::GpioGroups(chipset.Variant());
  for (const THUNDERBOLT_PORT_INFO &port : hob.Port) {
    const uint32_t pad = port.ForcePowerPad, group = (pad >> 16) & 0xFF, number = pad & 0xFFFF;
    if ((pad >> 24) != chipset.ChipId() || group >= groups.size() || number >= groups[group].padCount) continue;
    const std::string name = "pad " + Hex(pad, 8);
    if (text.starts_with(name) && (text.size() == name.size() || text[name.size()] == ' ' || text[name.size()] == ':'))
      return true;
    unsigned g = 0, index = 0, used = 0;
    char kind[8] = {};
    if (std::sscanf(text.c_str(), "group %u %7s lock[%u]%n", &g, kind, &index, &used) != 3 || used == 0) continue;
    if (g != group || index != number / 32) continue;
    unsigned oldValue = 0, newValue = 0;
    if (std::sscanf(text.c_str() + used, " 0x%X -> 0x%X", &oldValue, &newValue) == 2) {
      if (((oldValue ^ newValue) >> (number % 32)) & 1) return true;
    } else {
      return true;  // a refused write to the register that holds its bit
    }
  }
  return false;
}

}  // namespace

void AddThunderboltHob(BootContext &ctx, emu::HobBuilder &hobs) {
  hobs.AddGuid(gThunderboltInfoHobGuid, Hob(PlatformOf(ctx).thunderbolt).Bytes());
}

// Setup or SaSetup of `size` bytes with the named offsets set and the rest zero.
std::vector<uint8_t> SetupBytes(const std::vector<SetupField> &fields, size_t size) {
  emu::SetupVariable v(size);
  for (const SetupField &f : fields) {
    if (f.width == 2) v.SetWord(f.offset, static_cast<uint16_t>(f.value));
    else v.Set(f.offset, static_cast<uint8_t>(f.value));
  }
  return v.Bytes();
}

void InstallThunderboltPlatform(BootContext &ctx) {
  emu::Emulator &emu = ctx.emu;
  const PlatformDescription &platform = PlatformOf(ctx);
  const ThunderboltDescription &t = platform.thunderbolt;
  emu::RegisterGuidName(gThunderboltPolicyProtocolGuid, "THUNDERBOLT_POLICY_PROTOCOL");
  emu::RegisterGuidName(kNvsAreaGuid, "THUNDERBOLT_NVS_AREA_PROTOCOL");
  emu::RegisterGuidName(gEfiTcg2ProtocolGuid, "EFI_TCG2_PROTOCOL");
  emu::RegisterGuidName(gEfiTcgProtocolGuid, "EFI_TCG_PROTOCOL");
  gPlatform = std::make_unique<Platform>();
  Platform &p = *gPlatform;
  emu::ChipsetConfig chipsetConfig;
  chipsetConfig.lpcDeviceId = platform.chipset.lpcDeviceId;
  chipsetConfig.bridgeHidden = platform.chipset.bridge == ChipsetDescription::Bridge::Hidden;
  chipsetConfig.bridgeResponse = platform.chipset.bridgeResponse;
  p.chipset = std::make_unique<emu::Chipset>(emu, ctx.bus, chipsetConfig);
  for (const RootPortDescription &r : t.rootPorts) {
    if (r.processor) p.chipset->AddProcessorRootPort(r.function, r.bit4Set, r.linkBusyReads, r.secondaryBus, r.subordinateBus);
    else p.chipset->AddChipsetRootPort(r.index, r.function, r.secondaryBus, r.subordinateBus);
  }
  for (const ThunderboltControllerDescription &c : t.controllers) {
    emu::ThunderboltControllerConfig config = c.config;
    if (c.forcePowerPad) {
      // Wired to its force-power pad: off the bus while the pad is not at the asserting level.
      const emu::Chipset *chipset = p.chipset.get();
      const uint32_t pad = *c.forcePowerPad;
      const bool level = c.forcePowerLevel != 0;
      config.powered = [chipset, pad, level] { return chipset->PadLevel(pad) == level; };
    }
    p.controllers.push_back(std::make_unique<emu::ThunderboltController>(emu, c.name, config));
    p.chipset->AttachBehind({0, c.device, c.function}, p.controllers.back()->Device());
  }
  p.policy = std::make_unique<emu::ThunderboltPolicyBlock>(emu);
  (void)p.policy->Install();
  // The TPM (its state from --tpm-state): one that cannot start stops the boot as a bad input.
  std::string tpmProblem;
  emu::TpmConfig config{t.tpm.banks, ctx.options.tpmState, {}};
  if (!ctx.options.tpm.empty()) config.swtpm = emu::ParseSwtpmAddress(ctx.options.tpm, &tpmProblem);
  p.tpm = emu::Tpm::Start(emu, config, &tpmProblem);
  if (!p.tpm) {
    ctx.refusedFile = tpmProblem;
    ctx.halted = true;
    return;
  }
  p.tpm->InstallTcg2();
  if (t.tpm.tcg2Refusal) p.tpm->RefuseTcg2(*t.tpm.tcg2Refusal);
  if (t.tpm.tcg || t.tpm.tcg2Refusal) p.tpm->InstallTcg();

  // The platform's one Setup variable (the Thunderbolt options, the storage health switch, the
  // NVMe feature switch) and SaSetup, as the description names their offsets.
  const VariablesDescription &v = platform.variables;
  if (v.setup) {
    const auto bytes = SetupBytes(*v.setup, emu::setup::kSize);
    p.setupLevel = bytes[emu::setup::SecurityLevel];
    emu.PutVariable(SETUP_VARIABLE_NAME, kSetupGuid, kNvBsRt, bytes);
  }
  if (v.saSetup) emu.PutVariable(SA_SETUP_VARIABLE_NAME, kSaSetupGuid, kNvBsRt, SetupBytes(*v.saSetup, emu::sasetup::kSize));
  p.hobLevel = t.securityLevel;
  for (const ThunderboltControllerDescription &c : t.controllers) p.controllerLevels.push_back(c.config.securityLevel);
  p.hob = Hob(t).Data;
  // The DSDT the driver will patch at End of DXE (the table step ran before this one).
  p.dsdtBefore = CurrentDsdt(emu).bytes;
  // Boot options behind the Thunderbolt ports.
  PutBootOptions(emu, t.bootOptions);
  // ThunderboltPlatformDxe's expression (the policy block and the PCD protocol) holds from here:
  // the dispatcher starts it after this step.
}

void ReleaseThunderboltPlatform() { gPlatform.reset(); }

void WritePcrReport(BootReport &report) {
  const emu::Tpm *tpm = gPlatform ? gPlatform->tpm.get() : nullptr;
  const auto table = tpm ? tpm->PcrTable() : decltype(tpm->PcrTable()){};
  ReportSection &section = report.Section("pcrs", "PCRs", table.size());
  for (const auto &[bank, values] : table) {
    ReportItem &item = section.Add(bank + ":").Key(bank).Field("bank", bank).Field("values", values);
    for (size_t i = 0; i < values.size(); ++i)
      item.Add(std::to_string(i) + ": " + values[i]).Field("pcr", i).Field("value", values[i]);
  }
}

std::string TpmOption(const std::string &name, const std::string &value, BootOptions &options) {
  if (name == "pcrs") {
    options.printPcrs = true;
    return {};
  }
  if (name == "tpm") {
    options.tpm = value;
    std::string problem;
    if (!options.tpmState.empty()) return "--tpm and --tpm-state cannot go together (swtpm keeps its own state)";
    return emu::ParseSwtpmAddress(value, &problem) ? std::string() : problem;
  }
  if (!options.tpm.empty()) return "--tpm and --tpm-state cannot go together (swtpm keeps its own state)";
  options.tpmState = value;
  return emu::Tpm2Device::StateProblem(value);
}

emu::Chipset *PlatformChipset() { return gPlatform ? gPlatform->chipset.get() : nullptr; }

void WriteThunderboltReport(const BootContext &ctx, BootReport &report) {
  emu::Emulator &emu = ctx.emu;
  ReportSection &section = report.Section("thunderbolt", "thunderbolt");
  if (!gPlatform) {
    section.Add("not set up");
    return;
  }
  Platform &p = *gPlatform;
  THUNDERBOLT_NVS_AREA_PROTOCOL *protocol = nullptr;
  std::string refused;
  if (emu.LocateProtocol(&kNvsAreaGuid, nullptr, reinterpret_cast<VOID **>(&protocol)) != EFI_SUCCESS) {
    protocol = nullptr;
    section.Add("no THUNDERBOLT_NVS_AREA_PROTOCOL");
  } else if (!(refused = emu::trap::RefusedInterface("THUNDERBOLT_NVS_AREA_PROTOCOL", protocol, sizeof *protocol))
                  .empty() ||
             !(refused = emu::trap::RefusedInterface(
                   "the NVS area", reinterpret_cast<const void *>(static_cast<uintptr_t>(protocol->Area)),
                   THUNDERBOLT_NVS_AREA_SIZE))
                  .empty()) {
    // The driver installed a protocol the platform cannot read: named, and not followed.
    protocol = nullptr;
    section.Add(refused);
  } else {
    const auto *nvs = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(protocol->Area));
    ReportItem &area = section.Add("NVS area " + Hex(protocol->Area, 8) + " (" +
                                   std::to_string(THUNDERBOLT_NVS_AREA_SIZE) + " bytes):")
                           .Key("nvs_area")
                           .Field("address", protocol->Area)
                           .Field("size", THUNDERBOLT_NVS_AREA_SIZE);
    for (const NvsField &f : kNvsFields) {
      uint32_t value = 0;
      std::memcpy(&value, nvs + f.offset, f.width);
      area.Add(Hex(f.offset, 2) + " " + f.name + " = " + Hex(value, int(2 * f.width)))
          .Key(f.name)
          .Field("offset", f.offset)
          .Field("name", f.name)
          .Field("value", value);
    }
  }

  const DsdtView dsdt = CurrentDsdt(emu);
  const std::optional<uint64_t> areaAddress =
      protocol ? std::optional<uint64_t>(protocol->Area & 0xFFFFFFFF) : std::nullopt;
  const NamedInteger tnvb = DescribeNamedInteger(dsdt.bytes, "TNVB", 0x0C, areaAddress);
  const NamedInteger tnvl = DescribeNamedInteger(dsdt.bytes, "TNVL", 0x0B, THUNDERBOLT_NVS_AREA_SIZE);
  PortRename ports[2] = {DescribePortRename(p.dsdtBefore, dsdt.bytes, 0, p.hob),
                         DescribePortRename(p.dsdtBefore, dsdt.bytes, 1, p.hob)};
  ReportItem &patches =
      section
          .Add("DSDT patches: TNVB = " + tnvb.text + ", TNVL = " + tnvl.text + ", " + ports[0].summary + ", " +
               ports[1].summary + "; DSDT key " + std::to_string(dsdt.key))
          .Key("dsdt_patches")
          .Field("TNVB", tnvb.text)
          .Field("TNVB_encoding", tnvb.encoding)
          .Field("TNVB_value", tnvb.value ? ReportJson(*tnvb.value) : ReportJson(nullptr))
          .Field("TNVB_patched", tnvb.patched)
          .Field("TNVL", tnvl.text)
          .Field("TNVL_encoding", tnvl.encoding)
          .Field("TNVL_value", tnvl.value ? ReportJson(*tnvl.value) : ReportJson(nullptr))
          .Field("TNVL_patched", tnvl.patched)
          .Field("ATBT", ports[0].summary.substr(5))
          .Field("BTBT", ports[1].summary.substr(5))
          .Field("dsdt_key", dsdt.key);
  for (PortRename &port : ports) patches.items.push_back(std::move(port.item));

  // The driver's own time on the virtual clock, from its image start to its return.
  uint64_t started = 0, returned = 0;
  for (const emu::TraceEntry &e : emu.Trace().Filter(emu::kind::Image)) {
    if (e.Text == "start ThunderboltPlatformDxe") started = e.TimeNs;
    if (e.Text.starts_with("ThunderboltPlatformDxe returned")) returned = e.TimeNs;
  }
  section.Add("entry took " + std::to_string((returned - started) / 1000000) + " ms of platform time")
      .Key("entry_time")
      .Field("entry_ns", returned - started);

  ReportItem &mailbox = section.Add("mailbox and POST codes:").Key("mailbox_and_post_codes");
  for (const emu::TraceEntry &e : emu.Trace().Entries()) {
    const bool post = e.Kind == emu::kind::PortWrite && e.Text.find("POST code") != std::string::npos;
    if (e.Kind == "thunderbolt" || post)
      mailbox.Add("t=" + std::to_string(e.TimeNs / 1000000) + "ms " + (post ? "port 0x80: " : "") + e.Text)
          .Field("time_ns", e.TimeNs)
          .Field("kind", e.Kind)
          .Field("text", e.Text)
          .Field("trace_fields", TraceFieldsJson(e));
  }
  ReportItem &buses = section.Add("root-port bus changes:").Key("root_port_bus_changes");
  for (const emu::TraceEntry &e : emu.Trace().Filter("pci"))
    buses.Add("t=" + std::to_string(e.TimeNs / 1000000) + "ms " + e.Text).Field("time_ns", e.TimeNs).Field("text", e.Text);
  ReportItem &pads = section.Add("GPIO pad and lock changes:").Key("gpio_changes");
  for (const emu::TraceEntry &e : emu.Trace().Filter("gpio"))
    if (IsThunderboltPadEntry(*p.chipset, p.hob, e.Text)) pads.Add(e.Text);

  auto setup = emu.FindVariable(SETUP_VARIABLE_NAME, kSetupGuid);
  const std::optional<unsigned> setupAfter =
      setup && setup->Data.size() > 0x534 ? std::optional<unsigned>(setup->Data[0x534]) : std::nullopt;
  // Every controller's level, at reset and now: "1 and 2", "1, 2 and 0".
  auto list = [](const std::vector<unsigned> &levels) {
    std::string text;
    for (size_t i = 0; i < levels.size(); ++i)
      text += (i == 0 ? "" : i + 1 == levels.size() ? " and " : ", ") + std::to_string(levels[i]);
    return levels.empty() ? std::string("none") : text;
  };
  std::vector<unsigned> levelsAfter;
  for (const auto &controller : p.controllers) levelsAfter.push_back(controller->SecurityLevel());
  ReportJson levelsBeforeJson = ReportJson::array(), levelsJson = ReportJson::array();
  for (unsigned level : p.controllerLevels) levelsBeforeJson.push_back(level);
  for (unsigned level : levelsAfter) levelsJson.push_back(level);
  section
      .Add("security level: Setup[0x534] " + std::to_string(unsigned(p.setupLevel)) + " before, " +
           (setupAfter ? std::to_string(*setupAfter) : std::string("?")) + " after; HOB level " +
           std::to_string(unsigned(p.hobLevel)) + "; controllers " + list(p.controllerLevels) + " before, " +
           list(levelsAfter) + " after")
      .Key("security_level")
      .Field("setup_before", unsigned(p.setupLevel))
      .Field("setup_after", setupAfter ? ReportJson(*setupAfter) : ReportJson(nullptr))
      .Field("hob", unsigned(p.hobLevel))
      .Field("controllers_before", levelsBeforeJson)
      .Field("controllers_after", levelsJson);

  if (p.tpm) {
    ReportItem &events = section.Add("TPM events (" + std::to_string(p.tpm->Events().size()) + "):")
                             .Key("tpm_events")
                             .Field("count", p.tpm->Events().size());
    for (const emu::TpmEvent &e : p.tpm->Events()) {
      const std::string data(e.data.begin(), e.data.end());
      events.Add(e.protocol + " PCR " + std::to_string(e.pcr) + " type " + Hex(e.eventType, 8) + " \"" + data + "\"")
          .Field("protocol", e.protocol)
          .Field("pcr", e.pcr)
          .Field("type", e.eventType)
          .Field("data", data);
    }
    char pcr[80];
    std::string sha256;
    for (uint8_t b : p.tpm->Sha256Pcr(7)) {
      std::snprintf(pcr, sizeof pcr, "%02x", b);
      sha256 += pcr;
    }
    section.Add("PCR 7 (SHA-256): " + sha256).Key("pcr7").Field("pcr7_sha256", sha256);
  }
  if (protocol) {
    const unsigned onThunderbolt = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(protocol->Area))[0x44];
    section.Add("BootDeviceOnThunderbolt after ready to boot: " + std::to_string(onThunderbolt))
        .Key("boot_device_on_thunderbolt")
        .Field("BootDeviceOnThunderbolt", onThunderbolt);
  }
}

}  // namespace dxe_emu

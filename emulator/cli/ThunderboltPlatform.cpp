/*
 * Builds the Thunderbolt part of the emulated machine from its description and, after the boot,
 * compares what was handed out with what the drivers left behind. InstallThunderboltPlatform fills
 * the single gPlatform object with the models, publishes Setup and SaSetup and remembers the
 * starting security levels. WriteThunderboltReport then sets those against the NVS area, the DSDT,
 * the trace, the variables and the TPM model. AddThunderboltHob needs only the description and
 * does not touch gPlatform. The models hang on the emulator and the bus of the BootContext, so
 * ReleaseThunderboltPlatform has to run before those end.
 */
#include "emulator/cli/ThunderboltPlatform.h"
#include "emulator/cli/ReportModel.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>

#include "Guid/PlatformGuids.h"
#include "Protocol/AcpiSdt.h"
#include "Protocol/ThunderboltNvsArea.h"
#include "emulator/cli/AcpiPlatform.h"
#include "emulator/components/chipset/Chipset.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/pcd/PcdDatabase.h"
#include "emulator/components/thunderbolt/ThunderboltController.h"
#include "emulator/components/thunderbolt/ThunderboltPlatform.h"
#include "emulator/components/tpm/Tpm.h"

namespace dxe_emu {
namespace {

constexpr EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
constexpr EFI_GUID kSaSetupGuid = SA_SETUP_VARIABLE_GUID;
constexpr EFI_GUID kNvsAreaGuid = THUNDERBOLT_NVS_AREA_PROTOCOL_GUID;
constexpr EFI_GUID kAcpiSdtGuid = EFI_ACPI_SDT_PROTOCOL_GUID;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Members are destroyed from last to first, so the TPM, the policy block and the controllers end
// before the chipset that the controllers are attached to. Keep that order when adding a member.
struct Platform {
  std::unique_ptr<emu::Chipset> chipset;
  std::vector<std::unique_ptr<emu::ThunderboltController>> controllers;
  // The "before" side of the report, kept here because the live values can change during the boot.
  // A level stays 0 when there is no Setup variable or no controller.
  uint8_t setupLevel = 0, hobLevel = 0, controllerLevel = 0;  // as the platform set them
  std::unique_ptr<emu::ThunderboltPolicyBlock> policy;
  std::unique_ptr<emu::Tpm> tpm;
  std::vector<uint8_t> dsdtBefore;
};
// NULL until InstallThunderboltPlatform and again after ReleaseThunderboltPlatform;
// PlatformChipset and the report both test it before use.
std::unique_ptr<Platform> gPlatform;

emu::ThunderboltHob Hob(const ThunderboltDescription &t) {
  emu::ThunderboltHob hob;
  THUNDERBOLT_INFO_HOB &h = hob.Data;
  h.KeepForcePower = t.keepForcePower;
  h.ForcePowerDelay = t.forcePowerDelay;
  h.SecurityLevel = t.securityLevel;
  // Stops after two ports: a third port in the description is ignored. With one port described,
  // Port[1] stays as ThunderboltHob starts it.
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

// `digits` is a minimum width and cuts nothing: Hex(5, 8) gives 0x00000005, Hex(0x534, 2) gives
// 0x534. The cast is needed because uint64_t is not unsigned long long on every host, and %llX
// expects the latter.
std::string Hex(uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, (unsigned long long)value);
  return text;
}

// Offset and width are in bytes. The report copies a field into a uint32_t, so a width must not
// exceed 4.
struct NvsField {
  const char *name;
  size_t offset, width;
};
// The fields are packed without alignment: KeepForcePower takes 0x09 to 0x0C and
// Port0ForcePowerPad follows at 0x0D. Bytes without an entry, such as 0x05, are simply not
// reported.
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

// Holds a copy of the table, so later reads do not depend on where the live one is. Empty bytes
// with key 0 mean that no DSDT was found.
struct DsdtView {
  std::vector<uint8_t> bytes;
  UINTN key = 0;
};

DsdtView CurrentDsdt(emu::Emulator &emu) {
  DsdtView view;
  EFI_ACPI_SDT_PROTOCOL *sdt = nullptr;
  if (emu.LocateProtocol(&kAcpiSdtGuid, nullptr, reinterpret_cast<VOID **>(&sdt)) != EFI_SUCCESS) return view;
  // The index has no upper bound of its own; the first GetAcpiTable call that fails ends the
  // search with an empty view.
  for (UINTN i = 0;; ++i) {
    EFI_ACPI_SDT_HEADER *t = nullptr;
    EFI_ACPI_TABLE_VERSION v = 0;
    UINTN key = 0;
    if (sdt->GetAcpiTable(i, &t, &v, &key) != EFI_SUCCESS) return view;
    if (std::memcmp(&t->Signature, "DSDT", 4) == 0) {
      const auto *b = reinterpret_cast<const uint8_t *>(t);
      // Length counts the table header as well, so copying from the signature onwards takes the
      // whole table.
      view.bytes.assign(b, b + t->Length);
      view.key = key;
      return view;
    }
  }
}

// The integer after Name(NAME, ...) or the name where a method NAME used to be.
std::string NamedInteger(const std::vector<uint8_t> &dsdt, const char *name) {
  // Starts at 1 because the byte before the name is tested: 0x08 is the AML opcode that declares a
  // name. The bound leaves room for the prefix byte after the four letters, and makes a table that
  // is too short skip the loop.
  for (size_t p = 1; p + 5 < dsdt.size(); ++p) {
    if (dsdt[p - 1] != 0x08 || std::memcmp(&dsdt[p], name, 4) != 0) continue;
    // 0x0C announces a four-byte constant, low byte first: 0C 00 10 00 80 gives 0x80001000. The
    // top byte is widened before its shift so that 0x80 and above does not turn negative. A
    // constant in another encoding is passed over and the search goes on.
    if (dsdt[p + 4] == 0x0C && p + 9 <= dsdt.size())
      return Hex(dsdt[p + 5] | dsdt[p + 6] << 8 | dsdt[p + 7] << 16 | uint32_t(dsdt[p + 8]) << 24, 8);
    // 0x0B announces a two-byte constant: 0B 34 12 gives 0x1234.
    if (dsdt[p + 4] == 0x0B && p + 7 <= dsdt.size()) return Hex(dsdt[p + 5] | dsdt[p + 6] << 8, 4);
  }
  // Also the answer for an empty DSDT, and for a name whose value uses an encoding not read above.
  return "absent";
}

// A plain byte search: it matches the four letters anywhere in the table, in a declaration or in a
// call.
bool HasName(const std::vector<uint8_t> &dsdt, const char *name) {
  for (size_t p = 0; p + 4 <= dsdt.size(); ++p)
    if (std::memcmp(&dsdt[p], name, 4) == 0) return true;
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
    // Any width other than 2 is written as one byte, and the value is cut to fit: 0x1234 with
    // width 1 stores 0x34. When two fields name the same offset, the later one wins.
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
  // Replaces the object of an earlier install, whose models end at this point. A caller that boots
  // again should have released them while their own emulator still existed.
  gPlatform = std::make_unique<Platform>();
  Platform &p = *gPlatform;
  p.chipset = std::make_unique<emu::Chipset>(emu, ctx.bus);
  // The root ports come first because the controllers below are attached behind them. bit4Set and
  // linkBusyReads are used for processor ports only.
  for (const RootPortDescription &r : t.rootPorts) {
    if (r.processor) p.chipset->AddProcessorRootPort(r.function, r.bit4Set, r.linkBusyReads, r.secondaryBus, r.subordinateBus);
    else p.chipset->AddChipsetRootPort(r.index, r.function, r.secondaryBus, r.subordinateBus);
  }
  for (const ThunderboltControllerDescription &c : t.controllers) {
    // Each controller is held by pointer, so it keeps its address when the vector grows; the
    // chipset is given its Device() and goes on using it.
    p.controllers.push_back(std::make_unique<emu::ThunderboltController>(emu, c.name, c.config));
    p.chipset->AttachBehind({0, c.device, c.function}, p.controllers.back()->Device());
  }
  p.policy = std::make_unique<emu::ThunderboltPolicyBlock>(emu);
  (void)p.policy->Install();
  p.tpm = std::make_unique<emu::Tpm>(emu);
  p.tpm->InstallTcg2();
  p.tpm->InstallTcg();

  // The platform's one Setup variable (the Thunderbolt options, the storage health switch, the
  // NVMe feature switch) and SaSetup, as the description names their offsets.
  const VariablesDescription &v = platform.variables;
  // Without a Setup description no variable is put at all, which differs from a variable full of
  // zeros.
  if (v.setup) {
    const auto bytes = SetupBytes(*v.setup, emu::setup::kSize);
    // Read from the finished bytes and not from the field list, so a description that does not set
    // SecurityLevel counts as level 0.
    p.setupLevel = bytes[emu::setup::SecurityLevel];
    emu.PutVariable(SETUP_VARIABLE_NAME, kSetupGuid, kNvBsRt, bytes);
  }
  if (v.saSetup) emu.PutVariable(SA_SETUP_VARIABLE_NAME, kSaSetupGuid, kNvBsRt, SetupBytes(*v.saSetup, emu::sasetup::kSize));
  p.hobLevel = t.securityLevel;
  // With several controllers, the first one's level stands for the "before" side of them all.
  p.controllerLevel = t.controllers.empty() ? 0 : t.controllers[0].config.securityLevel;
  // Boot options behind the Thunderbolt ports.
  PutBootOptions(emu, t.bootOptions);
  // ThunderboltPlatformDxe's expression (the policy block and the PCD protocol) holds from here:
  // the dispatcher starts it after this step.
}

void ReleaseThunderboltPlatform() { gPlatform.reset(); }

emu::Chipset *PlatformChipset() { return gPlatform ? gPlatform->chipset.get() : nullptr; }

// Reads the live models and emulated memory, so it belongs after the boot and before
// ReleaseThunderboltPlatform.
void WriteThunderboltReport(const BootContext &ctx, BootReport &report) {
  emu::Emulator &emu = ctx.emu;
  ReportSection &section = report.Section("thunderbolt");
  if (!gPlatform) {
    section.Add("not set up");
    return;
  }
  Platform &p = *gPlatform;
  THUNDERBOLT_NVS_AREA_PROTOCOL *protocol = nullptr;
  if (emu.LocateProtocol(&kNvsAreaGuid, nullptr, reinterpret_cast<VOID **>(&protocol)) != EFI_SUCCESS) {
    section.Add("no THUNDERBOLT_NVS_AREA_PROTOCOL");
  } else {
    // Area is an address held as a number; it is read straight through a host pointer.
    const auto *nvs = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(protocol->Area));
    ReportItem &area = section.Add("NVS area " + Hex(protocol->Area, 8) + " (" +
                                   std::to_string(THUNDERBOLT_NVS_AREA_SIZE) + " bytes):")
                           .Field("address", protocol->Area)
                           .Field("size", THUNDERBOLT_NVS_AREA_SIZE);
    for (const NvsField &f : kNvsFields) {
      uint32_t value = 0;
      // The value starts at 0 and the copy fills its low bytes, so on a little-endian host a
      // one-byte field reads as itself. memcpy also copes with unaligned offsets such as 0x0D.
      std::memcpy(&value, nvs + f.offset, f.width);
      area.Add(Hex(f.offset, 2) + " " + f.name + " = " + Hex(value, int(2 * f.width)))
          .Field("offset", f.offset)
          .Field("name", f.name)
          .Field("value", value);
    }
  }

  const DsdtView dsdt = CurrentDsdt(emu);
  // The old name is looked for first: while ATBT is still found anywhere it counts as kept, and
  // TBT0 is considered only when ATBT is gone.
  const std::string atbt = HasName(dsdt.bytes, "ATBT") ? "kept" : HasName(dsdt.bytes, "TBT0") ? "renamed TBT0" : "absent";
  const std::string btbt = HasName(dsdt.bytes, "BTBT") ? "kept" : HasName(dsdt.bytes, "TBT1") ? "renamed TBT1" : "absent";
  section
      .Add("DSDT patches: TNVB = " + NamedInteger(dsdt.bytes, "TNVB") + ", TNVL = " + NamedInteger(dsdt.bytes, "TNVL") +
           ", ATBT " + atbt + ", BTBT " + btbt + "; DSDT key " + std::to_string(dsdt.key))
      .Field("TNVB", NamedInteger(dsdt.bytes, "TNVB"))
      .Field("TNVL", NamedInteger(dsdt.bytes, "TNVL"))
      .Field("ATBT", atbt)
      .Field("BTBT", btbt)
      .Field("dsdt_key", dsdt.key);

  // The driver's own time on the virtual clock, from its image start to its return.
  uint64_t started = 0, returned = 0;
  // The last matching entry wins. A driver missing from the trace leaves both times 0 and reports
  // 0 ms. A start at 2,000,000 ns and a return at 7,500,000 ns give 5 ms, as the division drops
  // the rest; entry_ns keeps the exact figure.
  for (const emu::TraceEntry &e : emu.Trace().Filter(emu::kind::Image)) {
    if (e.Text == "start ThunderboltPlatformDxe") started = e.TimeNs;
    if (e.Text.starts_with("ThunderboltPlatformDxe returned")) returned = e.TimeNs;
  }
  section.Add("entry took " + std::to_string((returned - started) / 1000000) + " ms of platform time")
      .Field("entry_ns", returned - started);

  ReportItem &mailbox = section.Add("mailbox and POST codes:");
  // Goes through the whole trace once instead of filtering by kind, so mailbox entries and POST
  // codes stay interleaved as they were recorded.
  for (const emu::TraceEntry &e : emu.Trace().Entries()) {
    const bool post = e.Kind == emu::kind::PortWrite && e.Text.find("POST code") != std::string::npos;
    if (e.Kind == "thunderbolt" || post)
      mailbox.Add("t=" + std::to_string(e.TimeNs / 1000000) + "ms " + (post ? "port 0x80: " : "") + e.Text)
          .Field("time_ns", e.TimeNs)
          .Field("kind", e.Kind)
          .Field("text", e.Text);
  }
  ReportItem &buses = section.Add("root-port bus changes:");
  for (const emu::TraceEntry &e : emu.Trace().Filter("pci"))
    buses.Add("t=" + std::to_string(e.TimeNs / 1000000) + "ms " + e.Text).Field("time_ns", e.TimeNs).Field("text", e.Text);
  ReportItem &pads = section.Add("GPIO pad and lock changes:");
  for (const emu::TraceEntry &e : emu.Trace().Filter("gpio")) pads.Add(e.Text);

  auto setup = emu.FindVariable(SETUP_VARIABLE_NAME, kSetupGuid);
  // The size test keeps the read inside the variable. A missing or shorter Setup shows as "?" in
  // the text and as null in the JSON.
  const std::optional<unsigned> setupAfter =
      setup && setup->Data.size() > 0x534 ? std::optional<unsigned>(setup->Data[0x534]) : std::nullopt;
  std::string after;
  std::vector<unsigned> levelsAfter;
  // Joins the levels as a sentence would: 1, 1 and 2 for three controllers, a single number for
  // one.
  for (size_t i = 0; i < p.controllers.size(); ++i) {
    levelsAfter.push_back(p.controllers[i]->SecurityLevel());
    after += (i == 0 ? "" : i + 1 == p.controllers.size() ? " and " : ", ") + std::to_string(levelsAfter.back());
  }
  ReportJson levelsJson = ReportJson::array();
  for (unsigned level : levelsAfter) levelsJson.push_back(level);
  section
      .Add("security level: Setup[0x534] " + std::to_string(unsigned(p.setupLevel)) + " before, " +
           (setupAfter ? std::to_string(*setupAfter) : std::string("?")) + " after; HOB level " +
           std::to_string(unsigned(p.hobLevel)) + "; controllers " + std::to_string(unsigned(p.controllerLevel)) +
           " before, " + (after.empty() ? std::string("none") : after) + " after")
      .Field("setup_before", unsigned(p.setupLevel))
      .Field("setup_after", setupAfter ? ReportJson(*setupAfter) : ReportJson(nullptr))
      .Field("hob", unsigned(p.hobLevel))
      .Field("controllers_before", unsigned(p.controllerLevel))
      .Field("controllers_after", levelsJson);

  ReportItem &events = section.Add("TPM events (" + std::to_string(p.tpm->Events().size()) + "):");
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
  section.Add("PCR 7 (SHA-256): " + sha256).Field("pcr7_sha256", sha256);
  // protocol is still NULL when the NVS area was not found above. 0x44 is the
  // BootDeviceOnThunderbolt entry of kNvsFields.
  if (protocol) {
    const unsigned onThunderbolt = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(protocol->Area))[0x44];
    section.Add("BootDeviceOnThunderbolt after ready to boot: " + std::to_string(onThunderbolt))
        .Field("BootDeviceOnThunderbolt", onThunderbolt);
  }
}

}  // namespace dxe_emu

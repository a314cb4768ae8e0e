#include "emulator/cli/Report.h"
#include "emulator/cli/SecureBootPlatform.h"

#include "emulator/cli/AcpiPlatform.h"
#include "emulator/cli/AllocationFault.h"
#include "emulator/cli/ImageSecurityPlatform.h"
#include "emulator/cli/NvmeFeaturePlatform.h"
#include "emulator/cli/StoragePlatform.h"
#include "emulator/cli/ThunderboltPlatform.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <ostream>

namespace dxe_emu {
namespace {

// Kinds whose entries are listed one by one: the things that happened, not the bookkeeping.
constexpr std::string_view kListedKinds[] = {emu::kind::Image,     emu::kind::Event, emu::kind::StatusCode,
                                             emu::kind::PortWrite, emu::kind::Halt,  emu::kind::Reset};

// Joins the short names of the set bits with "+": non-volatile plus boot service access gives
// "NV+BS". Bits without a name here are left out, so "-" means that none of the named bits is set,
// not that the value is zero.
std::string Attributes(UINT32 a) {
  std::string s;
  auto add = [&](UINT32 bit, const char *name) {
    // The mask may hold several bits and one match is enough, which lets both authenticated-write
    // attributes share "AT" and show it once.
    if (a & bit) s += (s.empty() ? "" : "+") + std::string(name);
  };
  add(EFI_VARIABLE_NON_VOLATILE, "NV");
  add(EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS");
  add(EFI_VARIABLE_RUNTIME_ACCESS, "RT");
  add(EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT");
  return s.empty() ? "-" : s;
}

// ASCII text in quotes when the data is a NUL-terminated printable string, else the first bytes in hex.
std::string Value(const std::vector<uint8_t> &data) {
  // The size test comes first because back() must not be called on empty data. It also sends a
  // lone NUL byte to the hex form: 41 42 00 gives "AB" in quotes, 00 gives 00, and empty data
  // gives an empty string.
  const bool text = data.size() > 1 && data.back() == 0 &&
                    std::all_of(data.begin(), data.end() - 1, [](uint8_t c) { return std::isprint(c); });
  if (text) return "\"" + std::string(data.begin(), data.end() - 1) + "\"";
  std::string hex;
  // Room for two hex digits and the terminating NUL.
  char byte[4];
  for (size_t i = 0; i < data.size() && i < 16; ++i) {
    std::snprintf(byte, sizeof byte, "%02X", data[i]);
    hex += (i ? " " : "") + std::string(byte);
  }
  // The mark shows that bytes were cut: 16 bytes print in full, 17 print as 16 and " ...".
  return data.size() > 16 ? hex + " ..." : hex;
}

void Section(std::ostream &out, const std::string &title, size_t count) {
  out << "\n" << title << " (" << count << "):\n";
}

}  // namespace

void WriteReport(const BootContext &ctx, const std::vector<std::pair<std::string, std::string>> &steps,
                 std::ostream &out) {
  emu::Emulator &emu = ctx.emu;
  out << "dxe-emu boot report\n";
  out << "drivers: " << (ctx.options.hostDrivers ? "host-linked" : "firmware images") << "\n";

  Section(out, "steps", steps.size());
  for (const auto &[name, how] : steps) out << "  " << name << ": " << how << "\n";

  Section(out, "dispatched drivers", ctx.driverLines.size());
  for (const std::string &line : ctx.driverLines) out << "  " << line << "\n";
  WriteVolumeReport(ctx, out);

  const EFI_SYSTEM_TABLE *st = emu.SystemTable();
  Section(out, "configuration tables", st->NumberOfTableEntries);
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    out << "  " << emu::GuidName(st->ConfigurationTable[i].VendorGuid) << "\n";

  const auto handles = emu.Handles();
  Section(out, "handles", handles.size());
  for (EFI_HANDLE handle : handles) {
    out << "  #" << emu.HandleNumber(handle);
    if (!emu.OwnerName(handle).starts_with("#")) out << " " << emu.OwnerName(handle);
    out << ":";
    const auto protocols = emu.ProtocolsOn(handle);
    for (size_t i = 0; i < protocols.size(); ++i) out << (i ? ", " : " ") << emu::GuidName(protocols[i]);
    out << "\n";
  }

  const auto variables = emu.Variables();
  Section(out, "variables", variables.size());
  for (const emu::VariableRecord &v : variables)
    out << "  " << emu::ToUtf8(v.Name) << " {" << emu::GuidToString(v.Guid) << "} " << Attributes(v.Attributes) << ", "
        << v.Data.size() << " bytes: " << Value(v.Data) << "\n";

  const auto &entries = emu.Trace().Entries();
  std::map<std::string, size_t> perKind;
  for (const emu::TraceEntry &e : entries) ++perKind[e.Kind];
  Section(out, "trace summary", entries.size());
  for (const auto &[kind, count] : perKind) out << "  " << kind << ": " << count << "\n";

  size_t listed = 0;
  for (const emu::TraceEntry &e : entries)
    listed += std::find(std::begin(kListedKinds), std::end(kListedKinds), e.Kind) != std::end(kListedKinds);
  Section(out, "what happened", listed);
  for (const emu::TraceEntry &e : entries)
    if (std::find(std::begin(kListedKinds), std::end(kListedKinds), e.Kind) != std::end(kListedKinds))
      out << "  " << e.Kind << ": " << e.Text << "\n";

  WriteImageSecurityReport(ctx, out);
  WriteSecureBootReport(ctx, out);
  WriteAcpiReport(ctx, out);
  WriteThunderboltReport(ctx, out);
  WriteStorageHealthReport(ctx, out);
  WriteAllocationFaultReport(ctx, out);
  WriteNvmeFeatureReport(ctx, out);

  out << "\nplatform halts: " << emu.HaltCount() << "\n";
  out << "unclaimed hardware accesses: " << ctx.bus.Unclaimed().size() << "\n";
  Section(out, "rule violations", emu.Violations().size());
  for (const std::string &v : emu.Violations()) out << "  " << v << "\n";
  Section(out, "known breaches", emu.KnownBreaches().size());
  for (const std::string &v : emu.KnownBreaches()) out << "  " << v << "\n";
  if (ctx.options.printTrace) {
    out << "\ntrace:\n";
    emu.Trace().Print(out);
  }
}

}  // namespace dxe_emu

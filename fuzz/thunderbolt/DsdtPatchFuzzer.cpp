// The DSDT patch routines on arbitrary table bytes: the input becomes the body of the one DSDT
// installed through AcpiTableDxe, "TNVB", "TNVL", "ATBT" and "BTBT" are patched as at End of DXE,
// and afterwards exactly one DSDT is installed, of the same length, differing from the input only
// inside the patched names and integers. The byte scans also run on an exact-size copy.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "IndustryStandard/Acpi.h"
#include "fuzz/acpi/AcpiFuzzPlatform.h"
#include "kit/Module.h"
#include "thunderbolt/Thunderbolt.h"

// The patch routines use the Thunderbolt driver's own copy of the kit.
KIT_DRIVER_MODULE(ThunderboltPlatformDxe)

namespace {

namespace tb = ThunderboltPlatformDxe;
constexpr size_t kMaxBody = 1 << 16;

void Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

constexpr UINT32 Name4(const char (&t)[5]) {
  return UINT32(UINT8(t[0])) | UINT32(UINT8(t[1])) << 8 | UINT32(UINT8(t[2])) << 16 | UINT32(UINT8(t[3])) << 24;
}

std::vector<std::pair<UINTN, std::vector<uint8_t>>> Dsdts(EFI_ACPI_SDT_PROTOCOL *sdt) {
  std::vector<std::pair<UINTN, std::vector<uint8_t>>> found;
  for (UINTN i = 0;; ++i) {
    EFI_ACPI_SDT_HEADER *t = nullptr;
    EFI_ACPI_TABLE_VERSION v = 0;
    UINTN key = 0;
    if (sdt->GetAcpiTable(i, &t, &v, &key) != EFI_SUCCESS) return found;
    if (std::memcmp(&t->Signature, "DSDT", 4) == 0) {
      const auto *b = reinterpret_cast<const uint8_t *>(t);
      found.push_back({key, std::vector<uint8_t>(b, b + t->Length)});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxBody) return 0;
  // The scans alone, on a buffer of exactly the input's size.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  std::memcpy(exact.get(), data, size);
  Check(tb::FindAmlNameInteger(exact.get(), size, Name4("TNVB")) <= size, "name scan bound");
  Check(tb::FindAmlMethod(exact.get(), size, Name4("ATBT")) <= size, "method scan bound");

  acpifuzz::Platform &p = acpifuzz::GetPlatform();
  static const bool kSetUp = (tb::ModuleSetup(nullptr, p.SystemTable), true);
  (void)kSetUp;
  EFI_ACPI_DESCRIPTION_HEADER header{};
  std::memcpy(&header.Signature, "DSDT", 4);
  header.Length = UINT32(sizeof header + size);
  header.Revision = 2;
  std::vector<uint8_t> table(sizeof header);
  std::memcpy(table.data(), &header, sizeof header);
  table.insert(table.end(), data, data + size);
  UINTN key = 0;
  if (p.Table->InstallAcpiTable(p.Table, table.data(), table.size(), &key) != EFI_SUCCESS) return 0;
  const size_t outstanding = acpifuzz::OutstandingAllocations();

  const UINT32 address = 0x7FFE1000;
  const UINT16 length = 0x46;
  (void)tb::UpdateAmlNameInteger(Name4("TNVB"), &address, 4);
  (void)tb::UpdateAmlNameInteger(Name4("TNVL"), &length, 2);
  (void)tb::RenameAmlMethod(Name4("ATBT"), reinterpret_cast<const UINT8 *>("TBT0"));
  (void)tb::RenameAmlMethod(Name4("BTBT"), reinterpret_cast<const UINT8 *>("TBT1"));

  auto dsdts = Dsdts(p.Sdt);
  Check(dsdts.size() == 1, "exactly one DSDT stays installed");
  const std::vector<uint8_t> &after = dsdts[0].second;
  Check(after.size() == table.size(), "same length");
  // Outside the header, a byte may differ only where a patch wrote: at most 4 + 2 + 4 + 4 bytes.
  size_t changed = 0;
  for (size_t i = sizeof header; i < after.size(); ++i) changed += after[i] != table[i];
  Check(changed <= 14, "only the patched bytes change");
  Check(acpifuzz::OutstandingAllocations() == outstanding, "the copies are freed");
  Check(p.Table->UninstallAcpiTable(p.Table, dsdts[0].first) == EFI_SUCCESS, "uninstall");
  return 0;
}

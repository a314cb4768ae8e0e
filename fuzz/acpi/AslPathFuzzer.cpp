// Arbitrary text as an ASL path: converted, and when valid searched in the platform DSDT from the
// table root and from its first object.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "acpi-table/aml/AmlPath.h"
#include "emulator/core/Emulator.h"
#include "fuzz/acpi/AcpiFuzzPlatform.h"

namespace {

struct Searched {
  EFI_ACPI_HANDLE Root = nullptr;
  EFI_ACPI_HANDLE First = nullptr;
};

// Installs the fixture once and leaves the table and both handles open for the rest of the
// process, so that each input searches the same tree.
Searched& Dsdt(acpifuzz::Platform& platform) {
  static Searched searched;
  static bool ready = false;
  if (!ready) {
    ready = true;
    std::vector<uint8_t> dsdt = acpifuzz::ReadFile(DXE_BINARY_DIR "/fixtures/acpi/Dsdt.aml");
    UINTN key = 0;
    // 36 bytes is the length of an ACPI table header; a missing fixture reads as empty and is
    // caught here too.
    if (dsdt.size() < 36 ||
        EFI_ERROR(platform.Table->InstallAcpiTable(platform.Table, dsdt.data(), dsdt.size(), &key)) ||
        EFI_ERROR(platform.Sdt->OpenSdt(key, &searched.Root))) {
      std::fprintf(stderr, "cannot install the fixture DSDT\n");
      std::abort();
    }
    // The status is not checked: First may stay null, and the search loop then skips it.
    platform.Sdt->GetChild(searched.Root, &searched.First);
  }
  return searched;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  acpifuzz::Platform& platform = acpifuzz::GetPlatform();
  Searched& dsdt = Dsdt(platform);
  // Taken after Dsdt, whose first call leaves a table and handles behind that would otherwise
  // count as a leak.
  size_t baseline = acpifuzz::OutstandingAllocations();

  std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first NUL like C text
  UINT8* aml = AcpiTableDxe::AslPathToAmlPath(text.c_str());
  if (aml != nullptr) emu::Emulator::Current()->FreePool(aml);
  for (EFI_ACPI_HANDLE from : {dsdt.Root, dsdt.First}) {
    if (from == nullptr) continue;
    EFI_ACPI_HANDLE found = nullptr;
    EFI_STATUS status = platform.Sdt->FindPath(from, text.data(), &found);
    // The conversion returns null exactly when FindPath reports EFI_INVALID_PARAMETER. A
    // well-formed path that names no object may fail with another status, which is accepted.
    if ((aml == nullptr) != (status == EFI_INVALID_PARAMETER)) {
      std::fprintf(stderr, "FindPath disagrees with the conversion\n");
      std::abort();
    }
    if (!EFI_ERROR(status) && found != nullptr) platform.Sdt->Close(found);
  }
  if (acpifuzz::OutstandingAllocations() != baseline) {
    std::fprintf(stderr, "allocations not given back\n");
    std::abort();
  }
  return 0;
}

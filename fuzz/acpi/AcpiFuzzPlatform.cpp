/*
 * Builds one emulator, sets the PCD values, runs the entry point of AcpiTableDxe on it and keeps
 * the located protocol pointers in a static record. Later calls to GetPlatform return that same
 * record, so tables a fuzz target installs stay until it removes them. A start that fails at any
 * step ends the process, so callers need no error check.
 */
#include "fuzz/acpi/AcpiFuzzPlatform.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "acpi-table/AcpiTable.h"
#include "emulator/components/pcd/PcdDatabase.h"
#include "emulator/core/Emulator.h"
#include "kit/Module.h"

// The driver's own copy of the kit's module set-up.
KIT_DRIVER_MODULE(AcpiTableDxe)

namespace acpifuzz {

namespace {
emu::Emulator* gEmu = nullptr;
emu::PcdDatabase* gPcd = nullptr;
Platform gPlatform{};
}  // namespace

Platform& GetPlatform() {
  if (gEmu != nullptr) return gPlatform;
  gEmu = new emu::Emulator();  // lives for the whole process
  gEmu->Trace().SetEnabled(false);
  gPcd = new emu::PcdDatabase(*gEmu);
  gPcd->SetPtr(PCD_TOKEN_ACPI_OEM_ID, std::string("FUZOEM"));
  gPcd->Set64(PCD_TOKEN_ACPI_OEM_TABLE_ID, 0x5A5A5A5A5A5A5A5AULL);
  gPcd->Set32(PCD_TOKEN_ACPI_OEM_REVISION, 1);
  gPcd->Set32(PCD_TOKEN_ACPI_CREATOR_ID, 0x5A5A5A5A);
  EFI_STATUS status = gPcd->Install();
  // The entry point runs only once the PCD values are set and installed; a failure here or in the
  // driver falls through to the abort below.
  if (!EFI_ERROR(status)) {
    status = gEmu->StartHostDriverCall(u"AcpiTableDxe", [](EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
      return AcpiTableDxe::RunDriverEntry(AcpiTableDxe::DriverEntry, image, st);
    });
  }
  const EFI_GUID tableGuid = EFI_ACPI_TABLE_PROTOCOL_GUID;
  const EFI_GUID sdtGuid = EFI_ACPI_SDT_PROTOCOL_GUID;
  if (EFI_ERROR(status) ||
      EFI_ERROR(gEmu->LocateProtocol(&tableGuid, nullptr, reinterpret_cast<VOID**>(&gPlatform.Table))) ||
      EFI_ERROR(gEmu->LocateProtocol(&sdtGuid, nullptr, reinterpret_cast<VOID**>(&gPlatform.Sdt)))) {
    std::fprintf(stderr, "AcpiTableDxe did not start\n");
    std::abort();
  }
  gPlatform.SystemTable = gEmu->SystemTable();
  return gPlatform;
}

// Dereferences gEmu unchecked, so GetPlatform must have run first.
size_t OutstandingAllocations() { return gEmu->Allocations().size(); }

// A file that cannot be opened gives an empty vector, not an error, so callers must check the
// size.
std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace acpifuzz

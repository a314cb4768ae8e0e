// FindPath of a name declared at the very end of a ~256 KB DSDT, against one plain walk over all
// of the table's objects with GetChild. Both re-parse the byte code from scratch on every run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "acpi-table/AcpiTable.h"
#include "emulator/components/pcd/PcdDatabase.h"
#include "emulator/core/Emulator.h"
#include "kit/Module.h"

// The driver's own copy of the kit's module set-up.
KIT_DRIVER_MODULE(AcpiTableDxe)

namespace {

// Times a path lookup and a full object walk on one emulated platform that Get builds at first use
// and both benchmarks share. Get starts the driver, installs the fixture table through the ACPI
// table protocol and opens it through the SDT protocol. The benchmarks then work only through Sdt
// and Root; Root stays open for the whole process, while the handles they obtain are closed inside
// the timed loop.
struct Platform {
  emu::Emulator* Emu = nullptr;
  emu::PcdDatabase* Pcd = nullptr;
  EFI_ACPI_SDT_PROTOCOL* Sdt = nullptr;
  EFI_ACPI_HANDLE Root = nullptr;
  size_t TableSize = 0;
};

// A set Emu marks the platform as built. This is enough because a failed set-up aborts the
// process, so no later call can see a half-built one.
Platform& Get() {
  static Platform p;
  if (p.Emu != nullptr) return p;
  p.Emu = new emu::Emulator();
  p.Emu->Trace().SetEnabled(false);
  p.Pcd = new emu::PcdDatabase(*p.Emu);
  p.Pcd->SetPtr(PCD_TOKEN_ACPI_OEM_ID, std::string("BENOEM"));
  EFI_ACPI_TABLE_PROTOCOL* table = nullptr;
  const EFI_GUID tableGuid = EFI_ACPI_TABLE_PROTOCOL_GUID;
  const EFI_GUID sdtGuid = EFI_ACPI_SDT_PROTOCOL_GUID;
  std::ifstream in(DXE_BINARY_DIR "/fixtures/acpi/DsdtLarge.aml", std::ios::binary);
  std::vector<uint8_t> dsdt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  UINTN key = 0;
  // The || chain runs these steps strictly in order and stops at the first failure: the driver
  // must run before its protocols can be located, and the install yields the key that OpenSdt
  // needs. A missing fixture reads as an empty vector and fails the size test.
  if (EFI_ERROR(p.Pcd->Install()) ||
      EFI_ERROR(p.Emu->StartHostDriverCall(u"AcpiTableDxe",
                                           [](EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
                                             return AcpiTableDxe::RunDriverEntry(AcpiTableDxe::DriverEntry, image, st);
                                           })) ||
      EFI_ERROR(p.Emu->LocateProtocol(&tableGuid, nullptr, reinterpret_cast<VOID**>(&table))) ||
      EFI_ERROR(p.Emu->LocateProtocol(&sdtGuid, nullptr, reinterpret_cast<VOID**>(&p.Sdt))) || dsdt.size() < 36 ||
      EFI_ERROR(table->InstallAcpiTable(table, dsdt.data(), dsdt.size(), &key)) ||
      EFI_ERROR(p.Sdt->OpenSdt(key, &p.Root))) {
    std::fprintf(stderr, "cannot set up the large DSDT\n");
    std::abort();
  }
  p.TableSize = dsdt.size();
  return p;
}

// Counts everything below parent but not parent itself: two children, one with a child of its own,
// give 3.
size_t Walk(EFI_ACPI_SDT_PROTOCOL* sdt, EFI_ACPI_HANDLE parent) {
  size_t count = 0;
  EFI_ACPI_HANDLE child = nullptr;
  for (;;) {
    EFI_ACPI_HANDLE previous = child;
    EFI_STATUS status = sdt->GetChild(parent, &child);
    // The previous handle tells GetChild where to continue, so it is closed only after the call.
    if (previous != nullptr) sdt->Close(previous);
    if (EFI_ERROR(status) || child == nullptr) return count;
    count += 1 + Walk(sdt, child);
  }
}

void BM_FindPathNearTheEnd(benchmark::State& state) {
  Platform& p = Get();
  char path[] = "\\_SB.LAST.TARG";
  for (auto _ : state) {
    EFI_ACPI_HANDLE found = nullptr;
    // Both results are tested because a lookup can succeed and still deliver no handle.
    if (EFI_ERROR(p.Sdt->FindPath(p.Root, path, &found)) || found == nullptr) {
      state.SkipWithError("TARG not found");
      break;
    }
    p.Sdt->Close(found);
  }
  state.counters["table_bytes"] = (double)p.TableSize;
}
BENCHMARK(BM_FindPathNearTheEnd)->Unit(benchmark::kMillisecond);

void BM_GetChildWalkOfAllObjects(benchmark::State& state) {
  Platform& p = Get();
  size_t objects = 0;
  for (auto _ : state) {
    objects = Walk(p.Sdt, p.Root);
    benchmark::DoNotOptimize(objects);
  }
  state.counters["objects"] = (double)objects;
}
BENCHMARK(BM_GetChildWalkOfAllObjects)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

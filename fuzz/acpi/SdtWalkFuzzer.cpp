// A DSDT with arbitrary term-list bytes is installed, every object reachable with GetChild is
// visited and its options read (and written back unchanged), a few paths are searched from the
// root and from the first object, and the table is removed again. Input that already is a
// description table of its own length (the compiled fixtures) is installed as it stands.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "IndustryStandard/Acpi.h"
#include "fuzz/acpi/AcpiFuzzPlatform.h"

namespace {

constexpr size_t kMaxInput = 1 << 18;
constexpr int kMaxDepth = 12;
// Counted over the whole tree of one input, not per level, since the recursion shares one counter.
constexpr size_t kMaxVisits = 20000;

const char* const kPaths[] = {"\\_SB.PCI0", "_SB_.PCI0._ADR", "\\TNVB", "^ABCD.EFGH", "\\", "A.B.C.D", "^^^_T00"};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// Walks the children of parent depth first. GetChild takes the last child as its position and
// replaces it with the next one, starting from null, and each handle is closed once its successor
// has been requested.
void Visit(EFI_ACPI_SDT_PROTOCOL* sdt, EFI_ACPI_HANDLE parent, int depth, size_t* visits) {
  EFI_ACPI_HANDLE child = nullptr;
  while (*visits < kMaxVisits) {
    EFI_ACPI_HANDLE previous = child;
    EFI_STATUS status = sdt->GetChild(parent, &child);
    // Closed only now because GetChild needed the handle to find the next sibling. At the end of
    // the list this also closes the last child, so the return below leaves nothing open.
    if (previous != nullptr) Check(sdt->Close(previous) == EFI_SUCCESS, "close child");
    if (EFI_ERROR(status) || child == nullptr) return;
    ++*visits;
    for (UINTN index = 0; index <= 7; ++index) {
      EFI_ACPI_DATA_TYPE type = EFI_ACPI_DATA_TYPE_NONE;
      const VOID* data = nullptr;
      UINTN size = 0;
      if (EFI_ERROR(sdt->GetOption(child, index, &type, &data, &size)) || type == EFI_ACPI_DATA_TYPE_NONE) continue;
      // A copy, so that SetOption never gets the very buffer GetOption handed out as its source.
      std::vector<uint8_t> same(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
      Check(sdt->SetOption(child, index, same.data(), same.size()) == EFI_SUCCESS, "write back an option");
    }
    // The root's children are visited at depth 0, so objects down to depth 12 are reached, 13
    // levels in all.
    if (depth < kMaxDepth) Visit(sdt, child, depth + 1, visits);
  }
  // Reached only when the visit budget ends the loop. The child of this level is then still open,
  // and so is one in each enclosing call, which closes its own here as the recursion unwinds.
  if (child != nullptr) Check(sdt->Close(child) == EFI_SUCCESS, "close last child");
}

void Search(EFI_ACPI_SDT_PROTOCOL* sdt, EFI_ACPI_HANDLE from) {
  for (const char* path : kPaths) {
    EFI_ACPI_HANDLE found = nullptr;
    // FindPath takes a non-const path, but these are string literals, so it must not write through
    // the pointer.
    if (!EFI_ERROR(sdt->FindPath(from, const_cast<char*>(path), &found)) && found != nullptr) {
      Check(sdt->Close(found) == EFI_SUCCESS, "close found");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  acpifuzz::Platform& platform = acpifuzz::GetPlatform();
  size_t baseline = acpifuzz::OutstandingAllocations();

  std::vector<uint8_t> table;
  EFI_ACPI_DESCRIPTION_HEADER header{};
  // Copied out because the input has no guaranteed alignment; a shorter input leaves the header
  // zeroed.
  if (size >= sizeof header) std::memcpy(&header, data, sizeof header);
  if (size >= sizeof header && header.Length == size &&
      (header.Signature == EFI_ACPI_DIFFERENTIATED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE ||
       header.Signature == EFI_ACPI_SECONDARY_SYSTEM_DESCRIPTION_TABLE_SIGNATURE)) {
    table.assign(data, data + size);
  } else {
    // The input becomes the body behind a new header: 10 input bytes give a table of 36 + 10 = 46
    // bytes, and Length says 46.
    table.resize(sizeof header + size);
    // Clears the input bytes that the copy above may have put into the header.
    header = {};
    header.Signature = EFI_ACPI_DIFFERENTIATED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE;
    header.Length = (UINT32)table.size();
    header.Revision = 2;
    std::memcpy(table.data(), &header, sizeof header);
    if (size != 0) std::memcpy(table.data() + sizeof header, data, size);
  }

  UINTN key = 0;
  // Installing must succeed whatever the term-list bytes are; malformed AML may only show up in
  // the walk and the searches.
  Check(platform.Table->InstallAcpiTable(platform.Table, table.data(), table.size(), &key) == EFI_SUCCESS, "install");
  EFI_ACPI_HANDLE root = nullptr;
  Check(platform.Sdt->OpenSdt(key, &root) == EFI_SUCCESS, "open");
  size_t visits = 0;
  Visit(platform.Sdt, root, 0, &visits);
  Search(platform.Sdt, root);
  EFI_ACPI_HANDLE first = nullptr;
  if (!EFI_ERROR(platform.Sdt->GetChild(root, &first)) && first != nullptr) {
    Search(platform.Sdt, first);
    Check(platform.Sdt->Close(first) == EFI_SUCCESS, "close first");
  }
  // The root goes last of the handles and before the table is uninstalled; only after both can the
  // allocation count be back at the baseline.
  Check(platform.Sdt->Close(root) == EFI_SUCCESS, "close root");
  Check(platform.Table->UninstallAcpiTable(platform.Table, key) == EFI_SUCCESS, "uninstall");
  Check(acpifuzz::OutstandingAllocations() == baseline, "every allocation given back");
  return 0;
}

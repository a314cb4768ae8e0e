// One emulated platform per fuzzing process with AcpiTableDxe started on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Protocol/AcpiSdt.h"
#include "Protocol/AcpiTable.h"
#include "Uefi/SystemTable.h"

namespace acpifuzz {

struct Platform {
  EFI_ACPI_TABLE_PROTOCOL* Table;
  EFI_ACPI_SDT_PROTOCOL* Sdt;
  EFI_SYSTEM_TABLE* SystemTable;  // for code that runs with another driver's copy of the kit
};

// Built on first use; aborts when the driver cannot start.
Platform& GetPlatform();
// Outstanding emulator allocations (to prove a run gave back what it took).
size_t OutstandingAllocations();
std::vector<uint8_t> ReadFile(const char* path);

}  // namespace acpifuzz

// Configuration-table GUIDs under which the ACPI root pointers are published.
#pragma once
#include "Uefi/BaseTypes.h"

// Revision-0 RSDP (ACPI 1.0).
#define ACPI_TABLE_GUID EFI_GUID_VALUE(0xEB9D2D30, 0x2D88, 0x11D3, 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D)
#define ACPI_10_TABLE_GUID ACPI_TABLE_GUID
// Revision-2 RSDP (ACPI 2.0 and later).
#define EFI_ACPI_20_TABLE_GUID \
  EFI_GUID_VALUE(0x8868E871, 0xE4F1, 0x11D3, 0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81)

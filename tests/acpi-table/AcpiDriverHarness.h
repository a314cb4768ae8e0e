// Starts AcpiTableDxe (host flavour) on a fresh emulated platform with a PCD database, and gives
// tests the two protocols and a few views of the published tables.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Guid/Acpi.h"
#include "IndustryStandard/Acpi.h"
#include "Protocol/AcpiSdt.h"
#include "Protocol/AcpiTable.h"
#include "emulator/components/pcd/PcdDatabase.h"
#include "emulator/core/Emulator.h"

namespace acpitest {

inline constexpr EFI_GUID kAcpiTableGuid = EFI_ACPI_TABLE_PROTOCOL_GUID;
inline constexpr EFI_GUID kAcpiSdtGuid = EFI_ACPI_SDT_PROTOCOL_GUID;
inline constexpr EFI_GUID kAcpi10Guid = ACPI_TABLE_GUID;
inline constexpr EFI_GUID kAcpi20Guid = EFI_ACPI_20_TABLE_GUID;

// Platform values behind the root tables' OEM tokens.
inline constexpr char kPcdOemId[] = "PCDOEM";
inline constexpr UINT64 kPcdOemTableId = 0x3130454C42415450ULL;  // "PTABLE01"
inline constexpr UINT32 kPcdOemRevision = 0x00000291;
inline constexpr UINT32 kPcdCreatorId = 0x34314350;  // "PC14"

// Fills the database with the four tokens the driver reads.
void FillAcpiPcds(emu::PcdDatabase& pcd);
// Starts the host-linked driver entry on the live emulator; returns its status.
EFI_STATUS StartAcpiTableDxe(emu::Emulator& emu, EFI_HANDLE* image = nullptr);

class AcpiDriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Installs a copy of `table` (its Length must match its size unless `size` is given).
  EFI_STATUS Install(const std::vector<uint8_t>& table, UINTN* key, UINTN size = SIZE_MAX);
  UINTN InstallOk(const std::vector<uint8_t>& table);
  EFI_STATUS Uninstall(UINTN key) { return table_->UninstallAcpiTable(table_, key); }
  // The driver's copy of the table installed under `key`.
  EFI_ACPI_DESCRIPTION_HEADER* Installed(UINTN key);
  size_t TableCount();
  // FindPath from `from`; NULL when not found (expects the call itself to succeed).
  EFI_ACPI_HANDLE FindFrom(EFI_ACPI_HANDLE from, const char* path);

  // Published root pointers (NULL before the first installation).
  EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER* PublishedRsdpV1();
  EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER* PublishedRsdpV2();
  // Entries of the root tables the published RSDP revision 2 points to (and revision 0's RSDT).
  std::vector<UINT64> XsdtEntries();
  std::vector<UINT32> RsdtV2Entries();
  std::vector<UINT32> RsdtV1Entries();
  // Every RSDP, RSDT, XSDT and FADT checksum holds.
  void ExpectRootChecksumsValid();

  std::unique_ptr<emu::Emulator> emu_;
  std::unique_ptr<emu::PcdDatabase> pcd_;
  EFI_ACPI_TABLE_PROTOCOL* table_ = nullptr;
  EFI_ACPI_SDT_PROTOCOL* sdt_ = nullptr;
};

// Reads a field of a packed table by value (gtest would bind a reference to an unaligned field).
template <typename T>
T Val(T value) {
  return value;
}

// A description table of the given signature and length, with a deliberately wrong checksum.
std::vector<uint8_t> MakeTable(const char* signature, UINT32 length, UINT8 fill = 0xA5);

}  // namespace acpitest

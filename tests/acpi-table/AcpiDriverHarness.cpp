/*
 * Brings the driver up on a fresh emulator for each test and reads back what it publishes. SetUp
 * installs the PCD values, starts the driver, then looks up the two protocols that the other
 * methods call through. Published tables are reached by two routes: through the SDT protocol by
 * index and key, and by following the RSDP addresses to the raw root tables. Pointers got either
 * way must not be used after TearDown.
 */
#include "tests/acpi-table/AcpiDriverHarness.h"

#include <cstring>

#include "acpi-table/AcpiTable.h"
#include "kit/Module.h"
#include "tests/acpi-table/AcpiFixtures.h"

// The driver's own copy of the kit's module set-up.
KIT_DRIVER_MODULE(AcpiTableDxe)

namespace acpitest {

void FillAcpiPcds(emu::PcdDatabase& pcd) {
  // The length of 6 leaves out the terminating NUL, because an ACPI OEM ID is six bytes with no
  // terminator.
  pcd.SetPtr(PCD_TOKEN_ACPI_OEM_ID, std::string(kPcdOemId, 6));
  pcd.Set64(PCD_TOKEN_ACPI_OEM_TABLE_ID, kPcdOemTableId);
  pcd.Set32(PCD_TOKEN_ACPI_OEM_REVISION, kPcdOemRevision);
  pcd.Set32(PCD_TOKEN_ACPI_CREATOR_ID, kPcdCreatorId);
}

EFI_STATUS StartAcpiTableDxe(emu::Emulator& emu, EFI_HANDLE* image) {
  return emu.StartHostDriverCall(
      u"AcpiTableDxe",
      [](EFI_HANDLE handle, EFI_SYSTEM_TABLE* st) {
        return AcpiTableDxe::RunDriverEntry(AcpiTableDxe::DriverEntry, handle, st);
      },
      image);
}

void AcpiDriverTest::SetUp() {
  emu_ = std::make_unique<emu::Emulator>();
  pcd_ = std::make_unique<emu::PcdDatabase>(*emu_);
  FillAcpiPcds(*pcd_);
  ASSERT_EQ(pcd_->Install(), EFI_SUCCESS);
  ASSERT_EQ(StartAcpiTableDxe(*emu_), EFI_SUCCESS);
  ASSERT_EQ(emu_->LocateProtocol(&kAcpiTableGuid, nullptr, reinterpret_cast<VOID**>(&table_)), EFI_SUCCESS);
  ASSERT_EQ(emu_->LocateProtocol(&kAcpiSdtGuid, nullptr, reinterpret_cast<VOID**>(&sdt_)), EFI_SUCCESS);
}

void AcpiDriverTest::TearDown() {
  // The database was built on *emu_, so it goes first.
  pcd_.reset();
  emu_.reset();
}

EFI_STATUS AcpiDriverTest::Install(const std::vector<uint8_t>& table, UINTN* key, UINTN size) {
  std::vector<uint8_t> copy = table;  // the driver must never depend on the caller's buffer
  // SIZE_MAX stands for the copy's real size; another value goes through unchanged, so a test can
  // pass a size that disagrees with the table's Length.
  return table_->InstallAcpiTable(table_, copy.data(), size == SIZE_MAX ? copy.size() : size, key);
}

UINTN AcpiDriverTest::InstallOk(const std::vector<uint8_t>& table) {
  UINTN key = 0;
  EXPECT_EQ(Install(table, &key), EFI_SUCCESS);
  return key;
}

EFI_ACPI_HANDLE AcpiDriverTest::FindFrom(EFI_ACPI_HANDLE from, const char* path) {
  // Starts as a non-null value that is no handle, so a search that succeeds without writing NULL
  // for a missing object does not look like one that did.
  EFI_ACPI_HANDLE out = reinterpret_cast<EFI_ACPI_HANDLE>(1);
  EXPECT_EQ(sdt_->FindPath(from, const_cast<char*>(path), &out), EFI_SUCCESS) << path;
  return out;
}

EFI_ACPI_DESCRIPTION_HEADER* AcpiDriverTest::Installed(UINTN key) {
  for (UINTN i = 0;; ++i) {
    EFI_ACPI_SDT_HEADER* t = nullptr;
    EFI_ACPI_TABLE_VERSION v = 0;
    UINTN k = 0;
    if (EFI_ERROR(sdt_->GetAcpiTable(i, &t, &v, &k))) return nullptr;
    if (k == key) return t;
  }
}

size_t AcpiDriverTest::TableCount() {
  size_t n = 0;
  EFI_ACPI_SDT_HEADER* t;
  EFI_ACPI_TABLE_VERSION v;
  UINTN k;
  while (!EFI_ERROR(sdt_->GetAcpiTable(n, &t, &v, &k))) ++n;
  return n;
}

EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER* AcpiDriverTest::PublishedRsdpV1() {
  return static_cast<EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER*>(emu_->FindConfigurationTable(kAcpi10Guid));
}

EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER* AcpiDriverTest::PublishedRsdpV2() {
  return static_cast<EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER*>(emu_->FindConfigurationTable(kAcpi20Guid));
}

namespace {
template <typename T>
std::vector<T> Entries(const EFI_ACPI_DESCRIPTION_HEADER* root) {
  // The Length covers the header and whole entries, nothing more.
  EXPECT_GE(Val(root->Length), 36u);
  EXPECT_EQ((Val(root->Length) - 36) % sizeof(T), 0u) << "root table Length " << Val(root->Length);
  std::vector<T> out((root->Length - 36) / sizeof(T));
  // Entries begin at offset 36, which is not a multiple of 8, so they are copied out bytewise
  // instead of read through a T pointer. An XSDT Length of 52 gives (52 - 36) / 8 = 2 entries.
  std::memcpy(out.data(), reinterpret_cast<const uint8_t*>(root) + 36, out.size() * sizeof(T));
  return out;
}
const EFI_ACPI_DESCRIPTION_HEADER* At(UINT64 address) {
  return reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(static_cast<uintptr_t>(address));
}
}  // namespace

std::vector<UINT64> AcpiDriverTest::XsdtEntries() {
  auto* rsdp = PublishedRsdpV2();
  if (rsdp == nullptr) return {};
  return Entries<UINT64>(At(rsdp->XsdtAddress));
}
std::vector<UINT32> AcpiDriverTest::RsdtV2Entries() {
  auto* rsdp = PublishedRsdpV2();
  if (rsdp == nullptr) return {};
  return Entries<UINT32>(At(rsdp->RsdtAddress));
}
std::vector<UINT32> AcpiDriverTest::RsdtV1Entries() {
  auto* rsdp = PublishedRsdpV1();
  if (rsdp == nullptr) return {};
  return Entries<UINT32>(At(rsdp->RsdtAddress));
}

void AcpiDriverTest::ExpectRootChecksumsValid() {
  auto* v1 = PublishedRsdpV1();
  auto* v2 = PublishedRsdpV2();
  ASSERT_NE(v1, nullptr);
  ASSERT_NE(v2, nullptr);
  EXPECT_TRUE(ChecksumValid(reinterpret_cast<uint8_t*>(v1), 20));
  EXPECT_TRUE(ChecksumValid(reinterpret_cast<uint8_t*>(v2), 20));
  // The 36-byte sum includes the first 20 bytes, so a change to the first checksum also changes
  // this one.
  EXPECT_TRUE(ChecksumValid(reinterpret_cast<uint8_t*>(v2), 36));
  for (UINT64 root : {(UINT64)v1->RsdtAddress, (UINT64)v2->RsdtAddress, v2->XsdtAddress}) {
    EXPECT_TRUE(ChecksumValid(reinterpret_cast<const uint8_t*>(At(root)), At(root)->Length));
  }
  // Slot 0 of the XSDT is taken as the FADT, and a zero there is skipped. at() throws on an empty
  // XSDT instead of reading past it.
  UINT64 fadt = Entries<UINT64>(At(v2->XsdtAddress)).at(0);
  if (fadt != 0) EXPECT_TRUE(ChecksumValid(reinterpret_cast<const uint8_t*>(At(fadt)), At(fadt)->Length));
}

std::vector<uint8_t> MakeTable(const char* signature, UINT32 length, UINT8 fill) {
  std::vector<uint8_t> t(length, fill);
  EFI_ACPI_DESCRIPTION_HEADER h{};
  std::memcpy(&h.Signature, signature, 4);
  h.Length = length;
  h.Revision = 1;
  h.Checksum = 0x42;  // never right on purpose: the driver computes its own
  std::memcpy(h.OemId, "TSTOEM", 6);
  std::memcpy(&h.OemTableId, "TSTTABLE", 8);
  h.OemRevision = 1;
  std::memcpy(&h.CreatorId, "TEST", 4);
  h.CreatorRevision = 1;
  // A length below the header size keeps only the header's first bytes, while 40 gives 36 header
  // bytes and four of fill.
  std::memcpy(t.data(), &h, std::min<size_t>(sizeof h, length));
  return t;
}

}  // namespace acpitest

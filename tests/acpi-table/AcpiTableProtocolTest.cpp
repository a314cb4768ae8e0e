// EFI_ACPI_TABLE_PROTOCOL and the root/fixed table maintenance behind it, seen from outside:
// keys, memory, checksums, linking, root-table contents, publication and failure handling.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "acpi-table/AcpiTable.h"
#include "tests/acpi-table/AcpiDriverHarness.h"
#include "tests/acpi-table/AcpiFixtures.h"

using namespace acpitest;
using Bytes = std::vector<uint8_t>;

namespace {

// The cast checks nothing, so the caller must already know the table is a FACP. Fields past the
// table's Length can still be read through it, which the short-FADT test relies on.
EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE* AsFadt(EFI_ACPI_DESCRIPTION_HEADER* t) {
  return reinterpret_cast<EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE*>(t);
}
// Widening to 64 bits lets a pointer be compared directly with an XSDT entry; comparisons with
// RSDT entries cut the result down with a (UINT32) cast.
UINT64 Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
const EFI_ACPI_DESCRIPTION_HEADER* At(UINT64 a) {
  return reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(static_cast<uintptr_t>(a));
}
// The range summed comes from the table's own Length field, so bytes the driver writes beyond that
// length have no effect on the result.
bool Valid(const EFI_ACPI_DESCRIPTION_HEADER* t) {
  return ChecksumValid(reinterpret_cast<const uint8_t*>(t), t->Length);
}

// The page requests the trace shows, each as "<allocate type> <memory type> <pages> <address>".
std::vector<std::string> PageRequests(emu::Emulator& emu) {
  // Order is kept, so a test can check which request came first as well as how many there were.
  // "AllocatePages AllocateMaxAddress EfiACPIReclaimMemory 1 0xFFFFFFFF -> ..." becomes
  // "AllocateMaxAddress EfiACPIReclaimMemory 1 0xFFFFFFFF". Tests clear the trace first to leave
  // out what was requested earlier.
  std::vector<std::string> out;
  for (const auto& e : emu.Trace().Filter(emu::kind::Boot)) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (e.Text.rfind("AllocatePages ", 0) != 0) continue;
    std::string request = e.Text.substr(std::strlen("AllocatePages "));
    // The result after the arrow holds an address that differs between runs, so it is cut off.
    // Without an arrow, find gives npos and the whole text is kept.
    out.push_back(request.substr(0, request.find(" ->")));
  }
  return out;
}

}  // namespace

namespace {
// One call to Listener, with the arguments as they were passed; Table is a bare pointer and does
// not keep the table alive.
struct Heard {
  EFI_ACPI_SDT_HEADER* Table;
  EFI_ACPI_TABLE_VERSION Version;
  UINTN Key;
};
// The notification function has no context argument, so the recording goes through this pointer.
// It refers to a vector local to the running test and must be set before Listener is registered.
std::vector<Heard>* gHeard;
EFI_STATUS EFIAPI Listener(EFI_ACPI_SDT_HEADER* table, EFI_ACPI_TABLE_VERSION version, UINTN key) {
  gHeard->push_back({table, version, key});
  return EFI_SUCCESS;
}
}  // namespace

class AcpiTableProtocol : public AcpiDriverTest {};

TEST_F(AcpiTableProtocol, KeysCountUpAndARefusedTableStillSpendsItsKey) {
  UINTN key = 0;
  ASSERT_EQ(Install(LoadFixture("Dsdt"), &key), EFI_SUCCESS);
  EXPECT_EQ(key, 1u);
  ASSERT_EQ(Install(LoadFixture("Ssdt"), &key), EFI_SUCCESS);
  EXPECT_EQ(key, 2u);
  // A DSDT is already installed, so this one is refused, but only after key 3 has been assigned.
  // The next table therefore gets 4, while the table count goes from 2 to 3.
  EXPECT_EQ(Install(LoadFixture("Dsdt"), &key), EFI_ACCESS_DENIED);
  EXPECT_EQ(key, 3u);  // left in *TableKey
  ASSERT_EQ(Install(LoadFixture("Apic"), &key), EFI_SUCCESS);
  EXPECT_EQ(key, 4u);
  EXPECT_EQ(TableCount(), 3u);
}

TEST_F(AcpiTableProtocol, RefusesBadArgumentsWithoutSpendingAKey) {
  Bytes ssdt = LoadFixture("Ssdt");
  // The value 77 is a marker: finding it unchanged at the end shows that none of the refusals
  // wrote to the caller's key.
  UINTN key = 77;
  EXPECT_EQ(table_->InstallAcpiTable(table_, nullptr, ssdt.size(), &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(table_->InstallAcpiTable(table_, ssdt.data(), ssdt.size(), nullptr), EFI_INVALID_PARAMETER);
  // The size argument must equal the Length in the header exactly; one byte more and one byte less
  // are both refused.
  EXPECT_EQ(Install(ssdt, &key, ssdt.size() + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Install(ssdt, &key, ssdt.size() - 1), EFI_INVALID_PARAMETER);
  // Shorter than a description header.
  for (UINT32 length : {0u, 4u, 9u, 35u}) {
    // The test starts from a well-formed 36-byte table and overwrites its Length at offset 4. The
    // size passed is the same number, so a difference between the two cannot be what causes the
    // refusal. 35 is the largest length still short of a header.
    Bytes small = MakeTable("SSDT", 36);
    // The Length field occupies bytes 4 to 7, so at least 8 bytes must remain for the memcpy
    // below, even when the length under test is 0 or 4.
    small.resize(std::max<UINT32>(length, 8));
    std::memcpy(small.data() + 4, &length, 4);
    EXPECT_EQ(Install(small, &key, length), EFI_INVALID_PARAMETER) << length;
  }
  // A buffer too small to hold the Length field is refused without reading past its end.
  for (UINTN size : {1u, 4u, 7u}) {
    // The heap block has exactly the size passed in, with no slack behind it, so a memory checker
    // can catch a read beyond it. With size 7, three of the four Length bytes are there and the
    // fourth would be out of bounds.
    std::unique_ptr<uint8_t[]> tiny(new uint8_t[size]);
    std::memcpy(tiny.get(), "SSDT", std::min<UINTN>(size, 4));
    EXPECT_EQ(table_->InstallAcpiTable(table_, tiny.get(), size, &key), EFI_INVALID_PARAMETER) << size;
  }
  EXPECT_EQ(key, 77u);
  EXPECT_EQ(TableCount(), 0u);
  EXPECT_EQ(PublishedRsdpV2(), nullptr);
  // The first accepted table gets key 1, so the refusals above used up none.
  EXPECT_EQ(InstallOk(ssdt), 1u);
}

TEST_F(AcpiTableProtocol, CopiesIntoPagesOfTheRightTypeBelow4G) {
  // The lengths 4096 and 4097 sit on either side of the rounding step: the first fills one page,
  // the second needs two. FACS and UEFI tables belong in NVS memory, the others here in
  // reclaimable memory. Each fixed signature appears once, because a second one would be refused.
  struct Case {
    const char* signature;
    UINT32 length;
    EFI_MEMORY_TYPE type;
    uint64_t pages;
  } cases[] = {
      {"FACS", 64, EfiACPIMemoryNVS, 1},     {"UEFI", 100, EfiACPIMemoryNVS, 1},
      {"SSDT", 4096, EfiACPIReclaimMemory, 1}, {"SSDT", 4097, EfiACPIReclaimMemory, 2},
      {"APIC", 36, EfiACPIReclaimMemory, 1},  {"DSDT", 8192, EfiACPIReclaimMemory, 2},
      {"FACP", 276, EfiACPIReclaimMemory, 1},
  };
  for (const auto& c : cases) {
    Bytes t = MakeTable(c.signature, c.length);
    // Clearing here leaves just this install in the trace. These few tables do not fill the root
    // tables, so the request for the table's own pages is the single one expected.
    emu_->Trace().Clear();
    UINTN key = InstallOk(t);
    // Asked for below 4 GiB, whatever memory the platform has above it.
    std::string type = c.type == EfiACPIMemoryNVS ? "EfiACPIMemoryNVS" : "EfiACPIReclaimMemory";
    EXPECT_EQ(PageRequests(*emu_),
              (std::vector<std::string>{"AllocateMaxAddress " + type + " " + std::to_string(c.pages) + " 0xFFFFFFFF"}))
        << c.signature;
    EFI_ACPI_DESCRIPTION_HEADER* copy = Installed(key);
    ASSERT_NE(copy, nullptr) << c.signature;
    EXPECT_NE(Addr(copy), Addr(t.data()));
    EXPECT_EQ(Addr(copy) % 4096, 0u) << c.signature;
    EXPECT_LT(Addr(copy) + c.length, 0x100000000ULL);
    // The allocation must begin at the table itself and span whole pages: a 4097-byte table
    // occupies 2 x 4096 = 8192 bytes.
    auto alloc = emu_->FindAllocation(copy);
    ASSERT_TRUE(alloc.has_value());
    EXPECT_EQ(alloc->Kind, emu::AllocationKind::Pages);
    EXPECT_EQ(alloc->Address, Addr(copy));
    EXPECT_EQ(alloc->Type, c.type) << c.signature;
    EXPECT_EQ(alloc->Size, c.pages * 4096) << c.signature << " " << c.length;
  }
}

TEST_F(AcpiTableProtocol, RecomputesChecksumsButCopiesTheFacsAsItIs) {
  Bytes apic = LoadFixture("Apic");
  // Byte 9 is the header's checksum. Changing it makes the sum wrong without touching the
  // contents, and the assertion below confirms that the input really is invalid.
  apic[9] ^= 0x5A;
  ASSERT_FALSE(ChecksumValid(apic.data(), apic.size()));
  EFI_ACPI_DESCRIPTION_HEADER* copy = Installed(InstallOk(apic));
  EXPECT_TRUE(Valid(copy));
  // The comparison starts at offset 10, just behind the checksum, because that byte is expected to
  // differ from the caller's.
  EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(copy) + 10, apic.data() + 10, apic.size() - 10), 0);

  Bytes facs = LoadFixture("Facs");
  facs[9] = 0x77;  // no checksum byte in a FACS: whatever is there stays
  EFI_ACPI_DESCRIPTION_HEADER* facsCopy = Installed(InstallOk(facs));
  EXPECT_EQ(std::memcmp(facsCopy, facs.data(), facs.size()), 0);
}

TEST_F(AcpiTableProtocol, SameOrdinaryTableTwiceGivesTwoRecordsAndTwoEntries) {
  Bytes ssdt = LoadFixture("Ssdt");
  UINTN a = InstallOk(ssdt), b = InstallOk(ssdt);
  EXPECT_NE(a, b);
  EXPECT_EQ(TableCount(), 2u);
  auto x = XsdtEntries();
  // Three entries come from two tables, because slot 0 is reserved for the FADT and counts even
  // while it holds 0. Ordinary tables start at index 1.
  ASSERT_EQ(x.size(), 3u);
  EXPECT_EQ(x[1], Addr(Installed(a)));
  EXPECT_EQ(x[2], Addr(Installed(b)));
}

TEST_F(AcpiTableProtocol, RootTablesAfterStartCarryThePlatformIdentity) {
  auto* ctx = AcpiTableDxe::mAcpiTableContext;
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(PublishedRsdpV1(), nullptr);  // nothing is published before the first change
  EXPECT_EQ(Val(ctx->RsdpV1->Revision), 0);
  EXPECT_EQ(Val(ctx->RsdpV2->Revision), 2);
  EXPECT_EQ(Val(ctx->RsdpV2->Length), 36u);
  // The 20-byte ACPI 1.0 RSDP and the 36-byte ACPI 2.0 RSDP lie back to back, so the second starts
  // at offset 20.
  EXPECT_EQ(Addr(ctx->RsdpV2), Addr(ctx->RsdpV1) + 20);
  EXPECT_EQ(std::memcmp(ctx->RsdpV1->OemId, kPcdOemId, 6), 0);
  EXPECT_TRUE(ChecksumValid(reinterpret_cast<uint8_t*>(ctx->RsdpV1), 20));
  EXPECT_TRUE(ChecksumValid(reinterpret_cast<uint8_t*>(ctx->RsdpV2), 36));
  // Even an empty root table has its FADT slot: 36 header bytes plus one 4-byte entry make 40 for
  // an RSDT, and 36 plus one 8-byte entry make 44 for the XSDT.
  struct {
    EFI_ACPI_DESCRIPTION_HEADER* root;
    const char* signature;
    UINT32 length;
  } roots[] = {{ctx->RsdtV1, "RSDT", 40}, {ctx->RsdtV2, "RSDT", 40}, {ctx->Xsdt, "XSDT", 44}};
  for (const auto& r : roots) {
    EXPECT_EQ(std::memcmp(&r.root->Signature, r.signature, 4), 0);
    EXPECT_EQ(Val(r.root->Length), r.length);
    EXPECT_EQ(Val(r.root->Revision), 1);
    EXPECT_EQ(std::memcmp(r.root->OemId, kPcdOemId, 6), 0);
    EXPECT_EQ(Val(r.root->OemTableId), kPcdOemTableId);
    EXPECT_EQ(Val(r.root->OemRevision), kPcdOemRevision);
    EXPECT_EQ(Val(r.root->CreatorId), kPcdCreatorId);
    EXPECT_EQ(Val(r.root->CreatorRevision), 0x01000013u);
    EXPECT_TRUE(Valid(r.root));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(r.root)[36], 0);  // slot 0: no FADT yet
  }
  // The three root tables share one block, RSDT, RSDT, XSDT, spaced by their capacity and not by
  // their current length. With room for 220 entries, one RSDT takes 36 + 220 x 4 = 916 bytes, so
  // the XSDT starts at 1832.
  EXPECT_EQ(Addr(ctx->RsdtV2) - Addr(ctx->RsdtV1), 916u);
  EXPECT_EQ(Addr(ctx->Xsdt) - Addr(ctx->RsdtV1), 2 * 916u);
}

// FADT, FACS and DSDT in every order: after each step the FADT's links show exactly what is there.
TEST_F(AcpiTableProtocol, LinksFixedTablesInAnyOrder) {
  const char* names[] = {"Fadt", "Facs", "Dsdt"};
  // next_permutation stops once the order is back to sorted, so the array must start out sorted
  // for the loop to reach all six orders.
  int order[] = {0, 1, 2};
  do {
    // The fixture is restarted by hand because the next order needs a driver with no tables; the
    // fixed tables left from the previous round would cause refusals.
    TearDown();
    SetUp();
    // Zero stands for "not installed yet", which is also what the FADT's links must hold in that
    // state. In the order Dsdt, Fadt, Facs, the second step expects the DSDT links set and
    // FirmwareCtrl 0, and the third expects FirmwareCtrl filled in as well.
    UINT64 facs = 0, dsdt = 0;
    EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE* fadt = nullptr;
    for (int i : order) {
      UINTN key = InstallOk(LoadFixture(names[i]));
      EFI_ACPI_DESCRIPTION_HEADER* t = Installed(key);
      if (i == 0) fadt = AsFadt(t);
      if (i == 1) facs = Addr(t);
      if (i == 2) dsdt = Addr(t);
      if (fadt != nullptr) {
        std::string what = std::string("after ") + names[i];
        // The FACS address goes into the 32-bit field alone and the wide one stays 0, whereas the
        // DSDT address is written to both of its fields.
        EXPECT_EQ(Val(fadt->FirmwareCtrl), (UINT32)facs) << what;
        EXPECT_EQ(Val(fadt->XFirmwareCtrl), 0u) << what;
        EXPECT_EQ(Val(fadt->Dsdt), (UINT32)dsdt) << what;
        EXPECT_EQ(Val(fadt->XDsdt), dsdt) << what;
        EXPECT_TRUE(Valid(&fadt->Header)) << what;
        // The FADT itself is listed in slot 0 of the root tables, whichever position it had in the
        // installation order.
        EXPECT_EQ(XsdtEntries().at(0), Addr(fadt));
        EXPECT_EQ(RsdtV1Entries().at(0), (UINT32)Addr(fadt));
      }
      ExpectRootChecksumsValid();
    }
    // Fixed tables never get root entries of their own.
    EXPECT_EQ(XsdtEntries().size(), 1u);
    EXPECT_EQ(RsdtV1Entries().size(), 1u);
  } while (std::next_permutation(order, order + 3));
}

// A second FADT, FACS or DSDT is refused while one is installed: its key is spent, its pages, record
// and copy are given back, nothing of the installed tables changes, the RSDP is not republished and
// no listener hears of it.
TEST_F(AcpiTableProtocol, RefusesASecondFixedTableAndKeepsTheFirst) {
  // The position in this array also gives the key, since the tables are installed in this order on
  // a fresh driver: Fadt 1, Facs 2, Dsdt 3.
  const char* names[] = {"Fadt", "Facs", "Dsdt"};
  for (UINTN first = 1; first <= 3; ++first) {
    const char* name = names[first - 1];
    TearDown();
    SetUp();
    std::vector<Heard> heard;
    gHeard = &heard;
    ASSERT_EQ(sdt_->RegisterNotify(TRUE, Listener), EFI_SUCCESS);
    for (const char* fixed : names) InstallOk(LoadFixture(fixed));  // keys 1, 2, 3
    // The three installs above were reported to the listener; dropping them means that any entry
    // found later comes from the refused table.
    heard.clear();
    auto* fadtCopy = Installed(1);
    // 148 bytes reach to the end of X_DSDT, so the snapshot covers the header with its checksum
    // and OEM fields and also the four link fields.
    const Bytes fadtBefore(reinterpret_cast<uint8_t*>(fadtCopy), reinterpret_cast<uint8_t*>(fadtCopy) + 148);
    const auto xsdtBefore = XsdtEntries();
    // The count is taken before the refused install. Equal counts afterwards show that its pool
    // copy, record and pages were released again.
    const size_t allocations = emu_->Allocations().size();
    emu_->Trace().Clear();

    Bytes second = LoadFixture(name);
    // Byte 10 is the first byte of the OEM ID. An accepted FADT passes its OEM ID on to the RSDPs
    // and root tables, so a changed one would show up there if the refusal came too late.
    second[10] ^= 0x20;  // another OEM ID, to show it reaches nothing
    UINTN key = 0;
    EXPECT_EQ(Install(second, &key), EFI_ACCESS_DENIED) << name;
    EXPECT_EQ(key, 4u) << name;
    EXPECT_EQ(emu_->Allocations().size(), allocations) << name << "\n" << emu_->LeakReport();
    EXPECT_EQ(emu_->Trace().Count(emu::kind::ConfigTable), 0u) << name;
    EXPECT_TRUE(heard.empty()) << name;
    EXPECT_EQ(TableCount(), 3u) << name;
    EXPECT_NE(Installed(first), nullptr) << name;
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(fadtCopy), reinterpret_cast<uint8_t*>(fadtCopy) + 148), fadtBefore)
        << name;
    EXPECT_EQ(XsdtEntries(), xsdtBefore) << name;
    EXPECT_EQ(std::memcmp(PublishedRsdpV2()->OemId, fadtCopy->OemId, 6), 0) << name;
    ExpectRootChecksumsValid();
    // Key 4 went to the refused table, so the next one gets 5. The successful install also shows
    // that the driver still works after the refusal.
    EXPECT_EQ(InstallOk(LoadFixture("Apic")), 5u) << name;
    ASSERT_EQ(sdt_->RegisterNotify(FALSE, Listener), EFI_SUCCESS);
  }
}

TEST_F(AcpiTableProtocol, FadtLinksStartAtZeroWhateverTheCallerWrote) {
  Bytes fadt = LoadFixture("Fadt");
  auto* f = reinterpret_cast<EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE*>(fadt.data());
  // The four nonzero values differ from one another and point at nothing. With no FACS or DSDT
  // installed, the driver's copy must show 0 in all four fields.
  f->FirmwareCtrl = 0x1234;
  f->Dsdt = 0x5678;
  f->XFirmwareCtrl = 0x9ABC;
  f->XDsdt = 0xDEF0;
  auto* copy = AsFadt(Installed(InstallOk(fadt)));
  EXPECT_EQ(Val(copy->FirmwareCtrl), 0u);
  EXPECT_EQ(Val(copy->Dsdt), 0u);
  EXPECT_EQ(Val(copy->XFirmwareCtrl), 0u);
  EXPECT_EQ(Val(copy->XDsdt), 0u);
}

// A revision-1 FADT ends before X_FIRMWARE_CTRL and X_DSDT; those bytes are written all the same,
// in the table's page but outside its Length and checksum.
TEST_F(AcpiTableProtocol, ShortFadtGetsItsWideLinksWrittenPastItsLength) {
  Bytes fadt = LoadFixture("Fadt");
  fadt.resize(EFI_ACPI_1_0_FADT_LENGTH);
  UINT32 length = EFI_ACPI_1_0_FADT_LENGTH;
  // Length has to follow the shortened buffer, because an install whose size and Length differ is
  // refused.
  std::memcpy(fadt.data() + 4, &length, 4);
  auto* copy = AsFadt(Installed(InstallOk(fadt)));
  UINT64 dsdt = Addr(Installed(InstallOk(LoadFixture("Dsdt"))));
  UINT64 facs = Addr(Installed(InstallOk(LoadFixture("Facs"))));
  EXPECT_EQ(Val(copy->Header.Length), EFI_ACPI_1_0_FADT_LENGTH);
  EXPECT_EQ(Val(copy->FirmwareCtrl), (UINT32)facs);
  EXPECT_EQ(Val(copy->Dsdt), (UINT32)dsdt);
  EXPECT_EQ(Val(copy->XFirmwareCtrl), 0u);
  // The field lies beyond the table's Length, yet it holds the full address. The checksum stays
  // valid because it covers Length bytes and no more.
  EXPECT_EQ(Val(copy->XDsdt), dsdt);
  EXPECT_TRUE(Valid(&copy->Header));
  ExpectRootChecksumsValid();
}

TEST_F(AcpiTableProtocol, FadtOemFieldsReachTheRootTables) {
  Bytes fadt = LoadFixture("Fadt");
  auto* f = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(fadt.data());
  InstallOk(fadt);
  auto* v1 = PublishedRsdpV1();
  auto* v2 = PublishedRsdpV2();
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(std::memcmp(v1->OemId, f->OemId, 6), 0);
  EXPECT_EQ(std::memcmp(v2->OemId, f->OemId, 6), 0);
  // The casts give the three addresses one common type, which the braced list needs. The loop
  // visits both RSDTs and the XSDT, as reached through the published RSDPs.
  for (UINT64 root : {(UINT64)v1->RsdtAddress, (UINT64)v2->RsdtAddress, v2->XsdtAddress}) {
    EXPECT_EQ(std::memcmp(At(root)->OemId, f->OemId, 6), 0);
    EXPECT_EQ(Val(At(root)->OemTableId), f->OemTableId);
    EXPECT_EQ(Val(At(root)->OemRevision), f->OemRevision);
    // The creator fields keep the platform's values; the FADT supplies the OEM ID, OEM table ID
    // and OEM revision.
    EXPECT_EQ(Val(At(root)->CreatorId), kPcdCreatorId);
    EXPECT_EQ(Val(At(root)->CreatorRevision), 0x01000013u);
  }
  ExpectRootChecksumsValid();
}

TEST_F(AcpiTableProtocol, UninstallClosesUpOrdinaryEntriesAndKeepsTheFadtSlot) {
  UINTN fadt = InstallOk(LoadFixture("Fadt"));
  UINTN a = InstallOk(LoadFixture("Ssdt"));
  UINTN b = InstallOk(LoadFixture("Apic"));
  UINTN c = InstallOk(LoadFixture("Mcfg"));
  // The addresses are read before anything is removed, so that the later comparison shows the
  // surviving tables stayed where they were and only their entries moved.
  UINT64 addrB = Addr(Installed(b)), addrC = Addr(Installed(c));
  ASSERT_EQ(XsdtEntries().size(), 4u);

  ASSERT_EQ(Uninstall(a), EFI_SUCCESS);
  auto x = XsdtEntries();
  ASSERT_EQ(x.size(), 3u);
  // The entries were {fadt, a, b, c}; removing a moves b from index 2 to 1 and c from 3 to 2, in
  // all three root tables.
  EXPECT_EQ(x[1], addrB);
  EXPECT_EQ(x[2], addrC);
  EXPECT_EQ(RsdtV1Entries(), (std::vector<UINT32>{(UINT32)x[0], (UINT32)addrB, (UINT32)addrC}));
  EXPECT_EQ(RsdtV2Entries(), RsdtV1Entries());
  // The counts include slot 0, so the FADT and two ordinary tables give 3.
  EXPECT_EQ(AcpiTableDxe::mAcpiTableContext->RootCountV1, 3u);
  EXPECT_EQ(AcpiTableDxe::mAcpiTableContext->RootCountV2, 3u);

  ASSERT_EQ(Uninstall(fadt), EFI_SUCCESS);
  x = XsdtEntries();
  ASSERT_EQ(x.size(), 3u);  // the slot stays, holding 0
  EXPECT_EQ(x[0], 0u);
  EXPECT_EQ(RsdtV1Entries()[0], 0u);
  ExpectRootChecksumsValid();
  // A key that was already removed is unknown, and so is 0, since the first table on a fresh
  // driver gets key 1.
  EXPECT_EQ(Uninstall(a), EFI_NOT_FOUND);
  EXPECT_EQ(Uninstall(0), EFI_NOT_FOUND);
}

TEST_F(AcpiTableProtocol, UninstallFreesTheTablePages) {
  UINTN key = InstallOk(LoadFixture("Ssdt"));
  // The address has to be noted now, because after the removal the key no longer leads to the
  // table.
  UINT64 at = Addr(Installed(key));
  ASSERT_TRUE(emu_->FindAllocation(at).has_value());
  ASSERT_EQ(Uninstall(key), EFI_SUCCESS);
  EXPECT_FALSE(emu_->FindAllocation(at).has_value());
  EXPECT_EQ(TableCount(), 0u);
}

TEST_F(AcpiTableProtocol, ReplacingTheDsdtRelinksTheFadt) {
  auto* fadt = AsFadt(Installed(InstallOk(LoadFixture("Fadt"))));
  UINTN first = InstallOk(LoadFixture("Dsdt"));
  ASSERT_EQ(Uninstall(first), EFI_SUCCESS);
  // Removing the DSDT clears both links in the FADT, and the FADT's checksum is brought up to date
  // with them. Otherwise the FADT would go on pointing at freed pages.
  EXPECT_EQ(Val(fadt->Dsdt), 0u);
  EXPECT_EQ(Val(fadt->XDsdt), 0u);
  EXPECT_TRUE(Valid(&fadt->Header));
  UINTN second = InstallOk(LoadFixture("Dsdt"));
  // Keys are not handed out again after a removal, so an old key cannot come to mean the
  // replacement table.
  EXPECT_GT(second, first);
  UINT64 dsdt = Addr(Installed(second));
  EXPECT_EQ(Val(fadt->Dsdt), (UINT32)dsdt);
  EXPECT_EQ(Val(fadt->XDsdt), dsdt);
  EXPECT_TRUE(Valid(&fadt->Header));
}

TEST_F(AcpiTableProtocol, UninstallingTheFacsClearsBothFadtLinks) {
  auto* fadt = AsFadt(Installed(InstallOk(LoadFixture("Fadt"))));
  UINTN facs = InstallOk(LoadFixture("Facs"));
  // Without this check the zeros expected below would prove nothing, as they would also be there
  // if the link had never been written.
  ASSERT_NE(Val(fadt->FirmwareCtrl), 0u);
  ASSERT_EQ(Uninstall(facs), EFI_SUCCESS);
  EXPECT_EQ(Val(fadt->FirmwareCtrl), 0u);
  EXPECT_EQ(Val(fadt->XFirmwareCtrl), 0u);
  EXPECT_TRUE(Valid(&fadt->Header));
  EXPECT_NE(InstallOk(LoadFixture("Facs")), 0u);  // a new FACS is accepted again
}

TEST_F(AcpiTableProtocol, RootAndExtendedSignaturesAreOrdinaryTables) {
  auto* ctx = AcpiTableDxe::mAcpiTableContext;
  // The driver's own XSDT is remembered so that the caller's table with the same signature can be
  // shown not to replace it. Both tables are simply listed behind slot 0.
  EFI_ACPI_DESCRIPTION_HEADER* ownXsdt = ctx->Xsdt;
  UINTN r = InstallOk(MakeTable("RSDT", 40));
  UINTN x = InstallOk(MakeTable("XSDT", 44));
  EXPECT_EQ(ctx->Xsdt, ownXsdt);
  auto entries = XsdtEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], Addr(Installed(r)));
  EXPECT_EQ(entries[2], Addr(Installed(x)));
}

TEST_F(AcpiTableProtocol, RootTablesGrowAtThe220thOrdinaryTable) {
  auto* ctx = AcpiTableDxe::mAcpiTableContext;
  // RsdtV1 is the first table in the shared block, so the allocation found at its address is the
  // whole block. The size is returned in pages, or 0 if no allocation is found.
  auto blockPages = [&] {
    auto block = emu_->FindAllocation(Addr(ctx->RsdtV1));
    EXPECT_TRUE(block.has_value());
    EXPECT_EQ(block->Address, Addr(ctx->RsdtV1));
    EXPECT_EQ(block->Type, EfiACPIReclaimMemory);
    return block.has_value() ? block->Size / 4096 : 0;
  };
  // An entry costs 4 + 4 + 8 = 16 bytes over the three root tables, and their headers take 3 x 36
  // = 108. For 220 entries that is 3628 bytes, which fits in one page.
  EXPECT_EQ(blockPages(), 1u);  // 16 x 220 + 108 bytes
  std::vector<UINT64> tables;
  // 219 ordinary tables plus slot 0 use exactly 220 entries, so the block is full but has not
  // grown yet.
  for (int i = 0; i < 219; ++i) tables.push_back(Addr(Installed(InstallOk(MakeTable("SSDT", 40, (UINT8)i)))));
  EXPECT_EQ(ctx->RootCountV1, 220u);
  EXPECT_EQ(AcpiTableDxe::RootCapacity(), 220u);
  // The addresses are copied out as values, because the RSDPs are updated in place and would show
  // the new block afterwards.
  UINT64 oldXsdt = PublishedRsdpV2()->XsdtAddress;
  UINT32 oldRsdt = PublishedRsdpV1()->RsdtAddress;

  emu_->Trace().Clear();
  tables.push_back(Addr(Installed(InstallOk(MakeTable("SSDT", 40, 0xEE)))));
  EXPECT_EQ(AcpiTableDxe::RootCapacity(), 440u);
  // 16 x 440 + 108 = 7148 bytes, so two pages are needed.
  EXPECT_EQ(blockPages(), 2u);  // 16 x 440 + 108 bytes
  // The first request is for the table's own page, the second for the larger root block. The
  // failed-growth test depends on this order when it picks the second page allocation.
  EXPECT_EQ(PageRequests(*emu_), (std::vector<std::string>{"AllocateMaxAddress EfiACPIReclaimMemory 1 0xFFFFFFFF",
                                                          "AllocateMaxAddress EfiACPIReclaimMemory 2 0xFFFFFFFF"}));
  EXPECT_EQ(ctx->RootCountV2, 221u);
  EXPECT_NE(Val(PublishedRsdpV2()->XsdtAddress), oldXsdt);
  EXPECT_NE(Val(PublishedRsdpV1()->RsdtAddress), oldRsdt);
  EXPECT_FALSE(emu_->FindAllocation(oldRsdt).has_value());  // the old block is given back
  auto x = XsdtEntries();
  ASSERT_EQ(x.size(), 221u);
  // Leaving out slot 0, the entries must match the installation order exactly, so the move to the
  // new block neither lost nor reordered one.
  EXPECT_EQ(std::vector<UINT64>(x.begin() + 1, x.end()), tables);
  auto r1 = RsdtV1Entries();
  ASSERT_EQ(r1.size(), 221u);
  for (size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(r1[i + 1], (UINT32)tables[i]);
  EXPECT_EQ(RsdtV2Entries(), r1);
  ExpectRootChecksumsValid();

  // The next step, to 660 entries, takes a third page; the two-page block is given back whole.
  UINT64 secondBlock = Addr(ctx->RsdtV1);
  while (tables.size() < 440) tables.push_back(Addr(Installed(InstallOk(MakeTable("SSDT", 40, 0x11)))));
  // The 440 tables and slot 0 make 441 entries, one more than the block could hold, so the
  // capacity went up by another 220.
  EXPECT_EQ(AcpiTableDxe::RootCapacity(), 660u);
  // 16 x 660 + 108 = 10668 bytes, which is more than two pages (8192) and less than three (12288).
  EXPECT_EQ(blockPages(), 3u);  // 16 x 660 + 108 bytes
  EXPECT_FALSE(emu_->FindAllocation(secondBlock).has_value());
  // The old block's second page is checked on its own; freeing a single page would leave it
  // allocated.
  EXPECT_FALSE(emu_->FindAllocation(secondBlock + 4096).has_value());
  x = XsdtEntries();
  EXPECT_EQ(std::vector<UINT64>(x.begin() + 1, x.end()), tables);
  ExpectRootChecksumsValid();
}

TEST_F(AcpiTableProtocol, FailedGrowthTakesTheTableBackOut) {
  // This fills the 220 entries, slot 0 included, so the next install is the one that has to grow
  // the block.
  for (int i = 0; i < 219; ++i) InstallOk(MakeTable("SSDT", 40, (UINT8)i));
  auto before = XsdtEntries();
  size_t allocations = emu_->Allocations().size();
  // Pool copy, record, table pages succeed; the new root block (the second page allocation) fails.
  emu_->FailNthAllocation(2, emu::AllocationKind::Pages);
  // The value 99 shows that the failed install does write the caller's key: it is set back to 0
  // and not left alone.
  UINTN key = 99;
  EXPECT_EQ(Install(MakeTable("SSDT", 40), &key), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(emu_->AllocationFaultHit());
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(XsdtEntries(), before);
  EXPECT_EQ(TableCount(), 219u);
  // The same number of allocations as before means that the pool copy, the record and the table's
  // page were all undone. The old root block remains in use.
  EXPECT_EQ(emu_->Allocations().size(), allocations);
  EXPECT_EQ(AcpiTableDxe::RootCapacity(), 220u);
  ExpectRootChecksumsValid();
  // The next attempt grows and succeeds.
  EXPECT_EQ(Install(MakeTable("SSDT", 40), &key), EFI_SUCCESS);
  // The 219 earlier tables, this one and slot 0 make 221 entries; the failed attempt left none
  // behind.
  EXPECT_EQ(XsdtEntries().size(), 221u);
}

TEST_F(AcpiTableProtocol, TablePagesUnavailableSpendNoKey) {
  // The first page allocation of an install is the table's own, so the failure comes before a key
  // is assigned. That is why the key reads 0 here and the next table still gets 1.
  emu_->FailNthAllocation(1, emu::AllocationKind::Pages);
  UINTN key = 5;
  EXPECT_EQ(Install(LoadFixture("Ssdt"), &key), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(TableCount(), 0u);
  EXPECT_EQ(InstallOk(LoadFixture("Ssdt")), 1u);
}

TEST_F(AcpiTableProtocol, PublishesBothRsdpsAndKeepsThemCurrent) {
  UINTN key = InstallOk(LoadFixture("Ssdt"));
  auto* v1 = PublishedRsdpV1();
  auto* v2 = PublishedRsdpV2();
  ASSERT_NE(v1, nullptr);
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(Addr(v2), Addr(v1) + 20);
  EXPECT_EQ(XsdtEntries().size(), 2u);
  ASSERT_EQ(Uninstall(key), EFI_SUCCESS);
  // The RSDPs keep their addresses across changes; their contents are updated and the same
  // pointers are installed again.
  EXPECT_EQ(PublishedRsdpV1(), v1);
  EXPECT_EQ(PublishedRsdpV2(), v2);
  EXPECT_EQ(XsdtEntries().size(), 1u);
  ExpectRootChecksumsValid();
  // A publication makes two configuration-table installations, one per RSDP. The install and the
  // removal each publish once, which gives at least four.
  EXPECT_GE(emu_->Trace().Count(emu::kind::ConfigTable), 4u);
}

// Both configuration-table installations, ACPI 1.0 first, run inside one raise to TPL_NOTIFY, and
// nothing else of the publication does.
TEST_F(AcpiTableProtocol, RaisesTheTplToNotifyAroundBothRsdpInstallations) {
  // Round 0 watches an install. Round 1 installs a table too, but then clears the trace and
  // watches the removal instead.
  for (int round = 0; round < 2; ++round) {
    emu_->Trace().Clear();
    UINTN key = InstallOk(LoadFixture("Ssdt"));
    if (round == 1) {
      emu_->Trace().Clear();
      ASSERT_EQ(Uninstall(key), EFI_SUCCESS);
    }
    std::vector<std::string> calls;
    for (const auto& e : emu_->Trace().Filter(emu::kind::Boot)) {
      for (const char* name : {"RaiseTPL ", "RestoreTPL ", "InstallConfigurationTable "}) {
        if (e.Text.rfind(name, 0) == 0) calls.push_back(e.Text);
      }
    }
    // Four calls mean one raise, two installations and one restore, checked in that order below.
    ASSERT_EQ(calls.size(), 4u) << emu_->Trace().ToString();
    // TPL_NOTIFY is 16 and TPL_APPLICATION is 4, so the trace must show a raise to 16 from 4 and,
    // as the last call, a return to 4.
    EXPECT_EQ(calls[0].rfind("RaiseTPL 16 ", 0), 0u) << calls[0];
    EXPECT_NE(calls[0].find("old 4"), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find(emu::GuidName(kAcpi10Guid)), std::string::npos) << calls[1];
    EXPECT_NE(calls[2].find(emu::GuidName(kAcpi20Guid)), std::string::npos) << calls[2];
    EXPECT_EQ(calls[3].rfind("RestoreTPL 4 ", 0), 0u) << calls[3];
    EXPECT_FALSE(emu_->Trace().Contains(emu::kind::Violation)) << emu_->Trace().ToString();
    EXPECT_EQ(emu_->CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  }
}

TEST_F(AcpiTableProtocol, FirstRsdpPublicationFailureAbortsButKeepsTheTable) {
  std::vector<Heard> heard;
  gHeard = &heard;
  ASSERT_EQ(sdt_->RegisterNotify(TRUE, Listener), EFI_SUCCESS);
  emu_->FailNthConfigurationTableInstall(1);
  UINTN key = 0;
  // The table was linked in before the publication failed, so the caller gets an error together
  // with a usable key. Listeners are not told, since they are called after a successful
  // publication.
  EXPECT_EQ(Install(LoadFixture("Ssdt"), &key), EFI_ABORTED);
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(PublishedRsdpV1(), nullptr);
  EXPECT_EQ(PublishedRsdpV2(), nullptr);  // the second is not tried
  EXPECT_EQ(TableCount(), 1u);
  EXPECT_TRUE(heard.empty());
  // The task priority must be restored on the failure path too; otherwise the caller would be left
  // running at TPL_NOTIFY.
  EXPECT_EQ(emu_->CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
}

TEST_F(AcpiTableProtocol, SecondRsdpPublicationFailureLeavesTheFirstPublished) {
  emu_->FailNthConfigurationTableInstall(2);
  UINTN key = 0;
  EXPECT_EQ(Install(LoadFixture("Ssdt"), &key), EFI_ABORTED);
  EXPECT_NE(PublishedRsdpV1(), nullptr);
  EXPECT_EQ(PublishedRsdpV2(), nullptr);
  EXPECT_EQ(emu_->CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  // A removal publishes as well, and here its first installation fails. The status is then the
  // same as for an unknown key, so it is the table count that shows the record is gone.
  emu_->FailNthConfigurationTableInstall(1);
  EXPECT_EQ(Uninstall(key), EFI_NOT_FOUND);  // removed all the same
  EXPECT_EQ(TableCount(), 0u);
}

TEST_F(AcpiTableProtocol, ListenersHearOfTheDriversCopyOncePerRegistration) {
  std::vector<Heard> heard;
  gHeard = &heard;
  InstallOk(LoadFixture("Apic"));  // before registration: not reported
  ASSERT_EQ(sdt_->RegisterNotify(TRUE, Listener), EFI_SUCCESS);
  // Registering the same function twice makes two registrations, so a single install calls it
  // twice. One unregistration takes away one of them.
  ASSERT_EQ(sdt_->RegisterNotify(TRUE, Listener), EFI_SUCCESS);
  Bytes ssdt = LoadFixture("Ssdt");
  UINTN key = InstallOk(ssdt);
  ASSERT_EQ(heard.size(), 2u);
  for (const auto& h : heard) {
    EXPECT_EQ(h.Table, Installed(key));
    EXPECT_EQ(h.Version, 0x3Eu);
    EXPECT_EQ(h.Key, key);
  }
  ASSERT_EQ(sdt_->RegisterNotify(FALSE, Listener), EFI_SUCCESS);
  heard.clear();
  InstallOk(ssdt);
  EXPECT_EQ(heard.size(), 1u);
  ASSERT_EQ(Uninstall(key), EFI_SUCCESS);  // removals are not reported
  EXPECT_EQ(heard.size(), 1u);
  ASSERT_EQ(sdt_->RegisterNotify(FALSE, Listener), EFI_SUCCESS);
  // Both registrations are gone by now, so there is nothing left to remove and the call is
  // refused.
  EXPECT_EQ(sdt_->RegisterNotify(FALSE, Listener), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->RegisterNotify(TRUE, nullptr), EFI_INVALID_PARAMETER);
  // Installing works with no listener registered, and the count stays at 1.
  EXPECT_EQ(Install(LoadFixture("Dsdt"), &key), EFI_SUCCESS);
  EXPECT_EQ(heard.size(), 1u);
}

// ---- Listeners that change the listeners, or install tables, while they are being called ----

class AcpiTableListeners : public AcpiDriverTest {
 protected:
  // What a step does. Install ignores the step's target; the other two pass it to Fn to choose the
  // listener.
  enum class Act { Register, Unregister, Install };
  // When listener `who` is called for the `call`-th time it does `act` (on listener `target`).
  struct Step {
    int who;
    int call;
    Act act;
    int target;
  };
  using Calls = std::vector<std::pair<int, UINTN>>;  // (listener, key) in call order

  void SetUp() override {
    AcpiDriverTest::SetUp();
    // The listeners are static functions without a context argument and find the fixture through
    // this pointer. One test calls SetUp again for each of its cases, so the script, call log and
    // counters are reset here as well.
    current_ = this;
    steps_.clear();
    calls_.clear();
    std::fill(std::begin(callCount_), std::end(callCount_), 0);
    published_.clear();
  }
  void TearDown() override {
    current_ = nullptr;
    AcpiDriverTest::TearDown();
  }

  // Each N yields a function with its own address, which is how the driver can tell the scripted
  // listeners apart when one is unregistered.
  template <int N>
  static EFI_STATUS EFIAPI Scripted(EFI_ACPI_SDT_HEADER*, EFI_ACPI_TABLE_VERSION, UINTN key) {
    AcpiTableListeners& t = *current_;
    t.calls_.push_back({N, key});
    // The count goes up before the steps run, so a nested call sees the next number. A listener
    // that installs a table on call 1 is re-entered as call 2, finds no step for it, and the
    // recursion ends.
    int call = ++t.callCount_[N];
    // The loop goes on after a match, so several steps given for the same call run in the order
    // listed, such as taking a listener out and then putting it back.
    for (const Step& s : t.steps_) {
      if (s.who != N || s.call != call) continue;
      if (s.act == Act::Install) {
        UINTN nested = 0;
        EXPECT_EQ(t.Install(MakeTable("SSDT", 40), &nested), EFI_SUCCESS);
      } else {
        EXPECT_EQ(t.sdt_->RegisterNotify(s.act == Act::Register, Fn(s.target)), EFI_SUCCESS)
            << N << (s.act == Act::Register ? " registers " : " unregisters ") << s.target;
      }
    }
    return EFI_SUCCESS;
  }
  // The number must be 0 to 3; the array is indexed without a check, and callCount_ has the same
  // four places.
  static EFI_ACPI_NOTIFICATION_FN Fn(int n) {
    static constexpr EFI_ACPI_NOTIFICATION_FN kFns[] = {Scripted<0>, Scripted<1>, Scripted<2>, Scripted<3>};
    return kFns[n];
  }

  // Hears a table only once the root tables that list it are published, with valid checksums.
  static EFI_STATUS EFIAPI SeesItPublished(EFI_ACPI_SDT_HEADER* table, EFI_ACPI_TABLE_VERSION, UINTN) {
    AcpiTableListeners& t = *current_;
    const UINT64 at = reinterpret_cast<uintptr_t>(table);
    // A FADT has to be in slot 0 of the three root tables, while another table may be at any
    // position in them.
    bool fadt = std::memcmp(&table->Signature, "FACP", 4) == 0;
    auto x = t.XsdtEntries();
    auto r1 = t.RsdtV1Entries();
    auto r2 = t.RsdtV2Entries();
    // The emptiness test comes first because the FADT case reads element 0 of each list directly.
    bool listed = !x.empty() && !r1.empty() && !r2.empty();
    if (listed && fadt) listed = x[0] == at && r1[0] == (UINT32)at && r2[0] == (UINT32)at;
    if (listed && !fadt) {
      listed = std::find(x.begin(), x.end(), at) != x.end() &&
               std::find(r1.begin(), r1.end(), (UINT32)at) != r1.end() &&
               std::find(r2.begin(), r2.end(), (UINT32)at) != r2.end();
    }
    t.ExpectRootChecksumsValid();
    // The result is stored so that the test can check the number of calls along with the outcome
    // of each one.
    t.published_.push_back(listed);
    return EFI_SUCCESS;
  }

  static AcpiTableListeners* current_;
  std::vector<Step> steps_;
  Calls calls_;
  int callCount_[4] = {};
  std::vector<bool> published_;
};
AcpiTableListeners* AcpiTableListeners::current_ = nullptr;

// Any listener may register or unregister any listener, itself included, while it is called. A
// listener taken out before its turn is not called; one put in during the round hears of the next
// table, not of this one (tables installed before a registration are never reported). Keys: the
// first table gets 1, the next 2.
TEST_F(AcpiTableListeners, MayRegisterAndUnregisterListenersWhileBeingCalled) {
  constexpr Act R = Act::Register, U = Act::Unregister;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // Expected calls for table 1 and table 2. Registration appends at the end: in "takes itself
    // out and puts itself back", table 1 still reaches 0, 1 and 2, since 1 acts during its own
    // call. Listener 1 now stands behind 2, so table 2 reaches 0, 2, 1.
    Calls first, second;
  } cases[] = {
      {"unregisters the next", {{0, 1, U, 1}}, {{0, 1}, {2, 1}}, {{0, 2}, {2, 2}}},
      {"unregisters itself", {{0, 1, U, 0}}, {{0, 1}, {1, 1}, {2, 1}}, {{1, 2}, {2, 2}}},
      {"unregisters an earlier one", {{1, 1, U, 0}}, {{0, 1}, {1, 1}, {2, 1}}, {{1, 2}, {2, 2}}},
      {"unregisters one two places on", {{0, 1, U, 2}}, {{0, 1}, {1, 1}}, {{0, 2}, {1, 2}}},
      {"unregisters all the others", {{0, 1, U, 1}, {0, 1, U, 2}}, {{0, 1}}, {{0, 2}}},
      {"unregisters everyone", {{1, 1, U, 0}, {1, 1, U, 1}, {1, 1, U, 2}}, {{0, 1}, {1, 1}}, {}},
      {"last unregisters itself", {{2, 1, U, 2}}, {{0, 1}, {1, 1}, {2, 1}}, {{0, 2}, {1, 2}}},
      {"registers another", {{0, 1, R, 3}}, {{0, 1}, {1, 1}, {2, 1}}, {{0, 2}, {1, 2}, {2, 2}, {3, 2}}},
      {"last registers itself again", {{2, 1, R, 2}}, {{0, 1}, {1, 1}, {2, 1}},
       {{0, 2}, {1, 2}, {2, 2}, {2, 2}}},
      {"takes itself out and puts itself back", {{1, 1, U, 1}, {1, 1, R, 1}}, {{0, 1}, {1, 1}, {2, 1}},
       {{0, 2}, {2, 2}, {1, 2}}},
      {"takes the next out and puts it back", {{0, 1, U, 1}, {0, 1, R, 1}}, {{0, 1}, {2, 1}},
       {{0, 2}, {2, 2}, {1, 2}}},
      {"puts one in and takes it out again", {{0, 1, R, 3}, {0, 1, U, 3}}, {{0, 1}, {1, 1}, {2, 1}},
       {{0, 2}, {1, 2}, {2, 2}}},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    // The script must be set after SetUp, which clears it.
    steps_ = c.steps;
    for (int n : {0, 1, 2}) ASSERT_EQ(sdt_->RegisterNotify(TRUE, Fn(n)), EFI_SUCCESS);
    EXPECT_EQ(InstallOk(MakeTable("SSDT", 40)), 1u) << c.what;
    EXPECT_EQ(calls_, c.first) << c.what;
    // The log is cleared but the call counters are not. The listeners that acted on their first
    // call are past it by now, so table 2 runs none of the steps again and shows just their
    // lasting effect.
    calls_.clear();
    EXPECT_EQ(InstallOk(MakeTable("SSDT", 40)), 2u) << c.what;
    EXPECT_EQ(calls_, c.second) << c.what;
  }
}

// A listener that installs a table is called again from inside the round; what the inner round
// changes holds for the rest of the outer one.
TEST_F(AcpiTableListeners, InstallingFromAListenerNotifiesInsideTheRound) {
  // Listener 1 is first called for table 2, because the inner round runs to its end before the
  // outer one moves on from listener 0. Its step therefore removes listener 2 while both rounds
  // are open, and 2 hears of neither table.
  steps_ = {{0, 1, Act::Install, 0}, {1, 1, Act::Unregister, 2}};
  for (int n : {0, 1, 2}) ASSERT_EQ(sdt_->RegisterNotify(TRUE, Fn(n)), EFI_SUCCESS);
  EXPECT_EQ(InstallOk(MakeTable("SSDT", 40)), 1u);
  // 0 hears of table 1 and installs table 2: 0 and 1 hear of it, 1 takes 2 out; then 1 hears of 1.
  EXPECT_EQ(calls_, (Calls{{0, 1}, {0, 2}, {1, 2}, {1, 1}}));
  EXPECT_EQ(TableCount(), 2u);
  ExpectRootChecksumsValid();
}

TEST_F(AcpiTableListeners, HearOfATableOnlyOnceTheRsdpIsRepublished) {
  ASSERT_EQ(PublishedRsdpV2(), nullptr);
  ASSERT_EQ(sdt_->RegisterNotify(TRUE, SeesItPublished), EFI_SUCCESS);
  InstallOk(LoadFixture("Ssdt"));  // the very first publication
  InstallOk(LoadFixture("Fadt"));  // slot 0 is written by the publication
  InstallOk(LoadFixture("Apic"));
  // Three entries also prove that the listener was called once per install, the first publication
  // included.
  EXPECT_EQ(published_, (std::vector<bool>{true, true, true}));
}

TEST_F(AcpiTableProtocol, GetAcpiTableEnumeratesInInstallationOrder) {
  EFI_ACPI_SDT_HEADER* t = nullptr;
  EFI_ACPI_TABLE_VERSION v = 0;
  UINTN k = 0;
  EXPECT_EQ(sdt_->GetAcpiTable(0, &t, &v, &k), EFI_NOT_FOUND);
  // A braced list is evaluated from left to right, so the installs happen in this order and the
  // keys line up with the signatures below.
  UINTN keys[] = {InstallOk(LoadFixture("Fadt")), InstallOk(LoadFixture("Facs")), InstallOk(LoadFixture("Dsdt"))};
  const char* sigs[] = {"FACP", "FACS", "DSDT"};
  for (UINTN i = 0; i < 3; ++i) {
    ASSERT_EQ(sdt_->GetAcpiTable(i, &t, &v, &k), EFI_SUCCESS);
    EXPECT_EQ(k, keys[i]);
    EXPECT_EQ(v, 0x3Eu);
    EXPECT_EQ(std::memcmp(&t->Signature, sigs[i], 4), 0);
  }
  EXPECT_EQ(sdt_->GetAcpiTable(3, &t, &v, &k), EFI_NOT_FOUND);
  EXPECT_EQ(sdt_->GetAcpiTable(0, nullptr, &v, &k), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->GetAcpiTable(0, &t, nullptr, &k), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->GetAcpiTable(0, &t, &v, nullptr), EFI_INVALID_PARAMETER);
  // The index is a position among the installed tables, not a key. With the FACS removed, the DSDT
  // moves from index 2 to 1 and keeps its key.
  ASSERT_EQ(Uninstall(keys[1]), EFI_SUCCESS);
  ASSERT_EQ(sdt_->GetAcpiTable(1, &t, &v, &k), EFI_SUCCESS);
  EXPECT_EQ(k, keys[2]);
}

// ---- Start ----

struct StartFailure {
  const char* what;
  uint64_t failPage;  // n-th page allocation of the start that fails (0: none)
  bool withPcd;
};

// These cases build their own emulator, because the start itself is expected to fail and the other
// tests' fixture works with a running driver.
class AcpiTableStart : public ::testing::TestWithParam<StartFailure> {};

TEST_P(AcpiTableStart, FailsWithLoadErrorAndLeavesNothing) {
  emu::Emulator emu;
  emu::PcdDatabase pcd(emu);
  FillAcpiPcds(pcd);
  if (GetParam().withPcd) ASSERT_EQ(pcd.Install(), EFI_SUCCESS);
  // The failure is armed after the PCD database is set up, so the count begins with the driver's
  // own page allocations.
  if (GetParam().failPage != 0) emu.FailNthAllocation(GetParam().failPage, emu::AllocationKind::Pages);
  EFI_HANDLE image = nullptr;
  // A missing PCD database and a failed allocation are reported with the same status.
  EXPECT_EQ(StartAcpiTableDxe(emu, &image), EFI_LOAD_ERROR);
  VOID* iface = nullptr;
  // Neither protocol may remain registered, the context pointer must be null, and nothing
  // allocated under the image handle may be left over.
  EXPECT_EQ(emu.LocateProtocol(&kAcpiTableGuid, nullptr, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(emu.LocateProtocol(&kAcpiSdtGuid, nullptr, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(AcpiTableDxe::mAcpiTableContext, nullptr);
  EXPECT_TRUE(emu.AllocationsOf(image).empty()) << emu.LeakReport();
}

// The first page allocation of a start is for the RSDPs and the second for the root-table block.
// Failing the second shows that the first is given back too.
INSTANTIATE_TEST_SUITE_P(Failures, AcpiTableStart,
                         ::testing::Values(StartFailure{"RsdpPage", 1, true}, StartFailure{"RootBlock", 2, true},
                                           StartFailure{"NoPcdDatabase", 0, false}),
                         [](const auto& info) { return std::string(info.param.what); });

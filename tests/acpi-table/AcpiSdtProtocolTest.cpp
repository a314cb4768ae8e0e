// EFI_ACPI_SDT_PROTOCOL on the compiled platform DSDT: handles, children, options, patching,
// re-checksumming, and path searches from a table root and from an object.
#include <cstring>
#include <string>

#include "acpi-table/AcpiTable.h"
#include "acpi-table/aml/AmlPath.h"
#include "tests/acpi-table/AcpiDriverHarness.h"
#include "tests/acpi-table/AcpiFixtures.h"

using namespace acpitest;
using Bytes = std::vector<uint8_t>;

namespace {

UINT8* StartOf(EFI_ACPI_HANDLE h) { return static_cast<AcpiTableDxe::AML_ACCESS_HANDLE*>(h)->Start; }
UINTN SizeOf(EFI_ACPI_HANDLE h) { return static_cast<AcpiTableDxe::AML_ACCESS_HANDLE*>(h)->Size; }

// The opcode of an object handle as one number: 0x5B82 for DeviceOp, 0x08 for NameOp.
unsigned OpcodeOf(EFI_ACPI_HANDLE h) {
  UINT8* p = StartOf(h);
  return p[0] == 0x5B ? (0x5B00u | p[1]) : p[0];
}

// Declared name (the 4 bytes before the end of the last name option) of a named object handle.
std::string NameOf(EFI_ACPI_SDT_PROTOCOL* sdt, EFI_ACPI_HANDLE h) {
  EFI_ACPI_DATA_TYPE type;
  const VOID* data;
  UINTN size;
  UINTN index = OpcodeOf(h) == 0x06 ? 2 : 1;
  if (EFI_ERROR(sdt->GetOption(h, index, &type, &data, &size)) || type != EFI_ACPI_DATA_TYPE_NAME_STRING) return "";
  return std::string(static_cast<const char*>(data) + size - 4, 4);
}

}  // namespace

class AcpiSdtProtocol : public AcpiDriverTest {
 protected:
  void SetUp() override {
    AcpiDriverTest::SetUp();
    dsdtKey_ = InstallOk(LoadFixture("Dsdt"));
    dsdt_ = Installed(dsdtKey_);
    ASSERT_EQ(sdt_->OpenSdt(dsdtKey_, &root_), EFI_SUCCESS);
  }
  void TearDown() override {
    if (root_ != nullptr) EXPECT_EQ(sdt_->Close(root_), EFI_SUCCESS);
    AcpiDriverTest::TearDown();
  }
  // FindPath from the DSDT root unless another handle is given.
  EFI_ACPI_HANDLE Find(const char* path, EFI_ACPI_HANDLE from = nullptr) {
    return FindFrom(from != nullptr ? from : root_, path);
  }
  std::vector<EFI_ACPI_HANDLE> Children(EFI_ACPI_HANDLE parent) {
    std::vector<EFI_ACPI_HANDLE> out;
    EFI_ACPI_HANDLE child = nullptr;
    for (;;) {
      EFI_STATUS status = sdt_->GetChild(parent, &child);
      EXPECT_EQ(status, EFI_SUCCESS);
      if (EFI_ERROR(status) || child == nullptr) break;  // a failure leaves the child as it was
      out.push_back(child);
    }
    return out;
  }
  void CloseAll(const std::vector<EFI_ACPI_HANDLE>& handles) {
    for (auto h : handles) EXPECT_EQ(sdt_->Close(h), EFI_SUCCESS);
  }
  UINTN dsdtKey_ = 0;
  EFI_ACPI_DESCRIPTION_HEADER* dsdt_ = nullptr;
  EFI_ACPI_HANDLE root_ = nullptr;
};

TEST_F(AcpiSdtProtocol, RootChildrenAreTheTopLevelObjectsOnce) {
  auto kids = Children(root_);
  std::vector<unsigned> opcodes;
  for (auto k : kids) opcodes.push_back(OpcodeOf(k));
  // Name TNVB, Name TNVL, OperationRegion, Field, Mutex, Event, Scope \_SB, Scope \_PR,
  // ThermalZone \_TZ.TZ00, Name \_S5.
  EXPECT_EQ(opcodes, (std::vector<unsigned>{0x08, 0x08, 0x5B80, 0x5B81, 0x5B01, 0x5B02, 0x10, 0x10, 0x5B85, 0x08}));
  ASSERT_FALSE(kids.empty());
  EXPECT_EQ(StartOf(kids[0]), reinterpret_cast<UINT8*>(dsdt_) + 36);
  EXPECT_EQ(StartOf(kids.back()) + SizeOf(kids.back()), reinterpret_cast<UINT8*>(dsdt_) + dsdt_->Length);
  CloseAll(kids);
}

TEST_F(AcpiSdtProtocol, ObjectChildrenAreChildOptionsThenTermsSkippingNames) {
  // Name (_ADR, 0x00): its only child is the value object.
  EFI_ACPI_HANDLE adr = Find("\\_SB.PCI0._ADR");
  ASSERT_NE(adr, nullptr);
  auto kids = Children(adr);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(OpcodeOf(kids[0]), 0x0Au);
  CloseAll(kids);
  EXPECT_EQ(sdt_->Close(adr), EFI_SUCCESS);

  // Method MTH2 { Name (BFOR, 1)  MTH1 (2)  Name (AFTR, 2) }: the invocation's name is stepped
  // over, its argument is a term of its own.
  EFI_ACPI_HANDLE mth2 = Find("\\_SB.PCI0.MTH2");
  ASSERT_NE(mth2, nullptr);
  kids = Children(mth2);
  std::vector<unsigned> opcodes;
  for (auto k : kids) opcodes.push_back(OpcodeOf(k));
  EXPECT_EQ(opcodes, (std::vector<unsigned>{0x08, 0x0A, 0x08}));
  CloseAll(kids);
  EXPECT_EQ(sdt_->Close(mth2), EFI_SUCCESS);

  // If (LEqual (...)) { ... } inside _STA of LPCB: the predicate first, then the body's terms.
  EFI_ACPI_HANDLE sta = Find("\\_SB.LPCB._STA");
  ASSERT_NE(sta, nullptr);
  kids = Children(sta);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(OpcodeOf(kids[0]), 0xA0u);
  auto ifKids = Children(kids[0]);
  ASSERT_EQ(ifKids.size(), 2u);
  EXPECT_EQ(OpcodeOf(ifKids[0]), 0x93u);  // the LEqual predicate (an option)
  EXPECT_EQ(OpcodeOf(ifKids[1]), 0xA4u);  // Return in the body
  CloseAll(ifKids);
  CloseAll(kids);
  EXPECT_EQ(sdt_->Close(sta), EFI_SUCCESS);
}

TEST_F(AcpiSdtProtocol, GetOptionDescribesANameObject) {
  EFI_ACPI_HANDLE tnvb = Find("\\TNVB");
  ASSERT_NE(tnvb, nullptr);
  struct Case {
    UINTN index;
    EFI_ACPI_DATA_TYPE type;
    UINTN size;
    ptrdiff_t offset;  // from the object's first byte
  } cases[] = {
      {0, EFI_ACPI_DATA_TYPE_OPCODE, 1, 0},
      {1, EFI_ACPI_DATA_TYPE_NAME_STRING, 4, 1},
      {2, EFI_ACPI_DATA_TYPE_CHILD, 5, 5},
  };
  for (const auto& c : cases) {
    EFI_ACPI_DATA_TYPE type = 99;
    const VOID* data = nullptr;
    UINTN size = 0;
    ASSERT_EQ(sdt_->GetOption(tnvb, c.index, &type, &data, &size), EFI_SUCCESS) << c.index;
    EXPECT_EQ(type, c.type) << c.index;
    EXPECT_EQ(size, c.size) << c.index;
    EXPECT_EQ(static_cast<const UINT8*>(data) - StartOf(tnvb), c.offset) << c.index;
  }
  EFI_ACPI_DATA_TYPE type = 99;
  const VOID* data = reinterpret_cast<const VOID*>(0x1234);
  UINTN size = 77;
  EXPECT_EQ(sdt_->GetOption(tnvb, 3, &type, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(type, EFI_ACPI_DATA_TYPE_NONE);
  EXPECT_EQ(size, 77u);  // untouched
  EXPECT_EQ(sdt_->GetOption(tnvb, 0, nullptr, &data, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->GetOption(tnvb, 0, &type, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->GetOption(tnvb, 0, &type, &data, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->GetOption(root_, 0, &type, &data, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->GetOption(nullptr, 0, &type, &data, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->Close(tnvb), EFI_SUCCESS);

  EFI_ACPI_HANDLE pci0 = Find("\\_SB.PCI0");
  ASSERT_NE(pci0, nullptr);
  ASSERT_EQ(sdt_->GetOption(pci0, 0, &type, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);  // 0x5B 0x82
  EXPECT_EQ(sdt_->Close(pci0), EFI_SUCCESS);
}

TEST_F(AcpiSdtProtocol, GetOptionReportsEachOptionFormat) {
  struct Case {
    const char* path;
    UINTN index;
    EFI_ACPI_DATA_TYPE type;
    UINTN size;
  } cases[] = {
      {"\\_SB.PCI0.MTH1", 2, EFI_ACPI_DATA_TYPE_UINT, 1},         // method flags (byte)
      {"\\_PR.CPU0", 3, EFI_ACPI_DATA_TYPE_UINT, 4},              // processor block address (dword)
      {"\\_SB.PCI0.PWR0", 3, EFI_ACPI_DATA_TYPE_UINT, 2},         // resource order (word)
      {"\\_SB.PCI0.STR0", 2, EFI_ACPI_DATA_TYPE_CHILD, 10},       // StringPrefix "Emulated"
      {"\\_SB.PCI0.QWD0", 2, EFI_ACPI_DATA_TYPE_CHILD, 9},        // QWordPrefix
      {"\\_SB.PCI0.PXCS", 1, EFI_ACPI_DATA_TYPE_NAME_STRING, 4},  // region name
      {"\\_SB.ALS0", 1, EFI_ACPI_DATA_TYPE_NAME_STRING, 15},      // \_SB.PCI0.STR0 as a multi-name
  };
  for (const auto& c : cases) {
    EFI_ACPI_HANDLE h = Find(c.path);
    ASSERT_NE(h, nullptr) << c.path;
    EFI_ACPI_DATA_TYPE type = 99;
    const VOID* data = nullptr;
    UINTN size = 0;
    ASSERT_EQ(sdt_->GetOption(h, c.index, &type, &data, &size), EFI_SUCCESS) << c.path;
    EXPECT_EQ(type, c.type) << c.path;
    EXPECT_EQ(size, c.size) << c.path;
    EXPECT_EQ(sdt_->Close(h), EFI_SUCCESS);
  }
  // The string option of the nested StringPrefix object.
  EFI_ACPI_HANDLE str = Find("\\_SB.PCI0.STR0");
  ASSERT_NE(str, nullptr);
  EFI_ACPI_HANDLE value = nullptr;
  ASSERT_EQ(sdt_->GetChild(str, &value), EFI_SUCCESS);
  ASSERT_NE(value, nullptr);
  EFI_ACPI_DATA_TYPE type;
  const VOID* data;
  UINTN size;
  ASSERT_EQ(sdt_->GetOption(value, 1, &type, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(type, EFI_ACPI_DATA_TYPE_STRING);
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), std::string("Emulated", 9));
  EXPECT_EQ(sdt_->Close(value), EFI_SUCCESS);
  EXPECT_EQ(sdt_->Close(str), EFI_SUCCESS);
}

TEST_F(AcpiSdtProtocol, SetOptionPatchesInPlaceAndCloseRestoresTheChecksum) {
  EFI_ACPI_HANDLE tnvb = Find("TNVB");
  ASSERT_NE(tnvb, nullptr);
  EFI_ACPI_HANDLE value = nullptr;
  ASSERT_EQ(sdt_->GetChild(tnvb, &value), EFI_SUCCESS);
  ASSERT_EQ(OpcodeOf(value), 0x0Cu);  // DWordPrefix, kept by -oi
  UINT8* dword = StartOf(value) + 1;
  UINT8 before[4];
  std::memcpy(before, dword, 4);

  const UINT8 one = 0x11;
  ASSERT_EQ(sdt_->SetOption(value, 1, &one, 1), EFI_SUCCESS);
  EXPECT_EQ(dword[0], 0x11);
  EXPECT_EQ(std::memcmp(dword + 1, before + 1, 3), 0);
  EXPECT_FALSE(ChecksumValid(reinterpret_cast<uint8_t*>(dsdt_), dsdt_->Length));

  const UINT8 five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(sdt_->SetOption(value, 1, five, 5), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(dword[1], before[1]);
  EXPECT_EQ(sdt_->SetOption(value, 1, nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->SetOption(value, 2, &one, 1), EFI_INVALID_PARAMETER);  // above OptionCount
  EXPECT_EQ(sdt_->SetOption(root_, 0, &one, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->SetOption(value, 1, nullptr, 0), EFI_SUCCESS);

  const UINT32 patched = 0x7F001000;
  ASSERT_EQ(sdt_->SetOption(value, 1, &patched, 4), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(dword, &patched, 4), 0);
  EXPECT_EQ(sdt_->Close(value), EFI_SUCCESS);
  EXPECT_TRUE(ChecksumValid(reinterpret_cast<uint8_t*>(dsdt_), dsdt_->Length));
  EXPECT_EQ(sdt_->Close(tnvb), EFI_SUCCESS);
}

// Any option, the opcode included, is overwritten in place with at most its own size; Close makes the
// table valid again. Each case starts from a freshly installed DSDT.
TEST_F(AcpiSdtProtocol, SetOptionOverwritesEachOptionFormatInPlace) {
  struct Case {
    const char* path;
    bool firstChild;  // patch the object's first child instead of the object itself
    UINTN index;
    EFI_ACPI_DATA_TYPE type;
    UINTN size;
  } cases[] = {
      {"\\TNVL", false, 0, EFI_ACPI_DATA_TYPE_OPCODE, 1},
      {"\\_SB.PCI0", false, 0, EFI_ACPI_DATA_TYPE_OPCODE, 2},
      {"\\_SB.PCI0.MTH1", false, 2, EFI_ACPI_DATA_TYPE_UINT, 1},
      {"\\_SB.PCI0.PWR0", false, 3, EFI_ACPI_DATA_TYPE_UINT, 2},
      {"\\_PR.CPU0", false, 3, EFI_ACPI_DATA_TYPE_UINT, 4},
      {"\\_SB.PCI0.QWD0", true, 1, EFI_ACPI_DATA_TYPE_UINT, 8},
      {"\\_SB.PCI0.STR0", true, 1, EFI_ACPI_DATA_TYPE_STRING, 9},
      {"\\_SB.PCI0.RP05.BTBT", false, 1, EFI_ACPI_DATA_TYPE_NAME_STRING, 4},
      {"\\_SB.PCI0.QWD0", false, 2, EFI_ACPI_DATA_TYPE_CHILD, 9},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    std::string what = std::string(c.path) + " option " + std::to_string(c.index);
    EFI_ACPI_HANDLE object = Find(c.path);
    ASSERT_NE(object, nullptr) << what;
    EFI_ACPI_HANDLE target = object;
    if (c.firstChild) {
      target = nullptr;
      ASSERT_EQ(sdt_->GetChild(object, &target), EFI_SUCCESS) << what;
      ASSERT_NE(target, nullptr) << what;
    }
    EFI_ACPI_DATA_TYPE type = 99;
    const VOID* data = nullptr;
    UINTN size = 0;
    ASSERT_EQ(sdt_->GetOption(target, c.index, &type, &data, &size), EFI_SUCCESS) << what;
    ASSERT_EQ(type, c.type) << what;
    ASSERT_EQ(size, c.size) << what;
    auto* tableBytes = reinterpret_cast<uint8_t*>(dsdt_);
    const Bytes before(tableBytes, tableBytes + dsdt_->Length);
    const size_t offset = static_cast<const uint8_t*>(data) - tableBytes;

    Bytes tooLong(size + 1, 0xEE);
    EXPECT_EQ(sdt_->SetOption(target, c.index, tooLong.data(), tooLong.size()), EFI_BAD_BUFFER_SIZE) << what;
    EXPECT_EQ(Bytes(tableBytes, tableBytes + dsdt_->Length), before) << what;

    Bytes patch(before.begin() + offset, before.begin() + offset + size);
    for (auto& byte : patch) byte = (uint8_t)~byte;
    ASSERT_EQ(sdt_->SetOption(target, c.index, patch.data(), patch.size()), EFI_SUCCESS) << what;
    Bytes expected = before;
    std::copy(patch.begin(), patch.end(), expected.begin() + offset);
    EXPECT_EQ(Bytes(tableBytes, tableBytes + dsdt_->Length), expected) << what;  // checksum left for Close

    EXPECT_EQ(sdt_->Close(target), EFI_SUCCESS) << what;
    if (target != object) EXPECT_EQ(sdt_->Close(object), EFI_SUCCESS) << what;
    EXPECT_TRUE(ChecksumValid(tableBytes, dsdt_->Length)) << what;
  }
}

// A patched handle whose table has been removed has nothing left to re-checksum: Close refuses it
// and the handle stays as it was.
TEST_F(AcpiSdtProtocol, CloseRefusesAPatchedHandleIntoARemovedTable) {
  UINTN key = InstallOk(LoadFixture("Ssdt"));
  EFI_ACPI_HANDLE root = nullptr;
  ASSERT_EQ(sdt_->OpenSdt(key, &root), EFI_SUCCESS);
  EFI_ACPI_HANDLE ssdv = Find("\\SSDV", root);
  ASSERT_NE(ssdv, nullptr);
  const UINT8 patch = 0x33;
  ASSERT_EQ(sdt_->SetOption(ssdv, 0, &patch, 0), EFI_SUCCESS);  // marks the handle modified
  EXPECT_EQ(sdt_->Close(root), EFI_SUCCESS);
  ASSERT_EQ(Uninstall(key), EFI_SUCCESS);

  EXPECT_EQ(sdt_->Close(ssdv), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(emu_->FindAllocation(ssdv).has_value());  // not freed
  EXPECT_EQ(sdt_->Close(ssdv), EFI_INVALID_PARAMETER);
  emu_->FreePool(ssdv);  // the driver let go of it; return it here so the run ends clean
}

// Only a handle that patched its object re-checksums on Close. Closing an unmodified one leaves the
// table's bytes as they are, even while another handle's patch has made the checksum wrong, and
// succeeds (freeing the handle) even when its table is gone.
TEST_F(AcpiSdtProtocol, CloseOfAnUnmodifiedHandleLeavesTheTableAlone) {
  EFI_ACPI_HANDLE reader = Find("\\TNVL");
  EFI_ACPI_HANDLE writer = Find("\\TNVB");
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(sdt_->SetOption(writer, 1, "TNVC", 4), EFI_SUCCESS);
  auto* bytes = reinterpret_cast<uint8_t*>(dsdt_);
  const Bytes patched(bytes, bytes + dsdt_->Length);
  ASSERT_FALSE(ChecksumValid(bytes, dsdt_->Length));
  EXPECT_EQ(sdt_->Close(reader), EFI_SUCCESS);
  EXPECT_EQ(Bytes(bytes, bytes + dsdt_->Length), patched);
  EXPECT_EQ(sdt_->Close(writer), EFI_SUCCESS);
  EXPECT_TRUE(ChecksumValid(bytes, dsdt_->Length));

  UINTN key = InstallOk(LoadFixture("Ssdt"));
  EFI_ACPI_HANDLE root = nullptr;
  ASSERT_EQ(sdt_->OpenSdt(key, &root), EFI_SUCCESS);
  EFI_ACPI_HANDLE ssdv = Find("\\SSDV", root);
  ASSERT_NE(ssdv, nullptr);
  ASSERT_EQ(Uninstall(key), EFI_SUCCESS);
  EXPECT_EQ(sdt_->Close(ssdv), EFI_SUCCESS);
  EXPECT_FALSE(emu_->FindAllocation(ssdv).has_value());
  EXPECT_EQ(sdt_->Close(root), EFI_SUCCESS);
  EXPECT_FALSE(emu_->FindAllocation(root).has_value());
}

TEST_F(AcpiSdtProtocol, RenamingAMethodThroughItsNameOption) {
  EFI_ACPI_HANDLE atbt = Find("\\_SB.PCI0.RP01.ATBT");
  ASSERT_NE(atbt, nullptr);
  ASSERT_EQ(sdt_->SetOption(atbt, 1, "TBT0", 4), EFI_SUCCESS);
  EXPECT_EQ(sdt_->Close(atbt), EFI_SUCCESS);
  EXPECT_EQ(Find("\\_SB.PCI0.RP01.ATBT"), nullptr);
  EFI_ACPI_HANDLE renamed = Find("\\_SB.PCI0.RP01.TBT0");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(OpcodeOf(renamed), 0x14u);
  EXPECT_EQ(sdt_->Close(renamed), EFI_SUCCESS);
  EXPECT_TRUE(ChecksumValid(reinterpret_cast<uint8_t*>(dsdt_), dsdt_->Length));
}

TEST_F(AcpiSdtProtocol, CloseRefusesForeignHandles) {
  EXPECT_EQ(sdt_->Close(nullptr), EFI_INVALID_PARAMETER);
  UINT32 bogus[8] = {0x12345678};
  EXPECT_EQ(sdt_->Close(bogus), EFI_INVALID_PARAMETER);
}

TEST_F(AcpiSdtProtocol, OpenFindsObjectsOnlyInsideInstalledTables) {
  size_t at = FindDeclaration(LoadFixture("Dsdt"), {0x5B, 0x82}, "PCI0", true);
  ASSERT_NE(at, SIZE_MAX);
  EFI_ACPI_HANDLE h = nullptr;
  ASSERT_EQ(sdt_->Open(reinterpret_cast<UINT8*>(dsdt_) + at, &h), EFI_SUCCESS);
  EXPECT_EQ(OpcodeOf(h), 0x5B82u);
  EXPECT_EQ(NameOf(sdt_, h), "PCI0");
  EXPECT_EQ(sdt_->Close(h), EFI_SUCCESS);

  Bytes outside = LoadFixture("Dsdt");
  EXPECT_EQ(sdt_->Open(outside.data() + at, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->Open(reinterpret_cast<UINT8*>(dsdt_) + dsdt_->Length, &h), EFI_INVALID_PARAMETER);
  // Past the table's Length but still in its last page, where a Noop would parse: refused all the same.
  ASSERT_LT(dsdt_->Length + 16, 4096u);
  std::memset(reinterpret_cast<UINT8*>(dsdt_) + dsdt_->Length, 0xA3, 16);
  EXPECT_EQ(sdt_->Open(reinterpret_cast<UINT8*>(dsdt_) + dsdt_->Length + 1, &h), EFI_INVALID_PARAMETER);
  UINT8* dev = reinterpret_cast<UINT8*>(dsdt_) + at;
  EXPECT_EQ(sdt_->Open(dev + 3 + (dev[2] >> 6), &h), EFI_INVALID_PARAMETER);  // the 'P' of PCI0
  EXPECT_EQ(sdt_->Open(nullptr, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->Open(reinterpret_cast<UINT8*>(dsdt_) + at, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(AcpiSdtProtocol, OpenSdtRefusesUnknownKeys) {
  EFI_ACPI_HANDLE h = nullptr;
  EXPECT_EQ(sdt_->OpenSdt(dsdtKey_ + 100, &h), EFI_NOT_FOUND);
  EXPECT_EQ(sdt_->OpenSdt(dsdtKey_, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(AcpiSdtProtocol, GetChildRefusesWrongHandleKinds) {
  EFI_ACPI_HANDLE child = root_;  // a root handle is no current child
  EXPECT_EQ(sdt_->GetChild(root_, &child), EFI_INVALID_PARAMETER);
  child = nullptr;
  EXPECT_EQ(sdt_->GetChild(nullptr, &child), EFI_INVALID_PARAMETER);
  UINT32 bogus[8] = {0x11111111};
  EXPECT_EQ(sdt_->GetChild(bogus, &child), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->GetChild(root_, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(AcpiSdtProtocol, FindPathOfTheRootGivesASeparateRootHandle) {
  EFI_ACPI_HANDLE copy = Find("\\");
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, root_);
  EXPECT_EQ(StartOf(copy), StartOf(root_));
  EXPECT_EQ(SizeOf(copy), SizeOf(root_));
  EXPECT_EQ(sdt_->Close(copy), EFI_SUCCESS);
}

struct PathCase {
  const char* path;
  unsigned opcode;  // 0: not found
  const char* name;
};

TEST_F(AcpiSdtProtocol, FindPathFromTheTableRoot) {
  const PathCase cases[] = {
      {"\\_SB.PCI0", 0x5B82, "PCI0"},
      {"_SB_.PCI0", 0x5B82, "PCI0"},
      {"_sb.pci0", 0x5B82, "PCI0"},
      {"\\_SB.PCI0._ADR", 0x08, "_ADR"},
      {"\\_SB", 0, nullptr},  // opened only by Scope: no object declares it
      {"\\_SB.PCI0.MTH1.LOC1", 0x08, "LOC1"},  // names in a method body are found
      {"\\_SB.PCI0.MCND.ENDM", 0x08, "ENDM"},
      {"\\_SB.PCI0.MCND.INIF", 0, nullptr},  // If body
      {"\\_SB.PCI0.MCND.INEL", 0, nullptr},  // Else body
      {"\\_SB.PCI0.MCND.INWH", 0, nullptr},  // While body
      {"\\_SB.PCI0.MTH2.BFOR", 0x08, "BFOR"},
      {"\\_SB.PCI0.MTH2.AFTR", 0, nullptr},  // after a method invocation
      {"\\_SB.PCI0.SCP1", 0x08, "SCP1"},     // Scope after Device adds to the device
      {"\\_SB.ALS0", 0x06, "ALS0"},          // an alias resolves to the Alias object
      {"\\TNVB", 0x08, "TNVB"},
      {"TNVL", 0x08, "TNVL"},
      {"\\_PR.CPU0", 0x5B83, "CPU0"},
      {"\\_PR.CPU0.CPUN", 0x08, "CPUN"},
      {"\\_TZ.TZ00", 0x5B85, "TZ00"},
      {"\\_TZ.TZ00._CRT", 0x08, "_CRT"},
      {"\\_SB.PCI0.PWR0._ON", 0x14, "_ON_"},
      {"\\_SB.PCI0.RP01.ATBT", 0x14, "ATBT"},
      {"\\_SB.PCI0.RP05.BTBT", 0x14, "BTBT"},
      {"\\_SB.PCI0.PXCS", 0x5B80, "PXCS"},
      {"\\_SB.PCI0.VDID", 0, nullptr},  // field units are not entered
      {"\\MUTX", 0x5B01, "MUTX"},
      {"\\EVT0", 0x5B02, "EVT0"},
      {"\\_S5", 0x08, "_S5_"},
      {"\\_SB.PCI0.NONE", 0, nullptr},
      {"\\_SB.PCI0.", 0x5B82, "PCI0"},  // a trailing "." is allowed
  };
  for (const auto& c : cases) {
    EFI_ACPI_HANDLE h = Find(c.path);
    if (c.opcode == 0) {
      EXPECT_EQ(h, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(h, nullptr) << c.path;
    EXPECT_EQ(OpcodeOf(h), c.opcode) << c.path;
    EXPECT_EQ(NameOf(sdt_, h), c.name) << c.path;
    EXPECT_EQ(sdt_->Close(h), EFI_SUCCESS);
  }
}

TEST_F(AcpiSdtProtocol, FindPathFromAnObjectSearchesOnlyThatObject) {
  EFI_ACPI_HANDLE pci0 = Find("\\_SB.PCI0");
  ASSERT_NE(pci0, nullptr);
  const PathCase cases[] = {
      {"_ADR", 0x08, "_ADR"},
      {"^PCI0._ADR", 0x08, "_ADR"},
      {"\\_SB.PCI0._ADR", 0, nullptr},
      {"RP01.ATBT", 0x14, "ATBT"},
      {"SCP1", 0, nullptr},  // declared by a later Scope outside this object
  };
  for (const auto& c : cases) {
    EFI_ACPI_HANDLE h = Find(c.path, pci0);
    if (c.opcode == 0) {
      EXPECT_EQ(h, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(h, nullptr) << c.path;
    EXPECT_EQ(OpcodeOf(h), c.opcode) << c.path;
    EXPECT_EQ(NameOf(sdt_, h), c.name) << c.path;
    EXPECT_EQ(sdt_->Close(h), EFI_SUCCESS);
  }
  EXPECT_EQ(sdt_->Close(pci0), EFI_SUCCESS);
}

// Every operator that stores into a target, each with a named target and followed by a Name in one
// method body: the method's terms are exactly operator, Name, operator, Name..., and every one of
// those names is found, from the table root and from the method.
TEST_F(AcpiSdtProtocol, NamesAfterEveryNamedTargetAreFound) {
  const struct {
    unsigned opcode;
    const char* name;
  } body[] = {
      {0x72, "ADD_"},   {0x7B, "AND_"}, {0x73, "CONC"}, {0x84, "CRES"}, {0x5B12, "CREF"}, {0x9D, "COPY"},
      {0x76, "DECR"},   {0x78, "DIVI"}, {0x81, "FSLB"}, {0x82, "FSRB"}, {0x5B28, "FBCD"}, {0x75, "INCR"},
      {0x88, "INDX"},   {0x5B20, "LDTB"}, {0x9E, "MID_"}, {0x85, "MOD_"}, {0x77, "MULT"}, {0x7C, "NND_"},
      {0x7E, "NOR_"},   {0x80, "NOT_"}, {0x7D, "OR__"}, {0x79, "SHL_"}, {0x7A, "SHR_"}, {0x70, "STOR"},
      {0x74, "SUBT"},   {0x5B29, "TBCD"}, {0x96, "TBUF"}, {0x97, "TDEC"}, {0x98, "THEX"}, {0x99, "TINT"},
      {0x9C, "TSTR"},   {0x7F, "XOR_"},
  };
  EFI_ACPI_HANDLE root = nullptr;
  ASSERT_EQ(sdt_->OpenSdt(InstallOk(LoadFixture("Targets")), &root), EFI_SUCCESS);
  EFI_ACPI_HANDLE method = Find("\\MTGT", root);
  ASSERT_NE(method, nullptr);

  auto kids = Children(method);
  ASSERT_EQ(kids.size(), 2 * std::size(body));
  for (size_t i = 0; i < std::size(body); ++i) {
    EXPECT_EQ(OpcodeOf(kids[2 * i]), body[i].opcode) << body[i].name;
    EXPECT_EQ(OpcodeOf(kids[2 * i + 1]), 0x08u) << body[i].name;
    EXPECT_EQ(NameOf(sdt_, kids[2 * i + 1]), body[i].name);
  }
  CloseAll(kids);

  for (const auto& b : body) {
    for (EFI_ACPI_HANDLE from : {root, method}) {
      std::string path = from == root ? std::string("\\MTGT.") + b.name : std::string(b.name);
      EFI_ACPI_HANDLE h = Find(path.c_str(), from);
      ASSERT_NE(h, nullptr) << path;
      EXPECT_EQ(OpcodeOf(h), 0x08u) << path;
      EXPECT_EQ(NameOf(sdt_, h), b.name) << path;
      EXPECT_EQ(sdt_->Close(h), EFI_SUCCESS);
    }
  }
  EXPECT_EQ(sdt_->Close(method), EFI_SUCCESS);
  EXPECT_EQ(sdt_->Close(root), EFI_SUCCESS);
}

// Names declared away from where they stand (fixture Paths): an absolute name inside a device, "^"
// with one and with several segments inside scopes, devices whose own names have several segments,
// and "^" running past the top of the search tree, which stays at the top.
TEST_F(AcpiSdtProtocol, FindPathPlacesNamesWherePrefixesAndSegmentsLead) {
  EFI_ACPI_HANDLE table = nullptr;
  ASSERT_EQ(sdt_->OpenSdt(InstallOk(LoadFixture("Paths")), &table), EFI_SUCCESS);
  const struct {
    const char* from;  // the object searched (its path from the table root); nullptr: the table root
    const char* path;
    unsigned opcode;   // 0: not found
    const char* name;
    int value;         // the Name's byte value; -1 for a device
  } cases[] = {
      {nullptr, "\\ABS0", 0x08, "ABS0", 1},  // absolute name inside a device lands at the root
      {nullptr, "\\_SB.DEV0.ABS0", 0, nullptr, 0},
      {nullptr, "\\_SB.SIB0", 0x08, "SIB0", 2},  // "^" inside a device: beside the device
      {nullptr, "\\_SB.DEV0.SIB0", 0, nullptr, 0},
      {nullptr, "\\_SB.DEV0.SUB0.INS0", 0x08, "INS0", 3},  // relative, two segments
      {nullptr, "\\_SB.DEV0.SUB0._ADR", 0x08, "_ADR", 1},
      {nullptr, "\\_SB.DEV0.SUB0.FAR0", 0x08, "FAR0", 4},  // "^" and three segments inside a scope
      {nullptr, "\\_SB.DEV1.FAR0", 0, nullptr, 0},
      {nullptr, "\\TOP0", 0x08, "TOP0", 5},  // "^^" from \_SB.DEV1
      {nullptr, "\\_SB.DEV2", 0x5B82, "DEV2", -1},
      {nullptr, "\\_SB.DEV2.NAM2", 0x08, "NAM2", 7},
      {nullptr, "\\_SB.DEV1.DEV3.NAM3", 0x08, "NAM3", 9},
      {nullptr, "^ABS0", 0x08, "ABS0", 1},  // "^" at the top stays at the top
      {nullptr, "^^^_SB.SIB0", 0x08, "SIB0", 2},
      {nullptr, "^^_SB.DEV0._ADR", 0x08, "_ADR", 0},
      // From the device: its tree holds the device, its names, and what it places elsewhere.
      {"\\_SB.DEV0", "_ADR", 0x08, "_ADR", 0},
      {"\\_SB.DEV0", "SUB0.INS0", 0x08, "INS0", 3},
      {"\\_SB.DEV0", "ABS0", 0, nullptr, 0},
      {"\\_SB.DEV0", "\\ABS0", 0x08, "ABS0", 1},
      {"\\_SB.DEV0", "^ABS0", 0x08, "ABS0", 1},
      {"\\_SB.DEV0", "^SIB0", 0x08, "SIB0", 2},  // the device's parent is the top of its tree
      {"\\_SB.DEV0", "^^^ABS0", 0x08, "ABS0", 1},
      {"\\_SB.DEV0", "^^^^SUB0._ADR", 0, nullptr, 0},
      // From a device named with several segments the search starts at the first segment's node.
      {"\\_SB.DEV2", "DEV2.NAM2", 0x08, "NAM2", 7},
      {"\\_SB.DEV2", "DEV2._ADR", 0x08, "_ADR", 6},
      {"\\_SB.DEV2", "NAM2", 0, nullptr, 0},
      {"\\_SB.DEV2", "\\_SB.DEV2.NAM2", 0x08, "NAM2", 7},
      {"\\_SB.DEV2", "^_SB.DEV2", 0x5B82, "DEV2", -1},
      {"\\_SB.DEV1.DEV3", "DEV3.NAM3", 0x08, "NAM3", 9},
      {"\\_SB.DEV1.DEV3", "NAM3", 0, nullptr, 0},
      {"\\_SB.DEV1.DEV3", "\\_SB.DEV1.DEV3", 0, nullptr, 0},  // \_SB is not in this object's tree
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.from != nullptr ? c.from : "table") + " -> " + c.path;
    EFI_ACPI_HANDLE from = table;
    if (c.from != nullptr) {
      from = Find(c.from, table);
      ASSERT_NE(from, nullptr) << what;
    }
    EFI_ACPI_HANDLE h = Find(c.path, from);
    if (c.opcode == 0) {
      EXPECT_EQ(h, nullptr) << what;
    } else {
      ASSERT_NE(h, nullptr) << what;
      EXPECT_EQ(OpcodeOf(h), c.opcode) << what;
      EXPECT_EQ(NameOf(sdt_, h), c.name) << what;
      if (c.value >= 0) {
        EFI_ACPI_DATA_TYPE type;
        const VOID* data;
        UINTN size;
        ASSERT_EQ(sdt_->GetOption(h, 2, &type, &data, &size), EFI_SUCCESS) << what;
        ASSERT_EQ(size, 2u) << what;  // BytePrefix, kept by -oi
        EXPECT_EQ(static_cast<const UINT8*>(data)[1], c.value) << what;
      }
      EXPECT_EQ(sdt_->Close(h), EFI_SUCCESS);
    }
    if (from != table) EXPECT_EQ(sdt_->Close(from), EFI_SUCCESS);
  }
  EXPECT_EQ(sdt_->Close(table), EFI_SUCCESS);
}

TEST_F(AcpiSdtProtocol, FindPathRefusesBadPathsAndHandles) {
  EFI_ACPI_HANDLE out = nullptr;
  for (const char* bad : {"ABCDE", "A..B", ".A", "\\^A", "A.^B", "A-B", "1234"}) {
    EXPECT_EQ(sdt_->FindPath(root_, const_cast<char*>(bad), &out), EFI_INVALID_PARAMETER) << bad;
  }
  EXPECT_EQ(sdt_->FindPath(nullptr, const_cast<char*>("\\_SB"), &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->FindPath(root_, nullptr, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->FindPath(root_, const_cast<char*>("\\_SB"), nullptr), EFI_INVALID_PARAMETER);
  UINT32 bogus[8] = {0x22222222};
  EXPECT_EQ(sdt_->FindPath(bogus, const_cast<char*>("\\_SB"), &out), EFI_INVALID_PARAMETER);
}

// ---- Tables no compiler produces ----

namespace {
Bytes Seg(const char* n) { return Bytes(n, n + 4); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Definition(const char* signature, const Bytes& terms) {
  Bytes t = MakeTable(signature, (UINT32)(36 + terms.size()));
  std::copy(terms.begin(), terms.end(), t.begin() + 36);
  return t;
}
}  // namespace

class AcpiSdtMalformed : public AcpiDriverTest {
 protected:
  EFI_ACPI_HANDLE OpenTable(const Bytes& table) {
    EFI_ACPI_HANDLE root = nullptr;
    EXPECT_EQ(sdt_->OpenSdt(InstallOk(table), &root), EFI_SUCCESS);
    return root;
  }
};

TEST_F(AcpiSdtMalformed, NamesInsideAPackageAreNotFound) {
  // Scope (\_SB) { Name (PKGN, Package (1) { Name (INPK, 1) }) }
  Bytes inner = Cat({{0x08}, Seg("INPK"), {0x01}});
  Bytes pkg = Cat({{0x12, (UINT8)(2 + inner.size()), 0x01}, inner});
  Bytes name = Cat({{0x08}, Seg("PKGN"), pkg});
  Bytes scope = Cat({{0x10, (UINT8)(1 + 5 + name.size()), 0x5C}, Seg("_SB_"), name});
  EFI_ACPI_HANDLE root = OpenTable(Definition("SSDT", scope));
  EFI_ACPI_HANDLE out = FindFrom(root, "\\_SB.PKGN");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(sdt_->Close(out), EFI_SUCCESS);
  EXPECT_EQ(FindFrom(root, "\\_SB.PKGN.INPK"), nullptr);
  EXPECT_EQ(sdt_->Close(root), EFI_SUCCESS);
}

TEST_F(AcpiSdtMalformed, UnknownOpcodeEndsTheWalkWithAnError) {
  // Name (AAAA, 1), then an External (0x15) term the table does not know.
  Bytes terms = Cat({{0x08}, Seg("AAAA"), {0x01}, {0x15, 0x5C}, Seg("BBBB"), {0x06, 0x00}});
  EFI_ACPI_HANDLE root = OpenTable(Definition("SSDT", terms));
  EFI_ACPI_HANDLE child = nullptr;
  ASSERT_EQ(sdt_->GetChild(root, &child), EFI_SUCCESS);
  ASSERT_NE(child, nullptr);
  EFI_ACPI_HANDLE next = child;
  EXPECT_EQ(sdt_->GetChild(root, &next), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->Close(child), EFI_SUCCESS);
  EFI_ACPI_HANDLE out = nullptr;
  EXPECT_EQ(sdt_->FindPath(root, const_cast<char*>("\\BBBB"), &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sdt_->Close(root), EFI_SUCCESS);
}

TEST_F(AcpiSdtMalformed, ObjectRunningPastTheTableIsRefused) {
  // A Scope whose PkgLength claims more than the table holds, at the very end of the table.
  Bytes terms = Cat({{0x10, 0x3F, 0x5C}, Seg("_SB_")});
  EFI_ACPI_HANDLE root = OpenTable(Definition("SSDT", terms));
  EFI_ACPI_HANDLE child = nullptr;
  EXPECT_EQ(sdt_->GetChild(root, &child), EFI_INVALID_PARAMETER);
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(sdt_->Close(root), EFI_SUCCESS);
}

TEST_F(AcpiSdtMalformed, ASecondDeclarationOfABoundNameHidesItsBody) {
  // Device (DEV0) { Name (AAAA, 1) }  Device (DEV0) { Name (BBBB, 2) } inside one Scope.
  Bytes d1 = Cat({{0x5B, 0x82, 0x0B}, Seg("DEV0"), {0x08}, Seg("AAAA"), {0x01}});
  Bytes d2 = Cat({{0x5B, 0x82, 0x0C}, Seg("DEV0"), {0x08}, Seg("BBBB"), {0x0A, 0x02}});
  Bytes scope = Cat({{0x10, (UINT8)(1 + 5 + d1.size() + d2.size()), 0x5C}, Seg("_SB_"), d1, d2});
  EFI_ACPI_HANDLE root = OpenTable(Definition("SSDT", scope));
  EFI_ACPI_HANDLE out = FindFrom(root, "\\_SB.DEV0.AAAA");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(sdt_->Close(out), EFI_SUCCESS);
  EXPECT_EQ(FindFrom(root, "\\_SB.DEV0.BBBB"), nullptr);
  EXPECT_EQ(sdt_->Close(root), EFI_SUCCESS);
}

TEST_F(AcpiSdtMalformed, ScopesNestedBeyondTheLimitAreNotEntered) {
  // 100 nested Scope (Sxxx) { ... } with Name (DEEP, 1) at the bottom; PkgLengths in 2-byte form.
  Bytes body = Cat({{0x08}, Seg("DEEP"), {0x01}});
  for (int i = 99; i >= 0; --i) {
    char name[5];
    snprintf(name, sizeof name, "S%03d", i);
    size_t len = 2 + 4 + body.size();
    body = Cat({{0x10, (UINT8)(0x40 | (len & 0x0F)), (UINT8)(len >> 4)}, Seg(name), body});
  }
  EFI_ACPI_HANDLE root = OpenTable(Definition("SSDT", body));
  std::string shallow = "\\S000.S001.S002";
  std::string deep = "\\";
  for (int i = 0; i < 100; ++i) deep += (i ? "." : "") + std::string("S") + (i < 10 ? "00" : "0") + std::to_string(i);
  deep += ".DEEP";
  EXPECT_EQ(FindFrom(root, deep.c_str()), nullptr);  // beyond the nesting limit: not entered, and no stack overflow
  EXPECT_EQ(FindFrom(root, shallow.c_str()), nullptr);  // scopes alone declare nothing
  EXPECT_EQ(sdt_->Close(root), EFI_SUCCESS);
}

// ---- Path conversion ----

class AslPathConversion : public AcpiDriverTest {};

TEST_F(AslPathConversion, ConvertsAslTextToANameString) {
  struct Case {
    const char* text;
    bool ok;
    Bytes aml;
  } cases[] = {
      {"\\_SB.PCI0", true, Cat({{0x5C, 0x2E}, Seg("_SB_"), Seg("PCI0"), {0}})},
      {"_sb", true, Cat({Seg("_SB_"), {0}})},
      {"^^ABC", true, Cat({{0x5E, 0x5E}, Seg("ABC_"), {0}})},
      {"A.B.C", true, Cat({{0x2F, 0x03}, Seg("A___"), Seg("B___"), Seg("C___"), {0}})},
      {"\\", true, {0x5C, 0}},
      {"ABC.", true, Cat({Seg("ABC_"), {0}})},
      {"1AB", true, Cat({Seg("1AB_"), {0}})},
      {"ABCDE", false, {}},
      {"A..B", false, {}},
      {".A", false, {}},
      {"\\^A", false, {}},
      {"A.^B", false, {}},
      {"1ABC", false, {}},
      {"A B", false, {}},
      {"A-B", false, {}},
  };
  for (const auto& c : cases) {
    EFI_STATUS status = EFI_SUCCESS;
    UINT8* aml = AcpiTableDxe::AslPathToAmlPath(c.text, &status);
    EXPECT_EQ(aml != nullptr, c.ok) << c.text;
    if (aml != nullptr) {
      EXPECT_EQ(Bytes(aml, aml + c.aml.size()), c.aml) << c.text;
      emu_->FreePool(aml);
    } else {
      EXPECT_EQ(status, EFI_INVALID_PARAMETER) << c.text;
    }
  }
}

TEST_F(AslPathConversion, AcceptsAtMost255Segments) {
  std::string path;
  for (int i = 0; i < 255; ++i) path += "A.";
  UINT8* aml = AcpiTableDxe::AslPathToAmlPath(path.c_str());
  ASSERT_NE(aml, nullptr);
  EXPECT_EQ(aml[0], 0x2F);
  EXPECT_EQ(aml[1], 255);
  EXPECT_EQ(aml[2 + 255 * 4], 0);
  emu_->FreePool(aml);
  path += "A";
  EXPECT_EQ(AcpiTableDxe::AslPathToAmlPath(path.c_str()), nullptr);
}

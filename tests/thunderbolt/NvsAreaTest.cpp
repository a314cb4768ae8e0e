// The NVS area: where it lives, every byte of it, and what happens without page or policy.
#include <algorithm>
#include <cstring>

#include "tests/thunderbolt/ThunderboltHarness.h"

namespace tbtest {
namespace {

constexpr EFI_GUID kNvsAreaGuid = THUNDERBOLT_NVS_AREA_PROTOCOL_GUID;

// The offsets used below, such as 0x09 and 0x27, are not 4-byte aligned, so the value is copied
// with memcpy instead of being stored through a pointer cast. The caller has to keep at + 4 within
// the vector, because nothing here checks it.
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// Two tests fill these Setup bytes with 0xFF: one with a policy, where the bits must show up in
// the area, and one without, where the same input must leave the option bytes at 0.
constexpr size_t kOptionSetupBytes[] = {0x4A9, 0x4AC, 0x4C9, 0x4A5, 0x4AB, 0x4AD, 0x4B3, 0x4B4,
                                        0x4CA, 0x4B5, 0x4CB, 0x4CC, 0x521, 0x522, 0x4C8};

TEST_F(ThunderboltTest, NvsAreaHoldsEveryFieldByteForByte) {
  // All-ones input makes the field widths visible: a one-bit option must come out as 1 and a
  // two-bit option as 3, so a missing mask would show as a larger value in the byte or spill into
  // a neighbour.
  for (size_t b : kOptionSetupBytes) setup.Set(b, 0xFF);
  setup.SetWord(0x523, 0x1234).SetWord(0x51F, 0x0042);
  hob.Data.KeepForcePower = 0xA7;
  hob.Data.Port1RenameInhibit = 0x3C;
  // The fixture gives both ports root port number 1. Moving port 1 to number 2 makes the two
  // ports' entries differ, so swapped ports would be noticed.
  hob.Data.Port[1].RootPortNumber = 2;
  ports[1].controller = false;
  setup.Set(emu::setup::ProbeEnable, 0);  // keep the probe off: 0x20/0x21 are the HOB values
  ASSERT_EQ(Start(), EFI_SUCCESS);

  // The expectation starts as zeros, so each byte not assigned below must be 0 in the area. The
  // vector comparison also pins the size of the structure to 0x46 bytes.
  std::vector<uint8_t> e(0x46, 0);
  e[0x01] = 1, e[0x02] = 3, e[0x03] = 1, e[0x04] = 1, e[0x07] = 1;
  Put32(e, 0x09, 0xA7);
  Put32(e, 0x0D, kPort0Pad);
  e[0x11] = 1;
  Put32(e, 0x12, 0x11223344);
  Put32(e, 0x16, 0x55667788);
  e[0x1A] = 0x99;
  e[0x1C] = 1, e[0x1D] = 1, e[0x1E] = 2, e[0x1F] = 2, e[0x20] = 1, e[0x21] = 1;
  Put32(e, 0x22, kPort1Pad);
  e[0x26] = 1;
  Put32(e, 0x27, 0xA1A2A3A4);
  Put32(e, 0x2B, 0xB1B2B3B4);
  e[0x2F] = 0xC1, e[0x30] = 0x3C;
  e[0x32] = 1, e[0x33] = 1, e[0x36] = 3, e[0x37] = 3, e[0x38] = 1, e[0x39] = 1, e[0x3A] = 1, e[0x3B] = 1;
  // The word set at Setup offset 0x51F arrives with bit 15 added: 0x0042 | 0x8000 = 0x8042.
  Put16(e, 0x3C, 0x8042);
  e[0x3F] = 1, e[0x40] = 1;
  Put16(e, 0x41, 0x1234);
  e[0x45] = 0x5A;
  EXPECT_EQ(NvsBytes(), e);
}

struct NvsBitCase {
  size_t setupOffset;
  uint8_t value;
  size_t nvsOffset;  // 0: no byte of the area takes it
  uint8_t expected;
};

class NvsOptionByteTest : public ThunderboltTest, public ::testing::WithParamInterface<NvsBitCase> {};

TEST_P(NvsOptionByteTest, EachOptionFieldLandsRightAlignedInItsOwnByte) {
  // Replaces the Setup contents that the fixture's constructor prepared, so that the byte under
  // test is the only one this test sets.
  setup = emu::SetupVariable();
  setup.Set(GetParam().setupOffset, GetParam().value);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const std::vector<uint8_t> nvs = NvsBytes();
  constexpr size_t kOptionBytes[] = {0x01, 0x02, 0x03, 0x04, 0x32, 0x33, 0x36, 0x37,
                                     0x38, 0x39, 0x3A, 0x3B, 0x3F, 0x40};
  // Checks all 14 option bytes, not just the target, to catch a bit that lands in two places. A
  // case with nvsOffset 0 matches none of the listed offsets, so all of them must then be 0.
  for (size_t at : kOptionBytes) EXPECT_EQ(nvs.at(at), at == GetParam().nvsOffset ? GetParam().expected : 0) << at;
  // OptionWord6 always carries bit 15, whatever the option bits are.
  EXPECT_EQ(nvs.at(0x3C) | nvs.at(0x3D) << 8, 0x8000);
}

// Two-bit fields are tried with values such as 2 and 1 to show that each bit keeps its place after
// the shift. The case 0x4AD with 0xFE has bit 0 clear and must give 0, which shows that the upper
// seven bits are dropped.
INSTANTIATE_TEST_SUITE_P(
    Fields, NvsOptionByteTest,
    ::testing::Values(NvsBitCase{0x4AB, 1, 0x01, 1}, NvsBitCase{0x4C8, 2, 0x02, 2}, NvsBitCase{0x4C8, 3, 0x02, 3},
                      NvsBitCase{0x4AC, 1, 0x03, 1}, NvsBitCase{0x4AD, 1, 0x04, 1}, NvsBitCase{0x4C9, 1, 0x32, 1},
                      NvsBitCase{0x4CC, 1, 0x33, 1}, NvsBitCase{0x4B4, 2, 0x36, 2}, NvsBitCase{0x4B4, 1, 0x36, 1},
                      NvsBitCase{0x4CA, 2, 0x37, 2}, NvsBitCase{0x4B3, 1, 0x38, 1}, NvsBitCase{0x4B5, 1, 0x39, 1},
                      NvsBitCase{0x4CB, 1, 0x3A, 1}, NvsBitCase{0x4A5, 1, 0x3B, 1}, NvsBitCase{0x521, 1, 0x3F, 1},
                      NvsBitCase{0x522, 1, 0x40, 1}, NvsBitCase{0x4A9, 7, 0, 0},
                      NvsBitCase{0x4AD, 0xFE, 0, 0}));

TEST_F(ThunderboltTest, NvsAreaIsOnePageOfAcpiNvsBelow4GiBAndPublished) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const uint64_t area = tb::mNvsAreaProtocol.Area;
  ASSERT_NE(area, 0u);
  auto record = emu_->FindAllocation(area);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Kind, emu::AllocationKind::Pages);
  EXPECT_EQ(record->Type, EfiACPIMemoryNVS);
  EXPECT_EQ(record->Address, area);
  EXPECT_EQ(record->Size, 4096u);
  // The end of the page may equal 4 GiB exactly: a page at 0xFFFFF000 ends at 0x100000000 and its
  // last byte is still addressable with 32 bits.
  EXPECT_LE(area + 4096, 0x100000000ULL);
  // Asked for below 4 GiB, not just found there.
  EXPECT_EQ(emu_->Trace().Count(emu::kind::Boot, "AllocatePages AllocateMaxAddress EfiACPIMemoryNVS 1 0xFFFFFFFF"), 1u);
  THUNDERBOLT_NVS_AREA_PROTOCOL *protocol = nullptr;
  ASSERT_EQ(emu_->LocateProtocol(&kNvsAreaGuid, nullptr, reinterpret_cast<VOID **>(&protocol)), EFI_SUCCESS);
  EXPECT_EQ(protocol->Area, area);
}

TEST_F(ThunderboltTest, NoNvsPageMeansNoProtocolNoTnvbPatchAndNoWrites) {
  // Start() runs this hook after the ACPI driver and the tables are in place and just before the
  // driver entry, so the failure is not used up by page allocations made during setup.
  beforeDriver = [](emu::Emulator &emu) { emu.FailNthAllocation(1, emu::AllocationKind::Pages); };
  const std::vector<uint8_t> before = FixtureDsdt();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(tb::mNvsAreaProtocol.Area, 0u);
  VOID *nvs = nullptr;
  EXPECT_EQ(emu_->LocateProtocol(&kNvsAreaGuid, nullptr, &nvs), EFI_NOT_FOUND);
  EndOfDxe();
  ReadyToBoot();
  const std::vector<uint8_t> dsdt = Dsdt();
  // TNVB keeps its placeholder; TNVL and the renames still happen.
  const auto at = std::search(dsdt.begin(), dsdt.end(), std::begin("TNVB"), std::begin("TNVB") + 4) - dsdt.begin();
  // A failed search gives at == dsdt.size(), so this assertion also covers a missing name and
  // keeps the indexing below in bounds.
  ASSERT_LT(size_t(at) + 9, dsdt.size());
  // 0x0C is the AML prefix of a 32-bit constant. The four little-endian bytes after it, 00 00 FF
  // FF, are the unpatched value 0xFFFF0000.
  EXPECT_EQ(dsdt[at + 4], 0x0C);
  EXPECT_EQ(std::vector<uint8_t>(dsdt.begin() + at + 5, dsdt.begin() + at + 9), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
  EXPECT_NE(std::search(dsdt.begin(), dsdt.end(), std::begin("TBT0"), std::begin("TBT0") + 4), dsdt.end());
}

struct EnabledCase {
  uint8_t port0, port1;
  uint8_t anyEnabled;
};

class AnyPortEnabledTest : public ThunderboltTest, public ::testing::WithParamInterface<EnabledCase> {};

// The flag needs a port whose Enabled is exactly 1, while the per-port bytes carry the HOB value
// unchanged. With {2, 0} the flag is 0 although Port0Active reads 2; with {7, 1} port 1 alone sets
// it.
TEST_P(AnyPortEnabledTest, SetWhenEitherPortIsEnabledWithOne) {
  hob.Data.Port[0].Enabled = GetParam().port0;
  hob.Data.Port[1].Enabled = GetParam().port1;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Nvs()->AnyPortEnabled, GetParam().anyEnabled);
  EXPECT_EQ(Nvs()->Port0Active, GetParam().port0);
  EXPECT_EQ(Nvs()->Port1Active, GetParam().port1);
}

INSTANTIATE_TEST_SUITE_P(Ports, AnyPortEnabledTest,
                         ::testing::Values(EnabledCase{1, 1, 1}, EnabledCase{1, 0, 1}, EnabledCase{0, 1, 1},
                                           EnabledCase{0, 0, 0}, EnabledCase{2, 0, 0}, EnabledCase{7, 1, 1},
                                           EnabledCase{0, 3, 0}));

// Offsets 0x3C and 0x3D are in the list because even bit 15 of that word, which is set whenever
// the policy is there, must be missing. Bytes 0x07 and 0x45 do not depend on the policy and keep
// their values.
TEST_F(ThunderboltTest, NoPolicyLeavesOptionBytesZero) {
  installPolicy = false;
  for (size_t b : kOptionSetupBytes) setup.Set(b, 0xFF);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const std::vector<uint8_t> nvs = NvsBytes();
  for (size_t at : {0x01, 0x02, 0x03, 0x04, 0x32, 0x33, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3F, 0x40,
                    0x41, 0x42})
    EXPECT_EQ(nvs.at(at), 0) << at;
  EXPECT_EQ(nvs.at(0x07), 1);
  EXPECT_EQ(nvs.at(0x45), 0x5A);
}

}  // namespace
}  // namespace tbtest

// End of DXE: the DSDT patches through AcpiTableDxe, the byte scans behind them, and the probe of
// the controllers with the bus numbers it lends.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tests/thunderbolt/ThunderboltHarness.h"

namespace tbtest {
namespace {

std::vector<uint8_t> Bytes(const char *text) { return {text, text + std::strlen(text)}; }

size_t Find(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? SIZE_MAX : size_t(it - hay.begin());
}

uint32_t Le32(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST_F(ThunderboltTest, EndOfDxePatchesAreaAddressLengthAndMethodNames) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Nvs()->EndOfDxeMark, 0);
  EndOfDxe();
  const std::vector<uint8_t> dsdt = Dsdt();
  const size_t tnvb = Find(dsdt, {0x08, 'T', 'N', 'V', 'B', 0x0C});
  ASSERT_NE(tnvb, SIZE_MAX);
  EXPECT_EQ(Le32(dsdt, tnvb + 6), uint32_t(tb::mNvsAreaProtocol.Area));
  const size_t tnvl = Find(dsdt, {0x08, 'T', 'N', 'V', 'L', 0x0B});
  ASSERT_NE(tnvl, SIZE_MAX);
  EXPECT_EQ(dsdt[tnvl + 6] | dsdt[tnvl + 7] << 8, 0x46);
  EXPECT_EQ(Find(dsdt, Bytes("ATBT")), SIZE_MAX);
  EXPECT_EQ(Find(dsdt, Bytes("BTBT")), SIZE_MAX);
  EXPECT_NE(Find(dsdt, Bytes("TBT0")), SIZE_MAX);
  EXPECT_NE(Find(dsdt, Bytes("TBT1")), SIZE_MAX);
  EXPECT_EQ(Nvs()->EndOfDxeMark, 3);
  EXPECT_EQ(DsdtCount(), 1u);
  uint8_t sum = 0;
  for (uint8_t b : dsdt) sum = uint8_t(sum + b);
  EXPECT_EQ(sum, 0);
  // Four replacements, each through uninstall and install.
  EXPECT_EQ(emu_->Trace().Count("acpi-table-driver-none"), 0u);
}

struct RenameCase {
  const char *name;
  uint8_t enabled0, rename0, enabled1, rename1, inhibit;
  bool atbtRenamed, btbtRenamed;
};

class RenameRulesTest : public ThunderboltTest, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(RenameRulesTest, MethodRenamedOnlyForEnabledPortAskingForItUnlessInhibited) {
  const RenameCase &c = GetParam();
  hob.Data.Port[0].Enabled = c.enabled0;
  hob.Data.Port[0].RenameMethod = c.rename0;
  hob.Data.Port[1].Enabled = c.enabled1;
  hob.Data.Port[1].RenameMethod = c.rename1;
  hob.Data.Port1RenameInhibit = c.inhibit;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  const std::vector<uint8_t> dsdt = Dsdt();
  EXPECT_EQ(Find(dsdt, Bytes("TBT0")) != SIZE_MAX, c.atbtRenamed);
  EXPECT_EQ(Find(dsdt, Bytes("ATBT")) == SIZE_MAX, c.atbtRenamed);
  EXPECT_EQ(Find(dsdt, Bytes("TBT1")) != SIZE_MAX, c.btbtRenamed);
  EXPECT_EQ(Find(dsdt, Bytes("BTBT")) == SIZE_MAX, c.btbtRenamed);
}

INSTANTIATE_TEST_SUITE_P(Rules, RenameRulesTest,
                         ::testing::Values(RenameCase{"Both", 1, 1, 1, 1, 0, true, true},
                                           RenameCase{"Port1Inhibited", 1, 1, 1, 1, 1, true, false},
                                           RenameCase{"Port1InhibitedAnyValue", 1, 1, 1, 1, 0x80, true, false},
                                           RenameCase{"Port0NotAsking", 1, 2, 1, 1, 0, false, true},
                                           RenameCase{"Port0Disabled", 2, 1, 1, 1, 0, false, true},
                                           RenameCase{"Port1NotAsking", 1, 1, 1, 0, 0, true, false},
                                           RenameCase{"Port1Disabled", 1, 1, 0, 1, 0, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// AML bodies: Name(TNVB, ...) as a Word; a reference to TNVB before its Name; a method with a
// 2-byte package length; one with a 3-byte package length.
TEST_F(ThunderboltTest, WordTnvbIsNotPatchedAndTheRestGoesOn) {
  std::vector<uint8_t> body = {0x08, 'T', 'N', 'V', 'B', 0x0B, 0x34, 0x12, 0x08, 'T', 'N', 'V', 'L', 0x0B, 0, 0,
                               0x14, 0x06, 'A', 'T', 'B', 'T', 0x00};
  dsdt = MakeDsdt(body);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const uint32_t address = 1;
  EXPECT_EQ(tb::UpdateAmlNameInteger(emu::Name4("TNVB"), &address, 4), EFI_BAD_BUFFER_SIZE);
  EndOfDxe();
  const std::vector<uint8_t> table = Dsdt();
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + 36, table.begin() + 44), std::vector<uint8_t>(body.begin(), body.begin() + 8));
  EXPECT_EQ(table[36 + 14], 0x46);
  EXPECT_NE(Find(table, Bytes("TBT0")), SIZE_MAX);
}

TEST_F(ThunderboltTest, DwordTnvlIsNotPatchedAsAWord) {
  const std::vector<uint8_t> body = {0x08, 'T', 'N', 'V', 'L', 0x0C, 0x55, 0xAA, 0x00, 0x00};
  dsdt = MakeDsdt(body);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const uint16_t length = 0x46;
  EXPECT_EQ(tb::UpdateAmlNameInteger(emu::Name4("TNVL"), &length, 2), EFI_BAD_BUFFER_SIZE);
  const std::vector<uint8_t> table = Dsdt();
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + 36, table.end()), body);
}

TEST_F(ThunderboltTest, MissingDsdtOrProtocolsLeaveEverythingElseDone) {
  installAcpi = false;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  EXPECT_EQ(Nvs()->EndOfDxeMark, 3);
  const uint32_t v = 0;
  EXPECT_EQ(tb::UpdateAmlNameInteger(emu::Name4("TNVB"), &v, 4), EFI_NOT_READY);
  EXPECT_EQ(tb::RenameAmlMethod(emu::Name4("ATBT"), reinterpret_cast<const uint8_t *>("XXXX")), EFI_NOT_READY);
}

TEST_F(ThunderboltTest, NoDsdtInstalledGivesNotFound) {
  dsdt = std::vector<uint8_t>{};
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const uint32_t v = 0;
  EXPECT_EQ(tb::UpdateAmlNameInteger(emu::Name4("TNVB"), &v, 4), EFI_NOT_FOUND);
  EndOfDxe();
  EXPECT_EQ(DsdtCount(), 0u);
}

struct ScanCase {
  const char *name;
  std::vector<uint8_t> body;
  bool method;
  size_t expected;  // offset in the body, SIZE_MAX: none
};

class AmlScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(AmlScanTest, FindsOnlyWellFormedPatternsInsideTheTable) {
  const ScanCase &c = GetParam();
  const uint32_t name = c.method ? emu::Name4("ATBT") : emu::Name4("TNVB");
  const size_t found = c.method ? tb::FindAmlMethod(c.body.data(), c.body.size(), name)
                                : tb::FindAmlNameInteger(c.body.data(), c.body.size(), name);
  EXPECT_EQ(found, c.expected == SIZE_MAX ? c.body.size() : c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, AmlScanTest,
    ::testing::Values(
        ScanCase{"NameAtStart", {0x08, 'T', 'N', 'V', 'B', 0x0C, 0, 0, 0, 0}, false, 1},
        ScanCase{"NameAtVeryEnd", {0x00, 0x08, 'T', 'N', 'V', 'B'}, false, 2},
        ScanCase{"NameCutByEnd", {0x00, 0x08, 'T', 'N', 'V'}, false, SIZE_MAX},
        ScanCase{"NoOpcodeAtStart", {'T', 'N', 'V', 'B', 0x08, 'T', 'N', 'V', 'B'}, false, 5},
        ScanCase{"ReferenceBeforeName", {0x70, 'T', 'N', 'V', 'B', 0x60, 0x08, 'T', 'N', 'V', 'B', 0x0C}, false, 7},
        ScanCase{"FirstOfTwo", {0x08, 'T', 'N', 'V', 'B', 0x0B, 1, 2, 0x08, 'T', 'N', 'V', 'B', 0x0C}, false, 1},
        ScanCase{"OneBytePackageLength", {0x14, 0x07, 'A', 'T', 'B', 'T', 0x00}, true, 2},
        ScanCase{"TwoBytePackageLength", {0x14, 0x45, 0x01, 'A', 'T', 'B', 'T', 0x00}, true, 3},
        ScanCase{"ThreeBytePackageLength", {0x14, 0x86, 0x00, 0x01, 'A', 'T', 'B', 'T'}, true, SIZE_MAX},
        ScanCase{"MethodAtEnd", {0x14, 0x05, 'A', 'T', 'B', 'T'}, true, 2},
        ScanCase{"NameTooEarlyForMethod", {0x14, 'A', 'T', 'B', 'T'}, true, SIZE_MAX},
        ScanCase{"NotAMethod", {0x08, 0x05, 'A', 'T', 'B', 'T'}, true, SIZE_MAX},
        ScanCase{"FirstMethodOfTwo", {0x14, 0x05, 'A', 'T', 'B', 'T', 0x14, 0x05, 'A', 'T', 'B', 'T'}, true, 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ThunderboltTest, RenameChangesOnlyTheFirstMatch) {
  dsdt = MakeDsdt({0x14, 0x45, 0x00, 'A', 'T', 'B', 'T', 0x00, 0x14, 0x05, 'A', 'T', 'B', 'T', 0x00});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(tb::RenameAmlMethod(emu::Name4("ATBT"), reinterpret_cast<const uint8_t *>("NEW0")), EFI_SUCCESS);
  const std::vector<uint8_t> table = Dsdt();
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + 36, table.end()),
            (std::vector<uint8_t>{0x14, 0x45, 0x00, 'N', 'E', 'W', '0', 0x00, 0x14, 0x05, 'A', 'T', 'B', 'T', 0x00}));
}

TEST_F(ThunderboltTest, ThreeBytePackageLengthMethodIsNotFound) {
  dsdt = MakeDsdt({0x14, 0x86, 0x00, 0x01, 'A', 'T', 'B', 'T', 0x00});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(tb::RenameAmlMethod(emu::Name4("ATBT"), reinterpret_cast<const uint8_t *>("NEW0")), EFI_NOT_FOUND);
}

TEST_F(ThunderboltTest, IntegerAtTableEndIsNotWrittenPastIt) {
  // Name(TNVB) with its prefix as the last byte: the four data bytes would lie outside.
  dsdt = MakeDsdt({0x00, 0x08, 'T', 'N', 'V', 'B', 0x0C});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const uint32_t v = 0x12345678;
  EXPECT_EQ(tb::UpdateAmlNameInteger(emu::Name4("TNVB"), &v, 4), EFI_BAD_BUFFER_SIZE);
  dsdt = MakeDsdt({0x00, 0x08, 'T', 'N', 'V', 'B'});
}

TEST_F(ThunderboltTest, FailedInstallOfPatchedDsdtPutsTheOldOneBack) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const std::vector<uint8_t> before = Dsdt();
  // The next page allocation is AcpiTableDxe's copy of the patched table.
  emu_->FailNthAllocation(1, emu::AllocationKind::Pages);
  const uint32_t v = 0x12345678;
  EXPECT_EQ(tb::UpdateAmlNameInteger(emu::Name4("TNVB"), &v, 4), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(emu_->AllocationFaultHit());
  EXPECT_EQ(DsdtCount(), 1u);
  EXPECT_EQ(Dsdt(), before);
}

struct BusCase {
  const char *name;
  uint8_t secondary, subordinate;
  uint8_t probedBus;
  bool lent;
};

class ProbeBusTest : public ThunderboltTest, public ::testing::WithParamInterface<BusCase> {};

TEST_P(ProbeBusTest, ProbeLendsF0ForUnassignedBusesAndWritesOldValuesBack) {
  const BusCase &c = GetParam();
  ports[0].secondary = c.secondary;
  ports[0].subordinate = c.subordinate;
  hob.Data.Port[1].Enabled = 0;
  setup.Set(emu::setup::SecurityLevel, 0);  // no controller command at entry
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Nvs()->Port0Active = 0x77;
  emu_->Trace().Clear();
  EndOfDxe();
  EXPECT_EQ(Nvs()->Port0Active, 1);
  const auto where = *RootPortOf(0);
  emu::PciDevice &rp = *bus_->Pci().Find(where);
  EXPECT_EQ(rp.Get(0x19, 1), c.secondary);
  EXPECT_EQ(rp.Get(0x1A, 1), c.subordinate);
  const auto changes = TraceOf("pci");
  if (c.lent) {
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_NE(changes[1].find("-> 0xF0/0xF0"), std::string::npos) << changes[1];
    char restored[32];
    std::snprintf(restored, sizeof restored, "-> 0x%02X/0x%02X", c.secondary, c.subordinate);
    EXPECT_NE(changes[3].find(restored), std::string::npos) << changes[3];
  } else {
    EXPECT_TRUE(changes.empty());
  }
  EXPECT_EQ(controllers_[0]->Device()->Get(0x02, 2), 0x15E7);
  (void)c.probedBus;
}

INSTANTIATE_TEST_SUITE_P(Buses, ProbeBusTest,
                         ::testing::Values(BusCase{"Zero", 0x00, 0x00, 0xF0, true}, BusCase{"FF", 0xFF, 0xFF, 0xF0, true},
                                           BusCase{"ZeroWithSubordinate", 0x00, 0x07, 0xF0, true},
                                           BusCase{"Five", 0x05, 0x05, 0x05, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ProbeIdCase {
  uint16_t deviceId;
  bool controller;
  uint8_t active;
};

class ProbeIdTest : public ThunderboltTest, public ::testing::WithParamInterface<ProbeIdCase> {};

TEST_P(ProbeIdTest, PortActiveOnlyForSupportedControllerIds) {
  ports[0].controller = GetParam().controller;
  ports[0].controllerConfig.deviceId = GetParam().deviceId;
  ports[1].processorBit4 = false;  // port 1's link is up already: no command runs its sequence here
  setup.Set(emu::setup::SecurityLevel, 0);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  EXPECT_EQ(Nvs()->Port0Active, GetParam().active);
  EXPECT_EQ(Nvs()->Port1Active, 1);
}

// A processor root port whose link is down until the command's enabling sequence: with no
// command (Setup already holds the HOB's level) the probe finds nothing behind it.
TEST_F(ThunderboltTest, ProbeBehindAProcessorPortWhoseLinkNoCommandBroughtUpFindsNothing) {
  setup.Set(emu::setup::SecurityLevel, 0);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  EXPECT_EQ(Nvs()->Port0Active, 1);
  EXPECT_EQ(Nvs()->Port1Active, 0);
  EXPECT_TRUE(chipset_->RootPortWrites().empty());
}

INSTANTIATE_TEST_SUITE_P(Ids, ProbeIdTest,
                         ::testing::Values(ProbeIdCase{0x1576, true, 1}, ProbeIdCase{0x1578, true, 1},
                                           ProbeIdCase{0x15C0, true, 1}, ProbeIdCase{0x15D3, true, 1},
                                           ProbeIdCase{0x15DA, true, 1}, ProbeIdCase{0x15E7, true, 1},
                                           ProbeIdCase{0x15EA, true, 1}, ProbeIdCase{0x15E8, true, 0},
                                           ProbeIdCase{0x1575, true, 0}, ProbeIdCase{0xFFFF, false, 0}));

TEST_F(ThunderboltTest, WithoutProbeTheActiveBytesKeepTheHobValues) {
  setup.Set(emu::setup::ProbeEnable, 0);
  hob.Data.Port[0].Enabled = 1;
  ports[0].controllerConfig.deviceId = 0x1234;  // a probe would clear it
  setup.Set(emu::setup::SecurityLevel, 0);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  EXPECT_EQ(Nvs()->Port0Active, 1);
  EXPECT_EQ(Nvs()->Port1Active, 1);
  EXPECT_TRUE(TraceOf("pci").empty());
}

struct DevFuncCase {
  uint16_t lpcDeviceId;
  uint8_t type;
  UINTN index;
  EFI_STATUS status;
  UINTN device, function;
};

class RootPortDevFuncTest : public ThunderboltTest, public ::testing::WithParamInterface<DevFuncCase> {};

TEST_P(RootPortDevFuncTest, MapsTypeAndIndexToDeviceAndFunction) {
  const DevFuncCase &c = GetParam();
  chipsetConfig.lpcDeviceId = c.lpcDeviceId;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  chipset_->SetPrivateRegister(0x80, 0, 0x3210);
  chipset_->SetPrivateRegister(0x83, 0, 0x7654);
  chipset_->SetPrivateRegister(0x85, 0, 0x5555);
  UINTN device = 0xEE, function = 0xEE;
  EXPECT_EQ(tb::GetRootPortDevFunc(c.type, c.index, &device, &function), c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(device, c.device);
    EXPECT_EQ(function, c.function);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, RootPortDevFuncTest,
    ::testing::Values(DevFuncCase{0xA304, 2, 0, EFI_SUCCESS, 1, 0}, DevFuncCase{0xA304, 2, 2, EFI_SUCCESS, 1, 2},
                      DevFuncCase{0xA304, 2, 3, EFI_INVALID_PARAMETER, 0, 0},
                      DevFuncCase{0xA304, 2, UINTN(-1), EFI_INVALID_PARAMETER, 0, 0},
                      DevFuncCase{0xA304, 1, UINTN(-1), EFI_INVALID_PARAMETER, 0, 0},
                      DevFuncCase{0xA304, 1, 3, EFI_SUCCESS, 0x1C, 3}, DevFuncCase{0xA304, 1, 14, EFI_SUCCESS, 0x1D, 6},
                      DevFuncCase{0xA304, 1, 23, EFI_SUCCESS, 0x1B, 5}, DevFuncCase{0xA304, 1, 24, EFI_INVALID_PARAMETER, 0, 0},
                      DevFuncCase{0x9D84, 1, 15, EFI_SUCCESS, 0x1D, 7}, DevFuncCase{0x9D84, 1, 16, EFI_INVALID_PARAMETER, 0, 0},
                      DevFuncCase{0xA304, 0, 0, EFI_INVALID_PARAMETER, 0, 0},
                      DevFuncCase{0xA304, 3, 0, EFI_INVALID_PARAMETER, 0, 0}));

TEST_F(ThunderboltTest, RootPortNumberZeroIsNeverProbedOrCommanded) {
  hob.Data.Port[0].RootPortNumber = 0;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EndOfDxe();
  EXPECT_EQ(Nvs()->Port0Active, 1);  // keeps the Enabled value
  EXPECT_EQ(controllers_[1]->Commands(), 3u);
}

}  // namespace
}  // namespace tbtest

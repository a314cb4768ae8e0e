/*
 * Builds an emulated platform around the Thunderbolt driver, runs the driver's entry in it and
 * gives tests a view of what it left behind. The constructor only fills plain members with a
 * default platform; a test changes them and then calls Start(), which turns them into devices,
 * protocols, HOBs and variables before the driver runs. Changes made to those members later do not
 * reach what was already built. The readers at the end fetch tables, the NVS area, variables and
 * trace lines from the live emulator, so they need a prior Start(). TearDown() takes everything
 * apart in dependency order.
 */
#include "tests/thunderbolt/ThunderboltHarness.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "IndustryStandard/Acpi.h"
#include "kit/Module.h"
// A macro affects only the text after it, so this has to stay above the include of
// PlatformSupport.h.
#define PLATFORM_SUPPORT_NAMESPACE ThunderboltPlatformDxe
#include "platform-support/PlatformSupport.h"
#include "tests/acpi-table/AcpiDriverHarness.h"

namespace tbtest {

// A missing or short file marks the test as failed but does not stop it. The bytes are returned as
// they are, and Start() installs no table if there are none.
std::vector<uint8_t> FixtureDsdt() {
  std::ifstream in(DXE_BINARY_DIR "/fixtures/acpi/Dsdt.aml", std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) ADD_FAILURE() << "fixture DSDT missing";
  return bytes;
}

std::vector<uint8_t> MakeDsdt(const std::vector<uint8_t> &body) {
  EFI_ACPI_DESCRIPTION_HEADER header{};
  std::memcpy(&header.Signature, "DSDT", 4);
  header.Length = UINT32(sizeof header + body.size());
  header.Revision = 2;
  std::memcpy(header.OemId, "TBTEST", 6);
  std::vector<uint8_t> table(sizeof header);
  std::memcpy(table.data(), &header, sizeof header);
  table.insert(table.end(), body.begin(), body.end());
  uint8_t sum = 0;
  for (uint8_t b : table) sum = uint8_t(sum + b);
  // Byte 9 of an ACPI header is the checksum. It is still 0 while the bytes are summed, so storing
  // the negated sum makes the whole table add up to 0 modulo 256: a sum of 0xF3 gives 0x0D.
  table[9] = uint8_t(0 - sum);
  return table;
}

ThunderboltTest::ThunderboltTest() {
  // The default platform: port 0 behind chipset root port 1 (0:1C.0, no bus yet), port 1 behind
  // processor root port 1 (0:1.0, bus 5); HOB level 0, controllers at level 1, Setup at 2.
  THUNDERBOLT_INFO_HOB &h = hob.Data;
  h.KeepForcePower = 0;
  h.ForcePowerDelay = 20;
  h.Port1RenameInhibit = 0;
  h.SecurityLevel = 0;
  THUNDERBOLT_PORT_INFO &p0 = h.Port[0];
  p0.Enabled = 1;
  p0.RootPortType = THUNDERBOLT_ROOT_PORT_TYPE_CHIPSET;
  p0.RootPortNumber = 1;
  p0.ForcePowerPad = kPort0Pad;
  p0.ForcePowerActiveLevel = 1;
  p0.AslData1 = 0x11223344;
  p0.MethodName = emu::Name4("TBT0");
  p0.RenameMethod = 1;
  p0.AslData2 = 0x55667788;
  p0.AslData3 = 0x99;
  THUNDERBOLT_PORT_INFO &p1 = h.Port[1];
  p1.Enabled = 1;
  p1.RootPortType = THUNDERBOLT_ROOT_PORT_TYPE_PROCESSOR;
  p1.RootPortNumber = 1;
  p1.ForcePowerPad = kPort1Pad;
  p1.ForcePowerActiveLevel = 1;
  p1.AslData1 = 0xA1A2A3A4;
  p1.MethodName = emu::Name4("TBT1");
  p1.RenameMethod = 1;
  p1.AslData2 = 0xB1B2B3B4;
  p1.AslData3 = 0xC1;
  ports[1].secondary = 5;
  ports[1].subordinate = 5;
  for (PortSetup &p : ports) p.controllerConfig.securityLevel = 1;

  setup.Set(emu::setup::SecurityLevel, 2);
  setup.Set(emu::setup::BootCheckNonZero, 1);
  for (size_t b : {emu::setup::ProbeEnable, emu::setup::ProbeCondition1, emu::setup::ProbeCondition2,
                   emu::setup::ProbeCondition3, emu::setup::ProbeCondition4})
    setup.Set(b, 1);
  saSetup.Set(emu::sasetup::DowngradeArm, 1);
}

// Users go before what they use: a controller's power condition holds a raw pointer to the
// chipset, the chipset refers to the bus, and most objects refer to the emulator, which therefore
// goes last. Resetting an empty pointer does nothing, so this also works if Start() never ran.
void ThunderboltTest::TearDown() {
  for (auto &c : controllers_) c.reset();
  policy_.reset();
  tpm_.reset();
  pcd_.reset();
  chipset_.reset();
  bus_.reset();
  emu_.reset();
}

// Returns no address for a type or number outside the known ranges, and Start() then builds
// nothing for that port. Processor ports 1 to 3 map to functions 0 to 2 of device 1.
std::optional<emu::PciAddress> ThunderboltTest::RootPortOf(int port) const {
  const THUNDERBOLT_PORT_INFO &p = hob.Data.Port[port];
  if (p.RootPortType == THUNDERBOLT_ROOT_PORT_TYPE_PROCESSOR && p.RootPortNumber >= 1 && p.RootPortNumber <= 3)
    return emu::PciAddress{0, 1, uint8_t(p.RootPortNumber - 1)};
  if (p.RootPortType == THUNDERBOLT_ROOT_PORT_TYPE_CHIPSET && p.RootPortNumber >= 1 && p.RootPortNumber <= 24) {
    const unsigned index = p.RootPortNumber - 1;
    // One entry for each group of four chipset root ports: number 9 has index 8, and 8 / 4 = 2
    // selects device 0x1D. The function comes from the port's own setting and not from the number,
    // so a test can choose it freely.
    static constexpr uint8_t kDevices[6] = {0x1C, 0x1C, 0x1D, 0x1D, 0x1B, 0x1B};
    return emu::PciAddress{0, kDevices[index / 4], ports[port].function};
  }
  return std::nullopt;
}

// The order matters: the environment, from hardware and PCDs to tables, HOBs and variables, must
// be complete before the driver entry, which looks for it at once. The result is the status of
// that entry; setup failures are reported as test failures instead.
EFI_STATUS ThunderboltTest::Start() {
  emu_ = std::make_unique<emu::Emulator>();
  bus_ = std::make_unique<emu::Bus>();
  chipset_ = std::make_unique<emu::Chipset>(*emu_, *bus_, chipsetConfig);
  pcd_ = std::make_unique<emu::PcdDatabase>(*emu_);
  acpitest::FillAcpiPcds(*pcd_);
  if (pcdNvsOption) pcd_->Set8(PCD_THUNDERBOLT_NVS_OPTION, *pcdNvsOption);
  EXPECT_EQ(pcd_->Install(), EFI_SUCCESS);
  tpm_ = std::make_unique<emu::Tpm>(*emu_);
  if (installTcg2) tpm_->InstallTcg2();
  if (installTcg) tpm_->InstallTcg();

  for (int i = 0; i < 2; ++i) {
    const THUNDERBOLT_PORT_INFO &p = hob.Data.Port[i];
    const PortSetup &ps = ports[i];
    auto where = RootPortOf(i);
    if (!where || !ps.rootPort) continue;
    // If both ports name the same root port, the first one creates it. The second is skipped
    // entirely, so its controller is not built and its pointer stays null.
    if (chipset_->BusBehind(*where).has_value() || bus_->Pci().Find(*where)) continue;  // shared by both ports
    if (p.RootPortType == THUNDERBOLT_ROOT_PORT_TYPE_PROCESSOR)
      chipset_->AddProcessorRootPort(where->function, ps.processorBit4, ps.linkBusyReads, ps.secondary, ps.subordinate);
    else
      chipset_->AddChipsetRootPort(p.RootPortNumber - 1, ps.function, ps.secondary, ps.subordinate);
    if (!ps.controller) continue;
    emu::ThunderboltControllerConfig config = ps.controllerConfig;
    if (ps.needsForcePower) {
      const UINT32 pad = p.ForcePowerPad;
      const bool level = p.ForcePowerActiveLevel == 1;
      emu::Chipset *chipset = chipset_.get();
      // The pad is read again at each query, so the controller comes and goes with force power.
      // The pad number and level are captured by value and stay as they were at Start().
      config.powered = [chipset, pad, level] { return chipset->PadLevel(pad) == level; };
    }
    controllers_[i] = std::make_unique<emu::ThunderboltController>(*emu_, "port " + std::to_string(i), config);
    chipset_->AttachBehind(*where, controllers_[i]->Device());
  }

  if (installPolicy) {
    policy_ = std::make_unique<emu::ThunderboltPolicyBlock>(*emu_);
    policy_->Block().OptionBits = initialOptionBits;
    EXPECT_EQ(policy_->Install(), EFI_SUCCESS);
  }
  if (installAcpi) {
    EXPECT_EQ(acpitest::StartAcpiTableDxe(*emu_), EFI_SUCCESS);
    emu_->LocateProtocol(&acpitest::kAcpiTableGuid, nullptr, reinterpret_cast<VOID **>(&acpiTable_));
    emu_->LocateProtocol(&acpitest::kAcpiSdtGuid, nullptr, reinterpret_cast<VOID **>(&acpiSdt_));
    // An unset dsdt means the fixture table; one that is set but empty means that no DSDT is
    // installed at all.
    std::vector<uint8_t> table = dsdt ? *dsdt : FixtureDsdt();
    if (!table.empty()) {
      UINTN key = 0;
      EXPECT_EQ(acpiTable_->InstallAcpiTable(acpiTable_, table.data(), table.size(), &key), EFI_SUCCESS);
    }
  }

  emu::HobBuilder hobs;
  if (installHob) hobs.AddGuid(gThunderboltInfoHobGuid, hob.Bytes(hobSize));
  emu_->InstallHobList(hobs);
  if (installSetup) emu_->PutVariable(SETUP_VARIABLE_NAME, kSetupGuid, setupAttributes, setup.Bytes());
  if (installSaSetup) emu_->PutVariable(SA_SETUP_VARIABLE_NAME, kSaSetupGuid, kNvBsRt, saSetup.Bytes());

  // The last step before the driver, so failures injected here hit the driver and not the setup
  // above.
  if (beforeDriver) beforeDriver(*emu_);
  return emu_->StartHostDriverCall(
      u"ThunderboltPlatformDxe",
      [](EFI_HANDLE handle, EFI_SYSTEM_TABLE *st) {
        // The driver is linked into the test program, so its globals outlive a test. They are
        // reset here to let each entry begin as if freshly loaded.
        tb::ResetThunderboltState();
        tb::ResetChipsetVariantCache();
        return tb::RunDriverEntry(tb::DriverEntry, handle, st);
      },
      &image_);
}

// Walks the table indexes until the protocol reports an error and returns a copy of the first
// DSDT. The result is empty if there is no SDT protocol or no DSDT. A copy taken before an event
// does not show later patches, so call this again afterwards.
std::vector<uint8_t> ThunderboltTest::Dsdt() const {
  if (!acpiSdt_) return {};
  for (UINTN i = 0;; ++i) {
    EFI_ACPI_SDT_HEADER *t = nullptr;
    EFI_ACPI_TABLE_VERSION v = 0;
    UINTN key = 0;
    if (acpiSdt_->GetAcpiTable(i, &t, &v, &key) != EFI_SUCCESS) return {};
    if (std::memcmp(&t->Signature, "DSDT", 4) == 0) {
      const auto *b = reinterpret_cast<const uint8_t *>(t);
      return {b, b + t->Length};
    }
  }
}

// Does not stop at the first match, so a second DSDT installed beside the original would be
// counted.
size_t ThunderboltTest::DsdtCount() const {
  size_t count = 0;
  if (!acpiSdt_) return 0;
  for (UINTN i = 0;; ++i) {
    EFI_ACPI_SDT_HEADER *t = nullptr;
    EFI_ACPI_TABLE_VERSION v = 0;
    UINTN key = 0;
    if (acpiSdt_->GetAcpiTable(i, &t, &v, &key) != EFI_SUCCESS) return count;
    count += std::memcmp(&t->Signature, "DSDT", 4) == 0;
  }
}

THUNDERBOLT_NVS_AREA *ThunderboltTest::Nvs() const {
  return reinterpret_cast<THUNDERBOLT_NVS_AREA *>(static_cast<uintptr_t>(tb::mNvsAreaProtocol.Area));
}

// Copies the area, or gives an empty vector if the driver has no page, since an Area of 0 makes
// Nvs() null.
std::vector<uint8_t> ThunderboltTest::NvsBytes() const {
  const auto *b = reinterpret_cast<const uint8_t *>(Nvs());
  return b ? std::vector<uint8_t>(b, b + sizeof(THUNDERBOLT_NVS_AREA)) : std::vector<uint8_t>{};
}

// Reads the variable from the emulator's store, so it shows what the driver wrote; the setup
// member keeps only the input.
std::vector<uint8_t> ThunderboltTest::StoredSetup() const {
  auto v = emu_->FindVariable(SETUP_VARIABLE_NAME, kSetupGuid);
  return v ? v->Data : std::vector<uint8_t>{};
}

std::vector<std::string> ThunderboltTest::TraceOf(std::string_view kind, std::string_view needle) const {
  std::vector<std::string> out;
  for (const auto &e : emu_->Trace().Find(kind, needle)) out.push_back(e.Text);
  return out;
}

}  // namespace tbtest

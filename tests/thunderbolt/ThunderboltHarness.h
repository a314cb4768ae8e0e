// An emulated platform for ThunderboltPlatformDxe (host flavour): chipset with root ports and
// controllers behind them, PCD database, AcpiTableDxe with the fixture DSDT, TPM protocols, the
// policy block, the HOB and the Setup/SaSetup variables. Tests change the knobs, then Start().
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Protocol/AcpiSdt.h"
#include "Protocol/AcpiTable.h"
#include "emulator/bus/Bus.h"
#include "emulator/components/chipset/Chipset.h"
#include "emulator/components/pcd/PcdDatabase.h"
#include "emulator/components/thunderbolt/ThunderboltController.h"
#include "emulator/components/thunderbolt/ThunderboltPlatform.h"
#include "emulator/components/tpm/Tpm.h"
#include "emulator/core/Emulator.h"
#include "kit/Module.h"
#include "thunderbolt/Thunderbolt.h"

// The driver's own copy of the kit (RunDriverEntry, ModuleSetup).
KIT_DRIVER_MODULE(ThunderboltPlatformDxe)

namespace tbtest {

namespace tb = ThunderboltPlatformDxe;

inline constexpr UINT32 kNvBsRt = 0x7;
inline constexpr UINT32 kBsRt = 0x6;
inline constexpr EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
inline constexpr EFI_GUID kSaSetupGuid = SA_SETUP_VARIABLE_GUID;
inline constexpr EFI_GUID kGlobalGuid =
    EFI_GUID_VALUE(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);

// The DSDT fixture compiled by iasl.
std::vector<uint8_t> FixtureDsdt();
// A DSDT made of a header and the given AML body (checksum fixed).
std::vector<uint8_t> MakeDsdt(const std::vector<uint8_t> &body);

struct PortSetup {
  bool rootPort = true;         // the root port exists
  uint8_t secondary = 0, subordinate = 0;
  uint8_t function = 0;         // chipset root port function
  bool controller = true;       // a controller sits behind it
  emu::ThunderboltControllerConfig controllerConfig;
  bool needsForcePower = false;  // present only while its pad is at the active level
  bool processorBit4 = true;
  unsigned linkBusyReads = 0;
};

class ThunderboltTest : public ::testing::Test {
 protected:
  ThunderboltTest();
  void TearDown() override;

  // Builds the platform from the knobs and starts the driver; returns its status.
  EFI_STATUS Start();
  void EndOfDxe() { emu_->SignalEndOfDxe(); }
  // The boot-device check reads BootCurrent and the boot option from its TPL_NOTIFY callback, above
  // the TPL GetVariable allows: that one breach is accepted (as dxe-emu boot does), no other.
  void ReadyToBoot() {
    emu_->AcceptKnownBreach("GetVariable", "ThunderboltPlatformDxe", kBootCheckBreach);
    emu_->SignalReadyToBoot();
  }
  static constexpr const char *kBootCheckBreach = "the ready-to-boot check reads variables at TPL_NOTIFY";

  // The knobs.
  emu::ChipsetConfig chipsetConfig;
  emu::ThunderboltHob hob;
  size_t hobSize = sizeof(THUNDERBOLT_INFO_HOB);
  bool installHob = true;
  emu::SetupVariable setup;
  bool installSetup = true;
  UINT32 setupAttributes = kNvBsRt;
  emu::SetupVariable saSetup{emu::sasetup::kSize};
  bool installSaSetup = true;
  bool installPolicy = true;
  UINT32 initialOptionBits = 0;
  std::array<PortSetup, 2> ports;
  bool installAcpi = true;
  std::optional<std::vector<uint8_t>> dsdt;  // default: the fixture
  bool installTcg2 = true, installTcg = true;
  std::optional<uint8_t> pcdNvsOption = 0x5A;
  // Runs on the built platform just before the driver starts (fault injection and the like).
  std::function<void(emu::Emulator &)> beforeDriver;

  // The platform, once started.
  std::unique_ptr<emu::Emulator> emu_;
  std::unique_ptr<emu::Bus> bus_;
  std::unique_ptr<emu::Chipset> chipset_;
  std::unique_ptr<emu::PcdDatabase> pcd_;
  std::unique_ptr<emu::Tpm> tpm_;
  std::unique_ptr<emu::ThunderboltPolicyBlock> policy_;
  std::array<std::unique_ptr<emu::ThunderboltController>, 2> controllers_;
  EFI_ACPI_TABLE_PROTOCOL *acpiTable_ = nullptr;
  EFI_ACPI_SDT_PROTOCOL *acpiSdt_ = nullptr;
  EFI_HANDLE image_ = nullptr;

  // Where port i's root port is, from the HOB (nullopt when the HOB names none).
  std::optional<emu::PciAddress> RootPortOf(int port) const;
  // The installed DSDT bytes (empty when there is none) and how many DSDTs are installed.
  std::vector<uint8_t> Dsdt() const;
  size_t DsdtCount() const;
  // The NVS area (NULL before it exists) and its bytes.
  THUNDERBOLT_NVS_AREA *Nvs() const;
  std::vector<uint8_t> NvsBytes() const;
  std::vector<uint8_t> StoredSetup() const;
  // Trace texts of one kind, in order.
  std::vector<std::string> TraceOf(std::string_view kind, std::string_view needle = {}) const;
};

// Chipset pads the default ports drive (variant 1).
inline constexpr UINT32 kPort0Pad = (3u << 24) | (2u << 16) | 5;
inline constexpr UINT32 kPort1Pad = (3u << 24) | (3u << 16) | 7;

}  // namespace tbtest

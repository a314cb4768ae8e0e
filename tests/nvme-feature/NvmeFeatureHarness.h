// A platform for NvmeFeatureDxe (host flavour): the PCD database with the slot and pad tokens, the
// Setup variable, the chipset models (LPC device, root-port function numbers, GPIO pads) and the
// NVMe bus model with controllers placed behind chosen root ports.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Guid/PlatformGuids.h"
#include "emulator/bus/Bus.h"
#include "emulator/components/chipset/Chipset.h"
#include "emulator/components/pcd/PcdDatabase.h"
#include "emulator/components/storage/NvmeController.h"
#include "emulator/core/Emulator.h"
#include "kit/Module.h"
#include "nvme-feature/NvmeFeature.h"

// The driver's own copy of the kit's module set-up.
KIT_DRIVER_MODULE(NvmeFeatureDxe)

namespace nftest {

// Root-port functions as the chipset reports them: the four ports of each controller at functions
// 0-3 (controllers 0, 2, 4) or 4-7 (controllers 1, 3, 5). So index 4 (PCD value 5, the slot) is
// 0:1C.4, index 8 is 0:1D.0, index 15 is 0:1D.7, index 16 is 0:1B.0 and index 23 is 0:1B.7.
inline constexpr UINT8 kSlotPcd = 5;
inline constexpr uint8_t kSlotDevice = 0x1C, kSlotFunction = 4;
inline constexpr uint8_t kOtherDevice = 0x1D, kOtherFunction = 0;

// What the pads saw after a run.
enum class Pad { None, OffHigh, OnHigh, OnLow, Other };
const char *PadName(Pad pad);
// The two pads (group 4, pads 3 and 4, of the running variant).
inline constexpr uint32_t kOffPadGroup = 4, kOffPadNumber = 3, kOnPadGroup = 4, kOnPadNumber = 4;

// How the drive departs from the platform's vendor drive (which saves and echoes the value set).
struct DriveKnobs {
  bool saveSupported = true;  // Identify ONCS bit 4
  bool echoSetValue = true;   // Set Features DW0 echoes CDW11; false: 0
};

struct SetupBytes {
  int enable = 1;      // NvmeVendorFeatureEnable; -1: no Setup variable
  uint8_t padLevel = 1;
  size_t size = SETUP_VARIABLE_SIZE;
};

class NvmeFeatureTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  EFI_STATUS Start();
  // A fresh platform whose LPC device announces chipset variant 1 or 2.
  void Build(int variant = 1);
  void PutSetup(const SetupBytes &setup);
  // A controller at (bus, ownDevice, ownFunction) behind the root port (device, function), with
  // feature 0xD8 = current.
  emu::NvmeController &AddDrive(uint8_t device, uint8_t function, uint32_t current, uint8_t bus = 1,
                                uint8_t ownDevice = 0, uint8_t ownFunction = 0,
                                const emu::NvmeFeatureAnswer &get = {}, const emu::NvmeFeatureAnswer &set = {},
                                const DriveKnobs &knobs = {});
  emu::NvmeController &AddSlotDrive(uint32_t current) { return AddDrive(kSlotDevice, kSlotFunction, current); }
  // Get and Set Features commands the controller received, as "get"/"set" in order.
  static std::vector<std::string> Exchanges(const emu::NvmeController &c);
  // The pads start at the opposite of what a run would write (off-pad low; on-pad low, or high
  // when Setup asks for low), so the outcome shows in their levels.
  void ArmPads(uint8_t padLevel);
  Pad PadOutcome() const;
  uint32_t OffPad() const { return chipset_->PadId(kOffPadGroup, kOffPadNumber); }
  uint32_t OnPad() const { return chipset_->PadId(kOnPadGroup, kOnPadNumber); }

  std::unique_ptr<emu::Emulator> emu_;
  std::unique_ptr<emu::Bus> bus_;
  std::unique_ptr<emu::Chipset> chipset_;
  std::unique_ptr<emu::PcdDatabase> pcd_;
  std::unique_ptr<emu::NvmeBus> nvme_;
  bool onPadStart_ = false;
};

}  // namespace nftest

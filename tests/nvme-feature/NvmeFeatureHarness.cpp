#include "tests/nvme-feature/NvmeFeatureHarness.h"

#include "IndustryStandard/Nvme.h"

namespace nftest {

const char *PadName(Pad pad) {
  switch (pad) {
    case Pad::None: return "no pad";
    case Pad::OffHigh: return "off-pad high";
    case Pad::OnHigh: return "on-pad high";
    case Pad::OnLow: return "on-pad low";
    case Pad::Other: return "both pads changed";
  }
  return "?";
}

void NvmeFeatureTest::SetUp() { Build(); }

// Releases in the reverse order of creation, because the later models were built from references
// to the earlier ones. Resetting an empty pointer does nothing, so the first Build can call this
// too.
void NvmeFeatureTest::TearDown() {
  nvme_.reset();
  pcd_.reset();
  chipset_.reset();
  bus_.reset();
  emu_.reset();
}

void NvmeFeatureTest::Build(int variant) {
  TearDown();
  emu_ = std::make_unique<emu::Emulator>();
  bus_ = std::make_unique<emu::Bus>();
  emu::ChipsetConfig config;
  // The LPC device id is what makes the platform one variant or the other; any argument but 2
  // gives variant 1.
  config.lpcDeviceId = variant == 2 ? 0x9D84 : 0xA304;
  chipset_ = std::make_unique<emu::Chipset>(*emu_, *bus_, config);
  // Each nibble is the function number of one port, lowest nibble first. Index 4 is the first port
  // of controller 1, whose 0x7654 gives function 4.
  for (uint8_t controller = 0; controller < 6; ++controller)
    chipset_->SetPrivateRegister(uint8_t(0x80 + controller), 0, controller % 2 ? 0x7654 : 0x3210);
  pcd_ = std::make_unique<emu::PcdDatabase>(*emu_);
  ASSERT_EQ(pcd_->Install(), EFI_SUCCESS);
  pcd_->Set8(NvmeFeatureDxe::kPcdNvmeSlotRootPort, kSlotPcd);
  // The pad ids are asked of the chipset, so it must exist by now.
  pcd_->Set32(NvmeFeatureDxe::kPcdNvmeFeatureOffPad, OffPad());
  pcd_->Set32(NvmeFeatureDxe::kPcdNvmeFeatureOnPad, OnPad());
  ArmPads(1);
  nvme_ = std::make_unique<emu::NvmeBus>(*emu_);
}

// Changes only bit 0 of each pad's configuration, the output level. Pad level 2 counts as high, so
// the on-pad starts at 0 just as for 1.
void NvmeFeatureTest::ArmPads(uint8_t padLevel) {
  onPadStart_ = padLevel == 0;
  chipset_->SetPadConfig(OffPad(), chipset_->PadConfig(OffPad()) & ~1u);
  chipset_->SetPadConfig(OnPad(), (chipset_->PadConfig(OnPad()) & ~1u) | (onPadStart_ ? 1u : 0u));
}

// The off-pad always starts low, so high means it was written. The both-changed case is tested
// first, as the later returns would report only one pad.
Pad NvmeFeatureTest::PadOutcome() const {
  const bool off = chipset_->PadLevel(OffPad()), on = chipset_->PadLevel(OnPad());
  if (off && on != onPadStart_) return Pad::Other;
  if (off) return Pad::OffHigh;
  if (on != onPadStart_) return on ? Pad::OnHigh : Pad::OnLow;
  return Pad::None;
}

EFI_STATUS NvmeFeatureTest::Start() {
  return emu_->StartHostDriverCall(u"NvmeFeatureDxe", [](EFI_HANDLE handle, EFI_SYSTEM_TABLE *st) {
    // The driver's state lives in this process and would otherwise carry over from the previous
    // case.
    NvmeFeatureDxe::ResetNvmeFeatureState();
    return NvmeFeatureDxe::RunDriverEntry(NvmeFeatureDxe::DriverEntry, handle, st);
  });
}

void NvmeFeatureTest::PutSetup(const SetupBytes &setup) {
  ArmPads(setup.padLevel);
  if (setup.enable < 0) return;
  // The bytes beside the two fields hold the opposite values, so that a neighbour read shows.
  std::vector<uint8_t> bytes(setup.size, 0);
  // Bytes past the chosen size are dropped, which lets a test make a variable too short to hold a
  // field.
  auto put = [&](size_t at, uint8_t value) {
    if (at < bytes.size()) bytes[at] = value;
  };
  const uint8_t enable = uint8_t(setup.enable);
  // Flipping bit 0 is enough, since the switch is judged by that bit: beside a 2 (off) stand two
  // 3s (on).
  put(NvmeFeatureDxe::kNvmeVendorFeatureEnableOffset - 1, enable ^ 1);
  put(NvmeFeatureDxe::kNvmeVendorFeatureEnableOffset, enable);
  put(NvmeFeatureDxe::kNvmeVendorFeatureEnableOffset + 1, enable ^ 1);
  put(NvmeFeatureDxe::kNvmeFeaturePadLevelOffset - 1, setup.padLevel ? 0 : 1);
  put(NvmeFeatureDxe::kNvmeFeaturePadLevelOffset, setup.padLevel);
  put(NvmeFeatureDxe::kNvmeFeaturePadLevelOffset + 1, setup.padLevel ? 0 : 1);
  emu_->PutVariable(SETUP_VARIABLE_NAME, gSetupVariableGuid,
                    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, bytes);
}

emu::NvmeController &NvmeFeatureTest::AddDrive(uint8_t device, uint8_t function, uint32_t current, uint8_t bus,
                                               uint8_t ownDevice, uint8_t ownFunction,
                                               const emu::NvmeFeatureAnswer &get, const emu::NvmeFeatureAnswer &set,
                                               const DriveKnobs &knobs) {
  emu::NvmeControllerConfig config;
  config.RootPortDevice = device;
  config.RootPortFunction = function;
  config.Bus = bus;
  config.PciDevice = ownDevice;
  config.PciFunction = ownFunction;
  config.Features[NvmeFeatureDxe::kNvmeVendorFeatureId] = current;
  config.GetFeatures = get;
  config.SetFeatures = set;
  config.SaveSupported = knobs.saveSupported;
  config.EchoSetFeaturesValue = knobs.echoSetValue;
  return nvme_->AddController(config);
}

std::vector<std::string> NvmeFeatureTest::Exchanges(const emu::NvmeController &c) {
  std::vector<std::string> out;
  for (const auto &r : c.Commands) {
    if (r.Opcode == NVME_ADMIN_GET_FEATURES_CMD) out.push_back("get");
    else if (r.Opcode == NVME_ADMIN_SET_FEATURES_CMD) out.push_back("set");
    else out.push_back("other");
  }
  return out;
}

}  // namespace nftest

#include "tests/platform-support/ChipsetFixture.h"

namespace pstest {
namespace {

struct RootPortCase {
  uint16_t lpcDeviceId;
  UINTN index;
  uint8_t function;  // programmed into the controller
  EFI_STATUS status;
  UINTN device;
};

class RootPortLocationTest : public ChipsetTest, public ::testing::WithParamInterface<RootPortCase> {};

TEST_P(RootPortLocationTest, DeviceFromControllerAndFunctionFromItsRegister) {
  const RootPortCase &c = GetParam();
  emu::ChipsetConfig config;
  config.lpcDeviceId = c.lpcDeviceId;
  Start(config);
  if (c.index < 24) {
    // Neighbouring ports of the same controller carry other functions.
    for (unsigned other = c.index / 4 * 4; other < c.index / 4 * 4 + 4; ++other)
      if (other != c.index) chipset_->AddChipsetRootPort(other, uint8_t(7 - other % 4));
    // The port is programmed for refused indexes below 24 too: index 16 on 0x9D84 exists in the
    // model, so its refusal comes from the variant's limit.
    chipset_->AddChipsetRootPort(unsigned(c.index), c.function);
  }
  UINTN device = 0xAA, function = 0xBB;
  ASSERT_EQ(ps::GetRootPortLocation(c.index, &device, &function), c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(device, c.device);
    EXPECT_EQ(function, c.function);
  } else {
    EXPECT_EQ(device, 0xAAu);
    EXPECT_EQ(function, 0xBBu);
  }
}

// Indexes 0 to 7 are on device 0x1C, 8 to 15 on 0x1D and 16 to 23 on 0x1B. The ID 0x9D84 stops at
// 16 ports; the unknown 0x1234 has the same limit of 24 as 0xA304.
INSTANTIATE_TEST_SUITE_P(
    Ports, RootPortLocationTest,
    ::testing::Values(RootPortCase{0xA304, 0, 0, EFI_SUCCESS, 0x1C}, RootPortCase{0xA304, 3, 2, EFI_SUCCESS, 0x1C},
                      RootPortCase{0xA304, 4, 4, EFI_SUCCESS, 0x1C}, RootPortCase{0xA304, 7, 1, EFI_SUCCESS, 0x1C},
                      RootPortCase{0xA304, 8, 5, EFI_SUCCESS, 0x1D}, RootPortCase{0xA304, 13, 6, EFI_SUCCESS, 0x1D},
                      RootPortCase{0xA304, 15, 3, EFI_SUCCESS, 0x1D}, RootPortCase{0xA304, 16, 0, EFI_SUCCESS, 0x1B},
                      RootPortCase{0xA304, 23, 7, EFI_SUCCESS, 0x1B}, RootPortCase{0xA304, 24, 0, EFI_INVALID_PARAMETER, 0},
                      RootPortCase{0x9D84, 15, 3, EFI_SUCCESS, 0x1D}, RootPortCase{0x9D84, 16, 0, EFI_INVALID_PARAMETER, 0},
                      RootPortCase{0x1234, 23, 2, EFI_SUCCESS, 0x1B}, RootPortCase{0x1234, 24, 0, EFI_INVALID_PARAMETER, 0}));

// The top bit of a nibble is dropped: 9 & 7 = 1, 0xC & 7 = 4 and 0xF & 7 = 7.
TEST_F(ChipsetTest, FunctionKeepsOnlyThreeBitsOfItsNibble) {
  chipset_->SetPrivateRegister(0x81, 0, 0x0000F0C9);  // nibbles of indexes 4-7: 9, C, 0, F
  UINTN device = 0, function = 0;
  ASSERT_EQ(ps::GetRootPortLocation(4, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(function, 1u);
  ASSERT_EQ(ps::GetRootPortLocation(5, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(function, 4u);
  ASSERT_EQ(ps::GetRootPortLocation(6, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(function, 0u);
  ASSERT_EQ(ps::GetRootPortLocation(7, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(function, 7u);
}

}  // namespace
}  // namespace pstest

namespace pstest {
namespace {

constexpr uint64_t kEcam = 0xE0000000;
uint64_t Config(unsigned bus, unsigned device, unsigned function, unsigned reg) {
  return kEcam + (uint64_t(bus) << 20) + (uint64_t(device) << 15) + (uint64_t(function) << 12) + reg;
}

// A processor root port whose link starts disabled: the controller behind it stays silent until
// each bit of the enabling sequence is as the sequence leaves it and the link has trained; a step
// left out keeps it silent.
struct LinkStep {
  uint32_t reg, clear, set;
};
constexpr LinkStep kLinkSequence[] = {{0xC20, 0x10, 0}, {0xC20, 0x20, 0}, {0xC38, 0x08, 0}, {0xB0, 0x10, 0}, {0x508, 0, 0x02}};

class ProcessorLinkTest : public ChipsetTest, public ::testing::WithParamInterface<int> {};

TEST_P(ProcessorLinkTest, ControllerBehindAnswersOnlyOnceTheLinkIsUp) {
  const int skipped = GetParam();  // the sequence step left out, or -1
  chipset_->AddProcessorRootPort(0, true, 2, 5, 5);
  chipset_->AttachBehind({0, 1, 0}, std::make_shared<emu::PciDevice>(0x8086, 0x15EA));
  EXPECT_EQ(bus_->MmioRead(Config(5, 0, 0, 2), 2), 0xFFFFu);
  for (int i = 0; i < int(std::size(kLinkSequence)); ++i) {
    if (i == skipped) continue;
    const LinkStep &s = kLinkSequence[i];
    const uint32_t value = bus_->MmioRead(Config(0, 1, 0, s.reg), 1);
    bus_->MmioWrite(Config(0, 1, 0, s.reg), 1, (value & ~s.clear) | s.set);
  }
  EXPECT_EQ(bus_->MmioRead(Config(5, 0, 0, 2), 2), 0xFFFFu);  // still training
  for (int read = 0; read < 3; ++read) (void)bus_->MmioRead(Config(0, 1, 0, 0x11A), 1);
  EXPECT_EQ(bus_->MmioRead(Config(0, 1, 0, 0x11A), 1) & 0x02, 0u);
  EXPECT_EQ(bus_->MmioRead(Config(5, 0, 0, 2), 2), skipped < 0 ? 0x15EAu : 0xFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Steps, ProcessorLinkTest, ::testing::Values(-1, 0, 1, 2, 3, 4));

TEST_F(ChipsetTest, ProcessorRootPortWithItsLinkUpNeedsNoSequence) {
  chipset_->AddProcessorRootPort(1, false, 0, 6, 6);
  chipset_->AttachBehind({0, 1, 1}, std::make_shared<emu::PciDevice>(0x8086, 0x15EA));
  EXPECT_EQ(bus_->MmioRead(Config(6, 0, 0, 2), 2), 0x15EAu);
}

// The bridge writes only the data bytes the routing word's bits 15-12 enable.
struct EnableCase {
  uint16_t routing;
  uint32_t result;
};
class SidebandEnableTest : public ChipsetTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(SidebandEnableTest, WritesOnlyTheEnabledBytes) {
  chipset_->SetPrivateRegister(0x6E, 0x10, 0xAABBCCDD);
  constexpr uint64_t kBridge = 0xE00F9000;
  bus_->MmioWrite(kBridge + 0xD0, 4, 0x6E000010);
  bus_->MmioWrite(kBridge + 0xDC, 4, 0);
  bus_->MmioWrite(kBridge + 0xDA, 2, GetParam().routing);
  bus_->MmioWrite(kBridge + 0xD4, 4, 0x12345678);
  bus_->MmioWrite(kBridge + 0xD8, 2, 0x1301);
  EXPECT_EQ(bus_->MmioRead(kBridge + 0xD8, 2) & 0x7, 0u);  // done, response 0
  EXPECT_EQ(chipset_->PrivateRegister(0x6E, 0x10), GetParam().result);
  ASSERT_EQ(chipset_->SidebandMessages().size(), 1u);
  EXPECT_EQ(chipset_->SidebandMessages()[0].routing, GetParam().routing);
}

INSTANTIATE_TEST_SUITE_P(Enables, SidebandEnableTest,
                         ::testing::Values(EnableCase{0xF000, 0x12345678}, EnableCase{0x3000, 0xAABB5678},
                                           EnableCase{0x8000, 0x12BBCCDD}, EnableCase{0x5000, 0xAA34CC78},
                                           EnableCase{0x0000, 0xAABBCCDD}));

}  // namespace
}  // namespace pstest

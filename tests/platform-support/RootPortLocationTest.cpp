/*
 * Checks how a root port's index is turned into its PCI device and function. The device follows
 * from the index alone, while the function is read from a controller register that four
 * neighbouring ports share, one nibble each. The chipset variant limits the index, so each case
 * restarts the platform with its device ID and programs the registers before asking.
 */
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

// One image load end to end: an application from a USB disk after End of DXE, through the boot
// manager, the origin rule, the deferral and the connect policy, and back.
#include "tests/image-security-dispatch/DispatchHarness.h"

namespace isdtest {
namespace {

class ImageLoadRoadTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    InstallHobs(DefaultHobs());
    InstallVolume(FvPath(kTrustedFvName));
    devices_->AddBlockDevice(UsbDiskPath(), /*removableMedia=*/true);
    ASSERT_EQ(policy_->Install(), EFI_SUCCESS);
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    emu_->SignalEndOfDxe();
  }
  std::vector<uint8_t> app_ = WithFile(UsbDiskPath(), u"\\EFI\\BOOT\\BOOTX64.EFI");
};

TEST_F(ImageLoadRoadTest, UsbApplicationAfterEndOfDxeIsAskedAboutAndAllowed) {
  EXPECT_EQ(Origin(app_), IMAGE_ORIGIN_REMOVABLE_MEDIA);
  EXPECT_EQ(bootManager_->LoadImage(app_, SomeImage(), /*bootPolicy=*/true, "usb"), EFI_SUCCESS);
  EXPECT_TRUE(ImageSecurityDxe::LateExternalImageSeen());
  ASSERT_EQ(policy_->Queries().size(), 1u);
  std::string text = emu::DevicePathToText(app_.data());
  EXPECT_EQ(policy_->Queries()[0], text);
  const emu::SecurityQuery& query = bootManager_->Queries().back();
  EXPECT_EQ(query.Status, EFI_SUCCESS);
  EXPECT_EQ(query.Path, "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)/HD(1,GPT,A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF,0x800,"
                        "0x100000)/\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_EQ(emu_->Trace().Count("security", "load " + text + " [usb] -> EFI_SUCCESS"), 1u);
}

TEST_F(ImageLoadRoadTest, PolicyRefusalComesBackToTheCore) {
  policy_->AddRule(UsbDiskPath(), EFI_SUCCESS, DEVICE_POLICY_DENY);
  EXPECT_EQ(bootManager_->LoadImage(app_, SomeImage(), true, "usb"), EFI_SECURITY_VIOLATION);
  // The deferral ran before the handlers: the late image is noted all the same.
  EXPECT_TRUE(ImageSecurityDxe::LateExternalImageSeen());
}

}  // namespace
}  // namespace isdtest

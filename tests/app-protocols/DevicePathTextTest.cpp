#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emulator/components/app-protocols/DevicePathText.h"
#include "emulator/core/Emulator.h"

namespace {

struct DevicePathTextTest : ::testing::Test {
  emu::Emulator emu;
  emu::DevicePathTextComponent component{emu};
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *toText = nullptr;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *fromText = nullptr;
  void SetUp() override {
    ASSERT_EQ(component.Install(), EFI_SUCCESS);
    ASSERT_EQ(emu.LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr, reinterpret_cast<VOID **>(&toText)),
              EFI_SUCCESS);
    ASSERT_EQ(emu.LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, reinterpret_cast<VOID **>(&fromText)),
              EFI_SUCCESS);
  }
  // The text, and the pool block it came in freed as the caller must.
  std::u16string Take(CHAR16 *text) {
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return u"(null)";
    EXPECT_TRUE(emu.FindAllocation(text).has_value()) << "the text is the platform's pool";
    std::u16string copy(reinterpret_cast<const char16_t *>(text));
    EXPECT_EQ(emu.FreePool(text), EFI_SUCCESS);
    return copy;
  }
};

TEST_F(DevicePathTextTest, TextRoundTripsThroughAPathInPool) {
  const std::u16string texts[] = {
      u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,00000000-0000-0000-0000-000000000000,0x800,0x100000)",
      u"PciRoot(0x0)/Pci(0x1D,0x0)/USB(0x1,0x0)",
      u"VenMedia(5568E427-68FC-4F3D-AC74-CA555231CC68)",
      u"PciRoot(0x0)/Pci(0x2,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)",
      u"\\EFI\\BOOT\\BOOTX64.EFI",
  };
  for (const std::u16string &text : texts) {
    EFI_DEVICE_PATH_PROTOCOL *path = fromText->ConvertTextToDevicePath(reinterpret_cast<const CHAR16 *>(text.c_str()));
    ASSERT_NE(path, nullptr) << emu::ToUtf8(text);
    EXPECT_TRUE(emu.FindAllocation(path).has_value());
    // PciRoot() is the shortcut form of its ACPI node.
    EXPECT_EQ(Take(toText->ConvertDevicePathToText(path, FALSE, TRUE)), text);
    EXPECT_EQ(emu.FreePool(path), EFI_SUCCESS);
  }
  EXPECT_EQ(emu.LeakReport(), "");
}

TEST_F(DevicePathTextTest, OneNodeConvertsAlone) {
  EFI_DEVICE_PATH_PROTOCOL *node = fromText->ConvertTextToDeviceNode(reinterpret_cast<const CHAR16 *>(u"Pci(0x1F,0x2)"));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Type, HARDWARE_DEVICE_PATH);
  EXPECT_EQ(node->Length[0], 6);
  EXPECT_EQ(Take(toText->ConvertDeviceNodeToText(node, FALSE, FALSE)), u"Pci(0x1F,0x2)");
  EXPECT_EQ(emu.FreePool(node), EFI_SUCCESS);
}

TEST_F(DevicePathTextTest, NoInputOrBadTextGivesNull) {
  EXPECT_EQ(toText->ConvertDevicePathToText(nullptr, FALSE, FALSE), nullptr);
  EXPECT_EQ(toText->ConvertDeviceNodeToText(nullptr, TRUE, TRUE), nullptr);
  EXPECT_EQ(fromText->ConvertTextToDevicePath(nullptr), nullptr);
  EXPECT_EQ(fromText->ConvertTextToDeviceNode(nullptr), nullptr);
  EXPECT_EQ(fromText->ConvertTextToDevicePath(reinterpret_cast<const CHAR16 *>(u"Pci(0x1F")), nullptr);
  // A node whose length runs short of its own header is no device path.
  const uint8_t broken[] = {0x01, 0x01, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(toText->ConvertDevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(broken), FALSE, FALSE),
            nullptr);
  EXPECT_EQ(emu.LeakReport(), "");
  EXPECT_EQ(component.Calls().at("EFI_DEVICE_PATH_TO_TEXT_PROTOCOL ConvertDevicePathToText"), 2u);
  EXPECT_EQ(component.Calls().at("EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL ConvertTextToDevicePath"), 2u);
  EXPECT_TRUE(emu.Trace().Contains("device-path-text", "ConvertTextToDevicePath \"Pci(0x1F\" -> NULL"));
}

TEST_F(DevicePathTextTest, TheCallersPoolFailureGivesNull) {
  emu.FailNthAllocation(1, emu::AllocationKind::Pool);
  EXPECT_EQ(fromText->ConvertTextToDevicePath(reinterpret_cast<const CHAR16 *>(u"PciRoot(0x0)")), nullptr);
  EXPECT_TRUE(emu.AllocationFaultHit());
  EXPECT_EQ(emu.LeakReport(), "");
}

}  // namespace

// The warning box: the device line for each kind, the message and title byte for byte, the cut of
// the port text to its buffer, and the cases that show no box.
#include "tests/storage-health/StorageHealthHarness.h"

namespace shtest {
namespace {

using StorageHealthDxe::ShowSmartWarning;

struct AtaLineCase {
  const char *what;
  uint8_t port;
  std::u16string name;
  std::u16string line;  // the message up to the two spaces before the body
};

TEST_F(StorageHealthTest, AtaMessageNamesPortAndDrive) {
  // Two digits of the port survive, counted from the left: 123 shows as 12 and 255 as 25. The name
  // has no such limit, as the 600-character case shows, and control characters pass through
  // unchanged.
  const std::vector<AtaLineCase> cases = {
      {"port 2", 2, u"Disk", u"\n\rPort 2 : Disk"},
      {"port 0", 0, u"Disk", u"\n\rPort 0 : Disk"},
      {"port 12 fills the port buffer", 12, u"Disk", u"\n\rPort 12 : Disk"},
      {"port 123 is cut to the buffer", 123, u"Disk", u"\n\rPort 12 : Disk"},
      {"port 255", 255, u"SATA SSD", u"\n\rPort 25 : SATA SSD"},
      {"empty name", 4, u"", u"\n\rPort 4 : "},
      {"long name", 3, std::u16string(600, u'N'), u"\n\rPort 3 : " + std::u16string(600, u'N')},
      {"control characters", 1, u"a\x01\x7F\xFFFF", u"\n\rPort 1 : a\x01\x7F\xFFFF"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh platform, so the box and prepare counts start from zero and can be
    // compared with 1.
    BuildAndStart();
    auto &drive = ahci_->AddDrive(c.port, c.name);
    ShowSmartWarning(SMART_DEVICE_ATA, &drive.Record);
    ASSERT_EQ(box_->Boxes().size(), 1u);
    EXPECT_EQ(box_->Boxes()[0].Message, c.line + u"  " + kWarningBody);
    EXPECT_EQ(box_->Boxes()[0].Title, kWarningTitle);
    EXPECT_EQ(box_->Boxes()[0].Type, 0u);
    // Together with the count below, this shows that the single prepare call came before the box,
    // not after it.
    EXPECT_EQ(box_->Boxes()[0].PreparedBefore, 1u);
    EXPECT_EQ(box_->PrepareCount(), 1u);
    TearDown();
  }
}

TEST_F(StorageHealthTest, MissingAtaNameIsEmpty) {
  BuildAndStart();
  auto &a = ahci_->AddDrive(2, u"Disk");
  // The name can be missing at two levels: drive a has no name block, drive b has a block whose
  // name pointer is null. Both must print like an empty name.
  a.Record.NameBlock = nullptr;
  auto &b = ahci_->AddDrive(3, u"Disk");
  b.NameBlock.Name = nullptr;
  ShowSmartWarning(SMART_DEVICE_ATA, &a.Record);
  ShowSmartWarning(SMART_DEVICE_ATA, &b.Record);
  ASSERT_EQ(box_->Boxes().size(), 2u);
  // Three spaces in a row: one ends "Port 2 : " and two separate the device line from the body.
  EXPECT_EQ(box_->Boxes()[0].Message, u"\n\rPort 2 :   " + kWarningBody);
  EXPECT_EQ(box_->Boxes()[1].Message, u"\n\rPort 3 :   " + kWarningBody);
}

struct NvmeNameCase {
  const char *what;
  void (*edit)(emu::NvmeController &);
  std::u16string line;
};

TEST_F(StorageHealthTest, NvmeMessageUsesTheControllerName) {
  // Each edit cuts the path to the name at a different link: controller block, name block, name. A
  // cut leaves just the leading line break, and the box is still shown.
  const std::vector<NvmeNameCase> cases = {
      {"name", [](emu::NvmeController &) {}, u"\n\rNVMe Controller"},
      {"no controller block", [](emu::NvmeController &c) { c.Instance.Controller = nullptr; }, u"\n\r"},
      {"no name block", [](emu::NvmeController &c) { c.Private.NameBlock = nullptr; }, u"\n\r"},
      {"no name", [](emu::NvmeController &c) { c.NameBlock.Name = nullptr; }, u"\n\r"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    BuildAndStart();
    auto &ctrl = nvme_->AddController({});
    c.edit(ctrl);
    ShowSmartWarning(SMART_DEVICE_NVME, &ctrl.Instance.PassThru);
    ASSERT_EQ(box_->Boxes().size(), 1u);
    EXPECT_EQ(box_->Boxes()[0].Message, c.line + u"  " + kWarningBody);
    TearDown();
  }
}

TEST_F(StorageHealthTest, ScannedControllerIsNamedByItsFortyCharacterModel) {
  BuildAndStart();
  // The six characters of "Model " and 34 spaces fill the 40 places, with the terminator at index
  // 40. The padding is not trimmed, so the message shows "Model" and 35 spaces.
  for (size_t i = 0; i < 40; ++i) StorageHealthDxe::NvmeModelName[i] = i < 6 ? u"Model "[i] : u' ';
  StorageHealthDxe::NvmeModelName[40] = 0;
  // This kind takes its name from NvmeModelName, so no device pointer is needed.
  ShowSmartWarning(SMART_DEVICE_NVME_SCANNED, nullptr);
  ASSERT_EQ(box_->Boxes().size(), 1u);
  EXPECT_EQ(box_->Boxes()[0].Message, u"\n\rModel" + std::u16string(35, u' ') + u"  " + kWarningBody);
}

TEST_F(StorageHealthTest, OrvStringsLeaveOnlyTheDeviceLine) {
  PlatformOptions o;
  o.platformLang = "x-UEFI-ORV";
  BuildAndStart(o);
  auto &drive = ahci_->AddDrive(2, u"Disk");
  ShowSmartWarning(SMART_DEVICE_ATA, &drive.Record);
  auto &ctrl = nvme_->AddController({});
  ShowSmartWarning(SMART_DEVICE_NVME, &ctrl.Instance.PassThru);
  ASSERT_EQ(box_->Boxes().size(), 2u);
  EXPECT_EQ(box_->Boxes()[0].Title, u"");
  // The x-UEFI-ORV package holds nothing but its own name, so "Port", title and body come out
  // empty. The line break, number, separators and drive name do not come from the package and
  // remain.
  EXPECT_EQ(box_->Boxes()[0].Message, u"\n\r 2 : Disk  ");
  EXPECT_EQ(box_->Boxes()[1].Message, u"\n\rNVMe Controller  ");
}

TEST_F(StorageHealthTest, EnglishVariantsShowTheEnglishBox) {
  PlatformOptions o;
  // The list has no en-GB package, so the en-US strings have to serve for it.
  o.platformLang = "en-GB";
  BuildAndStart(o);
  auto &drive = ahci_->AddDrive(2, u"Disk");
  ShowSmartWarning(SMART_DEVICE_ATA, &drive.Record);
  ASSERT_EQ(box_->Boxes().size(), 1u);
  EXPECT_EQ(box_->Boxes()[0].Title, kWarningTitle);
}

struct NoBoxCase {
  const char *what;
  PlatformOptions options;
  INT32 kind;
};

TEST_F(StorageHealthTest, NoBoxWithoutMessageBoxConsoleOutputOrKnownKind) {
  PlatformOptions noBox, noOut;
  noBox.messageBox = false;
  noOut.conOut = false;
  // Each case takes away one condition and leaves the others in place, so an empty box list can be
  // put down to that condition.
  const NoBoxCase cases[] = {
      {"no message box", noBox, SMART_DEVICE_ATA},
      {"no console output", noOut, SMART_DEVICE_ATA},
      {"kind 3", {}, 3},
      {"kind 0", {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    BuildAndStart(c.options);
    auto &drive = ahci_->AddDrive(2, u"Disk");
    // Taken after the drive is added, so the leak report covers just what ShowSmartWarning
    // allocates.
    const uint64_t before = emu_->AllocationCount();
    ShowSmartWarning(c.kind, &drive.Record);
    EXPECT_TRUE(box_->Boxes().empty());
    // The prepare call must be skipped too, not just the box.
    EXPECT_EQ(box_->PrepareCount(), 0u);
    EXPECT_EQ(emu_->LeakReport(before), "");
    TearDown();
  }
}

TEST_F(StorageHealthTest, WarningFreesEverythingItAllocates) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk");
  auto &ctrl = nvme_->AddController({});
  // Both devices are added before this mark, which keeps their own allocations out of the report.
  const uint64_t before = emu_->AllocationCount();
  ShowSmartWarning(SMART_DEVICE_ATA, &drive.Record);
  ShowSmartWarning(SMART_DEVICE_NVME, &ctrl.Instance.PassThru);
  EXPECT_EQ(box_->Boxes().size(), 2u);
  EXPECT_EQ(emu_->LeakReport(before), "");
}

}  // namespace
}  // namespace shtest

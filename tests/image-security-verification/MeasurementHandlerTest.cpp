// The measurement handler and the platform's measurement recorder: which images are measured
// with what, the partition table of the disk an image comes from, and the recorder's own checks
// of that table.
#include <cstring>

#include "Protocol/Tcg.h"
#include "tests/fixtures/images/ImageBuilder.h"
#include "tests/image-security-verification/VerificationFixture.h"

namespace isvtest {
namespace {

// Runs the measurement handler on images in emulated memory and reads back what the recorder
// noted: one list of measured images and one of partition tables. A test sets up the partition
// table setting, disks or the TCG protocol as it needs, calls Measure and compares those lists.
// The handler looks for a disk at the part of the image's path in front of a hard drive node, so
// disk and image paths grow from the same UsbDisk prefix. The broken table tests call the recorder
// directly.
class MeasurementHandlerTest : public VerificationTest {
 protected:
  EFI_STATUS Measure(const std::vector<uint8_t> &image, const std::vector<uint8_t> &path) {
    buffers_.push_back(std::make_unique<ImageBuffer>(image));
    // An empty vector is passed on as a null path.
    const EFI_DEVICE_PATH_PROTOCOL *file = path.empty() ? nullptr : Place(*emu_, path);
    return ImageSecurityDxe::ImageMeasurementHandler(0, file, buffers_.back()->Data(), buffers_.back()->Size(), FALSE);
  }
  void InstallTcg() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(emu_->InstallProtocolInterface(&handle, &gEfiTcgProtocolGuid, EFI_NATIVE_INTERFACE, &tcgMarker_),
              EFI_SUCCESS);
  }
  // A GPT disk at the USB disk's path, with one partition.
  emu::MemoryDisk &AddDisk(const std::vector<uint8_t> &path, uint32_t usedEntries = 1) {
    // Held by pointer, so the returned reference stays good when another disk is added.
    disks_.push_back(std::make_unique<emu::MemoryDisk>(*emu_, path, emu::BuildGptDisk(2048, usedEntries)));
    return *disks_.back();
  }
  std::vector<uint8_t> UsbDisk() { return emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(2, 0).Build(); }
  std::vector<uint8_t> OnPartition(const std::vector<uint8_t> &disk) {
    return emu::DevicePathBuilder(disk).HardDrive(1, 0x800, 0x100000).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  }
  uint64_t ImageBaseOf(const std::vector<uint8_t> &image) {
    uint64_t base;
    // Skips 24 bytes of signature and file header, then 24 of the optional header, to where PE32+
    // keeps its 8-byte ImageBase. PE32 has a 4-byte ImageBase at 28, so this suits 64-bit images
    // only.
    std::memcpy(&base, image.data() + fixtures::NtHeadersOffset(image) + 24 + 24, 8);
    return base;
  }
  std::vector<uint8_t> app_ = LoadFixture("signed/app-unsigned.efi");
  std::vector<uint8_t> driver_ = LoadFixture("signed/driver-unsigned.efi");
  std::vector<std::unique_ptr<emu::MemoryDisk>> disks_;
  UINT8 tcgMarker_ = 0;

  void TearDown() override {
    // The disks were built on *emu_, so they go before the base class tears down; as members they
    // would otherwise live on until the fixture's destructor.
    disks_.clear();
    VerificationTest::TearDown();
  }
};

TEST_F(MeasurementHandlerTest, FirmwareApplicationIsMeasuredWithoutPath) {
  EXPECT_EQ(Measure(app_, FirmwarePath()), EFI_SUCCESS);
  ASSERT_EQ(recorder_->PeImages().size(), 1U);
  const auto &m = recorder_->PeImages()[0];
  EXPECT_FALSE(m.HasPath);
  EXPECT_EQ(m.ImageType, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  EXPECT_EQ(m.ImageAddress, ImageBaseOf(app_));
  EXPECT_EQ(m.BufferSize, app_.size());
  EXPECT_EQ(m.Reserved0, 0U);
  EXPECT_EQ(m.Reserved1, 0U);
  EXPECT_TRUE(recorder_->Gpts().empty());
}

TEST_F(MeasurementHandlerTest, FirmwareDriverIsNotMeasured) {
  pcd_->SetBool(PCD_GPT_MEASUREMENT_ENABLED, true);
  EXPECT_EQ(Measure(driver_, FirmwarePath()), EFI_SUCCESS);
  EXPECT_TRUE(recorder_->PeImages().empty());
  EXPECT_TRUE(recorder_->Gpts().empty());
}

TEST_F(MeasurementHandlerTest, PartitionImageWithoutGptMeasurementCarriesItsPath) {
  pcd_->SetBool(PCD_GPT_MEASUREMENT_ENABLED, false);
  // The disk is present so that the empty partition table list below shows the setting at work and
  // not a missing disk.
  AddDisk(UsbDisk());
  auto path = OnPartition(UsbDisk());
  EXPECT_EQ(Measure(driver_, path), EFI_SUCCESS);
  ASSERT_EQ(recorder_->PeImages().size(), 1U);
  EXPECT_EQ(recorder_->PeImages()[0].Path, emu::DevicePathToText(path.data()));
  EXPECT_EQ(recorder_->PeImages()[0].ImageType, 11);
  EXPECT_TRUE(recorder_->Gpts().empty());
}

TEST_F(MeasurementHandlerTest, DiskGptIsMeasuredBeforeTheImage) {
  pcd_->SetBool(PCD_GPT_MEASUREMENT_ENABLED, true);
  // The order matters, because an installed TCG protocol stays for the rest of the test. The
  // second round expects the same disk's table again, so one measurement must not keep the handler
  // from repeating it at the next load.
  for (bool tcg : {false, true}) {
    if (tcg) InstallTcg();
    recorder_->Clear();
    if (disks_.empty()) AddDisk(UsbDisk(), 3);
    EXPECT_EQ(Measure(driver_, OnPartition(UsbDisk())), EFI_SUCCESS);
    ASSERT_EQ(recorder_->Gpts().size(), 1U) << tcg;
    const auto &g = recorder_->Gpts()[0];
    EXPECT_EQ(g.Status, EFI_SUCCESS) << g.Reason;
    EXPECT_EQ(g.NamedByPath, tcg) << "named by device path exactly when the TCG protocol is there";
    EXPECT_EQ(g.Disk, disks_[0]->Handle());
    EXPECT_EQ(g.UsedEntries, 3U);
    ASSERT_EQ(recorder_->PeImages().size(), 1U);
    auto trace = emu_->Trace().Filter(emu::kMeasureTraceKind);
    ASSERT_GE(trace.size(), 2U);
    // Counting from the end picks this round's two entries, whatever the first round left in the
    // trace; rfind with position 0 tests for a prefix.
    EXPECT_EQ(trace[trace.size() - 2].Text.rfind("gpt ", 0), 0U) << "the GPT first";
    EXPECT_EQ(trace.back().Text.rfind("pe-image ", 0), 0U);
  }
}

TEST_F(MeasurementHandlerTest, SecondHardDriveNodeIsTriedWhenTheFirstFails) {
  pcd_->SetBool(PCD_GPT_MEASUREMENT_ENABLED, true);
  InstallTcg();
  auto outer = emu::DevicePathBuilder(UsbDisk()).HardDrive(1, 0x800, 0x100000).Build();
  AddDisk(UsbDisk());
  AddDisk(outer);  // the partition holds a partitioned disk of its own
  auto path = emu::DevicePathBuilder(outer).HardDrive(2, 0x40, 0x1000).FilePath(u"\\A.EFI").Build();
  // The path holds two hard drive nodes. When the try on the USB disk fails, the handler goes on
  // to the second node, whose disk path is the USB disk plus the first node.
  recorder_->FailNextGpt(1);
  EXPECT_EQ(Measure(driver_, path), EFI_SUCCESS);
  ASSERT_EQ(recorder_->Gpts().size(), 2U);
  EXPECT_EQ(recorder_->Gpts()[0].Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(recorder_->Gpts()[0].DiskPath, emu::DevicePathToText(UsbDisk().data()));
  EXPECT_EQ(recorder_->Gpts()[1].Status, EFI_SUCCESS);
  EXPECT_EQ(recorder_->Gpts()[1].DiskPath, emu::DevicePathToText(outer.data())) << "the first node was restored";
  ASSERT_EQ(recorder_->PeImages().size(), 1U);
  EXPECT_EQ(recorder_->PeImages()[0].Path, emu::DevicePathToText(path.data())) << "the image's own path is intact";
}

TEST_F(MeasurementHandlerTest, NoDiskNoGptButTheImageIsMeasured) {
  pcd_->SetBool(PCD_GPT_MEASUREMENT_ENABLED, true);
  EXPECT_EQ(Measure(driver_, OnPartition(UsbDisk())), EFI_SUCCESS);
  EXPECT_TRUE(recorder_->Gpts().empty());
  EXPECT_EQ(recorder_->PeImages().size(), 1U);
}

TEST_F(MeasurementHandlerTest, ImageWithoutPathIsMeasuredWithoutGpt) {
  pcd_->SetBool(PCD_GPT_MEASUREMENT_ENABLED, true);
  EXPECT_EQ(Measure(driver_, {}), EFI_SUCCESS);
  ASSERT_EQ(recorder_->PeImages().size(), 1U);
  EXPECT_FALSE(recorder_->PeImages()[0].HasPath);
  EXPECT_TRUE(recorder_->Gpts().empty());
}

TEST_F(MeasurementHandlerTest, NonImageIsMeasuredWithTypeAndAddressZero) {
  // Plain filler, a buffer too short for a 64-byte DOS header, and a real driver cut off after
  // 0x90 bytes: each is still measured, with its full length as BufferSize.
  for (const auto &bytes : {std::vector<uint8_t>(300, 0xCC), std::vector<uint8_t>(3, 0x4D),
                            std::vector<uint8_t>(driver_.begin(), driver_.begin() + 0x90)}) {
    recorder_->Clear();
    EXPECT_EQ(Measure(bytes, RemovablePath()), EFI_SUCCESS);
    ASSERT_EQ(recorder_->PeImages().size(), 1U);
    EXPECT_EQ(recorder_->PeImages()[0].ImageType, 0);
    EXPECT_EQ(recorder_->PeImages()[0].ImageAddress, 0U);
    EXPECT_EQ(recorder_->PeImages()[0].BufferSize, bytes.size());
  }
}

TEST_F(MeasurementHandlerTest, MissingRecorderIsLookedUpAgainNextTime) {
  const EFI_GUID guid = IMAGE_MEASUREMENT_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  UINTN size = sizeof(handle);
  ASSERT_EQ(emu_->LocateHandle(ByProtocol, &guid, nullptr, &size, &handle), EFI_SUCCESS);
  ASSERT_EQ(emu_->UninstallProtocolInterface(handle, &guid, recorder_->Protocol()), EFI_SUCCESS);
  EXPECT_EQ(Measure(driver_, RemovablePath()), EFI_SUCCESS);
  EXPECT_TRUE(recorder_->PeImages().empty());
  ASSERT_EQ(recorder_->Install(), EFI_SUCCESS);
  EXPECT_EQ(Measure(driver_, RemovablePath()), EFI_SUCCESS);
  EXPECT_EQ(recorder_->PeImages().size(), 1U);
}

TEST_F(MeasurementHandlerTest, FailingMeasurementNeverFailsTheLoad) {
  pcd_->SetBool(PCD_GPT_MEASUREMENT_ENABLED, true);
  AddDisk(UsbDisk());
  recorder_->FailNextGpt(5);
  EXPECT_EQ(Measure(driver_, OnPartition(UsbDisk())), EFI_SUCCESS);
  emu_->FailNthAllocation(1, emu::AllocationKind::Pool);  // the copy of the path
  EXPECT_EQ(Measure(driver_, OnPartition(UsbDisk())), EFI_SUCCESS);
  EXPECT_EQ(recorder_->PeImages().back().HasPath, false) << "a failed copy leaves the path out";
}

// ---- The recorder's GPT checks ----

struct BrokenGpt {
  const char *name;
  void (*breakIt)(std::vector<uint8_t> &disk);
  EFI_STATUS status;
};

// Makes the header CRC right again after a field was changed, so that the recorder reaches the
// check of that field and does not stop at EFI_CRC_ERROR. The header starts at byte 512 and its
// CRC sits at offset 16. The CRC covers 92 bytes with its own field taken as zero, hence the
// zeroing first.
void Resign(std::vector<uint8_t> &disk) {
  uint32_t zero = 0;
  std::memcpy(disk.data() + 512 + 16, &zero, 4);
  uint32_t crc = emu::Crc32(disk.data() + 512, 92);
  std::memcpy(disk.data() + 512 + 16, &crc, 4);
}

// Signature is broken without Resign and must still give EFI_VOLUME_CORRUPTED, so the recorder has
// to check the signature before the header CRC.
const BrokenGpt kBrokenGpts[] = {
    {"HeaderCrc", [](std::vector<uint8_t> &d) { d[512 + 40] ^= 1; }, EFI_CRC_ERROR},
    {"EntryArrayCrc", [](std::vector<uint8_t> &d) { d[1024 + 3] ^= 1; }, EFI_CRC_ERROR},
    {"Signature", [](std::vector<uint8_t> &d) { d[512] = 'X'; }, EFI_VOLUME_CORRUPTED},
    {"EntrySizeBelow128",
     [](std::vector<uint8_t> &d) {
       uint32_t size = 64;
       std::memcpy(d.data() + 512 + 84, &size, 4);
       Resign(d);
     },
     EFI_VOLUME_CORRUPTED},
    {"EntryCountOverflowing",
     [](std::vector<uint8_t> &d) {
       // 0x80000000 * 0x100 is 0x8000000000, which is 0 in 32 bits: a narrow product would pass
       // for an empty array.
       uint32_t count = 0x80000000U, size = 0x100;
       std::memcpy(d.data() + 512 + 80, &count, 4);
       std::memcpy(d.data() + 512 + 84, &size, 4);
       Resign(d);
     },
     EFI_VOLUME_CORRUPTED},
    {"EntriesPastTheDisk",
     [](std::vector<uint8_t> &d) {
       // LBA 2047 is the last of the disk's 2048 blocks, so the array starts on the disk and runs
       // past its end.
       uint64_t lba = 2047;
       std::memcpy(d.data() + 512 + 72, &lba, 8);
       Resign(d);
     },
     EFI_VOLUME_CORRUPTED},
};

class BrokenGptTest : public MeasurementHandlerTest, public ::testing::WithParamInterface<BrokenGpt> {};

TEST_P(BrokenGptTest, IsRefusedByTheRecorder) {
  auto contents = emu::BuildGptDisk(2048, 2);
  GetParam().breakIt(contents);
  emu::MemoryDisk disk(*emu_, UsbDisk(), contents);
  EXPECT_EQ(recorder_->Protocol()->MeasureGpt(disk.Handle()), GetParam().status);
  // A refused table is still listed, together with the reason for the refusal.
  ASSERT_EQ(recorder_->Gpts().size(), 1U);
  EXPECT_FALSE(recorder_->Gpts()[0].Reason.empty());
}

INSTANTIATE_TEST_SUITE_P(Tables, BrokenGptTest, ::testing::ValuesIn(kBrokenGpts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MeasurementHandlerTest, RecorderRefusesWhatIsNoDisk) {
  EXPECT_EQ(recorder_->Protocol()->MeasureGpt(nullptr), EFI_INVALID_PARAMETER);
  int notAHandle = 0;
  EXPECT_EQ(recorder_->Protocol()->MeasureGpt(&notAHandle), EFI_INVALID_PARAMETER);
  // Needed for the last case: with the TCG protocol present MeasureGpt takes a device path in
  // place of a handle, and this path leads to no disk.
  InstallTcg();
  auto path = emu::DevicePathBuilder().PciRoot().Pci(0x1F, 2).Build();
  EXPECT_EQ(recorder_->Protocol()->MeasureGpt(Place(*emu_, path)), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace isvtest

// External images: refused and queued before End of DXE, admitted after it, and the halt at SMM
// ready-to-lock when one was allowed in between.
#include "Guid/ImageSecurity.h"
#include "Protocol/DeferredImageLoad.h"
#include "Protocol/StatusCode.h"
#include "tests/image-security-dispatch/DispatchHarness.h"

namespace isdtest {
namespace {

// Follows external images through three phases: before End of DXE they are refused and queued,
// afterwards they are allowed and noted, and SMM ready-to-lock then halts if one was noted. Tests
// move between the phases with SignalEndOfDxe and InstallSmmReadyToLock, so the order of those
// calls and of Authenticate is what each one is about. The queue is inspected both through the
// driver's own entry list and through the deferred-image protocol it publishes.
constexpr EFI_GUID kDeferredGuid = EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID;
constexpr EFI_GUID kCallerId = IMAGE_SECURITY_CALLER_ID_GUID;

class DeferralTest : public DispatchTest {
 protected:
  // The protocol is located last because it is there only once the driver has started.
  void SetUp() override {
    DispatchTest::SetUp();
    devices_->AddBlockDevice(UsbDiskPath(), /*removableMedia=*/true);
    devices_->AddBlockDevice(SataDiskPath(), /*removableMedia=*/false);
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    ASSERT_EQ(emu_->LocateProtocol(&kDeferredGuid, nullptr, reinterpret_cast<VOID**>(&deferred_)), EFI_SUCCESS);
  }
  // Fetches the list anew on each call, because queuing replaces the array and a query for index 0
  // can compact it. Do not hold the reference across either. The index is not checked against the
  // count.
  const ImageSecurityDxe::DEFERRED_IMAGE_ENTRY& Entry(size_t index) {
    UINTN count = 0;
    return ImageSecurityDxe::DeferredImageEntries(&count)[index];
  }
  // Image and size start with values no deferred entry reports, so the checks prove that a
  // successful call wrote null and 0. The path and boot option are passed on even when the call
  // fails, then normally still null and false.
  EFI_STATUS Info(UINTN index, EFI_DEVICE_PATH_PROTOCOL** path = nullptr, BOOLEAN* bootOption = nullptr) {
    EFI_DEVICE_PATH_PROTOCOL* p = nullptr;
    VOID* image = reinterpret_cast<VOID*>(1);
    UINTN size = 99;
    BOOLEAN option = FALSE;
    EFI_STATUS status = deferred_->GetImageInfo(deferred_, index, &p, &image, &size, &option);
    if (!EFI_ERROR(status)) {
      EXPECT_EQ(image, nullptr);
      EXPECT_EQ(size, 0u);
    }
    if (path) *path = p;
    if (bootOption) *bootOption = option;
    return status;
  }
  // A path whose first node is shorter than a node header, in a buffer that is otherwise zero.
  const EFI_DEVICE_PATH_PROTOCOL* InvalidPath() {
    // The buffer is stored in keep_ so that the returned pointer stays valid after this function
    // ends.
    keep_.push_back(std::vector<uint8_t>(64, 0));
    keep_.back()[0] = MEDIA_DEVICE_PATH;
    keep_.back()[1] = MEDIA_FILEPATH_DP;
    // The low byte of the node length. A node header alone takes 4 bytes, so a length of 2 cannot
    // be valid.
    keep_.back()[2] = 2;
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(keep_.back().data());
  }
  // Calls the driver's function directly with the raw pointer, so the malformed path reaches it as
  // it is.
  EFI_STATUS CheckInvalid() {
    return ImageSecurityDxe::FileAuthentication(nullptr, InvalidPath(), image_.data(), image_.size(), FALSE);
  }

  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* deferred_ = nullptr;
  std::vector<uint8_t> image_ = SomeImage();
  std::vector<uint8_t> usbFile_ = WithFile(UsbDiskPath());
  std::vector<uint8_t> sataFile_ = WithFile(SataDiskPath());
};

TEST_F(DeferralTest, SamePathRefusedTwiceIsQueuedOnceAndReachesNoHandler) {
  ASSERT_EQ(policy_->Install(), EFI_SUCCESS);
  EXPECT_EQ(Authenticate(usbFile_, true, /*bootPolicy=*/true), EFI_ACCESS_DENIED);
  EXPECT_EQ(Authenticate(usbFile_), EFI_ACCESS_DENIED);
  ASSERT_EQ(DeferredCount(), 1u);
  // The entry keeps the boot policy of the first refusal; the second attempt, made without it,
  // changes nothing.
  EXPECT_TRUE(Entry(0).BootPolicy);
  EXPECT_FALSE(Entry(0).Admitted);
  // The list holds its own copy of the path.
  EXPECT_NE(reinterpret_cast<const void*>(Entry(0).DevicePath), static_cast<const void*>(usbFile_.data()));
  EXPECT_EQ(emu::DevicePathToText(Entry(0).DevicePath), emu::DevicePathToText(usbFile_.data()));
  // The component was installed before both attempts, so the refusal comes before any handler is
  // asked.
  EXPECT_TRUE(policy_->Queries().empty());
  EXPECT_FALSE(ImageSecurityDxe::LateExternalImageSeen());
}

TEST_F(DeferralTest, ListGrowsByOneEntryPerQueuedImageAndFreesTheOldArray) {
  ASSERT_EQ(Authenticate(usbFile_), EFI_ACCESS_DENIED);
  UINTN count = 0;
  // Kept only as an address to look up later; the array behind it is gone after the next image is
  // queued.
  const auto* first = ImageSecurityDxe::DeferredImageEntries(&count);
  ASSERT_EQ(Authenticate(sataFile_), EFI_ACCESS_DENIED);
  const auto* second = ImageSecurityDxe::DeferredImageEntries(&count);
  ASSERT_EQ(count, 2u);
  std::optional<emu::AllocationRecord> list = emu_->FindAllocation(second);
  ASSERT_TRUE(list.has_value());
  // Exactly two entries, with no spare room: every queued image means a new array.
  EXPECT_EQ(list->Size, 2 * sizeof(ImageSecurityDxe::DEFERRED_IMAGE_ENTRY));
  EXPECT_EQ(list->Type, EfiBootServicesData);
  EXPECT_FALSE(emu_->FindAllocation(first).has_value());
}

TEST_F(DeferralTest, ConnectQueryIsNeverDeferred) {
  // The same path with a buffer would be refused at this point; without one it is a connect
  // question and passes.
  EXPECT_EQ(Authenticate(usbFile_, /*withBuffer=*/false), EFI_SUCCESS);
  EXPECT_EQ(DeferredCount(), 0u);
}

TEST_F(DeferralTest, AfterEndOfDxeQueuedImageIsAdmittedEvenWhenAHandlerRefusesIt) {
  ASSERT_EQ(Authenticate(usbFile_), EFI_ACCESS_DENIED);
  emu_->SignalEndOfDxe();
  ASSERT_EQ(policy_->Install(), EFI_SUCCESS);
  policy_->AddRule(usbFile_, EFI_SUCCESS, DEVICE_POLICY_DENY);
  // The handler's refusal is what the caller gets, yet the entry is admitted and the late image
  // noted all the same.
  EXPECT_EQ(Authenticate(usbFile_), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Entry(0).Admitted);
  EXPECT_TRUE(ImageSecurityDxe::LateExternalImageSeen());
}

TEST_F(DeferralTest, AfterEndOfDxeUnqueuedImageIsAllowedAndNotAdded) {
  emu_->SignalEndOfDxe();
  EXPECT_EQ(Authenticate(sataFile_), EFI_SUCCESS);
  // Only refusals before End of DXE fill the queue, though the image still counts for the
  // ready-to-lock check.
  EXPECT_EQ(DeferredCount(), 0u);
  EXPECT_TRUE(ImageSecurityDxe::LateExternalImageSeen());
}

TEST_F(DeferralTest, OnlyIndexZeroCompactsAdmittedEntries) {
  ASSERT_EQ(Authenticate(usbFile_), EFI_ACCESS_DENIED);
  ASSERT_EQ(Authenticate(sataFile_), EFI_ACCESS_DENIED);
  emu_->SignalEndOfDxe();
  ASSERT_EQ(Authenticate(sataFile_), EFI_SUCCESS);  // admits entry 1
  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  // Asking for index 1 leaves the list alone, so the admitted entry is still reported and both
  // entries remain.
  ASSERT_EQ(Info(1, &path), EFI_SUCCESS);
  EXPECT_EQ(path, Entry(1).DevicePath);  // the list's own copy, not a fresh one
  EXPECT_EQ(DeferredCount(), 2u);
  // Index 0 first drops admitted entries. The SATA entry goes, the USB entry stays at 0, and index
  // 1 is then past the end.
  ASSERT_EQ(Info(0, &path), EFI_SUCCESS);
  EXPECT_EQ(DeferredCount(), 1u);
  EXPECT_EQ(emu::DevicePathToText(path), emu::DevicePathToText(usbFile_.data()));
  EXPECT_EQ(Info(1), EFI_NOT_FOUND);
}

TEST_F(DeferralTest, GetImageInfoReportsEachEntrysBootPolicy) {
  ASSERT_EQ(Authenticate(usbFile_, true, /*bootPolicy=*/true), EFI_ACCESS_DENIED);
  ASSERT_EQ(Authenticate(sataFile_, true, /*bootPolicy=*/false), EFI_ACCESS_DENIED);
  BOOLEAN option = FALSE;
  ASSERT_EQ(Info(0, nullptr, &option), EFI_SUCCESS);
  EXPECT_EQ(option, TRUE);
  // Preset to the opposite of the expected value, so a call that wrote nothing would fail the
  // check.
  option = TRUE;
  ASSERT_EQ(Info(1, nullptr, &option), EFI_SUCCESS);
  EXPECT_EQ(option, FALSE);
}

TEST_F(DeferralTest, CompactionKeepsTheOrderOfTheEntriesLeft) {
  std::vector<std::vector<uint8_t>> files;
  for (const char16_t* name : {u"\\a.efi", u"\\b.efi", u"\\c.efi", u"\\d.efi", u"\\e.efi"}) {
    files.push_back(WithFile(UsbDiskPath(), name));
    // The size is taken after the push, so it runs from 1 to 5. Sizes 2 and 4 get the boot policy,
    // which are files[1] and files[3].
    ASSERT_EQ(Authenticate(files.back(), true, /*bootPolicy=*/files.size() % 2 == 0), EFI_ACCESS_DENIED);
  }
  emu_->SignalEndOfDxe();
  ASSERT_EQ(Authenticate(files[1]), EFI_SUCCESS);
  ASSERT_EQ(Authenticate(files[3]), EFI_SUCCESS);
  for (size_t kept : {0u, 2u, 4u}) {
    SCOPED_TRACE(kept);
    // The files kept, 0, 2 and 4, move up to indexes 0, 1 and 2. The first pass asks for index 0
    // and so does the compaction the later ones rely on.
    size_t index = kept / 2;
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    BOOLEAN option = TRUE;
    ASSERT_EQ(Info(index, &path, &option), EFI_SUCCESS);
    EXPECT_EQ(emu::DevicePathToText(path), emu::DevicePathToText(files[kept].data()));
    EXPECT_EQ(option, FALSE);  // the entries with a boot policy were the admitted ones
  }
  EXPECT_EQ(Info(3), EFI_NOT_FOUND);
}

// Only a path whose own bytes all equal the entry's matches: one that extends a queued path by a
// node, or stops a node short of it, is another image.
TEST_F(DeferralTest, PathThatExtendsOrShortensAQueuedOneIsQueuedItself) {
  std::vector<uint8_t> disk = emu::DevicePathBuilder(UsbDiskPath()).HardDrive(1, 0x800, 0x100000).Build();
  ASSERT_EQ(Authenticate(disk), EFI_ACCESS_DENIED);
  ASSERT_EQ(Authenticate(usbFile_), EFI_ACCESS_DENIED);
  ASSERT_EQ(DeferredCount(), 2u);
  std::vector<uint8_t> shorter = UsbDiskPath();
  ASSERT_EQ(Authenticate(shorter), EFI_ACCESS_DENIED);
  // Each of the three paths has its own entry, in the order they were refused.
  EXPECT_EQ(DeferredCount(), 3u);
  EXPECT_EQ(emu::DevicePathToText(Entry(1).DevicePath), emu::DevicePathToText(usbFile_.data()));
  EXPECT_EQ(emu::DevicePathToText(Entry(2).DevicePath), emu::DevicePathToText(shorter.data()));
}

TEST_F(DeferralTest, IndexZeroWithEveryEntryAdmittedEmptiesTheList) {
  ASSERT_EQ(Authenticate(usbFile_), EFI_ACCESS_DENIED);
  emu_->SignalEndOfDxe();
  ASSERT_EQ(Authenticate(usbFile_), EFI_SUCCESS);
  // Compaction comes before the lookup, so the only entry is gone by the time index 0 is read.
  EXPECT_EQ(Info(0), EFI_NOT_FOUND);
  EXPECT_EQ(DeferredCount(), 0u);
}

TEST_F(DeferralTest, GetImageInfoRefusesMissingArguments) {
  ASSERT_EQ(Authenticate(usbFile_), EFI_ACCESS_DENIED);
  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  VOID* image = nullptr;
  UINTN size = 0;
  BOOLEAN option = FALSE;
  // Each call leaves out one argument and keeps the others valid, so no refusal can be put down to
  // another cause.
  EXPECT_EQ(deferred_->GetImageInfo(nullptr, 0, &path, &image, &size, &option), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred_->GetImageInfo(deferred_, 0, nullptr, &image, &size, &option), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred_->GetImageInfo(deferred_, 0, &path, nullptr, &size, &option), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred_->GetImageInfo(deferred_, 0, &path, &image, nullptr, &option), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred_->GetImageInfo(deferred_, 0, &path, &image, &size, nullptr), EFI_INVALID_PARAMETER);
  // One entry is queued, so index 1 is the first past the end. Index 0 then succeeds, which shows
  // the refused calls left the entry in place.
  EXPECT_EQ(Info(1), EFI_NOT_FOUND);
  EXPECT_EQ(Info(0), EFI_SUCCESS);
}

TEST_F(DeferralTest, InvalidPathMatchesTheFirstEntry) {
  EXPECT_EQ(CheckInvalid(), EFI_ACCESS_DENIED);  // empty list: refused, not queued
  EXPECT_EQ(DeferredCount(), 0u);
  ASSERT_EQ(Authenticate(usbFile_), EFI_ACCESS_DENIED);
  ASSERT_EQ(Authenticate(sataFile_), EFI_ACCESS_DENIED);
  // With entries queued the invalid path counts as already known, so no third entry appears.
  EXPECT_EQ(CheckInvalid(), EFI_ACCESS_DENIED);
  EXPECT_EQ(DeferredCount(), 2u);
  emu_->SignalEndOfDxe();
  // Now allowed, and the match shows in the list: entry 0, the USB file, is marked admitted
  // although it was never asked for again, while entry 1 is untouched.
  EXPECT_EQ(CheckInvalid(), EFI_SUCCESS);
  EXPECT_TRUE(Entry(0).Admitted);
  EXPECT_FALSE(Entry(1).Admitted);
}

TEST_F(DeferralTest, ExternalImageBetweenEndOfDxeAndReadyToLockHaltsWithAStatusCode) {
  // End of DXE has to come first: before it the image would be refused and there would be nothing
  // to halt for.
  emu_->SignalEndOfDxe();
  ASSERT_EQ(Authenticate(usbFile_), EFI_SUCCESS);
  emu::SmmReadyToLockResult result = emu::InstallSmmReadyToLock(*emu_);
  EXPECT_TRUE(result.Halted());
  // The halt is preceded by exactly one report, which carries the driver's caller ID and no extra
  // data.
  ASSERT_EQ(statusCodes_->Reports().size(), 1u);
  const emu::StatusCodeReport& report = statusCodes_->Reports()[0];
  EXPECT_EQ(report.Type, 0x90000002u);
  EXPECT_EQ(report.Value, 0x03050007u);
  EXPECT_EQ(report.Instance, 0u);
  ASSERT_TRUE(report.CallerId.has_value());
  EXPECT_TRUE(emu::GuidEqual(*report.CallerId, kCallerId));
  EXPECT_TRUE(report.Data.empty());
  EXPECT_EQ(emu_->HaltCount(), 1u);
}

TEST_F(DeferralTest, HaltFollowsEvenWithoutAStatusCodeProtocol) {
  static constexpr EFI_GUID kStatusCodeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
  VOID* interface = nullptr;
  // Uninstalling needs the very interface pointer that was installed, so it is read back from the
  // handle first.
  ASSERT_EQ(emu_->HandleProtocol(statusCodes_->Handle(), &kStatusCodeGuid, &interface), EFI_SUCCESS);
  ASSERT_EQ(emu_->UninstallProtocolInterface(statusCodes_->Handle(), &kStatusCodeGuid, interface), EFI_SUCCESS);
  emu_->SignalEndOfDxe();
  ASSERT_EQ(Authenticate(usbFile_), EFI_SUCCESS);
  EXPECT_TRUE(emu::InstallSmmReadyToLock(*emu_).Halted());
  // Nothing was recorded, so the halt does not depend on the report being delivered.
  EXPECT_TRUE(statusCodes_->Reports().empty());
}

TEST_F(DeferralTest, NoExternalImageAfterEndOfDxeMeansNoHalt) {
  // An image refused before End of DXE was never allowed to run, so it does not count towards the
  // halt.
  ASSERT_EQ(Authenticate(usbFile_), EFI_ACCESS_DENIED);
  emu_->SignalEndOfDxe();
  emu::SmmReadyToLockResult result = emu::InstallSmmReadyToLock(*emu_);
  EXPECT_FALSE(result.Halted());
  EXPECT_EQ(result.Status, EFI_SUCCESS);
  // The check was made once: a later external image no longer halts anything.
  EXPECT_EQ(Authenticate(usbFile_), EFI_SUCCESS);
  // This second ready-to-lock comes after a late image was allowed, the very case that halts when
  // it precedes the first one.
  EXPECT_FALSE(emu::InstallSmmReadyToLock(*emu_).Halted());
  EXPECT_TRUE(statusCodes_->Reports().empty());
  EXPECT_EQ(emu_->HaltCount(), 0u);
}

// Uses the base fixture because DeferralTest starts the driver in its setup, and here
// ready-to-lock must be installed before that.
class EarlyReadyToLockTest : public DispatchTest {};

TEST_F(EarlyReadyToLockTest, ReadyToLockInstalledBeforeStartIsCheckedAtOnceWithNothingToReport) {
  devices_->AddBlockDevice(UsbDiskPath(), true);
  // The driver is not running yet, so nothing can halt here.
  ASSERT_FALSE(emu::InstallSmmReadyToLock(*emu_).Halted());
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  emu_->SignalEndOfDxe();
  EXPECT_EQ(Authenticate(WithFile(UsbDiskPath())), EFI_SUCCESS);
  // The single check was used up when the driver started and found ready-to-lock already present,
  // so the image allowed above no longer leads to a halt.
  EXPECT_FALSE(emu::InstallSmmReadyToLock(*emu_).Halted());
  EXPECT_TRUE(statusCodes_->Reports().empty());
}

}  // namespace
}  // namespace isdtest

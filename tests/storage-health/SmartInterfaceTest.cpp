// SMART_INTERFACE_PROTOCOL: installation and removal through the hook, the record field kept in
// step, and each function's commands and answers for ATA drives and NVMe controllers.
#include "IndustryStandard/Nvme.h"
#include "emulator/components/boot-service-faults/BootServiceFaults.h"
#include "tests/storage-health/StorageHealthHarness.h"

namespace shtest {
namespace {

// Installs the S.M.A.R.T. interface through the hook and calls the functions of the installed
// instance, for ATA drives and for an NVMe controller. Drive sets up the emulated disk, InstallOn
// puts the interface on its handle, and each test then compares the returned status with the
// commands the device recorded. The polling times set here, 2 minutes for the short test and 300
// for the extended one, are the numbers later tests expect back. Installation may itself send READ
// DATA, so tests that look at the first command use a drive without self-test support.
emu::AtaDriveConfig Drive(bool supported, bool enabled, bool selfTest) {
  emu::AtaDriveConfig c;
  c.SmartSupported = supported;
  c.SmartEnabled = enabled;
  c.SelfTestSupported = selfTest;
  c.ShortPolling = 2;
  c.ExtendedPolling = 0xFF;
  c.ExtendedPollingWord = 300;
  return c;
}

class SmartInterfaceTest : public StorageHealthTest {
 protected:
  // Looks the instance up on the handle and not in the record, which leaves the record's field to
  // be checked on its own. The result is null when nothing was installed. ASSERT macros cannot be
  // used in a function that returns a value, so callers have to test the pointer.
  SMART_INTERFACE_PROTOCOL *InstallOn(emu::AhciDrive &drive) {
    EXPECT_EQ(Hook()->InstallSmartInterface(&drive.Record, SMART_DEVICE_ATA), EFI_SUCCESS);
    return InterfaceOn(drive.Record.DeviceHandle);
  }
};

struct InstallCase {
  const char *what;
  emu::AtaDriveConfig config;
  UINT8 shortMinutes;
  // Sixteen bits, because the extended time can come from the two-byte field: 300 does not fit in
  // a byte.
  UINT16 extendedMinutes;
  size_t commands;  // READ DATA sent
};

// Byte 373 gives the extended time unless it is 0xFF, which refers to the word at bytes 375 and
// 376. Both S.M.A.R.T. and self-test support are needed before READ DATA is sent: the last row has
// self-test set but no S.M.A.R.T., and gets zero times and no command.
TEST_F(SmartInterfaceTest, InstallReadsPollingTimesWhenSelfTestIsSupported) {
  auto plain = Drive(true, true, true);
  // The word still holds 300, so a result of 45 proves that the single byte was used.
  plain.ExtendedPolling = 45;
  auto word = Drive(true, true, true);
  const std::vector<InstallCase> cases = {
      {"byte 373", plain, 2, 45, 1},
      {"0xFF: bytes 375-376", word, 2, 300, 1},
      {"no self-test", Drive(true, true, false), 0, 0, 0},
      {"no S.M.A.R.T.", Drive(false, false, true), 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    BuildAndStart();
    auto &drive = ahci_->AddDrive(2, u"Disk", c.config);
    SMART_INTERFACE_PROTOCOL *si = InstallOn(drive);
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(si->Revision, 1);
    EXPECT_EQ(Val(si->Signature), 0x54524D53u);
    EXPECT_EQ(si->ShortPollingMinutes, c.shortMinutes);
    EXPECT_EQ(Val(si->ExtendedPollingMinutes), c.extendedMinutes);
    EXPECT_EQ(Val(si->Kind), 1u);
    // For an ATA drive the instance points to the device record; for NVMe it points to the
    // pass-through protocol instead.
    EXPECT_EQ(Val(si->Device), static_cast<VOID *>(&drive.Record));
    EXPECT_EQ(Val(drive.Record.SmartInterface), si);
    // ASSERT, because the lines below index the first command.
    ASSERT_EQ(drive.Device->Commands().size(), c.commands);
    if (c.commands) {
      EXPECT_EQ(drive.Device->Commands()[0].Features, 0xD0);
      EXPECT_EQ(drive.Device->Commands()[0].ByteCount, 512u);
      EXPECT_EQ(drive.Device->Commands()[0].Protocol, "pio-in");
      // Slot 20 is AtaPioDataIn, at offset 160 in the table of LayoutTest.cpp.
      EXPECT_EQ(drive.Device->Commands()[0].Slot, 20);
    }
    auto alloc = emu_->FindAllocation(si);
    ASSERT_TRUE(alloc);
    // The same 88 bytes that LayoutTest.cpp fixes as the size of the protocol.
    EXPECT_EQ(alloc->Size, 88u);
    TearDown();
  }
}

// Each refusal has its own cause and status. None of them may leave an instance on the handle or a
// pointer in the record that was not there before.
TEST_F(SmartInterfaceTest, InstallRefusals) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
  ASSERT_NE(InstallOn(drive), nullptr);
  EXPECT_EQ(Hook()->InstallSmartInterface(&drive.Record, SMART_DEVICE_ATA), EFI_ALREADY_STARTED);
  auto &skipped = ahci_->AddDrive(3, u"Disk", Drive(true, true, true));
  // Set in the record before the installation. The drive supports everything, so this field alone
  // causes the refusal, and no command reaches the drive.
  skipped.Record.SkipSmart = 1;
  EXPECT_EQ(Hook()->InstallSmartInterface(&skipped.Record, SMART_DEVICE_ATA), EFI_UNSUPPORTED);
  EXPECT_TRUE(skipped.Device->Commands().empty());
  auto &noHandle = ahci_->AddDrive(4, u"Disk");
  noHandle.Record.DeviceHandle = nullptr;
  EXPECT_EQ(Hook()->InstallSmartInterface(&noHandle.Record, SMART_DEVICE_ATA), EFI_NOT_FOUND);
  // This drive already has an instance, yet the answer is EFI_NOT_FOUND and not
  // EFI_ALREADY_STARTED: an unknown kind is turned down before the handle is looked at.
  EXPECT_EQ(Hook()->InstallSmartInterface(&drive.Record, 3), EFI_NOT_FOUND);
  EXPECT_EQ(Hook()->InstallSmartInterface(nullptr, SMART_DEVICE_ATA), EFI_NOT_FOUND);
  // READ DATA refused (S.M.A.R.T. off in the drive while the record says self-test is there).
  auto &off = ahci_->AddDrive(5, u"Disk", Drive(true, false, true));
  const uint64_t before = emu_->AllocationCount();
  // Polling times that cannot be read make the whole installation fail, and everything allocated
  // up to then is given back.
  EXPECT_EQ(Hook()->InstallSmartInterface(&off.Record, SMART_DEVICE_ATA), EFI_DEVICE_ERROR);
  EXPECT_EQ(InterfaceOn(off.Record.DeviceHandle), nullptr);
  EXPECT_EQ(Val(off.Record.SmartInterface), nullptr);
  EXPECT_EQ(emu_->LeakReport(before), "");
}

TEST_F(SmartInterfaceTest, FailedInstallationLeavesTheRecordUntouched) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
  // Another instance of the protocol already on the handle makes the installation fail.
  static SMART_INTERFACE_PROTOCOL other{};
  // A local copy, since the install call takes the address of the handle and the record's own
  // field should stay out of it.
  EFI_HANDLE h = drive.Record.DeviceHandle;
  ASSERT_EQ(emu_->InstallProtocolInterface(&h, &gSmartInterfaceProtocolGuid, EFI_NATIVE_INTERFACE, &other),
            EFI_SUCCESS);
  // TEST_PROTOCOL now finds it: already started, nothing allocated.
  EXPECT_EQ(Hook()->InstallSmartInterface(&drive.Record, SMART_DEVICE_ATA), EFI_ALREADY_STARTED);
  // The interface found on the handle is not adopted: the record names only an instance that the
  // hook installed itself.
  EXPECT_EQ(Val(drive.Record.SmartInterface), nullptr);
}

TEST_F(SmartInterfaceTest, UninstallFreesTheInstanceAndClearsTheRecord) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
  // Taken before the installation, so the later comparison covers the instance and the buffer used
  // for READ DATA.
  const uint64_t before = emu_->AllocationCount();
  ASSERT_NE(InstallOn(drive), nullptr);
  EXPECT_EQ(ahci_->Remove(drive), EFI_SUCCESS);
  EXPECT_EQ(InterfaceOn(drive.Record.DeviceHandle), nullptr);
  EXPECT_EQ(Val(drive.Record.SmartInterface), nullptr);
  EXPECT_EQ(emu_->LeakReport(before), "");
  // Removal can be repeated. An empty record field counts as done, so callers need not know
  // whether an interface was ever installed.
  EXPECT_EQ(ahci_->Remove(drive), EFI_SUCCESS) << "nothing left to remove";
  // Unlike installation, which answers EFI_NOT_FOUND, removal treats an unknown kind or a null
  // record as nothing to do.
  EXPECT_EQ(Hook()->UninstallSmartInterface(&drive.Record, 7), EFI_SUCCESS);
  EXPECT_EQ(Hook()->UninstallSmartInterface(nullptr, SMART_DEVICE_ATA), EFI_SUCCESS);
}

// Removal goes by the pointer in the record. If the handle does not hold that pointer, nothing is
// freed and the field stays as it was; freeing the instance while it is still published would
// leave the handle with a dangling pointer.
TEST_F(SmartInterfaceTest, FailedUninstallKeepsTheInstance) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
  SMART_INTERFACE_PROTOCOL *si = InstallOn(drive);
  // The record names an instance that is not the installed one: the uninstall fails.
  static SMART_INTERFACE_PROTOCOL stranger{};
  drive.Record.SmartInterface = &stranger;
  EXPECT_NE(ahci_->Remove(drive), EFI_SUCCESS);
  EXPECT_EQ(Val(drive.Record.SmartInterface), &stranger);
  EXPECT_EQ(InterfaceOn(drive.Record.DeviceHandle), si);
  EXPECT_TRUE(emu_->FindAllocation(si));
}

// TRUE selects the extended test, subroutine 2 with 300 minutes; FALSE selects the short one,
// subroutine 1 with 2 minutes. The minutes are those read at installation.
TEST_F(SmartInterfaceTest, StartSelfTestSendsTheSubroutineAndGivesPollingTime) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
  SMART_INTERFACE_PROTOCOL *si = InstallOn(drive);
  UINT16 minutes = 0;
  EXPECT_EQ(si->StartSelfTest(si, TRUE, &minutes), EFI_SUCCESS);
  EXPECT_EQ(minutes, 300);
  EXPECT_EQ(drive.Device->Commands().back().Features, 0xD4);
  EXPECT_EQ(drive.Device->Commands().back().SectorNumber, 2);
  EXPECT_EQ(si->StartSelfTest(si, FALSE, &minutes), EFI_SUCCESS);
  EXPECT_EQ(minutes, 2);
  EXPECT_EQ(drive.Device->Commands().back().SectorNumber, 1);
  // The output pointer is required even if the caller has no use for the time.
  EXPECT_EQ(si->StartSelfTest(si, FALSE, nullptr), EFI_INVALID_PARAMETER);
  // A refused command still gives the polling time.
  drive.Device->FailFeature(0xD4, EFI_DEVICE_ERROR);
  // Cleared first, so that the 300 below must have been written by the refused call.
  minutes = 0;
  EXPECT_EQ(si->StartSelfTest(si, TRUE, &minutes), EFI_DEVICE_ERROR);
  EXPECT_EQ(minutes, 300);
}

// Progress is 100 less ten times the tenths still to run. Just after the start 9 tenths remain,
// giving 10; after one of the two minutes 5 remain, giving 50.
TEST_F(SmartInterfaceTest, SelfTestProgressRunsOnTheClock) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
  SMART_INTERFACE_PROTOCOL *si = InstallOn(drive);
  UINT16 minutes = 0;
  ASSERT_EQ(si->StartSelfTest(si, FALSE, &minutes), EFI_SUCCESS);
  UINT8 percent = 0;
  EXPECT_EQ(si->GetSelfTestProgress(si, &percent), EFI_SUCCESS);
  EXPECT_EQ(percent, 10);  // 9 tenths to go
  // The clock takes nanoseconds. The ULL suffix is needed because 60,000,000,000 does not fit in
  // 32 bits.
  emu_->AdvanceClock(60ULL * 1000 * 1000 * 1000);  // half of two minutes
  EXPECT_EQ(si->GetSelfTestProgress(si, &percent), EFI_SUCCESS);
  EXPECT_EQ(percent, 50);
  emu_->AdvanceClock(60ULL * 1000 * 1000 * 1000);
  EXPECT_EQ(si->GetSelfTestProgress(si, &percent), EFI_SUCCESS);
  EXPECT_EQ(percent, 100);
  ASSERT_EQ(si->StartSelfTest(si, FALSE, &minutes), EFI_SUCCESS);
  EXPECT_EQ(si->AbortSelfTest(si), EFI_SUCCESS);
  // 0x7F is the subroutine that aborts a running test. The progress call afterwards reports an
  // error and 0xFF, so an aborted test is not mistaken for a finished one.
  EXPECT_EQ(drive.Device->Commands().back().SectorNumber, 0x7F);
  EXPECT_EQ(si->GetSelfTestProgress(si, &percent), EFI_DEVICE_ERROR);
  EXPECT_EQ(percent, 0xFF);
}

struct ProgressCase {
  // The upper four bits are the state, the lower four the tenths still to run.
  uint8_t status;
  UINT8 percent;
  EFI_STATUS result;
};

// States 0 and 0xF are accepted and the rest give an error. 0xF3 leaves 3 tenths, so 100 - 30 =
// 70, and 0x0A leaves 10, so 0. More than 10 tenths is out of range, which is why 0xFB and 0x0F
// fail in spite of an accepted state.
TEST_F(SmartInterfaceTest, SelfTestProgressFromTheStatusByte) {
  const ProgressCase cases[] = {{0xF3, 70, EFI_SUCCESS},  {0x00, 100, EFI_SUCCESS}, {0xF9, 10, EFI_SUCCESS},
                                {0x0A, 0, EFI_SUCCESS},   {0xFA, 0, EFI_SUCCESS},   {0x25, 0xFF, EFI_DEVICE_ERROR},
                                {0x10, 0xFF, EFI_DEVICE_ERROR}, {0x70, 0xFF, EFI_DEVICE_ERROR},
                                {0xFB, 0xFF, EFI_DEVICE_ERROR}, {0x0F, 0xFF, EFI_DEVICE_ERROR}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.status));
    BuildAndStart();
    auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
    SMART_INTERFACE_PROTOCOL *si = InstallOn(drive);
    // Byte 363 of the READ DATA sector holds the self-test status. It is overridden after the
    // installation, which reads the same sector for its polling times.
    drive.Device->OverrideSmartDataByte(363, c.status);
    // 0x55 appears in no expected result, so a percentage left unwritten would be noticed.
    UINT8 percent = 0x55;
    const uint64_t before = emu_->AllocationCount();
    EXPECT_EQ(si->GetSelfTestProgress(si, &percent), c.result);
    EXPECT_EQ(percent, c.percent);
    // The sector buffer has to be released on the error path as well as on success.
    EXPECT_EQ(emu_->LeakReport(before), "");
    EXPECT_EQ(si->GetSelfTestProgress(si, nullptr), EFI_INVALID_PARAMETER);
    TearDown();
  }
}

struct SendCase {
  const char *what;
  bool enabled;
  // As passed by the caller. The count and number below are what the drive receives.
  uint8_t feature, value, subroutine;
  EFI_STATUS result;
  bool sent;
  uint16_t count;
  uint8_t number;
};

TEST_F(SmartInterfaceTest, SendSmartCommandFollowsTheRecordedEnableBit) {
  const SendCase cases[] = {
      {"enable on an enabled drive", true, 0xD8, 0, 0, EFI_UNSUPPORTED, false, 0, 0},
      {"enable on a disabled drive", false, 0xD8, 5, 6, EFI_SUCCESS, true, 0, 0},
      {"autosave on a disabled drive", false, 0xD2, 0xF1, 0, EFI_UNSUPPORTED, false, 0, 0},
      {"autosave value", true, 0xD2, 0xF1, 9, EFI_SUCCESS, true, 0xF1, 0},
      {"self-test subroutine, aborted by a drive without self-test", true, 0xD4, 7, 0x81, EFI_DEVICE_ERROR, true, 0,
       0x81},
      {"off-line data collection", true, 0xD4, 7, 0x00, EFI_SUCCESS, true, 0, 0x00},
      {"disable", true, 0xD9, 3, 4, EFI_SUCCESS, true, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    BuildAndStart();
    auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, c.enabled, false));
    SMART_INTERFACE_PROTOCOL *si = InstallOn(drive);
    EXPECT_EQ(si->SendSmartCommand(si, c.feature, c.value, c.subroutine), c.result);
    ASSERT_EQ(drive.Device->Commands().size(), c.sent ? 1u : 0u);
    if (c.sent) {
      const auto &cmd = drive.Device->Commands()[0];
      EXPECT_EQ(cmd.Features, c.feature);
      EXPECT_EQ(cmd.SectorCount, c.count);
      EXPECT_EQ(cmd.SectorNumber, c.number);
      EXPECT_EQ(cmd.Protocol, "non-data");
      EXPECT_EQ(cmd.Slot, 22);
    }
    TearDown();
  }
}

TEST_F(SmartInterfaceTest, InterfaceAnswersAsTheDriveStandsAfterTheBootCheckEnables) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, false, true));
  EXPECT_EQ(ahci_->BringUp(drive), EFI_SUCCESS);
  EXPECT_TRUE(drive.Device->SmartEnabled());
  SMART_INTERFACE_PROTOCOL *si = InterfaceOn(drive.Record.DeviceHandle);
  ASSERT_NE(si, nullptr);
  // The record's IDENTIFY copy still says disabled; the drive the check enabled takes commands.
  UINT16 minutes = 0;
  EXPECT_EQ(si->StartSelfTest(si, FALSE, &minutes), EFI_SUCCESS);
  EXPECT_EQ(drive.Device->Commands().back().Features, 0xD4);
  EXPECT_EQ(si->SendSmartCommand(si, 0xD2, 0xF1, 0), EFI_SUCCESS);
  const size_t sent = drive.Device->Commands().size();
  EXPECT_EQ(si->SendSmartCommand(si, 0xD8, 0, 0), EFI_UNSUPPORTED) << "already enabled";
  EXPECT_EQ(drive.Device->Commands().size(), sent) << "refused without a command";
  // DISABLE taken: off again, as the copy says; only ENABLE gets through, then the rest again.
  EXPECT_EQ(si->SendSmartCommand(si, 0xD9, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(si->SendSmartCommand(si, 0xD4, 0, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(si->SendSmartCommand(si, 0xD8, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(si->SendSmartCommand(si, 0xD4, 0, 1), EFI_SUCCESS);
  EXPECT_EQ(si->AbortSelfTest(si), EFI_SUCCESS) << "abort ignores the enable state";
}

TEST_F(SmartInterfaceTest, OnlyAnAcceptedEnableOrDisableChangesWhatTheInterfaceAllows) {
  BuildAndStart();
  // Enabled at bring-up, disabled through the interface: the rest is refused without a command.
  auto &on = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
  SMART_INTERFACE_PROTOCOL *si = InstallOn(on);
  ASSERT_EQ(si->SendSmartCommand(si, 0xD9, 0, 0), EFI_SUCCESS);
  UINT16 minutes = 0;
  EXPECT_EQ(si->StartSelfTest(si, TRUE, &minutes), EFI_UNSUPPORTED);
  EXPECT_EQ(on.Device->Commands().back().Features, 0xD9) << "nothing sent after DISABLE";
  // An ENABLE the drive refused leaves the feature set off.
  auto &off = ahci_->AddDrive(3, u"Disk", Drive(true, false, false));
  SMART_INTERFACE_PROTOCOL *other = InstallOn(off);
  off.Device->FailFeature(0xD8, EFI_DEVICE_ERROR);
  EXPECT_EQ(other->SendSmartCommand(other, 0xD8, 0, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(other->SendSmartCommand(other, 0xD4, 0, 0), EFI_UNSUPPORTED);
  // A boot check whose ENABLE was refused, likewise.
  TearDown();
  BuildAndStart();
  auto &refused = ahci_->AddDrive(4, u"Disk", Drive(true, false, false));
  refused.Device->FailFeature(0xD8, EFI_DEVICE_ERROR);
  EXPECT_EQ(ahci_->BringUp(refused), EFI_DEVICE_ERROR);
  SMART_INTERFACE_PROTOCOL *third = InterfaceOn(refused.Record.DeviceHandle);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->SendSmartCommand(third, 0xD4, 0, 0), EFI_UNSUPPORTED);
}

TEST_F(SmartInterfaceTest, WhatTheDriverRemembersOfADriveGoesWithItsInterface) {
  BuildAndStart();
  // More drives than one growth step of the driver's list, all enabled by the boot check.
  std::vector<emu::AhciDrive *> drives;
  for (uint8_t port = 0; port < 6; ++port) drives.push_back(&ahci_->AddDrive(port, u"Disk", Drive(true, false, false)));
  const uint64_t before = emu_->AllocationCount();
  for (auto *d : drives) ASSERT_EQ(ahci_->BringUp(*d), EFI_SUCCESS);
  auto accepts = [&](emu::AhciDrive &d) {
    SMART_INTERFACE_PROTOCOL *si = InterfaceOn(d.Record.DeviceHandle);
    return si != nullptr && si->SendSmartCommand(si, 0xD4, 0, 0) == EFI_SUCCESS;
  };
  for (auto *d : drives) EXPECT_TRUE(accepts(*d)) << int(d->Record.PortNumber);
  // Each drive's interface goes in turn; the others keep what was remembered of them.
  for (size_t i = 0; i < drives.size(); ++i) {
    ASSERT_EQ(ahci_->Remove(*drives[i]), EFI_SUCCESS);
    for (size_t j = i + 1; j < drives.size(); ++j) EXPECT_TRUE(accepts(*drives[j])) << i << " gone, " << j;
  }
  EXPECT_EQ(emu_->LeakReport(before), "") << "nothing kept for drives that are gone";
}

TEST_F(SmartInterfaceTest, RememberedStateBelongsToTheRecordAndItsHandle) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, false, false));
  auto &other = ahci_->AddDrive(3, u"Disk", Drive(true, false, false));
  ASSERT_EQ(ahci_->BringUp(drive), EFI_SUCCESS);
  SMART_INTERFACE_PROTOCOL *si = InterfaceOn(drive.Record.DeviceHandle);
  ASSERT_EQ(si->SendSmartCommand(si, 0xD4, 0, 0), EFI_SUCCESS);
  // The record now stands for the drive on another handle: its IDENTIFY copy answers again.
  drive.Record.DeviceHandle = other.Record.DeviceHandle;
  EXPECT_EQ(si->SendSmartCommand(si, 0xD4, 0, 0), EFI_UNSUPPORTED);
}

struct LogCase {
  const char *what;
  // The address and count as passed by the caller; the three fields below are what has to arrive
  // at the drive.
  uint8_t feature, address, count;
  uint16_t sectorCount;
  uint32_t bytes;
  uint8_t number;
};

// For READ LOG a count of 0 is raised to 1, and each sector is 512 bytes, so 3 sectors make 1536.
// READ DATA ignores the address and the count: it always moves 512 bytes and sends zeros in both
// registers.
TEST_F(SmartInterfaceTest, ReadSmartLogSizesTheTransfer) {
  const LogCase cases[] = {
      {"READ LOG count 0 reads one sector", 0xD5, 0x06, 0, 1, 512, 0x06},
      {"READ LOG three sectors", 0xD5, 0x80, 3, 3, 1536, 0x80},
      {"READ DATA", 0xD0, 0x33, 4, 0, 512, 0x00},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    BuildAndStart();
    auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, false));
    SMART_INTERFACE_PROTOCOL *si = InstallOn(drive);
    drive.Device->Log(c.address).assign(512, 0xA5);
    // Larger than the longest transfer, 1536 bytes, so that the byte just past it can be checked.
    std::vector<uint8_t> buffer(2048, 0);
    EXPECT_EQ(si->ReadSmartLog(si, c.feature, buffer.data(), c.address, c.count), EFI_SUCCESS);
    ASSERT_EQ(drive.Device->Commands().size(), 1u);
    const auto &cmd = drive.Device->Commands()[0];
    EXPECT_EQ(cmd.Protocol, "pio-in");
    EXPECT_EQ(cmd.Slot, 21) << "the transfer slot, direction read";
    EXPECT_EQ(cmd.SectorCount, c.sectorCount);
    EXPECT_EQ(cmd.ByteCount, c.bytes);
    EXPECT_EQ(cmd.SectorNumber, c.number);
    EXPECT_EQ(buffer[c.bytes], 0) << "nothing past the transfer";
    TearDown();
  }
}

TEST_F(SmartInterfaceTest, WriteSmartLogSendsEvenAZeroLengthTransfer) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, false));
  SMART_INTERFACE_PROTOCOL *si = InstallOn(drive);
  std::vector<uint8_t> data(1024, 0x3C);
  EXPECT_EQ(si->WriteSmartLog(si, 0xD6, data.data(), 0x80, 2), EFI_SUCCESS);
  EXPECT_EQ(drive.Device->Log(0x80), data);
  // Sent as it stands; the drive aborts a write of no pages.
  EXPECT_EQ(si->WriteSmartLog(si, 0xD6, data.data(), 0x81, 0), EFI_DEVICE_ERROR);
  ASSERT_EQ(drive.Device->Commands().size(), 2u);
  const auto &zero = drive.Device->Commands()[1];
  EXPECT_EQ(zero.Protocol, "pio-out");
  EXPECT_EQ(zero.Slot, 21);
  EXPECT_EQ(zero.ByteCount, 0u);
  EXPECT_EQ(zero.SectorCount, 0);
  EXPECT_EQ(zero.SectorNumber, 0x81);
  EXPECT_EQ(si->WriteSmartLog(si, 0xD6, nullptr, 0x80, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(si->ReadSmartLog(si, 0xD5, nullptr, 0x80, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(drive.Device->Commands().size(), 2u);
}

// What the driver hands back when the drive aborts a request, as ATA drives do.
struct AbortCase {
  const char *what;
  enum { Send, Read, Write } call;
  uint8_t feature, address, count;  // Send: address is the subroutine
  EFI_STATUS result;
};

TEST_F(SmartInterfaceTest, DriveAbortsWhatAtaDrivesAbort) {
  const AbortCase cases[] = {
      {"reserved subcommand", AbortCase::Send, 0x00, 0, 0, EFI_DEVICE_ERROR},
      {"obsolete subcommand", AbortCase::Send, 0xDB, 0, 0, EFI_DEVICE_ERROR},
      {"vendor subcommand", AbortCase::Send, 0xE0, 0, 0, EFI_DEVICE_ERROR},
      {"conveyance self-test", AbortCase::Send, 0xD4, 0x03, 0, EFI_DEVICE_ERROR},
      {"selective self-test", AbortCase::Send, 0xD4, 0x04, 0, EFI_DEVICE_ERROR},
      {"reserved subroutine", AbortCase::Send, 0xD4, 0x05, 0, EFI_DEVICE_ERROR},
      {"vendor subroutine", AbortCase::Send, 0xD4, 0x40, 0, EFI_DEVICE_ERROR},
      {"subroutine 80h", AbortCase::Send, 0xD4, 0x80, 0, EFI_DEVICE_ERROR},
      {"captive conveyance", AbortCase::Send, 0xD4, 0x83, 0, EFI_DEVICE_ERROR},
      {"off-line data collection", AbortCase::Send, 0xD4, 0x00, 0, EFI_SUCCESS},
      {"captive short self-test", AbortCase::Send, 0xD4, 0x81, 0, EFI_SUCCESS},
      {"captive extended self-test", AbortCase::Send, 0xD4, 0x82, 0, EFI_SUCCESS},
      {"read: comprehensive error log not kept", AbortCase::Read, 0xD5, 0x02, 1, EFI_DEVICE_ERROR},
      {"read: selective self-test log not kept", AbortCase::Read, 0xD5, 0x09, 1, EFI_DEVICE_ERROR},
      {"read: vendor log not kept", AbortCase::Read, 0xD5, 0xA0, 1, EFI_DEVICE_ERROR},
      {"read: self-test log", AbortCase::Read, 0xD5, 0x06, 1, EFI_SUCCESS},
      {"read: last host log", AbortCase::Read, 0xD5, 0x9F, 2, EFI_SUCCESS},
      {"write: log directory", AbortCase::Write, 0xD6, 0x00, 1, EFI_DEVICE_ERROR},
      {"write: summary error log", AbortCase::Write, 0xD6, 0x01, 1, EFI_DEVICE_ERROR},
      {"write: self-test log", AbortCase::Write, 0xD6, 0x06, 1, EFI_DEVICE_ERROR},
      {"write: log not kept", AbortCase::Write, 0xD6, 0x02, 1, EFI_DEVICE_ERROR},
      {"write: no pages", AbortCase::Write, 0xD6, 0x80, 0, EFI_DEVICE_ERROR},
      {"write: host log", AbortCase::Write, 0xD6, 0x9F, 1, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    BuildAndStart();
    auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
    SMART_INTERFACE_PROTOCOL *si = InstallOn(drive);
    std::vector<uint8_t> buffer(1024, 0x5A);
    EFI_STATUS status = EFI_NOT_STARTED;
    if (c.call == AbortCase::Send) status = si->SendSmartCommand(si, c.feature, 0, c.address);
    if (c.call == AbortCase::Read) status = si->ReadSmartLog(si, c.feature, buffer.data(), c.address, c.count);
    if (c.call == AbortCase::Write) status = si->WriteSmartLog(si, c.feature, buffer.data(), c.address, c.count);
    EXPECT_EQ(status, c.result);
    EXPECT_EQ(drive.Device->Commands().back().Features, c.feature) << "sent to the drive";
    if (c.call == AbortCase::Send) {
      // The drive's answer in the register FIS: ERR in the status, ABRT in the error register.
      const auto &fis = drive.Fis.RegisterFis;
      EXPECT_EQ(fis.Error, EFI_ERROR(c.result) ? 0x04 : 0x00);
      EXPECT_EQ(fis.Status & 0x01, EFI_ERROR(c.result) ? 0x01 : 0x00);
    }
    TearDown();
  }
}

TEST_F(SmartInterfaceTest, LogDirectoryListsTheLogsTheDriveKeeps) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, false));
  SMART_INTERFACE_PROTOCOL *si = InstallOn(drive);
  std::vector<uint8_t> directory(512, 0xEE);
  ASSERT_EQ(si->ReadSmartLog(si, 0xD5, directory.data(), 0x00, 1), EFI_SUCCESS);
  EXPECT_EQ(directory[0], 1) << "version";
  for (unsigned log = 1; log < 256; ++log) {
    const uint8_t pages = log == 0x01 || log == 0x06 ? 1 : (log >= 0x80 && log <= 0x9F ? 16 : 0);
    EXPECT_EQ(directory[2 * log], pages) << log;
    EXPECT_EQ(directory[2 * log + 1], 0) << log;
  }
}

TEST_F(SmartInterfaceTest, ReadSmartDataAndStatusOnAta) {
  BuildAndStart();
  auto config = Drive(true, true, true);
  config.Failing = true;
  auto &drive = ahci_->AddDrive(2, u"Disk", config);
  SMART_INTERFACE_PROTOCOL *si = InstallOn(drive);
  VOID *data = nullptr;
  EXPECT_EQ(si->ReadSmartData(si, &data), EFI_SUCCESS);
  ASSERT_NE(data, nullptr);
  // Byte 372 holds the short polling time, which Drive sets to 2.
  EXPECT_EQ(static_cast<UINT8 *>(data)[372], 2);
  EXPECT_EQ(emu_->FindAllocation(data)->Size, 512u);
  // ReadSmartData allocates the sector buffer and hands it over, so the caller must free it.
  emu_->FreePool(data);
  EXPECT_EQ(si->ReadSmartData(si, nullptr), EFI_INVALID_PARAMETER);
  BOOLEAN failing = FALSE;
  // The status says whether the query worked, and the flag says whether the drive is failing, so a
  // failing drive still returns EFI_SUCCESS.
  EXPECT_EQ(si->GetSmartStatus(si, &failing), EFI_SUCCESS);
  EXPECT_TRUE(failing);
  EXPECT_EQ(drive.Device->Commands().back().Features, 0xDA);
  EXPECT_EQ(si->GetSmartStatus(si, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SmartInterfaceTest, NvmeInterfaceOffersStatusAndTheHealthLogOnly) {
  BuildAndStart();
  emu::NvmeControllerConfig config;
  config.CriticalWarning = 0x08;
  auto &ctrl = nvme_->AddController(config);
  ASSERT_EQ(Hook()->InstallSmartInterface(&ctrl.Record, SMART_DEVICE_NVME), EFI_SUCCESS);
  SMART_INTERFACE_PROTOCOL *si = InterfaceOn(ctrl.Handle);
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(Val(ctrl.Record.SmartInterface), si);
  EXPECT_EQ(Val(si->Device), static_cast<VOID *>(&ctrl.Instance.PassThru));
  EXPECT_EQ(Val(si->Kind), 2u);
  EXPECT_EQ(si->ShortPollingMinutes, 0);
  EXPECT_EQ(Val(si->ExtendedPollingMinutes), 0);
  EXPECT_TRUE(ctrl.Commands.empty());

  UINT16 minutes;
  UINT8 percent;
  alignas(8) UINT8 buffer[512];
  EXPECT_EQ(si->StartSelfTest(si, TRUE, &minutes), EFI_UNSUPPORTED);
  EXPECT_EQ(si->GetSelfTestProgress(si, &percent), EFI_UNSUPPORTED);
  EXPECT_EQ(si->SendSmartCommand(si, 0xD8, 0, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(si->WriteSmartLog(si, 0xD6, buffer, 1, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(si->AbortSelfTest(si), EFI_UNSUPPORTED);
  EXPECT_EQ(si->ReadSmartLog(si, 0xD5, buffer, 2, 128), EFI_UNSUPPORTED);
  EXPECT_EQ(si->ReadSmartLog(si, 2, buffer, 2, 0), EFI_INVALID_PARAMETER) << "count 0 would ask for the largest log";
  EXPECT_TRUE(ctrl.Commands.empty());

  EXPECT_EQ(si->ReadSmartLog(si, 2, buffer, 2, 128), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 0x08);
  EXPECT_EQ(ctrl.Commands.back().Cdw10, (127u << 16) | 2u);
  // The log address names the page read: here the error information log.
  EXPECT_EQ(si->ReadSmartLog(si, 2, buffer, 1, 128), EFI_SUCCESS);
  EXPECT_EQ(ctrl.Commands.back().Cdw10, (127u << 16) | 1u);
  EXPECT_EQ(buffer[0], 0x00) << "not the health log's critical warning";
  BOOLEAN failing = FALSE;
  EXPECT_EQ(si->GetSmartStatus(si, &failing), EFI_SUCCESS);
  EXPECT_TRUE(failing);
  VOID *data = nullptr;
  EXPECT_EQ(si->ReadSmartData(si, &data), EFI_SUCCESS);
  EXPECT_EQ(static_cast<UINT8 *>(data)[0], 0x08);
  emu_->FreePool(data);

  EXPECT_EQ(nvme_->Remove(ctrl), EFI_SUCCESS);
  EXPECT_EQ(Val(ctrl.Record.SmartInterface), nullptr);
  EXPECT_EQ(InterfaceOn(ctrl.Handle), nullptr);
}

// The first and then the second pool allocation of an installation fails. Either way the status is
// EFI_OUT_OF_RESOURCES and nothing stays allocated.
TEST_F(SmartInterfaceTest, InterfaceInstallFailuresFreeWhatTheyTook) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
  for (uint64_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const uint64_t before = emu_->AllocationCount();
    emu_->FailNthAllocation(n, emu::AllocationKind::Pool);
    EXPECT_EQ(Hook()->InstallSmartInterface(&drive.Record, SMART_DEVICE_ATA), EFI_OUT_OF_RESOURCES);
    emu_->FailNthAllocation(0);
    EXPECT_EQ(emu_->LeakReport(before), "");
    // An empty field also matters for the loop, which uses the same drive again in the second
    // round.
    EXPECT_EQ(Val(drive.Record.SmartInterface), nullptr);
  }
}

}  // namespace
}  // namespace shtest

namespace shtest {
namespace {

// Polling times are read before the interface is published, so an instance is complete by the time
// others can find it. The price is that a refusal this late has to undo the allocation, and that
// one READ DATA has already gone to the drive.
TEST_F(SmartInterfaceTest, RefusedInstallationFreesTheInstanceAndLeavesTheRecordEmpty) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
  // A handle value the database does not know: the installation itself is refused.
  static UINT8 notAHandle = 0;
  drive.Record.DeviceHandle = &notAHandle;
  const uint64_t before = emu_->AllocationCount();
  EXPECT_EQ(Hook()->InstallSmartInterface(&drive.Record, SMART_DEVICE_ATA), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Val(drive.Record.SmartInterface), nullptr);
  EXPECT_EQ(emu_->LeakReport(before), "");
  EXPECT_EQ(drive.Device->Commands().size(), 1u) << "READ DATA was sent before the installation";
}

}  // namespace
}  // namespace shtest

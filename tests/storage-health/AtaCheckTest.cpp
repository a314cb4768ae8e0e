// The boot-time check of an ATA drive: the enabling commands, RETURN STATUS read through the
// received-FIS area, the Setup switch, the status code, and the warning shown or deferred.
#include <optional>

#include "emulator/components/boot-service-faults/BootServiceFaults.h"
#include "tests/storage-health/StorageHealthHarness.h"

namespace shtest {
namespace {

using Commands = std::vector<std::string>;

// One row pairs what the drive's identify words say and the Setup byte with the exact, ordered
// list of commands the check may send. An empty list means the drive must see no command.
struct EnableCase {
  const char *what;
  emu::AtaDriveConfig config;
  int smartCheckEnable;
  Commands sent;
};

// The flags are independent: supported and enabled decide which enabling commands go out, while
// failing decides what RETURN STATUS answers. A failing drive therefore goes unnoticed when its
// status is not read.
emu::AtaDriveConfig Drive(bool supported, bool enabled, bool failing = false) {
  emu::AtaDriveConfig c;
  c.SmartSupported = supported;
  c.SmartEnabled = enabled;
  c.Failing = failing;
  return c;
}

TEST_F(StorageHealthTest, EnablingSequenceFollowsTheIdentifyWords) {
  const std::vector<EnableCase> cases = {
      {"supported, disabled", Drive(true, false), 1, {"ENABLE OPERATIONS", "ATTRIBUTE AUTOSAVE", "RETURN STATUS"}},
      {"already enabled", Drive(true, true), 1, {"ATTRIBUTE AUTOSAVE", "RETURN STATUS"}},
      {"not supported", Drive(false, false), 1, {"RETURN STATUS"}},
      {"checks off: still enabled", Drive(true, false), 0, {"ENABLE OPERATIONS", "ATTRIBUTE AUTOSAVE"}},
      {"checks off, not supported", Drive(false, false), 0, {}},
  };
  // Each row gets a fresh platform and tears it down at the end of the pass. gtest calls TearDown
  // once more after the body, so the fixture's TearDown has to tolerate a second call.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PlatformOptions o;
    o.smartCheckEnable = c.smartCheckEnable;
    BuildAndStart(o);
    auto &drive = ahci_->AddDrive(1, u"Disk", c.config);
    // The || binds before the ?:, so the error is expected just for an unsupported drive with
    // checks on. There the lone RETURN STATUS is still sent, but it fails with EFI_DEVICE_ERROR.
    // With checks off nothing is asked and the result is success.
    const EFI_STATUS expected = c.config.SmartSupported || c.smartCheckEnable == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    EXPECT_EQ(Hook()->CheckDeviceHealth(&drive.Record, SMART_DEVICE_ATA), expected);
    EXPECT_EQ(Features(*drive.Device), c.sent);
    // The SMART command 0xB0 is valid only with 0x4F and 0xC2 in the cylinder registers, and the
    // feature alone tells the operations apart. The row with no commands passes through this loop
    // without a check.
    for (const auto &cmd : drive.Device->Commands()) {
      EXPECT_EQ(cmd.Command, 0xB0);
      EXPECT_EQ(cmd.CylinderLow, 0x4F);
      EXPECT_EQ(cmd.CylinderHigh, 0xC2);
      EXPECT_EQ(cmd.Protocol, "non-data");
    }
    // Autosave is the last command with checks off and the one before RETURN STATUS with checks
    // on: of three commands, index 3 - 2 = 1. The guard matters because the unsupported row with
    // checks off sends nothing, and size() - 1 would wrap.
    if (c.config.SmartSupported) {
      EXPECT_EQ(drive.Device->Commands()[drive.Device->Commands().size() - (c.smartCheckEnable ? 2 : 1)].SectorCount,
                0xF1);
      EXPECT_TRUE(drive.Device->AutosaveEnabled());
      EXPECT_TRUE(drive.Device->SmartEnabled());
    }
    TearDown();
  }
}

// The stale bytes are put in the received-FIS area before the read. Where the drive posts a FIS
// they are overwritten, and where it posts none they are what the driver finds.
struct StatusCase {
  const char *what;
  bool failing;
  bool noFis;          // RETURN STATUS posts no FIS; the area holds `stale`
  uint8_t staleType;
  uint8_t staleMid, staleHigh;
  bool expectFailing;
};

TEST_F(StorageHealthTest, ReturnStatusIsReadFromTheRegisterFis) {
  // The verdict comes from the area and not from the drive's real state. Type 0x34 is required,
  // and then anything but 0x4F/0xC2 counts as failing, so 0x4F/0x00 fails although it is not the
  // 0xF4/0x2C pair. Another type, such as 0x27 with 0xF4/0x2C, is not taken as a failure.
  const std::vector<StatusCase> cases = {
      {"healthy", false, false, 0, 0, 0, false},
      {"failing", true, false, 0, 0, 0, true},
      {"no FIS in the area", true, true, 0x00, 0xF4, 0x2C, false},
      {"stale healthy FIS", true, true, 0x34, 0x4F, 0xC2, false},
      {"stale other FIS", false, true, 0x34, 0x00, 0x00, true},
      {"stale register FIS mid only", false, true, 0x34, 0x4F, 0x00, true},
      {"stale register FIS high only", false, true, 0x34, 0x00, 0xC2, true},
      {"other FIS type", false, true, 0x27, 0xF4, 0x2C, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    BuildAndStart();
    auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, c.failing));
    drive.Device->SetReturnStatusPostsNoFis(c.noFis);
    drive.Fis.RegisterFis.FisType = c.staleType;
    drive.Fis.RegisterFis.LbaMid = c.staleMid;
    drive.Fis.RegisterFis.LbaHigh = c.staleHigh;
    // 0xAA is neither TRUE nor FALSE, so a call that leaves the output unwritten fails the row
    // whichever value it expects.
    BOOLEAN failing = 0xAA;
    // The reader is called directly, past the hook, so neither the Setup switch nor the enabling
    // commands take part.
    EXPECT_EQ(StorageHealthDxe::ReadSmartStatus(&drive.Record, SMART_DEVICE_ATA, &failing), EFI_SUCCESS);
    EXPECT_EQ(failing, c.expectFailing ? TRUE : FALSE);
    TearDown();
  }
}

TEST_F(StorageHealthTest, FailingDriveReportsAndShowsTheWarningAtOnce) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
  EXPECT_EQ(ahci_->BringUp(drive), EFI_SUCCESS);
  EXPECT_EQ(FailureReports(), 1u);
  ASSERT_EQ(status_->Reports().size(), 1u);
  ASSERT_EQ(box_->Boxes().size(), 1u);
  EXPECT_EQ(box_->Boxes()[0].Title, kWarningTitle);
  EXPECT_TRUE(box_->Boxes()[0].Waited) << "shown at the bus driver's TPL_APPLICATION";
}

TEST_F(StorageHealthTest, HealthyDriveReportsNothing) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, false));
  EXPECT_EQ(ahci_->BringUp(drive), EFI_SUCCESS);
  EXPECT_TRUE(status_->Reports().empty());
  EXPECT_TRUE(box_->Boxes().empty());
}

TEST_F(StorageHealthTest, ChecksOffReadsNoStatus) {
  PlatformOptions o;
  o.smartCheckEnable = 0;
  BuildAndStart(o);
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
  EXPECT_EQ(Hook()->CheckDeviceHealth(&drive.Record, SMART_DEVICE_ATA), EFI_SUCCESS);
  // The switch gates only the status read: autosave still goes out, and the failing drive yields
  // neither a report nor a box because nobody asked it.
  EXPECT_EQ(Features(*drive.Device), (Commands{"ATTRIBUTE AUTOSAVE"}));
  EXPECT_TRUE(box_->Boxes().empty());
  EXPECT_EQ(FailureReports(), 0u);
}

struct SetupCase {
  const char *what;
  std::optional<std::vector<uint8_t>> setup;  // nothing: no Setup variable
  bool statusRead;
};

TEST_F(StorageHealthTest, SetupThatCannotBeReadCountsAsChecksOn) {
  // The last argument of SetupWith is the variable's length. A length of 0x72E ends just before
  // the switch byte and 0x72F just includes it, so the same value 0 is ignored in the first case
  // and obeyed in the second. One byte more than the buffer makes the read fail, which again
  // counts as on.
  const std::vector<SetupCase> cases = {
      {"missing", std::nullopt, true},
      {"enabled", SetupWith(1), true},
      {"any non-zero", SetupWith(7), true},
      {"disabled", SetupWith(0), false},
      {"too short for the byte", SetupWith(0, 0x72E), true},
      {"just long enough", SetupWith(0, 0x72F), false},
      {"larger than the buffer", SetupWith(0, SETUP_VARIABLE_SIZE + 1), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PlatformOptions o;
    o.smartCheckEnable = -1;
    BuildAndStart(o);
    if (c.setup)
      emu_->PutVariable(SETUP_VARIABLE_NAME, gSetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, *c.setup);
    // An earlier read left 0 in the buffer: a short read must not reuse it.
    StorageHealthDxe::mSetupBuffer[StorageHealthDxe::kSmartCheckEnableOffset] = 0;
    // An unsupported drive gets no enabling commands, so the number of commands is exactly the
    // answer: 1 if the status was read, 0 if not. The check's own result is ignored here, since it
    // is an error whenever the status is read.
    auto &drive = ahci_->AddDrive(2, u"Disk", Drive(false, false));
    Hook()->CheckDeviceHealth(&drive.Record, SMART_DEVICE_ATA);
    EXPECT_EQ(drive.Device->Commands().size(), c.statusRead ? 1u : 0u);
    TearDown();
  }
}

TEST_F(StorageHealthTest, SetupIsReadWithTheFullBufferEveryTime) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(false, false));
  // Clearing the trace leaves out variable reads made during start, so the count of 2 below means
  // one read for each check.
  emu_->Trace().Clear();
  Hook()->CheckDeviceHealth(&drive.Record, SMART_DEVICE_ATA);
  // The value changes between two checks by the same running driver. The first sends RETURN STATUS
  // and the second sends nothing, which leaves one command in total and rules out a value cached
  // from the first read.
  SetSmartCheckEnable(0);
  Hook()->CheckDeviceHealth(&drive.Record, SMART_DEVICE_ATA);
  EXPECT_EQ(drive.Device->Commands().size(), 1u) << "the second check saw the new value";
  EXPECT_EQ(emu_->Trace().Count(emu::kind::Variable, "GetVariable Setup"), 2u);
  EXPECT_TRUE(emu_->Trace().Contains(emu::kind::Variable, "size=2267")) << emu_->Trace().ToString();
}

TEST_F(StorageHealthTest, DeferredWarningIsShownOnceAtTheTriggerAndItsEventClosed) {
  PlatformOptions o;
  o.conIn = false;
  BuildAndStart(o);
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
  const uint64_t before = emu_->AllocationCount();
  EXPECT_EQ(Hook()->CheckDeviceHealth(&drive.Record, SMART_DEVICE_ATA), EFI_SUCCESS);
  EXPECT_EQ(FailureReports(), 1u);
  EXPECT_TRUE(box_->Boxes().empty()) << "nothing shown before the trigger";
  EXPECT_NE(emu_->LeakReport(before), "") << "the deferral holds its context";
  console_->Install(true, true);  // the console arrives with the trigger
  InstallTrigger();
  ASSERT_EQ(box_->Boxes().size(), 1u);
  EXPECT_EQ(box_->Boxes()[0].Message.substr(0, 8), u"\n\rPort 2");
  EXPECT_EQ(box_->Boxes()[0].Tpl, TPL_CALLBACK) << "the deferred warning runs at TPL_CALLBACK";
  EXPECT_FALSE(box_->Boxes()[0].Waited) << "no key can be waited for there";
  InstallTrigger();
  EXPECT_EQ(box_->Boxes().size(), 1u) << "shown once";
  EXPECT_TRUE(emu_->Trace().Contains(emu::kind::Boot, "CloseEvent")) << emu_->Trace().ToString();
  EXPECT_EQ(emu_->LeakReport(before), "") << "the context is freed";
}

struct OutlivedCase {
  const char *what;
  bool nvme;
  std::u16string line;  // the message up to the two spaces before the body
};

TEST_F(StorageHealthTest, DeferredWarningOutlivesTheStoppedDrivesRecord) {
  const OutlivedCase cases[] = {{"ATA drive", false, u"\n\rPort 2 : Disk"},
                                {"NVMe controller", true, u"\n\rNVMe Controller"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PlatformOptions o;
    o.conIn = false;
    BuildAndStart(o);
    if (c.nvme) {
      emu::NvmeControllerConfig config;
      config.CriticalWarning = 0x04;
      auto &ctrl = nvme_->AddController(config);
      ASSERT_EQ(nvme_->BringUp(ctrl), EFI_SUCCESS);
      ASSERT_EQ(nvme_->Stop(ctrl), EFI_SUCCESS);
    } else {
      auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
      ASSERT_EQ(ahci_->BringUp(drive), EFI_SUCCESS);
      ASSERT_EQ(ahci_->Stop(drive), EFI_SUCCESS);
    }
    EXPECT_TRUE(box_->Boxes().empty());
    // The records are freed: the warning shows what it copied when the drive was checked.
    console_->Install(true, true);
    InstallTrigger();
    ASSERT_EQ(box_->Boxes().size(), 1u);
    EXPECT_EQ(box_->Boxes()[0].Message, c.line + u"  " + kWarningBody);
    TearDown();
  }
}

// Exactly one of the three numbers is set in a row, and it is used as a flag for the step of the
// deferral that fails.
struct DeferFailure {
  const char *what;
  int failPool, failCreate, failRegister;
};

TEST_F(StorageHealthTest, FailedDeferralReturnsItsErrorAndReleasesEverything) {
  const DeferFailure cases[] = {{"context pool", 1, 0, 0}, {"event", 0, 1, 0}, {"registration", 0, 0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PlatformOptions o;
    o.conIn = false;
    BuildAndStart(o);
    auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
    const uint64_t before = emu_->AllocationCount();
    // The faults are created after the driver has started, so they hit the deferral and not the
    // driver's own event and registration. Holding them in an optional lets the row lift them
    // before the trigger is installed.
    std::optional<emu::BootServiceFaults> faults;
    faults.emplace(*emu_);
    // Counting begins here, so the first pool allocation of the check has to be the deferral's
    // context. An allocation added earlier in the check would take the failure instead.
    if (c.failPool) emu_->FailNthAllocation(1, emu::AllocationKind::Pool);
    if (c.failCreate) faults->FailCreateEvent(1);
    if (c.failRegister) faults->FailRegisterProtocolNotify(1);
    emu_->Trace().Clear();
    EXPECT_EQ(Hook()->CheckDeviceHealth(&drive.Record, SMART_DEVICE_ATA), EFI_OUT_OF_RESOURCES);
    faults.reset();
    // Only this row gets as far as an open event. In the other two the context or the event itself
    // was never obtained, so there is nothing to close.
    if (c.failRegister) EXPECT_TRUE(emu_->Trace().Contains(emu::kind::Boot, "CloseEvent")) << "the event is closed";
    EXPECT_EQ(FailureReports(), 1u) << "reported before the deferral";
    EXPECT_EQ(emu_->LeakReport(before), "");
    // The trigger must find no notification left from the failed deferral, which would run on a
    // context already freed.
    InstallTrigger();
    EXPECT_TRUE(box_->Boxes().empty());
    TearDown();
  }
}

struct KindCase {
  INT32 kind;
  int smartCheckEnable;
  EFI_STATUS status;
};

TEST_F(StorageHealthTest, OtherKindsSendNothing) {
  // Kinds above the two known ones are accepted and ignored, while 0 and -1 are unsupported, so
  // the comparison must be signed. With checks off even kind 0 succeeds, because the refusal
  // belongs to the status read that is then skipped.
  const KindCase cases[] = {{3, 1, EFI_SUCCESS}, {4, 1, EFI_SUCCESS}, {0x7FFFFFFF, 1, EFI_SUCCESS},
                            {0, 1, EFI_UNSUPPORTED}, {-1, 1, EFI_UNSUPPORTED}, {0, 0, EFI_SUCCESS}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    PlatformOptions o;
    o.smartCheckEnable = c.smartCheckEnable;
    BuildAndStart(o);
    // Supported, disabled and failing: this drive would draw all three commands and a report if
    // the kind were mistaken for ATA.
    auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, false, true));
    EXPECT_EQ(Hook()->CheckDeviceHealth(&drive.Record, c.kind), c.status);
    EXPECT_TRUE(drive.Device->Commands().empty());
    EXPECT_TRUE(status_->Reports().empty());
    TearDown();
  }
}

TEST_F(StorageHealthTest, SkipFieldMeansNoHandling) {
  BuildAndStart();
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, false, true));
  // The low byte of 0x100 is zero, so a test narrowed to one byte would miss the mark and send
  // commands.
  drive.Record.SkipSmart = 0x100;
  EXPECT_EQ(Hook()->CheckDeviceHealth(&drive.Record, SMART_DEVICE_ATA), EFI_SUCCESS);
  EXPECT_TRUE(drive.Device->Commands().empty());
}

// The answer is what the drive gives to one feature and returned is what the hook passes on. They
// differ for warnings, which end as success.
struct RejectCase {
  const char *what;
  uint8_t feature;
  EFI_STATUS answer;
  EFI_STATUS returned;
  Commands sent;
};

TEST_F(StorageHealthTest, DriveAnswersDecideHowTheCheckGoesOn) {
  const EFI_STATUS kWarning = 1;  // EFI_WARN_UNKNOWN_GLYPH: any warning
  // An error stops the sequence at once and is returned unchanged. A warning lets it go on, but
  // one from ENABLE OPERATIONS leaves autosave out, while one from autosave changes nothing.
  const std::vector<RejectCase> cases = {
      {"enable refused", 0xD8, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {"ENABLE OPERATIONS"}},
      {"enable warning skips autosave", 0xD8, kWarning, EFI_SUCCESS, {"ENABLE OPERATIONS", "RETURN STATUS"}},
      {"autosave refused", 0xD2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {"ENABLE OPERATIONS", "ATTRIBUTE AUTOSAVE"}},
      {"autosave warning goes on", 0xD2, kWarning, EFI_SUCCESS,
       {"ENABLE OPERATIONS", "ATTRIBUTE AUTOSAVE", "RETURN STATUS"}},
      {"status refused", 0xDA, EFI_TIMEOUT, EFI_TIMEOUT, {"ENABLE OPERATIONS", "ATTRIBUTE AUTOSAVE", "RETURN STATUS"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    BuildAndStart();
    auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, false, true));
    drive.Device->FailFeature(c.feature, c.answer);
    EXPECT_EQ(Hook()->CheckDeviceHealth(&drive.Record, SMART_DEVICE_ATA), c.returned);
    EXPECT_EQ(Features(*drive.Device), c.sent);
    // The drive is failing, so a missing box shows that a check ended by an error draws no
    // conclusion about its health.
    if (EFI_ERROR(c.returned)) EXPECT_TRUE(box_->Boxes().empty());
    TearDown();
  }
}

TEST_F(StorageHealthTest, MissingStatusCodeProtocolStillShowsTheWarning) {
  PlatformOptions o;
  o.statusCodes = false;
  BuildAndStart(o);
  auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
  EXPECT_EQ(ahci_->BringUp(drive), EFI_SUCCESS);
  EXPECT_TRUE(status_->Reports().empty());
  EXPECT_EQ(box_->Boxes().size(), 1u);
}

struct NullCase {
  const char *what;
  void (*edit)(emu::AhciDrive &);
  size_t commandsSent;
};

TEST_F(StorageHealthTest, MissingRecordPointersAreRefusedNotFollowed) {
  // The drive is already enabled, so a full check sends autosave and RETURN STATUS. Without a FIS
  // area only autosave goes out, as the pointer is tested before the status command. Without a
  // command table nothing can be sent.
  const NullCase cases[] = {
      {"no FIS area", [](emu::AhciDrive &d) { d.Record.ReceivedFis = nullptr; }, 1},
      {"no command table", [](emu::AhciDrive &d) { d.Record.Commands = nullptr; }, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    BuildAndStart();
    auto &drive = ahci_->AddDrive(2, u"Disk", Drive(true, true, true));
    c.edit(drive);
    EXPECT_EQ(Hook()->CheckDeviceHealth(&drive.Record, SMART_DEVICE_ATA), EFI_INVALID_PARAMETER);
    EXPECT_EQ(drive.Device->Commands().size(), c.commandsSent);
    TearDown();
  }
  BuildAndStart();
  // A null record is refused for both kinds, before a drive is involved.
  EXPECT_EQ(Hook()->CheckDeviceHealth(nullptr, SMART_DEVICE_ATA), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Hook()->CheckDeviceHealth(nullptr, SMART_DEVICE_NVME), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace shtest

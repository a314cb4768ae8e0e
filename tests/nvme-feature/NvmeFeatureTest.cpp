// The driver on the platform: which controller it acts on, what it sends, and which pad it drives,
// for each configuration and each answer of the drive; and when it sees a controller.
#include "IndustryStandard/Nvme.h"
#include "tests/nvme-feature/NvmeFeatureHarness.h"

namespace nftest {
namespace {

// Both are values of completion dword 3: the status code starts at bit 17 and the status code type
// at bit 25. They let a case set one field while the other stays zero.
constexpr uint32_t kInvalidField = 0x02u << 17;
constexpr uint32_t kCommandSpecific = 0x1u << 25;

using Exch = std::vector<std::string>;
// The sequences the table expects: no contact, a read that already matches or stops the run, and a
// read followed by a write.
const Exch kNone = {}, kGet = {"get"}, kGetSet = {"get", "set"};

// Where the controller sits.
struct Place {
  uint8_t device = kSlotDevice, function = kSlotFunction;  // the root port above it
  uint8_t ownDevice = 0, ownFunction = 0;                  // its own PCI device and function
};

// One row of the table. Rows are filled by position, so a new field belongs at the end with a
// default, or the existing rows shift. The defaults describe a drive in the slot, both pads
// configured and variant 1.
struct RunCase {
  const char *name;
  SetupBytes setup;
  uint32_t current;  // feature 0xD8 on the drive before the run
  Exch exchanges;
  Pad pad;
  int slotPcd = kSlotPcd;
  // False writes 0 to that pad's PCD, which means no pad.
  bool offPad = true, onPad = true;
  Place place = {};
  emu::NvmeFeatureAnswer get = {}, set = {};
  int variant = 1;
};

// Fails makes the call itself return an error, while Completes lets the call succeed and chooses
// the completion dwords, so a case can tell the two kinds of failure apart.
emu::NvmeFeatureAnswer Fails(EFI_STATUS status) { return {status, 0, false, 0}; }
emu::NvmeFeatureAnswer Completes(uint32_t dw3, uint32_t dw0) { return {EFI_SUCCESS, dw3, true, dw0}; }

std::vector<RunCase> Cases() {
  // The first number is the switch, the second the pad level.
  const SetupBytes on{1, 1}, off{0, 1};
  // The wanted bit is bit 0 of the switch, and Set Features is sent only if bit 0 of the drive's
  // value differs: switch 2 wants 0, so a current 1 gives get and set, a current 0 only get. The
  // slot PCD is the port index plus one: 24 is index 23, at 0x1B function 7. In the rows where Set
  // Features completes with an error status, dw0 holds the wanted bit, so only the status can keep
  // the pad from being driven; the row with status 0 and dw0 0 tests the bit itself.
  return {
      {"switch on, bit off: saved on the drive, on-pad high", on, 0, kGetSet, Pad::OnHigh},
      {"switch off, bit on: saved on the drive, off-pad high", off, 1, kGetSet, Pad::OffHigh},
      {"bit already on: no Set Features, pad still driven", on, 1, kGet, Pad::OnHigh},
      {"bit already off: no Set Features, pad still driven", off, 0, kGet, Pad::OffHigh},
      {"only bit 0 of the feature counts", off, 0xFFFFFFFE, kGet, Pad::OffHigh},
      {"switch on, pad level 0: on-pad low, off-pad untouched", {1, 0}, 1, kGet, Pad::OnLow},
      {"any non-zero pad level is high", {1, 2}, 1, kGet, Pad::OnHigh},
      {"switch 2 is bit 0 clear: off", {2, 1}, 0, kGet, Pad::OffHigh},
      {"switch 2 turns a set bit off", {2, 1}, 1, kGetSet, Pad::OffHigh},
      {"switch 3 is on", {3, 1}, 1, kGet, Pad::OnHigh},
      {"controller behind another root port", on, 0, kNone, Pad::None, kSlotPcd, true, true,
       {kOtherDevice, kOtherFunction}},
      {"same root-port device, other function", on, 0, kNone, Pad::None, kSlotPcd, true, true,
       {kSlotDevice, kSlotFunction + 1}},
      {"same function, other root-port device", on, 0, kNone, Pad::None, kSlotPcd, true, true,
       {kOtherDevice, kSlotFunction}},
      {"controller at function 1 of its bus", on, 0, kGetSet, Pad::OnHigh, kSlotPcd, true, true,
       {kSlotDevice, kSlotFunction, 0, 1}},
      {"slot PCD 0 turns the driver off", on, 0, kNone, Pad::None, 0, true, true, {kSlotDevice, 0}},
      {"slot PCD 1 is root port index 0", on, 0, kGetSet, Pad::OnHigh, 1, true, true, {kSlotDevice, 0}},
      {"slot PCD 24 is the last port", on, 0, kGetSet, Pad::OnHigh, 24, true, true, {0x1B, 7}},
      {"slot PCD 25 is past the ports", on, 0, kNone, Pad::None, 25, true, true, {0x1B, 7}},
      {"slot PCD 16 is the last port of variant 2", on, 0, kGetSet, Pad::OnHigh, 16, true, true, {0x1D, 7}, {}, {}, 2},
      {"slot PCD 17 is past the ports of variant 2", on, 0, kNone, Pad::None, 17, true, true, {0x1B, 0}, {}, {}, 2},
      {"Setup missing", {-1}, 0, kNone, Pad::None},
      {"Setup larger than 2267 bytes", {1, 1, SETUP_VARIABLE_SIZE + 1}, 0, kNone, Pad::None},
      {"Setup of 1647 bytes does not reach the switch", {1, 1, 1647}, 0, kNone, Pad::None},
      {"Setup of 1648 bytes reaches it", {1, 1, 1648}, 0, kGetSet, Pad::OnHigh},
      {"Get Features fails", on, 0, kGet, Pad::None, kSlotPcd, true, true, {}, Fails(EFI_DEVICE_ERROR)},
      {"Get Features status is not looked at", on, 0, kGet, Pad::OnHigh, kSlotPcd, true, true, {},
       Completes(kInvalidField, 1)},
      {"Set Features fails", on, 0, kGetSet, Pad::None, kSlotPcd, true, true, {}, {}, Fails(EFI_DEVICE_ERROR)},
      {"Set Features answered with a status code", on, 0, kGetSet, Pad::None, kSlotPcd, true, true, {}, {},
       Completes(kInvalidField, 1)},
      {"Set Features answered with a status code type", off, 1, kGetSet, Pad::None, kSlotPcd, true, true, {}, {},
       Completes(kCommandSpecific, 0)},
      {"Set Features answered with the other bit", on, 0, kGetSet, Pad::None, kSlotPcd, true, true, {}, {},
       Completes(0, 0)},
      {"no off-pad: no pad, switch on", on, 0, kGetSet, Pad::None, kSlotPcd, false, true},
      {"no on-pad: no pad, switch off", off, 1, kGetSet, Pad::None, kSlotPcd, true, false},
  };
}

TEST_F(NvmeFeatureTest, ActsOnTheDriveInTheSlotOnly) {
  for (const RunCase &c : Cases()) {
    SCOPED_TRACE(c.name);
    // Replaces the platform from SetUp or the previous case, so no drive, variable or pad level
    // carries over. It also writes the default PCDs, so the case's own values must follow it.
    Build(c.variant);
    pcd_->Set8(NvmeFeatureDxe::kPcdNvmeSlotRootPort, UINT8(c.slotPcd));
    if (!c.offPad) pcd_->Set32(NvmeFeatureDxe::kPcdNvmeFeatureOffPad, 0);
    if (!c.onPad) pcd_->Set32(NvmeFeatureDxe::kPcdNvmeFeatureOnPad, 0);
    // Arms the pads by their chipset ids, not by the PCDs, so a pad whose PCD was cleared is still
    // watched.
    PutSetup(c.setup);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    // The drive comes after the start, so the driver meets it through its notification, and the
    // results can be read as soon as the drive is added.
    auto &drive =
        AddDrive(c.place.device, c.place.function, c.current, 1, c.place.ownDevice, c.place.ownFunction, c.get, c.set);
    EXPECT_EQ(Exchanges(drive), c.exchanges);
    EXPECT_STREQ(PadName(PadOutcome()), PadName(c.pad));
    for (const auto &r : drive.Commands) {
      EXPECT_EQ(r.Tpl, TPL_CALLBACK);
      // The value sent is the switch cut to bit 0: 3 sends 1 and 2 sends 0. The case without Setup
      // has enable -1 but sends no command, so it never gets here.
      if (r.Opcode == NVME_ADMIN_SET_FEATURES_CMD) EXPECT_EQ(r.Cdw11, uint32_t(c.setup.enable & 1));
    }
  }
}

struct KnobCase {
  const char *name;
  DriveKnobs knobs;
  SetupBytes setup;
  uint32_t current;  // feature 0xD8 before the run
  Exch exchanges;
  Pad pad;
  uint32_t after;  // feature 0xD8 after the run
  int saved;       // the value saved on the drive; -1: none
};

// Drives that answer as the base specification lets them: Set Features DW0 of 0 (not the value
// set), or no Save (ONCS bit 4 clear). A completion that does not echo the wanted bit, or a Set
// Features the drive refuses, ends the run before the pads.
TEST_F(NvmeFeatureTest, DrivesWithoutEchoOrSaveEndTheRunWhereTheDriveSaysSo) {
  const SetupBytes on{1, 1}, off{0, 1};
  const DriveKnobs noEcho{true, false}, noSave{false, true}, neither{false, false};
  const KnobCase cases[] = {
      {"DW0 0, switch on: set and saved, judged unechoed, no pad", noEcho, on, 0, kGetSet, Pad::None, 1, 1},
      {"DW0 0, switch off: DW0 agrees with the bit, off-pad high", noEcho, off, 1, kGetSet, Pad::OffHigh, 0, 0},
      {"DW0 0, bit already on: no Set Features, on-pad high", noEcho, on, 1, kGet, Pad::OnHigh, 1, -1},
      {"no Save, switch on: refused as not saveable, nothing changed", noSave, on, 0, kGetSet, Pad::None, 0, -1},
      {"no Save, switch off: refused, nothing changed", noSave, off, 1, kGetSet, Pad::None, 1, -1},
      {"no Save, bit already off: off-pad high", noSave, off, 0, kGet, Pad::OffHigh, 0, -1},
      {"neither, switch on: refused", neither, on, 0, kGetSet, Pad::None, 0, -1},
  };
  for (const KnobCase &c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    PutSetup(c.setup);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    auto &drive = AddDrive(kSlotDevice, kSlotFunction, c.current, 1, 0, 0, {}, {}, c.knobs);
    EXPECT_EQ(Exchanges(drive), c.exchanges);
    EXPECT_STREQ(PadName(PadOutcome()), PadName(c.pad));
    EXPECT_EQ(drive.Features.at(0xD8), c.after);
    const auto saved = drive.SavedFeatures.find(0xD8);
    EXPECT_EQ(saved == drive.SavedFeatures.end() ? -1 : int(saved->second), c.saved);
    if (!c.knobs.saveSupported && c.exchanges == kGetSet) {
      EXPECT_EQ(drive.Commands.back().Status, EFI_DEVICE_ERROR);
      EXPECT_EQ(drive.Commands.back().Dw3, (1u << 25) | (0x0Du << 17)) << "Feature Identifier Not Saveable";
    }
  }
}

// Pad ownership must not hold back the drive's part of the work: the feature is still read and
// set, and only the pad keeps its armed level. Pad::None also rules out a write to the off-pad
// instead.
TEST_F(NvmeFeatureTest, PadOwnedByAnotherAgentIsLeftAlone) {
  PutSetup({1, 1});
  chipset_->SetPadOwner(OnPad(), 1);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  auto &drive = AddSlotDrive(0);
  EXPECT_EQ(Exchanges(drive), kGetSet) << "the drive is still set";
  EXPECT_STREQ(PadName(PadOutcome()), PadName(Pad::None));
}

TEST_F(NvmeFeatureTest, LockedPadIsWrittenAndLockedAgain) {
  PutSetup({1, 1});
  // The neighbour is locked as well, so that restoring only the on-pad's own lock bit, or clearing
  // the whole register, would show in the comparison below.
  const uint32_t neighbour = chipset_->PadId(kOnPadGroup, kOnPadNumber + 1);
  chipset_->SetOutputLock(OnPad(), true);
  chipset_->SetOutputLock(neighbour, true);
  const uint32_t locks = chipset_->OutputLockRegister(kOnPadGroup, 0);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The bit is already on, so this run needs no Set Features and the pad write is the only change
  // to look for.
  AddSlotDrive(1);
  EXPECT_STREQ(PadName(PadOutcome()), PadName(Pad::OnHigh));
  EXPECT_EQ(chipset_->OutputLockRegister(kOnPadGroup, 0), locks);
  // Equal lock registers alone would also fit a lock that was never opened; the messages show that
  // the sideband was used.
  EXPECT_FALSE(chipset_->SidebandMessages().empty());
}

TEST_F(NvmeFeatureTest, SetFeaturesIsSavedOnTheDrive) {
  PutSetup({1, 1});
  auto &drive = AddSlotDrive(0);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The current and the saved value are kept apart, and both must change: a Set Features without
  // the save bit would alter only the first. A missing entry makes at() throw, which fails the
  // test.
  EXPECT_EQ(drive.Features.at(0xD8), 1u);
  EXPECT_EQ(drive.SavedFeatures.at(0xD8), 1u);
  // Set Features follows Get Features, so it is the last command.
  const auto &set = drive.Commands.back();
  EXPECT_EQ(set.Cdw10, 0x800000D8u);
  EXPECT_EQ(set.Flags, 0x0C);
  EXPECT_EQ(set.NamespaceIdArgument, 0u);
  EXPECT_EQ(set.Nsid, 0u);
  // The timeout counts units of 100 ns, so this is 5 seconds.
  EXPECT_EQ(set.Timeout, 50000000u);
}

// The registration hands out the controllers already there, and later ones as they come; several
// that come before one run are all handled, each once.
TEST_F(NvmeFeatureTest, HandlesControllersBeforeAndAfterTheStart) {
  PutSetup({1, 1});
  auto &before = AddSlotDrive(0);
  auto &other = AddDrive(kOtherDevice, kOtherFunction, 0, 2);
  // The handles show that both drives were installed before the driver started, so the next checks
  // cover the controllers found at registration.
  ASSERT_NE(before.Handle, nullptr);
  ASSERT_NE(other.Handle, nullptr);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Exchanges(before), kGetSet);
  EXPECT_EQ(Exchanges(other), kNone);
  // Each further controller at another function of the slot's bus, so that every path differs.
  auto &after = AddDrive(kSlotDevice, kSlotFunction, 0, 1, 0, 1);
  EXPECT_EQ(Exchanges(after), kGetSet);
  // At TPL_CALLBACK a notification of the same level stays pending, so both drives arrive before
  // the driver can run. One run must then take every waiting controller, not just the first.
  const EFI_TPL old = emu_->RaiseTPL(TPL_CALLBACK);
  auto &first = AddDrive(kSlotDevice, kSlotFunction, 0, 1, 0, 2);
  auto &second = AddDrive(kSlotDevice, kSlotFunction, 1, 1, 0, 3);
  EXPECT_EQ(Exchanges(first), kNone) << "not before the TPL drops";
  emu_->RestoreTPL(old);
  EXPECT_EQ(Exchanges(first), kGetSet);
  // This drive already has its bit on, so a lone get is the full handling.
  EXPECT_EQ(Exchanges(second), kGet);
  // The lists of the earlier drives would have grown if a later notification had gone through them
  // again.
  EXPECT_EQ(Exchanges(before), kGetSet) << "each controller once";
  EXPECT_EQ(Exchanges(after), kGetSet);
}

// Starts with no drive present: the entry point must succeed with nothing to act on, because the
// work is left to the event and registration checked here.
TEST_F(NvmeFeatureTest, EntryArmsTheNotificationAtCallbackAndSucceeds) {
  PutSetup({1, 1});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_NE(NvmeFeatureDxe::mNvmeFeatureEvent, nullptr);
  EXPECT_NE(NvmeFeatureDxe::mNvmeFeatureRegistration, nullptr);
  EXPECT_EQ(PadName(PadOutcome()), PadName(Pad::None)) << "no controller, nothing driven";
}

}  // namespace
}  // namespace nftest

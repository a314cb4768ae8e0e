// Offsets the driver and the emulator's models share, checked against numbers written down from
// the interface descriptions (a layout error common to both would otherwise go unseen).
#include <cstddef>

#include "Protocol/MessageBox.h"
#include "Protocol/SmartCheckHook.h"
#include "Protocol/SmartInterface.h"
#include "Protocol/StorageBusRecords.h"
#include "storage-health/StorageHealth.h"
#include "tests/storage-health/StorageHealthHarness.h"

namespace shtest {
namespace {

// Compares structure offsets and sizes with plain literal numbers, without starting the emulator.
// Each test fills a table of Offset rows, with offsetof or sizeof on one side and the written
// number on the other, and a single loop checks the rows. The values are fixed when the tests are
// compiled, so the rows share no state and their order does not matter.
struct Offset {
  // Only a label, printed when the row fails.
  const char *field;
  size_t actual;
  // Keep this a literal. A value taken from the structure under test would agree with any layout,
  // including a wrong one.
  size_t expected;
};

// Slots are eight-byte pointers and the first member is slot 0, so slot n lies at n * 8: slot 20
// at 160, slot 22 at 176. The three AHCI slots are the numbers the emulated drive records as Slot,
// which SmartInterfaceTest.cpp checks for each command.
TEST(StorageLayout, FunctionSlotsCountFromZero) {
  const Offset cases[] = {
      {"MESSAGE_BOX slot 5", offsetof(MESSAGE_BOX_PROTOCOL, PrepareMessageScreen), 5 * 8},
      {"MESSAGE_BOX slot 11", offsetof(MESSAGE_BOX_PROTOCOL, ShowMessageBox), 88},
      {"MESSAGE_BOX slot 5 bytes", offsetof(MESSAGE_BOX_PROTOCOL, PrepareMessageScreen), 40},
      {"AHCI slot 20", offsetof(AHCI_COMMAND_FUNCTIONS, AtaPioDataIn), 160},
      {"AHCI slot 21", offsetof(AHCI_COMMAND_FUNCTIONS, AtaPioDataTransfer), 168},
      {"AHCI slot 22", offsetof(AHCI_COMMAND_FUNCTIONS, AtaNonDataCommand), 176},
  };
  // EXPECT rather than ASSERT, so one run lists every row that moved.
  for (const auto &c : cases) EXPECT_EQ(c.actual, c.expected) << c.field;
}

TEST(StorageLayout, RecordsAndBlocksHaveTheirFixedOffsets) {
  const Offset cases[] = {
      {"hook Uninstall", offsetof(SMART_CHECK_HOOK_PROTOCOL, UninstallSmartInterface), 8},
      {"hook Check", offsetof(SMART_CHECK_HOOK_PROTOCOL, CheckDeviceHealth), 16},
      {"hook Ready", offsetof(SMART_CHECK_HOOK_PROTOCOL, HookReady), 24},
      {"hook size", sizeof(SMART_CHECK_HOOK_PROTOCOL), 32},
      {"ahci port", offsetof(AHCI_DEVICE_RECORD, PortNumber), 0x008},
      {"ahci skip", offsetof(AHCI_DEVICE_RECORD, SkipSmart), 0x018},
      {"ahci identify", offsetof(AHCI_DEVICE_RECORD, IdentifyData), 0x023},
      {"ahci name", offsetof(AHCI_DEVICE_RECORD, NameBlock), 0x228},
      {"ahci fis", offsetof(AHCI_DEVICE_RECORD, ReceivedFis), 0x348},
      {"ahci commands", offsetof(AHCI_DEVICE_RECORD, Commands), 0x350},
      {"ahci interface", offsetof(AHCI_DEVICE_RECORD, SmartInterface), 0x378},
      {"nvme handle", offsetof(NVME_DEVICE_RECORD, ControllerHandle), 0x018},
      {"nvme pass-thru", offsetof(NVME_DEVICE_RECORD, PassThru), 0x138},
      {"nvme interface", offsetof(NVME_DEVICE_RECORD, SmartInterface), 0x140},
      {"pass-thru controller", offsetof(NVME_PASS_THRU_INSTANCE, Controller), 0x28},
      {"controller name", offsetof(NVME_CONTROLLER_PRIVATE, NameBlock), 0x170},
      {"name block name", offsetof(STORAGE_DEVICE_NAME_BLOCK, Name), 8},
      {"block size", sizeof(ATA_SMART_COMMAND_BLOCK), 49},
      {"block bytes", offsetof(ATA_SMART_COMMAND_BLOCK, ByteCount), 8},
      {"block features", offsetof(ATA_SMART_COMMAND_BLOCK, Features), 12},
      {"block count", offsetof(ATA_SMART_COMMAND_BLOCK, SectorCount), 14},
      {"block number", offsetof(ATA_SMART_COMMAND_BLOCK, SectorNumber), 16},
      {"block low", offsetof(ATA_SMART_COMMAND_BLOCK, CylinderLow), 18},
      {"block high", offsetof(ATA_SMART_COMMAND_BLOCK, CylinderHigh), 20},
      {"block command", offsetof(ATA_SMART_COMMAND_BLOCK, Command), 23},
      {"interface size", sizeof(SMART_INTERFACE_PROTOCOL), 88},
      {"interface signature", offsetof(SMART_INTERFACE_PROTOCOL, Signature), 0x04},
      {"interface read data", offsetof(SMART_INTERFACE_PROTOCOL, ReadSmartData), 0x40},
      {"interface device", offsetof(SMART_INTERFACE_PROTOCOL, Device), 0x48},
      {"interface short", offsetof(SMART_INTERFACE_PROTOCOL, ShortPollingMinutes), 0x50},
      {"interface extended", offsetof(SMART_INTERFACE_PROTOCOL, ExtendedPollingMinutes), 0x52},
      {"interface kind", offsetof(SMART_INTERFACE_PROTOCOL, Kind), 0x54},
      {"deferred port", offsetof(StorageHealthDxe::DEFERRED_WARNING_CONTEXT, PortNumber), 4},
      {"deferred name (follows the context)", sizeof(StorageHealthDxe::DEFERRED_WARNING_CONTEXT), 8},
      {"fis register", offsetof(AHCI_RECEIVED_FIS, RegisterFis), 0x40},
  };
  for (const auto &c : cases) EXPECT_EQ(c.actual, c.expected) << c.field;
  EXPECT_EQ(SMART_INTERFACE_SIGNATURE, 0x54524D53u);
}

}  // namespace
}  // namespace shtest

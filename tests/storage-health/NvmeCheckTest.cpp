// NVMe health: the Identify and Get Log Page commands as built, the controller check through the
// hook, and the scan of every controller at each health-check trigger.
#include <cstring>

#include "IndustryStandard/Nvme.h"
#include "tests/storage-health/StorageHealthHarness.h"

namespace shtest {
namespace {

// Exercises the NVMe health code by three routes: the hook's check of one controller, the
// trigger's scan of all of them, and direct calls to NvmeIdentifyController and NvmeGetLogPage.
// Controller builds a configuration, and Opcode picks out of the emulated controller's record the
// commands of one kind. The tests judge by those records, the message boxes, the failure reports
// and the returned status. BuildAndStart has to run before a controller is added, and table tests
// rebuild the platform for each row so that no commands or boxes carry over.
emu::NvmeControllerConfig Controller(uint8_t warning, std::vector<uint32_t> namespaces = {1}) {
  emu::NvmeControllerConfig c;
  c.CriticalWarning = warning;
  c.Namespaces = std::move(namespaces);
  return c;
}

// Keeps the order of sending, so entry i of the Identify list and entry i of the log list belong
// to the same namespace.
std::vector<emu::NvmeCommandRecord> Opcode(const emu::NvmeController &c, uint8_t opcode) {
  std::vector<emu::NvmeCommandRecord> out;
  for (const auto &r : c.Commands)
    if (r.Opcode == opcode) out.push_back(r);
  return out;
}

struct FlagsCase {
  // Major version in the upper 16 bits, then a byte each for minor and tertiary: 0x00010201 is
  // 1.2.1.
  uint32_t version;
  uint8_t flags;
};

// The change lies between 1.2.0 and 1.2.1. Up to 1.2.0 only command dword 10 is flagged valid
// (0x04); from 1.2.1 on dwords 10 to 13 are (0x04 + 0x08 + 0x10 + 0x20 = 0x3C).
TEST_F(StorageHealthTest, GetLogPageFlagsFollowTheNvmeVersion) {
  const FlagsCase cases[] = {{0x00010000, 0x04}, {0x00010200, 0x04}, {0x00010201, 0x3C}, {0x00010400, 0x3C},
                             {0x00020000, 0x3C}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version);
    BuildAndStart();
    auto config = Controller(0);
    config.Version = c.version;
    auto &ctrl = nvme_->AddController(config);
    EXPECT_EQ(Hook()->CheckDeviceHealth(&ctrl.Record, SMART_DEVICE_NVME), EFI_SUCCESS);
    ASSERT_EQ(ctrl.Commands.size(), 1u);
    const auto &r = ctrl.Commands[0];
    EXPECT_EQ(r.Opcode, NVME_ADMIN_GET_LOG_PAGE_CMD);
    EXPECT_EQ(r.Flags, c.flags);
    // The namespace inside the command is the broadcast value, which asks for the log of the whole
    // controller. The namespace argument of the pass-through call is separate and is 0 on this
    // route.
    EXPECT_EQ(r.Nsid, 0xFFFFFFFFu);
    EXPECT_EQ(r.NamespaceIdArgument, 0u);
    // The upper half is the dword count less one, the lower half the log identifier: 512 bytes are
    // 128 dwords, so 127, and 2 is the health log.
    EXPECT_EQ(r.Cdw10, (127u << 16) | 2u);
    // The OR is 0 only if all three dwords are 0, which matters from 1.2.1 on because they are
    // then flagged valid.
    EXPECT_EQ(r.Cdw11 | r.Cdw12 | r.Cdw13, 0u);
    EXPECT_EQ(r.TransferLength, 512u);
    // Counted in units of 100 ns, so this is one second.
    EXPECT_EQ(r.Timeout, 10000000u);
    EXPECT_EQ(r.QueueType, 0);
    // Ends this row's platform before the next BuildAndStart. GoogleTest calls TearDown again
    // after the test body, so it has to bear a second call.
    TearDown();
  }
}

struct WarningCase {
  uint8_t warning;
  bool failing;
};

// Only the low five bits count, as with a mask of 0x1F: 0x20 and 0xE0 leave 0 and pass, while 0x21
// leaves 0x01 and fails.
TEST_F(StorageHealthTest, CriticalWarningBitsBelowFiveMeanFailing) {
  const WarningCase cases[] = {{0x00, false}, {0x01, true}, {0x02, true}, {0x04, true}, {0x08, true},
                               {0x10, true},  {0x20, false}, {0xE0, false}, {0x21, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.warning));
    BuildAndStart();
    auto &ctrl = nvme_->AddController(Controller(c.warning));
    // Bring-up succeeds for a failing controller too; the verdict shows only in the report and the
    // box.
    EXPECT_EQ(nvme_->BringUp(ctrl), EFI_SUCCESS);
    EXPECT_EQ(FailureReports(), c.failing ? 1u : 0u);
    EXPECT_EQ(box_->Boxes().size(), c.failing ? 1u : 0u);
    TearDown();
  }
}

// The EFI_TIMEOUT of the command reaches the caller as EFI_DEVICE_ERROR. Warning bit 0x04 is set,
// yet no box appears, because a log that could not be read is not taken as a failing device.
TEST_F(StorageHealthTest, ControllerLogReadFailureIsADeviceError) {
  BuildAndStart();
  auto &ctrl = nvme_->AddController(Controller(0x04));
  ctrl.FailCommands = EFI_TIMEOUT;
  EXPECT_EQ(Hook()->CheckDeviceHealth(&ctrl.Record, SMART_DEVICE_NVME), EFI_DEVICE_ERROR);
  EXPECT_TRUE(box_->Boxes().empty());
  ctrl.Record.PassThru = nullptr;
  EXPECT_EQ(Hook()->CheckDeviceHealth(&ctrl.Record, SMART_DEVICE_NVME), EFI_INVALID_PARAMETER);
}

TEST_F(StorageHealthTest, ScanReadsTheGlobalLogOncePerNamespace) {
  BuildAndStart();
  auto config = Controller(0x04, {1, 2, 5});
  config.Model = "EMU NVMe 1TB";
  auto &ctrl = nvme_->AddController(config);
  InstallTrigger();
  const auto identify = Opcode(ctrl, NVME_ADMIN_IDENTIFY_CMD);
  const auto logs = Opcode(ctrl, NVME_ADMIN_GET_LOG_PAGE_CMD);
  ASSERT_EQ(identify.size(), 3u);
  ASSERT_EQ(logs.size(), 3u);
  const uint32_t ids[] = {1, 2, 5};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(identify[i].NamespaceIdArgument, ids[i]);
    EXPECT_EQ(identify[i].Nsid, 0u);
    EXPECT_EQ(identify[i].Cdw10, 1u);
    EXPECT_EQ(identify[i].Flags, CDW10_VALID);
    EXPECT_EQ(identify[i].TransferLength, 4096u);
    EXPECT_EQ(identify[i].Timeout, 10000000u);
    EXPECT_TRUE(identify[i].Aligned);
    EXPECT_EQ(logs[i].NamespaceIdArgument, 0xFFFFFFFFu) << "the controller's log, at every namespace";
    EXPECT_EQ(logs[i].Nsid, 0xFFFFFFFFu);
  }
  // Identify comes first for each namespace.
  EXPECT_EQ(ctrl.Commands[0].Opcode, NVME_ADMIN_IDENTIFY_CMD);
  EXPECT_EQ(ctrl.Commands[1].Opcode, NVME_ADMIN_GET_LOG_PAGE_CMD);
  EXPECT_EQ(FailureReports(), 3u);
  for (const auto &r : ctrl.Commands) EXPECT_EQ(r.Tpl, TPL_CALLBACK) << "the scan runs at TPL_CALLBACK";
  ASSERT_EQ(box_->Boxes().size(), 3u);
  EXPECT_EQ(box_->Boxes()[0].Message.substr(0, 42), u"\n\rEMU NVMe 1TB                            ");
}

// A controller whose health log exists for the whole controller only (LPA bit 0 clear) warns as
// one that keeps it per namespace: the scan asks for the controller's log at each namespace.
TEST_F(StorageHealthTest, ScanWarnsWhetherOrNotTheLogIsKeptPerNamespace) {
  for (const bool perNamespace : {false, true}) {
    SCOPED_TRACE(perNamespace);
    BuildAndStart();
    auto config = Controller(0x08, {1, 2, 5});
    config.PerNamespaceSmartLog = perNamespace;
    auto &ctrl = nvme_->AddController(config);
    InstallTrigger();
    const auto logs = Opcode(ctrl, NVME_ADMIN_GET_LOG_PAGE_CMD);
    ASSERT_EQ(logs.size(), 3u);
    for (const auto &r : logs) EXPECT_EQ(r.Status, EFI_SUCCESS);
    EXPECT_EQ(FailureReports(), 3u);
    EXPECT_EQ(box_->Boxes().size(), 3u);
    TearDown();
  }
}

struct LogNamespaceCase {
  const char *name;
  bool perNamespace;  // Identify LPA bit 0
  UINT32 namespaceId;  // PassThru's NamespaceId
  EFI_STATUS status;
  uint32_t dw3;  // status code type and code of the completion
};

// The controller model reads the SMART / health log for the namespace PassThru addresses: the
// controller's own for 0 and 0xFFFFFFFF, one namespace's only where Identify LPA bit 0 says so.
TEST_F(StorageHealthTest, ControllerAnswersTheHealthLogForTheNamespaceAddressed) {
  constexpr uint32_t kInvalidField = 0x02u << 17, kInvalidNamespace = 0x0Bu << 17;
  const LogNamespaceCase cases[] = {
      {"controller-wide, all namespaces", false, 0xFFFFFFFF, EFI_SUCCESS, 0},
      {"controller-wide, namespace 0", false, 0, EFI_SUCCESS, 0},
      {"no per-namespace log: namespace 1 refused", false, 1, EFI_DEVICE_ERROR, kInvalidField},
      {"no per-namespace log: namespace 2 refused", false, 2, EFI_DEVICE_ERROR, kInvalidField},
      {"no per-namespace log: inactive namespace refused", false, 3, EFI_DEVICE_ERROR, kInvalidField},
      {"per-namespace log: all namespaces", true, 0xFFFFFFFF, EFI_SUCCESS, 0},
      {"per-namespace log: namespace 0", true, 0, EFI_SUCCESS, 0},
      {"per-namespace log: namespace 2", true, 2, EFI_SUCCESS, 0},
      {"per-namespace log: inactive namespace", true, 3, EFI_DEVICE_ERROR, kInvalidNamespace},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    BuildAndStart();
    auto config = Controller(0x04, {1, 2});
    config.PerNamespaceSmartLog = c.perNamespace;
    auto &ctrl = nvme_->AddController(config);

    alignas(8) UINT8 identify[4096] = {};
    UINT64 size = sizeof identify;
    ASSERT_EQ(StorageHealthDxe::NvmeIdentifyController(&ctrl.Instance.PassThru, 0, identify, &size), EFI_SUCCESS);
    EXPECT_EQ(identify[261] & 1, c.perNamespace ? 1 : 0) << "LPA bit 0";
    EXPECT_EQ(identify[516], 2) << "NN: the largest namespace id";

    EFI_NVM_EXPRESS_COMMAND cmd = {};
    cmd.Cdw0 = NvmeCdw0(NVME_ADMIN_GET_LOG_PAGE_CMD, NORMAL_CMD);
    cmd.Flags = CDW10_VALID;
    cmd.Nsid = c.namespaceId == 0 ? 1 : 0;  // the packet's own field is not what counts
    cmd.Cdw10 = NvmeGetLogPageCdw10(NVME_LOG_SMART_HEALTH_INFO, 128);
    EFI_NVM_EXPRESS_COMPLETION completion = {};
    alignas(8) UINT8 log[512];
    std::memset(log, 0xEE, sizeof log);
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet = {};
    packet.TransferBuffer = log;
    packet.TransferLength = sizeof log;
    packet.NvmeCmd = &cmd;
    packet.NvmeCompletion = &completion;
    EXPECT_EQ(ctrl.Instance.PassThru.PassThru(&ctrl.Instance.PassThru, c.namespaceId, &packet, nullptr), c.status);
    EXPECT_EQ(completion.DW3, c.dw3);
    EXPECT_EQ(log[0], c.status == EFI_SUCCESS ? 0x04 : 0xEE) << "nothing transferred when refused";
    TearDown();
  }
}

// The single report must come from the third controller. The first two also have a warning bit
// set, so a log read from either would raise the count.
TEST_F(StorageHealthTest, ScanSkipsExcludedControllersAndGoesOnAfterFailures) {
  BuildAndStart();
  auto excluded = Controller(0x04);
  excluded.Excluded = true;
  auto &a = nvme_->AddController(excluded);
  auto &b = nvme_->AddController(Controller(0x04));
  b.FailIdentify = EFI_DEVICE_ERROR;
  auto &c = nvme_->AddController(Controller(0x01));
  InstallTrigger();
  EXPECT_TRUE(a.Commands.empty());
  EXPECT_EQ(Opcode(b, NVME_ADMIN_GET_LOG_PAGE_CMD).size(), 0u) << "no log after a failed Identify";
  EXPECT_EQ(Opcode(c, NVME_ADMIN_GET_LOG_PAGE_CMD).size(), 1u);
  EXPECT_EQ(FailureReports(), 1u);
}

// The Setup variable is consulted inside the namespace loop, so three namespaces cost three reads
// even though no command follows.
TEST_F(StorageHealthTest, ScanWithChecksOffEnumeratesButSendsNothing) {
  PlatformOptions o;
  o.smartCheckEnable = 0;
  BuildAndStart(o);
  auto &ctrl = nvme_->AddController(Controller(0x04, {1, 2, 3}));
  // Drops what was traced during start, so that only reads made by the scan are counted.
  emu_->Trace().Clear();
  InstallTrigger();
  EXPECT_TRUE(ctrl.Commands.empty());
  EXPECT_EQ(emu_->Trace().Count(emu::kind::Variable, "GetVariable Setup"), 3u) << "Setup read once per namespace";
}

// A missing console input suppresses the boxes but not the reports.
TEST_F(StorageHealthTest, ScanWithoutConsoleInputOnlyReports) {
  PlatformOptions o;
  o.conIn = false;
  BuildAndStart(o);
  nvme_->AddController(Controller(0x02, {1, 2}));
  InstallTrigger();
  EXPECT_EQ(FailureReports(), 2u);
  EXPECT_TRUE(box_->Boxes().empty());
  // With a console present the second scan shows its own two boxes. Warnings saved from the first
  // scan would have made it four.
  console_->Install(true, true);
  InstallTrigger();
  EXPECT_EQ(box_->Boxes().size(), 2u) << "the scan does not defer";
}

TEST_F(StorageHealthTest, ScanFreesItsHandleBuffer) {
  BuildAndStart();
  nvme_->AddController(Controller(0));
  nvme_->AddController(Controller(0x08));
  // Taken after the controllers are added, so only allocations made by the scan itself can count
  // as leaks.
  const uint64_t before = emu_->AllocationCount();
  InstallTrigger();
  EXPECT_EQ(box_->Boxes().size(), 1u);
  EXPECT_EQ(emu_->LeakReport(before), "");
}

struct AlignCase {
  uint32_t ioAlign;
};

// 0 and 1 ask for no alignment. 3 and 24 are not powers of two, a case that rounding with a bit
// mask does not cover.
TEST_F(StorageHealthTest, IdentifyBufferMeetsTheControllerAlignment) {
  const AlignCase cases[] = {{0}, {1}, {2}, {4}, {8}, {64}, {512}, {4096}, {3}, {24}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ioAlign);
    BuildAndStart();
    auto config = Controller(0);
    config.IoAlign = c.ioAlign;
    auto &ctrl = nvme_->AddController(config);
    StorageHealthDxe::ModuleSetup(image_, emu_->SystemTable());
    // A larger buffer than needed: the size comes back as what was transferred.
    std::vector<uint8_t> out(8192, 0xEE);
    // Goes in as the capacity of the buffer and comes back as the bytes transferred: 8192 in, 4096
    // out.
    UINT64 size = out.size();
    const uint64_t before = emu_->AllocationCount();
    EXPECT_EQ(StorageHealthDxe::NvmeIdentifyController(&ctrl.Instance.PassThru, 7, out.data(), &size), EFI_SUCCESS);
    EXPECT_EQ(size, 4096u);
    ASSERT_EQ(ctrl.Commands.size(), 1u);
    EXPECT_TRUE(ctrl.Commands[0].Aligned);
    EXPECT_EQ(ctrl.Commands[0].NamespaceIdArgument, 7u);
    // The model number starts at byte 24 of the Identify data.
    EXPECT_EQ(out[24], 'E') << "model number copied";
    EXPECT_EQ(out[4096], 0xEE) << "nothing past the identify data";
    // Room for the data and one alignment step (0 counts as 1).
    const std::string allocation = "AllocatePool EfiBootServicesData " + std::to_string(4096 + std::max(1u, c.ioAlign));
    // The extra step leaves room to move the start up to an aligned address: alignment 64 gives
    // 4160 bytes, and 0 gives 4097.
    EXPECT_TRUE(emu_->Trace().Contains(emu::kind::Boot, allocation)) << allocation;
    EXPECT_EQ(emu_->LeakReport(before), "");
    TearDown();
  }
}

TEST_F(StorageHealthTest, HealthLogBuffersMeetTheControllerAlignment) {
  const AlignCase cases[] = {{16}, {64}, {512}, {4096}, {24}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ioAlign);
    BuildAndStart();
    auto config = Controller(0x04, {1, 2});
    config.IoAlign = c.ioAlign;
    auto &ctrl = nvme_->AddController(config);
    const uint64_t before = emu_->AllocationCount();
    // The hook's check, the interface's status and data, and the scan: each finds the failing log.
    EXPECT_EQ(nvme_->BringUp(ctrl), EFI_SUCCESS);
    EXPECT_EQ(FailureReports(), 1u);
    SMART_INTERFACE_PROTOCOL *si = InterfaceOn(ctrl.Handle);
    ASSERT_NE(si, nullptr);
    BOOLEAN failing = FALSE;
    EXPECT_EQ(si->GetSmartStatus(si, &failing), EFI_SUCCESS);
    EXPECT_TRUE(failing);
    VOID *data = nullptr;
    EXPECT_EQ(si->ReadSmartData(si, &data), EFI_SUCCESS);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(static_cast<UINT8 *>(data)[0], 0x04);
    EXPECT_EQ(static_cast<UINT8 *>(data)[3], 100) << "the whole log: available spare";
    EXPECT_EQ(emu_->FindAllocation(data)->Size, 512u) << "the caller's block is the plain 512 bytes";
    emu_->FreePool(data);
    InstallTrigger();
    EXPECT_EQ(FailureReports(), 3u) << "one per namespace in the scan";
    for (const auto &r : ctrl.Commands) EXPECT_TRUE(r.Aligned) << int(r.Opcode);
    EXPECT_EQ(Opcode(ctrl, NVME_ADMIN_GET_LOG_PAGE_CMD).size(), 5u);
    ASSERT_EQ(nvme_->Remove(ctrl), EFI_SUCCESS);
    EXPECT_EQ(emu_->LeakReport(before), "") << "the aligned buffers are freed";
    TearDown();
  }
}

struct CycleCase {
  const char *what;
  std::vector<uint32_t> namespaces;
  uint32_t wraps;
  std::vector<uint32_t> read;  // the namespaces whose log the scan reads, in order
};

TEST_F(StorageHealthTest, ScanEndsWhenTheNamespaceIdDoesNotRise) {
  const CycleCase cases[] = {
      {"list read once", {1, 2, 5}, 0, {1, 2, 5}},
      {"walks back to its first id", {1, 2}, 50, {1, 2}},
      {"gives its one id again", {7}, 50, {7}},
      {"listed out of order: walked in rising order", {5, 1}, 0, {1, 5}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    BuildAndStart();
    auto config = Controller(0x04, c.namespaces);
    config.NamespaceWraps = c.wraps;
    auto &ctrl = nvme_->AddController(config);
    auto &next = nvme_->AddController(Controller(0x01));
    InstallTrigger();
    std::vector<uint32_t> read;
    for (const auto &r : Opcode(ctrl, NVME_ADMIN_IDENTIFY_CMD)) read.push_back(r.NamespaceIdArgument);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(Opcode(next, NVME_ADMIN_GET_LOG_PAGE_CMD).size(), 1u) << "the scan goes on to the next controller";
    EXPECT_EQ(FailureReports(), c.read.size() + 1);
    TearDown();
  }
}

// One byte short of the 4096 needed. The size is compared only once the command has run, so one
// command is recorded, but neither the buffer nor the size is changed.
TEST_F(StorageHealthTest, IdentifyIntoASmallBufferIsRefusedAfterTheCommand) {
  BuildAndStart();
  auto &ctrl = nvme_->AddController(Controller(0));
  std::vector<uint8_t> out(4096, 0xEE);
  UINT64 size = 4095;
  EXPECT_EQ(StorageHealthDxe::NvmeIdentifyController(&ctrl.Instance.PassThru, 0, out.data(), &size),
            EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(ctrl.Commands.size(), 1u);
  EXPECT_EQ(out[24], 0xEE);
  EXPECT_EQ(size, 4095u);
  // Both output pointers may be null; the caller then learns only the status.
  EXPECT_EQ(StorageHealthDxe::NvmeIdentifyController(&ctrl.Instance.PassThru, 0, nullptr, nullptr), EFI_SUCCESS);
}

// The arguments are checked before anything is sent, hence the empty command list after three
// refusals.
TEST_F(StorageHealthTest, GetLogPageRefusesMissingBufferAndZeroCount) {
  BuildAndStart();
  auto &ctrl = nvme_->AddController(Controller(0));
  alignas(8) UINT8 log[512];
  EXPECT_EQ(StorageHealthDxe::NvmeGetLogPage(&ctrl.Instance.PassThru, 2, nullptr, 128), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StorageHealthDxe::NvmeGetLogPage(&ctrl.Instance.PassThru, 2, log, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StorageHealthDxe::NvmeGetLogPage(nullptr, 2, log, 128), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(ctrl.Commands.empty());
  // The count is in dwords: 1 becomes 0 in the upper half of dword 10, leaving just the identifier
  // 2, and the transfer is 4 bytes.
  EXPECT_EQ(StorageHealthDxe::NvmeGetLogPage(&ctrl.Instance.PassThru, 2, log, 1), EFI_SUCCESS);
  EXPECT_EQ(ctrl.Commands.at(0).Cdw10, 2u);
  EXPECT_EQ(ctrl.Commands.at(0).TransferLength, 4u);
}

}  // namespace
}  // namespace shtest

// The kit's thin platform routines: protocol notification, PCD, status codes, configuration
// tables and the host flavour's hardware hook.
#include "FakeFirmware.h"
#include "Protocol/Pcd.h"
#include "Protocol/StatusCode.h"
#include "kit/ConfigTable.h"
#include "kit/Hardware.h"
#include "kit/Notify.h"
#include "kit/Pcd.h"
#include "kit/StatusCode.h"
#include "kit/host/HardwareHook.h"

namespace {

const EFI_GUID kSomeProtocol = EFI_GUID_VALUE(0x01020304, 0x0506, 0x0708, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10);

class PlatformTest : public FakeFirmware {};

// Does nothing because FakeCreateEvent drops the notify function and never calls it.
VOID EFIAPI OnProtocol(EFI_EVENT, VOID *) {}

TEST_F(PlatformTest, ProtocolNotifyCreatesRegistersAndSignals) {
  int context = 0;
  VOID *registration = nullptr;
  EFI_EVENT event = EfiCreateProtocolNotifyEvent(&kSomeProtocol, TPL_CALLBACK, OnProtocol, &context, &registration);
  EXPECT_NE(event, nullptr);
  // The order matters: the final signal makes the notify function run once for a protocol that is
  // already installed, since registration reports only later installs.
  EXPECT_EQ(calls_, (std::vector<std::string>{"CreateEvent", "RegisterProtocolNotify", "SignalEvent"}));
  EXPECT_EQ(eventType_, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(eventTpl_, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(eventContext_, &context);
  // The key that FakeRegisterProtocolNotify hands out, passed through to the caller.
  EXPECT_EQ(registration, reinterpret_cast<VOID *>(0x5150));

  // The caller need not keep the registration key.
  calls_.clear();
  // The fake refuses a null key pointer, so a non-null event shows that the routine substitutes
  // storage of its own.
  EXPECT_NE(EfiCreateProtocolNotifyEvent(&kSomeProtocol, TPL_NOTIFY, OnProtocol, nullptr, nullptr), nullptr);
  EXPECT_EQ(calls_.size(), 3u);
}

TEST_F(PlatformTest, ProtocolNotifyClosesEventWhenRegistrationFails) {
  // The event already exists when registration fails. The caller gets null and could not close it,
  // so the routine must do so, and it must not signal it.
  registerStatus_ = EFI_OUT_OF_RESOURCES;
  VOID *registration = nullptr;
  EXPECT_EQ(EfiCreateProtocolNotifyEvent(&kSomeProtocol, TPL_CALLBACK, OnProtocol, nullptr, &registration), nullptr);
  EXPECT_EQ(calls_, (std::vector<std::string>{"CreateEvent", "RegisterProtocolNotify", "CloseEvent"}));
}

// Each getter derives its result from the token, so a wrong token or a mixed-up getter shows:
// token 3 gives 4, 3000, 0x1000000003 and 0x10003, and only token 7 is TRUE. The 64-bit value has
// a bit above 32, which exposes truncation.
UINT8 EFIAPI Get8(UINTN Token) { return static_cast<UINT8>(Token + 1); }
UINT32 EFIAPI Get32(UINTN Token) { return static_cast<UINT32>(Token * 1000); }
UINT64 EFIAPI Get64(UINTN Token) { return 0x1000000000ULL + Token; }
BOOLEAN EFIAPI GetBool(UINTN Token) { return Token == 7 ? TRUE : FALSE; }
VOID *EFIAPI GetPtr(UINTN Token) { return reinterpret_cast<VOID *>(0x10000 + Token); }

TEST_F(PlatformTest, PcdReadsThroughProtocolOrZero) {
  // With no PCD protocol to locate, the reads return zero, FALSE or null rather than fail.
  EXPECT_EQ(PcdGet8(3), 0);
  EXPECT_EQ(PcdGet32(3), 0u);
  EXPECT_EQ(PcdGet64(3), 0u);
  EXPECT_EQ(PcdGetBool(7), FALSE);
  EXPECT_EQ(PcdGetPtr(3), nullptr);

  // Located on each call: a protocol installed later is seen at once.
  PCD_PROTOCOL pcd{};
  pcd.Get8 = Get8;
  pcd.Get32 = Get32;
  pcd.Get64 = Get64;
  pcd.GetBool = GetBool;
  pcd.GetPtr = GetPtr;
  static const EFI_GUID pcdGuid = PCD_PROTOCOL_GUID;
  AddProtocol(pcdGuid, &pcd);
  EXPECT_EQ(PcdGet8(3), 4);
  EXPECT_EQ(PcdGet32(3), 3000u);
  EXPECT_EQ(PcdGet64(3), 0x1000000003ULL);
  EXPECT_EQ(PcdGetBool(7), TRUE);
  EXPECT_EQ(PcdGetPtr(3), reinterpret_cast<VOID *>(0x10003));
}

struct Report {
  UINT32 type, value, instance;
  const EFI_GUID *caller;
  EFI_STATUS_CODE_DATA *data;
};
// Global because RecordStatusCode is called through a plain function pointer with no context; each
// test using it must clear it first.
std::vector<Report> gReports;

EFI_STATUS EFIAPI RecordStatusCode(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID *CallerId,
                                   EFI_STATUS_CODE_DATA *Data) {
  gReports.push_back({Type, Value, Instance, CallerId, Data});
  return EFI_SUCCESS;
}

TEST_F(PlatformTest, StatusCodeGoesToRuntimeProtocol) {
  gReports.clear();
  // No protocol is present yet, so this call is refused and leaves no record; that is why two
  // reports are expected below, not three.
  EXPECT_EQ(ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x02081002), EFI_UNSUPPORTED);
  EFI_STATUS_CODE_RUNTIME_PROTOCOL statusCode = {RecordStatusCode};
  static const EFI_GUID statusCodeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
  AddProtocol(statusCodeGuid, &statusCode);
  EXPECT_EQ(ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x02081002), EFI_SUCCESS);
  EFI_STATUS_CODE_DATA data = {sizeof(EFI_STATUS_CODE_DATA), 0, {}};
  EXPECT_EQ(ReportStatusCodeWithData(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, 0x03050007, 2, &kSomeProtocol, &data),
            EFI_SUCCESS);
  ASSERT_EQ(gReports.size(), 2u);
  // Severity and code type are combined by OR: 0x80000000 for major and 2 for an error code.
  EXPECT_EQ(gReports[0].type, 0x80000002u);
  EXPECT_EQ(gReports[0].value, 0x02081002u);
  // The short form supplies no caller ID and no data.
  EXPECT_EQ(gReports[0].caller, nullptr);
  EXPECT_EQ(gReports[0].data, nullptr);
  EXPECT_EQ(gReports[1].type, 0x90000002u);
  EXPECT_EQ(gReports[1].instance, 2u);
  // Comparing addresses shows that the caller's pointers are passed on, not copies of what they
  // point to.
  EXPECT_EQ(gReports[1].caller, &kSomeProtocol);
  EXPECT_EQ(gReports[1].data, &data);
}

TEST_F(PlatformTest, ConfigurationTableLookup) {
  int table = 0;
  // Starts out non-null, so the null check below proves that a failed lookup clears it.
  VOID *found = &table;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&kSomeProtocol, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  // An unrelated entry comes first, so the lookup has to go past it to succeed.
  AddConfigurationTable(EFI_GUID_VALUE(0x1, 0x2, 0x3, 0, 0, 0, 0, 0, 0, 0, 0), nullptr);
  AddConfigurationTable(kSomeProtocol, &table);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&kSomeProtocol, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &table);
  EXPECT_EQ(EfiGetSystemConfigurationTable(nullptr, &found), EFI_INVALID_PARAMETER);
}

// ---- Host hardware hook ----

struct Access {
  // 'r' and 'w' are memory reads and writes, 'i' and 'o' port reads and writes.
  char kind;
  UINT64 address;
  UINT32 width;
  UINT32 value;
};
// Global so that the captureless lambdas in Install can reach it.
std::vector<Access> gAccesses;

class HardwareHookTest : public testing::Test {
 protected:
  // The hook is global state; left in place it would break the test that expects none.
  void TearDown() override { gKitHardwareHook = {}; }
  static void Install() {
    gAccesses.clear();
    // Returns the same 32-bit value for each width, leaving the narrowing to the accessor under
    // test.
    gKitHardwareHook.MmioRead = [](UINT64 a, UINT32 w) -> UINT32 {
      gAccesses.push_back({'r', a, w, 0});
      return 0x12345678;
    };
    gKitHardwareHook.MmioWrite = [](UINT64 a, UINT32 w, UINT32 v) { gAccesses.push_back({'w', a, w, v}); };
    gKitHardwareHook.IoRead = [](UINT16 p, UINT32 w) -> UINT32 {
      gAccesses.push_back({'i', p, w, 0});
      return 0xCAFE;
    };
    gKitHardwareHook.IoWrite = [](UINT16 p, UINT32 w, UINT32 v) { gAccesses.push_back({'o', p, w, v}); };
  }
};

TEST_F(HardwareHookTest, WithoutHookReadsFloatHigh) {
  // With no hook a read gives all ones in the width of the access, and a write returns the value
  // it was given.
  EXPECT_EQ(MmioRead8(0xE0000000), 0xFF);
  EXPECT_EQ(MmioRead16(0xE0000000), 0xFFFF);
  EXPECT_EQ(MmioRead32(0xE0000000), 0xFFFFFFFFu);
  EXPECT_EQ(IoRead32(0x1808), 0xFFFFFFFFu);
  EXPECT_EQ(MmioWrite32(0xE0000000, 5), 5u);
  CpuPause();
}

TEST_F(HardwareHookTest, AccessesReachTheHookWithWidth) {
  Install();
  // The hook's 0x12345678 is cut to the access width, keeping the low bits: 0x78, then 0x5678.
  EXPECT_EQ(MmioRead8(0x10), 0x78);
  EXPECT_EQ(MmioRead16(0x20), 0x5678);
  EXPECT_EQ(MmioRead32(0x30), 0x12345678u);
  MmioWrite8(0x40, 0xAB);
  MmioWrite16(0x50, 0xABCD);
  MmioWrite32(0x60, 0xDEADBEEF);
  EXPECT_EQ(IoRead32(0x1808), 0xCAFEu);
  IoWrite16(0x80, 0x1234);
  // Device 31 shifted left by 15 is 0xF8000, function 1 shifted by 12 is 0x1000, and the register
  // adds 0x10; on the base 0xE0000000 that makes 0xE00F9010.
  UINTN config = PCI_EXPRESS_ADDRESS(0, 31, 1, 0x10);
  EXPECT_EQ(config, 0xE00F9010u);
  PciExpressWrite32(config, 7);
  PciExpressRead16(config);
  // An assertion rather than an expectation, because the loop below indexes ten entries.
  ASSERT_EQ(gAccesses.size(), 10u);
  // Reads are logged with value 0, since the hook records the request and not its result. PCI
  // Express accesses appear as ordinary memory accesses.
  const Access expected[] = {{'r', 0x10, 1, 0},        {'r', 0x20, 2, 0},           {'r', 0x30, 4, 0},
                             {'w', 0x40, 1, 0xAB},     {'w', 0x50, 2, 0xABCD},      {'w', 0x60, 4, 0xDEADBEEF},
                             {'i', 0x1808, 4, 0},      {'o', 0x80, 2, 0x1234},      {'w', 0xE00F9010, 4, 7},
                             {'r', 0xE00F9010, 2, 0}};
  for (size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gAccesses[i].kind, expected[i].kind);
    EXPECT_EQ(gAccesses[i].address, expected[i].address);
    EXPECT_EQ(gAccesses[i].width, expected[i].width);
    EXPECT_EQ(gAccesses[i].value, expected[i].value);
  }
}

// With no hook the loop must end the process instead of spinning, so a test that reaches it cannot
// hang. EXPECT_DEATH runs the call in a child process, which lets this program carry on.
TEST_F(HardwareHookTest, DeadLoopWithoutHookStops) { EXPECT_DEATH(CpuDeadLoop(), ""); }

}  // namespace

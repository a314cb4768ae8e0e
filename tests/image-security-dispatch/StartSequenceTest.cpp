// The start sequence: what it publishes and the registry it leaves behind.
#include <string>

#include "Protocol/DeferredImageLoad.h"
#include "Protocol/DxeSmmReadyToLock.h"
#include "Protocol/Security2Arch.h"
#include "Protocol/SecurityArch.h"
#include "tests/image-security-dispatch/DispatchHarness.h"

namespace isdtest {
namespace {

// The GUID macros expand to brace initializers, which have no address. The lookups take a
// reference or pointer, so the values need named objects.
constexpr EFI_GUID kSecurityGuid = EFI_SECURITY_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID kSecurity2Guid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID kDeferredGuid = EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID;

// Flags of the entries the driver registers, used to recognise them in RegistryFlags(). kConnect
// combines the connect bit 0x08 with the verify bit 0x01, and it is the one without 0x80000000.
constexpr UINT32 kConnect = 0x00000009, kVerify = 0x80000001, kMeasure = 0x80000004;

// Runs the driver's real start and inspects the result from outside, through the handle database,
// the registry flags and the emulator's trace of boot service calls.
class StartSequenceTest : public DispatchTest {
 protected:
  // Returns an empty vector when the lookup fails, which includes the case that no handle carries
  // the protocol, so callers can simply compare sizes with 0 or 1.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) {
    UINTN count = 0;
    EFI_HANDLE* buffer = nullptr;
    std::vector<EFI_HANDLE> handles;
    if (EFI_ERROR(emu_->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &buffer))) return handles;
    handles.assign(buffer, buffer + count);
    // The caller of LocateHandleBuffer owns the returned pool buffer, so it is freed once the
    // handles have been copied.
    emu_->FreePool(buffer);
    return handles;
  }
  // Plays the part of the component that announces image verification. The interface pointer is
  // null; the installation itself is the signal.
  void InstallVerificationReady() {
    // A null handle asks for a new one, so each call makes a separate installation. Reusing a
    // handle would be refused, as it can carry a given protocol once.
    EFI_HANDLE handle = nullptr;
    // A failed ASSERT in a helper returns from the helper only; the calling test carries on and
    // reports its own mismatches as well.
    ASSERT_EQ(emu_->InstallProtocolInterface(&handle, &kImageVerificationReadyGuid, EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
  }
};

// The set-up calls of the entry, in the order it makes them: the region table is published before
// the volume notification judges anything, and every event notifies at TPL_CALLBACK (0x200 is
// EVT_NOTIFY_SIGNAL, 8 is TPL_CALLBACK).
TEST_F(StartSequenceTest, MakesItsSetUpCallsInOrder) {
  InstallHobs(DefaultHobs());
  // Cleared after the HOBs are in place, so that the trace holds what the start itself does.
  emu_->Trace().Clear();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // Matched as prefixes, so "CreateEvent" also picks up CreateEventEx. No name here is a prefix of
  // another, so a trace entry is added at most once.
  static const char* const kCalls[] = {"InstallConfigurationTable", "CreateEvent", "RegisterProtocolNotify",
                                       "SignalEvent", "InstallMultipleProtocolInterfaces"};
  std::vector<std::string> calls;
  for (const emu::TraceEntry& entry : emu_->Trace().Filter(emu::kind::Boot)) {
    // Drops the result after the arrow. Without an arrow, find gives npos and the whole text is
    // kept.
    std::string call = entry.Text.substr(0, entry.Text.find(" -> "));
    for (const char* name : kCalls) {
      // rfind with position 0 can match at the start alone, which makes it a starts-with test.
      if (call.rfind(name, 0) != 0) continue;
      // Which event is signalled, and the table's address, vary; the call itself is what counts.
      if (call.rfind("SignalEvent", 0) == 0) call = "SignalEvent";
      // Cuts at the last space, removing the address and keeping the GUID name.
      if (call.rfind("InstallConfigurationTable", 0) == 0) call = call.substr(0, call.rfind(' '));
      calls.push_back(call);
    }
  }
  const std::string region = emu::GuidName(kFirmwareRegionGuid);
  // The first and last notifications are followed by a SignalEvent, which makes their handlers
  // look at once for protocols already present. The middle one is not, so earlier installations of
  // its protocol go unnoticed.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "InstallConfigurationTable " + region,
                       "CreateEventEx 0x200 tpl=8 group=ReadyToBoot",
                       "CreateEvent 0x200 tpl=8",
                       "RegisterProtocolNotify EFI_FIRMWARE_VOLUME2_PROTOCOL",
                       "SignalEvent",
                       "CreateEvent 0x200 tpl=8",
                       "RegisterProtocolNotify 3AA83745-9454-4F7A-A7C0-90DBD02FAB8E",
                       "InstallMultipleProtocolInterfaces NULL EFI_SECURITY2_ARCH_PROTOCOL EFI_SECURITY_ARCH_PROTOCOL",
                       "InstallMultipleProtocolInterfaces NULL EFI_DEFERRED_IMAGE_LOAD_PROTOCOL",
                       "CreateEventEx 0x200 tpl=8 group=EndOfDxe",
                       "CreateEvent 0x200 tpl=8",
                       "RegisterProtocolNotify 60FF8964-E906-41D0-AFED-F241E974E08E",
                       "SignalEvent",
                   }));
}

TEST_F(StartSequenceTest, PublishesBothArchitectureProtocolsOnOneHandleAndTheDeferredListOnAnother) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // Taken after the start. The size checks below must be ASSERTs, since element 0 of both vectors
  // is read later.
  std::vector<EFI_HANDLE> security = HandlesWith(kSecurityGuid);
  std::vector<EFI_HANDLE> deferred = HandlesWith(kDeferredGuid);
  ASSERT_EQ(security.size(), 1u);
  ASSERT_EQ(deferred.size(), 1u);
  // Comparing the handle vectors, not just their sizes, shows that both protocols share the one
  // handle.
  EXPECT_EQ(HandlesWith(kSecurity2Guid), security);
  EXPECT_NE(security[0], deferred[0]);
  std::vector<EFI_GUID> onHandle = emu_->ProtocolsOn(security[0]);
  ASSERT_EQ(onHandle.size(), 2u);
  EXPECT_TRUE(emu::GuidEqual(onHandle[0], kSecurity2Guid));
  EXPECT_TRUE(emu::GuidEqual(onHandle[1], kSecurityGuid));
}

// Verification is an ordinary entry, so it lands in front of the measurement entry and behind
// those already there. A second installation notifies again and adds a second kVerify, as nothing
// checks for an earlier one.
TEST_F(StartSequenceTest, VerificationJoinsBetweenConnectPolicyAndMeasurementOncePerReadyInstallation) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(RegistryFlags(), (std::vector<UINT32>{kConnect, kMeasure}));
  InstallVerificationReady();
  EXPECT_EQ(RegistryFlags(), (std::vector<UINT32>{kConnect, kVerify, kMeasure}));
  InstallVerificationReady();
  EXPECT_EQ(RegistryFlags(), (std::vector<UINT32>{kConnect, kVerify, kVerify, kMeasure}));
}

// A protocol notification reports installations made after it was registered, and the start does
// not signal this event itself, so an earlier installation has no effect.
TEST_F(StartSequenceTest, ReadyProtocolInstalledBeforeStartRegistersNoVerification) {
  InstallVerificationReady();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(RegistryFlags(), (std::vector<UINT32>{kConnect, kMeasure}));
}

TEST_F(StartSequenceTest, AuthenticationStateNeedsAFileAndNoHandlerAnswersIt) {
  ASSERT_EQ(policy_->Install(), EFI_SUCCESS);
  // With a default of deny, a handler that did consult the policy would leave a query behind,
  // which the last check looks for.
  policy_->SetDefault(EFI_SUCCESS, DEVICE_POLICY_DENY);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(bootManager_->AuthenticationState(0, {}), EFI_INVALID_PARAMETER);
  // The registered entries 0x09 and 0x80000004 lack the authentication-state bit 0x10, so the
  // dispatch selects none of them and succeeds.
  EXPECT_EQ(bootManager_->AuthenticationState(0x2, UsbDiskPath()), EFI_SUCCESS);
  EXPECT_TRUE(policy_->Queries().empty());
}

// An empty path with no buffer is turned away before a handler can act on it, which is why the
// deferred list stays empty.
TEST_F(StartSequenceTest, FileAuthenticationWithNeitherFileNorBufferIsAnInvalidParameter) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(bootManager_->Connect({}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DeferredCount(), 0u);
}

// The buffer alone makes this a valid question, so the load goes through. There is no path to
// record, and the deferred list gains no entry.
TEST_F(StartSequenceTest, ImageWithoutDevicePathSkipsTheDeferral) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(bootManager_->LoadImage({}, SomeImage()), EFI_SUCCESS);
  EXPECT_EQ(DeferredCount(), 0u);
}

// ---- A start step that fails ----

// Makes the n-th call of one boot service fail while the driver starts; every other call goes
// through to the emulator.
enum class Service { CreateEvent, CreateEventEx, InstallMultiple };

// Boot services are plain function pointers without a context argument, so the replacements keep
// their settings and the original pointers in static members. StartWithFailure sets all of them
// before each start.
struct FailingService {
  static inline Service Which = Service::CreateEvent;
  // Counts from 1, so 0 means that no call fails.
  static inline int FailAt = 0;
  static inline int Calls = 0;
  // The originals the replacements forward to. They have to be filled in before the replacements
  // go into the table, or the first forwarded call would go through a null pointer.
  static inline EFI_CREATE_EVENT CreateEvent = nullptr;
  static inline EFI_CREATE_EVENT_EX CreateEventEx = nullptr;
  static inline EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultiple = nullptr;

  // The service is compared first, so calls of the other services do not advance the count. With
  // FailAt = 2 the results are false, true, false: one call fails and later ones go through.
  static bool Due(Service service) { return service == Which && ++Calls == FailAt; }

  static EFI_STATUS EFIAPI FailingCreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID* Context,
                                              EFI_EVENT* Event) {
    if (Due(Service::CreateEvent)) return EFI_OUT_OF_RESOURCES;
    return CreateEvent(Type, Tpl, Notify, Context, Event);
  }
  static EFI_STATUS EFIAPI FailingCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify,
                                                const VOID* Context, const EFI_GUID* Group, EFI_EVENT* Event) {
    if (Due(Service::CreateEventEx)) return EFI_OUT_OF_RESOURCES;
    return CreateEventEx(Type, Tpl, Notify, Context, Group, Event);
  }
  // The driver installs one or two protocols per call.
  static EFI_STATUS EFIAPI FailingInstallMultiple(EFI_HANDLE* Handle, ...) {
    if (Due(Service::InstallMultiple)) return EFI_OUT_OF_RESOURCES;
    // Variable arguments cannot be passed on as they are, so they are collected here and the
    // original is called again with a written-out list. The third slot exists to notice a call
    // with more than two protocols.
    const EFI_GUID* guids[3] = {};
    VOID* interfaces[3] = {};
    // EFIAPI functions use the Microsoft calling convention on x64, so their arguments must be
    // read with the matching va_list type and not the platform's default one.
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, Handle);
    int pairs = 0;
    // The list is GUID, interface, GUID, interface, null. The bound is tested before reading, and
    // only a null GUID ends the list; a null interface is a legal value. Two protocols give pairs
    // = 2, with the terminator read into guids[2].
    while (pairs < 3 && (guids[pairs] = __builtin_va_arg(args, const EFI_GUID*)) != nullptr) {
      interfaces[pairs++] = __builtin_va_arg(args, VOID*);
    }
    __builtin_ms_va_end(args);
    if (pairs == 1) return InstallMultiple(Handle, guids[0], interfaces[0], nullptr);
    if (pairs == 2) return InstallMultiple(Handle, guids[0], interfaces[0], guids[1], interfaces[1], nullptr);
    // Reached with no pair or with three and more. Failing is better than forwarding a shortened
    // list, which would install less than was asked.
    return EFI_UNSUPPORTED;
  }
};

// One row: which call to break, and which results of the start must survive it. A false marks what
// that failure costs; the other results must still be there.
struct FailingStepCase {
  const char* name;
  Service service;
  int failAt;  // which call of the service fails
  // What the start sequence still achieved.
  bool verificationArmed;  // step 6
  bool securityProtocols;  // step 8
  bool deferredProtocol;   // step 9
  bool endOfDxeSeen;       // step 10
  bool readyToLockWatched; // step 11
};

class FailingStepTest : public StartSequenceTest, public ::testing::WithParamInterface<FailingStepCase> {
 protected:
  // Puts the three replacements into the boot services table for the length of the start and then
  // restores the saved copy, so that the test's own calls afterwards reach the emulator directly.
  EFI_STATUS StartWithFailure(const FailingStepCase& c) {
    EFI_BOOT_SERVICES* bs = emu_->BootServices();
    EFI_BOOT_SERVICES saved = *bs;
    FailingService::Which = c.service;
    FailingService::FailAt = c.failAt;
    FailingService::Calls = 0;
    FailingService::CreateEvent = saved.CreateEvent;
    FailingService::CreateEventEx = saved.CreateEventEx;
    FailingService::InstallMultiple = saved.InstallMultipleProtocolInterfaces;
    bs->CreateEvent = FailingService::FailingCreateEvent;
    bs->CreateEventEx = FailingService::FailingCreateEventEx;
    bs->InstallMultipleProtocolInterfaces = FailingService::FailingInstallMultiple;
    EFI_STATUS status = StartDriver();
    *bs = saved;
    // Catches a row whose failAt is higher than the number of calls the driver makes; such a row
    // would otherwise test a start without a failure. With failAt 0 it holds trivially.
    EXPECT_EQ(FailingService::Calls >= c.failAt, true) << "the failing call was never made";
    return status;
  }
  // Matches the beginning of an entry, so the result recorded after the call does not matter.
  bool TraceHas(const std::string& text) {
    for (const emu::TraceEntry& entry : emu_->Trace().Filter(emu::kind::Boot)) {
      if (entry.Text.rfind(text, 0) == 0) return true;
    }
    return false;
  }
};

TEST_P(FailingStepTest, LaterStepsAreStillDone) {
  const FailingStepCase& c = GetParam();
  emu_->Trace().Clear();
  // A failed step does not fail the driver: the entry still reports success.
  ASSERT_EQ(StartWithFailure(c), EFI_SUCCESS);
  EXPECT_EQ(RegistryFlags(), (std::vector<UINT32>{kConnect, kMeasure}));
  InstallVerificationReady();
  // The ready installation is made after the start, so a missing kVerify shows that the
  // notification was not set up.
  EXPECT_EQ(RegistryFlags(), c.verificationArmed ? (std::vector<UINT32>{kConnect, kVerify, kMeasure})
                                                 : (std::vector<UINT32>{kConnect, kMeasure}));
  // Both protocols go in through a single call, so they appear or are missing together.
  EXPECT_EQ(HandlesWith(kSecurity2Guid).size(), c.securityProtocols ? 1u : 0u);
  EXPECT_EQ(HandlesWith(kSecurityGuid).size(), c.securityProtocols ? 1u : 0u);
  EXPECT_EQ(HandlesWith(kDeferredGuid).size(), c.deferredProtocol ? 1u : 0u);
  static constexpr EFI_GUID kReadyToLockGuid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  EXPECT_EQ(TraceHas("RegisterProtocolNotify " + emu::GuidName(kReadyToLockGuid)), c.readyToLockWatched);
  // Signalled last, because the flag can be set only if the end-of-DXE event was created during
  // the start.
  emu_->SignalEndOfDxe();
  EXPECT_EQ(ImageSecurityDxe::EndOfDxeHasBeenSignaled(), c.endOfDxeSeen);
}

// failAt follows the call order of the start. CreateEvent serves the volume, verification and
// ready-to-lock notifications as calls 1, 2 and 3; CreateEventEx serves ReadyToBoot and then
// EndOfDxe; the protocol installations are security first, deferred list second. Reordering the
// start means renumbering these rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingStepTest,
    ::testing::Values(FailingStepCase{"NoStepFails", Service::CreateEvent, 0, true, true, true, true, true},
                      FailingStepCase{"VerificationEvent", Service::CreateEvent, 2, false, true, true, true, true},
                      FailingStepCase{"SecurityProtocols", Service::InstallMultiple, 1, true, false, true, true, true},
                      FailingStepCase{"DeferredImageProtocol", Service::InstallMultiple, 2, true, true, false, true,
                                      true},
                      FailingStepCase{"EndOfDxeEvent", Service::CreateEventEx, 2, true, true, true, false, true},
                      FailingStepCase{"ReadyToLockNotification", Service::CreateEvent, 3, true, true, true, true,
                                      false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isdtest

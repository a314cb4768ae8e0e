// The start sequence: what it publishes and the registry it leaves behind.
#include <string>

#include "Protocol/DeferredImageLoad.h"
#include "Protocol/Security2Arch.h"
#include "Protocol/SecurityArch.h"
#include "tests/image-security-dispatch/DispatchHarness.h"

namespace isdtest {
namespace {

constexpr EFI_GUID kSecurityGuid = EFI_SECURITY_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID kSecurity2Guid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID kDeferredGuid = EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID;

constexpr UINT32 kConnect = 0x00000009, kVerify = 0x80000001, kMeasure = 0x80000004;

class StartSequenceTest : public DispatchTest {
 protected:
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) {
    UINTN count = 0;
    EFI_HANDLE* buffer = nullptr;
    std::vector<EFI_HANDLE> handles;
    if (EFI_ERROR(emu_->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &buffer))) return handles;
    handles.assign(buffer, buffer + count);
    emu_->FreePool(buffer);
    return handles;
  }
  void InstallVerificationReady() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(emu_->InstallProtocolInterface(&handle, &kImageVerificationReadyGuid, EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
  }
};

// The set-up calls of the entry, in the order it makes them: the region table is published before
// the volume notification judges anything, and every event notifies at TPL_CALLBACK (0x200 is
// EVT_NOTIFY_SIGNAL, 8 is TPL_CALLBACK).
TEST_F(StartSequenceTest, MakesItsSetUpCallsInOrder) {
  InstallHobs(DefaultHobs());
  emu_->Trace().Clear();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  static const char* const kCalls[] = {"InstallConfigurationTable", "CreateEvent", "RegisterProtocolNotify",
                                       "SignalEvent", "InstallMultipleProtocolInterfaces"};
  std::vector<std::string> calls;
  for (const emu::TraceEntry& entry : emu_->Trace().Filter(emu::kind::Boot)) {
    std::string call = entry.Text.substr(0, entry.Text.find(" -> "));
    for (const char* name : kCalls) {
      if (call.rfind(name, 0) != 0) continue;
      // Which event is signalled, and the table's address, vary; the call itself is what counts.
      if (call.rfind("SignalEvent", 0) == 0) call = "SignalEvent";
      if (call.rfind("InstallConfigurationTable", 0) == 0) call = call.substr(0, call.rfind(' '));
      calls.push_back(call);
    }
  }
  const std::string region = emu::GuidName(kFirmwareRegionGuid);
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
  std::vector<EFI_HANDLE> security = HandlesWith(kSecurityGuid);
  std::vector<EFI_HANDLE> deferred = HandlesWith(kDeferredGuid);
  ASSERT_EQ(security.size(), 1u);
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(HandlesWith(kSecurity2Guid), security);
  EXPECT_NE(security[0], deferred[0]);
  std::vector<EFI_GUID> onHandle = emu_->ProtocolsOn(security[0]);
  ASSERT_EQ(onHandle.size(), 2u);
  EXPECT_TRUE(emu::GuidEqual(onHandle[0], kSecurity2Guid));
  EXPECT_TRUE(emu::GuidEqual(onHandle[1], kSecurityGuid));
}

TEST_F(StartSequenceTest, VerificationJoinsBetweenConnectPolicyAndMeasurementOncePerReadyInstallation) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(RegistryFlags(), (std::vector<UINT32>{kConnect, kMeasure}));
  InstallVerificationReady();
  EXPECT_EQ(RegistryFlags(), (std::vector<UINT32>{kConnect, kVerify, kMeasure}));
  InstallVerificationReady();
  EXPECT_EQ(RegistryFlags(), (std::vector<UINT32>{kConnect, kVerify, kVerify, kMeasure}));
}

TEST_F(StartSequenceTest, ReadyProtocolInstalledBeforeStartRegistersNoVerification) {
  InstallVerificationReady();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(RegistryFlags(), (std::vector<UINT32>{kConnect, kMeasure}));
}

TEST_F(StartSequenceTest, AuthenticationStateNeedsAFileAndNoHandlerAnswersIt) {
  ASSERT_EQ(policy_->Install(), EFI_SUCCESS);
  policy_->SetDefault(EFI_SUCCESS, DEVICE_POLICY_DENY);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(bootManager_->AuthenticationState(0, {}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bootManager_->AuthenticationState(0x2, UsbDiskPath()), EFI_SUCCESS);
  EXPECT_TRUE(policy_->Queries().empty());
}

TEST_F(StartSequenceTest, FileAuthenticationWithNeitherFileNorBufferIsAnInvalidParameter) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(bootManager_->Connect({}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DeferredCount(), 0u);
}

TEST_F(StartSequenceTest, ImageWithoutDevicePathSkipsTheDeferral) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(bootManager_->LoadImage({}, SomeImage()), EFI_SUCCESS);
  EXPECT_EQ(DeferredCount(), 0u);
}

}  // namespace
}  // namespace isdtest

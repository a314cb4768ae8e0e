// The connect policy component's answers, for connects and image loads.
#include "tests/image-security-dispatch/DispatchHarness.h"

namespace isdtest {
namespace {

// Asks the started driver about connects and image loads while the policy component is absent,
// installed with a chosen answer, or published without an interface. Authenticate without a buffer
// is a connect question, with one an image load. The fixture starts the driver before any
// component exists; each test installs its own and then compares the returned status and the
// number of questions the component recorded.
constexpr EFI_GUID kConnectPolicyGuid = DEVICE_CONNECT_POLICY_PROTOCOL_GUID;

// The status and policy are what the component answers; expected is what the driver makes of them.
struct PolicyCase {
  const char* name;
  EFI_STATUS status;
  UINT32 policy;
  EFI_STATUS expected;
};

class ConnectPolicyTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    InstallHobs(DefaultHobs());
    InstallVolume(FvPath(kTrustedFvName));
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  }
  // A path inside the installed volume. It is not refused as external before End of DXE, so the
  // result shows the component's answer.
  std::vector<uint8_t> fvFile_ = WithFvFile(FvPath(kTrustedFvName));
};

class PolicyAnswerTest : public ConnectPolicyTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyAnswerTest, AnswersConnectsAndImageLoads) {
  ASSERT_EQ(policy_->Install(), EFI_SUCCESS);
  policy_->SetDefault(GetParam().status, GetParam().policy);
  EXPECT_EQ(Authenticate(UsbDiskPath(), /*withBuffer=*/false), GetParam().expected);
  EXPECT_EQ(Authenticate(fvFile_), GetParam().expected);
  // One question for the connect and one for the load: both reached the component.
  EXPECT_EQ(policy_->Queries().size(), 2u);
}

// Only policy 1 together with plain success denies. The same value with an error or even a warning
// status is ignored, so the status must equal EFI_SUCCESS exactly.
INSTANTIATE_TEST_SUITE_P(Cases, PolicyAnswerTest,
                         ::testing::Values(PolicyCase{"Deny", EFI_SUCCESS, 1, EFI_SECURITY_VIOLATION},
                                           PolicyCase{"OtherPolicyAllows", EFI_SUCCESS, 2, EFI_SUCCESS},
                                           PolicyCase{"ZeroAllows", EFI_SUCCESS, 0, EFI_SUCCESS},
                                           PolicyCase{"ErrorWithDenyAllows", EFI_DEVICE_ERROR, 1, EFI_SUCCESS},
                                           PolicyCase{"WarningWithDenyAllows", EFI_WARN_STALE_DATA, 1, EFI_SUCCESS}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectPolicyTest, AbsentUntilInstalledThenConsulted) {
  EXPECT_EQ(Authenticate(UsbDiskPath(), false), EFI_SUCCESS);
  ASSERT_EQ(policy_->Install(), EFI_SUCCESS);
  policy_->AddRule(UsbDiskPath(), EFI_SUCCESS, DEVICE_POLICY_DENY);
  EXPECT_EQ(Authenticate(UsbDiskPath(), false), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Authenticate(SataDiskPath(), false), EFI_SUCCESS);
  // The first of the three questions came before the component was installed, so two are recorded.
  EXPECT_EQ(policy_->Queries().size(), 2u);
}

// A component that answers without setting a policy has not refused anything.
TEST_F(ConnectPolicyTest, AnswerWithoutAPolicyValueAllows) {
  ASSERT_EQ(policy_->Install(), EFI_SUCCESS);
  policy_->LeavePolicyUnwritten();
  EXPECT_EQ(Authenticate(UsbDiskPath(), /*withBuffer=*/false), EFI_SUCCESS);
  EXPECT_EQ(Authenticate(fvFile_), EFI_SUCCESS);
  EXPECT_EQ(policy_->Queries().size(), 2u);
}

// Once found, the component is kept: it is looked up once however many questions follow.
TEST_F(ConnectPolicyTest, ComponentIsLookedUpOnceAndKept) {
  ASSERT_EQ(policy_->Install(), EFI_SUCCESS);
  // Drops what was traced during setup, so that only lookups made by the questions below count.
  emu_->Trace().Clear();
  for (int i = 0; i < 3; i++) EXPECT_EQ(Authenticate(UsbDiskPath(), /*withBuffer=*/false), EFI_SUCCESS);
  size_t lookups = 0;
  for (const emu::TraceEntry& entry : emu_->Trace().Filter(emu::kind::Boot)) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    if (entry.Text.rfind("LocateProtocol DEVICE_CONNECT_POLICY_PROTOCOL", 0) == 0) lookups++;
  }
  EXPECT_EQ(lookups, 1u);
  EXPECT_EQ(policy_->Queries().size(), 3u);
}

TEST_F(ConnectPolicyTest, ImageWithoutPathIsAllowedWithoutAsking) {
  ASSERT_EQ(policy_->Install(), EFI_SUCCESS);
  // With a denying default, any question put to the component would turn the result into a
  // violation.
  policy_->SetDefault(EFI_SUCCESS, DEVICE_POLICY_DENY);
  EXPECT_EQ(bootManager_->LoadImage({}, SomeImage()), EFI_SUCCESS);
  EXPECT_TRUE(policy_->Queries().empty());
}

// A component published without an interface cannot be asked: it counts as absent, and is looked
// up again on the next question, so a real one installed later is consulted.
TEST_F(ConnectPolicyTest, ComponentWithoutAnInterfaceCountsAsAbsent) {
  EFI_HANDLE empty = nullptr;
  ASSERT_EQ(emu_->InstallProtocolInterface(&empty, &kConnectPolicyGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Authenticate(UsbDiskPath(), /*withBuffer=*/false), EFI_SUCCESS);
  EXPECT_EQ(Authenticate(fvFile_), EFI_SUCCESS);
  // The empty entry is removed first so that the next lookup can only find the real component.
  ASSERT_EQ(emu_->UninstallProtocolInterface(empty, &kConnectPolicyGuid, nullptr), EFI_SUCCESS);
  ASSERT_EQ(policy_->Install(), EFI_SUCCESS);
  policy_->SetDefault(EFI_SUCCESS, DEVICE_POLICY_DENY);
  EXPECT_EQ(Authenticate(UsbDiskPath(), /*withBuffer=*/false), EFI_SECURITY_VIOLATION);
  // The two earlier questions were allowed without reaching any component.
  EXPECT_EQ(policy_->Queries().size(), 1u);
}

}  // namespace
}  // namespace isdtest

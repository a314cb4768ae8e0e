// The connect policy component's answers, for connects and image loads.
#include "tests/image-security-dispatch/DispatchHarness.h"

namespace isdtest {
namespace {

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
  std::vector<uint8_t> fvFile_ = WithFvFile(FvPath(kTrustedFvName));
};

class PolicyAnswerTest : public ConnectPolicyTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyAnswerTest, AnswersConnectsAndImageLoads) {
  ASSERT_EQ(policy_->Install(), EFI_SUCCESS);
  policy_->SetDefault(GetParam().status, GetParam().policy);
  EXPECT_EQ(Authenticate(UsbDiskPath(), /*withBuffer=*/false), GetParam().expected);
  EXPECT_EQ(Authenticate(fvFile_), GetParam().expected);
  EXPECT_EQ(policy_->Queries().size(), 2u);
}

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
  EXPECT_EQ(policy_->Queries().size(), 2u);
}

TEST_F(ConnectPolicyTest, ImageWithoutPathIsAllowedWithoutAsking) {
  ASSERT_EQ(policy_->Install(), EFI_SUCCESS);
  policy_->SetDefault(EFI_SUCCESS, DEVICE_POLICY_DENY);
  EXPECT_EQ(bootManager_->LoadImage({}, SomeImage()), EFI_SUCCESS);
  EXPECT_TRUE(policy_->Queries().empty());
}

}  // namespace
}  // namespace isdtest

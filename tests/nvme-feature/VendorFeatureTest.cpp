// Get Features and Set Features of the vendor feature: the exact packets, and how each answer of
// the drive is judged.
#include <gtest/gtest.h>

#include <memory>

#include "IndustryStandard/Nvme.h"
#include "emulator/components/storage/NvmeController.h"
#include "emulator/core/Emulator.h"
#include "nvme-feature/NvmeFeature.h"

namespace nftest {
namespace {

constexpr uint32_t kInvalidField = 0x02u << 17;       // status code 2, generic type
constexpr uint32_t kCommandSpecific = 0x1u << 25;     // status code 0, type 1
// Dword 3 of a completion holds the phase tag in bit 16, the status code in bits 17 to 24, its
// type in bits 25 to 27, more in bit 30 and do-not-retry in bit 31, so a check must mask before it
// compares.
constexpr uint32_t kPhaseAndMore = (1u << 16) | (1u << 30) | (1u << 31);  // bits that are no status

class VendorFeatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = std::make_unique<emu::Emulator>();
    nvme_ = std::make_unique<emu::NvmeBus>(*emu_);
  }
  void TearDown() override {
    nvme_.reset();
    emu_.reset();
  }
  // Each call adds another controller, so a loop that calls it once per case gets a drive whose
  // command list starts empty.
  emu::NvmeController &Drive(uint32_t current) {
    auto &c = nvme_->AddController();
    c.Features[0xD8] = current;
    return c;
  }
  std::unique_ptr<emu::Emulator> emu_;
  std::unique_ptr<emu::NvmeBus> nvme_;
};

void ExpectNoDataAdminCommand(const emu::NvmeCommandRecord &r) {
  EXPECT_EQ(r.NamespaceIdArgument, 0u);
  EXPECT_EQ(r.Nsid, 0u);
  // The timeout is counted in 100 ns units: 50000000 is 5 seconds.
  EXPECT_EQ(r.Timeout, 50000000u);
  EXPECT_EQ(r.QueueType, NVME_ADMIN_QUEUE);
  EXPECT_FALSE(r.TransferBuffer);
  EXPECT_EQ(r.TransferLength, 0u);
  EXPECT_FALSE(r.MetadataBuffer);
  EXPECT_EQ(r.MetadataLength, 0u);
  EXPECT_TRUE(r.Completion);
  EXPECT_FALSE(r.Event);
  // ORed together, the six dwords give 0 only if each of them is 0.
  EXPECT_EQ(r.Cdw2 | r.Cdw3 | r.Cdw12 | r.Cdw13 | r.Cdw14 | r.Cdw15, 0u);
}

TEST_F(VendorFeatureTest, GetFeaturesAsksForTheCurrentValueOfD8) {
  auto &drive = Drive(0x12345679);
  UINT32 current = 0;
  ASSERT_EQ(NvmeFeatureDxe::GetVendorFeature(&drive.Instance.PassThru, &current), EFI_SUCCESS);
  EXPECT_EQ(current, 0x12345679u);
  ASSERT_EQ(drive.Commands.size(), 1u);
  const auto &r = drive.Commands[0];
  EXPECT_EQ(r.Cdw0, 0x0Au);  // opcode only: not fused
  // Each flag bit marks one command dword as valid: 0x04 is dword 10 alone, and the 0x0C of Set
  // Features adds dword 11.
  EXPECT_EQ(r.Flags, 0x04);
  EXPECT_EQ(r.Cdw10, 0x000000D8u);
  EXPECT_EQ(r.Cdw11, 0u);
  ExpectNoDataAdminCommand(r);
}

TEST_F(VendorFeatureTest, SetFeaturesSavesTheWantedBit) {
  struct Case {
    UINT8 wanted;
    uint32_t cdw11;
  };
  // Only bit 0 of the wanted value counts: 2 is sent as 0, 3 and 0xFF as 1.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 0}, Case{3, 1}, Case{0xFF, 1}}) {
    SCOPED_TRACE(int(c.wanted));
    auto &drive = Drive(c.cdw11 ^ 1);
    ASSERT_EQ(NvmeFeatureDxe::SetVendorFeature(&drive.Instance.PassThru, c.wanted), EFI_SUCCESS);
    ASSERT_EQ(drive.Commands.size(), 1u);
    const auto &r = drive.Commands[0];
    EXPECT_EQ(r.Cdw0, 0x09u);
    EXPECT_EQ(r.Flags, 0x0C);
    // Bit 31 asks the drive to save the value across resets; the low byte is the feature
    // identifier.
    EXPECT_EQ(r.Cdw10, 0x800000D8u);
    EXPECT_EQ(r.Cdw11, c.cdw11);
    ExpectNoDataAdminCommand(r);
    EXPECT_EQ(drive.SavedFeatures.at(0xD8), c.cdw11);
  }
}

// The drive holds 1 and current starts at 7, so 0xA5 can only come from dword 0 of the completion,
// which is taken even when dword 3 reports an error.
TEST_F(VendorFeatureTest, GetFeaturesTakesDw0WhateverTheCompletionStatus) {
  for (uint32_t dw3 : {0u, kInvalidField, kCommandSpecific}) {
    SCOPED_TRACE(dw3);
    auto &drive = Drive(1);
    drive.GetFeaturesAnswer.Dw3 = dw3;
    drive.GetFeaturesAnswer.OverrideDw0 = true;
    drive.GetFeaturesAnswer.Dw0 = 0xA5;
    UINT32 current = 7;
    EXPECT_EQ(NvmeFeatureDxe::GetVendorFeature(&drive.Instance.PassThru, &current), EFI_SUCCESS);
    EXPECT_EQ(current, 0xA5u);
  }
}

TEST_F(VendorFeatureTest, FailingGetFeaturesLeavesTheValueAlone) {
  auto &drive = Drive(1);
  drive.GetFeaturesAnswer.Status = EFI_DEVICE_ERROR;
  UINT32 current = 0xCAFE;
  EXPECT_EQ(NvmeFeatureDxe::GetVendorFeature(&drive.Instance.PassThru, &current), EFI_DEVICE_ERROR);
  EXPECT_EQ(current, 0xCAFEu);
}

// dw0 is used only where overrideDw0 is set; otherwise the model answers with a dword 0 of its
// own.
struct SetAnswerCase {
  const char *name;
  UINT8 wanted;
  EFI_STATUS passThru;
  uint32_t dw3;
  bool overrideDw0;
  uint32_t dw0;
  EFI_STATUS expected;
};

// A failure of the pass-thru call itself is returned as it is. After that a nonzero status code or
// type, or a bit 0 of dw0 that differs from the wanted one, gives EFI_UNSUPPORTED. The status rows
// answer with dw0 = 1, equal to the wanted value, so dword 3 alone causes their refusal.
TEST_F(VendorFeatureTest, SetFeaturesIsJudgedByItsCompletion) {
  const SetAnswerCase cases[] = {
      {"plain", 1, EFI_SUCCESS, 0, false, 0, EFI_SUCCESS},
      {"phase, more and do-not-retry are no status", 1, EFI_SUCCESS, kPhaseAndMore, false, 0, EFI_SUCCESS},
      {"status code", 1, EFI_SUCCESS, kInvalidField, true, 1, EFI_UNSUPPORTED},
      {"highest status code bit", 1, EFI_SUCCESS, 1u << 24, true, 1, EFI_UNSUPPORTED},
      {"status code type", 1, EFI_SUCCESS, kCommandSpecific, true, 1, EFI_UNSUPPORTED},
      {"highest status code type bit", 1, EFI_SUCCESS, 1u << 27, true, 1, EFI_UNSUPPORTED},
      {"dw0 bit 0 differs", 1, EFI_SUCCESS, 0, true, 0xFFFFFFFE, EFI_UNSUPPORTED},
      {"dw0 bit 0 differs, off", 0, EFI_SUCCESS, 0, true, 1, EFI_UNSUPPORTED},
      {"dw0 other bits do not count", 0, EFI_SUCCESS, 0, true, 0xFFFFFFFE, EFI_SUCCESS},
      {"pass-thru fails", 1, EFI_DEVICE_ERROR, 0, false, 0, EFI_DEVICE_ERROR},
      {"pass-thru times out", 0, EFI_TIMEOUT, 0, false, 0, EFI_TIMEOUT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto &drive = Drive(c.wanted ^ 1);
    drive.SetFeaturesAnswer = {c.passThru, c.dw3, c.overrideDw0, c.dw0};
    EXPECT_EQ(NvmeFeatureDxe::SetVendorFeature(&drive.Instance.PassThru, c.wanted), c.expected);
  }
}

TEST_F(VendorFeatureTest, NullProtocolIsRefused) {
  UINT32 current = 0;
  EXPECT_EQ(NvmeFeatureDxe::GetVendorFeature(nullptr, &current), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NvmeFeatureDxe::SetVendorFeature(nullptr, 1), EFI_INVALID_PARAMETER);
  auto &drive = Drive(0);
  EXPECT_EQ(NvmeFeatureDxe::GetVendorFeature(&drive.Instance.PassThru, nullptr), EFI_INVALID_PARAMETER);
  // The missing output pointer is refused before any command is sent.
  EXPECT_TRUE(drive.Commands.empty());
}

}  // namespace
}  // namespace nftest

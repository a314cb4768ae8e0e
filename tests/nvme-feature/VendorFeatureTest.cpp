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

// ---- The drive model: Get and Set Features as the NVMe base specification has them ----

constexpr uint32_t kNotSaveable = (1u << 25) | (0x0Du << 17);  // command specific, code 0Dh

struct Answer {
  EFI_STATUS status;
  uint32_t dw0, dw3;
};

// One admin command straight through PassThru, without data.
Answer Send(emu::NvmeController &drive, uint8_t opcode, uint8_t flags, uint32_t cdw10, uint32_t cdw11 = 0,
            EFI_EVENT event = nullptr) {
  EFI_NVM_EXPRESS_COMMAND cmd = {};
  cmd.Cdw0 = NvmeCdw0(opcode, NORMAL_CMD);
  cmd.Flags = flags;
  cmd.Cdw10 = cdw10;
  cmd.Cdw11 = cdw11;
  EFI_NVM_EXPRESS_COMPLETION completion = {0xEEEEEEEE, 0, 0, 0xEEEEEEEE};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet = {};
  packet.CommandTimeout = 50000000;
  packet.QueueType = NVME_ADMIN_QUEUE;
  packet.NvmeCmd = &cmd;
  packet.NvmeCompletion = &completion;
  const EFI_STATUS status = drive.Instance.PassThru.PassThru(&drive.Instance.PassThru, 0, &packet, event);
  return {status, completion.DW0, completion.DW3};
}
Answer Get(emu::NvmeController &drive, uint8_t feature, uint32_t select = NVME_FEATURE_SELECT_CURRENT) {
  return Send(drive, NVME_ADMIN_GET_FEATURES_CMD, CDW10_VALID, NvmeGetFeaturesCdw10(feature, select));
}
Answer Set(emu::NvmeController &drive, uint8_t feature, uint32_t value, bool save) {
  return Send(drive, NVME_ADMIN_SET_FEATURES_CMD, CDW10_VALID | CDW11_VALID, NvmeSetFeaturesCdw10(feature, save),
              value);
}

void ExpectAnswer(const Answer &got, const Answer &want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.dw3, want.dw3);
  if (want.status == EFI_SUCCESS) EXPECT_EQ(got.dw0, want.dw0);
}

struct SelectCase {
  const char *name;
  bool saveSupported;
  uint8_t feature;
  uint32_t select;
  bool saveFirst;  // 0x13 saved (then 0x11 set without saving) before the read
  Answer answer;
};

TEST_F(VendorFeatureTest, DriveAnswersGetFeaturesByItsSelectField) {
  const SelectCase cases[] = {
      {"current", true, 0xD8, 0, true, {EFI_SUCCESS, 0x11, 0}},
      {"default: the value the drive started with", true, 0xD8, 1, true, {EFI_SUCCESS, 0x10, 0}},
      {"saved", true, 0xD8, 2, true, {EFI_SUCCESS, 0x13, 0}},
      {"saved, nothing saved yet: the default", true, 0xD8, 2, false, {EFI_SUCCESS, 0x10, 0}},
      {"supported capabilities: saveable and changeable", true, 0xD8, 3, false, {EFI_SUCCESS, 0x5, 0}},
      {"supported capabilities of the number of queues: changeable", true, 0x07, 3, false, {EFI_SUCCESS, 0x4, 0}},
      {"select 4 is reserved", true, 0xD8, 4, false, {EFI_DEVICE_ERROR, 0, kInvalidField}},
      {"select 7 is reserved", true, 0xD8, 7, false, {EFI_DEVICE_ERROR, 0, kInvalidField}},
      {"no Select support: current still read", false, 0xD8, 0, false, {EFI_SUCCESS, 0x10, 0}},
      {"no Select support: default refused", false, 0xD8, 1, false, {EFI_DEVICE_ERROR, 0, kInvalidField}},
      {"no Select support: saved refused", false, 0xD8, 2, false, {EFI_DEVICE_ERROR, 0, kInvalidField}},
      {"no Select support: capabilities refused", false, 0xD8, 3, false, {EFI_DEVICE_ERROR, 0, kInvalidField}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    emu::NvmeControllerConfig config;
    config.Features[0xD8] = 0x10;
    config.SaveSupported = c.saveSupported;
    auto &drive = nvme_->AddController(config);
    if (c.saveFirst) {
      ASSERT_EQ(Set(drive, 0xD8, 0x13, true).status, EFI_SUCCESS);
      ASSERT_EQ(Set(drive, 0xD8, 0x11, false).status, EFI_SUCCESS);
    }
    ExpectAnswer(Get(drive, c.feature, c.select), c.answer);
  }
}

TEST_F(VendorFeatureTest, DriveRefusesFeaturesItDoesNotSupport) {
  for (const uint8_t id : {0x00, 0x03, 0x06, 0x0C, 0x80, 0xC0, 0xD7, 0xD9, 0xFF}) {
    SCOPED_TRACE(int(id));
    auto &drive = Drive(0);
    ExpectAnswer(Get(drive, id), {EFI_DEVICE_ERROR, 0, kInvalidField});
    ExpectAnswer(Set(drive, id, 1, false), {EFI_DEVICE_ERROR, 0, kInvalidField});
    ExpectAnswer(Set(drive, id, 1, true), {EFI_DEVICE_ERROR, 0, kInvalidField});
    EXPECT_EQ(drive.Features.count(id), 0u);
    EXPECT_EQ(drive.SavedFeatures.count(id), 0u);
  }
  for (const uint8_t id : {0x01, 0x02, 0x04, 0x05, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0xD8}) {
    SCOPED_TRACE(int(id));
    auto &drive = Drive(0);
    ExpectAnswer(Get(drive, id), {EFI_SUCCESS, 0, 0});
    ExpectAnswer(Set(drive, id, 3, false), {EFI_SUCCESS, 3, 0});
    ExpectAnswer(Get(drive, id), {EFI_SUCCESS, 3, 0});
  }
  // A feature the drive is configured with is one it supports.
  emu::NvmeControllerConfig config;
  config.Features[0xC0] = 9;
  auto &vendor = nvme_->AddController(config);
  ExpectAnswer(Get(vendor, 0xC0), {EFI_SUCCESS, 9, 0});
}

struct SaveCase {
  const char *name;
  bool saveSupported;
  uint8_t feature;
  bool save;
  Answer answer;
  bool changed, saved;
};

TEST_F(VendorFeatureTest, DriveSavesOnlyWhereItAndTheFeatureAllow) {
  const SaveCase cases[] = {
      {"vendor feature saved", true, 0xD8, true, {EFI_SUCCESS, 1, 0}, true, true},
      {"vendor feature set only", true, 0xD8, false, {EFI_SUCCESS, 1, 0}, true, false},
      {"number of queues is not saveable", true, 0x07, true, {EFI_DEVICE_ERROR, 0, kNotSaveable}, false, false},
      {"number of queues set only", true, 0x07, false, {EFI_SUCCESS, 1, 0}, true, false},
      {"no Save support: refused", false, 0xD8, true, {EFI_DEVICE_ERROR, 0, kNotSaveable}, false, false},
      {"no Save support: set only", false, 0xD8, false, {EFI_SUCCESS, 1, 0}, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    emu::NvmeControllerConfig config;
    config.SaveSupported = c.saveSupported;
    auto &drive = nvme_->AddController(config);
    ExpectAnswer(Set(drive, c.feature, 1, c.save), c.answer);
    EXPECT_EQ(drive.Features.count(c.feature) ? drive.Features.at(c.feature) : 0u, c.changed ? 1u : 0u);
    EXPECT_EQ(drive.SavedFeatures.count(c.feature), c.saved ? 1u : 0u);
  }
}

TEST_F(VendorFeatureTest, DriveEchoesTheValueSetUnlessToldNotTo) {
  for (const bool echo : {true, false}) {
    SCOPED_TRACE(echo);
    emu::NvmeControllerConfig config;
    config.EchoSetFeaturesValue = echo;
    auto &drive = nvme_->AddController(config);
    ExpectAnswer(Set(drive, 0xD8, 0x35, true), {EFI_SUCCESS, echo ? 0x35u : 0u, 0});
    EXPECT_EQ(drive.Features.at(0xD8), 0x35u);
    EXPECT_EQ(drive.SavedFeatures.at(0xD8), 0x35u);
  }
}

// Identify tells a driver what the drive allows: ONCS bit 4 for Save and Select.
TEST_F(VendorFeatureTest, DriveAdvertisesSaveInIdentify) {
  for (const bool save : {true, false}) {
    SCOPED_TRACE(save);
    emu::NvmeControllerConfig config;
    config.SaveSupported = save;
    auto &drive = nvme_->AddController(config);
    alignas(8) NVME_ADMIN_CONTROLLER_DATA data = {};
    EFI_NVM_EXPRESS_COMMAND cmd = {};
    cmd.Cdw0 = NvmeCdw0(NVME_ADMIN_IDENTIFY_CMD, NORMAL_CMD);
    cmd.Flags = CDW10_VALID;
    cmd.Cdw10 = NVME_IDENTIFY_CNS_CONTROLLER;
    EFI_NVM_EXPRESS_COMPLETION completion = {};
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet = {};
    packet.TransferBuffer = &data;
    packet.TransferLength = sizeof data;
    packet.NvmeCmd = &cmd;
    packet.NvmeCompletion = &completion;
    ASSERT_EQ(drive.Instance.PassThru.PassThru(&drive.Instance.PassThru, 0, &packet, nullptr), EFI_SUCCESS);
    EXPECT_EQ(data.Oncs, save ? 0x10 : 0);
  }
}

// A dword whose valid flag is clear is not sent: the drive sees 0 there.
TEST_F(VendorFeatureTest, DriveReadsOnlyTheDwordsMarkedValid) {
  auto &drive = Drive(7);
  {
    SCOPED_TRACE("Get Features without CDW10: feature 0");
    ExpectAnswer(Send(drive, NVME_ADMIN_GET_FEATURES_CMD, 0, 0xD8), {EFI_DEVICE_ERROR, 0, kInvalidField});
  }
  ExpectAnswer(Send(drive, NVME_ADMIN_GET_FEATURES_CMD, CDW10_VALID | CDW11_VALID, 0xD8, 5), {EFI_SUCCESS, 7, 0});
  ExpectAnswer(Send(drive, NVME_ADMIN_SET_FEATURES_CMD, CDW10_VALID, 0xD8, 1), {EFI_SUCCESS, 0, 0});
  EXPECT_EQ(drive.Features.at(0xD8), 0u) << "CDW11 not marked valid reads as 0";
  ExpectAnswer(Send(drive, NVME_ADMIN_SET_FEATURES_CMD, CDW10_VALID | CDW11_VALID, 0x800000D8, 1),
               {EFI_SUCCESS, 1, 0});
  EXPECT_EQ(drive.SavedFeatures.at(0xD8), 1u);
  {
    SCOPED_TRACE("Set Features without CDW10: feature 0");
    ExpectAnswer(Send(drive, NVME_ADMIN_SET_FEATURES_CMD, CDW11_VALID, 0x800000D8, 0),
                 {EFI_DEVICE_ERROR, 0, kInvalidField});
  }
  EXPECT_EQ(drive.Features.at(0xD8), 1u);
  EXPECT_EQ(drive.Commands.back().Cdw10, 0x800000D8u) << "the record keeps the command as given";
}

// The drive has no non-blocking I/O: an Event given to PassThru is ignored and the call blocks.
TEST_F(VendorFeatureTest, DriveRunsABlockingCommandWhateverTheEvent) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(emu_->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &event), EFI_SUCCESS);
  auto &drive = Drive(0x2B);
  EXPECT_EQ(drive.Mode.Attributes & EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_NONBLOCKIO, 0u);
  ExpectAnswer(Send(drive, NVME_ADMIN_GET_FEATURES_CMD, CDW10_VALID, 0xD8, 0, event), {EFI_SUCCESS, 0x2B, 0});
  ExpectAnswer(Send(drive, NVME_ADMIN_SET_FEATURES_CMD, CDW10_VALID | CDW11_VALID, 0xD8, 1, event),
               {EFI_SUCCESS, 1, 0});
  EXPECT_EQ(drive.Features.at(0xD8), 1u);
  ASSERT_EQ(drive.Commands.size(), 2u);
  EXPECT_TRUE(drive.Commands[0].Event);
  EXPECT_EQ(emu_->CheckEvent(event), EFI_NOT_READY) << "nothing signalled: the call itself completed";
}

}  // namespace
}  // namespace nftest

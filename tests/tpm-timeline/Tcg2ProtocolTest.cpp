// EFI_TCG2_PROTOCOL as a driver or a boot loader calls it, in front of the real TPM 2.0: what
// GetCapability answers (for callers of both structure sizes), commands through SubmitCommand
// (their answers checked with TPM2_PCR_Read and TPM2_GetCapability sent the same way), the event
// log GetEventLog places in emulated memory, HashLogExtendEvent's flags, the platform's choice of
// PCR banks and the TPM's NV state kept in a folder between power-ons.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <openssl/evp.h>
#include <regex>

#include "IndustryStandard/PeImage.h"
#include "IndustryStandard/TcgEventLog.h"
#include "emulator/components/image-measurement/ImageMeasurement.h"
#include "emulator/components/tpm/Tpm.h"
#include "emulator/components/tpm/Tpm2Device.h"
#include "emulator/core/Emulator.h"
#include "tests/tpm-timeline/Eventlog.h"
#include "tests/support/Scratch.h"

namespace tpmtest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes SignedFixture(const std::string &name) {
  return ReadFile(fs::path(DXE_BINARY_DIR) / "tests/image-security-verification/fixtures/signed" / name);
}

// ---- TPM 2.0 commands, written out here byte by byte (big-endian) ----

void Put16(Bytes &b, uint16_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void Put32(Bytes &b, uint32_t v) {
  Put16(b, uint16_t(v >> 16));
  Put16(b, uint16_t(v));
}
uint32_t Get32(const Bytes &b, size_t at) {
  return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}
uint16_t Get16(const Bytes &b, size_t at) { return uint16_t(b.at(at) << 8 | b.at(at + 1)); }

// A command: tag, size, code, then the body.
Bytes Command(uint16_t tag, uint32_t code, const Bytes &body) {
  Bytes b;
  Put16(b, tag);
  Put32(b, uint32_t(10 + body.size()));
  Put32(b, code);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes GetRandom(uint16_t count) {
  Bytes body;
  Put16(body, count);
  return Command(0x8001, 0x17B, body);
}
Bytes PcrRead(uint16_t alg, uint32_t pcr) {
  Bytes body;
  Put32(body, 1);
  Put16(body, alg);
  body.push_back(3);
  for (int i = 0; i < 3; ++i) body.push_back(uint8_t(pcr / 8 == uint32_t(i) ? 1u << (pcr % 8) : 0));
  return Command(0x8001, 0x17E, body);
}
Bytes TpmProperty(uint32_t property) {
  Bytes body;
  Put32(body, 6);  // TPM_CAP_TPM_PROPERTIES
  Put32(body, property);
  Put32(body, 1);
  return Command(0x8001, 0x17A, body);
}
// An owner NV index of 8 bytes (owner read and write, no auth value).
constexpr uint32_t kNvIndex = 0x01000100;
Bytes NvDefineSpace() {
  Bytes body;
  Put32(body, 0x40000001);  // TPM_RH_OWNER
  Put32(body, 9);           // the password session
  Put32(body, 0x40000009);
  Put16(body, 0);
  body.push_back(0);
  Put16(body, 0);
  Put16(body, 0);   // auth
  Put16(body, 14);  // TPMS_NV_PUBLIC
  Put32(body, kNvIndex);
  Put16(body, 0x000B);
  Put32(body, 0x00020002);  // TPMA_NV_OWNERWRITE | TPMA_NV_OWNERREAD
  Put16(body, 0);
  Put16(body, 8);
  return Command(0x8002, 0x12A, body);
}
Bytes NvReadPublic() {
  Bytes body;
  Put32(body, kNvIndex);
  return Command(0x8001, 0x169, body);
}

EFI_TCG2_PROTOCOL *Tcg2(emu::Emulator &emu) {
  VOID *found = nullptr;
  EXPECT_EQ(emu.LocateProtocol(&gEfiTcg2ProtocolGuid, nullptr, &found), EFI_SUCCESS);
  return static_cast<EFI_TCG2_PROTOCOL *>(found);
}

// A command through SubmitCommand; the response (empty when the call failed).
Bytes Submit(EFI_TCG2_PROTOCOL *tcg2, Bytes command) {
  Bytes response(4096);
  if (tcg2->SubmitCommand(tcg2, UINT32(command.size()), command.data(), UINT32(response.size()), response.data()) !=
      EFI_SUCCESS)
    return {};
  response.resize(Get32(response, 2));
  return response;
}
uint32_t ResponseCode(const Bytes &response) { return response.size() >= 10 ? Get32(response, 6) : ~0u; }

// One PCR read back through SubmitCommand: the digest, empty when the bank has none.
Bytes ReadPcr(EFI_TCG2_PROTOCOL *tcg2, uint16_t alg, uint32_t pcr) {
  const Bytes r = Submit(tcg2, PcrRead(alg, pcr));
  if (ResponseCode(r) != 0) return {};
  size_t at = 10 + 4;
  const uint32_t selections = Get32(r, at);
  at += 4;
  for (uint32_t i = 0; i < selections; ++i) at += 3 + r.at(at + 2);
  if (Get32(r, at) != 1) return {};
  const uint16_t size = Get16(r, at + 4);
  return Bytes(r.begin() + long(at + 6), r.begin() + long(at + 6 + size));
}

uint32_t Property(EFI_TCG2_PROTOCOL *tcg2, uint32_t property) {
  const Bytes r = Submit(tcg2, TpmProperty(property));
  EXPECT_EQ(ResponseCode(r), 0u);
  EXPECT_EQ(Get32(r, 15), 1u);
  EXPECT_EQ(Get32(r, 19), property);
  return Get32(r, 23);
}

// The value of a PCR that starts at zero after extending these digests of `md` in order.
Bytes Replay(const char *md, const std::vector<Bytes> &measured) {
  const EVP_MD *type = EVP_get_digestbyname(md);
  Bytes pcr(size_t(EVP_MD_get_size(type)), 0);
  for (const Bytes &data : measured) {
    Bytes digest(pcr.size()), both = pcr;
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &n, type, nullptr);
    both.insert(both.end(), digest.begin(), digest.end());
    EVP_Digest(both.data(), both.size(), pcr.data(), &n, type, nullptr);
  }
  return pcr;
}

Bytes Text(const std::string &text) { return {text.begin(), text.end()}; }

// An EFI_TCG2_EVENT around `data`.
Bytes Event(uint32_t pcr, uint32_t type, const Bytes &data) {
  Bytes event(sizeof(UINT32) + sizeof(EFI_TCG2_EVENT_HEADER) + data.size());
  auto *e = reinterpret_cast<EFI_TCG2_EVENT *>(event.data());
  e->Size = UINT32(event.size());
  e->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  e->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  e->Header.PCRIndex = pcr;
  e->Header.EventType = type;
  std::memcpy(event.data() + sizeof(UINT32) + sizeof(EFI_TCG2_EVENT_HEADER), data.data(), data.size());
  return event;
}

EFI_STATUS Extend(EFI_TCG2_PROTOCOL *tcg2, UINT64 flags, uint32_t pcr, const Bytes &hashed, const Bytes &data) {
  Bytes event = Event(pcr, EV_EFI_ACTION, data);
  return tcg2->HashLogExtendEvent(tcg2, flags, reinterpret_cast<uintptr_t>(hashed.data()), hashed.size(),
                                  reinterpret_cast<EFI_TCG2_EVENT *>(event.data()));
}

class Tcg2ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tpm_.InstallTcg2();
    tcg2_ = Tcg2(emu_);
    ASSERT_NE(tcg2_, nullptr);
  }
  emu::Emulator emu_;
  emu::Tpm tpm_{emu_};
  EFI_TCG2_PROTOCOL *tcg2_ = nullptr;
};

// ---- GetCapability ----

struct CapabilityCase {
  const char *name;
  UINT8 size;         // what the caller says its structure holds
  EFI_STATUS status;
  UINT8 answeredSize;
  size_t filled;      // bytes of the structure written
};

class CapabilityTest : public Tcg2ProtocolTest, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(CapabilityTest, AnswersFromTheTpmForTheCallersStructure) {
  const CapabilityCase &c = GetParam();
  EFI_TCG2_BOOT_SERVICE_CAPABILITY cap;
  std::memset(&cap, 0xA5, sizeof cap);
  cap.Size = c.size;
  ASSERT_EQ(tcg2_->GetCapability(tcg2_, &cap), c.status);
  EXPECT_EQ(cap.Size, c.answeredSize);
  const auto *bytes = reinterpret_cast<const uint8_t *>(&cap);
  for (size_t i = std::max<size_t>(c.filled, 1); i < sizeof cap; ++i) EXPECT_EQ(bytes[i], 0xA5) << "byte " << i << " written";
  if (c.filled == 0) return;
  const bool old = c.filled < sizeof cap;
  EXPECT_EQ(cap.StructureVersion.Major, 1);
  EXPECT_EQ(cap.StructureVersion.Minor, old ? 0 : 1);
  EXPECT_EQ(cap.ProtocolVersion.Major, 1);
  EXPECT_EQ(cap.ProtocolVersion.Minor, 1);
  EXPECT_EQ(cap.HashAlgorithmBitmap,
            EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SHA384);
  EXPECT_EQ(cap.SupportedEventLogs, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  EXPECT_EQ(cap.TPMPresentFlag, TRUE);
  // The sizes and the manufacturer are the TPM's own (TPM_PT_MAX_COMMAND_SIZE, _RESPONSE_SIZE,
  // TPM_PT_MANUFACTURER), as a command asking it tells them.
  EXPECT_EQ(cap.MaxCommandSize, Property(tcg2_, 0x11E));
  EXPECT_EQ(cap.MaxResponseSize, Property(tcg2_, 0x11F));
  EXPECT_EQ(cap.ManufacturerID, Property(tcg2_, 0x105));
  EXPECT_NE(cap.ManufacturerID, 0u);
  if (old) return;
  EXPECT_EQ(cap.NumberOfPCRBanks, 3u);
  EXPECT_EQ(cap.ActivePcrBanks, EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256);
}

constexpr UINT8 kFull = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY);
constexpr UINT8 kOld = __builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPCRBanks);
INSTANTIATE_TEST_SUITE_P(Sizes, CapabilityTest,
                         ::testing::Values(CapabilityCase{"Current", kFull, EFI_SUCCESS, kFull, kFull},
                                           CapabilityCase{"Larger", 200, EFI_SUCCESS, kFull, kFull},
                                           CapabilityCase{"OlderStructure", kOld, EFI_SUCCESS, kOld, kOld},
                                           CapabilityCase{"BetweenTheTwo", kFull - 1, EFI_SUCCESS, kOld, kOld},
                                           CapabilityCase{"TooSmall", kOld - 1, EFI_BUFFER_TOO_SMALL, kFull, 0},
                                           CapabilityCase{"Zero", 0, EFI_BUFFER_TOO_SMALL, kFull, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tcg2ProtocolTest, ActiveBanksAreTheAllocatedOnesAndCannotBeChanged) {
  UINT32 banks = 0, present = 7, response = 7;
  ASSERT_EQ(tcg2_->GetActivePcrBanks(tcg2_, &banks), EFI_SUCCESS);
  EXPECT_EQ(banks, EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256);
  EXPECT_EQ(tcg2_->GetActivePcrBanks(tcg2_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tcg2_->SetActivePcrBanks(tcg2_, EFI_TCG2_BOOT_HASH_ALG_SHA384), EFI_UNSUPPORTED);
  ASSERT_EQ(tcg2_->GetResultOfSetActivePcrBanks(tcg2_, &present, &response), EFI_SUCCESS);
  EXPECT_EQ(present, 0u);
  EXPECT_EQ(response, 0u);
  // The TPM holds exactly those banks: a SHA-384 read finds no PCR.
  EXPECT_EQ(ReadPcr(tcg2_, TPM_ALG_SHA256, 0).size(), 32u);
  EXPECT_EQ(ReadPcr(tcg2_, TPM_ALG_SHA1, 0).size(), 20u);
  EXPECT_TRUE(ReadPcr(tcg2_, TPM_ALG_SHA384, 0).empty());
}

// ---- SubmitCommand ----

TEST_F(Tcg2ProtocolTest, SubmitCommandRoundTripsGetRandomAndPcrRead) {
  const Bytes random = Submit(tcg2_, GetRandom(16));
  ASSERT_EQ(ResponseCode(random), 0u);
  ASSERT_EQ(random.size(), 10u + 2 + 16);
  EXPECT_EQ(Get16(random, 10), 16u);
  EXPECT_NE(Bytes(random.begin() + 12, random.end()), Bytes(16, 0));
  ASSERT_EQ(Extend(tcg2_, 0, 7, Text("one"), Text("one")), EFI_SUCCESS);
  ASSERT_EQ(Extend(tcg2_, 0, 7, Text("two"), Text("two")), EFI_SUCCESS);
  EXPECT_EQ(ReadPcr(tcg2_, TPM_ALG_SHA256, 7), Replay("SHA256", {Text("one"), Text("two")}));
  EXPECT_EQ(ReadPcr(tcg2_, TPM_ALG_SHA1, 7), Replay("SHA1", {Text("one"), Text("two")}));
  EXPECT_EQ(ReadPcr(tcg2_, TPM_ALG_SHA256, 8), Bytes(32, 0));
  // A malformed command is the TPM's to answer: an error response, not a failed call.
  Bytes bad = GetRandom(16);
  bad[9] = 0x01;  // no such command code
  const Bytes refused = Submit(tcg2_, bad);
  ASSERT_GE(refused.size(), 10u);
  EXPECT_NE(ResponseCode(refused), 0u);
}

struct SubmitCase {
  const char *name;
  size_t inputSize;   // of the block handed over (the command's own bytes, then zeros)
  size_t outputSize;
  bool nullInput, nullOutput;
  EFI_STATUS status;
};

class SubmitCommandTest : public Tcg2ProtocolTest, public ::testing::WithParamInterface<SubmitCase> {};

TEST_P(SubmitCommandTest, RefusesBlocksOfTheWrongSize) {
  const SubmitCase &c = GetParam();
  Bytes input = PcrRead(TPM_ALG_SHA256, 0);
  input.resize(std::max(input.size(), c.inputSize));
  Bytes output(std::max<size_t>(c.outputSize, 1), 0xA5);
  EXPECT_EQ(tcg2_->SubmitCommand(tcg2_, UINT32(c.inputSize), c.nullInput ? nullptr : input.data(), UINT32(c.outputSize),
                                 c.nullOutput ? nullptr : output.data()),
            c.status);
  if (c.status != EFI_SUCCESS) EXPECT_EQ(output, Bytes(output.size(), 0xA5)) << "written on a refusal";
}

// TPM2_PCR_Read of one SHA-256 PCR is 20 bytes; its response 62.
INSTANTIATE_TEST_SUITE_P(
    Blocks, SubmitCommandTest,
    ::testing::Values(SubmitCase{"Fits", 20, 62, false, false, EFI_SUCCESS},
                      SubmitCase{"OutputOneByteShort", 20, 61, false, false, EFI_BUFFER_TOO_SMALL},
                      SubmitCase{"OutputEmpty", 20, 0, false, false, EFI_BUFFER_TOO_SMALL},
                      SubmitCase{"InputShorterThanAHeader", 9, 62, false, false, EFI_INVALID_PARAMETER},
                      SubmitCase{"InputLargerThanTheTpmTakes", 4097, 62, false, false, EFI_INVALID_PARAMETER},
                      SubmitCase{"NoInput", 20, 62, true, false, EFI_INVALID_PARAMETER},
                      SubmitCase{"NoOutput", 20, 62, false, true, EFI_INVALID_PARAMETER}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- GetEventLog ----

TEST_F(Tcg2ProtocolTest, EventLogLiesInEmulatedMemoryAndGrowsWithEachEvent) {
  ASSERT_EQ(Extend(tcg2_, 0, 7, Text("one"), Text("one")), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = TRUE;
  EXPECT_EQ(tcg2_->GetEventLog(tcg2_, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(tcg2_->GetEventLog(tcg2_, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, nullptr, &last, &truncated), EFI_INVALID_PARAMETER);
  ASSERT_EQ(tcg2_->GetEventLog(tcg2_, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated), EFI_SUCCESS);
  EXPECT_FALSE(truncated);
  const auto inMemory = [&](size_t size) {
    const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(location));
    return Bytes(p, p + size);
  };
  // A page allocation of the platform's, holding the log as --tpm-log writes it.
  const auto block = emu_.FindAllocation(location);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->Address, location);
  Bytes log = tpm_.CryptoAgileLog();
  EXPECT_EQ(inMemory(log.size()), log);
  // The last entry is the "one" event (TCG_PCR_EVENT2: PCR 7, EV_EFI_ACTION).
  const size_t lastAt = size_t(last - location);
  EXPECT_EQ(log.size() - lastAt, 12u + 34 + 22 + 4 + 3);
  EXPECT_EQ(log[lastAt], 7);
  // Events after the call join the log in place.
  ASSERT_EQ(Extend(tcg2_, 0, 4, Text("two"), Text("two")), EFI_SUCCESS);
  ASSERT_EQ(tcg2_->GetEventLog(tcg2_, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated), EFI_SUCCESS);
  log = tpm_.CryptoAgileLog();
  EXPECT_EQ(inMemory(log.size()), log);
  EXPECT_EQ(log[size_t(last - location)], 4);
}

TEST_F(Tcg2ProtocolTest, EventThatDoesNotFitTheLogIsExtendedAndTheLogMarkedTruncated) {
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = TRUE;
  ASSERT_EQ(tcg2_->GetEventLog(tcg2_, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated), EFI_SUCCESS);
  EXPECT_EQ(last, location) << "the Spec ID event alone";
  const Bytes big(8192, 'x');
  std::vector<Bytes> measured;
  EFI_STATUS status = EFI_SUCCESS;
  while (status == EFI_SUCCESS && measured.size() < 64) {
    status = Extend(tcg2_, 0, 9, big, big);
    measured.push_back(big);
  }
  EXPECT_EQ(status, EFI_VOLUME_FULL);
  ASSERT_EQ(tcg2_->GetEventLog(tcg2_, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated), EFI_SUCCESS);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(ReadPcr(tcg2_, TPM_ALG_SHA256, 9), Replay("SHA256", measured)) << "every event extended";
  // The last entry written is whole inside the log's pages.
  const auto block = emu_.FindAllocation(location);
  ASSERT_TRUE(block.has_value());
  const auto *entry = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(last));
  uint32_t eventSize = 0;
  std::memcpy(&eventSize, entry + 12 + 34 + 22, 4);
  EXPECT_EQ(eventSize, big.size());
  EXPECT_LE(last + 12 + 34 + 22 + 4 + eventSize, block->Address + block->Size);
}

// ---- HashLogExtendEvent ----

TEST_F(Tcg2ProtocolTest, ExtendOnlyExtendsThePcrAndLogsNothing) {
  ASSERT_EQ(Extend(tcg2_, EFI_TCG2_EXTEND_ONLY, 8, Text("quiet"), Text("quiet")), EFI_SUCCESS);
  EXPECT_TRUE(tpm_.Log().empty());
  EXPECT_EQ(ReadPcr(tcg2_, TPM_ALG_SHA256, 8), Replay("SHA256", {Text("quiet")}));
  EXPECT_EQ(Extend(tcg2_, 0x2, 8, Text("x"), Text("x")), EFI_INVALID_PARAMETER) << "an unknown flag";
  EXPECT_EQ(ReadPcr(tcg2_, TPM_ALG_SHA256, 8), Replay("SHA256", {Text("quiet")}));
}

// With PE_COFF_IMAGE the data is an image, hashed as its Authenticode digest: the certificates
// left out, so signed and unsigned copies measure the same, and the same digest as the platform's
// image measurement gives the file.
TEST_F(Tcg2ProtocolTest, PeCoffImageIsMeasuredByItsAuthenticodeDigest) {
  const Bytes unsignedImage = SignedFixture("driver-unsigned.efi"), signedImage = SignedFixture("driver-sha256.efi");
  ASSERT_FALSE(unsignedImage.empty());
  ASSERT_FALSE(signedImage.empty());
  ASSERT_EQ(Extend(tcg2_, PE_COFF_IMAGE, 4, signedImage, Text("a")), EFI_SUCCESS);
  ASSERT_EQ(Extend(tcg2_, PE_COFF_IMAGE, 4, unsignedImage, Text("b")), EFI_SUCCESS);
  emu::ImageMeasurementRecorder recorder(emu_);
  ASSERT_EQ(recorder.Install(), EFI_SUCCESS);
  Bytes copy = signedImage;
  ASSERT_EQ(recorder.Protocol()->MeasurePeImage(0, copy.data(), copy.size(), 0, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, 0,
                                                nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(tpm_.Log().size(), 3u);
  EXPECT_EQ(tpm_.Log()[0].digests, tpm_.Log()[1].digests);
  EXPECT_EQ(tpm_.Log()[0].digests, tpm_.Log()[2].digests);
  EXPECT_NE(tpm_.Log()[0].sha256, (std::array<uint8_t, 32>{}));
  EXPECT_NE(ReadPcr(tcg2_, TPM_ALG_SHA256, 4), Replay("SHA256", {signedImage, unsignedImage})) << "the files' digests";
  // Bytes that are no image are not measured.
  EXPECT_EQ(Extend(tcg2_, PE_COFF_IMAGE, 4, Text("MZ and nothing more"), Text("c")), EFI_UNSUPPORTED);
  EXPECT_EQ(tpm_.Log().size(), 3u);
}

// ---- the platform's banks ----

struct BankCase {
  const char *name;
  std::vector<uint16_t> banks;
  uint32_t bits;
};

class BankChoiceTest : public ::testing::TestWithParam<BankCase> {};

TEST_P(BankChoiceTest, TheTpmKeepsExactlyThePlatformsBanksAndTheLogReplaysToThem) {
  const BankCase &c = GetParam();
  emu::Emulator emu;
  std::string problem;
  const std::unique_ptr<emu::Tpm> tpm = emu::Tpm::Start(emu, {c.banks, {}, {}}, &problem);
  ASSERT_NE(tpm, nullptr) << problem;
  tpm->InstallTcg2();
  EFI_TCG2_PROTOCOL *tcg2 = Tcg2(emu);
  UINT32 active = 0;
  ASSERT_EQ(tcg2->GetActivePcrBanks(tcg2, &active), EFI_SUCCESS);
  EXPECT_EQ(active, c.bits);
  ASSERT_EQ(Extend(tcg2, 0, 7, Text("event"), Text("event")), EFI_SUCCESS);
  ASSERT_TRUE(tpm->Measure(0, EV_POST_CODE, Text("platform"), Text("platform")));
  for (const emu::TpmBank &bank : emu::TpmBanks()) {
    const bool kept = std::count(c.banks.begin(), c.banks.end(), bank.alg) != 0;
    EXPECT_EQ(ReadPcr(tcg2, bank.alg, 7), kept ? Replay(bank.evp, {Text("event")}) : Bytes{}) << bank.name;
  }
  EXPECT_TRUE(ReadPcr(tcg2, TPM_ALG_SHA512, 7).empty()) << "a bank the platform never keeps";
  if (!HaveEventlogTool()) GTEST_SKIP() << "tpm2_eventlog (tpm2-tools) is not installed";
  const fs::path file = fs::temp_directory_path() / ("tcg2-banks-" + std::to_string(::getpid()) + ".log");
  const Bytes log = tpm->CryptoAgileLog();
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(log.data()), std::streamsize(log.size()));
  const EventlogReading r = ReadEventlog(file.string());
  fs::remove(file);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("numberOfAlgorithms: " + std::to_string(c.banks.size())), std::string::npos) << r.out;
  for (uint16_t alg : c.banks) {
    const emu::TpmBank &bank = *emu::FindTpmBank(alg);
    // The replayed values (the tool's own parse of each bank) equal the TPM's.
    const std::regex value("  " + std::string(bank.name) + ":\n(?:    .*\n)*?    7 *: 0x([0-9a-fA-F]+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, value)) << r.out;
    std::string hex = m[1];
    for (char &ch : hex) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(hex, Hex(ReadPcr(tcg2, alg, 7))) << bank.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Banks, BankChoiceTest,
    ::testing::Values(BankCase{"Default", {TPM_ALG_SHA256, TPM_ALG_SHA1}, EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SHA1},
                      BankCase{"Sha384Only", {TPM_ALG_SHA384}, EFI_TCG2_BOOT_HASH_ALG_SHA384},
                      BankCase{"AllThree",
                               {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384},
                               EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SHA384}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- NV state between power-ons ----

class TpmStateTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  // One power-on: the command's response code, and whether the TPM was new.
  struct PowerOn {
    std::unique_ptr<emu::Tpm> tpm;
    std::string problem;
  };
  PowerOn Start(const std::vector<uint16_t> &banks = emu::TpmConfig::DefaultBanks()) {
    PowerOn p;
    p.tpm = emu::Tpm::Start(emu_, {banks, dir_, {}}, &p.problem);
    if (p.tpm) p.tpm->InstallTcg2();
    return p;
  }
  fs::path State() const { return dir_ / "tpm2-permall.state"; }
  emu::Emulator emu_;
  const fs::path dir_ = fs::temp_directory_path() / ("tpm-state-" + std::to_string(::getpid()) + "-" +
                                                     dxetest::ScratchName());
};

TEST_F(TpmStateTest, NvIndexDefinedInOneBootIsThereInTheNext) {
  {
    PowerOn first = Start();
    ASSERT_NE(first.tpm, nullptr) << first.problem;
    EXPECT_TRUE(first.tpm->Device().Manufactured());
    EXPECT_EQ(emu_.Trace().Count("tpm", "manufactured a new TPM"), 1u);
    EFI_TCG2_PROTOCOL *tcg2 = Tcg2(emu_);
    EXPECT_EQ(ResponseCode(Submit(tcg2, NvReadPublic())), 0x18Bu) << "TPM_RC_HANDLE: no such index yet";
    ASSERT_EQ(ResponseCode(Submit(tcg2, NvDefineSpace())), 0u);
    ASSERT_EQ(Extend(tcg2, 0, 7, Text("first boot"), Text("first boot")), EFI_SUCCESS);
  }
  ASSERT_TRUE(fs::is_regular_file(State()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "only the state file";
  PowerOn second = Start();
  ASSERT_NE(second.tpm, nullptr) << second.problem;
  EXPECT_FALSE(second.tpm->Device().Manufactured());
  EXPECT_EQ(emu_.Trace().Count("tpm", "state restored from"), 1u);
  EFI_TCG2_PROTOCOL *tcg2 = Tcg2(emu_);
  EXPECT_EQ(ResponseCode(Submit(tcg2, NvReadPublic())), 0u) << "the index came through the power cycle";
  EXPECT_EQ(ReadPcr(tcg2, TPM_ALG_SHA256, 7), Bytes(32, 0)) << "TPM2_Startup(CLEAR) resets the PCRs";
}

TEST_F(TpmStateTest, KeptTpmTakesTheBanksOfTheNextPlatform) {
  {
    PowerOn first = Start();
    ASSERT_NE(first.tpm, nullptr) << first.problem;
  }
  PowerOn next = Start({TPM_ALG_SHA384});
  ASSERT_NE(next.tpm, nullptr) << next.problem;
  EXPECT_FALSE(next.tpm->Device().Manufactured());
  EXPECT_TRUE(next.tpm->Device().Reallocated());
  EFI_TCG2_PROTOCOL *tcg2 = Tcg2(emu_);
  EXPECT_EQ(ReadPcr(tcg2, TPM_ALG_SHA384, 0).size(), 48u);
  EXPECT_TRUE(ReadPcr(tcg2, TPM_ALG_SHA256, 0).empty());
  EXPECT_TRUE(ReadPcr(tcg2, TPM_ALG_SHA1, 0).empty());
}

struct DamageCase {
  const char *name;
  void (*damage)(const fs::path &file);
  const char *says = "is damaged";
};

class DamagedStateTest : public TpmStateTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedStateTest, IsRefusedNamingTheFile) {
  {
    PowerOn first = Start();
    ASSERT_NE(first.tpm, nullptr) << first.problem;
  }
  GetParam().damage(State());
  EXPECT_NE(emu::Tpm2Device::StateProblem(dir_).find(State().string()), std::string::npos);
  PowerOn next = Start();
  EXPECT_EQ(next.tpm, nullptr);
  EXPECT_NE(next.problem.find(State().string() + " " + GetParam().says), std::string::npos) << next.problem;
  // Nothing is left half-started: a TPM starts again once the file is gone.
  fs::remove_all(State());
  PowerOn again = Start();
  EXPECT_NE(again.tpm, nullptr) << again.problem;
}

void Resize(const fs::path &file, size_t size) { fs::resize_file(file, size); }
void FlipByte(const fs::path &file, size_t at) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(std::streamoff(at));
  const char c = char(f.get() ^ 0x01);
  f.seekp(std::streamoff(at));
  f.put(c);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedStateTest,
    ::testing::Values(DamageCase{"CutShort", [](const fs::path &f) { Resize(f, fs::file_size(f) / 2); }},
                      DamageCase{"Empty", [](const fs::path &f) { Resize(f, 0); }},
                      DamageCase{"NotWrittenByDxeEmu", [](const fs::path &f) { FlipByte(f, 0); }},
                      DamageCase{"HeadOnly", [](const fs::path &f) { Resize(f, 44); }},
                      DamageCase{"OneBitOfTheStateChanged", [](const fs::path &f) { FlipByte(f, 700); }},
                      DamageCase{"LengthChanged", [](const fs::path &f) { FlipByte(f, 8); }},
                      DamageCase{"Longer", [](const fs::path &f) { std::ofstream(f, std::ios::app) << "more"; }},
                      DamageCase{"AFolder",
                                 [](const fs::path &f) {
                                   fs::remove(f);
                                   fs::create_directory(f);
                                 },
                                 "is not a regular file"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tpmtest

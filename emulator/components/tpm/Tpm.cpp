#include "emulator/components/tpm/Tpm.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "emulator/core/Emulator.h"

namespace emu {
namespace {

Tpm *gTpm = nullptr;
constexpr EFI_GUID kTcg2Guid = EFI_TCG2_PROTOCOL_GUID;
constexpr EFI_GUID kTcgGuid = EFI_TCG_PROTOCOL_GUID;

constexpr uint32_t kPcrCount = 24;

// PCR extend: the new value is the bank's hash of the old value followed by the event's digest.
template <size_t N>
void ExtendBank(std::array<uint8_t, N> &pcr, const uint8_t *digest,
                unsigned char *(*hash)(const unsigned char *, size_t, unsigned char *)) {
  uint8_t buffer[2 * N];
  std::memcpy(buffer, pcr.data(), N);
  std::memcpy(buffer + N, digest, N);
  hash(buffer, sizeof buffer, pcr.data());
}

std::array<uint8_t, 32> Sha256Of(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> digest;
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::array<uint8_t, 20> Sha1Of(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 20> digest;
  SHA1(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string Hex(const uint8_t *bytes, size_t size) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    out += b;
  }
  return out;
}

std::string Printable(const std::vector<uint8_t> &data) {
  std::string text;
  for (uint8_t c : data) text += (c >= 0x20 && c < 0x7F) ? char(c) : '.';
  return text;
}

// Members the model does not offer answer EFI_UNSUPPORTED (and say so in the trace), as a
// firmware's protocol does for what it lacks; a NULL member would crash the caller instead.
EFI_STATUS Unsupported(const char *member) {
  if (Emulator *emu = Emulator::Current()) emu->Trace().Add("tpm", std::string(member) + " unsupported");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Tcg2GetCapability(EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *) {
  return Unsupported("TCG2 GetCapability");
}
EFI_STATUS EFIAPI Tcg2GetEventLog(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT, EFI_PHYSICAL_ADDRESS *,
                                  EFI_PHYSICAL_ADDRESS *, BOOLEAN *) {
  return Unsupported("TCG2 GetEventLog");
}
EFI_STATUS EFIAPI Tcg2SubmitCommand(EFI_TCG2_PROTOCOL *, UINT32, UINT8 *, UINT32, UINT8 *) {
  return Unsupported("TCG2 SubmitCommand");
}
EFI_STATUS EFIAPI Tcg2GetActivePcrBanks(EFI_TCG2_PROTOCOL *, UINT32 *) { return Unsupported("TCG2 GetActivePcrBanks"); }
EFI_STATUS EFIAPI Tcg2SetActivePcrBanks(EFI_TCG2_PROTOCOL *, UINT32) { return Unsupported("TCG2 SetActivePcrBanks"); }
EFI_STATUS EFIAPI Tcg2GetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL *, UINT32 *, UINT32 *) {
  return Unsupported("TCG2 GetResultOfSetActivePcrBanks");
}
EFI_STATUS EFIAPI TcgStatusCheck(EFI_TCG_PROTOCOL *, TCG_EFI_BOOT_SERVICE_CAPABILITY *, UINT32 *,
                                 EFI_PHYSICAL_ADDRESS *, EFI_PHYSICAL_ADDRESS *) {
  return Unsupported("TCG StatusCheck");
}
EFI_STATUS EFIAPI TcgHashAll(EFI_TCG_PROTOCOL *, UINT8 *, UINT64, TCG_ALGORITHM_ID, UINT64 *, UINT8 **) {
  return Unsupported("TCG HashAll");
}
EFI_STATUS EFIAPI TcgLogEvent(EFI_TCG_PROTOCOL *, TCG_PCR_EVENT *, UINT32 *, UINT32) {
  return Unsupported("TCG LogEvent");
}
EFI_STATUS EFIAPI TcgPassThroughToTpm(EFI_TCG_PROTOCOL *, UINT32, UINT8 *, UINT32, UINT8 *) {
  return Unsupported("TCG PassThroughToTpm");
}

}  // namespace

Tpm::Tpm(Emulator &emu) : emu_(emu) {
  if (gTpm) throw std::logic_error("one TPM model at a time");
  gTpm = this;
  tcg2_.GetCapability = Tcg2GetCapability;
  tcg2_.GetEventLog = Tcg2GetEventLog;
  tcg2_.HashLogExtendEvent = Tcg2HashLogExtendEvent;
  tcg2_.SubmitCommand = Tcg2SubmitCommand;
  tcg2_.GetActivePcrBanks = Tcg2GetActivePcrBanks;
  tcg2_.SetActivePcrBanks = Tcg2SetActivePcrBanks;
  tcg2_.GetResultOfSetActivePcrBanks = Tcg2GetResultOfSetActivePcrBanks;
  tcg_.StatusCheck = TcgStatusCheck;
  tcg_.HashAll = TcgHashAll;
  tcg_.LogEvent = TcgLogEvent;
  tcg_.PassThroughToTpm = TcgPassThroughToTpm;
  tcg_.HashLogExtendEvent = TcgHashLogExtendEvent;
}

Tpm::~Tpm() { gTpm = nullptr; }

Tpm *Tpm::Current() { return gTpm; }

bool Tpm::Extend(uint32_t pcr, uint32_t eventType, const std::array<uint8_t, 32> &sha256,
                 const std::array<uint8_t, 20> &sha1, std::vector<uint8_t> data) {
  if (pcr >= kPcrCount) return false;
  ExtendBank(sha256_[pcr], sha256.data(), SHA256);
  ExtendBank(sha1_[pcr], sha1.data(), SHA1);
  log_.push_back(TpmLogRecord{pcr, eventType, sha256, sha1, std::move(data)});
  return true;
}

bool Tpm::Measure(uint32_t pcr, uint32_t eventType, std::span<const uint8_t> hashed, std::vector<uint8_t> data) {
  return Extend(pcr, eventType, Sha256Of(hashed), Sha1Of(hashed), std::move(data));
}

bool Tpm::MeasureDigests(uint32_t pcr, uint32_t eventType, const std::array<uint8_t, 32> &sha256,
                         const std::array<uint8_t, 20> &sha1, std::vector<uint8_t> data) {
  return Extend(pcr, eventType, sha256, sha1, std::move(data));
}

bool Tpm::ReplaceData(size_t record, std::vector<uint8_t> data) {
  if (record >= log_.size()) return false;
  log_[record].data = std::move(data);
  return true;
}

void Tpm::InstallTcg2() {
  EFI_HANDLE handle = nullptr;
  emu_.InstallProtocolInterface(&handle, &kTcg2Guid, EFI_NATIVE_INTERFACE, &tcg2_);
}

void Tpm::InstallTcg() {
  EFI_HANDLE handle = nullptr;
  emu_.InstallProtocolInterface(&handle, &kTcgGuid, EFI_NATIVE_INTERFACE, &tcg_);
}

std::array<uint8_t, 32> Tpm::Sha256Pcr(uint32_t index) const {
  auto it = sha256_.find(index);
  return it == sha256_.end() ? std::array<uint8_t, 32>{} : it->second;
}

std::array<uint8_t, 20> Tpm::Sha1Pcr(uint32_t index) const {
  auto it = sha1_.find(index);
  return it == sha1_.end() ? std::array<uint8_t, 20>{} : it->second;
}

std::array<uint8_t, 32> Tpm::ExpectedSha256Pcr(const std::vector<std::vector<uint8_t>> &measured) {
  std::array<uint8_t, 32> pcr{};
  for (const auto &data : measured) {
    uint8_t buffer[64];
    std::memcpy(buffer, pcr.data(), 32);
    SHA256(data.data(), data.size(), buffer + 32);
    SHA256(buffer, 64, pcr.data());
  }
  return pcr;
}

std::array<uint8_t, 20> Tpm::ExpectedSha1Pcr(const std::vector<std::vector<uint8_t>> &measured) {
  std::array<uint8_t, 20> pcr{};
  for (const auto &data : measured) {
    uint8_t buffer[40];
    std::memcpy(buffer, pcr.data(), 20);
    SHA1(data.data(), data.size(), buffer + 20);
    SHA1(buffer, 40, pcr.data());
  }
  return pcr;
}

EFI_STATUS EFIAPI Tpm::Tcg2HashLogExtendEvent(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                              UINT64 DataToHashLen, EFI_TCG2_EVENT *Event) {
  Tpm *t = gTpm;
  if (!t || This != &t->tcg2_) return EFI_INVALID_PARAMETER;
  ++t->tcg2Calls_;
  if (!Event || (DataToHashLen != 0 && DataToHash == 0)) return EFI_INVALID_PARAMETER;
  const uint32_t headerEnd = sizeof(UINT32) + sizeof(EFI_TCG2_EVENT_HEADER);
  if (Event->Size < headerEnd || Event->Header.HeaderSize != sizeof(EFI_TCG2_EVENT_HEADER) ||
      Event->Header.HeaderVersion != EFI_TCG2_EVENT_HEADER_VERSION || Event->Header.PCRIndex >= kPcrCount) {
    t->emu_.Trace().Add("tpm", "TCG2 HashLogExtendEvent refused: bad event header");
    return EFI_INVALID_PARAMETER;
  }
  if (t->tcg2Refusal_ != EFI_SUCCESS) {
    t->emu_.Trace().Add("tpm", "TCG2 HashLogExtendEvent refused: " + StatusName(t->tcg2Refusal_));
    return t->tcg2Refusal_;
  }
  TpmEvent e;
  e.protocol = "TCG2";
  e.pcr = Event->Header.PCRIndex;
  e.eventType = Event->Header.EventType;
  const auto *raw = reinterpret_cast<const uint8_t *>(Event);
  e.event.assign(raw, raw + Event->Size);
  e.data.assign(raw + headerEnd, raw + Event->Size);
  const auto *hashed = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(DataToHash));
  e.hashed.assign(hashed, hashed + DataToHashLen);
  const std::array<uint8_t, 32> sha256 = Sha256Of(e.hashed);
  e.digest.assign(sha256.begin(), sha256.end());
  (void)Flags;
  t->Extend(e.pcr, e.eventType, sha256, Sha1Of(e.hashed), e.data);
  char text[64];
  std::snprintf(text, sizeof text, "TCG2 PCR %u type 0x%08X ", e.pcr, e.eventType);
  t->emu_.Trace().Add("tpm", text + ("\"" + Printable(e.data) + "\" sha256 " + Hex(e.digest.data(), 32)));
  t->events_.push_back(std::move(e));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Tpm::TcgHashLogExtendEvent(EFI_TCG_PROTOCOL *This, EFI_PHYSICAL_ADDRESS HashData, UINT64 HashDataLen,
                                             TCG_ALGORITHM_ID AlgorithmId, TCG_PCR_EVENT *Log, UINT32 *EventNumber,
                                             EFI_PHYSICAL_ADDRESS *EventLogLastEntry) {
  Tpm *t = gTpm;
  if (!t || This != &t->tcg_) return EFI_INVALID_PARAMETER;
  ++t->tcgCalls_;
  if (!Log || !EventNumber || !EventLogLastEntry || (HashDataLen != 0 && HashData == 0) || AlgorithmId != TPM_ALG_SHA ||
      Log->PCRIndex >= kPcrCount) {
    t->emu_.Trace().Add("tpm", "TCG HashLogExtendEvent refused: bad arguments");
    return EFI_INVALID_PARAMETER;
  }
  if (t->tcgRefusal_ != EFI_SUCCESS) {
    t->emu_.Trace().Add("tpm", "TCG HashLogExtendEvent refused: " + StatusName(t->tcgRefusal_));
    return t->tcgRefusal_;
  }
  TpmEvent e;
  e.protocol = "TCG";
  e.pcr = Log->PCRIndex;
  e.eventType = Log->EventType;
  const auto *hashed = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(HashData));
  e.hashed.assign(hashed, hashed + HashDataLen);
  const std::array<uint8_t, 20> sha1 = Sha1Of(e.hashed);
  e.digest.assign(sha1.begin(), sha1.end());
  std::memcpy(Log->Digest.digest, sha1.data(), sha1.size());
  const auto *raw = reinterpret_cast<const uint8_t *>(Log);
  e.event.assign(raw, raw + sizeof(TCG_PCR_EVENT_HDR) + Log->EventSize);
  e.data.assign(raw + sizeof(TCG_PCR_EVENT_HDR), raw + sizeof(TCG_PCR_EVENT_HDR) + Log->EventSize);
  t->Extend(e.pcr, e.eventType, Sha256Of(e.hashed), sha1, e.data);
  *EventNumber = UINT32(t->events_.size());
  *EventLogLastEntry = 0;
  char text[64];
  std::snprintf(text, sizeof text, "TCG PCR %u type 0x%08X ", e.pcr, e.eventType);
  t->emu_.Trace().Add("tpm", text + ("\"" + Printable(e.data) + "\" sha1 " + Hex(e.digest.data(), 20)));
  t->events_.push_back(std::move(e));
  return EFI_SUCCESS;
}

}  // namespace emu

#include "emulator/components/tpm/Tpm.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "emulator/components/signature-services/ImageDigest.h"
#include "emulator/components/tpm/Tpm2Device.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/Trap.h"

namespace emu {
namespace {

Tpm *gTpm = nullptr;
constexpr EFI_GUID kTcg2Guid = EFI_TCG2_PROTOCOL_GUID;
constexpr EFI_GUID kTcgGuid = EFI_TCG_PROTOCOL_GUID;

// Valid PCR indexes are 0 to 23.
constexpr uint32_t kPcrCount = 24;

std::array<uint8_t, 20> Sha1Of(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 20> digest;
  SHA1(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string Hex(const uint8_t *bytes, size_t size) {
  std::string out;
  // Two hex digits and the terminating NUL.
  char b[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    out += b;
  }
  return out;
}

std::string Printable(const std::vector<uint8_t> &data) {
  std::string text;
  // One character per byte, with a dot for anything outside printable ASCII, so control bytes
  // cannot break up a trace line.
  for (uint8_t c : data) text += (c >= 0x20 && c < 0x7F) ? char(c) : '.';
  return text;
}

// Members the model does not offer answer EFI_UNSUPPORTED (and say so in the trace), as a
// firmware's protocol does for what it lacks; a NULL member would crash the caller instead.
EFI_STATUS Unsupported(const char *member) {
  if (Emulator *emu = Emulator::Current()) emu->Trace().Add("tpm", std::string(member) + " unsupported");
  return EFI_UNSUPPORTED;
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

// The log's room in emulated memory; an event that does not fit is extended but not logged there.
constexpr UINTN kLogAreaPages = 16;
// The capability structure of protocol version 1.0 ends before NumberOfPCRBanks.
constexpr UINT8 kCapability10Size = __builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPCRBanks);
constexpr UINT64 kKnownFlags = EFI_TCG2_EXTEND_ONLY | PE_COFF_IMAGE;
constexpr size_t kCommandHeader = 10;

// A caller's block that must lie in the platform's memory (empty: it does).
std::string Refused(const char *what, UINT64 address, UINT64 size) {
  return trap::RefusedInterface(what, reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), size);
}
std::string Refused(const char *what, const void *block, UINT64 size) { return trap::RefusedInterface(what, block, size); }

uint32_t BankBits(const std::vector<uint16_t> &algs) {
  uint32_t bits = 0;
  for (uint16_t alg : algs)
    if (const TpmBank *b = FindTpmBank(alg)) bits |= b->bit;
  return bits;
}

}  // namespace

// The TCG2 members other than HashLogExtendEvent, friends of the model.
struct TpmProtocol {
  static Tpm *Of(EFI_TCG2_PROTOCOL *This) { return gTpm && This == &gTpm->tcg2_ ? gTpm : nullptr; }

  static EFI_STATUS EFIAPI GetCapability(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *Capability) {
    Tpm *t = Of(This);
    if (!t || !Capability || !Refused("the capability structure", Capability, 1).empty()) return EFI_INVALID_PARAMETER;
    const UINT8 asked = Capability->Size;
    if (asked < kCapability10Size) {
      Capability->Size = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY);
      t->emu_.Trace().Add("tpm", "TCG2 GetCapability: Size " + std::to_string(asked) + " too small");
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!Refused("the capability structure", Capability, std::min<UINT8>(asked, sizeof *Capability)).empty())
      return EFI_INVALID_PARAMETER;
    Tpm2Device &d = *t->device_;
    EFI_TCG2_BOOT_SERVICE_CAPABILITY c{};
    c.Size = sizeof c;
    c.StructureVersion = {1, 1};
    c.ProtocolVersion = {1, 1};
    c.HashAlgorithmBitmap = BankBits(d.ImplementedBanks());
    c.SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    c.TPMPresentFlag = TRUE;
    c.MaxCommandSize = static_cast<UINT16>(std::min<uint32_t>(d.MaxCommandSize(), 0xFFFF));
    c.MaxResponseSize = static_cast<UINT16>(std::min<uint32_t>(d.MaxResponseSize(), 0xFFFF));
    c.ManufacturerID = d.ManufacturerId();
    c.NumberOfPCRBanks = static_cast<UINT32>(__builtin_popcount(c.HashAlgorithmBitmap));
    c.ActivePcrBanks = BankBits(t->banks_);
    if (asked < sizeof c) {
      // A caller of the older structure gets that structure, of its size and version.
      c.Size = kCapability10Size;
      c.StructureVersion = {1, 0};
      std::memcpy(Capability, &c, kCapability10Size);
    } else {
      *Capability = c;
    }
    t->emu_.Trace().Add("tpm", "TCG2 GetCapability: structure " + std::to_string(c.Size) + " bytes");
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT Format,
                                       EFI_PHYSICAL_ADDRESS *Location, EFI_PHYSICAL_ADDRESS *LastEntry,
                                       BOOLEAN *Truncated) {
    Tpm *t = Of(This);
    if (!t || !Location || !LastEntry || !Truncated) return EFI_INVALID_PARAMETER;
    // Only the crypto-agile log is kept: a format not in SupportedEventLogs is a wrong parameter.
    if (Format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
      t->emu_.Trace().Add("tpm", "TCG2 GetEventLog refused: format " + std::to_string(Format) + " is not kept");
      return EFI_INVALID_PARAMETER;
    }
    if (!Refused("the event log answer", Location, sizeof *Location).empty() ||
        !Refused("the event log answer", LastEntry, sizeof *LastEntry).empty() ||
        !Refused("the event log answer", Truncated, sizeof *Truncated).empty())
      return EFI_INVALID_PARAMETER;
    if (t->logArea_ == 0) {
      EFI_PHYSICAL_ADDRESS area = 0;
      if (t->emu_.AllocatePages(AllocateAnyPages, EfiBootServicesData, kLogAreaPages, &area) != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;
      t->logArea_ = area;
      t->WriteLogArea();
    }
    *Location = t->logArea_;
    *LastEntry = t->logLast_;
    *Truncated = t->logTruncated_ ? TRUE : FALSE;
    t->emu_.Trace().Add("tpm", "TCG2 GetEventLog: " + std::to_string(t->log_.size()) + " events" +
                                   (t->logTruncated_ ? " (truncated)" : ""));
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SubmitCommand(EFI_TCG2_PROTOCOL *This, UINT32 InputSize, UINT8 *Input, UINT32 OutputSize,
                                         UINT8 *Output) {
    Tpm *t = Of(This);
    if (!t || !Input || !Output) return EFI_INVALID_PARAMETER;
    Tpm2Device &d = *t->device_;
    if (InputSize < kCommandHeader || InputSize > d.MaxCommandSize()) {
      t->emu_.Trace().Add("tpm", "TCG2 SubmitCommand refused: " + std::to_string(InputSize) +
                                     " bytes is no command (" + std::to_string(kCommandHeader) + " to " +
                                     std::to_string(d.MaxCommandSize()) + ")");
      return EFI_INVALID_PARAMETER;
    }
    if (!Refused("the command block", Input, InputSize).empty() || !Refused("the response block", Output, OutputSize).empty())
      return EFI_INVALID_PARAMETER;
    const uint32_t code = uint32_t(Input[6]) << 24 | uint32_t(Input[7]) << 16 | uint32_t(Input[8]) << 8 | Input[9];
    const std::vector<uint8_t> response = d.Execute({Input, InputSize});
    char text[128];
    if (response.size() < kCommandHeader) {
      std::snprintf(text, sizeof text, "TCG2 SubmitCommand 0x%03X: the TPM gave no response", code);
      t->emu_.Trace().Add("tpm", text);
      return EFI_DEVICE_ERROR;
    }
    const uint32_t rc = uint32_t(response[6]) << 24 | uint32_t(response[7]) << 16 | uint32_t(response[8]) << 8 | response[9];
    std::snprintf(text, sizeof text, "TCG2 SubmitCommand 0x%03X (%u bytes) -> response code 0x%X (%zu bytes)", code,
                  InputSize, rc, response.size());
    if (response.size() > OutputSize) {
      t->emu_.Trace().Add("tpm", std::string(text) + ": the output block of " + std::to_string(OutputSize) +
                                     " bytes is too small");
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Output, response.data(), response.size());
    t->emu_.Trace().Add("tpm", text);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetActivePcrBanks(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks) {
    Tpm *t = Of(This);
    if (!t || !ActivePcrBanks || !Refused("the active banks answer", ActivePcrBanks, sizeof *ActivePcrBanks).empty())
      return EFI_INVALID_PARAMETER;
    *ActivePcrBanks = BankBits(t->banks_);
    return EFI_SUCCESS;
  }

  // The banks are the platform's (its file says which): a request to change them is not taken.
  static EFI_STATUS EFIAPI SetActivePcrBanks(EFI_TCG2_PROTOCOL *, UINT32) { return Unsupported("TCG2 SetActivePcrBanks"); }

  // No request was ever taken, so there is no outcome of one to report.
  static EFI_STATUS EFIAPI GetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL *This, UINT32 *OperationPresent,
                                                        UINT32 *Response) {
    Tpm *t = Of(This);
    if (!t || !OperationPresent || !Response ||
        !Refused("the set-banks answer", OperationPresent, sizeof *OperationPresent).empty() ||
        !Refused("the set-banks answer", Response, sizeof *Response).empty())
      return EFI_INVALID_PARAMETER;
    *OperationPresent = 0;
    *Response = 0;
    return EFI_SUCCESS;
  }
};


std::vector<uint16_t> TpmConfig::DefaultBanks() { return {TPM_ALG_SHA256, TPM_ALG_SHA1}; }

Tpm::Tpm(Emulator &emu, std::unique_ptr<Tpm2Device> device, std::vector<uint16_t> banks)
    : emu_(emu), device_(std::move(device)), banks_(std::move(banks)) {
  gTpm = this;
  tcg2_.GetCapability = TpmProtocol::GetCapability;
  tcg2_.GetEventLog = TpmProtocol::GetEventLog;
  tcg2_.HashLogExtendEvent = Tcg2HashLogExtendEvent;
  tcg2_.SubmitCommand = TpmProtocol::SubmitCommand;
  tcg2_.GetActivePcrBanks = TpmProtocol::GetActivePcrBanks;
  tcg2_.SetActivePcrBanks = TpmProtocol::SetActivePcrBanks;
  tcg2_.GetResultOfSetActivePcrBanks = TpmProtocol::GetResultOfSetActivePcrBanks;
  tcg_.StatusCheck = TcgStatusCheck;
  tcg_.HashAll = TcgHashAll;
  tcg_.LogEvent = TcgLogEvent;
  tcg_.PassThroughToTpm = TcgPassThroughToTpm;
  tcg_.HashLogExtendEvent = TcgHashLogExtendEvent;
}

namespace {
std::unique_ptr<Tpm2Device> DefaultDevice() {
  if (gTpm) throw std::logic_error("one TPM model at a time");
  std::string problem;
  std::unique_ptr<Tpm2Device> device = Tpm2Device::PowerOn(std::filesystem::path(), TpmConfig::DefaultBanks(), &problem);
  if (!device) throw std::runtime_error("the TPM does not start: " + problem);
  return device;
}
}  // namespace

Tpm::Tpm(Emulator &emu) : Tpm(emu, DefaultDevice(), TpmConfig::DefaultBanks()) {}

std::unique_ptr<Tpm> Tpm::Start(Emulator &emu, const TpmConfig &config, std::string *problem) {
  if (gTpm) {
    *problem = "one TPM model at a time";
    return nullptr;
  }
  std::unique_ptr<Tpm2Device> device;
  if (config.swtpm) {
    std::unique_ptr<Tpm2Backend> backend = ConnectSwtpm(*config.swtpm, problem);
    if (backend) device = Tpm2Device::PowerOn(std::move(backend), config.banks, problem);
  } else {
    device = Tpm2Device::PowerOn(config.stateDir, config.banks, problem);
  }
  if (!device) return nullptr;
  std::string banks;
  for (uint16_t alg : config.banks) banks += std::string(banks.empty() ? "" : ", ") + FindTpmBank(alg)->name;
  const bool manufactured = device->Manufactured(), reallocated = device->Reallocated();
  const std::string what = config.swtpm           ? device->Where()
                           : !manufactured        ? "state restored from " + config.stateDir.string()
                                                  : "manufactured a new TPM, its state " + device->Where();
  emu.Trace().Add("tpm", "TPM 2.0 powered on: " + what + (reallocated ? ", PCR banks allocated: " : ", PCR banks: ") +
                             banks + "; TPM2_Startup(CLEAR)");
  return std::unique_ptr<Tpm>(new Tpm(emu, std::move(device), config.banks));
}

// The protocols go with the TPM behind them (while their platform is still there).
Tpm::~Tpm() {
  if (Emulator::Current() == &emu_) {
    if (tcg2Handle_) (void)emu_.UninstallProtocolInterface(tcg2Handle_, &kTcg2Guid, &tcg2_);
    if (tcgHandle_) (void)emu_.UninstallProtocolInterface(tcgHandle_, &kTcgGuid, &tcg_);
    if (logArea_ != 0) (void)emu_.FreePages(logArea_, kLogAreaPages);
  }
  gTpm = nullptr;
}

Tpm *Tpm::Current() { return gTpm; }

std::vector<uint8_t> Tpm::Pcr(uint16_t alg, uint32_t index) const {
  if (std::find(banks_.begin(), banks_.end(), alg) == banks_.end()) return {};
  return device_->ReadPcr(alg, index);
}

std::vector<std::pair<std::string, std::vector<std::string>>> Tpm::PcrTable() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> table;
  for (uint16_t alg : banks_) {
    std::vector<std::string> values;
    for (uint32_t index = 0; index < kPcrCount; ++index) {
      const std::vector<uint8_t> value = Pcr(alg, index);
      values.push_back(Hex(value.data(), value.size()));
    }
    table.emplace_back(FindTpmBank(alg)->name, std::move(values));
  }
  return table;
}

bool Tpm::Extend(uint32_t pcr, uint32_t eventType, const TpmDigests &digests, std::vector<uint8_t> data,
                 bool extendOnly) {
  // Only PCRs: the TPM would take other handles (TPM_RH_NULL) and extend nothing.
  if (pcr >= kPcrCount || digests.size() != banks_.size()) return false;
  if (device_->Extend(pcr, digests) != kTpmRcSuccess) {
    emu_.Trace().Add("tpm", "TPM2_PCR_Extend of PCR " + std::to_string(pcr) + " refused by the TPM");
    return false;
  }
  if (extendOnly) return true;
  TpmLogRecord record{pcr, eventType, {}, {}, std::move(data), digests};
  for (const auto &[alg, digest] : digests) {
    if (alg == TPM_ALG_SHA256 && digest.size() == record.sha256.size())
      std::memcpy(record.sha256.data(), digest.data(), digest.size());
    if (alg == TPM_ALG_SHA1 && digest.size() == record.sha1.size())
      std::memcpy(record.sha1.data(), digest.data(), digest.size());
  }
  log_.push_back(std::move(record));
  WriteLogArea();
  return true;
}

namespace {
// The bytes hashed with each active bank's algorithm, in the order of the banks.
TpmDigests DigestsOf(const std::vector<uint16_t> &banks, std::span<const uint8_t> bytes) {
  TpmDigests digests;
  for (uint16_t alg : banks) digests.emplace_back(alg, TpmDigest(*FindTpmBank(alg), bytes));
  return digests;
}
}  // namespace

bool Tpm::Measure(uint32_t pcr, uint32_t eventType, std::span<const uint8_t> hashed, std::vector<uint8_t> data) {
  return Extend(pcr, eventType, DigestsOf(banks_, hashed), std::move(data));
}

bool Tpm::MeasureDigests(uint32_t pcr, uint32_t eventType, const std::array<uint8_t, 32> &sha256,
                         const std::array<uint8_t, 20> &sha1, std::vector<uint8_t> data) {
  TpmDigests digests;
  for (uint16_t alg : banks_) {
    if (alg == TPM_ALG_SHA256) digests.emplace_back(alg, std::vector<uint8_t>(sha256.begin(), sha256.end()));
    else if (alg == TPM_ALG_SHA1) digests.emplace_back(alg, std::vector<uint8_t>(sha1.begin(), sha1.end()));
    else return false;
  }
  return Extend(pcr, eventType, digests, std::move(data));
}

bool Tpm::MeasureDigests(uint32_t pcr, uint32_t eventType, const TpmDigests &digests, std::vector<uint8_t> data) {
  TpmDigests ordered;
  for (uint16_t alg : banks_) {
    const auto it = std::find_if(digests.begin(), digests.end(), [&](const auto &d) { return d.first == alg; });
    if (it == digests.end() || it->second.size() != FindTpmBank(alg)->size) return false;
    ordered.push_back(*it);
  }
  return Extend(pcr, eventType, ordered, std::move(data));
}

bool Tpm::ReplaceData(size_t record, std::vector<uint8_t> data) {
  if (record >= log_.size()) return false;
  log_[record].data = std::move(data);
  WriteLogArea();
  return true;
}

// The log as it lies in emulated memory: every record that fits the area, the last entry the
// start of the last record written, truncated when one did not fit.
void Tpm::WriteLogArea() {
  if (logArea_ == 0) return;
  std::vector<size_t> starts;
  const std::vector<uint8_t> bytes = CryptoAgileLog(log_, banks_, &starts);
  const size_t room = kLogAreaPages * EFI_PAGE_SIZE;
  size_t fit = 0;  // records that fit, the Spec ID event first
  while (fit < starts.size() && (fit + 1 < starts.size() ? starts[fit + 1] : bytes.size()) <= room) ++fit;
  const size_t end = fit < starts.size() ? starts[fit] : bytes.size();
  auto *area = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(logArea_));
  std::memset(area, 0, room);
  std::memcpy(area, bytes.data(), std::min(end, room));
  logLast_ = fit == 0 ? 0 : logArea_ + starts[fit - 1];
  logTruncated_ = fit < starts.size();
}

void Tpm::InstallTcg2() { emu_.InstallProtocolInterface(&tcg2Handle_, &kTcg2Guid, EFI_NATIVE_INTERFACE, &tcg2_); }

void Tpm::InstallTcg() { emu_.InstallProtocolInterface(&tcgHandle_, &kTcgGuid, EFI_NATIVE_INTERFACE, &tcg_); }

std::array<uint8_t, 32> Tpm::Sha256Pcr(uint32_t index) const {
  std::array<uint8_t, 32> value{};
  const std::vector<uint8_t> read = Pcr(TPM_ALG_SHA256, index);
  if (read.size() == value.size()) std::memcpy(value.data(), read.data(), read.size());
  return value;
}

std::array<uint8_t, 20> Tpm::Sha1Pcr(uint32_t index) const {
  std::array<uint8_t, 20> value{};
  const std::vector<uint8_t> read = Pcr(TPM_ALG_SHA1, index);
  if (read.size() == value.size()) std::memcpy(value.data(), read.data(), read.size());
  return value;
}

// Replays the measurements from a zeroed PCR without touching the model's state, so the result can
// be compared with Sha256Pcr. The order of the list matters, and an empty list gives zeros. For a
// single item d the result is SHA256(32 zero bytes followed by SHA256(d)).
std::array<uint8_t, 32> Tpm::ExpectedSha256Pcr(const std::vector<std::vector<uint8_t>> &measured) {
  std::array<uint8_t, 32> pcr{};
  for (const auto &data : measured) {
    uint8_t buffer[64];
    std::memcpy(buffer, pcr.data(), 32);
    // The digest goes straight into the second half of the buffer, behind the old PCR value.
    SHA256(data.data(), data.size(), buffer + 32);
    SHA256(buffer, 64, pcr.data());
  }
  return pcr;
}

// The SHA-1 counterpart, with 20-byte halves in a 40-byte buffer.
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
  if (!Refused("the event", Event, headerEnd).empty() || !Refused("the event", Event, Event->Size).empty() ||
      !Refused("the data to hash", DataToHash, DataToHashLen).empty()) {
    t->emu_.Trace().Add("tpm", "TCG2 HashLogExtendEvent refused: the event or its data lies outside the platform's memory");
    return EFI_INVALID_PARAMETER;
  }
  if ((Flags & ~kKnownFlags) != 0) {
    t->emu_.Trace().Add("tpm", "TCG2 HashLogExtendEvent refused: unknown flags");
    return EFI_INVALID_PARAMETER;
  }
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
  TpmDigests digests;
  if (Flags & PE_COFF_IMAGE) {
    // The image's Authenticode digest per bank: the headers and sections without the checksum,
    // the certificate table entry and the certificates.
    const authenticode::ImageReading reading = authenticode::ReadImage(e.hashed, false);
    if (!reading.malformed.empty()) {
      t->emu_.Trace().Add("tpm", "TCG2 HashLogExtendEvent refused: not a PE/COFF image (" + reading.malformed + ")");
      return EFI_UNSUPPORTED;
    }
    for (uint16_t alg : t->banks_)
      digests.emplace_back(alg, authenticode::AuthenticodeDigest(e.hashed, reading, FindTpmBank(alg)->evp));
  } else {
    digests = DigestsOf(t->banks_, e.hashed);
  }
  e.digest = digests.front().second;
  const bool extendOnly = (Flags & EFI_TCG2_EXTEND_ONLY) != 0;
  if (!t->Extend(e.pcr, e.eventType, digests, e.data, extendOnly)) return EFI_DEVICE_ERROR;
  char text[64];
  std::snprintf(text, sizeof text, "TCG2 PCR %u type 0x%08X ", e.pcr, e.eventType);
  t->emu_.Trace().Add("tpm", text + ("\"" + Printable(e.data) + "\" " + FindTpmBank(digests.front().first)->name + " " +
                                     Hex(e.digest.data(), e.digest.size())) +
                                 (extendOnly ? " (extended only, not logged)" : "") +
                                 (Flags & PE_COFF_IMAGE ? " (PE/COFF image)" : ""));
  t->events_.push_back(std::move(e));
  // The PCRs took the event; the log in memory had no room for it.
  if (!extendOnly && t->logArea_ != 0 && t->logTruncated_) return EFI_VOLUME_FULL;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Tpm::TcgHashLogExtendEvent(EFI_TCG_PROTOCOL *This, EFI_PHYSICAL_ADDRESS HashData, UINT64 HashDataLen,
                                             TCG_ALGORITHM_ID AlgorithmId, TCG_PCR_EVENT *Log, UINT32 *EventNumber,
                                             EFI_PHYSICAL_ADDRESS *EventLogLastEntry) {
  Tpm *t = gTpm;
  if (!t || This != &t->tcg_) return EFI_INVALID_PARAMETER;
  ++t->tcgCalls_;
  if (!Log || !EventNumber || !EventLogLastEntry || (HashDataLen != 0 && HashData == 0) || AlgorithmId != TPM_ALG_SHA ||
      !Refused("the event", Log, sizeof(TCG_PCR_EVENT_HDR)).empty() ||
      !Refused("the event", Log, sizeof(TCG_PCR_EVENT_HDR) + UINT64(Log->EventSize)).empty() ||
      !Refused("the data to hash", HashData, HashDataLen).empty() || Log->PCRIndex >= kPcrCount) {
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
  if (!t->Extend(e.pcr, e.eventType, DigestsOf(t->banks_, e.hashed), e.data)) return EFI_DEVICE_ERROR;
  *EventNumber = UINT32(t->events_.size());
  *EventLogLastEntry = 0;
  char text[64];
  std::snprintf(text, sizeof text, "TCG PCR %u type 0x%08X ", e.pcr, e.eventType);
  t->emu_.Trace().Add("tpm", text + ("\"" + Printable(e.data) + "\" sha1 " + Hex(e.digest.data(), 20)));
  t->events_.push_back(std::move(e));
  return EFI_SUCCESS;
}

}  // namespace emu

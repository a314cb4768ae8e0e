// EFI_TCG2_PROTOCOL and EFI_TCG_PROTOCOL of the emulated platform in front of a real TPM 2.0
// (Tpm2Device.h) with the platform's PCR banks (SHA-256 and SHA-1 unless the platform says
// otherwise): HashLogExtendEvent checks the event's header fields, hashes the data (or the PE
// image) with each bank's algorithm, extends the PCR through TPM2_PCR_Extend and logs the event;
// SubmitCommand passes a caller's command to the TPM; GetCapability, GetEventLog (the log lies in
// emulated memory) and GetActivePcrBanks answer from the TPM. Either protocol can be made to
// refuse events. Events are traced as kind "tpm". Platform components measure through Measure
// (not traced). Log() holds every measurement in order, which CryptoAgileLog() lays out as the
// TCG PC client event log (IndustryStandard/TcgEventLog.h, written by EventLog.cpp).
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Protocol/Tcg.h"
#include "Protocol/Tcg2.h"
#include "emulator/components/tpm/Tpm2Device.h"

namespace emu {

class Emulator;

struct TpmEvent {
  std::string protocol;  // "TCG2" or "TCG"
  uint32_t pcr;
  uint32_t eventType;
  std::vector<uint8_t> event;  // the whole event record as the caller passed it
  std::vector<uint8_t> data;   // the event data
  std::vector<uint8_t> hashed; // the bytes hashed
  std::vector<uint8_t> digest;
};

// One digest per bank: the TPM algorithm and the digest.
using TpmDigests = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;

// One measurement as the event log holds it.
struct TpmLogRecord {
  uint32_t pcr;
  uint32_t eventType;
  std::array<uint8_t, 32> sha256;  // that bank's digest (zero when the bank is not active)
  std::array<uint8_t, 20> sha1;    // likewise
  std::vector<uint8_t> data;  // the event data
  TpmDigests digests;         // every active bank's, in the order of the platform's banks
};

// The TPM a platform has: its banks (TPM algorithm IDs, in the order the log lists them) and
// where it keeps its NV state between boots (empty: in memory, a new TPM every boot), or the
// running swtpm it is.
struct TpmConfig {
  std::vector<uint16_t> banks = DefaultBanks();
  std::filesystem::path stateDir;
  std::optional<SwtpmAddress> swtpm;
  static std::vector<uint16_t> DefaultBanks();
};

class Tpm {
 public:
  // The default TPM (in memory, SHA-256 and SHA-1); throws when libtpms cannot start.
  explicit Tpm(Emulator &emu);
  // This TPM powered on; NULL with *problem set when its state is damaged or it cannot start.
  static std::unique_ptr<Tpm> Start(Emulator &emu, const TpmConfig &config, std::string *problem);
  ~Tpm();
  Tpm(const Tpm &) = delete;
  Tpm &operator=(const Tpm &) = delete;

  void InstallTcg2();
  void InstallTcg();
  // HashLogExtendEvent of that protocol returns `status` without measuring (EFI_SUCCESS: measures).
  void RefuseTcg2(EFI_STATUS status) { tcg2Refusal_ = status; }
  void RefuseTcg(EFI_STATUS status) { tcgRefusal_ = status; }

  // The live TPM model (NULL when none).
  static Tpm *Current();

  Tpm2Device &Device() { return *device_; }
  const std::vector<uint16_t> &Banks() const { return banks_; }
  // A PCR of one bank read back from the TPM (TPM2_PCR_Read; empty when the bank is not active).
  std::vector<uint8_t> Pcr(uint16_t alg, uint32_t index) const;
  // PCRs 0-23 of every active bank, read back from the TPM: the bank's name and each value in
  // lower-case hex, in the order of the banks.
  std::vector<std::pair<std::string, std::vector<std::string>>> PcrTable() const;
  // The event log lives in emulated memory from the first GetEventLog on (0 before).
  EFI_PHYSICAL_ADDRESS LogAddress() const { return logArea_; }

  // A platform component's measurement: both banks' digests of `hashed` extended into `pcr`
  // (0..23; a higher index is refused with false) and the record logged.
  bool Measure(uint32_t pcr, uint32_t eventType, std::span<const uint8_t> hashed, std::vector<uint8_t> data);
  // The same with the digests computed by the caller (an image's Authenticode digests).
  // (False when a bank other than SHA-256 and SHA-1 is active.)
  bool MeasureDigests(uint32_t pcr, uint32_t eventType, const std::array<uint8_t, 32> &sha256,
                      const std::array<uint8_t, 20> &sha1, std::vector<uint8_t> data);
  // The same with one digest for each active bank (false when one is missing).
  bool MeasureDigests(uint32_t pcr, uint32_t eventType, const TpmDigests &digests, std::vector<uint8_t> data);

  // The event data of record `record` of Log() rewritten, its digests kept (a component completing
  // an event it logged, such as an image's load event once the image lies in memory). False when
  // there is no such record.
  bool ReplaceData(size_t record, std::vector<uint8_t> data);

  // The events made through the two protocols (as their callers passed them).
  const std::vector<TpmEvent> &Events() const { return events_; }
  // Every measurement, protocol events and platform ones, in order.
  const std::vector<TpmLogRecord> &Log() const { return log_; }
  // Log() as a crypto-agile event log (Spec ID event naming the banks, then one TCG_PCR_EVENT2
  // per record). `starts`, when given, receives where each record starts, the Spec ID event first.
  std::vector<uint8_t> CryptoAgileLog() const { return CryptoAgileLog(log_, banks_); }
  static std::vector<uint8_t> CryptoAgileLog(std::span<const TpmLogRecord> records,
                                             std::span<const uint16_t> banks = TpmConfig::DefaultBanks(),
                                             std::vector<size_t> *starts = nullptr);
  std::array<uint8_t, 32> Sha256Pcr(uint32_t index) const;
  std::array<uint8_t, 20> Sha1Pcr(uint32_t index) const;
  unsigned Tcg2Calls() const { return tcg2Calls_; }
  unsigned TcgCalls() const { return tcgCalls_; }

  // The value a PCR that starts at zero holds after extending these measurements in order.
  static std::array<uint8_t, 32> ExpectedSha256Pcr(const std::vector<std::vector<uint8_t>> &measured);
  static std::array<uint8_t, 20> ExpectedSha1Pcr(const std::vector<std::vector<uint8_t>> &measured);

  static EFI_STATUS EFIAPI Tcg2HashLogExtendEvent(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                                  UINT64 DataToHashLen, EFI_TCG2_EVENT *EfiTcgEvent);
  static EFI_STATUS EFIAPI TcgHashLogExtendEvent(EFI_TCG_PROTOCOL *This, EFI_PHYSICAL_ADDRESS HashData,
                                                 UINT64 HashDataLen, TCG_ALGORITHM_ID AlgorithmId,
                                                 TCG_PCR_EVENT *TCGLogData, UINT32 *EventNumber,
                                                 EFI_PHYSICAL_ADDRESS *EventLogLastEntry);

 private:
  Tpm(Emulator &emu, std::unique_ptr<Tpm2Device> device, std::vector<uint16_t> banks);
  friend struct TpmProtocol;  // the protocol members (Tpm.cpp)
  void WriteLogArea();

  Emulator &emu_;
  std::unique_ptr<Tpm2Device> device_;
  std::vector<uint16_t> banks_;
  EFI_PHYSICAL_ADDRESS logArea_ = 0;
  EFI_PHYSICAL_ADDRESS logLast_ = 0;
  bool logTruncated_ = false;
  EFI_TCG2_PROTOCOL tcg2_{};
  EFI_TCG_PROTOCOL tcg_{};
  EFI_HANDLE tcg2Handle_ = nullptr, tcgHandle_ = nullptr;
  EFI_STATUS tcg2Refusal_ = EFI_SUCCESS;
  EFI_STATUS tcgRefusal_ = EFI_SUCCESS;
  // Extends every active bank (false when the TPM refuses) and, unless extendOnly, logs it.
  bool Extend(uint32_t pcr, uint32_t eventType, const TpmDigests &digests, std::vector<uint8_t> data,
              bool extendOnly = false);

  std::vector<TpmEvent> events_;
  std::vector<TpmLogRecord> log_;
  unsigned tcg2Calls_ = 0;
  unsigned tcgCalls_ = 0;
};

}  // namespace emu

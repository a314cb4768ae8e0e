// EFI_TCG2_PROTOCOL and EFI_TCG_PROTOCOL of the emulated platform, one TPM with a SHA-256 and a
// SHA-1 bank: HashLogExtendEvent checks the event's header fields, hashes the data with both
// algorithms, extends the PCR in both banks and logs the event; either protocol can be made to
// refuse. Events are traced as kind "tpm". Platform components measure through Measure (not
// traced). Log() holds every measurement in order, which CryptoAgileLog() lays out as the TCG
// PC client event log (IndustryStandard/TcgEventLog.h, written by EventLog.cpp).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "Protocol/Tcg.h"
#include "Protocol/Tcg2.h"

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

// One measurement as the event log holds it.
struct TpmLogRecord {
  uint32_t pcr;
  uint32_t eventType;
  std::array<uint8_t, 32> sha256;
  std::array<uint8_t, 20> sha1;
  std::vector<uint8_t> data;  // the event data
};

class Tpm {
 public:
  explicit Tpm(Emulator &emu);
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

  // A platform component's measurement: both banks' digests of `hashed` extended into `pcr`
  // (0..23; a higher index is refused with false) and the record logged.
  bool Measure(uint32_t pcr, uint32_t eventType, std::span<const uint8_t> hashed, std::vector<uint8_t> data);
  // The same with the digests computed by the caller (an image's Authenticode digests).
  bool MeasureDigests(uint32_t pcr, uint32_t eventType, const std::array<uint8_t, 32> &sha256,
                      const std::array<uint8_t, 20> &sha1, std::vector<uint8_t> data);

  // The event data of record `record` of Log() rewritten, its digests kept (a component completing
  // an event it logged, such as an image's load event once the image lies in memory). False when
  // there is no such record.
  bool ReplaceData(size_t record, std::vector<uint8_t> data);

  // The events made through the two protocols (as their callers passed them).
  const std::vector<TpmEvent> &Events() const { return events_; }
  // Every measurement, protocol events and platform ones, in order.
  const std::vector<TpmLogRecord> &Log() const { return log_; }
  // Log() as a crypto-agile event log (Spec ID event, then one TCG_PCR_EVENT2 per record).
  std::vector<uint8_t> CryptoAgileLog() const { return CryptoAgileLog(log_); }
  static std::vector<uint8_t> CryptoAgileLog(std::span<const TpmLogRecord> records);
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
  Emulator &emu_;
  EFI_TCG2_PROTOCOL tcg2_{};
  EFI_TCG_PROTOCOL tcg_{};
  EFI_STATUS tcg2Refusal_ = EFI_SUCCESS;
  EFI_STATUS tcgRefusal_ = EFI_SUCCESS;
  bool Extend(uint32_t pcr, uint32_t eventType, const std::array<uint8_t, 32> &sha256,
              const std::array<uint8_t, 20> &sha1, std::vector<uint8_t> data);

  std::vector<TpmEvent> events_;
  std::vector<TpmLogRecord> log_;
  std::map<uint32_t, std::array<uint8_t, 32>> sha256_;
  std::map<uint32_t, std::array<uint8_t, 20>> sha1_;
  unsigned tcg2Calls_ = 0;
  unsigned tcgCalls_ = 0;
};

}  // namespace emu

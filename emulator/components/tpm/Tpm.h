// EFI_TCG2_PROTOCOL and EFI_TCG_PROTOCOL of the emulated platform: HashLogExtendEvent checks the
// event's header fields, hashes the data, extends the PCR (SHA-256 bank for TCG2, SHA-1 for TCG)
// and logs the event; either can be made to refuse. Events are traced as kind "tpm".
#pragma once
#include <array>
#include <cstdint>
#include <map>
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

  const std::vector<TpmEvent> &Events() const { return events_; }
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
  std::vector<TpmEvent> events_;
  std::map<uint32_t, std::array<uint8_t, 32>> sha256_;
  std::map<uint32_t, std::array<uint8_t, 20>> sha1_;
  unsigned tcg2Calls_ = 0;
  unsigned tcgCalls_ = 0;
};

}  // namespace emu

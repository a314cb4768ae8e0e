// The TPM's measurements as a crypto-agile TCG PC client event log: the Spec ID event in the SHA-1
// record layout (PCR 0, EV_NO_ACTION, zero digest) naming the platform's banks, then one
// TCG_PCR_EVENT2 per measurement with a digest of every bank in that order, in the order they
// were extended.
#include <cstring>

#include "IndustryStandard/TcgEventLog.h"
#include "emulator/components/tpm/Tpm.h"
#include "emulator/components/tpm/Tpm2Device.h"

namespace emu {
namespace {

template <typename T>
void Append(std::vector<uint8_t> &out, const T &value) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// TCG_PCR_EVENT2 up to its digests: TPMT_HA records (algorithm, digest) and the event size follow.
struct TCG_PCR_EVENT2_HEAD {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  UINT32 DigestCount;
} PACKED;
static_assert(sizeof(TCG_PCR_EVENT2_HEAD) == 12);
static_assert(__builtin_offsetof(TCG_PCR_EVENT2_HEAD, DigestCount) == 8);

std::vector<uint8_t> SpecIdEvent(std::span<const uint16_t> banks) {
  TCG_EfiSpecIDEventStruct head{};
  static_assert(sizeof(TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03) == sizeof(head.signature));
  std::memcpy(head.signature, TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03, sizeof(head.signature));
  head.platformClass = TCG_PLATFORM_TYPE_CLIENT;
  head.specVersionMinor = TCG_EFI_SPEC_ID_EVENT_MINOR_VERSION;
  head.specVersionMajor = TCG_EFI_SPEC_ID_EVENT_MAJOR_VERSION;
  head.specErrata = TCG_EFI_SPEC_ID_EVENT_ERRATA;
  head.uintnSize = TCG_EFI_SPEC_ID_EVENT_UINTN_SIZE_64;
  head.numberOfAlgorithms = static_cast<UINT32>(banks.size());
  std::vector<uint8_t> data;
  Append(data, head);
  for (uint16_t alg : banks)
    Append(data, TCG_EfiSpecIdEventAlgorithmSize{alg, static_cast<UINT16>(FindTpmBank(alg)->size)});
  data.push_back(0);  // vendorInfoSize
  return data;
}

}  // namespace

std::vector<uint8_t> Tpm::CryptoAgileLog(std::span<const TpmLogRecord> records, std::span<const uint16_t> banks,
                                         std::vector<size_t> *starts) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> specId = SpecIdEvent(banks);
  TCG_PCR_EVENT_HDR first{};
  first.PCRIndex = 0;
  first.EventType = EV_NO_ACTION;
  first.EventSize = static_cast<UINT32>(specId.size());
  if (starts) starts->push_back(out.size());
  Append(out, first);
  out.insert(out.end(), specId.begin(), specId.end());

  for (const TpmLogRecord &r : records) {
    if (starts) starts->push_back(out.size());
    Append(out, TCG_PCR_EVENT2_HEAD{r.pcr, r.eventType, static_cast<UINT32>(banks.size())});
    for (uint16_t alg : banks) {
      Append(out, alg);
      std::vector<uint8_t> digest(FindTpmBank(alg)->size);
      for (const auto &[a, d] : r.digests)
        if (a == alg && d.size() == digest.size()) digest = d;
      out.insert(out.end(), digest.begin(), digest.end());
    }
    Append(out, static_cast<UINT32>(r.data.size()));
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return out;
}

}  // namespace emu

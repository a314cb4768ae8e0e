// The TPM's measurements as a crypto-agile TCG PC client event log: the Spec ID event in the SHA-1
// record layout (PCR 0, EV_NO_ACTION, zero digest) naming the SHA-256 and SHA-1 banks, then one
// TCG_PCR_EVENT2 per measurement with both digests, in the order they were extended.
#include <cstring>

#include "IndustryStandard/TcgEventLog.h"
#include "emulator/components/tpm/Tpm.h"

namespace emu {
namespace {

template <typename T>
void Append(std::vector<uint8_t> &out, const T &value) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

constexpr TCG_EfiSpecIdEventAlgorithmSize kBanks[] = {
    {TPM_ALG_SHA256, SHA256_DIGEST_SIZE},
    {TPM_ALG_SHA1, SHA1_DIGEST_SIZE},
};

std::vector<uint8_t> SpecIdEvent() {
  TCG_EfiSpecIDEventStruct head{};
  static_assert(sizeof(TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03) == sizeof(head.signature));
  std::memcpy(head.signature, TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03, sizeof(head.signature));
  head.platformClass = TCG_PLATFORM_TYPE_CLIENT;
  head.specVersionMinor = TCG_EFI_SPEC_ID_EVENT_MINOR_VERSION;
  head.specVersionMajor = TCG_EFI_SPEC_ID_EVENT_MAJOR_VERSION;
  head.specErrata = TCG_EFI_SPEC_ID_EVENT_ERRATA;
  head.uintnSize = TCG_EFI_SPEC_ID_EVENT_UINTN_SIZE_64;
  head.numberOfAlgorithms = sizeof(kBanks) / sizeof(kBanks[0]);
  std::vector<uint8_t> data;
  Append(data, head);
  for (const auto &bank : kBanks) Append(data, bank);
  data.push_back(0);  // vendorInfoSize
  return data;
}

}  // namespace

std::vector<uint8_t> Tpm::CryptoAgileLog(std::span<const TpmLogRecord> records) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> specId = SpecIdEvent();
  TCG_PCR_EVENT_HDR first{};
  first.PCRIndex = 0;
  first.EventType = EV_NO_ACTION;
  first.EventSize = static_cast<UINT32>(specId.size());
  Append(out, first);
  out.insert(out.end(), specId.begin(), specId.end());

  for (const TpmLogRecord &r : records) {
    TCG_PCR_EVENT2_SHA256_SHA1_HDR head{};
    head.PCRIndex = r.pcr;
    head.EventType = r.eventType;
    head.DigestCount = sizeof(kBanks) / sizeof(kBanks[0]);
    head.Sha256.hashAlg = TPM_ALG_SHA256;
    std::memcpy(head.Sha256.digest, r.sha256.data(), r.sha256.size());
    head.Sha1.hashAlg = TPM_ALG_SHA1;
    std::memcpy(head.Sha1.digest, r.sha1.data(), r.sha1.size());
    head.EventSize = static_cast<UINT32>(r.data.size());
    Append(out, head);
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return out;
}

}  // namespace emu

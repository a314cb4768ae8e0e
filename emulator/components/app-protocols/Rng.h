// Random numbers for applications: EFI_RNG_PROTOCOL on a handle of its own, deterministic so that
// a run repeats. Two algorithms are offered:
// - EFI_RNG_ALGORITHM_SP800_90_CTR_256 (the default): the counter-mode DRBG with AES-256 and no
//   derivation function, instantiated from 48 bytes of seed material (SHA-384 of the seed). CTR
//   is the one of the three that AES alone carries, which every processor a loader expects
//   accelerates, and the one loaders ask for by name when they ask for one.
// - EFI_RNG_ALGORITHM_RAW: what stands in for the noise source, SHA-256 over the seed and a block
//   counter.
// The host's randomness is never read: the same seed gives the same bytes, call for call.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "Protocol/Rng.h"
#include "emulator/components/app-protocols/CallLog.h"

namespace emu {

class Emulator;

inline constexpr uint64_t kDefaultRngSeed = 0x5EED;

// The SP800-90A CTR_DRBG (AES-256, no derivation function), reseeding never needed by the runs it
// serves; host code, on OpenSSL's AES.
class CtrDrbg {
 public:
  // `seedMaterial`: entropy input and nonce together, 48 bytes.
  explicit CtrDrbg(const std::array<uint8_t, 48> &seedMaterial);
  void Generate(uint8_t *out, size_t length);

 private:
  void Update(const uint8_t *provided);  // 48 bytes, or NULL for zeros
  void Block(uint8_t out[16]);           // V + 1, then AES(Key, V)
  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 16> v_{};
};

class RngComponent {
 public:
  RngComponent(Emulator &emu, uint64_t seed = kDefaultRngSeed);
  ~RngComponent();
  RngComponent(const RngComponent &) = delete;
  RngComponent &operator=(const RngComponent &) = delete;

  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  EFI_RNG_PROTOCOL *Protocol() { return &rng_; }
  uint64_t Seed() const { return seed_; }
  uint64_t BytesHandedOut() const { return bytes_; }
  const std::map<std::string, size_t> &Calls() const { return log_.Calls(); }

 private:
  static EFI_STATUS EFIAPI GetInfo(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                   EFI_RNG_ALGORITHM *RNGAlgorithmList);
  static EFI_STATUS EFIAPI GetRNG(EFI_RNG_PROTOCOL *This, EFI_RNG_ALGORITHM *RNGAlgorithm, UINTN RNGValueLength,
                                  UINT8 *RNGValue);
  void Raw(uint8_t *out, size_t length);

  Emulator &emu_;
  CallLog log_;
  EFI_RNG_PROTOCOL rng_{};
  EFI_HANDLE handle_ = nullptr;
  uint64_t seed_;
  CtrDrbg drbg_;
  uint64_t rawCounter_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace emu

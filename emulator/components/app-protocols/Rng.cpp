#include "emulator/components/app-protocols/Rng.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "emulator/core/Emulator.h"

namespace emu {
namespace {
RngComponent *gRng = nullptr;
CallLog *gLog = nullptr;

constexpr EFI_RNG_ALGORITHM kAlgorithms[] = {EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID, EFI_RNG_ALGORITHM_RAW};
// The DRBG's bound on one request (2^19 bits); a longer request is served in several.
constexpr size_t kMaxRequestBytes = 1 << 16;

std::array<uint8_t, 8> LittleEndian(uint64_t value) {
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < 8; ++i) bytes[i] = uint8_t(value >> (8 * i));
  return bytes;
}

std::array<uint8_t, 48> SeedMaterial(uint64_t seed) {
  std::array<uint8_t, 48> material{};
  const std::array<uint8_t, 8> bytes = LittleEndian(seed);
  SHA384(bytes.data(), bytes.size(), material.data());
  return material;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

CtrDrbg::CtrDrbg(const std::array<uint8_t, 48> &seedMaterial) { Update(seedMaterial.data()); }

void CtrDrbg::Block(uint8_t out[16]) {
  for (size_t i = v_.size(); i-- > 0;)
    if (++v_[i] != 0) break;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key_.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_EncryptUpdate(ctx.get(), out, &length, v_.data(), 16) != 1)
    std::memset(out, 0, 16);  // OpenSSL without AES: not a platform this runs on
}

void CtrDrbg::Update(const uint8_t *provided) {
  uint8_t temp[48];
  for (size_t i = 0; i < sizeof temp; i += 16) Block(temp + i);
  if (provided != nullptr)
    for (size_t i = 0; i < sizeof temp; ++i) temp[i] ^= provided[i];
  std::memcpy(key_.data(), temp, 32);
  std::memcpy(v_.data(), temp + 32, 16);
}

void CtrDrbg::Generate(uint8_t *out, size_t length) {
  while (length > 0) {
    const size_t request = std::min(length, kMaxRequestBytes);
    for (size_t done = 0; done < request; done += 16) {
      uint8_t block[16];
      Block(block);
      std::memcpy(out + done, block, std::min<size_t>(16, request - done));
    }
    Update(nullptr);
    out += request;
    length -= request;
  }
}

RngComponent::RngComponent(Emulator &emu, uint64_t seed)
    : emu_(emu), log_(emu, "rng", "EFI_RNG_PROTOCOL"), seed_(seed), drbg_(SeedMaterial(seed)) {
  rng_.GetInfo = &GetInfo;
  rng_.GetRNG = &GetRNG;
  gRng = this;
  gLog = &log_;
  RegisterGuidName(gEfiRngProtocolGuid, "EFI_RNG_PROTOCOL");
  RegisterGuidName(gEfiRngAlgorithmSp80090Ctr256Guid, "EFI_RNG_ALGORITHM_SP800_90_CTR_256");
  RegisterGuidName(gEfiRngAlgorithmSp80090Hash256Guid, "EFI_RNG_ALGORITHM_SP800_90_HASH_256");
  RegisterGuidName(gEfiRngAlgorithmRaw, "EFI_RNG_ALGORITHM_RAW");
}

RngComponent::~RngComponent() {
  if (gRng == this) gRng = nullptr, gLog = nullptr;
}

EFI_STATUS RngComponent::Install() {
  return emu_.InstallProtocolInterface(&handle_, &gEfiRngProtocolGuid, EFI_NATIVE_INTERFACE, &rng_);
}

EFI_STATUS EFIAPI RngComponent::GetInfo(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                        EFI_RNG_ALGORITHM *RNGAlgorithmList) {
  if (gLog == nullptr) return EFI_NOT_READY;
  const std::string args = RNGAlgorithmListSize ? std::to_string(*RNGAlgorithmListSize) + " bytes" : "NULL";
  if (This == nullptr || RNGAlgorithmListSize == nullptr) return gLog->Record("GetInfo", args, EFI_INVALID_PARAMETER);
  const UINTN needed = sizeof kAlgorithms;
  if (*RNGAlgorithmListSize < needed) {
    *RNGAlgorithmListSize = needed;
    return gLog->Record("GetInfo", args, EFI_BUFFER_TOO_SMALL);
  }
  if (RNGAlgorithmList == nullptr) return gLog->Record("GetInfo", args, EFI_INVALID_PARAMETER);
  std::memcpy(RNGAlgorithmList, kAlgorithms, needed);
  *RNGAlgorithmListSize = needed;
  return gLog->Record("GetInfo", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI RngComponent::GetRNG(EFI_RNG_PROTOCOL *This, EFI_RNG_ALGORITHM *RNGAlgorithm, UINTN RNGValueLength,
                                       UINT8 *RNGValue) {
  if (gRng == nullptr) return EFI_NOT_READY;
  const std::string args =
      (RNGAlgorithm ? GuidName(*RNGAlgorithm) : std::string("default")) + " " + std::to_string(RNGValueLength) + " bytes";
  if (This == nullptr || RNGValue == nullptr || RNGValueLength == 0)
    return gLog->Record("GetRNG", args, EFI_INVALID_PARAMETER);
  if (const std::string refused = GuestBlockRefused("RNGValue", RNGValue, RNGValueLength); !refused.empty())
    return gLog->Record("GetRNG", args + " (" + refused + ")", EFI_INVALID_PARAMETER);
  if (RNGAlgorithm == nullptr || GuidEqual(*RNGAlgorithm, kAlgorithms[0])) {
    gRng->drbg_.Generate(RNGValue, RNGValueLength);
  } else if (GuidEqual(*RNGAlgorithm, kAlgorithms[1])) {
    gRng->Raw(RNGValue, RNGValueLength);
  } else {
    return gLog->Record("GetRNG", args, EFI_UNSUPPORTED);
  }
  gRng->bytes_ += RNGValueLength;
  return gLog->Record("GetRNG", args, EFI_SUCCESS);
}

void RngComponent::Raw(uint8_t *out, size_t length) {
  const std::array<uint8_t, 8> seed = LittleEndian(seed_);
  for (size_t done = 0; done < length; done += SHA256_DIGEST_LENGTH) {
    uint8_t input[16], block[SHA256_DIGEST_LENGTH];
    const std::array<uint8_t, 8> counter = LittleEndian(rawCounter_++);
    std::memcpy(input, seed.data(), 8);
    std::memcpy(input + 8, counter.data(), 8);
    SHA256(input, sizeof input, block);
    std::memcpy(out + done, block, std::min<size_t>(SHA256_DIGEST_LENGTH, length - done));
  }
}

}  // namespace emu

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <vector>

#include "emulator/components/app-protocols/Rng.h"
#include "emulator/core/Emulator.h"

namespace {

std::vector<uint8_t> Draw(uint64_t seed, const EFI_GUID *algorithm, std::vector<size_t> lengths) {
  emu::Emulator emu;
  emu::RngComponent rng(emu, seed);
  EXPECT_EQ(rng.Install(), EFI_SUCCESS);
  EFI_RNG_PROTOCOL *p = nullptr;
  EXPECT_EQ(emu.LocateProtocol(&gEfiRngProtocolGuid, nullptr, reinterpret_cast<VOID **>(&p)), EFI_SUCCESS);
  std::vector<uint8_t> all;
  for (size_t length : lengths) {
    std::vector<uint8_t> out(length);
    EFI_GUID chosen = algorithm ? *algorithm : EFI_GUID{};
    EXPECT_EQ(p->GetRNG(p, algorithm ? &chosen : nullptr, out.size(), out.data()), EFI_SUCCESS);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

TEST(RngTest, TheSameSeedRepeatsAndAnotherDiffers) {
  const EFI_GUID ctr = EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID, raw = EFI_RNG_ALGORITHM_RAW;
  for (const EFI_GUID *algorithm : {static_cast<const EFI_GUID *>(nullptr), &ctr, &raw}) {
    const auto a = Draw(emu::kDefaultRngSeed, algorithm, {32, 7, 100});
    EXPECT_EQ(a, Draw(emu::kDefaultRngSeed, algorithm, {32, 7, 100}));
    EXPECT_NE(a, Draw(emu::kDefaultRngSeed + 1, algorithm, {32, 7, 100}));
    // Not a run of one byte, and the calls do not repeat each other.
    EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 32), std::vector<uint8_t>(a.begin() + 39, a.begin() + 71));
  }
  // The default is the DRBG; RAW is another stream.
  EXPECT_EQ(Draw(7, nullptr, {64}), Draw(7, &ctr, {64}));
  EXPECT_NE(Draw(7, &raw, {64}), Draw(7, &ctr, {64}));
}

// The DRBG against OpenSSL's own: CTR-DRBG, AES-256, no derivation function, instantiated from
// the same 48 bytes of seed material through a test entropy source.
TEST(RngTest, TheCounterDrbgMatchesOpenSslsOwn) {
  std::array<uint8_t, 48> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 7 + 3);
  emu::CtrDrbg ours(seed);
  std::vector<uint8_t> mine(100);
  ours.Generate(mine.data(), 64);
  ours.Generate(mine.data() + 64, 36);

  EVP_RAND *testRand = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
  EVP_RAND *ctrRand = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
  ASSERT_NE(testRand, nullptr);
  ASSERT_NE(ctrRand, nullptr);
  EVP_RAND_CTX *parent = EVP_RAND_CTX_new(testRand, nullptr);
  unsigned int strength = 256;
  OSSL_PARAM parentParams[] = {
      OSSL_PARAM_construct_uint("strength", &strength),
      OSSL_PARAM_construct_octet_string("test_entropy", seed.data(), seed.size()),
      OSSL_PARAM_construct_end()};
  ASSERT_EQ(EVP_RAND_instantiate(parent, 256, 0, nullptr, 0, parentParams), 1);
  EVP_RAND_CTX *drbg = EVP_RAND_CTX_new(ctrRand, parent);
  int noDf = 0;
  char cipher[] = "AES-256-CTR";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0),
                         OSSL_PARAM_construct_int("use_derivation_function", &noDf), OSSL_PARAM_construct_end()};
  ASSERT_EQ(EVP_RAND_CTX_set_params(drbg, params), 1);
  // An empty personalization string (48 zero bytes: nothing to mix in) in place of OpenSSL's default one.
  const uint8_t personalization[48] = {};
  ASSERT_EQ(EVP_RAND_instantiate(drbg, 256, 0, personalization, sizeof personalization, nullptr), 1);
  std::vector<uint8_t> theirs(100);
  ASSERT_EQ(EVP_RAND_generate(drbg, theirs.data(), 64, 256, 0, nullptr, 0), 1);
  ASSERT_EQ(EVP_RAND_generate(drbg, theirs.data() + 64, 36, 256, 0, nullptr, 0), 1);
  EVP_RAND_CTX_free(drbg);
  EVP_RAND_CTX_free(parent);
  EVP_RAND_free(ctrRand);
  EVP_RAND_free(testRand);
  EXPECT_EQ(mine, theirs);
}

TEST(RngTest, GetInfoListsTheAlgorithmsAndChecksItsArguments) {
  emu::Emulator emu;
  emu::RngComponent rng(emu, 1);
  ASSERT_EQ(rng.Install(), EFI_SUCCESS);
  EFI_RNG_PROTOCOL *p = rng.Protocol();
  UINTN size = 0;
  EXPECT_EQ(p->GetInfo(p, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_GUID));
  EFI_GUID list[3]{};
  size = 2 * sizeof(EFI_GUID) - 1;
  EXPECT_EQ(p->GetInfo(p, &size, list), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_GUID));
  size = sizeof list;
  EXPECT_EQ(p->GetInfo(p, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetInfo(p, nullptr, list), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetInfo(p, &size, list), EFI_SUCCESS);
  EXPECT_EQ(size, 2 * sizeof(EFI_GUID));
  EXPECT_TRUE(emu::GuidEqual(list[0], gEfiRngAlgorithmSp80090Ctr256Guid));
  EXPECT_TRUE(emu::GuidEqual(list[1], gEfiRngAlgorithmRaw));

  uint8_t out[8];
  EFI_GUID hash = EFI_RNG_ALGORITHM_SP800_90_HASH_256_GUID;
  EXPECT_EQ(p->GetRNG(p, &hash, sizeof out, out), EFI_UNSUPPORTED);
  EXPECT_EQ(p->GetRNG(p, nullptr, 0, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetRNG(p, nullptr, sizeof out, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetRNG(nullptr, nullptr, sizeof out, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rng.BytesHandedOut(), 0u);
  EXPECT_EQ(rng.Calls().at("EFI_RNG_PROTOCOL GetRNG"), 4u);
  EXPECT_TRUE(emu.Trace().Contains("rng", "EFI_RNG_PROTOCOL.GetRNG EFI_RNG_ALGORITHM_SP800_90_HASH_256 8 bytes -> EFI_UNSUPPORTED"));
}

}  // namespace

// Buffers a guest hands the application protocols are checked by the loader's rules before the
// platform reads or writes them: one that runs past its allocation is refused with
// EFI_INVALID_PARAMETER and left untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emulator/components/app-protocols/InitrdLoadFile2.h"
#include "emulator/components/app-protocols/Pkcs7Verify.h"
#include "emulator/components/app-protocols/Rng.h"
#include "emulator/components/signature-services/SignatureList.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/Trap.h"

namespace {

struct GuestBufferTest : ::testing::Test {
  emu::Emulator emu;
  uint8_t *block = nullptr;  // 16 bytes of the guest's pool
  void SetUp() override {
    emu.SetBlockCheck([](std::string_view what, const void *b, size_t size) {
      return emu::trap::RefusedInterface(what, b, size);
    });
    ASSERT_EQ(emu.AllocatePool(EfiLoaderData, 16, reinterpret_cast<VOID **>(&block)), EFI_SUCCESS);
    std::memset(block, 0xEE, 16);
  }
};

TEST_F(GuestBufferTest, RngWritesNoFurtherThanTheGuestsBlock) {
  emu::RngComponent rng(emu, 3);
  EFI_RNG_PROTOCOL *p = rng.Protocol();
  EXPECT_EQ(p->GetRNG(p, nullptr, 4096, block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(block[0], 0xEE);
  EXPECT_EQ(p->GetRNG(p, nullptr, 16, block), EFI_SUCCESS);
  EXPECT_TRUE(emu.Trace().Contains("rng", "lies outside the platform's memory) -> EFI_INVALID_PARAMETER"));
}

TEST_F(GuestBufferTest, LoadFile2WritesNoFurtherThanTheGuestsBlock) {
  emu::InitrdLoadFile2Component initrd(emu);
  ASSERT_EQ(initrd.Install(std::vector<uint8_t>(100, 7)), EFI_SUCCESS);
  uint8_t end[] = {0x7F, 0xFF, 4, 0};
  UINTN size = 4096;  // what the guest claims; its block holds 16 bytes
  EXPECT_EQ(initrd.Protocol()->LoadFile(initrd.Protocol(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end), FALSE,
                                        &size, block),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(block[0], 0xEE);
  EXPECT_FALSE(initrd.Delivered());
}

TEST_F(GuestBufferTest, Pkcs7ReadsNoDatabaseListPastItsBlock) {
  emu::Pkcs7VerifyComponent pkcs7(emu);
  EFI_PKCS7_VERIFY_PROTOCOL *p = pkcs7.Protocol();
  // A list header whose size claims far more than the block holds.
  const std::vector<uint8_t> list = emu::siglist::X509List({std::vector<uint8_t>(64, 1)});
  EFI_SIGNATURE_LIST *inPool = nullptr;
  ASSERT_EQ(emu.AllocatePool(EfiLoaderData, sizeof(EFI_SIGNATURE_LIST), reinterpret_cast<VOID **>(&inPool)),
            EFI_SUCCESS);
  std::memcpy(inPool, list.data(), sizeof(EFI_SIGNATURE_LIST));
  inPool->SignatureListSize = 1 << 20;
  EFI_SIGNATURE_LIST *db[] = {inPool, nullptr};
  std::vector<uint8_t> data(32, 1), hash(32, 2);
  EXPECT_EQ(p->VerifyBuffer(p, data.data(), data.size(), nullptr, 0, db, nullptr, nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->VerifySignature(p, data.data(), data.size(), hash.data(), hash.size(), db, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  // The signed data itself, claimed longer than its block.
  EFI_SIGNATURE_LIST *none[] = {nullptr};
  EXPECT_EQ(p->VerifyBuffer(p, block, 4096, nullptr, 0, none, nullptr, nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(emu.Trace().Contains("pkcs7", "EFI_SIGNATURE_LIST at 0x"));
}

}  // namespace

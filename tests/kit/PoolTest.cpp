/*
 * Exercises the kit's pool calls on a fake firmware, which keeps each live block's type and size
 * in pools_, counts calls in allocations_ and frees_, and can be told through FailAllocation to
 * refuse an allocation. Each pool test allocates through the kit, looks the returned pointer up in
 * pools_, then frees it. The last test needs no firmware and checks overlapping copies and byte
 * comparison.
 */
#include <cstring>

#include "FakeFirmware.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pool.h"

namespace {

class PoolTest : public FakeFirmware {};

TEST_F(PoolTest, AllocatesWithTheRightMemoryType) {
  struct Case {
    const char *name;
    void *(*allocate)(UINTN);
    EFI_MEMORY_TYPE type;
    bool zeroed;
  };
  const Case cases[] = {
      {"AllocatePool", AllocatePool, EfiBootServicesData, false},
      {"AllocateZeroPool", AllocateZeroPool, EfiBootServicesData, true},
      {"AllocateRuntimePool", AllocateRuntimePool, EfiRuntimeServicesData, false},
      {"AllocateRuntimeZeroPool", AllocateRuntimeZeroPool, EfiRuntimeServicesData, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto *p = static_cast<uint8_t *>(c.allocate(24));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pools_[p].Type, c.type);
    EXPECT_EQ(pools_[p].Size, 24u);
    if (c.zeroed) {
      for (int i = 0; i < 24; ++i) EXPECT_EQ(p[i], 0);
    }
    FreePool(p);
    // Armed only after the first block is freed, so the failure hits the next call, which must
    // return null.
    FailAllocation(1);
    EXPECT_EQ(c.allocate(24), nullptr);
  }
}

TEST_F(PoolTest, CopiesIntoPool) {
  const char source[] = "kit pool copy";
  // sizeof(source) is 14, 13 characters and the terminator, so the copy can be compared as a
  // string.
  for (auto copy : {AllocateCopyPool, AllocateRuntimeCopyPool}) {
    auto *p = static_cast<char *>(copy(sizeof(source), source));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, source);
    EXPECT_EQ(pools_[p].Type, copy == AllocateCopyPool ? EfiBootServicesData : EfiRuntimeServicesData);
    FreePool(p);
  }
}

TEST_F(PoolTest, ReallocateMovesContentAndFreesOld) {
  auto *old = static_cast<uint8_t *>(AllocatePool(4));
  std::memcpy(old, "\x01\x02\x03\x04", 4);
  auto *grown = static_cast<uint8_t *>(ReallocatePool(4, 8, old));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(pools_.count(old), 0u);
  // Growing from 4 to 8 bytes keeps the four old bytes and zeroes the four new ones.
  EXPECT_EQ(std::memcmp(grown, "\x01\x02\x03\x04\0\0\0\0", 8), 0);
  auto *shrunk = static_cast<uint8_t *>(ReallocatePool(8, 2, grown));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(pools_[shrunk].Size, 2u);
  EXPECT_EQ(shrunk[1], 2);

  // A failed reallocation leaves the old block allocated and unchanged.
  FailAllocation(1);
  EXPECT_EQ(ReallocatePool(2, 64, shrunk), nullptr);
  ASSERT_EQ(pools_.count(shrunk), 1u);
  EXPECT_EQ(shrunk[0], 1);
  FreePool(shrunk);
}

TEST_F(PoolTest, FreeOfNullIsIgnored) {
  FreePool(nullptr);
  EXPECT_EQ(frees_, 0);
}

TEST_F(PoolTest, NoBootServicesMeansNoMemory) {
  gBS = nullptr;
  EXPECT_EQ(AllocatePool(8), nullptr);
  // A count of zero shows that the null table is noticed before any firmware call.
  EXPECT_EQ(allocations_, 0);
}

// CopyMem must cope with overlapping ranges in both directions.
TEST(MemoryTest, CopiesOverlappingRanges) {
  uint8_t forward[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Source bytes 0-4 overlap destination bytes 2-6, so an ascending byte copy would overwrite 3
  // before reading it.
  CopyMem(forward + 2, forward, 5);
  EXPECT_EQ(std::memcmp(forward, "\x01\x02\x01\x02\x03\x04\x05\x08", 8), 0);
  uint8_t backward[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CopyMem(backward, backward + 2, 5);
  EXPECT_EQ(std::memcmp(backward, "\x03\x04\x05\x06\x07\x06\x07\x08", 8), 0);
  EXPECT_LT(CompareMem("\x01\x02", "\x01\x03", 2), 0);
  EXPECT_EQ(CompareMem("ab", "ab", 2), 0);
}

}  // namespace

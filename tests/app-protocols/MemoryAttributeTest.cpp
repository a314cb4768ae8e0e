#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "emulator/components/app-protocols/MemoryAttribute.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/Trap.h"

namespace {

// The access the host gives the page at `address` now ("rwx", "r-x", "---"), from the process's
// own map: what the attributes were carried out as.
std::string HostAccess(uint64_t address) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const size_t dash = range.find('-');
    const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (address >= start && address < end) return perms.substr(0, 3);
  }
  return "unmapped";
}

struct MemoryAttributeTest : ::testing::Test {
  emu::Emulator emu;
  emu::MemoryAttributeComponent component{emu};
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *ma = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  void SetUp() override {
    ASSERT_EQ(component.Install(), EFI_SUCCESS);
    ASSERT_EQ(emu.LocateProtocol(&gEfiMemoryAttributeProtocolGuid, nullptr, reinterpret_cast<VOID **>(&ma)),
              EFI_SUCCESS);
    ASSERT_EQ(emu.AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &pages), EFI_SUCCESS);
  }
  UINT64 Get(uint64_t base, uint64_t length, EFI_STATUS expected = EFI_SUCCESS) {
    UINT64 attributes = 0xDEAD;
    EXPECT_EQ(ma->GetMemoryAttributes(ma, base, length, &attributes), expected);
    return attributes;
  }
};

TEST_F(MemoryAttributeTest, SetGetAndClearPerPageAreCarriedOutOnTheEmulatedPages) {
  EXPECT_EQ(Get(pages, 4 * EFI_PAGE_SIZE), 0u);
  EXPECT_EQ(HostAccess(pages), "rwx");
  ASSERT_EQ(ma->SetMemoryAttributes(ma, pages, 2 * EFI_PAGE_SIZE, EFI_MEMORY_RO), EFI_SUCCESS);
  ASSERT_EQ(ma->SetMemoryAttributes(ma, pages + EFI_PAGE_SIZE, EFI_PAGE_SIZE, EFI_MEMORY_XP), EFI_SUCCESS);
  ASSERT_EQ(ma->SetMemoryAttributes(ma, pages + 3 * EFI_PAGE_SIZE, EFI_PAGE_SIZE, EFI_MEMORY_RP), EFI_SUCCESS);
  EXPECT_EQ(Get(pages, EFI_PAGE_SIZE), EFI_MEMORY_RO);
  EXPECT_EQ(Get(pages + EFI_PAGE_SIZE, EFI_PAGE_SIZE), EFI_MEMORY_RO | EFI_MEMORY_XP);
  EXPECT_EQ(Get(pages + 2 * EFI_PAGE_SIZE, EFI_PAGE_SIZE), 0u);
  EXPECT_EQ(Get(pages + 3 * EFI_PAGE_SIZE, EFI_PAGE_SIZE), EFI_MEMORY_RP);
  // Attributes that differ across the range have no single answer.
  Get(pages, 2 * EFI_PAGE_SIZE, EFI_NO_MAPPING);
  EXPECT_EQ(HostAccess(pages), "r-x");
  EXPECT_EQ(HostAccess(pages + EFI_PAGE_SIZE), "r--");
  EXPECT_EQ(HostAccess(pages + 2 * EFI_PAGE_SIZE), "rwx");
  EXPECT_EQ(HostAccess(pages + 3 * EFI_PAGE_SIZE), "---");

  const auto ranges = component.Ranges();
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].base, pages);
  EXPECT_EQ(ranges[0].length, EFI_PAGE_SIZE);
  EXPECT_EQ(emu::MemoryAttributeComponent::AttributeText(ranges[1].attributes), "XP|RO");
  EXPECT_EQ(ranges[2].owner, "platform");

  ASSERT_EQ(ma->ClearMemoryAttributes(ma, pages, 2 * EFI_PAGE_SIZE, EFI_MEMORY_RO), EFI_SUCCESS);
  EXPECT_EQ(Get(pages, EFI_PAGE_SIZE), 0u);
  EXPECT_EQ(Get(pages + EFI_PAGE_SIZE, EFI_PAGE_SIZE), EFI_MEMORY_XP);
  EXPECT_EQ(HostAccess(pages), "rwx");
  EXPECT_EQ(HostAccess(pages + EFI_PAGE_SIZE), "rw-");
  EXPECT_EQ(component.Calls().at("EFI_MEMORY_ATTRIBUTE_PROTOCOL SetMemoryAttributes"), 3u);
  EXPECT_TRUE(emu.Trace().Contains("memory-attribute", "SetMemoryAttributes 0x"));
}

TEST_F(MemoryAttributeTest, RefusesBadRangesAndAttributes) {
  EFI_PHYSICAL_ADDRESS freed = 0;
  ASSERT_EQ(emu.AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &freed), EFI_SUCCESS);
  ASSERT_EQ(emu.FreePages(freed, 1), EFI_SUCCESS);
  UINT64 attributes = 0;
  struct Case {
    uint64_t base, length, attributes;
    EFI_STATUS status;
  } cases[] = {
      {pages, 0, EFI_MEMORY_RO, EFI_INVALID_PARAMETER},
      {pages + 1, EFI_PAGE_SIZE, EFI_MEMORY_RO, EFI_INVALID_PARAMETER},
      {pages, EFI_PAGE_SIZE + 1, EFI_MEMORY_RO, EFI_INVALID_PARAMETER},
      {pages, EFI_PAGE_SIZE, 0, EFI_INVALID_PARAMETER},
      {pages, EFI_PAGE_SIZE, EFI_MEMORY_RO | 0x1, EFI_INVALID_PARAMETER},
      {pages, EFI_PAGE_SIZE, 0x8000000000000000ULL, EFI_INVALID_PARAMETER},
      {~0ULL & ~(EFI_PAGE_SIZE - 1), 2 * EFI_PAGE_SIZE, EFI_MEMORY_RO, EFI_INVALID_PARAMETER},
      {pages, 5 * EFI_PAGE_SIZE, EFI_MEMORY_RO, EFI_NOT_FOUND},  // runs past the allocation
      {freed, EFI_PAGE_SIZE, EFI_MEMORY_RO, EFI_NOT_FOUND},
      {0x1000, EFI_PAGE_SIZE, EFI_MEMORY_RO, EFI_NOT_FOUND},  // outside the emulated memory
      {reinterpret_cast<uint64_t>(&attributes) & ~(EFI_PAGE_SIZE - 1), EFI_PAGE_SIZE, EFI_MEMORY_RP, EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ma->SetMemoryAttributes(ma, c.base, c.length, c.attributes), c.status) << std::hex << c.base;
    EXPECT_EQ(ma->ClearMemoryAttributes(ma, c.base, c.length, c.attributes), c.status) << std::hex << c.base;
    if (c.attributes == EFI_MEMORY_RO)
      EXPECT_EQ(ma->GetMemoryAttributes(ma, c.base, c.length, &attributes), c.status) << std::hex << c.base;
  }
  EXPECT_EQ(ma->GetMemoryAttributes(ma, pages, EFI_PAGE_SIZE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ma->SetMemoryAttributes(nullptr, pages, EFI_PAGE_SIZE, EFI_MEMORY_RO), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(component.Ranges().empty());
  EXPECT_EQ(HostAccess(pages), "rwx");
}

TEST_F(MemoryAttributeTest, PoolPagesTakeAttributesAndLoseThemWhenFreed) {
  VOID *block = nullptr;
  ASSERT_EQ(emu.AllocatePool(EfiLoaderData, 3 * EFI_PAGE_SIZE, &block), EFI_SUCCESS);
  const uint64_t page = (reinterpret_cast<uint64_t>(block) + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
  ASSERT_EQ(ma->SetMemoryAttributes(ma, page, EFI_PAGE_SIZE, EFI_MEMORY_RO), EFI_SUCCESS);
  EXPECT_EQ(HostAccess(page), "r-x");
  ASSERT_EQ(ma->SetMemoryAttributes(ma, pages, EFI_PAGE_SIZE, EFI_MEMORY_RP), EFI_SUCCESS);
  ASSERT_EQ(emu.FreePool(block), EFI_SUCCESS);
  ASSERT_EQ(emu.FreePages(pages, 4), EFI_SUCCESS);
  EXPECT_TRUE(component.Ranges().empty());
  // The pages come back from the arena as any fresh ones, with no attribute left over.
  EFI_PHYSICAL_ADDRESS again = 0;
  ASSERT_EQ(emu.AllocatePages(AllocateAddress, EfiLoaderData, 4, &(again = pages)), EFI_SUCCESS);
  EXPECT_EQ(Get(pages, EFI_PAGE_SIZE), 0u);
  EXPECT_EQ(HostAccess(pages), "rwx");
  *reinterpret_cast<volatile uint8_t *>(pages) = 1;
}

// The platform's own code (here: this test's, as a service reading what a guest handed it) is
// never stopped by a guest's attributes: the page gets its access back, and the range says so.
TEST_F(MemoryAttributeTest, ThePlatformsOwnAccessGetsThePageBack) {
  static uint8_t imageStandIn[64];
  emu::trap::RegisterImage(reinterpret_cast<uintptr_t>(imageStandIn), sizeof imageStandIn, "guest");
  auto *bytes = reinterpret_cast<volatile uint8_t *>(pages);
  bytes[EFI_PAGE_SIZE] = 0x5A;
  ASSERT_EQ(ma->SetMemoryAttributes(ma, pages, EFI_PAGE_SIZE, EFI_MEMORY_RO), EFI_SUCCESS);
  ASSERT_EQ(ma->SetMemoryAttributes(ma, pages + EFI_PAGE_SIZE, EFI_PAGE_SIZE, EFI_MEMORY_RP), EFI_SUCCESS);
  bytes[0] = 0x11;
  EXPECT_EQ(bytes[EFI_PAGE_SIZE], 0x5A);
  emu::trap::UnregisterImage(reinterpret_cast<uintptr_t>(imageStandIn));
  EXPECT_EQ(bytes[0], 0x11);
  EXPECT_EQ(HostAccess(pages), "rwx");
  const auto ranges = component.Ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_TRUE(ranges[0].given);
  EXPECT_TRUE(ranges[1].given);
  // The record keeps the attributes the guest asked for.
  EXPECT_EQ(Get(pages, EFI_PAGE_SIZE), EFI_MEMORY_RO);
}

}  // namespace

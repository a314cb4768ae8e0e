// Pool and page allocation, the arena, ownership and the memory map.
#include <cstdlib>
#include <cstring>

#include "Fixture.h"

namespace {

using EmulatorMemoryTests = EmulatorTest;

TEST_F(EmulatorMemoryTests, AllocateMaxAddressStaysAtOrBelowTheLimitAndRecordsTheType) {
  struct Case {
    UINT64 max;
    UINTN pages;
    EFI_MEMORY_TYPE type;
    EFI_STATUS status;
  } cases[] = {
      {0xFFFFFFFF, 2, EfiACPIReclaimMemory, EFI_SUCCESS},
      {0xFFFFFFFF, 1, EfiACPIMemoryNVS, EFI_SUCCESS},
      {0x50000FFF, 3, EfiRuntimeServicesData, EFI_SUCCESS},  // limit not page-aligned
      {emu::kArenaBase + 0x1FFF, 2, EfiBootServicesData, EFI_SUCCESS},
      {emu::kArenaBase + 0x1FFF, 1, EfiBootServicesData, EFI_NOT_FOUND},  // the only room is taken now
      {0x00FFFFFF, 1, EfiBootServicesData, EFI_NOT_FOUND},                // nothing emulated that low
  };
  for (const Case& c : cases) {
    EFI_PHYSICAL_ADDRESS address = c.max;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, c.type, c.pages, &address), c.status) << std::hex << c.max;
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
    EXPECT_LE(address + c.pages * EFI_PAGE_SIZE - 1, c.max);
    EXPECT_GE(address, emu::kArenaBase);
    auto record = emu.FindAllocation(address + 5);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Type, c.type);
    EXPECT_EQ(record->Size, c.pages * EFI_PAGE_SIZE);
    std::memset(reinterpret_cast<void*>(address), 0xA5, c.pages * EFI_PAGE_SIZE);  // the pages are usable
  }
}

TEST_F(EmulatorMemoryTests, AllocateAddressTakesExactlyThatRangeOnce) {
  EFI_PHYSICAL_ADDRESS address = 0x60000000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 4, &address), EFI_SUCCESS);
  EXPECT_EQ(address, 0x60000000u);
  EFI_PHYSICAL_ADDRESS overlap = 0x60003000;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &overlap), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS shadow = 0x80000000;  // outside the arena (ASan's shadow lies there)
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &shadow), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS misaligned = 0x60100010;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &misaligned), EFI_INVALID_PARAMETER);
}

TEST_F(EmulatorMemoryTests, FreePagesRefusesPagesItDidNotHandOut) {
  EFI_PHYSICAL_ADDRESS mine = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &mine), EFI_SUCCESS);
  void* heap = std::malloc(64);
  struct Case {
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
    EFI_STATUS status;
  } cases[] = {
      {reinterpret_cast<EFI_PHYSICAL_ADDRESS>(heap) & ~0xFFFULL, 1, EFI_NOT_FOUND},  // host memory
      {mine - 2 * EFI_PAGE_SIZE, 1, EFI_NOT_FOUND},                                 // free arena pages
      {mine + 2 * EFI_PAGE_SIZE, 4, EFI_NOT_FOUND},                                 // runs past the allocation
      {mine + 1, 1, EFI_INVALID_PARAMETER},
      {mine + EFI_PAGE_SIZE, 1, EFI_SUCCESS},  // part of an allocation may go back
      {mine + EFI_PAGE_SIZE, 1, EFI_NOT_FOUND},  // but only once
      {mine, 1, EFI_SUCCESS},
      {mine + 2 * EFI_PAGE_SIZE, 2, EFI_SUCCESS},
  };
  for (const Case& c : cases) EXPECT_EQ(bs->FreePages(c.address, c.pages), c.status) << std::hex << c.address;
  EXPECT_TRUE(emu.Allocations().empty());
  std::free(heap);
}

TEST_F(EmulatorMemoryTests, PoolIsTrackedByTypeAndOwnerWithALeakReport) {
  int imageA = 0;
  EFI_HANDLE owner = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&owner, &kTestProtocolA, EFI_NATIVE_INTERFACE, &imageA), EFI_SUCCESS);
  emu.SetOwnerName(owner, "SampleDxe");
  void* kept = nullptr;
  void* freed = nullptr;
  {
    emu::Emulator::OwnerScope scope(emu, owner);
    ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 40, &kept), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &freed), EFI_SUCCESS);
  }
  void* platform = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &platform), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePool(freed), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(freed), EFI_INVALID_PARAMETER);

  auto mine = emu.AllocationsOf(owner);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].Address, reinterpret_cast<uint64_t>(kept));
  EXPECT_EQ(mine[0].Type, EfiRuntimeServicesData);
  EXPECT_EQ(mine[0].Size, 40u);
  const std::string report = emu.LeakReport();
  EXPECT_NE(report.find("SampleDxe: 1 pool (40 bytes)"), std::string::npos) << report;
  EXPECT_NE(report.find("platform: 1 pool (8 bytes)"), std::string::npos) << report;

  void* ignored;
  EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 8, &ignored), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiMaxMemoryType, 8, &ignored), EFI_INVALID_PARAMETER);
}

TEST_F(EmulatorMemoryTests, GetMemoryMapReportsTheSizeItNeedsAndTheAllocatedTypes) {
  EFI_PHYSICAL_ADDRESS acpi = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 3, &acpi), EFI_SUCCESS);
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(descriptorSize, emu::kMemoryDescriptorSize);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(size % descriptorSize, 0u);
  std::vector<uint8_t> buffer(size);
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptorSize,
                             &version),
            EFI_SUCCESS);
  bool found = false;
  for (UINTN off = 0; off < size; off += descriptorSize) {
    auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data() + off);
    if (d->PhysicalStart == acpi) {
      found = true;
      EXPECT_EQ(d->Type, static_cast<UINT32>(EfiACPIReclaimMemory));
      EXPECT_EQ(d->NumberOfPages, 3u);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(bs->ExitBootServices(nullptr, key + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->ExitBootServices(nullptr, key), EFI_SUCCESS);
  EXPECT_TRUE(emu.BootServicesExited());
}

}  // namespace

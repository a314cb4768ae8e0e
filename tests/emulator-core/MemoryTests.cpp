// Pool and page allocation, the arena, ownership and the memory map.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Fixture.h"

namespace {

using EmulatorMemoryTests = EmulatorTest;

// Checks where pool and pages are placed, what the emulator records about them, how the memory map
// shows them, and that stray accesses fault. Memory comes from two arenas at fixed addresses, one
// below and one above 4 GiB, and an address is used directly as a host pointer, so the tests can
// write to what they get. Most tests compare three views of one allocation: the address returned,
// the record from FindAllocation and the map descriptor, which MapEntryAt looks up. Several tables
// run their rows against one emulator without undoing them, so the order of the rows matters.
TEST_F(EmulatorMemoryTests, AllocateMaxAddressStaysAtOrBelowTheLimitAndRecordsTheType) {
  struct Case {
    UINT64 max;
    UINTN pages;
    EFI_MEMORY_TYPE type;
    EFI_STATUS status;
  } cases[] = {
      {0xFFFFFFFF, 2, EfiACPIReclaimMemory, EFI_SUCCESS},
      {0xFFFFFFFF, 1, EfiACPIMemoryNVS, EFI_SUCCESS},
      {0x70000FFF, 3, EfiRuntimeServicesData, EFI_SUCCESS},  // limit not page-aligned
      {0x6F0007FF, 1, EfiRuntimeServicesData, EFI_SUCCESS},  // nor the address after it
      {emu::kArenaLowBase + 0x1FFF, 2, EfiBootServicesData, EFI_SUCCESS},
      {emu::kArenaLowBase + 0x1FFF, 1, EfiBootServicesData, EFI_NOT_FOUND},  // the only room is taken now
      {0x00FFFFFF, 1, EfiBootServicesData, EFI_NOT_FOUND},                // nothing emulated that low
  };
  // Nothing is freed between cases. The fifth one takes the two lowest pages of the arena, the
  // only two that end by kArenaLowBase + 0x1FFF, which is why the sixth finds no room under the
  // same limit.
  for (const Case& c : cases) {
    EFI_PHYSICAL_ADDRESS address = c.max;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, c.type, c.pages, &address), c.status) << std::hex << c.max;
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
    // The limit is the last byte that may be used, not the end of the range. With 0x70000FFF the
    // page at 0x70000000 just fits, while with 0x6F0007FF the page at 0x6F000000 would end at
    // 0x6F000FFF, so the block must lie below it.
    EXPECT_LE(address + c.pages * EFI_PAGE_SIZE - 1, c.max);
    EXPECT_GE(address, emu::kArenaLowBase);
    // The lookup takes an address anywhere inside the allocation, not just its start.
    auto record = emu.FindAllocation(address + 5);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Type, c.type);
    EXPECT_EQ(record->Size, c.pages * EFI_PAGE_SIZE);
    std::memset(reinterpret_cast<void*>(address), 0xA5, c.pages * EFI_PAGE_SIZE);  // the pages are usable
  }
}

TEST_F(EmulatorMemoryTests, AllocateAddressTakesExactlyThatRangeOnce) {
  EFI_PHYSICAL_ADDRESS address = 0x70000000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 4, &address), EFI_SUCCESS);
  EXPECT_EQ(address, 0x70000000u);
  // The first block covers 0x70000000 to 0x70003FFF, so this is its last page.
  EFI_PHYSICAL_ADDRESS overlap = 0x70003000;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &overlap), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS shadow = 0x80000000;  // outside the arena (ASan's shadow lies there)
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &shadow), EFI_NOT_FOUND);
  for (EFI_PHYSICAL_ADDRESS end : {emu::kArenaLowEnd, emu::kArenaHighEnd}) {
    EFI_PHYSICAL_ADDRESS past = end - EFI_PAGE_SIZE;  // free, but the second page lies past the arena
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 2, &past), EFI_NOT_FOUND) << std::hex << end;
  }
  EFI_PHYSICAL_ADDRESS misaligned = 0x60100010;
  // A misaligned address is a bad argument and not a lack of memory, hence the different status.
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &misaligned), EFI_INVALID_PARAMETER);
}

TEST_F(EmulatorMemoryTests, FreePagesRefusesPagesItDidNotHandOut) {
  EFI_PHYSICAL_ADDRESS mine = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &mine), EFI_SUCCESS);
  void* heap = std::malloc(64);
  void* pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, EFI_PAGE_SIZE, &pool), EFI_SUCCESS);
  // Pool blocks need not start on a page boundary, and FreePages rejects misaligned addresses
  // before it looks for the pages. Rounding down makes sure the pool case tests the lookup.
  const EFI_PHYSICAL_ADDRESS poolPage = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(pool) & ~0xFFFULL;
  struct Case {
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
    EFI_STATUS status;
  } cases[] = {
      {reinterpret_cast<EFI_PHYSICAL_ADDRESS>(heap) & ~0xFFFULL, 1, EFI_NOT_FOUND},  // host memory
      {poolPage, 1, EFI_NOT_FOUND},                                                  // a pool block's page
      {mine - 2 * EFI_PAGE_SIZE, 1, EFI_NOT_FOUND},                                 // free arena pages
      {mine + 2 * EFI_PAGE_SIZE, 4, EFI_NOT_FOUND},                                 // runs past the allocation
      {mine + 1, 1, EFI_INVALID_PARAMETER},
      {mine + EFI_PAGE_SIZE, 1, EFI_SUCCESS},  // part of an allocation may go back
      {mine + EFI_PAGE_SIZE, 1, EFI_NOT_FOUND},  // but only once
      {mine, 1, EFI_SUCCESS},
      {mine + 2 * EFI_PAGE_SIZE, 2, EFI_SUCCESS},
  };
  // The rows build on each other. Freeing the second of four pages leaves page 0 and pages 2 to 3
  // as separate remainders, which the last two rows return. The refused rows before that must have
  // changed nothing.
  for (const Case& c : cases) EXPECT_EQ(bs->FreePages(c.address, c.pages), c.status) << std::hex << c.address;
  // All pages are back, and the pool block has survived the attempt to free it as a page.
  ASSERT_EQ(emu.Allocations().size(), 1u);
  EXPECT_EQ(emu.Allocations()[0].Address, reinterpret_cast<uint64_t>(pool));
  EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS);
  EXPECT_TRUE(emu.Allocations().empty());
  std::free(heap);
}

TEST_F(EmulatorMemoryTests, PoolIsTrackedByTypeAndOwnerWithALeakReport) {
  int imageA = 0;
  EFI_HANDLE owner = nullptr;
  // Installing a protocol on a null handle creates a new handle, which serves here as an owner
  // without starting a driver. The interface only needs some address, so a local variable will do.
  ASSERT_EQ(bs->InstallProtocolInterface(&owner, &kTestProtocolA, EFI_NATIVE_INTERFACE, &imageA), EFI_SUCCESS);
  emu.SetOwnerName(owner, "SampleDxe");
  void* kept = nullptr;
  void* freed = nullptr;
  {
    // Allocations are charged to this owner until the scope ends. The 8 bytes requested after it
    // are charged to the platform.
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
  // The 16 bytes that were freed must not be counted, so the owner is left with one block of 40
  // bytes.
  EXPECT_NE(report.find("SampleDxe: 1 pool (40 bytes)"), std::string::npos) << report;
  EXPECT_NE(report.find("platform: 1 pool (8 bytes)"), std::string::npos) << report;

  void* ignored;
  // Conventional memory is the type of free memory, and EfiMaxMemoryType is just the end marker of
  // the enumeration, so neither can be allocated.
  EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 8, &ignored), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiMaxMemoryType, 8, &ignored), EFI_INVALID_PARAMETER);
}

TEST_F(EmulatorMemoryTests, GetMemoryMapReportsTheSizeItNeedsAndTheAllocatedTypes) {
  EFI_PHYSICAL_ADDRESS acpi = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 3, &acpi), EFI_SUCCESS);
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  // Asking with size 0 is the usual way to learn the buffer size. The call fails but still fills
  // in size and descriptorSize.
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(descriptorSize, emu::kMemoryDescriptorSize);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(size % descriptorSize, 0u);
  std::vector<uint8_t> buffer(size);
  // The vector's storage comes from the host heap and not from the emulated pool, so making the
  // buffer does not alter the map and the size found above still fits.
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptorSize,
                             &version),
            EFI_SUCCESS);
  bool found = false;
  // The step is the reported descriptor size. It may be larger than sizeof(EFI_MEMORY_DESCRIPTOR),
  // and then indexing an array of that type would go wrong.
  for (UINTN off = 0; off < size; off += descriptorSize) {
    auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data() + off);
    if (d->PhysicalStart == acpi) {
      found = true;
      EXPECT_EQ(d->Type, static_cast<UINT32>(EfiACPIReclaimMemory));
      EXPECT_EQ(d->NumberOfPages, 3u);
    }
  }
  EXPECT_TRUE(found);
  // A key that does not match the current map is refused and boot services stay up, so the second
  // call with the right key can still succeed.
  EXPECT_EQ(bs->ExitBootServices(nullptr, key + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->ExitBootServices(nullptr, key), EFI_SUCCESS);
  EXPECT_TRUE(emu.BootServicesExited());
}

// ---- memory above 4 GiB, fresh contents, pool in the map ----

constexpr uint64_t k4GiB = 0x100000000ULL;

// The descriptor of the memory map that covers `address` (type, start, pages), or none.
std::optional<EFI_MEMORY_DESCRIPTOR> MapEntryAt(EFI_BOOT_SERVICES* bs, uint64_t address) {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  // The sizing call is expected to fail in exactly this way. Other results give no usable size,
  // and the caller sees an empty optional.
  if (bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version) != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  std::vector<uint8_t> buffer(size);
  auto* map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data());
  if (bs->GetMemoryMap(&size, map, &key, &descriptorSize, &version) != EFI_SUCCESS) return std::nullopt;
  for (UINTN off = 0; off < size; off += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    // The descriptor is copied out, so the result remains valid after the buffer is gone.
    std::memcpy(&d, buffer.data() + off, sizeof d);
    // The end is exclusive: one page at 0x1000 covers 0x1000 to 0x1FFF, and 0x2000 belongs to the
    // next descriptor.
    if (address >= d.PhysicalStart && address < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE) return d;
  }
  return std::nullopt;
}

TEST_F(EmulatorMemoryTests, AnyPagesAndPoolComeFromAbove4GiBAndLimitsStayHonoured) {
  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &any), EFI_SUCCESS);
  // Addresses this high expose code that cuts a pointer to 32 bits, which low memory would hide.
  EXPECT_GE(any, k4GiB);
  void* pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 100, &pool), EFI_SUCCESS);
  EXPECT_GE(reinterpret_cast<uint64_t>(pool), k4GiB);
  EXPECT_EQ(reinterpret_cast<uint64_t>(pool) % 8, 0u);  // pool's alignment

  EFI_PHYSICAL_ADDRESS below = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 2, &below), EFI_SUCCESS);
  EXPECT_LE(below + 2 * EFI_PAGE_SIZE, k4GiB);
  // The largest 64-bit value is no real limit, so the pages come from high memory as they do for
  // AllocateAnyPages.
  EFI_PHYSICAL_ADDRESS unlimited = UINT64_MAX;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &unlimited), EFI_SUCCESS);
  EXPECT_GE(unlimited, k4GiB);

  // A fixed address above 4 GiB is as good as one below it, once.
  EFI_PHYSICAL_ADDRESS fixed = emu::kArenaHighBase + 0x10000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 2, &fixed), EFI_SUCCESS);
  EXPECT_EQ(fixed, emu::kArenaHighBase + 0x10000);
  // The second page of the block just taken, which spans offsets 0x10000 to 0x11FFF of the upper
  // arena.
  EFI_PHYSICAL_ADDRESS again = emu::kArenaHighBase + 0x11000;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &again), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS between = k4GiB;  // no memory between the two ranges
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &between), EFI_NOT_FOUND);

  for (EFI_PHYSICAL_ADDRESS address : {any, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(pool), below, unlimited, fixed})
    std::memset(reinterpret_cast<void*>(address), 0x5A, 16);  // identity-mapped: usable where it says
}

TEST_F(EmulatorMemoryTests, FreshPagesAndPoolHoldTheFillPatternNotZero) {
  auto allFresh = [](uint64_t address, uint64_t size) {
    const auto* p = reinterpret_cast<const uint8_t*>(address);
    for (uint64_t i = 0; i < size; ++i)
      if (p[i] != emu::kFreshMemoryByte) return false;
    return true;
  };
  static_assert(emu::kFreshMemoryByte != 0);
  // The second round repeats the requests after everything was overwritten with zeros and freed.
  // The fixed address is bound to return the same pages, so it proves that they are filled again.
  for (int round = 0; round < 2; ++round) {  // pages handed out again are as fresh as new ones
    EFI_PHYSICAL_ADDRESS any = 0, below = 0xFFFFFFFF, fixed = emu::kArenaLowBase + 0x40000;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &any), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 2, &below), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 2, &fixed), EFI_SUCCESS);
    void* pool = nullptr;
    // 5000 bytes take more than one page, so the fill is checked across a page boundary.
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 5000, &pool), EFI_SUCCESS);
    for (EFI_PHYSICAL_ADDRESS address : {any, below, fixed}) {
      EXPECT_TRUE(allFresh(address, 2 * EFI_PAGE_SIZE)) << std::hex << address;
      // Without this the pages would still hold the old pattern in round two, and a missing refill
      // would go unnoticed.
      std::memset(reinterpret_cast<void*>(address), 0, 2 * EFI_PAGE_SIZE);
    }
    EXPECT_TRUE(allFresh(reinterpret_cast<uint64_t>(pool), 5000));
    std::memset(pool, 0, 5000);
    ASSERT_EQ(bs->FreePages(any, 2), EFI_SUCCESS);
    ASSERT_EQ(bs->FreePages(below, 2), EFI_SUCCESS);
    ASSERT_EQ(bs->FreePages(fixed, 2), EFI_SUCCESS);
    ASSERT_EQ(bs->FreePool(pool), EFI_SUCCESS);
  }
}

TEST_F(EmulatorMemoryTests, PoolShowsInTheMemoryMapWithItsTypeUntilFreed) {
  struct Case {
    EFI_MEMORY_TYPE type;
    UINTN size;
  } cases[] = {{EfiACPIMemoryNVS, 24}, {EfiRuntimeServicesData, 3 * EFI_PAGE_SIZE + 1}, {EfiBootServicesData, 0}};
  // The sizes cover a block smaller than a page, one of 12289 bytes that spills one byte into a
  // fourth page, and an empty one, which still gets an address and a record.
  for (const Case& c : cases) {
    void* pool = nullptr;
    ASSERT_EQ(bs->AllocatePool(c.type, c.size, &pool), EFI_SUCCESS);
    const uint64_t address = reinterpret_cast<uint64_t>(pool);
    // The rest of the page below a block belongs to no allocation. For a block that starts on a
    // page boundary, the byte before it lies in another page and says nothing, so the check is
    // skipped.
    if (address % EFI_PAGE_SIZE) EXPECT_FALSE(emu.FindAllocation(address - 1).has_value());  // slack below it
    auto first = MapEntryAt(bs, address);
    // For size 0 the subtraction would wrap around, so the address itself is looked up.
    auto last = MapEntryAt(bs, address + (c.size ? c.size - 1 : 0));
    ASSERT_TRUE(first && last);
    EXPECT_EQ(first->Type, static_cast<UINT32>(c.type)) << c.size;
    EXPECT_EQ(first->PhysicalStart, last->PhysicalStart);  // one block, one descriptor
    auto record = emu.FindAllocation(address);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Kind, emu::AllocationKind::Pool);
    // The record holds the size asked for and not the whole pages that the memory map shows.
    EXPECT_EQ(record->Size, c.size);
    EXPECT_EQ(record->Type, c.type);
    UINTN keyBefore = 0;
    {
      UINTN size = 0, descriptorSize = 0;
      UINT32 version = 0;
      // The result is ignored because this call only fetches the size. The key that counts is the
      // one written by the successful call below.
      bs->GetMemoryMap(&size, nullptr, &keyBefore, &descriptorSize, &version);
      std::vector<uint8_t> buffer(size);
      ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &keyBefore,
                                 &descriptorSize, &version),
                EFI_SUCCESS);
    }
    ASSERT_EQ(bs->FreePool(pool), EFI_SUCCESS);
    auto after = MapEntryAt(bs, address);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->Type, static_cast<UINT32>(EfiConventionalMemory));
    EXPECT_FALSE(emu.FindAllocation(address).has_value());
    // The refusal also keeps boot services running, which the next case of the loop needs.
    EXPECT_EQ(bs->ExitBootServices(nullptr, keyBefore), EFI_INVALID_PARAMETER);  // the map changed
  }
}

TEST_F(EmulatorMemoryTests, OemAndOsMemoryTypesAreAllocatedAndInvalidOnesRefused) {
  struct Case {
    UINT32 type;
    EFI_STATUS status;
  } cases[] = {
      {EfiReservedMemoryType, EFI_SUCCESS},
      {EfiACPIMemoryNVS, EFI_SUCCESS},
      {0x70000000, EFI_SUCCESS},  // OEM
      {0x7FFFFFFF, EFI_SUCCESS},
      {0x80000000, EFI_SUCCESS},  // operating system
      {0xFFFFFFFF, EFI_SUCCESS},
      {EfiMaxMemoryType, EFI_INVALID_PARAMETER},
      {0x6FFFFFFF, EFI_INVALID_PARAMETER},
      {EfiConventionalMemory, EFI_INVALID_PARAMETER},
      {EfiPersistentMemory, EFI_INVALID_PARAMETER},
      {EfiUnacceptedMemoryType, EFI_INVALID_PARAMETER},
  };
  // Each type goes through the three ways of allocating, because they must all agree on which
  // types are valid. 0x6FFFFFFF and 0x70000000 sit on either side of the border where the OEM
  // types begin.
  for (const Case& c : cases) {
    const auto type = static_cast<EFI_MEMORY_TYPE>(c.type);
    void* pool = nullptr;
    EXPECT_EQ(bs->AllocatePool(type, 32, &pool), c.status) << std::hex << c.type;
    EFI_PHYSICAL_ADDRESS pages = 0;
    EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, type, 1, &pages), c.status) << std::hex << c.type;
    EFI_PHYSICAL_ADDRESS below = 0xFFFFFFFF;
    EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, type, 1, &below), c.status) << std::hex << c.type;
    if (c.status != EFI_SUCCESS) continue;
    for (EFI_PHYSICAL_ADDRESS address : {reinterpret_cast<EFI_PHYSICAL_ADDRESS>(pool), pages, below}) {
      auto record = emu.FindAllocation(address);
      ASSERT_TRUE(record.has_value());
      // Compared as UINT32 because the OEM and operating system values have no enumerators of
      // their own.
      EXPECT_EQ(static_cast<UINT32>(record->Type), c.type);
      auto d = MapEntryAt(bs, address);
      ASSERT_TRUE(d.has_value());
      // The map must carry the number unchanged, also for types the emulator has no name for.
      EXPECT_EQ(d->Type, c.type);
    }
  }
}

TEST_F(EmulatorMemoryTests, SystemTablePaddingIsZeroAndCoveredByTheCrc) {
  // Between FirmwareRevision and ConsoleInHandle lie four bytes of padding that the CRC covers.
  const auto* bytes = reinterpret_cast<const uint8_t*>(st);
  // FirmwareRevision is a 32-bit field and the handle after it is aligned to 8 bytes, which leaves
  // the hole.
  const size_t gap = offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) + sizeof st->FirmwareRevision;
  ASSERT_LT(gap, offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle));
  for (size_t i = gap; i < offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle); ++i) EXPECT_EQ(bytes[i], 0u) << i;
  // The header is the first member of each table, so its address is also the start of the bytes
  // that HeaderSize counts.
  for (const EFI_TABLE_HEADER* h : {&st->Hdr, &bs->Hdr, &rt->Hdr}) {
    std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(h), reinterpret_cast<const uint8_t*>(h) + h->HeaderSize);
    // The checksum is defined with its own field as zero. Working on a copy leaves the live table
    // intact.
    std::memset(copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, sizeof h->CRC32);
    EXPECT_EQ(emu::Crc32(copy.data(), copy.size()), h->CRC32);
  }
}

using EmulatorMemoryDeathTests = EmulatorMemoryTests;

TEST_F(EmulatorMemoryDeathTests, WritePastAPoolBlockAndUseAfterFreeFault) {
  void* full = nullptr;  // a block with no slack, right above the next one
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, EFI_PAGE_SIZE, &full), EFI_SUCCESS);
  void* pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 64, &pool), EFI_SUCCESS);
  // Volatile keeps the compiler from dropping writes whose result is never read, as an access that
  // is optimised away cannot fault.
  auto* bytes = static_cast<volatile uint8_t*>(pool);
  bytes[0] = 1;
  bytes[63] = 1;
  // EXPECT_DEATH runs the statement in a child process, so the fault ends the child and the test
  // goes on with its memory unchanged.
  EXPECT_DEATH(bytes[64] = 1, "");
  EXPECT_DEATH(bytes[-1] = 1, "");
  void* odd = nullptr;
  // 13 is not a multiple of the pool's 8-byte alignment. The fault must come at byte 13, not at
  // the rounded size of 16.
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 13, &odd), EFI_SUCCESS);
  static_cast<volatile uint8_t*>(odd)[12] = 1;
  EXPECT_DEATH(static_cast<volatile uint8_t*>(odd)[13] = 1, "");
  ASSERT_EQ(bs->FreePool(pool), EFI_SUCCESS);
  void* next = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 64, &next), EFI_SUCCESS);
  EXPECT_NE(next, pool);  // freed pool is not handed out again at once, so a stale access faults
  // Uses the stale pointer after another block of the same size was allocated, the situation in
  // which a reused address would hide the error.
  EXPECT_DEATH(bytes[0] = 1, "");
}

TEST_F(EmulatorMemoryTests, FreedPoolPagesAreWhollyUsableAgain) {
  void* pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 20, &pool), EFI_SUCCESS);
  const EFI_PHYSICAL_ADDRESS page = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(pool) & ~0xFFFULL;
  ASSERT_EQ(bs->FreePool(pool), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS again = page;
  // Asks for the block's own page and the one after it by address, so the test fails if either is
  // still held back after FreePool.
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 2, &again), EFI_SUCCESS);
  std::memset(reinterpret_cast<void*>(again), 0x11, 2 * EFI_PAGE_SIZE);  // slack and guard included
}

// A later emulator's arena starts clean, whatever pool the one before left behind.
TEST(EmulatorArena, NextEmulatorGetsWhollyUsablePages) {
  // Kept outside the inner scope because the address must outlive the first emulator.
  EFI_PHYSICAL_ADDRESS run = 0;
  {
    emu::Emulator first;
    void* pool = nullptr;
    ASSERT_EQ(first.AllocatePool(EfiBootServicesData, 20, &pool), EFI_SUCCESS);
    // The pool block is still allocated when the scope ends, so the emulator's destructor has to
    // deal with it.
    run = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(pool) & ~0xFFFULL;
  }
  // Created after the scope, as a second emulator cannot be constructed while the first one lives.
  emu::Emulator second;
  EFI_PHYSICAL_ADDRESS again = run;
  // The arenas lie at fixed addresses, so the page the first emulator used can be requested from
  // the second one.
  ASSERT_EQ(second.AllocatePages(AllocateAddress, EfiBootServicesData, 2, &again), EFI_SUCCESS);
  // Writes over the old block's surroundings too. Access protection left from the first emulator
  // would make this fault.
  std::memset(reinterpret_cast<void*>(again), 0x22, 2 * EFI_PAGE_SIZE);
}

}  // namespace

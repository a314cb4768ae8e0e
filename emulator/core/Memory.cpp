// Pool and page allocation, the page arena, the memory map and allocation tracking.
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sanitizer/asan_interface.h>

#include <iterator>

#include "emulator/core/State.h"

namespace emu {
namespace {

struct ArenaRange {
  uint64_t Base;
  uint64_t End;  // exclusive
};
// In ascending order; allocations without a limit search them from the top down.
constexpr ArenaRange kArenaRanges[] = {{kArenaLowBase, kArenaLowEnd}, {kArenaHighBase, kArenaHighEnd}};
static_assert(kArenaLowEnd <= 0x80000000ULL && kArenaHighBase > 0xFFFFFFFFULL && kArenaLowEnd < kArenaHighBase);
static_assert(kArenaLowBase % EFI_PAGE_SIZE == 0 && kArenaLowEnd % EFI_PAGE_SIZE == 0 &&
              kArenaHighBase % EFI_PAGE_SIZE == 0 && kArenaHighEnd % EFI_PAGE_SIZE == 0);
// No single allocation can be larger than the largest range; this also keeps pages * 4096 in range.
constexpr uint64_t kMaxArenaPages = (kArenaHighEnd - kArenaHighBase) / EFI_PAGE_SIZE;
static_assert(kArenaHighEnd - kArenaHighBase >= kArenaLowEnd - kArenaLowBase);

constexpr int kPageProtection = PROT_READ | PROT_WRITE | PROT_EXEC;  // loaded images run from pages
constexpr UINT64 kMemoryAttributeWb = 0x8;
constexpr uint64_t kPoolAlignment = 8;

bool ValidMemoryType(UINT32 type) {
  if (type >= EfiMaxMemoryType && type < 0x70000000U) return false;
  return type != EfiConventionalMemory && type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

const char* AllocateTypeName(EFI_ALLOCATE_TYPE t) {
  switch (t) {
    case AllocateAnyPages:
      return "AllocateAnyPages";
    case AllocateMaxAddress:
      return "AllocateMaxAddress";
    case AllocateAddress:
      return "AllocateAddress";
    default:
      return "BadAllocateType";
  }
}

// Fresh memory is never zero: a driver that relies on it fails here as it would on firmware.
bool MakeUsable(uint64_t start, uint64_t size) {
  void* p = reinterpret_cast<void*>(start);
  if (mprotect(p, size, kPageProtection) != 0) return false;
  std::memset(p, kFreshMemoryByte, size);
  return true;
}

void MakeUnusable(uint64_t start, uint64_t size) {
  void* p = reinterpret_cast<void*>(start);
  ASAN_UNPOISON_MEMORY_REGION(p, size);  // pool slack is poisoned; the pages may be handed out again
  madvise(p, size, MADV_DONTNEED);
  mprotect(p, size, PROT_NONE);  // a stale access faults
}

}  // namespace

// ---- arena ----

bool Emulator::State::MapArena() {
  size_t mapped = 0;
  for (const ArenaRange& r : kArenaRanges) {
    void* want = reinterpret_cast<void*>(r.Base);
    void* p = mmap(want, r.End - r.Base, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                   -1, 0);
    if (p != MAP_FAILED && p != want) munmap(p, r.End - r.Base);  // kernels without MAP_FIXED_NOREPLACE: a hint
    if (p != want) break;
    ++mapped;
  }
  if (mapped != std::size(kArenaRanges)) {
    for (size_t i = 0; i < mapped; ++i)
      munmap(reinterpret_cast<void*>(kArenaRanges[i].Base), kArenaRanges[i].End - kArenaRanges[i].Base);
    return false;
  }
  ArenaMapped = true;
  return true;
}

void Emulator::State::UnmapArena() {
  if (!ArenaMapped) return;
  for (auto& [start, record] : Pages)  // the next arena here must start with no poisoned bytes
    if (record.Kind == AllocationKind::Pool) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(start), record.Size);
  for (const ArenaRange& r : kArenaRanges) munmap(reinterpret_cast<void*>(r.Base), r.End - r.Base);
  ArenaMapped = false;
}

bool Emulator::State::RangeFree(uint64_t start, uint64_t size) const {
  bool inside = false;
  for (const ArenaRange& r : kArenaRanges)
    if (start >= r.Base && start < r.End && size <= r.End - start) inside = true;
  if (!inside) return false;
  auto it = Pages.upper_bound(start);
  if (it != Pages.end() && it->first < start + size) return false;
  if (it != Pages.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.Size > start) return false;
  }
  return true;
}

// Highest free range of `size` bytes ending at or below limitExclusive (firmware allocates top-down).
std::optional<uint64_t> Emulator::State::FindFreeRange(uint64_t size, uint64_t limitExclusive) const {
  for (auto r = std::rbegin(kArenaRanges); r != std::rend(kArenaRanges); ++r) {
    const uint64_t top = std::min(limitExclusive, r->End) & ~(EFI_PAGE_SIZE - 1);
    if (top <= r->Base) continue;
    uint64_t gapEnd = top;
    auto it = Pages.lower_bound(top);  // allocations never straddle a range boundary
    for (;;) {
      const bool below = it != Pages.begin() && std::prev(it)->first >= r->Base;
      const uint64_t gapStart = below ? std::prev(it)->first + std::prev(it)->second.Size : r->Base;
      if (gapEnd > gapStart && gapEnd - gapStart >= size) return gapEnd - size;
      if (!below) break;
      --it;
      gapEnd = std::min(gapEnd, it->first);
    }
  }
  return std::nullopt;
}

// Where AllocateAnyPages and pool go: the highest free range below the last one handed out, from
// the top again when none is left above 4 GiB, so freed pages stay inaccessible for a long while and
// a stale access faults instead of reaching whatever took the pages next.
std::optional<uint64_t> Emulator::State::TakeAnyRange(uint64_t size) {
  std::optional<uint64_t> start = FindFreeRange(size, AnyCursor);
  if (!start || *start < kArenaHighBase) {
    std::optional<uint64_t> fromTop = FindFreeRange(size, UINT64_MAX);
    if (fromTop) start = fromTop;
  }
  if (start) AnyCursor = *start;
  return start;
}

// ---- fault injection ----

bool Emulator::State::InjectAllocationFault(AllocationKind kind, uint64_t size, EFI_MEMORY_TYPE type,
                                            EFI_STATUS* status) {
  if (!AllocFailAt) return false;
  if (AllocFailKind != AllocationKind::Any && AllocFailKind != kind) return false;
  // The filter sees the allocations after the failure too (a caller may keep account of them).
  if (AllocFaultFilter && !AllocFaultFilter(TableCaller)) return false;
  if (AllocFaultHit) return false;
  if (++AllocCounted != AllocFailAt) return false;
  AllocFaultHit = true;
  AllocFault = InjectedAllocationFault{AllocCounted, kind, size, type, TableCaller};
  *status = AllocFailStatus;
  Log.Add(kind::Fault, std::string(kind == AllocationKind::Pool ? "pool" : "page") + " allocation " +
                           std::to_string(AllocFailAt) + " failed with " + StatusName(AllocFailStatus));
  return true;
}

// ---- pool ----
// Each pool block has pages of its own in the arena, of the block's memory type, so the memory map
// shows it as the operating system will see it: the block ends at the top of its pages (8-byte
// aligned, the alignment pool guarantees), with one more page above it that stays inaccessible, so
// a write past the end faults. ASan also refuses the slack below the block and the bytes after it
// up to the alignment.

EFI_STATUS Emulator::State::AllocatePoolInternal(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (!buffer || !ValidMemoryType(type)) return EFI_INVALID_PARAMETER;
  CheckMemoryChange("AllocatePool");
  EFI_STATUS status;
  if (InjectAllocationFault(AllocationKind::Pool, size, type, &status)) return status;
  if (size > kMaxPoolSize) return EFI_OUT_OF_RESOURCES;
  const uint64_t blockSize = size ? (uint64_t{size} + kPoolAlignment - 1) & ~(kPoolAlignment - 1) : kPoolAlignment;
  const uint64_t dataSize = (blockSize + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
  const uint64_t runSize = dataSize + EFI_PAGE_SIZE;
  std::optional<uint64_t> run = TakeAnyRange(runSize);
  if (!run || !MakeUsable(*run, dataSize)) return EFI_OUT_OF_RESOURCES;
  const uint64_t address = *run + dataSize - blockSize;
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(*run), address - *run);
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(address + size), blockSize - size);
  ++AllocationSequence;
  Pages[*run] = AllocationRecord{AllocationKind::Pool, *run, runSize, type, Owner, AllocationSequence};
  Pool[address] = AllocationRecord{AllocationKind::Pool, address, size, type, Owner, AllocationSequence};
  ++MapKey;
  *buffer = reinterpret_cast<VOID*>(address);
  return EFI_SUCCESS;
}

void Emulator::State::FreePoolInternal(VOID* buffer) {
  CheckMemoryChange("FreePool");
  const uint64_t address = reinterpret_cast<uint64_t>(buffer);
  Pool.erase(address);
  // The run is the pool allocation that ends above the block.
  auto run = Pages.upper_bound(address);
  if (run != Pages.begin() && (--run)->second.Kind == AllocationKind::Pool && address < run->first + run->second.Size) {
    const uint64_t start = run->first, size = run->second.Size;
    Pages.erase(run);
    MakeUnusable(start, size);
    if (MemoryFreed) MemoryFreed(start, size);
  }
  ++MapKey;
}

EFI_STATUS Emulator::AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer) {
  auto& s = *s_;
  size_t t = s.Begin("AllocatePool", MemoryTypeName(poolType) + " " + std::to_string(size));
  s.CheckTpl("AllocatePool", TPL_NOTIFY);
  EFI_STATUS status = s.AllocatePoolInternal(poolType, size, buffer);
  s.End(t, status, status == EFI_SUCCESS ? "[alloc " + std::to_string(s.AllocationSequence) + "]" : "");
  return status;
}

EFI_STATUS Emulator::FreePool(VOID* buffer) {
  auto& s = *s_;
  auto it = buffer ? s.Pool.find(reinterpret_cast<uint64_t>(buffer)) : s.Pool.end();
  size_t t = s.Begin("FreePool", it != s.Pool.end() ? "[alloc " + std::to_string(it->second.Sequence) + "]"
                                                    : Hex(reinterpret_cast<uint64_t>(buffer)));
  s.CheckTpl("FreePool", TPL_NOTIFY);
  EFI_STATUS status = EFI_SUCCESS;
  if (it == s.Pool.end())
    status = EFI_INVALID_PARAMETER;
  else
    s.FreePoolInternal(buffer);
  s.End(t, status);
  return status;
}

// ---- pages ----

EFI_STATUS Emulator::State::AllocatePagesInternal(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                                  EFI_PHYSICAL_ADDRESS* memory, bool counted) {
  if (!memory || type >= MaxAllocateType || !ValidMemoryType(memoryType) || pages == 0)
    return EFI_INVALID_PARAMETER;
  if (type == AllocateAddress && (*memory & (EFI_PAGE_SIZE - 1))) return EFI_INVALID_PARAMETER;
  CheckMemoryChange("AllocatePages");
  EFI_STATUS status;
  if (counted && InjectAllocationFault(AllocationKind::Pages, uint64_t{pages} * EFI_PAGE_SIZE, memoryType, &status))
    return status;
  const EFI_STATUS notFound = type == AllocateAnyPages ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
  if (pages > kMaxArenaPages) return notFound;
  const uint64_t size = pages * EFI_PAGE_SIZE;
  std::optional<uint64_t> start;
  switch (type) {
    case AllocateAnyPages:
      start = TakeAnyRange(size);
      break;
    case AllocateMaxAddress:
      // The whole range must lie at or below the given address.
      start = FindFreeRange(size, *memory == UINT64_MAX ? UINT64_MAX : *memory + 1);
      break;
    default:
      if (RangeFree(*memory, size)) start = *memory;
      break;
  }
  if (!start) return notFound;
  if (!MakeUsable(*start, size)) return EFI_OUT_OF_RESOURCES;
  Pages[*start] = AllocationRecord{AllocationKind::Pages, *start, size, memoryType, Owner, ++AllocationSequence};
  ++MapKey;
  *memory = *start;
  return EFI_SUCCESS;
}

EFI_STATUS Emulator::State::FreePagesInternal(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (memory & (EFI_PAGE_SIZE - 1)) return EFI_INVALID_PARAMETER;
  CheckMemoryChange("FreePages");
  if (pages == 0 || pages > kMaxArenaPages) return EFI_NOT_FOUND;
  const uint64_t size = pages * EFI_PAGE_SIZE;
  // The range must lie inside one allocation this arena handed out.
  auto it = Pages.upper_bound(memory);
  if (it == Pages.begin()) return EFI_NOT_FOUND;
  --it;
  AllocationRecord record = it->second;
  if (record.Kind != AllocationKind::Pages) return EFI_NOT_FOUND;  // pool pages go back through FreePool
  if (memory < record.Address || memory + size > record.Address + record.Size) return EFI_NOT_FOUND;
  Pages.erase(it);
  if (memory > record.Address) {
    AllocationRecord low = record;
    low.Size = memory - record.Address;
    Pages[low.Address] = low;
  }
  if (memory + size < record.Address + record.Size) {
    AllocationRecord high = record;
    high.Address = memory + size;
    high.Size = record.Address + record.Size - high.Address;
    Pages[high.Address] = high;
  }
  MakeUnusable(memory, size);
  if (MemoryFreed) MemoryFreed(memory, size);
  ++MapKey;
  return EFI_SUCCESS;
}

EFI_STATUS Emulator::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                   EFI_PHYSICAL_ADDRESS* memory) {
  auto& s = *s_;
  std::string args = std::string(AllocateTypeName(type)) + " " + MemoryTypeName(memoryType) + " " +
                     std::to_string(pages);
  if (memory && type != AllocateAnyPages) args += " " + Hex(*memory);
  size_t t = s.Begin("AllocatePages", std::move(args));
  s.CheckTpl("AllocatePages", TPL_NOTIFY);
  EFI_STATUS status = s.AllocatePagesInternal(type, memoryType, pages, memory, true);
  s.End(t, status, status == EFI_SUCCESS ? Hex(*memory) + " [alloc " + std::to_string(s.AllocationSequence) + "]" : "");
  return status;
}

EFI_STATUS Emulator::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto& s = *s_;
  size_t t = s.Begin("FreePages", Hex(memory) + " " + std::to_string(pages));
  s.CheckTpl("FreePages", TPL_NOTIFY);
  EFI_STATUS status = s.FreePagesInternal(memory, pages);
  s.End(t, status);
  return status;
}

EFI_STATUS Emulator::GetMemoryMap(UINTN* memoryMapSize, EFI_MEMORY_DESCRIPTOR* memoryMap, UINTN* mapKey,
                                  UINTN* descriptorSize, UINT32* descriptorVersion) {
  auto& s = *s_;
  size_t t = s.Begin("GetMemoryMap", memoryMapSize ? std::to_string(*memoryMapSize) : "NULL");
  if (!memoryMapSize) {
    s.End(t, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  auto add = [&](uint64_t start, uint64_t end, UINT32 type) {
    if (end > start)
      map.push_back(EFI_MEMORY_DESCRIPTOR{type, start, 0, (end - start) / EFI_PAGE_SIZE, kMemoryAttributeWb});
  };
  for (const ArenaRange& r : kArenaRanges) {
    uint64_t cursor = r.Base;
    for (auto it = s.Pages.lower_bound(r.Base); it != s.Pages.end() && it->first < r.End; ++it) {
      add(cursor, it->first, EfiConventionalMemory);
      add(it->first, it->first + it->second.Size, it->second.Type);
      cursor = it->first + it->second.Size;
    }
    add(cursor, r.End, EfiConventionalMemory);
  }
  const UINTN needed = map.size() * kMemoryDescriptorSize;
  if (descriptorSize) *descriptorSize = kMemoryDescriptorSize;
  if (descriptorVersion) *descriptorVersion = 1;
  EFI_STATUS status = EFI_SUCCESS;
  if (*memoryMapSize < needed) {
    status = EFI_BUFFER_TOO_SMALL;
  } else if (!memoryMap || !mapKey || !descriptorSize || !descriptorVersion) {
    status = EFI_INVALID_PARAMETER;
  } else {
    auto* out = reinterpret_cast<UINT8*>(memoryMap);
    std::memset(out, 0, needed);
    for (size_t i = 0; i < map.size(); ++i) std::memcpy(out + i * kMemoryDescriptorSize, &map[i], sizeof map[i]);
    *mapKey = s.MapKey;
  }
  *memoryMapSize = needed;
  s.End(t, status);
  return status;
}

// ---- tracking ----

std::vector<AllocationRecord> Emulator::Allocations() const {
  std::vector<AllocationRecord> out;
  for (auto& [a, r] : s_->Pool) out.push_back(r);
  for (auto& [a, r] : s_->Pages)
    if (r.Kind == AllocationKind::Pages) out.push_back(r);  // a pool block's pages are listed as the block
  std::sort(out.begin(), out.end(),
            [](const AllocationRecord& x, const AllocationRecord& y) { return x.Sequence < y.Sequence; });
  return out;
}

std::vector<AllocationRecord> Emulator::AllocationsOf(EFI_HANDLE owner) const {
  std::vector<AllocationRecord> out;
  for (auto& r : Allocations())
    if (r.Owner == owner) out.push_back(r);
  return out;
}

std::optional<AllocationRecord> Emulator::FindAllocation(uint64_t address) const {
  for (auto* m : {&s_->Pool, &s_->Pages}) {
    auto it = m->upper_bound(address);
    if (it == m->begin()) continue;
    --it;
    const auto& r = it->second;
    if (r.Kind != (m == &s_->Pool ? AllocationKind::Pool : AllocationKind::Pages)) continue;
    if (address >= r.Address && (address < r.Address + r.Size || (r.Size == 0 && address == r.Address))) return r;
  }
  return std::nullopt;
}

void Emulator::SetMemoryFreedObserver(std::function<void(uint64_t start, uint64_t size)> observer) {
  s_->MemoryFreed = std::move(observer);
}

uint64_t Emulator::AllocationCount() const { return s_->AllocationSequence; }

std::string Emulator::LeakReport(uint64_t since) const {
  std::map<EFI_HANDLE, std::vector<AllocationRecord>> byOwner;
  std::vector<EFI_HANDLE> order;
  for (auto& r : Allocations()) {
    if (r.Sequence <= since) continue;
    if (!byOwner.count(r.Owner)) order.push_back(r.Owner);
    byOwner[r.Owner].push_back(r);
  }
  std::string out;
  for (EFI_HANDLE owner : order) {
    uint64_t poolCount = 0, poolBytes = 0, pageCount = 0, pageBytes = 0;
    for (auto& r : byOwner[owner]) {
      (r.Kind == AllocationKind::Pool ? poolCount : pageCount)++;
      (r.Kind == AllocationKind::Pool ? poolBytes : pageBytes) += r.Size;
    }
    out += OwnerName(owner) + ": " + std::to_string(poolCount) + " pool (" + std::to_string(poolBytes) +
           " bytes), " + std::to_string(pageCount) + " pages (" + std::to_string(pageBytes) + " bytes)\n";
    for (auto& r : byOwner[owner])
      out += "  [alloc " + std::to_string(r.Sequence) + "] " + (r.Kind == AllocationKind::Pool ? "pool " : "pages ") +
             MemoryTypeName(r.Type) + " " + std::to_string(r.Size) + " bytes at " + Hex(r.Address) + "\n";
  }
  return out;
}

}  // namespace emu

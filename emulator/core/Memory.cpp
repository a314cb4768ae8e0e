// Pool and page allocation, the page arena, the memory map and allocation tracking.
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "emulator/core/State.h"

namespace emu {
namespace {

constexpr uint64_t kArenaSize = kArenaEnd - kArenaBase;
constexpr int kPageProtection = PROT_READ | PROT_WRITE | PROT_EXEC;  // loaded images run from pages
constexpr UINT64 kMemoryAttributeWb = 0x8;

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

}  // namespace

// ---- arena ----

bool Emulator::State::MapArena() {
  void* p = mmap(reinterpret_cast<void*>(kArenaBase), kArenaSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return false;
  if (p != reinterpret_cast<void*>(kArenaBase)) {  // kernels without MAP_FIXED_NOREPLACE treat it as a hint
    munmap(p, kArenaSize);
    return false;
  }
  ArenaMapped = true;
  return true;
}

void Emulator::State::UnmapArena() {
  if (ArenaMapped) munmap(reinterpret_cast<void*>(kArenaBase), kArenaSize);
  ArenaMapped = false;
}

bool Emulator::State::RangeFree(uint64_t start, uint64_t size) const {
  if (start < kArenaBase || start >= kArenaEnd || size > kArenaEnd - start) return false;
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
  const uint64_t top = std::min(limitExclusive, kArenaEnd) & ~(EFI_PAGE_SIZE - 1);
  uint64_t gapEnd = kArenaEnd;
  for (auto it = Pages.rbegin();; ++it) {
    const uint64_t gapStart = it == Pages.rend() ? kArenaBase : it->first + it->second.Size;
    const uint64_t end = std::min(gapEnd, top);
    if (end > gapStart && end - gapStart >= size) return end - size;
    if (it == Pages.rend()) break;
    gapEnd = it->first;
  }
  return std::nullopt;
}

// ---- fault injection ----

bool Emulator::State::InjectAllocationFault(AllocationKind kind, EFI_STATUS* status) {
  if (!AllocFailAt || AllocFaultHit) return false;
  if (AllocFailKind != AllocationKind::Any && AllocFailKind != kind) return false;
  if (++AllocCounted != AllocFailAt) return false;
  AllocFaultHit = true;
  *status = AllocFailStatus;
  Log.Add(kind::Fault, std::string(kind == AllocationKind::Pool ? "pool" : "page") + " allocation " +
                           std::to_string(AllocFailAt) + " failed with " + StatusName(AllocFailStatus));
  return true;
}

// ---- pool ----

EFI_STATUS Emulator::State::AllocatePoolInternal(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (!buffer || !ValidMemoryType(type)) return EFI_INVALID_PARAMETER;
  CheckMemoryChange("AllocatePool");
  EFI_STATUS status;
  if (InjectAllocationFault(AllocationKind::Pool, &status)) return status;
  if (size > kMaxPoolSize) return EFI_OUT_OF_RESOURCES;
  void* p = std::malloc(size ? size : 1);
  if (!p) return EFI_OUT_OF_RESOURCES;
  const uint64_t address = reinterpret_cast<uint64_t>(p);
  Pool[address] = AllocationRecord{AllocationKind::Pool, address, size, type, Owner, ++AllocationSequence};
  ++MapKey;
  *buffer = p;
  return EFI_SUCCESS;
}

void Emulator::State::FreePoolInternal(VOID* buffer) {
  CheckMemoryChange("FreePool");
  Pool.erase(reinterpret_cast<uint64_t>(buffer));
  std::free(buffer);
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
  if (counted && InjectAllocationFault(AllocationKind::Pages, &status)) return status;
  const EFI_STATUS notFound = type == AllocateAnyPages ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
  if (pages > kArenaSize / EFI_PAGE_SIZE) return notFound;
  const uint64_t size = pages * EFI_PAGE_SIZE;
  std::optional<uint64_t> start;
  switch (type) {
    case AllocateAnyPages:
      start = FindFreeRange(size, kArenaEnd);
      break;
    case AllocateMaxAddress:
      // The whole range must lie at or below the given address.
      if (*memory != UINT64_MAX) start = FindFreeRange(size, *memory + 1);
      else start = FindFreeRange(size, kArenaEnd);
      break;
    default:
      if (RangeFree(*memory, size)) start = *memory;
      break;
  }
  if (!start) return notFound;
  void* p = reinterpret_cast<void*>(*start);
  if (mprotect(p, size, kPageProtection) != 0) return EFI_OUT_OF_RESOURCES;
  Pages[*start] = AllocationRecord{AllocationKind::Pages, *start, size, memoryType, Owner, ++AllocationSequence};
  ++MapKey;
  *memory = *start;
  return EFI_SUCCESS;
}

EFI_STATUS Emulator::State::FreePagesInternal(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (memory & (EFI_PAGE_SIZE - 1)) return EFI_INVALID_PARAMETER;
  CheckMemoryChange("FreePages");
  if (pages == 0 || pages > kArenaSize / EFI_PAGE_SIZE) return EFI_NOT_FOUND;
  const uint64_t size = pages * EFI_PAGE_SIZE;
  // The range must lie inside one allocation this arena handed out.
  auto it = Pages.upper_bound(memory);
  if (it == Pages.begin()) return EFI_NOT_FOUND;
  --it;
  AllocationRecord record = it->second;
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
  void* p = reinterpret_cast<void*>(memory);
  madvise(p, size, MADV_DONTNEED);  // reads as zero when handed out again
  mprotect(p, size, PROT_NONE);     // and a stale access faults meanwhile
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
  uint64_t cursor = kArenaBase;
  for (auto& [start, record] : s.Pages) {
    add(cursor, start, EfiConventionalMemory);
    add(start, start + record.Size, record.Type);
    cursor = start + record.Size;
  }
  add(cursor, kArenaEnd, EfiConventionalMemory);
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
  for (auto& [a, r] : s_->Pages) out.push_back(r);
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
    if (address >= r.Address && (address < r.Address + r.Size || (r.Size == 0 && address == r.Address))) return r;
  }
  return std::nullopt;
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

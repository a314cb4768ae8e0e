#include "emulator/components/app-protocols/MemoryAttribute.h"

#include <sys/mman.h>

#include <cstdio>

#include "emulator/core/Emulator.h"
#include "emulator/loader/Trap.h"

namespace emu {
namespace {
MemoryAttributeComponent *gAttributes = nullptr;
CallLog *gLog = nullptr;

constexpr uint64_t kPage = EFI_PAGE_SIZE;
constexpr uint64_t kKnownAttributes = EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;
// The access of pages without attributes: what the arena hands out.
constexpr int kFullAccess = PROT_READ | PROT_WRITE | PROT_EXEC;

int Protection(uint64_t attributes) {
  if (attributes & EFI_MEMORY_RP) return PROT_NONE;
  int protection = kFullAccess;
  if (attributes & EFI_MEMORY_RO) protection &= ~PROT_WRITE;
  if (attributes & EFI_MEMORY_XP) protection &= ~PROT_EXEC;
  return protection;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Args(uint64_t base, uint64_t length) { return Hex(base) + " +" + Hex(length); }

// The pages an allocation spans: a pool block's own pages (its run also holds a guard page that
// is never handed out), or the pages allocated.
std::pair<uint64_t, uint64_t> PagesOf(const AllocationRecord &r) {
  const uint64_t start = r.Address & ~(kPage - 1);
  const uint64_t end = (r.Address + (r.Size != 0 ? r.Size : 1) + kPage - 1) & ~(kPage - 1);
  return {start, end};
}
}  // namespace

MemoryAttributeComponent::MemoryAttributeComponent(Emulator &emu)
    : emu_(emu), log_(emu, "memory-attribute", "EFI_MEMORY_ATTRIBUTE_PROTOCOL") {
  protocol_.GetMemoryAttributes = &Get;
  protocol_.SetMemoryAttributes = &Set;
  protocol_.ClearMemoryAttributes = &Clear;
  gAttributes = this;
  gLog = &log_;
  RegisterGuidName(gEfiMemoryAttributeProtocolGuid, "EFI_MEMORY_ATTRIBUTE_PROTOCOL");
  emu_.SetMemoryFreedObserver([this](uint64_t start, uint64_t size) { Freed(start, size); });
  trap::SetProtectedMemoryHook(&GiveBack);
}

MemoryAttributeComponent::~MemoryAttributeComponent() {
  if (gAttributes != this) return;
  trap::SetProtectedMemoryHook(nullptr);
  emu_.SetMemoryFreedObserver(nullptr);
  // The pages go back to what the arena gave: the platform frees them after this.
  for (const auto &[address, page] : pages_) mprotect(reinterpret_cast<void *>(address), kPage, kFullAccess);
  gAttributes = nullptr;
  gLog = nullptr;
}

EFI_STATUS MemoryAttributeComponent::Install() {
  return emu_.InstallProtocolInterface(&handle_, &gEfiMemoryAttributeProtocolGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

// A range the protocol may act on: page-aligned, not empty, not wrapping, and every page of it
// handed out by the platform (in the memory map as allocated); free memory and anything outside
// the emulated memory is not found.
EFI_STATUS MemoryAttributeComponent::CheckRange(uint64_t base, uint64_t length) const {
  if (length == 0 || base % kPage != 0 || length % kPage != 0 || base + length < base) return EFI_INVALID_PARAMETER;
  std::map<uint64_t, uint64_t> spans;  // start -> end of every allocation's pages
  for (const AllocationRecord &r : emu_.Allocations()) {
    const auto [start, end] = PagesOf(r);
    uint64_t &known = spans[start];
    known = std::max(known, end);
  }
  for (uint64_t page = base; page < base + length;) {
    auto it = spans.upper_bound(page);
    if (it == spans.begin()) return EFI_NOT_FOUND;
    --it;
    if (page >= it->second) return EFI_NOT_FOUND;
    page = it->second;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryAttributeComponent::Get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                                UINT64 Length, UINT64 *Attributes) {
  if (gAttributes == nullptr) return EFI_NOT_READY;
  const std::string args = Args(BaseAddress, Length);
  if (This == nullptr || Attributes == nullptr) return gLog->Record("GetMemoryAttributes", args, EFI_INVALID_PARAMETER);
  if (const EFI_STATUS status = gAttributes->CheckRange(BaseAddress, Length); EFI_ERROR(status))
    return gLog->Record("GetMemoryAttributes", args, status);
  std::optional<uint64_t> seen;
  for (uint64_t page = BaseAddress; page < BaseAddress + Length; page += kPage) {
    const auto it = gAttributes->pages_.find(page);
    const uint64_t attributes = it != gAttributes->pages_.end() ? it->second.attributes : 0;
    if (seen && *seen != attributes) return gLog->Record("GetMemoryAttributes", args, EFI_NO_MAPPING);
    seen = attributes;
  }
  *Attributes = *seen;
  return gLog->Record("GetMemoryAttributes", args + " = " + AttributeText(*seen), EFI_SUCCESS);
}

EFI_STATUS EFIAPI MemoryAttributeComponent::Set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                                UINT64 Length, UINT64 Attributes) {
  if (gAttributes == nullptr) return EFI_NOT_READY;
  const std::string args = Args(BaseAddress, Length) + " " + AttributeText(Attributes);
  if (This == nullptr) return gLog->Record("SetMemoryAttributes", args, EFI_INVALID_PARAMETER);
  return gLog->Record("SetMemoryAttributes", args, gAttributes->Change(BaseAddress, Length, Attributes, true));
}

EFI_STATUS EFIAPI MemoryAttributeComponent::Clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                  EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes) {
  if (gAttributes == nullptr) return EFI_NOT_READY;
  const std::string args = Args(BaseAddress, Length) + " " + AttributeText(Attributes);
  if (This == nullptr) return gLog->Record("ClearMemoryAttributes", args, EFI_INVALID_PARAMETER);
  return gLog->Record("ClearMemoryAttributes", args, gAttributes->Change(BaseAddress, Length, Attributes, false));
}

// Attributes to set or clear: at least one bit, and only the three the protocol knows.
EFI_STATUS MemoryAttributeComponent::Change(uint64_t base, uint64_t length, uint64_t attributes, bool set) {
  if (attributes == 0 || (attributes & ~kKnownAttributes) != 0) return EFI_INVALID_PARAMETER;
  if (const EFI_STATUS status = CheckRange(base, length); EFI_ERROR(status)) return status;
  for (uint64_t page = base; page < base + length; page += kPage) {
    Page &p = pages_[page];
    p.attributes = set ? p.attributes | attributes : p.attributes & ~attributes;
    if (const auto record = emu_.FindAllocation(page + kPage - 1)) p.owner = record->Owner;
    p.given = false;
    mprotect(reinterpret_cast<void *>(page), kPage, Protection(p.attributes));
    if (p.attributes == 0) pages_.erase(page);
  }
  const auto record = emu_.FindAllocation(base + kPage - 1);
  changes_.push_back({set ? "SetMemoryAttributes" : "ClearMemoryAttributes", base, length, attributes,
                      emu_.OwnerName(record ? record->Owner : nullptr)});
  return EFI_SUCCESS;
}

void MemoryAttributeComponent::Freed(uint64_t start, uint64_t size) {
  // The pages are inaccessible now, as all free memory is; the allocation took their attributes.
  pages_.erase(pages_.lower_bound(start), pages_.lower_bound(start + size));
}

// In the signal handler: a map lookup and mprotect, nothing that allocates.
bool MemoryAttributeComponent::GiveBack(uintptr_t address, bool byGuest) {
  if (gAttributes == nullptr || byGuest) return false;
  const auto it = gAttributes->pages_.find(address & ~(kPage - 1));
  if (it == gAttributes->pages_.end()) return false;
  it->second.given = true;
  for (AttributeChange &change : gAttributes->changes_)
    if (address - change.base < change.length) change.given = true;
  return mprotect(reinterpret_cast<void *>(it->first), kPage, kFullAccess) == 0;
}

std::vector<MemoryAttributeComponent::Range> MemoryAttributeComponent::Ranges() const {
  std::vector<Range> ranges;
  for (const auto &[address, page] : pages_) {
    const std::string owner = emu_.OwnerName(page.owner);
    if (!ranges.empty() && ranges.back().base + ranges.back().length == address &&
        ranges.back().attributes == page.attributes && ranges.back().owner == owner) {
      ranges.back().length += kPage;
      ranges.back().given = ranges.back().given || page.given;
      continue;
    }
    ranges.push_back({address, kPage, page.attributes, owner, page.given});
  }
  return ranges;
}

std::string MemoryAttributeComponent::AttributeText(uint64_t attributes) {
  std::string text;
  const std::pair<uint64_t, const char *> names[] = {{EFI_MEMORY_RP, "RP"}, {EFI_MEMORY_XP, "XP"}, {EFI_MEMORY_RO, "RO"}};
  for (const auto &[bit, name] : names)
    if (attributes & bit) text += (text.empty() ? "" : "|") + std::string(name);
  if (attributes & ~kKnownAttributes) text += (text.empty() ? "" : "|") + Hex(attributes & ~kKnownAttributes);
  return text.empty() ? "none" : text;
}

}  // namespace emu

#include "emulator/components/cpu/GuestCpu.h"

#include <cpuid.h>

#include <cstdio>
#include <cstring>

#include "emulator/core/Emulator.h"

namespace emu {
namespace {

GuestCpu *gActiveCpu = nullptr;

constexpr uint64_t kPagePresent = 1, kPageWritable = 2, kPageLarge = 0x80;
constexpr uint64_t kGiB = 1ULL << 30;
constexpr unsigned kEntries = 512;
constexpr uint64_t kPml4Span = kGiB * kEntries;  // what one PML4 entry maps

// OSXSAVE as the host's CPUID reports it: guest code asks CPUID (which runs natively) and then
// reads CR4, so the two must agree.
uint64_t HostCr4() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  const bool osxsave = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_OSXSAVE) != 0;
  return GuestCpu::kCr4 | (osxsave ? GuestCpu::kCr4OsXsave : 0);
}

}  // namespace

GuestCpu *ActiveCpu() { return gActiveCpu; }

GuestCpu::GuestCpu()
    : cr4_(HostCr4()),
      msrs_{
          // Enabled xAPIC at its usual address, this processor the bootstrap one.
          {kApicBase, "IA32_APIC_BASE", 0xFEE00900ULL, 0},
          // Fast strings, automatic thermal control, performance monitoring, enhanced SpeedStep,
          // MONITOR/MWAIT and xTPR messages off: what firmware leaves; a guest's writes are kept.
          {kMiscEnable, "IA32_MISC_ENABLE", 0x850089ULL, ~0ULL},
          // The power-on page attribute table; caching is the guest's view only.
          {kPat, "IA32_PAT", 0x0007040600070406ULL, ~0ULL},
          // Long mode enabled and active, no-execute on; SYSCALL off as firmware leaves it.
          {kEfer, "IA32_EFER", 0xD00ULL, 0},
          // The segment bases are the host thread's own (its thread pointer lives in FS): firmware
          // keeps them zero, and a guest may write that but no other value.
          {kFsBase, "IA32_FS_BASE", 0, 0},
          {kGsBase, "IA32_GS_BASE", 0, 0},
          {kKernelGsBase, "IA32_KERNEL_GS_BASE", 0, 0},
      } {
  gActiveCpu = this;
}

GuestCpu::~GuestCpu() {
  if (gActiveCpu == this) gActiveCpu = nullptr;
}

bool GuestCpu::BuildPageTables(Emulator &emu) {
  EFI_PHYSICAL_ADDRESS base = 0xFFFFFFFFULL;
  if (emu.AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 3, &base) != EFI_SUCCESS) return false;
  auto *pml4 = reinterpret_cast<uint64_t *>(base);
  std::memset(pml4, 0, 3 * 4096);
  const uint64_t regions[2] = {kArenaLowBase, kArenaHighBase};
  for (unsigned r = 0; r < 2; ++r) {
    const uint64_t pdptAddress = base + 4096 * (r + 1);
    auto *pdpt = reinterpret_cast<uint64_t *>(pdptAddress);
    const uint64_t first = regions[r] / kPml4Span * kPml4Span;
    pml4[regions[r] / kPml4Span] = pdptAddress | kPagePresent | kPageWritable;
    for (unsigned i = 0; i < kEntries; ++i) pdpt[i] = (first + i * kGiB) | kPagePresent | kPageWritable | kPageLarge;
  }
  cr3_ = base;
  return true;
}

bool GuestCpu::ReadCr(unsigned n, uint64_t *value, char *why, size_t size) const {
  switch (n) {
    case 0: *value = cr0_; return true;
    case 3:
      if (cr3_ == 0) break;
      *value = cr3_;
      return true;
    case 4: *value = cr4_; return true;
    case 8: *value = cr8_; return true;
  }
  std::snprintf(why, size, "reads CR%u, which the platform does not give guest code", n);
  return false;
}

bool GuestCpu::WriteCr(unsigned n, uint64_t value, char *why, size_t size) {
  switch (n) {
    case 0:
      if (((value ^ cr0_) & ~kCr0Ts) == 0) {
        cr0_ = value;
        return true;
      }
      std::snprintf(why, size, "writes CR0 = 0x%llX over 0x%llX, which would change paging or the mode",
                    static_cast<unsigned long long>(value), static_cast<unsigned long long>(cr0_));
      return false;
    case 3:
      if (cr3_ != 0 && ((value ^ cr3_) & ~kCr3Flags) == 0) return true;  // a flush of the translations
      std::snprintf(why, size, "writes CR3 = 0x%llX over 0x%llX, which would change paging",
                    static_cast<unsigned long long>(value), static_cast<unsigned long long>(cr3_));
      return false;
    case 4:
      if (((value ^ cr4_) & ~kCr4Pge) == 0) {
        cr4_ = value;
        return true;
      }
      std::snprintf(why, size, "writes CR4 = 0x%llX over 0x%llX, which would change paging or the mode",
                    static_cast<unsigned long long>(value), static_cast<unsigned long long>(cr4_));
      return false;
    case 8:
      // The task priority: only bits 3:0 exist, and no interrupt controller here reads them.
      cr8_ = value & 0xF;
      return true;
  }
  std::snprintf(why, size, "writes CR%u, which the platform does not give guest code", n);
  return false;
}

GuestCpu::Msr *GuestCpu::FindMsr(uint32_t msr) {
  for (Msr &m : msrs_)
    if (m.index == msr) return &m;
  return nullptr;
}

const GuestCpu::Msr *GuestCpu::FindMsr(uint32_t msr) const { return const_cast<GuestCpu *>(this)->FindMsr(msr); }

bool GuestCpu::ReadMsr(uint32_t msr, uint64_t *value, char *why, size_t size) const {
  if (const Msr *m = FindMsr(msr)) {
    *value = m->value;
    return true;
  }
  std::snprintf(why, size, "reads MSR 0x%X, which this platform does not have", msr);
  return false;
}

bool GuestCpu::WriteMsr(uint32_t msr, uint64_t value, char *why, size_t size) {
  Msr *m = FindMsr(msr);
  if (!m) {
    std::snprintf(why, size, "writes MSR 0x%X = 0x%llX, which this platform does not have", msr,
                  static_cast<unsigned long long>(value));
    return false;
  }
  if (((value ^ m->value) & ~m->writable) != 0) {
    std::snprintf(why, size, "writes %s = 0x%llX over 0x%llX, which the platform does not allow", m->name,
                  static_cast<unsigned long long>(value), static_cast<unsigned long long>(m->value));
    return false;
  }
  m->value = value;
  return true;
}

}  // namespace emu

// The processor state a 64-bit UEFI platform shows the code it runs: the control registers of long
// mode with paging on, a table of model-specific registers and the interrupt flag. The host's own
// registers are never touched: guest code reads and writes these values, and a write that would
// change paging or the processor mode is refused (the caller halts the platform with the reason).
// Every member the trap handler calls neither allocates nor locks.
#pragma once
#include <cstddef>
#include <cstdint>

namespace emu {

class Emulator;

class GuestCpu {
 public:
  // CR0: PE, MP, ET, NE, WP and PG, as a UEFI x64 platform runs (alignment checking off).
  static constexpr uint64_t kCr0 = 0x80010033ULL;
  static constexpr uint64_t kCr0Ts = 1ULL << 3;  // task switched: the only bit a write may change
  // CR4: PAE, MCE, PGE, OSFXSR and OSXMMEXCPT; OSXSAVE as the host has it (XGETBV runs natively);
  // LA57 clear (4-level paging).
  static constexpr uint64_t kCr4 = 0x6E0ULL;
  static constexpr uint64_t kCr4Pge = 1ULL << 7;  // toggled to flush global translations: accepted
  static constexpr uint64_t kCr4OsXsave = 1ULL << 18;
  static constexpr uint64_t kCr3Flags = 0x18ULL;  // PWT and PCD: no effect on what is mapped

  static constexpr uint32_t kApicBase = 0x1B, kMiscEnable = 0x1A0, kPat = 0x277, kEfer = 0xC0000080,
                            kFsBase = 0xC0000100, kGsBase = 0xC0000101, kKernelGsBase = 0xC0000102;

  // Becomes the active processor (the trap handler's) until destroyed.
  GuestCpu();
  ~GuestCpu();
  GuestCpu(const GuestCpu &) = delete;
  GuestCpu &operator=(const GuestCpu &) = delete;

  // Builds the 4-level identity map of the emulated memory (1 GiB pages over the low and the high
  // arena, three pages below 4 GiB, allocated as reserved memory so that they appear in the memory
  // map) and points CR3 at it. False when the pages cannot be had.
  bool BuildPageTables(Emulator &emu);

  // Each returns false with `why` filled (at most `size` bytes, NUL-terminated) when the platform
  // does not allow it: an unknown register, or a write that would change paging or the mode.
  bool ReadCr(unsigned n, uint64_t *value, char *why, size_t size) const;
  bool WriteCr(unsigned n, uint64_t value, char *why, size_t size);
  bool ReadMsr(uint32_t msr, uint64_t *value, char *why, size_t size) const;
  bool WriteMsr(uint32_t msr, uint64_t value, char *why, size_t size);

  // The interrupt flag CLI and STI change; on at start, as at TPL_APPLICATION.
  bool InterruptsOn() const { return interrupts_; }
  void SetInterrupts(bool on) { interrupts_ = on; }

  uint64_t Cr3() const { return cr3_; }

 private:
  struct Msr {
    uint32_t index;
    const char *name;
    uint64_t value;
    uint64_t writable;  // bits a write may change; a write changing any other bit is refused
  };
  Msr *FindMsr(uint32_t msr);
  const Msr *FindMsr(uint32_t msr) const;

  uint64_t cr0_ = kCr0, cr3_ = 0, cr4_ = kCr4, cr8_ = 0;
  bool interrupts_ = true;
  Msr msrs_[7];
};

// The processor the trap handler carries privileged instructions out on (NULL: none, and they
// halt the platform as any other fault).
GuestCpu *ActiveCpu();

}  // namespace emu

// The memory attribute protocol for applications: EFI_MEMORY_ATTRIBUTE_PROTOCOL on a handle of
// its own. Attributes (EFI_MEMORY_RP, XP, RO) are kept per 4 KiB page of the emulated memory that
// is handed out (pages, pool, images), and carried out on those pages with mprotect: a guest that
// writes to its read-only page, reads its read-protected one or runs code from an execute-protected
// one faults, and the run halts. Nothing outside the emulated memory is ever touched. The
// platform's own code is never stopped by them: when it reaches such a page (reading a string an
// application hands it, freeing the block) the page gets its access back and is marked so. Freed
// pages lose their attributes with the allocation.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Protocol/MemoryAttribute.h"
#include "emulator/components/app-protocols/CallLog.h"

namespace emu {

class Emulator;

class MemoryAttributeComponent {
 public:
  explicit MemoryAttributeComponent(Emulator &emu);
  ~MemoryAttributeComponent();
  MemoryAttributeComponent(const MemoryAttributeComponent &) = delete;
  MemoryAttributeComponent &operator=(const MemoryAttributeComponent &) = delete;

  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *Protocol() { return &protocol_; }
  const std::map<std::string, size_t> &Calls() const { return log_.Calls(); }

  // The ranges that carry attributes now, adjacent pages with the same attributes together.
  struct Range {
    uint64_t base = 0, length = 0;
    uint64_t attributes = 0;
    std::string owner;   // whose allocation the range lies in
    bool given = false;  // the platform's own code reached a page of it and got its access back
  };
  std::vector<Range> Ranges() const;
  // Every change an application made, in order, as it asked for it (the pages may since have been
  // freed or given back).
  struct AttributeChange {
    std::string member;  // SetMemoryAttributes or ClearMemoryAttributes
    uint64_t base = 0, length = 0;
    uint64_t attributes = 0;
    std::string owner;
    bool given = false;  // the platform's own code later reached a page of it
  };
  const std::vector<AttributeChange> &Changes() const { return changes_; }
  // "RO|XP" for a set of attribute bits ("none" for 0).
  static std::string AttributeText(uint64_t attributes);

 private:
  static EFI_STATUS EFIAPI Get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                               UINT64 *Attributes);
  static EFI_STATUS EFIAPI Set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                               UINT64 Attributes);
  static EFI_STATUS EFIAPI Clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                 UINT64 Attributes);
  static bool GiveBack(uintptr_t address, bool byGuest);
  EFI_STATUS CheckRange(uint64_t base, uint64_t length) const;
  EFI_STATUS Change(uint64_t base, uint64_t length, uint64_t attributes, bool set);
  void Freed(uint64_t start, uint64_t size);

  struct Page {
    uint64_t attributes = 0;
    EFI_HANDLE owner = nullptr;
    bool given = false;
  };
  Emulator &emu_;
  CallLog log_;
  EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::map<uint64_t, Page> pages_;  // by page address; only pages with attributes
  std::vector<AttributeChange> changes_;
};

}  // namespace emu

// Builds a HOB list as the PEI phase hands it to DXE: the handoff HOB first, then the HOBs in the
// order they were added, then the end-of-list HOB. Raw HOBs carry arbitrary bytes, for tests of
// malformed lists. Emulator::InstallHobList places the list in memory and publishes it.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "Pi/Hob.h"

namespace emu {

class HobBuilder {
 public:
  HobBuilder& SetBootMode(UINT32 bootMode);
  // GUID extension HOB: header + Name + data, length rounded up to 8 bytes.
  HobBuilder& AddGuid(const EFI_GUID& name, const void* data, size_t size);
  HobBuilder& AddGuid(const EFI_GUID& name, const std::vector<uint8_t>& data) {
    return AddGuid(name, data.data(), data.size());
  }
  HobBuilder& AddFv(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  HobBuilder& AddFv2(EFI_PHYSICAL_ADDRESS base, UINT64 length, const EFI_GUID& fvName, const EFI_GUID& fileName);
  HobBuilder& AddFv3(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT32 authenticationStatus, bool extractedFv,
                     const EFI_GUID& fvName, const EFI_GUID& fileName);
  // Bytes copied as they stand (header included, nothing checked or padded).
  HobBuilder& AddRaw(const std::vector<uint8_t>& bytes);
  // Leave out the handoff HOB or the end HOB (malformed lists).
  HobBuilder& OmitHandoff(bool omit = true);
  HobBuilder& OmitEnd(bool omit = true);
  // Force the handoff HOB's EfiEndOfHobList (default: the address of the end-of-list HOB).
  HobBuilder& OverrideEndOfHobList(EFI_PHYSICAL_ADDRESS value);

  // The list's bytes for placement at `base` (the handoff HOB's addresses depend on it).
  // memoryBottom/memoryTop fill the handoff HOB's memory fields.
  std::vector<uint8_t> Build(EFI_PHYSICAL_ADDRESS base, EFI_PHYSICAL_ADDRESS memoryBottom = 0,
                             EFI_PHYSICAL_ADDRESS memoryTop = 0) const;
  // Size Build produces.
  size_t Size() const;

 private:
  UINT32 bootMode_ = 0;  // BOOT_WITH_FULL_CONFIGURATION
  std::vector<std::vector<uint8_t>> hobs_;
  bool omitHandoff_ = false;
  bool omitEnd_ = false;
  std::optional<EFI_PHYSICAL_ADDRESS> endOverride_;
};

}  // namespace emu

// The protocols boot software and applications ask the platform for beyond what the drivers
// need (emulator/components/app-protocols/): Unicode collation, device-path text, random numbers
// (seeded: the same seed, the same bytes), memory attributes, PKCS#7 verification, and for a run
// with --initrd the initrd behind LoadFile2. Installed by a boot step before the boot manager, so
// both `boot` and `run` have them; they live until the boot is released.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/board/Boot.h"
#include "emulator/components/app-protocols/InitrdLoadFile2.h"
#include "emulator/components/app-protocols/MemoryAttribute.h"
#include "emulator/components/app-protocols/Rng.h"

namespace dxe_emu {

// --rng-seed's value: a whole number, decimal or 0x hexadecimal, that fits 64 bits.
std::optional<uint64_t> ParseRngSeed(const std::string &text);

void InstallApplicationProtocols(BootContext &ctx);
// Installs the initrd beside them (a run's --initrd); false when the protocols are not installed.
bool InstallInitrd(std::vector<uint8_t> bytes);
// Goes before the emulator does: the memory attributes give their pages back.
void ReleaseApplicationProtocols();

// What they saw, for the reports.
struct ApplicationProtocolFacts {
  uint64_t rngSeed = emu::kDefaultRngSeed;
  std::map<std::string, size_t> calls;  // "<protocol> <member>" -> count
  std::vector<emu::MemoryAttributeComponent::AttributeChange> attributeChanges;
  std::vector<emu::MemoryAttributeComponent::Range> attributeRanges;
  bool initrdInstalled = false, initrdDelivered = false;
  uint64_t initrdSize = 0;
};
ApplicationProtocolFacts ApplicationProtocolsSeen();

}  // namespace dxe_emu

// `dxe-emu boot --fail-allocation N`: the N-th allocation the drivers ask for fails, and the report
// says which one it was and whose; N = 0 only counts them, so a sweep knows how far to go.
#pragma once
#include <iosfwd>

#include "emulator/board/Boot.h"

#include <map>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dxe_emu {
struct AllocationFaultRecord {
  std::string whose;                             // the image and step that asked for the failed one
  // Each driver allocation asked for: the sequence number it takes when granted, and the driver.
  std::vector<std::pair<uint64_t, std::string>> asked;
  size_t failed = SIZE_MAX;  // the entry of the one failed (it took no number)
};
// Arms the fault on ctx.emu (nothing when the option is not given).
void ArmAllocationFault(BootContext &ctx);
// The "allocation fault" section of the report (nothing when the option is not given).
void WriteAllocationFaultReport(const BootContext &ctx, BootReport &report);
}  // namespace dxe_emu

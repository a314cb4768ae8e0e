#include "emulator/board/AllocationFault.h"
#include "emulator/report/ReportModel.h"

#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <ostream>

namespace dxe_emu {
namespace {

// The loaded image whose code asked for the allocation: the table call returns into it.
const emu::LoadedImageRecord *ImageHolding(const emu::ImageLoader &loader, uint64_t caller) {
  for (const emu::LoadedImageRecord *image : loader.Images())
    if (caller >= image->Base && caller - image->Base < image->Pages * EFI_PAGE_SIZE) return image;
  return nullptr;
}

// A driver's allocation: one asked for through the boot services table. The platform's own
// components call the emulator directly, so every table call comes from UEFI code, which on this
// platform is the drivers (in either flavour; the firmware images are named by the call's address).
bool IsDriverAllocation(uint64_t caller) { return caller != 0; }

std::string TypeName(EFI_MEMORY_TYPE type) {
  static constexpr const char *kNames[] = {"EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData",
                                           "EfiBootServicesCode", "EfiBootServicesData", "EfiRuntimeServicesCode",
                                           "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
                                           "EfiACPIReclaimMemory", "EfiACPIMemoryNVS"};
  const auto index = static_cast<size_t>(type);
  return index < std::size(kNames) ? kNames[index] : "memory type " + std::to_string(index);
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

void ArmAllocationFault(BootContext &ctx) {
  if (!ctx.options.failAllocation) return;
  // The image is named when the failure happens: a driver that fails its entry is unloaded.
  auto record = std::make_shared<AllocationFaultRecord>();
  ctx.emu.SetAllocationFaultFilter([&ctx, record](uint64_t caller) {
    if (!IsDriverAllocation(caller)) return false;
    const emu::LoadedImageRecord *image = ImageHolding(ctx.loader, caller);
    const std::string driver = image ? image->Name : ctx.emu.OwnerName(ctx.emu.CurrentOwner());
    // Until the failure, each call may be the one that fails.
    if (!ctx.emu.AllocationFaultHit()) {
      record->whose = (image ? image->Name + "+" + Hex(caller - image->Base)
                             : "a host-linked driver (running: " + driver + ")") +
                      " during step " + ctx.currentStep;
      record->failed = record->asked.size();
    }
    // The allocation about to be made takes the next sequence number.
    record->asked.emplace_back(ctx.emu.AllocationCount() + 1, driver);
    return true;
  });
  ctx.allocationFault = record;
  // 0 counts without failing: arm past any count the boot can reach.
  const uint64_t n = *ctx.options.failAllocation;
  ctx.emu.FailNthAllocation(n ? n : std::numeric_limits<uint64_t>::max());
}

void WriteAllocationFaultReport(const BootContext &ctx, BootReport &report) {
  if (!ctx.options.failAllocation) return;
  ReportSection &section = report.Section("allocation_fault", "allocation fault");
  section.Add("driver allocations counted: " + std::to_string(ctx.emu.AllocationsSinceArming()))
      .Field("counted", ctx.emu.AllocationsSinceArming());
  // What the drivers' own calls left allocated at the end, per driver.
  const auto fault = ctx.emu.InjectedAllocation();
  std::map<uint64_t, std::string> askedBy;
  for (size_t i = 0; i < ctx.allocationFault->asked.size(); ++i)
    if (!(fault && i == ctx.allocationFault->failed)) askedBy[ctx.allocationFault->asked[i].first] = ctx.allocationFault->asked[i].second;
  std::map<std::string, std::pair<size_t, uint64_t>> held;
  for (const emu::AllocationRecord &a : ctx.emu.Allocations()) {
    const auto asked = askedBy.find(a.Sequence);
    if (asked == askedBy.end()) continue;
    auto &[count, bytes] = held[asked->second];
    ++count;
    bytes += a.Size;
  }
  std::string line = "held by the drivers at the end:";
  ReportJson heldJson = ReportJson::object();
  if (held.empty()) line += " nothing";
  for (const auto &[driver, sum] : held) {
    line += (driver == held.begin()->first ? " " : ", ") + driver + " " + std::to_string(sum.first) + " (" +
            std::to_string(sum.second) + " bytes)";
    heldJson[driver] = {{"blocks", sum.first}, {"bytes", sum.second}};
  }
  section.Add(std::move(line)).Field("held", std::move(heldJson));
  if (!fault) {
    section.Add(std::string("failed: none") +
                (*ctx.options.failAllocation ? " (the drivers asked for fewer)" : " (counting only)"))
        .Field("failed", nullptr);
    return;
  }
  const char *kind = fault->Kind == emu::AllocationKind::Pool ? "pool" : "pages";
  section
      .Add("failed: allocation " + std::to_string(fault->Number) + " (" + kind + ", " + std::to_string(fault->Size) +
           " bytes of " + TypeName(fault->Type) + ") asked for by " + ctx.allocationFault->whose)
      .Field("failed", {{"allocation", fault->Number},
                        {"kind", kind},
                        {"size", fault->Size},
                        {"memory_type", TypeName(fault->Type)},
                        {"asked_by", ctx.allocationFault->whose}});
}

}  // namespace dxe_emu

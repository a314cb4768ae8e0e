#include "emulator/bus/Bus.h"

#include <cstdio>
#include <stdexcept>

#include "emulator/bus/HardwareHook.h"
#include "emulator/core/Emulator.h"

namespace emu {
namespace {
Bus *gActiveBus = nullptr;
}  // namespace

Bus *ActiveBus() { return gActiveBus; }
void SetActiveBus(Bus *bus) { gActiveBus = bus; }

Bus::Bus() : pci_(std::make_unique<PciExpress>()), private_(std::make_unique<PrivateConfig>()) {
  AddRegion(
      "pci-express", kPciExpressBase, kPciExpressSize, [this](uint64_t off, uint32_t w) { return pci_->Read(off, w); },
      [this](uint64_t off, uint32_t w, uint32_t v) { pci_->Write(off, w, v); });
  AddRegion(
      "private-config", kPrivateConfigBase, kPrivateConfigSize,
      [this](uint64_t off, uint32_t w) {
        uint32_t value = AllOnes(w);
        // The bus sees this whole window as claimed, so a sideband port without a reader must be
        // recorded here, with its offset turned back into a full address.
        if (!private_->Read(off, w, &value)) {
          value = AllOnes(w);
          unclaimed_.push_back({BusAccess::Kind::MmioRead, kPrivateConfigBase + off, w, value});
        }
        return value;
      },
      [this](uint64_t off, uint32_t w, uint32_t v) {
        if (!private_->Write(off, w, v))
          unclaimed_.push_back({BusAccess::Kind::MmioWrite, kPrivateConfigBase + off, w, v});
      });
  // Port 0x80 only latches the byte for a diagnostic display; the trace keeps the history.
  AddPorts(
      "post-code", kPostCodePort, 1, [](uint64_t, uint32_t w) { return AllOnes(w); },
      [](uint64_t, uint32_t, uint32_t) {});
  AddObserver(TracePortWrite);
  SetActiveBus(this);
  AttachKitHardwareHook();
}

Bus::~Bus() {
  // A bus created later may have taken over, so only the bus that is still active clears the
  // pointer and the kit hook.
  if (ActiveBus() == this) {
    SetActiveBus(nullptr);
    DetachKitHardwareHook();
  }
}

// A read nobody answers reads all ones, as on a bus without the device, and a memory write nobody
// takes is dropped; the trace says which (port writes are traced anyway).
void Bus::TraceUnclaimed(const BusAccess &access) {
  Emulator *emu = Emulator::Current();
  if (!emu) return;
  const bool port = access.kind == BusAccess::Kind::IoRead;
  char text[80];
  if (access.kind == BusAccess::Kind::MmioWrite)
    std::snprintf(text, sizeof text, "mmio 0x%08llX (%u bytes) <- 0x%X dropped",
                  static_cast<unsigned long long>(access.address), unsigned(access.width), access.value);
  else
    std::snprintf(text, sizeof text, "%s 0x%0*llX (%u bytes) -> all ones", port ? "port" : "mmio", port ? 4 : 8,
                  static_cast<unsigned long long>(access.address), unsigned(access.width));
  emu->Trace().Add(access.kind == BusAccess::Kind::MmioWrite ? kind::UnclaimedWrite : kind::UnclaimedRead, text);
}

void Bus::TracePortWrite(const BusAccess &access) {
  Emulator *emu = Emulator::Current();
  if (access.kind != BusAccess::Kind::IoWrite || !emu) return;
  char text[64];
  std::snprintf(text, sizeof text, "0x%04X <- 0x%0*X%s", unsigned(access.address), int(2 * access.width), access.value,
                access.address == kPostCodePort ? " POST code" : "");
  emu->Trace().Add(kind::PortWrite, text,
                   {{"port", uint64_t(access.address)}, {"value", uint64_t(access.value)},
                    {"width", uint64_t(access.width)}, {"post_code", access.address == kPostCodePort}});
}

const Bus::Range *Bus::Find(const std::map<uint64_t, Range> &ranges, uint64_t address) {
  auto it = ranges.upper_bound(address);
  // Ranges do not overlap, so only the last one starting at or below the address can hold it; if
  // the first range starts above, none does.
  if (it == ranges.begin()) return nullptr;
  --it;
  // Subtracting first avoids computing base + size; the address is already known to be at or above
  // the base.
  return address - it->second.base < it->second.size ? &it->second : nullptr;
}

void Bus::Insert(std::map<uint64_t, Range> &ranges, Range range) {
  // The end must be representable too: base 0xFFFFFFFFFFFFF000 with size 0x1000 sums to 0 and is
  // refused.
  if (range.size == 0 || range.base + range.size < range.base)
    throw std::invalid_argument("bus range " + range.name + " is empty or wraps");
  auto next = ranges.lower_bound(range.base);
  if (next != ranges.end() && next->second.base < range.base + range.size)
    throw std::invalid_argument("bus range " + range.name + " overlaps " + next->second.name);
  // With ports 0x60 to 0x63 claimed, a new base of 0x63 is refused (3 < 4), while 0x64 fits.
  if (next != ranges.begin()) {
    auto prev = std::prev(next);
    if (range.base - prev->second.base < prev->second.size)
      throw std::invalid_argument("bus range " + range.name + " overlaps " + prev->second.name);
  }
  const uint64_t base = range.base;
  ranges.emplace(base, std::move(range));
}

void Bus::AddRegion(std::string name, uint64_t base, uint64_t size, ReadFn read, WriteFn write) {
  Insert(regions_, {std::move(name), base, size, std::move(read), std::move(write)});
}

// Needs the exact base; another address inside the region removes nothing. A region's own callback
// must not call this, as it would destroy the function being run.
void Bus::RemoveRegion(uint64_t base) { regions_.erase(base); }

void Bus::AddPorts(std::string name, uint16_t first, uint16_t count, ReadFn read, WriteFn write) {
  Insert(ports_, {std::move(name), first, count, std::move(read), std::move(write)});
}

void Bus::Notify(const BusAccess &access) {
  // Observers must not add observers from here, since growing the vector would invalidate this
  // loop.
  for (const Observer &observer : observers_) observer(access);
}

uint32_t Bus::MmioRead(uint64_t address, uint32_t width) {
  const Range *r = Find(regions_, address);
  uint32_t value = AllOnes(width);
  if (r && r->read)
    value = r->read(address - r->base, width) & AllOnes(width);
  else
    Unclaimed({BusAccess::Kind::MmioRead, address, width, value});
  Notify({BusAccess::Kind::MmioRead, address, width, value});
  return value;
}

void Bus::MmioWrite(uint64_t address, uint32_t width, uint32_t value) {
  value &= AllOnes(width);
  const Range *r = Find(regions_, address);
  if (r && r->write)
    r->write(address - r->base, width, value);
  else
    Unclaimed({BusAccess::Kind::MmioWrite, address, width, value});
  Notify({BusAccess::Kind::MmioWrite, address, width, value});
}

uint32_t Bus::IoRead(uint16_t port, uint32_t width) {
  const Range *r = Find(ports_, port);
  uint32_t value = AllOnes(width);
  if (r && r->read)
    value = r->read(port - r->base, width) & AllOnes(width);
  else
    Unclaimed({BusAccess::Kind::IoRead, port, width, value});
  Notify({BusAccess::Kind::IoRead, port, width, value});
  return value;
}

void Bus::IoWrite(uint16_t port, uint32_t width, uint32_t value) {
  value &= AllOnes(width);
  const Range *r = Find(ports_, port);
  if (r && r->write)
    r->write(port - r->base, width, value);
  else
    unclaimed_.push_back({BusAccess::Kind::IoWrite, port, width, value});
  // Logged whether or not the port is claimed, and before Notify, so an observer already finds
  // this write in PortWrites.
  portWrites_.push_back({BusAccess::Kind::IoWrite, port, width, value});
  Notify({BusAccess::Kind::IoWrite, port, width, value});
}

void Bus::Unclaimed(const BusAccess &access) {
  unclaimed_.push_back(access);
  TraceUnclaimed(access);
}

std::vector<uint32_t> Bus::PostCodes() const {
  std::vector<uint32_t> codes;
  for (const BusAccess &a : portWrites_)
    if (a.address == kPostCodePort) codes.push_back(a.value);
  return codes;
}

}  // namespace emu

#include "emulator/components/chipset/Chipset.h"

#include <cstdio>
#include <stdexcept>

#include "emulator/core/Emulator.h"

namespace emu {
namespace {

constexpr PciAddress kLpc{0, 31, 0};
constexpr PciAddress kBridge{0, 31, 1};
constexpr uint16_t kIntelVendor = 0x8086;
constexpr uint8_t kRootPortDevices[6] = {0x1C, 0x1C, 0x1D, 0x1D, 0x1B, 0x1B};
constexpr uint8_t kRootPortSidebandPorts[6] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85};

// A group's position in the table is the group number inside a pad ID, so entries must not be
// reordered. Groups on the same port occupy adjoining ranges: the first has 0x19 pads of 16 bytes
// from 0x600, and 0x600 + 0x190 = 0x790 is where the second begins.
const std::vector<GpioGroupLayout> kVariant1 = {
    {0x6E, 0x20, 0x80, 0x84, 0x600, 0x19}, {0x6E, 0x30, 0x88, 0x8C, 0x790, 0x1A}, {0x6D, 0x20, 0x80, 0x84, 0x600, 0x18},
    {0x6D, 0x2C, 0x88, 0x8C, 0x780, 0x18}, {0x6B, 0x38, 0x90, 0x94, 0x900, 0x0D}, {0x6B, 0x40, 0x98, 0x9C, 0x9D0, 0x18},
    {0x6D, 0x38, 0x90, 0x94, 0x900, 0x08}, {0x6B, 0x2C, 0x88, 0x8C, 0x780, 0x18}, {0x6A, 0x30, 0x90, 0x94, 0x740, 0x12},
    {0x6A, 0x3C, 0x98, 0x9C, 0x860, 0x0C}, {0x6B, 0x20, 0x80, 0x84, 0x600, 0x18}, {0x6C, 0x20, 0x80, 0x84, 0x600, 0x10},
    {0x6D, 0x40, 0xA0, 0xA4, 0xA00, 0x28}, {0x6B, 0x4C, 0xA0, 0xA4, 0xB50, 0x09}, {0x6D, 0x3C, 0x98, 0x9C, 0x980, 0x08},
    {0x6A, 0x20, 0x80, 0x84, 0x600, 0x0B}, {0x6A, 0x28, 0x88, 0x8C, 0x6B0, 0x09},
};
const std::vector<GpioGroupLayout> kVariant2 = {
    {0x6E, 0x20, 0x80, 0x84, 0x600, 0x19}, {0x6E, 0x30, 0x88, 0x8C, 0x790, 0x1A}, {0x6A, 0x20, 0x80, 0x84, 0x600, 0x18},
    {0x6D, 0x20, 0x80, 0x84, 0x600, 0x18}, {0x6A, 0x2C, 0x88, 0x8C, 0x780, 0x18}, {0x6D, 0x30, 0x88, 0x8C, 0x790, 0x18},
    {0x6E, 0x40, 0x90, 0x94, 0x930, 0x08}, {0x6D, 0x3C, 0x90, 0x94, 0x910, 0x18}, {0x6C, 0x20, 0x80, 0x84, 0x600, 0x10},
    {0x6D, 0x48, 0x98, 0x9C, 0xA90, 0x28}, {0x6E, 0x44, 0x98, 0x9C, 0x9B0, 0x09}, {0x6B, 0x20, 0x80, 0x84, 0x600, 0x08},
    {0x6B, 0x24, 0x88, 0x8C, 0x680, 0x0B}, {0x6A, 0x38, 0x90, 0x94, 0x900, 0x09}, {0x6A, 0x40, 0x98, 0x9C, 0x990, 0x06},
};

// The 24-bit timer at a virtual time.
uint32_t PmTimerAt(uint64_t ns) {
  const unsigned __int128 ticks = static_cast<unsigned __int128>(ns) * Chipset::kPmTimerHz / 1000000000ULL;
  return static_cast<uint32_t>(ticks) & 0xFFFFFF;
}

// One map key for port and offset: port 0x6E, offset 0x600 becomes 0x6E0600.
uint32_t Key(uint8_t port, uint16_t offset) { return (uint32_t{port} << 16) | offset; }

std::string Hex(uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// Any variant other than 2 gets the first table.
const std::vector<GpioGroupLayout> &GpioGroups(int variant) { return variant == 2 ? kVariant2 : kVariant1; }

struct Chipset::RootPort {
  PciAddress address;
  std::shared_ptr<PciDevice> device;
  std::shared_ptr<PciDevice> behind;
  std::optional<uint8_t> attachedBus;
  bool needsLinkSequence = false;  // a processor root port whose link starts disabled
};

namespace {
// A processor root port's link is up once the enabling sequence has left its bits as it leaves
// them (0xC20 bits 4 and 5, 0xC38 bit 3 and 0xB0 bit 4 clear, 0x508 bit 1 set) and the link has
// trained (0x11A bit 1 clear); until then nothing behind it answers.
bool LinkUp(const PciDevice &d) {
  return (d.Get(0xC20, 1) & 0x30) == 0 && (d.Get(0xC38, 1) & 0x08) == 0 && (d.Get(0xB0, 1) & 0x10) == 0 &&
         (d.Get(0x508, 1) & 0x02) != 0 && (d.Get(0x11A, 1) & 0x02) == 0;
}
}  // namespace

Chipset::Chipset(Emulator &emu, Bus &bus, ChipsetConfig config) : emu_(emu), bus_(bus), config_(config) {
  pmTimerFrozen_ = PmTimerAt(emu_.NowNs());
  bus_.Pci().Attach(kLpc, kIntelVendor, config_.lpcDeviceId);

  auto bridge = std::make_shared<PciDevice>(kIntelVendor, 0x9D20);
  if (config_.bridgeHidden) {
    bridge->Hook(0, PciDevice::kConfigSize, [](PciDevice &, uint32_t, uint32_t w) { return AllOnes(w); },
                 [](PciDevice &, uint32_t, uint32_t, uint32_t) {});
  } else {
    bridge->Hook(
        0xD8, 2,
        [this](PciDevice &d, uint32_t, uint32_t) {
          ++bridgeStatusReads_;
          return d.Get(0xD8, 2);
        },
        [this](PciDevice &d, uint32_t, uint32_t, uint32_t value) {
          d.Set(0xD8, 2, value);
          if (value & 1) BridgeStatusWrite(value);
        });
  }
  bus_.Pci().Attach(kBridge, bridge);

  for (const GpioGroupLayout &g : GpioGroups(Variant())) ClaimPrivatePort(g.port);
  for (uint8_t port : kRootPortSidebandPorts) ClaimPrivatePort(port);

  bus_.AddPorts(
      "pm-timer", kPmTimerPort, 4,
      [this](uint64_t, uint32_t) {
        // Reading the timer takes time on the virtual clock, so a busy wait on it ends.
        const uint32_t value = PmTimerValue();
        ++pmTimerReads_;
        const uint64_t start = emu_.NowNs();
        emu_.AdvanceClock(config_.pmTimerQuantumNs);
        // On the timeline, the reads of one polling loop (nothing but the access between them) are
        // one wait of the image that polls.
        TimelineLog &timeline = emu_.Timeline();
        if (timeline.Enabled())
          timeline.AddWait(timeline.Running(emu_.CurrentOwner()), "PM-timer wait", timeline::PmTimer, start,
                           emu_.NowNs(), kHardwareAccessNs);
        return value;
      },
      [](uint64_t, uint32_t, uint32_t) {});
}

// The port handlers capture this object, so they must not outlive it. Groups share ports, so
// ReleasePort is called repeatedly for some of them.
Chipset::~Chipset() {
  for (const GpioGroupLayout &g : GpioGroups(Variant())) bus_.Private().ReleasePort(g.port);
  for (uint8_t port : kRootPortSidebandPorts) bus_.Private().ReleasePort(port);
}

int Chipset::VariantOf(uint16_t lpcDeviceId) {
  const uint16_t id = lpcDeviceId & 0xFFE0;
  return id == 0x0280 || id == 0x9D80 ? 2 : 1;
}

uint32_t Chipset::PmTimerValue() const { return config_.pmTimerStopped ? pmTimerFrozen_ : PmTimerAt(emu_.NowNs()); }

// Splits a pad ID into chip ID (bits 31-24), group (23-16) and pad number (15-0) and throws unless
// all three fit this variant. The pad accessors call it first, so their offset arithmetic works on
// a valid pad.
const GpioGroupLayout &Chipset::Group(uint32_t padId) const {
  const auto &groups = GpioGroups(Variant());
  const uint32_t group = (padId >> 16) & 0xFF, pad = padId & 0xFFFF;
  if ((padId >> 24) != ChipId() || group >= groups.size() || pad >= groups[group].padCount)
    throw std::out_of_range("no such pad " + Hex(padId, 8));
  return groups[group];
}

// A register that was never written reads as 0.
uint32_t Chipset::PrivateRead(uint8_t port, uint16_t offset) const {
  auto it = registers_.find(Key(port, offset));
  return it == registers_.end() ? 0 : it->second;
}

uint32_t Chipset::PrivateRegister(uint8_t port, uint16_t offset) const { return PrivateRead(port, offset); }
void Chipset::SetPrivateRegister(uint8_t port, uint16_t offset, uint32_t value) { registers_[Key(port, offset)] = value; }

uint32_t Chipset::PadConfig(uint32_t padId) const {
  const GpioGroupLayout &g = Group(padId);
  return PrivateRead(g.port, uint16_t(g.padConfig + 16 * (padId & 0xFFFF)));
}

// Stores the value whatever the pad's locks say; only memory writes check them.
void Chipset::SetPadConfig(uint32_t padId, uint32_t value) {
  const GpioGroupLayout &g = Group(padId);
  registers_[Key(g.port, uint16_t(g.padConfig + 16 * (padId & 0xFFFF)))] = value;
}

// Each pad has a 4-bit field, eight to a register, of which the low two bits hold the owner. Pad 9
// is in the register at ownership + 4, bits 4-5.
void Chipset::SetPadOwner(uint32_t padId, uint8_t owner) {
  const GpioGroupLayout &g = Group(padId);
  const uint32_t pad = padId & 0xFFFF;
  uint32_t &reg = registers_[Key(g.port, uint16_t(g.ownership + 4 * (pad / 8)))];
  const unsigned shift = 4 * (pad % 8);
  reg = (reg & ~(3U << shift)) | (uint32_t(owner & 3) << shift);
}

void Chipset::SetOutputLock(uint32_t padId, bool locked) {
  const GpioGroupLayout &g = Group(padId);
  const uint32_t pad = padId & 0xFFFF;
  // One bit per pad, 32 pads to a register, with registers 8 bytes apart because the two lock
  // kinds alternate. Pad 33 is bit 1 of the register at outputLock + 8.
  uint32_t &reg = registers_[Key(g.port, uint16_t(g.outputLock + 8 * (pad / 32)))];
  reg = locked ? reg | (1U << (pad % 32)) : reg & ~(1U << (pad % 32));
}

void Chipset::SetConfigLock(uint32_t padId, bool locked) {
  const GpioGroupLayout &g = Group(padId);
  const uint32_t pad = padId & 0xFFFF;
  uint32_t &reg = registers_[Key(g.port, uint16_t(g.configLock + 8 * (pad / 32)))];
  reg = locked ? reg | (1U << (pad % 32)) : reg & ~(1U << (pad % 32));
}

// The index counts registers of 32 pads, not pads. An unknown group throws, but the index is not
// checked.
uint32_t Chipset::OutputLockRegister(uint32_t group, uint32_t index) const {
  const GpioGroupLayout &g = GpioGroups(Variant()).at(group);
  return PrivateRead(g.port, uint16_t(g.outputLock + 8 * index));
}

uint32_t Chipset::ConfigLockRegister(uint32_t group, uint32_t index) const {
  const GpioGroupLayout &g = GpioGroups(Variant()).at(group);
  return PrivateRead(g.port, uint16_t(g.configLock + 8 * index));
}

void Chipset::ClaimPrivatePort(uint8_t port) {
  // Several groups live on one port, so the constructor asks for the same port more than once; one
  // pair of handlers serves them all.
  if (bus_.Private().Claimed(port)) return;
  bus_.Private().ClaimPort(
      port,
      [this, port](uint16_t offset, uint32_t width) {
        // Registers are stored as whole dwords; narrower reads are cut out of them. A one-byte
        // read at offset 0x602 returns bits 16-23 of the register at 0x600.
        const uint16_t aligned = offset & ~3;
        return (PrivateRead(port, aligned) >> (8 * (offset & 3))) & AllOnes(width);
      },
      [this, port](uint16_t offset, uint32_t width, uint32_t value) {
        // Only aligned 32-bit writes reach the registers.
        if (width != 4 || (offset & 3)) {
          emu_.Trace().Add("gpio", "port " + Hex(port, 2) + " offset " + Hex(offset, 4) + ": partial write dropped");
          return;
        }
        MmioWritePrivate(port, offset, value);
      });
}

// What a private register is: a pad's first configuration register (padId set), a lock or
// ownership register (named), or plain storage (empty name).
std::string Chipset::PadName(uint8_t port, uint16_t offset, bool *isConfig, uint32_t *padId) const {
  *isConfig = false;
  const auto &groups = GpioGroups(Variant());
  for (uint32_t gi = 0; gi < groups.size(); ++gi) {
    const GpioGroupLayout &g = groups[gi];
    if (g.port != port) continue;
    // Rounded up: 0x28 pads need two registers of each lock kind, 0x19 pads need one.
    const unsigned lockRegs = (g.padCount + 31) / 32;
    for (unsigned n = 0; n < lockRegs; ++n) {
      if (offset == g.configLock + 8 * n) return "group " + std::to_string(gi) + " config lock[" + std::to_string(n) + "]";
      if (offset == g.outputLock + 8 * n) return "group " + std::to_string(gi) + " output lock[" + std::to_string(n) + "]";
    }
    if (offset >= g.ownership && offset < g.ownership + 4 * ((g.padCount + 7) / 8))
      return "group " + std::to_string(gi) + " ownership";
    // Only the first of a pad's four dwords matches; the other three are treated as plain storage.
    // The ID built here is the one Group takes apart.
    if (offset >= g.padConfig && offset < g.padConfig + 16 * g.padCount && (offset - g.padConfig) % 16 == 0) {
      *isConfig = true;
      *padId = (ChipId() << 24) | (gi << 16) | ((offset - g.padConfig) / 16);
      return "pad " + Hex(*padId, 8);
    }
  }
  return {};
}

// Applies a memory write by the kind of register PadName finds: ownership and lock registers
// refuse it, a pad's first configuration register takes it unless the output lock is set, and the
// rest simply store it.
void Chipset::MmioWritePrivate(uint8_t port, uint16_t offset, uint32_t value) {
  bool isConfig = false;
  uint32_t padId = 0;
  const std::string name = PadName(port, offset, &isConfig, &padId);
  if (!name.empty() && !isConfig) {
    // Ownership and lock registers are read-only to memory writes.
    emu_.Trace().Add("gpio", name + ": memory write " + Hex(value, 8) + " ignored (sideband only)");
    return;
  }
  if (isConfig) {
    const GpioGroupLayout &g = Group(padId);
    const uint32_t pad = padId & 0xFFFF;
    const uint32_t lock = PrivateRead(g.port, uint16_t(g.outputLock + 8 * (pad / 32)));
    if (lock & (1U << (pad % 32))) {
      emu_.Trace().Add("gpio", name + ": write " + Hex(value, 8) + " ignored (output locked)");
      return;
    }
    const uint32_t old = PrivateRead(port, offset);
    registers_[Key(port, offset)] = value;
    // Bit 0 is the pad's level; changes to the other bits are stored without a trace entry.
    if ((old ^ value) & 1)
      emu_.Trace().Add("gpio", name + " level " + std::to_string(old & 1) + " -> " + std::to_string(value & 1));
    return;
  }
  registers_[Key(port, offset)] = value;
}

// Stores the value without looking at locks or read-only rules, so this is how a driver can change
// ownership and lock registers. A write that leaves a named register unchanged is not traced.
void Chipset::SidebandWrite(uint8_t port, uint16_t offset, uint32_t value) {
  bool isConfig = false;
  uint32_t padId = 0;
  const std::string name = PadName(port, offset, &isConfig, &padId);
  const uint32_t old = PrivateRead(port, offset);
  registers_[Key(port, offset)] = value;
  if (!name.empty() && old != value)
    emu_.Trace().Add("gpio", name + " " + Hex(old, 8) + " -> " + Hex(value, 8) + " (sideband)");
}

void Chipset::BridgeStatusWrite(uint32_t value) {
  PciDevice &bridge = *bus_.Pci().Find(kBridge);
  const uint32_t address = bridge.Get(0xD0, 4);
  SidebandMessage m{uint8_t(address >> 24), (bridge.Get(0xDC, 4) & 0xFFFF0000) | (address & 0xFFFF),
                    uint8_t(value >> 8), bridge.Get(0xD4, 4), 0, uint16_t(bridge.Get(0xDA, 2))};
  // The routing word's bits 15-12 enable the data's bytes 3-0: a write changes only those.
  const unsigned enables = m.routing >> 12;
  uint32_t byteMask = 0;
  for (unsigned i = 0; i < 4; ++i)
    if (enables & (1U << i)) byteMask |= 0xFFU << (8 * i);
  char text[160];
  if (config_.bridgeBusyStuck) {
    std::snprintf(text, sizeof text, "port 0x%02X offset 0x%04X opcode 0x%02X data 0x%08X: busy, never completes",
                  m.port, m.offset, m.opcode, m.data);
    emu_.Trace().Add("sideband", text);
    messages_.push_back(m);
    return;
  }
  m.response = config_.bridgeResponse & 3;
  if (m.response == 0 && m.opcode == 0x13)
    SidebandWrite(m.port, uint16_t(m.offset), (PrivateRead(m.port, uint16_t(m.offset)) & ~byteMask) | (m.data & byteMask));
  char enablesText[32] = "";
  if (enables != 0xF) std::snprintf(enablesText, sizeof enablesText, " byte enables 0x%X", enables);
  std::snprintf(text, sizeof text, "port 0x%02X offset 0x%04X opcode 0x%02X data 0x%08X%s: response %u", m.port,
                m.offset, m.opcode, m.data, enablesText, m.response);
  emu_.Trace().Add("sideband", text);
  messages_.push_back(m);
  bridge.Set(0xD8, 2, (value & ~0x7U) | (uint32_t(m.response) << 1));
}

Chipset::RootPort &Chipset::NewRootPort(PciAddress address, uint8_t secondary, uint8_t subordinate) {
  auto rp = std::make_unique<RootPort>();
  rp->address = address;
  rp->device = std::make_shared<PciDevice>(kIntelVendor, address.device == 1 ? 0x1901 : 0x9D10);
  // The starting bus numbers are set before the hook exists, so they cause no trace entry; nothing
  // is behind the port yet to be routed.
  rp->device->Set(0x19, 1, secondary);
  rp->device->Set(0x1A, 1, subordinate);
  // The hook can keep this pointer because each RootPort has its own heap allocation, which does
  // not move when rootPorts_ grows.
  RootPort *raw = rp.get();
  // The bus-number registers steer configuration cycles: every write re-routes.
  rp->device->Hook(0x18, 4, nullptr, [this, raw](PciDevice &d, uint32_t offset, uint32_t width, uint32_t value) {
    const uint32_t oldSecondary = d.Get(0x19, 1), oldSubordinate = d.Get(0x1A, 1);
    d.Set(offset, width, value);
    char text[128];
    std::snprintf(text, sizeof text, "root port %02X:%02X.%X secondary/subordinate 0x%02X/0x%02X -> 0x%02X/0x%02X",
                  raw->address.bus, raw->address.device, raw->address.function, oldSecondary, oldSubordinate,
                  d.Get(0x19, 1), d.Get(0x1A, 1));
    emu_.Trace().Add("pci", text);
    Reroute(*raw);
  });
  bus_.Pci().Attach(address, rp->device);
  rootPorts_.push_back(std::move(rp));
  return *rootPorts_.back();
}

// Ports come in six controllers of four. Index 13 is controller 3, slot 1: device 0x1D, with its
// function number in bits 4-7 of register 0 on sideband port 0x83. That register has to agree with
// the PCI address, since drivers can read the function from it.
PciDevice &Chipset::AddChipsetRootPort(unsigned index, uint8_t function, uint8_t secondary, uint8_t subordinate) {
  if (index >= 24 || function > 7) throw std::out_of_range("chipset root port index or function");
  const unsigned controller = index / 4, slot = index % 4;
  uint32_t &functions = registers_[Key(kRootPortSidebandPorts[controller], 0)];
  functions = (functions & ~(0xFU << (4 * slot))) | (uint32_t(function) << (4 * slot));
  return *NewRootPort({0, kRootPortDevices[controller], function}, secondary, subordinate).device;
}

PciDevice &Chipset::AddProcessorRootPort(uint8_t function, bool bit4Set, unsigned linkBusyReads, uint8_t secondary,
                                         uint8_t subordinate) {
  RootPort &rp = NewRootPort({0, 1, function}, secondary, subordinate);
  RootPort *raw = &rp;
  rp.needsLinkSequence = bit4Set;
  PciDevice &d = *rp.device;
  d.Set(0xB0, 1, bit4Set ? 0x10 : 0x00);
  d.Set(0xC20, 1, 0x30);
  d.Set(0xC38, 1, 0x08);
  d.Set(0x508, 1, 0x00);
  d.Set(0x11A, 1, 0x02);
  for (uint32_t reg : {0xB0U, 0xC20U, 0xC38U, 0x508U}) {
    d.Hook(reg, 1, nullptr, [this, function, reg, raw](PciDevice &dev, uint32_t offset, uint32_t width, uint32_t value) {
      dev.Set(offset, width, value);
      rootPortWrites_.push_back({{0, 1, function}, reg, width, value});
      Reroute(*raw);
    });
  }
  // The link training bit clears after the chosen number of reads.
  d.Hook(0x11A, 1, [this, function, linkBusyReads, raw](PciDevice &dev, uint32_t, uint32_t) {
    const uint64_t reads = ++linkStatusReads_[function];
    if (reads > linkBusyReads && (dev.Get(0x11A, 1) & 0x02)) {
      dev.Set(0x11A, 1, dev.Get(0x11A, 1) & ~0x02U);
      Reroute(*raw);
    }
    return dev.Get(0x11A, 1);
  }, nullptr);
  if (linkBusyReads == 0) d.Set(0x11A, 1, 0x00);
  return d;
}

uint64_t Chipset::LinkStatusReads(uint8_t function) const {
  auto it = linkStatusReads_.find(function);
  return it == linkStatusReads_.end() ? 0 : it->second;
}

// Puts a device behind an existing root port, replacing the previous one; a null device leaves the
// port empty. It becomes reachable at once if the port's bus numbers already allow it.
void Chipset::AttachBehind(PciAddress rootPort, std::shared_ptr<PciDevice> device) {
  for (auto &rp : rootPorts_) {
    if (rp->address != rootPort) continue;
    // The old device has to be detached here: with an unchanged secondary bus number Reroute would
    // see the route as current and leave the old device in place.
    if (rp->attachedBus) bus_.Pci().Detach({*rp->attachedBus, 0, 0});
    rp->attachedBus.reset();
    rp->behind = std::move(device);
    Reroute(*rp);
    return;
  }
  throw std::invalid_argument("no root port at that address");
}

std::optional<uint8_t> Chipset::BusBehind(PciAddress rootPort) const {
  for (const auto &rp : rootPorts_)
    if (rp->address == rootPort) return rp->attachedBus;
  return std::nullopt;
}

void Chipset::Reroute(RootPort &rp) {
  const uint8_t secondary = uint8_t(rp.device->Get(0x19, 1)), subordinate = uint8_t(rp.device->Get(0x1A, 1));
  const bool routable =
      rp.behind && secondary != 0 && subordinate >= secondary && (!rp.needsLinkSequence || LinkUp(*rp.device));
  if (rp.attachedBus && (!routable || *rp.attachedBus != secondary)) {
    bus_.Pci().Detach({*rp.attachedBus, 0, 0});
    rp.attachedBus.reset();
  }
  if (routable && !rp.attachedBus) {
    bus_.Pci().Attach({secondary, 0, 0}, rp.behind);
    rp.attachedBus = secondary;
  }
}

}  // namespace emu

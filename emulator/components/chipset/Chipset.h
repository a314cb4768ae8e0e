// The chipset of the emulated platform: the LPC device at 0:31.0 (its device ID selects the
// variant), the sideband bridge at 0:31.1, the private configuration window's GPIO communities
// (ownership, configuration and output locks that only sideband messages change, pad
// configuration registers whose bit 0 is the output level), the chipset root ports (devices 0x1C,
// 0x1D, 0x1B, functions kept in the root-port controllers' private register 0), the processor root
// ports at 0:1.0-0:1.2 (whose links come up through their enabling sequence), real bus routing
// behind every root port, the sideband bridge's byte enables, and the ACPI PM timer at port
// 0x1808 on the virtual clock. Pad level and lock changes go to the trace (kind "gpio"), sideband
// messages as kind "sideband", bus changes as kind "pci".
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/bus/Bus.h"

namespace emu {

class Emulator;

// One GPIO group as the hardware lays it out (the same numbers the firmware's tables carry).
struct GpioGroupLayout {
  uint8_t port;
  uint16_t ownership, configLock, outputLock, padConfig, padCount;
};
// The groups of chipset variant 1 (17) or 2 (15).
const std::vector<GpioGroupLayout> &GpioGroups(int variant);

struct ChipsetConfig {
  uint16_t lpcDeviceId = 0xA304;  // masked with 0xFFE0: 0xA300, variant 1
  bool bridgeHidden = false;      // the bridge reads all-ones (vendor ID 0xFFFF)
  uint8_t bridgeResponse = 0;     // non-zero: every message completes with this response status
  bool bridgeBusyStuck = false;   // the busy bit never clears
  uint64_t pmTimerQuantumNs = 1000000;  // each timer read moves the clock on this much
  bool pmTimerStopped = false;  // the timer never moves: every read gives the value it had at start-up
};

class Chipset {
 public:
  static constexpr uint16_t kPmTimerPort = 0x1808;
  static constexpr uint64_t kPmTimerHz = 3579545;

  Chipset(Emulator &emu, Bus &bus, ChipsetConfig config = {});
  ~Chipset();
  Chipset(const Chipset &) = delete;
  Chipset &operator=(const Chipset &) = delete;

  // 1 or 2; an unknown LPC device ID is driven as variant 1.
  int Variant() const { return VariantOf(config_.lpcDeviceId); }
  static int VariantOf(uint16_t lpcDeviceId);
  uint32_t ChipId() const { return Variant() == 2 ? 4 : 3; }
  uint32_t PadId(uint32_t group, uint32_t pad) const { return (ChipId() << 24) | (group << 16) | pad; }

  // GPIO state by PAD_ID (group and pad of the running variant; others throw std::out_of_range).
  uint32_t PadConfig(uint32_t padId) const;
  void SetPadConfig(uint32_t padId, uint32_t value);  // platform set-up, untraced
  bool PadLevel(uint32_t padId) const { return PadConfig(padId) & 1; }
  void SetPadOwner(uint32_t padId, uint8_t owner);
  void SetOutputLock(uint32_t padId, bool locked);
  void SetConfigLock(uint32_t padId, bool locked);
  uint32_t OutputLockRegister(uint32_t group, uint32_t index) const;
  uint32_t ConfigLockRegister(uint32_t group, uint32_t index) const;
  // Raw private configuration register (any claimed port), as the hardware holds it.
  uint32_t PrivateRegister(uint8_t port, uint16_t offset) const;
  void SetPrivateRegister(uint8_t port, uint16_t offset, uint32_t value);

  struct SidebandMessage {
    uint8_t port;
    uint32_t offset;
    uint8_t opcode;
    uint32_t data;
    uint8_t response;
    uint16_t routing;  // the routing word: bits 15-12 enable bytes 3-0 of the data
  };
  const std::vector<SidebandMessage> &SidebandMessages() const { return messages_; }
  // Status-register reads the bridge has answered (the busy polls).
  uint64_t BridgeStatusReads() const { return bridgeStatusReads_; }

  // Chipset root port `index` (0-23) at its controller's device with `function`; the function is
  // also stored in the controller's private register 0.
  PciDevice &AddChipsetRootPort(unsigned index, uint8_t function, uint8_t secondary = 0, uint8_t subordinate = 0);
  // Processor root port 0:1.<function>: register 0xB0 bit 4 as given, and bit 1 of 0x11A set for the
  // first `linkBusyReads` reads. With bit 4 set its link is down: the device behind it answers only
  // once the enabling sequence has run (0xC20 bits 4-5, 0xC38 bit 3 and 0xB0 bit 4 cleared, 0x508
  // bit 1 set) and 0x11A bit 1 has cleared.
  PciDevice &AddProcessorRootPort(uint8_t function, bool bit4Set = true, unsigned linkBusyReads = 0,
                                  uint8_t secondary = 0, uint8_t subordinate = 0);
  // The device that sits at device 0, function 0 behind a root port: reachable only at the port's
  // secondary bus while that bus is not 0 and not above the subordinate bus.
  void AttachBehind(PciAddress rootPort, std::shared_ptr<PciDevice> device);
  // Where the device behind a root port is reachable now.
  std::optional<uint8_t> BusBehind(PciAddress rootPort) const;
  // Every byte written to the processor root port registers, in order: (function, offset, value).
  struct RootPortWrite {
    PciAddress port;
    uint32_t offset;
    uint32_t width;
    uint32_t value;
  };
  const std::vector<RootPortWrite> &RootPortWrites() const { return rootPortWrites_; }
  uint64_t LinkStatusReads(uint8_t function) const;

  uint64_t PmTimerReads() const { return pmTimerReads_; }
  uint32_t PmTimerValue() const;  // 24 bits at the current virtual time (a stopped timer: its frozen value)

 private:
  struct Port;
  struct RootPort;
  const GpioGroupLayout &Group(uint32_t padId) const;
  void ClaimPrivatePort(uint8_t port);
  uint32_t PrivateRead(uint8_t port, uint16_t offset) const;
  void MmioWritePrivate(uint8_t port, uint16_t offset, uint32_t value);
  void SidebandWrite(uint8_t port, uint16_t offset, uint32_t value);
  void BridgeStatusWrite(uint32_t value);
  void Reroute(RootPort &rp);
  RootPort &NewRootPort(PciAddress address, uint8_t secondary, uint8_t subordinate);
  std::string PadName(uint8_t port, uint16_t offset, bool *isConfig, uint32_t *padId) const;

  Emulator &emu_;
  Bus &bus_;
  ChipsetConfig config_;
  std::map<uint32_t, uint32_t> registers_;  // (port << 16 | offset) -> value
  std::vector<SidebandMessage> messages_;
  std::vector<std::unique_ptr<RootPort>> rootPorts_;
  std::vector<RootPortWrite> rootPortWrites_;
  std::map<uint8_t, uint64_t> linkStatusReads_;
  uint64_t bridgeStatusReads_ = 0;
  uint64_t pmTimerReads_ = 0;
  uint32_t pmTimerFrozen_ = 0;
};

}  // namespace emu

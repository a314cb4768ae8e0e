// A Thunderbolt controller as configuration space shows it: its device ID, and the configuration
// mailbox at 0x548 (status) / 0x54C (command) as a state machine. A command is answered after a
// chosen number of status polls with the done bit (bit 0) and, for GET (0x13), the security level
// in bits 8-15; SET ((level << 8) | 0x11) changes the level when it completes. The done bit clears
// once the command register is cleared. Knobs: never answer, unreachable (every read all-ones),
// appear only after a moment of virtual time, or only while force power is asserted. Every
// exchange is traced as kind "thunderbolt".
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "emulator/bus/PciExpress.h"

namespace emu {

class Emulator;

struct ThunderboltControllerConfig {
  uint16_t deviceId = 0x15E7;
  uint8_t securityLevel = 1;
  unsigned answerAfterPolls = 0;  // status reads that still show the command running
  bool neverAnswers = false;
  bool unreachable = false;
  uint64_t appearAtNs = 0;  // absent (all-ones) before this virtual time
  // When set: present only while this returns true (force power asserted on its pad).
  std::function<bool()> powered;
};

class ThunderboltController {
 public:
  ThunderboltController(Emulator &emu, std::string name, ThunderboltControllerConfig config);
  std::shared_ptr<PciDevice> Device() const { return device_; }
  uint8_t SecurityLevel() const { return level_; }
  bool Present() const;
  unsigned Commands() const { return commands_; }
  unsigned StatusReads() const { return statusReads_; }
  const ThunderboltControllerConfig &Config() const { return config_; }

 private:
  uint32_t Read(uint32_t offset, uint32_t width);
  void Write(uint32_t offset, uint32_t width, uint32_t value);
  uint32_t Status();
  void Trace(const std::string &text);

  Emulator &emu_;
  std::string name_;
  ThunderboltControllerConfig config_;
  std::shared_ptr<PciDevice> device_;
  uint8_t level_;
  uint32_t command_ = 0;
  unsigned pollsLeft_ = 0;
  bool done_ = false;
  unsigned commands_ = 0;
  unsigned statusReads_ = 0;
};

}  // namespace emu

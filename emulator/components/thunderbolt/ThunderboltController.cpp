/*
 * Models a PCI device whose configuration accesses all pass through Read and Write, with two
 * registers acting as a command mailbox. A nonzero dword written to the command register starts a
 * command, reads of the status register carry it to completion, and writing zero ends it. Both
 * paths ask Present first, so an absent controller reads as all ones and drops writes. Accesses
 * outside the mailbox use the device's stored bytes.
 */
#include "emulator/components/thunderbolt/ThunderboltController.h"

#include <cstdio>

#include "emulator/bus/Bus.h"
#include "emulator/core/Emulator.h"

namespace emu {
namespace {
constexpr uint32_t kStatus = 0x548;
constexpr uint32_t kCommand = 0x54C;
constexpr uint32_t kGet = 0x13;
}  // namespace

ThunderboltController::ThunderboltController(Emulator &emu, std::string name, ThunderboltControllerConfig config)
    : emu_(emu), name_(std::move(name)), config_(std::move(config)), level_(config_.securityLevel) {
  device_ = std::make_shared<PciDevice>(0x8086, config_.deviceId);
  // The hooks hold a bare this while Device() shares ownership of the PciDevice, so this object
  // must outlive any access to the device.
  device_->Hook(
      0, PciDevice::kConfigSize, [this](PciDevice &, uint32_t offset, uint32_t width) { return Read(offset, width); },
      [this](PciDevice &, uint32_t offset, uint32_t width, uint32_t value) { Write(offset, width, value); });
}

bool ThunderboltController::Present() const {
  if (config_.unreachable) return false;
  if (emu_.NowNs() < config_.appearAtNs) return false;
  return !config_.powered || config_.powered();
}

void ThunderboltController::Trace(const std::string &text) { emu_.Trace().Add("thunderbolt", name_ + ": " + text); }

uint32_t ThunderboltController::Status() {
  ++statusReads_;
  // With answerAfterPolls 2, two reads show the command running and the third completes it; with 0
  // the first read does.
  if (command_ != 0 && !done_ && !config_.neverAnswers) {
    if (pollsLeft_ > 0) {
      --pollsLeft_;
    } else {
      done_ = true;
      char text[96];
      if (command_ == kGet) {
        std::snprintf(text, sizeof text, "GET done: level %u", level_);
      } else if ((command_ & 0xFF) == 0x11) {
        const uint8_t old = level_;
        // The level changes only here, so a SET cleared or replaced before completion has no
        // effect. 0x0311 sets level 3.
        level_ = uint8_t(command_ >> 8);
        std::snprintf(text, sizeof text, "SET done: level %u -> %u", old, level_);
      } else {
        std::snprintf(text, sizeof text, "command 0x%08X done", command_);
      }
      Trace(text);
    }
  }
  return (uint32_t(level_) << 8) | (done_ ? 1U : 0U);
}

uint32_t ThunderboltController::Read(uint32_t offset, uint32_t width) {
  if (!Present()) return AllOnes(width);
  if (offset == kStatus && width == 4) return Status();
  if (offset == kCommand && width == 4) return command_;
  return device_->Get(offset, width);
}

void ThunderboltController::Write(uint32_t offset, uint32_t width, uint32_t value) {
  if (!Present()) return;
  // Narrower writes to the command register land in the stored bytes and start nothing.
  if (offset != kCommand || width != 4) {
    device_->Set(offset, width, value);
    return;
  }
  char text[96];
  if (value == 0) {
    std::snprintf(text, sizeof text, "command cleared%s", done_ ? "" : " before done");
    command_ = 0;
    done_ = false;
    Trace(text);
    return;
  }
  ++commands_;
  command_ = value;
  done_ = false;
  pollsLeft_ = config_.answerAfterPolls;
  if (value == kGet) {
    std::snprintf(text, sizeof text, "command 0x%08X GET security level", value);
  } else if ((value & 0xFF) == 0x11) {
    std::snprintf(text, sizeof text, "command 0x%08X SET security level %u", value, (value >> 8) & 0xFF);
  } else {
    std::snprintf(text, sizeof text, "command 0x%08X unknown", value);
  }
  Trace(text + std::string(config_.neverAnswers ? " (will never answer)" : ""));
}

}  // namespace emu

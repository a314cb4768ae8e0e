// An ATA drive's S.M.A.R.T. feature set: IDENTIFY words 82, 84 and 85, the enable and attribute
// autosave state, RETURN STATUS answered with a device-to-host register FIS, READ DATA with the
// self-test status and polling times, READ LOG and WRITE LOG, and EXECUTE OFF-LINE IMMEDIATE with
// a self-test that runs on the emulator's virtual clock. The drive aborts (ABRT in the error
// register, EFI_DEVICE_ERROR to the AHCI driver) where ATA drives do: every SMART subcommand but
// ENABLE OPERATIONS while the feature set is disabled; undefined subcommands and off-line
// subroutines; READ LOG of a log it does not keep; WRITE LOG to a read-only log or of no pages. It
// keeps the log directory (00h), the summary error log (01h) and the self-test log (06h), read only,
// and the host-specific logs 80h-9Fh.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Protocol/StorageBusRecords.h"

namespace emu {

class Emulator;

struct AtaDriveConfig {
  bool SmartSupported = true;
  bool SmartEnabled = true;
  bool SelfTestSupported = true;
  bool Failing = false;         // RETURN STATUS answers threshold exceeded
  uint8_t ShortPolling = 2;     // minutes, SMART data byte 372
  uint8_t ExtendedPolling = 45;  // minutes, byte 373 (0xFF: see the word)
  uint16_t ExtendedPollingWord = 0;  // bytes 375-376
};

// One command as the device received it.
struct AtaCommand {
  std::string Protocol;  // "non-data", "pio-in", "pio-out"
  uint8_t Slot;          // the AHCI driver's function slot it came through (20, 21 or 22)
  uint8_t Command, Features, SectorNumber, CylinderLow, CylinderHigh;
  uint16_t SectorCount;
  uint32_t ByteCount;
  EFI_STATUS Status;
};

class AtaDevice {
 public:
  AtaDevice(Emulator &emu, AtaDriveConfig config);

  // The IDENTIFY DEVICE data as the drive would answer it now.
  std::array<uint16_t, 256> Identify() const;
  // The three command forms of the AHCI driver. NonData writes the register FIS into `fis`.
  EFI_STATUS NonData(const ATA_SMART_COMMAND_BLOCK &block, AHCI_RECEIVED_FIS *fis, uint8_t slot = 22);
  EFI_STATUS PioIn(const ATA_SMART_COMMAND_BLOCK &block, uint8_t slot = 20);
  EFI_STATUS PioOut(const ATA_SMART_COMMAND_BLOCK &block, uint8_t slot = 21);

  bool SmartEnabled() const { return enabled_; }
  bool AutosaveEnabled() const { return autosave_; }
  // The SMART data READ DATA would return now (self-test status from the clock).
  std::array<uint8_t, 512> SmartData() const;
  const std::vector<AtaCommand> &Commands() const { return commands_; }
  std::vector<uint8_t> &Log(uint8_t address) { return logs_[address]; }

  // Knobs.
  AtaDriveConfig &Config() { return config_; }
  void SetFailing(bool failing) { config_.Failing = failing; }
  // RETURN STATUS posts no new FIS: what the area held before stays there.
  void SetReturnStatusPostsNoFis(bool on) { noFis_ = on; }
  // Commands with this subcommand fail with `status` (EFI_SUCCESS: no fault), also warnings.
  void FailFeature(uint8_t feature, EFI_STATUS status) { failures_[feature] = status; }
  // SMART data bytes that READ DATA returns in place of the model's (self-test byte, polling ...).
  void OverrideSmartDataByte(size_t offset, uint8_t value) { overrides_[offset] = value; }
  // The trace label ("port 2").
  void SetLabel(std::string label) { label_ = std::move(label); }

 private:
  EFI_STATUS Record(const char *protocol, uint8_t slot, const ATA_SMART_COMMAND_BLOCK &block, EFI_STATUS status);
  EFI_STATUS Smart(const ATA_SMART_COMMAND_BLOCK &block, bool &posted, uint16_t &lba);
  EFI_STATUS Run(const ATA_SMART_COMMAND_BLOCK &block, bool &posted, uint16_t &lba);
  EFI_STATUS OfflineImmediate(uint8_t subroutine);
  std::vector<uint8_t> ReadLogPages(uint8_t address, uint32_t bytes);
  uint8_t SelfTestStatus() const;

  Emulator &emu_;
  AtaDriveConfig config_;
  bool enabled_;
  bool autosave_ = false;
  bool noFis_ = false;
  std::string label_ = "ata";
  // Self-test: running between start and end on the virtual clock; last result when not running.
  bool testRunning_ = false;
  uint64_t testStartNs_ = 0, testEndNs_ = 0;
  uint8_t lastResult_ = 0x00;
  std::map<uint8_t, EFI_STATUS> failures_;
  std::map<size_t, uint8_t> overrides_;
  std::map<uint8_t, std::vector<uint8_t>> logs_;
  std::vector<AtaCommand> commands_;
};

// Name of a SMART subcommand ("RETURN STATUS") or its hex value.
std::string SmartFeatureName(uint8_t feature);

}  // namespace emu

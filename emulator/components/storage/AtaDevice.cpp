#include "emulator/components/storage/AtaDevice.h"

#include <cstdio>
#include <cstring>

#include "emulator/core/Emulator.h"

namespace emu {

namespace {
constexpr uint8_t kAtaStatusDrdy = 0x40, kAtaStatusErr = 0x01, kAtaErrorAbrt = 0x04;
constexpr uint64_t kMinuteNs = 60ULL * 1000 * 1000 * 1000;
// EXECUTE OFF-LINE IMMEDIATE subroutines beyond the off-line ones: the captive forms of the short
// and extended self-tests.
constexpr uint8_t kShortSelfTestCaptive = 0x81, kExtendedSelfTestCaptive = 0x82, kOfflineDataCollection = 0x00;
// The logs the drive keeps: the directory, the summary error log and the self-test log (read
// only, one page each) and the host-specific logs (16 pages each, read and written).
constexpr uint8_t kLogDirectory = 0x00, kSummaryErrorLog = 0x01, kSelfTestLog = 0x06;
constexpr uint8_t kHostLogFirst = 0x80, kHostLogLast = 0x9F, kHostLogPages = 16;
bool HostLog(uint8_t address) { return address >= kHostLogFirst && address <= kHostLogLast; }
bool ReadableLog(uint8_t address) {
  return address == kLogDirectory || address == kSummaryErrorLog || address == kSelfTestLog || HostLog(address);
}
}  // namespace

std::string SmartFeatureName(uint8_t feature) {
  switch (feature) {
    case ATA_SMART_READ_DATA: return "READ DATA";
    case ATA_SMART_ATTRIBUTE_AUTOSAVE: return "ATTRIBUTE AUTOSAVE";
    case ATA_SMART_EXECUTE_OFFLINE_IMMEDIATE: return "EXECUTE OFF-LINE IMMEDIATE";
    case ATA_SMART_READ_LOG: return "READ LOG";
    case ATA_SMART_WRITE_LOG: return "WRITE LOG";
    case ATA_SMART_ENABLE_OPERATIONS: return "ENABLE OPERATIONS";
    case ATA_SMART_DISABLE_OPERATIONS: return "DISABLE OPERATIONS";
    case ATA_SMART_RETURN_STATUS: return "RETURN STATUS";
    default: {
      char text[8];
      std::snprintf(text, sizeof text, "0x%02X", feature);
      return text;
    }
  }
}

// The configuration gives only the initial enable state. Afterwards the ENABLE and DISABLE
// OPERATIONS commands own enabled_, and changing SmartEnabled through Config() has no effect.
AtaDevice::AtaDevice(Emulator &emu, AtaDriveConfig config) : emu_(emu), config_(config), enabled_(config.SmartEnabled) {}

std::array<uint16_t, 256> AtaDevice::Identify() const {
  std::array<uint16_t, 256> words{};
  words[0] = 0x0040;  // fixed device
  // Words 82 to 87: bit 14 set and bit 15 clear say the words are valid.
  words[82] = 0x4000 | (config_.SmartSupported ? ATA_IDENTIFY_SMART_SUPPORTED_BIT : 0);
  words[83] = 0x4000;
  words[84] = 0x4000 | (config_.SelfTestSupported ? ATA_IDENTIFY_SMART_SELF_TEST_BIT : 0);
  // Follows the live enable state, while word 82 above depends on the configuration alone.
  words[85] = enabled_ ? ATA_IDENTIFY_SMART_ENABLED_BIT : 0;
  words[87] = 0x4000;
  return words;
}

uint8_t AtaDevice::SelfTestStatus() const {
  if (!testRunning_) return lastResult_;
  const uint64_t now = emu_.NowNs();
  // A finished test reads as passed although testRunning_ is still set; this const method leaves
  // the flag for the next abort or start to change.
  if (now >= testEndNs_) return 0x00;
  // Remaining work in tenths, rounded up: 9 at the start, 1 just before the end.
  const uint64_t total = testEndNs_ - testStartNs_;
  const uint64_t left = testEndNs_ - now;
  // For a two-minute test with 90 s left this is (900 + 119) / 120 = 8 when counted in seconds, so
  // the byte becomes 0xF8. At the very start the result is 10, which the clamp turns into 9. The
  // total is not zero because Run makes a test last at least one minute.
  uint64_t tenths = (left * 10 + total - 1) / total;
  if (tenths > 9) tenths = 9;
  return uint8_t(0xF0 | tenths);
}

std::array<uint8_t, 512> AtaDevice::SmartData() const {
  std::array<uint8_t, 512> data{};
  data[0] = 0x10;  // data structure revision
  // One attribute: id 5 (reallocated sectors), flags, value 100, worst 100.
  data[2] = 5;
  data[3] = 0x33;
  data[5] = 100;
  data[6] = 100;
  data[362] = 0x82;  // off-line data collection completed
  data[ATA_SMART_DATA_SELF_TEST_STATUS] = SelfTestStatus();
  // Off-line immediate, automatic off-line, off-line read scanning and self-test; no conveyance
  // or selective self-test, whose subroutines the drive aborts.
  data[367] = 0x1B;
  data[368] = 0x03;  // attribute autosave and power-mode recovery
  data[370] = 0x01;  // error logging
  data[ATA_SMART_DATA_SHORT_POLLING] = config_.ShortPolling;
  data[ATA_SMART_DATA_EXTENDED_POLLING] = config_.ExtendedPolling;
  data[ATA_SMART_DATA_EXTENDED_POLLING_WORD] = uint8_t(config_.ExtendedPollingWord);
  data[ATA_SMART_DATA_EXTENDED_POLLING_WORD + 1] = uint8_t(config_.ExtendedPollingWord >> 8);
  for (const auto &[offset, value] : overrides_)
    if (offset < data.size()) data[offset] = value;
  uint8_t sum = 0;
  for (size_t i = 0; i < 511; ++i) sum = uint8_t(sum + data[i]);
  data[511] = uint8_t(-sum);
  return data;
}

// The three command forms end here whether or not the command succeeded, so refused commands
// appear in the log too. The status is handed back unchanged so that callers can return it
// directly.
EFI_STATUS AtaDevice::Record(const char *protocol, uint8_t slot, const ATA_SMART_COMMAND_BLOCK &block,
                             EFI_STATUS status) {
  commands_.push_back({protocol, slot, block.Command, block.Features, block.SectorNumber, block.CylinderLow,
                       block.CylinderHigh, block.SectorCount, block.ByteCount, status});
  char text[160];
  std::snprintf(text, sizeof text, "%s: slot %u %s cmd 0x%02X feat 0x%02X (%s) count %u lba 0x%02X%02X%02X bytes %u -> ",
                label_.c_str(), unsigned(slot), protocol, block.Command, block.Features, SmartFeatureName(block.Features).c_str(),
                unsigned(block.SectorCount), block.CylinderHigh, block.CylinderLow, block.SectorNumber,
                block.ByteCount);
  emu_.Trace().Add("ata", text + StatusName(status));
  return status;
}

// The SMART command itself: EFI_SUCCESS, or EFI_DEVICE_ERROR when the drive aborts it. For RETURN
// STATUS `lba` receives the answer and `posted` says a register FIS is to be sent.
EFI_STATUS AtaDevice::Smart(const ATA_SMART_COMMAND_BLOCK &block, bool &posted, uint16_t &lba) {
  posted = true;
  // Starts as the address bytes the command carried, so a register FIS echoes them unless RETURN
  // STATUS puts its answer here. High 0xC2 and mid 0x4F make 0xC24F.
  lba = uint16_t(block.CylinderHigh << 8 | block.CylinderLow);
  // An injected error replaces the command; an injected warning comes back after it ran.
  EFI_STATUS injected = EFI_SUCCESS;
  if (auto it = failures_.find(block.Features); it != failures_.end()) injected = it->second;
  // Returning before Run leaves the drive's state untouched: a failed ENABLE OPERATIONS does not
  // enable anything.
  if (EFI_ERROR(injected)) return injected;
  const EFI_STATUS status = Run(block, posted, lba);
  // The command's own error outranks an injected warning, and the warning replaces only a success.
  return EFI_ERROR(status) ? status : (injected != EFI_SUCCESS ? injected : status);
}

EFI_STATUS AtaDevice::Run(const ATA_SMART_COMMAND_BLOCK &block, bool &posted, uint16_t &lba) {
  if (block.Command != ATA_CMD_SMART || block.CylinderLow != ATA_SMART_LBA_MID ||
      block.CylinderHigh != ATA_SMART_LBA_HIGH || !config_.SmartSupported)
    return EFI_DEVICE_ERROR;
  if (!enabled_ && block.Features != ATA_SMART_ENABLE_OPERATIONS) return EFI_DEVICE_ERROR;
  switch (block.Features) {
    case ATA_SMART_ENABLE_OPERATIONS: enabled_ = true; return EFI_SUCCESS;
    case ATA_SMART_DISABLE_OPERATIONS: enabled_ = false; return EFI_SUCCESS;
    case ATA_SMART_ATTRIBUTE_AUTOSAVE:
      if (block.SectorCount == ATA_SMART_AUTOSAVE_ENABLE) autosave_ = true;
      else if (block.SectorCount == ATA_SMART_AUTOSAVE_DISABLE) autosave_ = false;
      else return EFI_DEVICE_ERROR;
      return EFI_SUCCESS;
    case ATA_SMART_RETURN_STATUS:
      lba = config_.Failing ? ATA_SMART_STATUS_FAILING : ATA_SMART_STATUS_HEALTHY;
      posted = !noFis_;
      return EFI_SUCCESS;
    case ATA_SMART_EXECUTE_OFFLINE_IMMEDIATE:
      return OfflineImmediate(block.SectorNumber);
    case ATA_SMART_READ_DATA:
    case ATA_SMART_READ_LOG:
    case ATA_SMART_WRITE_LOG:
      return EFI_SUCCESS;  // the data paths check the rest
    default:
      return EFI_DEVICE_ERROR;  // undefined, obsolete and vendor subcommands are aborted
  }
}

EFI_STATUS AtaDevice::OfflineImmediate(uint8_t subroutine) {
  switch (subroutine) {
    case kOfflineDataCollection:
      return EFI_SUCCESS;  // nothing to model
    case ATA_SMART_ABORT_SELF_TEST:
      if (testRunning_ && emu_.NowNs() < testEndNs_) lastResult_ = 0x10;  // aborted by the host
      testRunning_ = false;
      return EFI_SUCCESS;
    case ATA_SMART_SHORT_SELF_TEST:
    case ATA_SMART_EXTENDED_SELF_TEST: {
      if (!config_.SelfTestSupported) return EFI_DEVICE_ERROR;
      const bool extended = subroutine == ATA_SMART_EXTENDED_SELF_TEST;
      uint64_t minutes = extended ? config_.ExtendedPolling : config_.ShortPolling;
      if (extended && config_.ExtendedPolling == ATA_SMART_EXTENDED_POLLING_IN_WORD) minutes = config_.ExtendedPollingWord;
      if (minutes == 0) minutes = 1;
      testRunning_ = true;
      testStartNs_ = emu_.NowNs();
      testEndNs_ = testStartNs_ + minutes * kMinuteNs;
      lastResult_ = 0x00;
      return EFI_SUCCESS;
    }
    case kShortSelfTestCaptive:
    case kExtendedSelfTestCaptive:
      // Captive: the command completes with the test, which this drive always passes.
      if (!config_.SelfTestSupported) return EFI_DEVICE_ERROR;
      testRunning_ = false;
      lastResult_ = 0x00;
      return EFI_SUCCESS;
    default:
      return EFI_DEVICE_ERROR;  // reserved, vendor, conveyance and selective subroutines
  }
}

std::vector<uint8_t> AtaDevice::ReadLogPages(uint8_t address, uint32_t bytes) {
  std::vector<uint8_t> out(bytes, 0);
  if (address == kLogDirectory) {
    // Version 1, then the page count of each log this drive keeps.
    auto put = [&](uint8_t log, uint8_t pages) {
      if (2u * log < out.size()) out[2u * log] = pages;
    };
    put(kLogDirectory, 1);
    put(kSummaryErrorLog, 1);
    put(kSelfTestLog, 1);
    for (unsigned log = kHostLogFirst; log <= kHostLogLast; ++log) put(uint8_t(log), kHostLogPages);
    return out;
  }
  const std::vector<uint8_t> &log = logs_[address];
  if (!log.empty()) std::memcpy(out.data(), log.data(), std::min(log.size(), out.size()));
  return out;
}

EFI_STATUS AtaDevice::NonData(const ATA_SMART_COMMAND_BLOCK &block, AHCI_RECEIVED_FIS *fis, uint8_t slot) {
  bool posted = true;
  uint16_t lba = 0;
  EFI_STATUS status = EFI_SUCCESS;
  if (block.Features == ATA_SMART_READ_DATA || block.Features == ATA_SMART_READ_LOG ||
      block.Features == ATA_SMART_WRITE_LOG) {
    status = EFI_DEVICE_ERROR;  // data commands do not come this way
  } else {
    status = Smart(block, posted, lba);
  }
  // A failed command posts its FIS too. Only a successful RETURN STATUS can clear posted, and then
  // the area keeps its old contents.
  if (posted && fis != nullptr) {
    SATA_FIS_REGISTER_D2H d2h{};
    d2h.FisType = SATA_FIS_TYPE_REGISTER_D2H;
    d2h.Flags = 0x40;
    d2h.Status = EFI_ERROR(status) ? uint8_t(kAtaStatusDrdy | kAtaStatusErr) : kAtaStatusDrdy;
    d2h.Error = EFI_ERROR(status) ? kAtaErrorAbrt : 0;
    d2h.LbaLow = block.SectorNumber;
    // Splits the answer over two registers: 0x2CF4 goes out as mid 0xF4 and high 0x2C.
    d2h.LbaMid = uint8_t(lba);
    d2h.LbaHigh = uint8_t(lba >> 8);
    d2h.SectorCount = uint8_t(block.SectorCount);
    std::memcpy(&fis->RegisterFis, &d2h, sizeof d2h);
  }
  return Record("non-data", slot, block, status);
}

EFI_STATUS AtaDevice::PioIn(const ATA_SMART_COMMAND_BLOCK &block, uint8_t slot) {
  bool posted;
  uint16_t lba;
  EFI_STATUS status = EFI_SUCCESS;
  if (block.Features != ATA_SMART_READ_DATA && block.Features != ATA_SMART_READ_LOG) {
    status = EFI_DEVICE_ERROR;
  } else if (EFI_ERROR(status = Smart(block, posted, lba))) {
  } else if (block.DataBuffer == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (block.Features == ATA_SMART_READ_DATA) {
    if (block.ByteCount != ATA_SMART_DATA_SIZE) {
      status = EFI_BAD_BUFFER_SIZE;
    } else {
      const auto data = SmartData();
      std::memcpy(block.DataBuffer, data.data(), data.size());
    }
  } else {
    const uint32_t sectors = block.SectorCount;
    if (sectors == 0 || !ReadableLog(block.SectorNumber)) {
      status = EFI_DEVICE_ERROR;  // aborted: no pages asked for, or a log the drive does not keep
    } else if (block.ByteCount != sectors * ATA_SMART_LOG_SECTOR_SIZE) {
      status = EFI_BAD_BUFFER_SIZE;
    } else {
      const std::vector<uint8_t> out = ReadLogPages(block.SectorNumber, block.ByteCount);
      std::memcpy(block.DataBuffer, out.data(), out.size());
    }
  }
  return Record("pio-in", slot, block, status);
}

EFI_STATUS AtaDevice::PioOut(const ATA_SMART_COMMAND_BLOCK &block, uint8_t slot) {
  bool posted;
  uint16_t lba;
  EFI_STATUS status = EFI_SUCCESS;
  if (block.Features != ATA_SMART_WRITE_LOG) {
    status = EFI_DEVICE_ERROR;
  } else if (EFI_ERROR(status = Smart(block, posted, lba))) {
  } else if (block.SectorCount == 0 || !HostLog(block.SectorNumber)) {
    status = EFI_DEVICE_ERROR;  // aborted: no pages, or a log that is read only or not kept
  } else if (block.ByteCount != uint32_t(block.SectorCount) * ATA_SMART_LOG_SECTOR_SIZE ||
             (block.ByteCount != 0 && block.DataBuffer == nullptr)) {
    status = EFI_BAD_BUFFER_SIZE;
  } else if (block.ByteCount != 0) {
    const auto *bytes = static_cast<const uint8_t *>(block.DataBuffer);
    logs_[block.SectorNumber].assign(bytes, bytes + block.ByteCount);
  }
  return Record("pio-out", slot, block, status);
}

}  // namespace emu

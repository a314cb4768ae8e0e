#include "emulator/components/legacy-io/LegacyIo.h"

#include <cstdio>

#include "emulator/bus/Bus.h"
#include "emulator/core/Emulator.h"
#include "emulator/core/GuardedCall.h"

namespace emu {
namespace {

// RTC register indexes.
constexpr uint8_t kSeconds = 0x00, kMinutes = 0x02, kHours = 0x04, kWeekday = 0x06, kDay = 0x07, kMonth = 0x08,
                  kYear = 0x09, kRegisterA = 0x0A, kRegisterB = 0x0B, kRegisterC = 0x0C, kRegisterD = 0x0D,
                  kCentury = 0x32;
constexpr uint8_t kBinary = 0x04, k24Hour = 0x02;  // register B's data mode and hour format
constexpr uint8_t kValidRam = 0x80;                // register D: the battery holds
constexpr uint8_t kPm = 0x80;                      // the hour's PM flag in 12-hour mode

// 16550 register offsets and bits.
constexpr uint8_t kLcrDlab = 0x80, kMcrLoopback = 0x10, kFcrEnable = 0x01;
constexpr uint8_t kLsrDataReady = 0x01, kLsrThre = 0x20, kLsrTemt = 0x40;
constexpr uint8_t kIirNone = 0x01, kIirFifos = 0xC0;
constexpr uint8_t kMsrIdle = 0xB0;  // DCD, DSR and CTS: a cable with someone at the other end

// Reset control at 0xCF9: bit 2 starts the reset, bit 1 makes it a hard (cold) one, bit 3 a full
// power cycle.
constexpr uint8_t kResetCpu = 0x04, kResetHard = 0x02, kResetFull = 0x08;
constexpr uint32_t kConfigEnable = 0x80000000U;

uint8_t Bcd(unsigned value) { return static_cast<uint8_t>((value / 10) << 4 | (value % 10)); }

// 1 (Sunday) ... 7, as the RTC counts the days of the week.
unsigned Weekday(unsigned year, unsigned month, unsigned day) {
  static const unsigned kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + kOffsets[(month - 1) % 12] + day) % 7 + 1;
}

}  // namespace

LegacyIo::LegacyIo(Emulator &emu, Bus &bus) : emu_(emu), bus_(bus) {
  serial_.reserve(kSerialKept);  // the trap handler only appends within it
  bus.AddPorts(
      "rtc", kRtcPorts, 2, [this](uint64_t off, uint32_t) { return RtcRead(off); },
      [this](uint64_t off, uint32_t, uint32_t v) { RtcWrite(off, v); });
  bus.AddPorts(
      "serial", kSerialPorts, 8, [this](uint64_t off, uint32_t) { return SerialRead(off); },
      [this](uint64_t off, uint32_t, uint32_t v) { SerialWrite(off, v); });
  bus.AddPorts(
      "pci-config", kPciConfigPorts, 8, [this](uint64_t off, uint32_t w) { return PciConfigRead(off, w); },
      [this](uint64_t off, uint32_t w, uint32_t v) { PciConfigWrite(off, w, v); });
}

// ---- RTC ----

uint8_t LegacyIo::RtcRegister(uint8_t index) const {
  const EFI_TIME t = emu_.TimeOfDay();
  const bool binary = rtcB_ & kBinary;
  auto form = [binary](unsigned v) { return binary ? static_cast<uint8_t>(v) : Bcd(v); };
  switch (index) {
    case kSeconds: return form(t.Second);
    case kMinutes: return form(t.Minute);
    case kHours: {
      if (rtcB_ & k24Hour) return form(t.Hour);
      const unsigned hour12 = t.Hour % 12 == 0 ? 12 : t.Hour % 12;
      return static_cast<uint8_t>(form(hour12) | (t.Hour >= 12 ? kPm : 0));
    }
    case kWeekday: return form(Weekday(t.Year, t.Month, t.Day));
    case kDay: return form(t.Day);
    case kMonth: return form(t.Month);
    case kYear: return form(t.Year % 100);
    case kCentury: return form(t.Year / 100);
    case kRegisterA: return rtcA_;  // update-in-progress never set: the clock is read between ticks
    case kRegisterB: return rtcB_;
    case kRegisterC: return 0;  // no interrupt flags: the RTC raises none
    case kRegisterD: return kValidRam;
    default: return cmos_[index];
  }
}

uint32_t LegacyIo::RtcRead(uint64_t offset) { return offset == 0 ? rtcIndex_ : RtcRegister(rtcIndex_ & 0x7F); }

void LegacyIo::RtcWrite(uint64_t offset, uint32_t value) {
  if (offset == 0) {
    rtcIndex_ = static_cast<uint8_t>(value);  // bit 7 masks NMI, which nothing here raises
    return;
  }
  const uint8_t index = rtcIndex_ & 0x7F;
  if (index == kRegisterA)
    rtcA_ = static_cast<uint8_t>(value & 0x7F);
  else if (index == kRegisterB)
    rtcB_ = static_cast<uint8_t>(value);
  else if (index > kRegisterD && index != kCentury)
    cmos_[index] = static_cast<uint8_t>(value);
  // The time itself is the platform's clock: writes to it are dropped (SetTime moves it).
}

// ---- 16550 ----

uint32_t LegacyIo::SerialRead(uint64_t offset) {
  const bool dlab = lcr_ & kLcrDlab;
  switch (offset) {
    case 0:
      if (dlab) return dll_;
      if (rbr_ >= 0) {
        const int byte = rbr_;
        rbr_ = -1;
        return static_cast<uint32_t>(byte);
      }
      return 0;  // nothing arrives from outside
    case 1: return dlab ? dlm_ : ier_;
    case 2: return kIirNone | ((fcr_ & kFcrEnable) ? kIirFifos : 0);
    case 3: return lcr_;
    case 4: return mcr_;
    case 5: return kLsrThre | kLsrTemt | (rbr_ >= 0 ? kLsrDataReady : 0);
    case 6:
      // In loopback the modem inputs are the outputs: DTR->DSR, RTS->CTS, OUT1->RI, OUT2->DCD.
      if (mcr_ & kMcrLoopback)
        return ((mcr_ & 0x01) << 5) | ((mcr_ & 0x02) << 3) | ((mcr_ & 0x04) << 4) | ((mcr_ & 0x08) << 4);
      return kMsrIdle;
    default: return scr_;
  }
}

void LegacyIo::SerialWrite(uint64_t offset, uint32_t value) {
  const auto byte = static_cast<uint8_t>(value);
  const bool dlab = lcr_ & kLcrDlab;
  switch (offset) {
    case 0:
      if (dlab) {
        dll_ = byte;
      } else if (mcr_ & kMcrLoopback) {
        rbr_ = byte;
      } else if (serial_.size() < kSerialKept) {
        serial_.push_back(static_cast<char>(byte));
      } else {
        ++serialDropped_;
      }
      break;
    case 1:
      if (dlab)
        dlm_ = byte;
      else
        ier_ = byte & 0x0F;
      break;
    case 2: fcr_ = byte & 0xC9; break;
    case 3: lcr_ = byte; break;
    case 4: mcr_ = byte & 0x1F; break;
    case 7: scr_ = byte; break;
    default: break;  // LSR and MSR are read-only
  }
}

// ---- PCI configuration mechanism 1 and reset control ----

uint32_t LegacyIo::PciConfigRead(uint64_t offset, uint32_t width) {
  if (offset == 0 && width == 4) return configAddress_;
  if (offset == 1 && width == 1) return resetControl_;
  if (offset < 4 || !(configAddress_ & kConfigEnable)) return AllOnes(width);
  const uint64_t ecam = ((configAddress_ >> 8) & 0xFFFF) << 12 | (configAddress_ & 0xFC);
  return bus_.Pci().Read(ecam + (offset - 4), width);
}

void LegacyIo::PciConfigWrite(uint64_t offset, uint32_t width, uint32_t value) {
  if (offset == 0 && width == 4) {
    configAddress_ = value & 0x80FFFFFCU;
    return;
  }
  if (offset == 1 && width == 1) {
    resetControl_ = static_cast<uint8_t>(value & (kResetHard | kResetFull));
    if (!(value & kResetCpu) || GuardDepth() == 0) return;
    char text[96];
    std::snprintf(text, sizeof text, "reset through port 0xCF9 (0x%02X: %s)", unsigned(value & 0xFF),
                  (value & kResetFull) ? "full reset" : (value & kResetHard) ? "hard reset" : "soft reset");
    const char *how = (value & kResetFull) ? "full reset" : (value & kResetHard) ? "hard reset" : "soft reset";
    emu_.Trace().Add(kind::Reset, text,
                     {{"port", uint64_t(0xCF9)}, {"value", uint64_t(value & 0xFF)}, {"reset_type", std::string(how)}});
    UnwindGuard(GuardExit::Reset);  // the machine restarts: the run ends here
  }
  if (offset < 4 || !(configAddress_ & kConfigEnable)) return;
  const uint64_t ecam = ((configAddress_ >> 8) & 0xFFFF) << 12 | (configAddress_ & 0xFC);
  bus_.Pci().Write(ecam + (offset - 4), width, value);
}

}  // namespace emu

// The legacy I/O devices of a PC platform, on the bus's ports:
//   0x70/0x71    the RTC and its CMOS RAM, the time read off the platform's clock (GetTime's), in
//                BCD or binary as register B says
//   0x3F8-0x3FF  a 16550 UART (THR/RBR, IER, IIR/FCR, LCR with DLAB, MCR with loopback, LSR with
//                THRE and TEMT always set, MSR, SCR); what is sent is kept for the report
//   0xCF8-0xCFF  PCI configuration mechanism 1 (CONFIG_ADDRESS at 0xCF8, data at 0xCFC) onto the
//                bus's configuration space, and the reset control register 0xCF9: a write with
//                the reset bit ends the run as ResetSystem does
// Every access arrives in the trap handler: nothing here allocates once it is set up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

class Bus;
class Emulator;

class LegacyIo {
 public:
  static constexpr uint16_t kRtcPorts = 0x70, kSerialPorts = 0x3F8, kPciConfigPorts = 0xCF8;
  static constexpr size_t kSerialKept = 64 * 1024;  // the bytes of serial output kept; more are counted

  LegacyIo(Emulator &emu, Bus &bus);
  LegacyIo(const LegacyIo &) = delete;
  LegacyIo &operator=(const LegacyIo &) = delete;

  // What the guest sent out of the serial port (at most kSerialKept bytes), and how much more.
  const std::string &SerialOutput() const { return serial_; }
  uint64_t SerialDropped() const { return serialDropped_; }

 private:
  uint32_t RtcRead(uint64_t offset);
  void RtcWrite(uint64_t offset, uint32_t value);
  uint8_t RtcRegister(uint8_t index) const;
  uint32_t SerialRead(uint64_t offset);
  void SerialWrite(uint64_t offset, uint32_t value);
  uint32_t PciConfigRead(uint64_t offset, uint32_t width);
  void PciConfigWrite(uint64_t offset, uint32_t width, uint32_t value);

  Emulator &emu_;
  Bus &bus_;
  // RTC: the index latched at 0x70, registers A and B, and the CMOS RAM after the clock.
  uint8_t rtcIndex_ = 0;
  uint8_t rtcA_ = 0x26, rtcB_ = 0x02;  // 32.768 kHz time base, 1024 Hz rate; 24-hour BCD
  uint8_t cmos_[128] = {};
  // 16550 registers.
  uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0x03, mcr_ = 0, scr_ = 0, dll_ = 0x01, dlm_ = 0;
  int rbr_ = -1;  // a byte looped back (MCR loopback), -1 when none waits
  std::string serial_;
  uint64_t serialDropped_ = 0;
  // PCI configuration mechanism 1, and the reset control register.
  uint32_t configAddress_ = 0;
  uint8_t resetControl_ = 0;
};

}  // namespace emu

// The parts every PC platform has beside its chipset: the processor state guest code sees (control
// registers with the identity map CR3 names, MSRs, the interrupt flag) and the legacy I/O devices
// (RTC, the serial port, PCI configuration ports, reset control). One boot step installs them;
// they stay until the next platform's step replaces them, so the report can still read the serial
// output after the boot.
#pragma once
#include <string>
#include <vector>

namespace dxe_emu {

struct BootContext;

void InstallLegacyPlatform(BootContext &ctx);
// What the guest sent out of the serial port on the last platform, line by line (CR dropped, other
// control bytes shown as '.'); empty when nothing was sent.
std::vector<std::string> PlatformSerialLines();

}  // namespace dxe_emu

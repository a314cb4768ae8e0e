// The Thunderbolt side of the emulated platform, from its description: the chipset (LPC, sideband
// bridge, GPIO communities, root ports, PM timer), the Thunderbolt controllers behind their root
// ports, the THUNDERBOLT_INFO_HOB, Setup and SaSetup, the policy block, TCG2/TCG, the boot options
// behind the ports, and the Thunderbolt part of the boot report.
#pragma once
#include <iosfwd>

#include "emulator/board/Boot.h"

namespace emu {
class Chipset;
}

namespace dxe_emu {

void AddThunderboltHob(BootContext &ctx, emu::HobBuilder &hobs);
// Boot step before the drivers.
void InstallThunderboltPlatform(BootContext &ctx);
void WriteThunderboltReport(const BootContext &ctx, BootReport &report);
// --pcrs: the final PCRs of every active bank, read back from the TPM, as a report section (boot's
// and run's).
void WritePcrReport(BootReport &report);
// --tpm swtpm:..., --tpm-state DIR and --pcrs of `boot` and `run` into the options: what is wrong with the value
// (a damaged state file, say; empty: nothing).
std::string TpmOption(const std::string &name, const std::string &value, BootOptions &options);
// Ends the platform pieces before the bus and the emulator they hang on.
void ReleaseThunderboltPlatform();
// The platform's chipset model (made by InstallThunderboltPlatform), for other pieces; NULL before.
emu::Chipset *PlatformChipset();

}  // namespace dxe_emu

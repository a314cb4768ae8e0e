// The NVMe feature side of the emulated platform, for NvmeFeatureDxe: the slot and pad PCD values,
// the Setup switch, the root ports on the chipset, two NVMe controllers behind them (one in the
// configured slot, whose feature 0xD8 differs from the switch, installed before NvmeFeatureDxe
// starts; one behind another port, installed after), the driver's start between the two; and the
// report of the Get/Set Features exchanges and the pad levels driven.
#pragma once
#include <iosfwd>

#include "emulator/board/Boot.h"

namespace dxe_emu {

// Boot step (see Boot.cpp), late in DXE (before ready to boot), so that nothing the earlier steps
// made changes; it dispatches the driver.
void InstallNvmeFeatureDevices(BootContext &ctx);
// The NVMe feature part of the report.
void WriteNvmeFeatureReport(const BootContext &ctx, BootReport &report);

}  // namespace dxe_emu

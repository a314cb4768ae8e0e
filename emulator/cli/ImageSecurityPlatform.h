// The parts of the platform that ImageSecurityDxe is judged by, as its description gives them:
// firmware volumes in and out of the trusted flash region, the removable, fixed, option-ROM and
// network devices, the status code recorder and connect policy component, and the boot manager's
// loads before End of DXE and (the external images marked so) between End of DXE and SMM
// ready-to-lock.
#pragma once
#include <iosfwd>

#include "emulator/cli/Boot.h"

namespace dxe_emu {

// Adds the firmware region HOB and the HOBs of the extracted volume to the platform's HOB list.
void AddImageSecurityHobs(BootContext &ctx, emu::HobBuilder &hobs);
// Boot steps (see Boot.cpp).
void InstallSecurityPlatform(BootContext &ctx);
void BootManagerBeforeEndOfDxe(BootContext &ctx);
void LateExternalImage(BootContext &ctx);
void SmmReadyToLock(BootContext &ctx);
void RetryDeferredImages(BootContext &ctx);
// The image security part of the report.
void WriteImageSecurityReport(const BootContext &ctx, BootReport &report);

}  // namespace dxe_emu

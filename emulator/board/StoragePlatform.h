// The storage side of the emulated platform, for StorageHealthDxe: the HII database and string
// protocols, the message box, the console (with or without input), the AHCI bus with its ATA drives
// and the NVMe bus with its controllers brought up after the drivers (all as the platform's
// description gives them), the health-check trigger, and the storage health part of the report.
#pragma once
#include <iosfwd>

#include "emulator/board/Boot.h"

namespace emu {
class NvmeBus;
}

namespace dxe_emu {

// The status code value of a drive over its S.M.A.R.T. threshold.
inline constexpr UINT32 kSmartOverThresholdStatusValue = 0x02081002U;

// Boot steps (see Boot.cpp).
void InstallStoragePlatform(BootContext &ctx);
void BringUpStorageDevices(BootContext &ctx);
void InstallHealthCheckTriggerStep(BootContext &ctx);
// The storage health part of the report.
void WriteStorageHealthReport(const BootContext &ctx, BootReport &report);
// The message of each box the message box showed, in order (UTF-8).
std::vector<std::string> MessageBoxMessages();

// The platform's one NVMe bus (after InstallStoragePlatform), for controllers other platform
// pieces add; the storage report lists only the controllers BringUpStorageDevices brought up.
emu::NvmeBus &PlatformNvmeBus();

}  // namespace dxe_emu

// One emulated platform for the storage health fuzz targets, built on first use and kept for the
// process: HII database and strings with the driver's package list registered, message box,
// console, and the driver's module set-up, so its routines can be called directly.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Uefi/Hii.h"
#include "emulator/components/hii/HiiDatabase.h"
#include "emulator/components/message-box/MessageBox.h"
#include "emulator/core/Emulator.h"

namespace storagefuzz {

struct Platform {
  emu::Emulator *Emu;
  emu::HiiDatabaseComponent *Hii;
  emu::MessageBoxComponent *Box;
  EFI_HII_HANDLE Strings;  // the driver's own package list
};

Platform &GetPlatform();

}  // namespace storagefuzz

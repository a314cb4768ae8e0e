/*
 * Builds one emulated firmware environment on the first call and hands back the same object
 * afterwards. The emulator and its components go up first, then the driver's set-up routines run
 * against the emulated system table. Last, the string package is registered and its handle passed
 * to the driver.
 */
#include "fuzz/storage-health/StorageFuzzPlatform.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "emulator/components/console/Console.h"
#include "kit/HiiString.h"
#include "kit/Module.h"
#include "storage-health/StorageHealth.h"

// The driver's own copy of the kit: its routines run here without its entry.
KIT_DRIVER_MODULE(StorageHealthDxe)
KIT_DRIVER_HII_STRING(StorageHealthDxe)

extern const uint8_t kStorageHealthPackageList[];
extern const size_t kStorageHealthPackageListSize;

namespace storagefuzz {

Platform &GetPlatform() {
  static Platform platform{};
  // Emu doubles as the built flag: the static object starts zeroed, so later calls return here.
  if (platform.Emu != nullptr) return platform;
  platform.Emu = new emu::Emulator();  // lives for the whole process
  platform.Emu->Trace().SetEnabled(false);
  platform.Hii = new emu::HiiDatabaseComponent(*platform.Emu);
  platform.Hii->Install();
  platform.Box = new emu::MessageBoxComponent(*platform.Emu);
  platform.Box->Install();
  auto *console = new emu::ConsoleComponent(*platform.Emu);
  console->Install(true, true);
  StorageHealthDxe::ModuleSetup(nullptr, platform.Emu->SystemTable());
  StorageHealthDxe::HiiLibConstructor(nullptr, platform.Emu->SystemTable());
  // A writable copy, since NewPackageList takes a non-const header and the linked array is const.
  static std::vector<uint8_t> list(kStorageHealthPackageList, kStorageHealthPackageList + kStorageHealthPackageListSize);
  auto *db = platform.Hii->Database();
  if (EFI_ERROR(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr,
                                   &platform.Strings))) {
    std::fprintf(stderr, "cannot register the driver's package list\n");
    std::abort();
  }
  // Set by hand because the driver's entry does not run here.
  StorageHealthDxe::mHiiHandle = platform.Strings;
  return platform;
}

}  // namespace storagefuzz

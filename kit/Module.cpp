#include "kit/Module.h"

#include "kit/Hob.h"
#include "kit/Pcd.h"
#include "kit/StatusCode.h"

KIT_NAMESPACE_BEGIN

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;

VOID ModuleSetup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  // A new system table may carry a different HOB list and other protocols (the host flavour runs
  // many platforms in one program), so nothing found through the previous one is kept.
  ResetHobListCache();
  ResetPcdCache();
  ResetStatusCodeCache();
}

EFI_STATUS RunDriverEntry(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ModuleSetup(ImageHandle, SystemTable);
  return Entry(ImageHandle, SystemTable);
}

KIT_NAMESPACE_END

#include "kit/Module.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;

VOID ModuleSetup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
}

EFI_STATUS RunDriverEntry(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ModuleSetup(ImageHandle, SystemTable);
  return Entry(ImageHandle, SystemTable);
}

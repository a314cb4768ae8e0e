// Module set-up: the pointers every driver keeps from its entry arguments.
#pragma once
#include "Uefi/SystemTable.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

VOID ModuleSetup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Runs the module set-up, then the driver's own entry.
EFI_STATUS RunDriverEntry(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

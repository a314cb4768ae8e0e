// Module set-up: the pointers every driver keeps from its entry arguments.
#pragma once
#include "Uefi/SystemTable.h"
#include "kit/KitNamespace.h"

// The set-up's declarations, for the kit's own namespace and for KIT_DRIVER_MODULE below.
#define KIT_MODULE_DECLARATIONS                                                                  \
  extern EFI_HANDLE gImageHandle;                                                                \
  extern EFI_SYSTEM_TABLE *gST;                                                                  \
  extern EFI_BOOT_SERVICES *gBS;                                                                 \
  extern EFI_RUNTIME_SERVICES *gRT;                                                              \
  /* Keeps the pointers and forgets everything found through a previous system table. */        \
  VOID ModuleSetup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);                       \
  /* Runs the module set-up, then the driver's own entry. */                                     \
  EFI_STATUS RunDriverEntry(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

KIT_NAMESPACE_BEGIN
KIT_MODULE_DECLARATIONS
KIT_NAMESPACE_END

// Host programs (tests, dxe-emu) that start or set up a host-linked driver name that driver's own
// copy of the kit: KIT_DRIVER_MODULE(AcpiTableDxe) declares AcpiTableDxe::RunDriverEntry and the rest.
#define KIT_DRIVER_MODULE(Namespace) \
  namespace Namespace {              \
  KIT_MODULE_DECLARATIONS            \
  }

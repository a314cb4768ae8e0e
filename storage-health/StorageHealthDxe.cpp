// Driver entry: the string package, the hook protocol for the storage bus drivers, the scan armed
// on the health-check trigger; and the Setup switch every check reads.
#include "Protocol/HiiPackageList.h"
#include "kit/HiiString.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "storage-health/StorageHealth.h"

namespace StorageHealthDxe {

EFI_HII_HANDLE mHiiHandle = nullptr;
SMART_CHECK_HOOK_PROTOCOL *mSmartCheckHook = nullptr;
VOID *mScanRegistration = nullptr;
EFI_EVENT mScanEvent = nullptr;
UINT8 mSetupBuffer[SETUP_VARIABLE_SIZE] = {};

VOID ResetStorageHealthState() {
  mHiiHandle = nullptr;
  mSmartCheckHook = nullptr;
  mScanRegistration = nullptr;
  mScanEvent = nullptr;
  ZeroMem(mSetupBuffer, sizeof mSetupBuffer);
  CaptureModelName = 0;
  ZeroMem(NvmeModelName, sizeof NvmeModelName);
  ScanNamespaceId = 0;
  // A host program's earlier run left its pool behind with its emulator.
  mSmartEnableStates = nullptr;
  mSmartEnableStateCount = 0;
  mSmartEnableStateCapacity = 0;
}

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The HII set-up runs before the driver's own entry, as a library constructor would.
  HiiLibConstructor(ImageHandle, SystemTable);
  return StorageHealthEntry(ImageHandle, SystemTable);
}

EFI_STATUS StorageHealthEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (gST == nullptr) {
    ModuleSetup(ImageHandle, SystemTable);
  }

  VOID *PackageList = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ImageHandle, &gEfiHiiPackageListProtocolGuid, &PackageList, ImageHandle,
                                        nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Database = nullptr;
  Status = gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &Database);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *HiiDatabase = static_cast<EFI_HII_DATABASE_PROTOCOL *>(Database);
  Status = HiiDatabase->NewPackageList(HiiDatabase, static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(PackageList), nullptr,
                                       &mHiiHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  VOID *Block = nullptr;
  Status = gBS->AllocatePool(EfiBootServicesData, sizeof(SMART_CHECK_HOOK_PROTOCOL), &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mSmartCheckHook = static_cast<SMART_CHECK_HOOK_PROTOCOL *>(Block);
  mSmartCheckHook->InstallSmartInterface = InstallSmartInterface;
  mSmartCheckHook->UninstallSmartInterface = UninstallSmartInterface;
  mSmartCheckHook->CheckDeviceHealth = CheckDeviceHealth;
  mSmartCheckHook->HookReady = 1;
  EFI_HANDLE HookHandle = nullptr;
  const EFI_STATUS Installed = gBS->InstallProtocolInterface(&HookHandle, &gSmartCheckHookProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, mSmartCheckHook);

  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ScanNvmeControllers, nullptr, &mScanEvent);
  if (!EFI_ERROR(Status)) {
    // Not signalled now: a trigger installed before this point starts no scan.
    Status = gBS->RegisterProtocolNotify(&gHealthCheckTriggerProtocolGuid, mScanEvent, &mScanRegistration);
    if (!EFI_ERROR(Status)) {
      return Status;
    }
    gBS->CloseEvent(mScanEvent);
    mScanEvent = nullptr;
  }
  // A failing entry has its image unloaded by the DXE core: nothing may keep pointing into it.
  if (!EFI_ERROR(Installed)) {
    gBS->UninstallProtocolInterface(HookHandle, &gSmartCheckHookProtocolGuid, mSmartCheckHook);
  }
  FreePool(mSmartCheckHook);
  mSmartCheckHook = nullptr;
  return Status;
}

UINT8 ReadSmartCheckEnable() {
  UINTN Size = sizeof mSetupBuffer;
  const EFI_STATUS Status = gRT->GetVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, nullptr, &Size, mSetupBuffer);
  // A Setup too short to hold the byte would leave an earlier value there: count it as unread.
  if (EFI_ERROR(Status) || Size <= kSmartCheckEnableOffset) {
    mSetupBuffer[kSmartCheckEnableOffset] = 1;
    return 1;
  }
  return mSetupBuffer[kSmartCheckEnableOffset];
}

}  // namespace StorageHealthDxe

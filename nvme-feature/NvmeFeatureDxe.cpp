// Driver entry and the notification that handles each NVMe controller as its pass-thru protocol
// appears.
#include "Protocol/PciIo.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pcd.h"
#include "nvme-feature/NvmeFeature.h"
#include "platform-support/PlatformSupport.h"

namespace NvmeFeatureDxe {

EFI_EVENT mNvmeFeatureEvent = nullptr;
VOID *mNvmeFeatureRegistration = nullptr;

namespace {
constexpr EFI_GUID kDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
}  // namespace

VOID ResetNvmeFeatureState() {
  mNvmeFeatureEvent = nullptr;
  mNvmeFeatureRegistration = nullptr;
  ResetChipsetVariantCache();
}

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  // Nothing here can fail the driver: without the event or the registration the notification
  // finds no controller and does nothing.
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NvmeFeatureNotify, nullptr, &mNvmeFeatureEvent);
  gBS->RegisterProtocolNotify(&gEfiNvmExpressPassThruProtocolGuid, mNvmeFeatureEvent, &mNvmeFeatureRegistration);
  // Controllers whose protocol is already there are handed out by the registration too.
  gBS->SignalEvent(mNvmeFeatureEvent);
  return EFI_SUCCESS;
}

VOID EFIAPI NvmeFeatureNotify(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  // Several controllers may have appeared before this run: one signal, so every one is taken now.
  for (;;) {
    EFI_HANDLE Controller = nullptr;
    UINTN Size = sizeof Controller;
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, mNvmeFeatureRegistration, &Size, &Controller))) {
      return;
    }
    ConfigureNvmeController(Controller);
  }
}

VOID ConfigureNvmeController(EFI_HANDLE Controller) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiPciIoProtocolGuid, &Interface))) {
    return;
  }
  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
  UINTN Segment = 0;
  UINTN Bus = 0;
  UINTN Device = 0;
  UINTN Function = 0;
  if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function))) {
    return;
  }
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &kDevicePathProtocolGuid, &Interface))) {
    return;
  }
  UINTN ParentDevice = 0;
  UINTN ParentFunction = 0;
  if (EFI_ERROR(FindParentPciNode(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Interface),
                                  static_cast<UINT8>(Device), static_cast<UINT8>(Function), &ParentDevice,
                                  &ParentFunction))) {
    return;
  }

  const UINT8 SlotRootPort = PcdGet8(kPcdNvmeSlotRootPort);
  if (SlotRootPort == 0) {
    return;
  }
  UINTN SlotDevice = 0;
  UINTN SlotFunction = 0;
  if (EFI_ERROR(GetRootPortLocation(SlotRootPort - 1U, &SlotDevice, &SlotFunction))) {
    return;
  }
  if (SlotDevice != ParentDevice || SlotFunction != ParentFunction) {
    return;
  }

  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiNvmExpressPassThruProtocolGuid, &Interface))) {
    return;
  }
  auto *PassThru = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(Interface);

  UINT8 Setup[SETUP_VARIABLE_SIZE];
  ZeroMem(Setup, sizeof Setup);
  UINTN SetupSize = sizeof Setup;
  // A Setup that does not reach the switch would read as "off" from the zeroed buffer and turn the
  // feature off on the drive: such a variable ends the run like a missing one.
  if (EFI_ERROR(gRT->GetVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, nullptr, &SetupSize, Setup)) ||
      SetupSize <= kNvmeVendorFeatureEnableOffset) {
    return;
  }
  // Only bit 0 of the switch counts, for the drive and for the pad alike.
  const UINT8 Wanted = Setup[kNvmeVendorFeatureEnableOffset] & 1U;

  UINT32 Current = 0;
  if (EFI_ERROR(GetVendorFeature(PassThru, &Current))) {
    return;
  }
  if ((Current & 1U) != Wanted && EFI_ERROR(SetVendorFeature(PassThru, Wanted))) {
    return;
  }

  const UINT32 OffPad = PcdGet32(kPcdNvmeFeatureOffPad);
  const UINT32 OnPad = PcdGet32(kPcdNvmeFeatureOnPad);
  if (OffPad == 0 || OnPad == 0) {
    return;
  }
  if (Wanted == 0) {
    SetPadOutput(OffPad, 1);
  } else {
    SetPadOutput(OnPad, Setup[kNvmeFeaturePadLevelOffset] != 0 ? 1U : 0U);
  }
}

}  // namespace NvmeFeatureDxe

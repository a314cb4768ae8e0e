// The warning box for a failing drive: the drive's line (AHCI port and name, or the NVMe name or
// model number), then the warning text, under the warning title, all from the string package.
#include "Protocol/MessageBox.h"
#include "kit/HiiString.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "kit/Print.h"
#include "kit/String.h"
#include "storage-health/StorageHealth.h"

namespace StorageHealthDxe {

namespace {

const CHAR16 *NameOf(const STORAGE_DEVICE_NAME_BLOCK *Block) {
  return Block != nullptr ? Block->Name : nullptr;
}

}  // namespace

const CHAR16 *SmartDeviceName(INT32 Kind, VOID *Device) {
  if (Device == nullptr && Kind != SMART_DEVICE_NVME_SCANNED) {
    return nullptr;
  }
  switch (Kind) {
    case SMART_DEVICE_ATA:
      return NameOf(static_cast<AHCI_DEVICE_RECORD *>(Device)->NameBlock);
    case SMART_DEVICE_NVME: {
      const NVME_CONTROLLER_PRIVATE *Controller = static_cast<NVME_PASS_THRU_INSTANCE *>(Device)->Controller;
      return Controller != nullptr ? NameOf(Controller->NameBlock) : nullptr;
    }
    case SMART_DEVICE_NVME_SCANNED:
      return NvmeModelName;
    default:
      return nullptr;
  }
}

UINT8 SmartDevicePort(INT32 Kind, VOID *Device) {
  return Kind == SMART_DEVICE_ATA && Device != nullptr ? static_cast<AHCI_DEVICE_RECORD *>(Device)->PortNumber : 0;
}

namespace {

CHAR16 *Allocate(UINTN Size) { return static_cast<CHAR16 *>(AllocatePool(Size)); }

// "\n\r<Port n> : <name>" for an AHCI device. The label is cleared before the line is built, so
// the line has one space before the colon.
CHAR16 *AtaDeviceLine(UINT8 Port, const CHAR16 *Name) {
  CHAR16 Empty[1] = {0};
  CHAR16 *Label = HiiGetString(mHiiHandle, STR_PORT_LABEL, nullptr);
  CHAR16 *P = Label != nullptr ? Label : Empty;
  // Sizes are in bytes, two per character. The label "Port" gives 2 * 4 + 8 = 16 bytes: four
  // letters, a space, two digits and the NUL.
  const UINTN PortSize = 2 * StrLen(P) + 8;
  CHAR16 *S = Allocate(PortSize);
  if (S == nullptr) {
    FreePool(Label);
    return nullptr;
  }
  UnicodeSPrint(S, PortSize, u"%s %01d", P, static_cast<UINT32>(Port));
  P[0] = 0;
  // Measured after the label is cleared, so StrLen(P) adds nothing. The fixed characters and the
  // NUL need 12 bytes; 14 leaves one character spare.
  const UINTN LineSize = 2 * (StrLen(S) + StrLen(P) + StrLen(Name)) + 14;
  CHAR16 *L = Allocate(LineSize);
  if (L != nullptr) {
    UnicodeSPrint(L, LineSize, u"\n\r%s %s: %s", S, P, Name);
  }
  FreePool(S);
  FreePool(Label);
  return L;
}

CHAR16 *NvmeDeviceLine(const CHAR16 *Name) {
  // The line break pair and the NUL take 6 of the 8 extra bytes.
  const UINTN LineSize = 2 * StrLen(Name) + 8;
  CHAR16 *L = Allocate(LineSize);
  if (L != nullptr) {
    UnicodeSPrint(L, LineSize, u"\n\r%s", Name);
  }
  return L;
}

}  // namespace

VOID ShowSmartWarning(INT32 Kind, VOID *Device) {
  ShowDeviceWarning(Kind, SmartDevicePort(Kind, Device), SmartDeviceName(Kind, Device));
}

VOID ShowDeviceWarning(INT32 Kind, UINT8 Port, const CHAR16 *Name) {
  if (Name == nullptr) {
    Name = u"";
  }
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gMessageBoxProtocolGuid, nullptr, &Interface)) || gST->ConOut == nullptr) {
    return;
  }
  auto *MessageBox = static_cast<MESSAGE_BOX_PROTOCOL *>(Interface);

  CHAR16 *L = nullptr;
  if (Kind == SMART_DEVICE_ATA) {
    L = AtaDeviceLine(Port, Name);
  } else if (Kind == SMART_DEVICE_NVME || Kind == SMART_DEVICE_NVME_SCANNED) {
    L = NvmeDeviceLine(Name);
  } else {
    return;
  }
  if (L == nullptr) {
    return;
  }

  MessageBox->PrepareMessageScreen();
  CHAR16 *B = HiiGetString(mHiiHandle, STR_SMART_WARNING_BODY, nullptr);
  const CHAR16 *Body = B != nullptr ? B : u"";
  const UINTN MessageSize = 2 * (StrLen(L) + StrLen(Body)) + 8;
  CHAR16 *M = Allocate(MessageSize);
  if (M == nullptr) {
    FreePool(B);
    FreePool(L);
    return;
  }
  UnicodeSPrint(M, MessageSize, u"%s  %s", L, Body);
  CHAR16 *T = HiiGetString(mHiiHandle, STR_SMART_WARNING_TITLE, nullptr);
  UINT8 Selection = 0;
  (VOID) MessageBox->ShowMessageBox(T != nullptr ? T : u"", M, MESSAGE_BOX_TYPE_OK, &Selection);
  FreePool(B);
  FreePool(T);
  FreePool(M);
  FreePool(L);
}

}  // namespace StorageHealthDxe

// Ready to boot: does the boot option being started sit behind one of the Thunderbolt root ports?
// BootCurrent and the Boot#### option are written by the operating system, so the walk trusts no
// length it finds in them.
#include "Guid/GlobalVariable.h"
#include "Uefi/DevicePath.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "thunderbolt/Thunderbolt.h"

namespace ThunderboltPlatformDxe {
namespace {

constexpr EFI_GUID kGlobalVariableGuid = EFI_GLOBAL_VARIABLE_GUID;
constexpr UINTN kLoadOptionHeader = 6;  // Attributes (4) and FilePathListLength (2)

// "Boot####" with the option number in four upper-case hex digits. Written out here because this is
// the image's only formatted text and the kit's printing would cost it 4 KiB.
VOID BootOptionName(UINT16 Number, CHAR16 (&Name)[9]) {
  constexpr CHAR16 kPrefix[] = u"Boot";
  constexpr CHAR16 kHex[] = u"0123456789ABCDEF";
  for (UINTN i = 0; i < 4; ++i) Name[i] = kPrefix[i];
  for (UINTN i = 0; i < 4; ++i) Name[4 + i] = kHex[(Number >> (12 - 4 * i)) & 0xF];
  Name[8] = 0;
}

BOOLEAN IsRootPort(const PCI_DEVICE_PATH *Node, const UINTN (*RootPorts)[2], UINTN Count) {
  for (UINTN i = 0; i < Count; ++i)
    if (Node->Device == RootPorts[i][0] && Node->Function == RootPorts[i][1]) return TRUE;
  return FALSE;
}

}  // namespace

BOOLEAN BootOptionMatchesRootPort(const UINT8 *Option, UINTN OptionSize, const UINTN (*RootPorts)[2], UINTN Count) {
  if (OptionSize < kLoadOptionHeader) return FALSE;
  // The description: UCS-2 characters up to and including the NUL, all inside the data.
  UINTN Offset = kLoadOptionHeader;
  for (;;) {
    if (Offset + 2 > OptionSize) return FALSE;
    const UINT16 Character = (UINT16)(Option[Offset] | (Option[Offset + 1] << 8));
    Offset += 2;
    if (Character == 0) break;
  }
  if (Count == 0) return FALSE;
  while (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= OptionSize) {
    const EFI_DEVICE_PATH_PROTOCOL *Node = (const EFI_DEVICE_PATH_PROTOCOL *)(Option + Offset);
    const UINTN Length = (UINTN)Node->Length[0] | ((UINTN)Node->Length[1] << 8);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > OptionSize - Offset) return FALSE;
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return FALSE;
    // Device and function are bytes 5 and 4: only a node long enough to hold them is compared.
    if (Node->Type == HARDWARE_DEVICE_PATH && Node->SubType == HW_PCI_DP && Length >= sizeof(PCI_DEVICE_PATH) &&
        IsRootPort((const PCI_DEVICE_PATH *)Node, RootPorts, Count)) {
      return TRUE;
    }
    Offset += Length;
  }
  return FALSE;
}

VOID EFIAPI CheckBootDevice(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  const THUNDERBOLT_INFO_HOB *Hob = mThunderboltHob;
  if (Hob == nullptr) return;
  THUNDERBOLT_NVS_AREA *Nvs = (THUNDERBOLT_NVS_AREA *)(UINTN)mNvsAreaProtocol.Area;

  UINTN RootPorts[2][2];
  UINTN Count = 0;
  for (UINTN Port = 0; Port < 2; ++Port) {
    const THUNDERBOLT_PORT_INFO &Info = Hob->Port[Port];
    if (Info.Enabled != 1) continue;
    if (!EFI_ERROR(GetRootPortDevFunc(Info.RootPortType, (UINTN)Info.RootPortNumber - 1, &RootPorts[Count][0],
                                      &RootPorts[Count][1]))) {
      ++Count;
    }
  }

  UINT16 BootCurrent = 0;
  UINTN Size = sizeof(BootCurrent);
  if (EFI_ERROR(gRT->GetVariable(u"BootCurrent", &kGlobalVariableGuid, nullptr, &Size, &BootCurrent))) return;
  if (Size != sizeof(BootCurrent)) return;
  CHAR16 Name[9];
  BootOptionName(BootCurrent, Name);

  UINTN OptionSize = 0;
  if (gRT->GetVariable(Name, &kGlobalVariableGuid, nullptr, &OptionSize, nullptr) != EFI_BUFFER_TOO_SMALL) return;
  UINT8 *Option = (UINT8 *)AllocatePool(OptionSize);
  if (Option == nullptr) return;
  if (!EFI_ERROR(gRT->GetVariable(Name, &kGlobalVariableGuid, nullptr, &OptionSize, Option)) && OptionSize != 0 &&
      Nvs != nullptr && BootOptionMatchesRootPort(Option, OptionSize, RootPorts, Count)) {
    Nvs->BootDeviceOnThunderbolt = 1;
  }
  FreePool(Option);
}

}  // namespace ThunderboltPlatformDxe

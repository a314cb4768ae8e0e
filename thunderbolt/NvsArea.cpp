// The Thunderbolt NVS area (70 bytes of ACPI NVS memory below 4 GiB) and the End-of-DXE update:
// the DSDT learns where the area is, the ports' placeholder methods get their names, and the
// controllers behind the root ports are probed.
#include "IndustryStandard/Acpi.h"
#include "Protocol/AcpiSdt.h"
#include "Protocol/AcpiTable.h"
#include "kit/Hardware.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pcd.h"
#include "kit/Pool.h"
#include "platform-support/PlatformSupport.h"
#include "thunderbolt/Thunderbolt.h"

namespace ThunderboltPlatformDxe {
namespace {

// Fills a block of ACPI NVS memory with the Thunderbolt settings and patches the DSDT so that its
// AML code can find the block. InitializeNvsArea comes first, with mThunderboltHob already set,
// and publishes the address in mNvsAreaProtocol; UpdateAcpiAtEndOfDxe later reads that address and
// skips the steps that need an area when it is 0. Each DSDT change copies the table, finds a name
// by scanning bytes, overwrites it at equal length and swaps the table. Port probing then refines
// the active flags in the block.
constexpr EFI_GUID kPolicyGuid = THUNDERBOLT_POLICY_PROTOCOL_GUID;
constexpr EFI_GUID kAcpiSdtGuid = EFI_ACPI_SDT_PROTOCOL_GUID;
constexpr EFI_GUID kAcpiTableGuid = EFI_ACPI_TABLE_PROTOCOL_GUID;

// PCI device IDs alone; the vendor ID is not read. A function that does not answer reads as
// 0xFFFF, which is not listed and so counts as no controller.
constexpr UINT16 SupportedControllerIds[] = {0x1576, 0x1578, 0x15C0, 0x15D3, 0x15DA, 0x15E7, 0x15EA};

constexpr UINT32 kDsdtSignature = 0x54445344;  // "DSDT"

// Packs a name in memory order, first character lowest, to match ReadName: "TNVB" becomes
// 0x42564E54. The array reference accepts exactly four characters and the NUL, so a name of the
// wrong length does not compile.
constexpr UINT32 Name4(const char (&Text)[5]) {
  return (UINT32)(UINT8)Text[0] | ((UINT32)(UINT8)Text[1] << 8) | ((UINT32)(UINT8)Text[2] << 16) |
         ((UINT32)(UINT8)Text[3] << 24);
}

// Both pointers are cached until ResetAcpiProtocolCache clears them. Null means not located yet,
// which the functions below report as EFI_NOT_READY.
EFI_ACPI_SDT_PROTOCOL *mAcpiSdt = nullptr;
EFI_ACPI_TABLE_PROTOCOL *mAcpiTable = nullptr;

// Located on first use and again whenever missing.
VOID LocateAcpiProtocols() {
  if (mAcpiSdt == nullptr) (void)gBS->LocateProtocol(&kAcpiSdtGuid, nullptr, (VOID **)&mAcpiSdt);
  if (mAcpiTable == nullptr) (void)gBS->LocateProtocol(&kAcpiTableGuid, nullptr, (VOID **)&mAcpiTable);
}

// The AML starts after the table header; a header field that holds the bytes of a pattern is not one.
constexpr UINTN kAmlStart = sizeof(EFI_ACPI_DESCRIPTION_HEADER);
constexpr UINT8 kPkgLengthFormMask = 0xC0;
constexpr UINT8 kPkgLengthOneByte = 0x00;
constexpr UINT8 kPkgLengthTwoBytes = 0x40;
constexpr UINTN kNameSegSize = 4;

// Assembled from bytes because AML names lie at arbitrary, often unaligned offsets.
UINT32 ReadName(const UINT8 *P) { return (UINT32)P[0] | ((UINT32)P[1] << 8) | ((UINT32)P[2] << 16) | ((UINT32)P[3] << 24); }

// A method definition names itself right after MethodOp and a package length of one byte (bits 7:6
// clear, the length in bits 5:0) or two (bits 7:6 = 01: the low nibble, then the next byte as bits
// 11:4). The package, counted from its first length byte, ends inside the table. Anything else
// with 0x14 two or three bytes before the name is no definition: a call after `Local0 = 0x14`, or
// after an If whose package length is 0x14.
// P is at least two bytes into the AML.
BOOLEAN IsMethodDefinitionAt(const UINT8 *Table, UINTN Length, UINTN P) {
  if (Table[P - 2] == AML_METHOD_OP && (Table[P - 1] & kPkgLengthFormMask) == kPkgLengthOneByte) {
    const UINTN PkgLength = Table[P - 1];
    if (PkgLength <= Length - (P - 1)) return TRUE;
  }
  if (P >= kAmlStart + 3 && Table[P - 3] == AML_METHOD_OP &&
      (Table[P - 2] & kPkgLengthFormMask) == kPkgLengthTwoBytes) {
    const UINTN PkgLength = (UINTN)(Table[P - 2] & 0x0F) | ((UINTN)Table[P - 1] << 4);
    if (PkgLength <= Length - (P - 2)) return TRUE;
  }
  return FALSE;
}

// An ACPI NameSeg: a lead character A-Z or '_', then A-Z, 0-9 or '_'. Anything else would leave the
// method without a usable name.
BOOLEAN IsNameSeg(const UINT8 *Name) {
  for (UINTN i = 0; i < kNameSegSize; ++i) {
    const UINT8 C = Name[i];
    const BOOLEAN Lead = (C >= 'A' && C <= 'Z') || C == '_';
    if (!Lead && !(i > 0 && C >= '0' && C <= '9')) return FALSE;
  }
  return TRUE;
}

// Null when InitializeNvsArea got no memory or has not run, so callers test the result before
// writing.
THUNDERBOLT_NVS_AREA *Area() { return (THUNDERBOLT_NVS_AREA *)(UINTN)mNvsAreaProtocol.Area; }

// Extracts a field of at most 8 bits: with Value 0x000C0000, Shift 18 and Width 2 the result is 3.
UINT8 Bits(UINT32 Value, UINT32 Shift, UINT32 Width) { return (UINT8)((Value >> Shift) & ((1U << Width) - 1)); }

// Replaces the DSDT with Copy. The old table is removed first (a second DSDT is refused), so if
// the new one cannot be installed the unpatched bytes go back in: the platform keeps a DSDT.
EFI_STATUS ReplaceDsdt(UINT8 *Copy, UINTN TableKey, UINTN PatchOffset, const UINT8 *Original, UINTN PatchSize) {
  // Patches keep the table's length, so this value serves both the new install and the restore.
  // The caller keeps ownership of Copy and frees it afterwards.
  const UINTN Length = ((EFI_ACPI_DESCRIPTION_HEADER *)Copy)->Length;
  (void)mAcpiTable->UninstallAcpiTable(mAcpiTable, TableKey);
  UINTN NewKey = 0;
  EFI_STATUS Status = mAcpiTable->InstallAcpiTable(mAcpiTable, Copy, Length, &NewKey);
  if (EFI_ERROR(Status)) {
    CopyMem(Copy + PatchOffset, Original, PatchSize);
    UINTN RestoredKey = 0;
    (void)mAcpiTable->InstallAcpiTable(mAcpiTable, Copy, Length, &RestoredKey);
  }
  // The first install's error is returned even if the restore worked, so the caller learns that
  // the patch is not in effect.
  return Status;
}

// Reads the device ID behind the root port and sets the flag to 1 or 0. If the port's type or
// number is invalid the flag keeps the value it had.
VOID ProbePort(UINTN Port, UINT8 *Active) {
  const THUNDERBOLT_PORT_INFO &Info = mThunderboltHob->Port[Port];
  UINTN Device = 0, Function = 0;
  // Port numbers count from 1 and indexes from 0. A number of 0 wraps to the largest UINTN, which
  // the range checks reject.
  if (EFI_ERROR(GetRootPortDevFunc(Info.RootPortType, (UINTN)Info.RootPortNumber - 1, &Device, &Function))) return;
  const UINT8 Secondary = PciExpressRead8(PCI_EXPRESS_ADDRESS(0, Device, Function, PCI_REG_SECONDARY_BUS));
  const UINT8 Subordinate = PciExpressRead8(PCI_EXPRESS_ADDRESS(0, Device, Function, PCI_REG_SUBORDINATE_BUS));
  UINT8 Bus = Secondary;
  BOOLEAN Lent = FALSE;
  // Without a usable secondary bus number no configuration cycle reaches the controller, so a
  // temporary one is lent. Both old values were read beforehand so that they can be put back.
  if (Secondary == 0x00 || Secondary == 0xFF) {
    PciExpressWrite8(PCI_EXPRESS_ADDRESS(0, Device, Function, PCI_REG_SECONDARY_BUS), TEMP_CONTROLLER_BUS);
    PciExpressWrite8(PCI_EXPRESS_ADDRESS(0, Device, Function, PCI_REG_SUBORDINATE_BUS), TEMP_CONTROLLER_BUS);
    Bus = TEMP_CONTROLLER_BUS;
    Lent = TRUE;
  }
  const UINT16 DeviceId = PciExpressRead16(PCI_EXPRESS_ADDRESS(Bus, 0, 0, PCI_REG_DEVICE_ID));
  *Active = IsSupportedControllerId(DeviceId) ? 1 : 0;
  // Restored after the read, since the controller can be reached just as long as the root port
  // holds the lent number.
  if (Lent) {
    PciExpressWrite8(PCI_EXPRESS_ADDRESS(0, Device, Function, PCI_REG_SECONDARY_BUS), Secondary);
    PciExpressWrite8(PCI_EXPRESS_ADDRESS(0, Device, Function, PCI_REG_SUBORDINATE_BUS), Subordinate);
  }
}

}  // namespace

VOID ResetAcpiProtocolCache() {
  mAcpiSdt = nullptr;
  mAcpiTable = nullptr;
}

BOOLEAN IsSupportedControllerId(UINT16 DeviceId) {
  for (UINT16 Id : SupportedControllerIds)
    if (Id == DeviceId) return TRUE;
  return FALSE;
}

// Index counts from 0. Processor ports are functions 0 to 2 of device 1, so index 2 gives device
// 1, function 2; chipset indexes 0 to 23 go to the platform lookup. Other types or indexes are
// refused.
EFI_STATUS GetRootPortDevFunc(UINT8 RootPortType, UINTN Index, UINTN *Device, UINTN *Function) {
  if (RootPortType == THUNDERBOLT_ROOT_PORT_TYPE_PROCESSOR) {
    if (Index > 2) return EFI_INVALID_PARAMETER;
    *Device = 1;
    *Function = Index;
    return EFI_SUCCESS;
  }
  if (RootPortType == THUNDERBOLT_ROOT_PORT_TYPE_CHIPSET) {
    if (Index > 23) return EFI_INVALID_PARAMETER;
    return GetRootPortLocation(Index, Device, Function);
  }
  return EFI_INVALID_PARAMETER;
}

VOID InitializeNvsArea() {
  const THUNDERBOLT_POLICY_PROTOCOL *Policy = nullptr;
  VOID *Interface = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&kPolicyGuid, nullptr, &Interface))) Policy = (THUNDERBOLT_POLICY_PROTOCOL *)Interface;

  // On input this is the highest acceptable address, on output the page obtained. The limit
  // matters because the DSDT receives the address as a 32-bit integer.
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  if (EFI_ERROR(gBS->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Address))) {
    // No area: nothing is written anywhere and its address stays 0.
    mNvsAreaProtocol.Area = 0;
    return;
  }
  mNvsAreaProtocol.Area = Address;
  THUNDERBOLT_NVS_AREA *Nvs = Area();
  // Allocated pages are not cleared, and the bytes skipped below without a policy must read as 0.
  ZeroMem(Nvs, sizeof(THUNDERBOLT_NVS_AREA));

  const THUNDERBOLT_INFO_HOB *Hob = mThunderboltHob;
  const THUNDERBOLT_PORT_INFO &Port0 = Hob->Port[0];
  const THUNDERBOLT_PORT_INFO &Port1 = Hob->Port[1];
  // Without the policy block the option-derived bytes stay 0.
  if (Policy != nullptr) {
    // Each option is unpacked into a byte of its own: Options 0x00040040 sets OptionBit6 to 1 and
    // OptionBits18To19 to 1.
    const UINT32 Options = Policy->OptionBits;
    Nvs->OptionBit6 = Bits(Options, 6, 1);
    Nvs->OptionBits18To19 = Bits(Options, 18, 2);
    Nvs->OptionBit3 = Bits(Options, 3, 1);
    Nvs->OptionBit7 = Bits(Options, 7, 1);
    Nvs->OptionBit4 = Bits(Options, 4, 1);
    Nvs->OptionBit15 = Bits(Options, 15, 1);
    Nvs->OptionBits9To10 = Bits(Options, 9, 2);
    Nvs->OptionBits11To12 = Bits(Options, 11, 2);
    Nvs->OptionBit8 = Bits(Options, 8, 1);
    Nvs->OptionBit13 = Bits(Options, 13, 1);
    Nvs->OptionBit14 = Bits(Options, 14, 1);
    Nvs->OptionBit5 = Bits(Options, 5, 1);
    Nvs->OptionWord6 = Policy->OptionWord6;
    Nvs->OptionBit16 = Bits(Options, 16, 1);
    Nvs->OptionBit17 = Bits(Options, 17, 1);
    Nvs->OptionWord4 = Policy->OptionWord4;
  }
  Nvs->AnyPortEnabled = (Port0.Enabled == 1 || Port1.Enabled == 1) ? 1 : 0;
  Nvs->KeepForcePower = Hob->KeepForcePower;
  Nvs->Port0ForcePowerPad = Port0.ForcePowerPad;
  Nvs->Port0ForcePowerActiveLevel = Port0.ForcePowerActiveLevel;
  Nvs->Port0AslData1 = Port0.AslData1;
  Nvs->Port0AslData2 = Port0.AslData2;
  Nvs->Port0AslData3 = Port0.AslData3;
  Nvs->Port0RootPortNumber = Port0.RootPortNumber;
  Nvs->Port0RootPortType = Port0.RootPortType;
  Nvs->Port1RootPortNumber = Port1.RootPortNumber;
  Nvs->Port1RootPortType = Port1.RootPortType;
  // Starts as the configured value; ProbePort may replace it at End of DXE with what it finds on
  // the bus.
  Nvs->Port0Active = Port0.Enabled;
  Nvs->Port1Active = Port1.Enabled;
  Nvs->Port1ForcePowerPad = Port1.ForcePowerPad;
  Nvs->Port1ForcePowerActiveLevel = Port1.ForcePowerActiveLevel;
  Nvs->Port1AslData1 = Port1.AslData1;
  Nvs->Port1AslData2 = Port1.AslData2;
  Nvs->Port1AslData3 = Port1.AslData3;
  Nvs->Port1RenameInhibit = Hob->Port1RenameInhibit;
  Nvs->PcdThunderboltNvsOption = PcdGet8(PCD_THUNDERBOLT_NVS_OPTION);
}

UINTN FindAmlNameInteger(const UINT8 *Table, UINTN Length, UINT32 Name) {
  // NameOp at p - 1 and the name at p .. p + 3, both in the AML.
  for (UINTN P = kAmlStart + 1; P + 4 <= Length; ++P) {
    if (Table[P - 1] == AML_NAME_OP && ReadName(Table + P) == Name) return P;
  }
  return Length;
}

UINTN FindAmlMethod(const UINT8 *Table, UINTN Length, UINT32 Name) {
  for (UINTN P = kAmlStart + 2; P + 4 <= Length; ++P) {
    if (ReadName(Table + P) == Name && IsMethodDefinitionAt(Table, Length, P)) return P;
  }
  return Length;
}

EFI_STATUS GetDsdtCopy(VOID **Copy, UINTN *TableKey) {
  *Copy = nullptr;
  // The protocol is not located here, so callers run LocateAcpiProtocols first.
  if (mAcpiSdt == nullptr) return EFI_NOT_READY;
  for (UINTN Index = 0;; ++Index) {
    EFI_ACPI_SDT_HEADER *Table = nullptr;
    EFI_ACPI_TABLE_VERSION Version = 0;
    UINTN Key = 0;
    EFI_STATUS Status = mAcpiSdt->GetAcpiTable(Index, &Table, &Version, &Key);
    // EFI_NOT_FOUND ends the list; any other failure ends the search too, so it cannot loop.
    if (EFI_ERROR(Status) || Table == nullptr) return EFI_NOT_FOUND;
    // The first DSDT in the list is taken. The caller gets a pool copy to free, and the key that
    // uninstalling the installed table requires.
    if (Table->Signature != kDsdtSignature) continue;
    *Copy = AllocateCopyPool(Table->Length, Table);
    *TableKey = Key;
    return *Copy == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
}

// Overwrites the constant of a named integer in place. The name takes P to P + 3, the prefix P + 4
// and the value starts at P + 5, so a 4-byte value needs P + 9 to be within Length.
EFI_STATUS UpdateAmlNameInteger(UINT32 Name, const VOID *Data, UINTN Size) {
  LocateAcpiProtocols();
  if (mAcpiTable == nullptr) return EFI_NOT_READY;
  VOID *CopyBuffer = nullptr;
  UINTN TableKey = 0;
  EFI_STATUS Status = GetDsdtCopy(&CopyBuffer, &TableKey);
  if (EFI_ERROR(Status)) return Status;
  if (CopyBuffer == nullptr) return EFI_NOT_FOUND;
  UINT8 *Copy = (UINT8 *)CopyBuffer;
  const UINTN Length = ((EFI_ACPI_DESCRIPTION_HEADER *)Copy)->Length;

  const UINTN P = FindAmlNameInteger(Copy, Length, Name);
  if (P == Length) {
    Status = EFI_NOT_FOUND;
  } else if (P + 5 + Size <= Length && ((Size == 2 && Copy[P + 4] == AML_WORD_PREFIX) ||
                                        (Size == 4 && Copy[P + 4] == AML_DWORD_PREFIX))) {
    // Four bytes are enough, because the branch admits sizes 2 and 4 alone.
    UINT8 Original[4];
    CopyMem(Original, Copy + P + 5, Size);
    CopyMem(Copy + P + 5, Data, Size);
    Status = ReplaceDsdt(Copy, TableKey, P + 5, Original, Size);
  } else {
    // The integer is encoded at another width. Resizing it would move the bytes that follow and
    // upset the enclosing package lengths, so the table is left as it was.
    Status = EFI_BAD_BUFFER_SIZE;
  }
  FreePool(Copy);
  return Status;
}

EFI_STATUS RenameAmlMethod(UINT32 Name, const UINT8 *NewName) {
  if (NewName == nullptr || !IsNameSeg(NewName)) return EFI_INVALID_PARAMETER;
  LocateAcpiProtocols();
  if (mAcpiTable == nullptr) return EFI_NOT_READY;
  VOID *CopyBuffer = nullptr;
  UINTN TableKey = 0;
  EFI_STATUS Status = GetDsdtCopy(&CopyBuffer, &TableKey);
  if (EFI_ERROR(Status)) return Status;
  if (CopyBuffer == nullptr) return EFI_NOT_FOUND;
  UINT8 *Copy = (UINT8 *)CopyBuffer;
  const UINTN Length = ((EFI_ACPI_DESCRIPTION_HEADER *)Copy)->Length;

  const UINTN P = FindAmlMethod(Copy, Length, Name);
  if (P == Length) {
    Status = EFI_NOT_FOUND;
  } else {
    UINT8 Original[4];
    CopyMem(Original, Copy + P, kNameSegSize);
    CopyMem(Copy + P, NewName, kNameSegSize);
    Status = ReplaceDsdt(Copy, TableKey, P, Original, kNameSegSize);
  }
  FreePool(Copy);
  return Status;
}

VOID EFIAPI UpdateAcpiAtEndOfDxe(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  const THUNDERBOLT_INFO_HOB *Hob = mThunderboltHob;
  if (Hob == nullptr) return;
  LocateAcpiProtocols();
  THUNDERBOLT_NVS_AREA *Nvs = Area();

  // Without an area there is no address to give the DSDT.
  if (Nvs != nullptr) {
    // The cast loses nothing, since the area was allocated below 4 GiB.
    const UINT32 Address = (UINT32)mNvsAreaProtocol.Area;
    (void)UpdateAmlNameInteger(Name4("TNVB"), &Address, 4);
  }
  // Two bytes wide to match a word constant in the DSDT. The length is written even when there is
  // no area.
  const UINT16 AreaLength = THUNDERBOLT_NVS_AREA_SIZE;
  (void)UpdateAmlNameInteger(Name4("TNVL"), &AreaLength, 2);
  if (Nvs != nullptr) Nvs->EndOfDxeMark = 3;

  const THUNDERBOLT_PORT_INFO &Port0 = Hob->Port[0];
  const THUNDERBOLT_PORT_INFO &Port1 = Hob->Port[1];
  if (Port0.Enabled == 1 && Port0.RenameMethod == 1) {
    const UINT32 NewName = Port0.MethodName;
    (void)RenameAmlMethod(Name4("ATBT"), (const UINT8 *)&NewName);
  }
  // Port 1 has an additional condition: a nonzero Port1RenameInhibit keeps its placeholder name.
  if (Port1.Enabled == 1 && Hob->Port1RenameInhibit == 0 && Port1.RenameMethod == 1) {
    const UINT32 NewName = Port1.MethodName;
    (void)RenameAmlMethod(Name4("BTBT"), (const UINT8 *)&NewName);
  }

  // With probing off, or for a port that is not enabled, the active flags keep the values
  // InitializeNvsArea stored.
  if (ProbeControllers != 0 && Nvs != nullptr) {
    if (Port0.Enabled == 1) ProbePort(0, &Nvs->Port0Active);
    if (Port1.Enabled == 1) ProbePort(1, &Nvs->Port1Active);
  }
}

}  // namespace ThunderboltPlatformDxe

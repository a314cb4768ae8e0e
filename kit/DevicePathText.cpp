// Device path to text, in the UEFI text representation of device nodes. Every node is copied
// into its declared record before a field is read, and only when it is long enough for that
// record; a node too short for its kind, or of a kind not known here, prints in the generic
// Path(Type,SubType,Data) form, which reads nothing beyond the node's own length.
#include "kit/DevicePathText.h"

#include "kit/DevicePath.h"
#include "kit/Memory.h"
#include "kit/Pool.h"
#include "kit/Print.h"

KIT_NAMESPACE_BEGIN

namespace {

// A growing pool string.
struct TEXT {
  CHAR16 *Buffer;
  UINTN Length;
  UINTN Capacity;
  BOOLEAN Failed;
};

BOOLEAN Reserve(TEXT &Text, UINTN Extra) {
  if (Text.Failed) {
    return FALSE;
  }
  UINTN Needed = Text.Length + Extra + 1;
  if (Needed <= Text.Capacity) {
    return TRUE;
  }
  UINTN NewCapacity = Text.Capacity < 64 ? 64 : Text.Capacity * 2;
  if (NewCapacity < Needed) {
    NewCapacity = Needed;
  }
  auto *Grown = static_cast<CHAR16 *>(
      ReallocatePool(Text.Capacity * sizeof(CHAR16), NewCapacity * sizeof(CHAR16), Text.Buffer));
  if (Grown == nullptr) {
    Text.Failed = TRUE;
    return FALSE;
  }
  Text.Buffer = Grown;
  Text.Capacity = NewCapacity;
  return TRUE;
}

VOID PutChar(TEXT &Text, CHAR16 Char) {
  if (Reserve(Text, 1)) {
    Text.Buffer[Text.Length++] = Char;
    Text.Buffer[Text.Length] = 0;
  }
}

VOID PutAscii(TEXT &Text, const CHAR8 *String) {
  while (*String != 0) {
    PutChar(Text, (CHAR16)(UINT8)*String++);
  }
}

// Fixed-shape pieces (numbers, GUIDs, short words) go through the kit's printer.
VOID Cat(TEXT &Text, const CHAR16 *Format, ...) {
  CHAR16 Piece[160];
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  UINTN Length = UnicodeVSPrint(Piece, sizeof(Piece), Format, Args);
  __builtin_va_end(Args);
  if (Reserve(Text, Length)) {
    CopyMem(Text.Buffer + Text.Length, Piece, Length * sizeof(CHAR16));
    Text.Length += Length;
    Text.Buffer[Text.Length] = 0;
  }
}

// One node as bytes with its length; records are copied out only when the node holds them.
struct NODE {
  const UINT8 *Bytes;
  UINTN Length;

  template <typename RECORD>
  BOOLEAN Read(RECORD &Record) const {
    if (Length < sizeof(RECORD)) {
      return FALSE;
    }
    CopyMem(&Record, Bytes, sizeof(RECORD));
    return TRUE;
  }
};

struct OPTIONS {
  BOOLEAN DisplayOnly;
  BOOLEAN AllowShortcuts;
};

VOID PutHexBytes(TEXT &Text, const UINT8 *Bytes, UINTN Count) {
  for (UINTN i = 0; i < Count; ++i) {
    Cat(Text, u"%02X", Bytes[i]);
  }
}

// A UCS-2 string stored in a node from Offset on: up to its NUL or the node's end.
VOID PutNodeString16(TEXT &Text, const NODE &Node, UINTN Offset) {
  for (UINTN i = Offset; i + 1 < Node.Length; i += 2) {
    CHAR16 Char = (CHAR16)(Node.Bytes[i] | (Node.Bytes[i + 1] << 8));
    if (Char == 0) {
      break;
    }
    PutChar(Text, Char);
  }
}

// An ASCII string stored in a node from *Offset on; *Offset moves past its NUL.
VOID PutNodeString8(TEXT *Text, const NODE &Node, UINTN *Offset) {
  while (*Offset < Node.Length) {
    CHAR8 Char = (CHAR8)Node.Bytes[(*Offset)++];
    if (Char == 0) {
      break;
    }
    if (Text != nullptr) {
      PutChar(*Text, (CHAR16)(UINT8)Char);
    }
  }
}

VOID PutGuid(TEXT &Text, EFI_GUID Guid) { Cat(Text, u"%g", &Guid); }

VOID PutIpv4(TEXT &Text, EFI_IPv4_ADDRESS Address) {
  Cat(Text, u"%u.%u.%u.%u", Address.Addr[0], Address.Addr[1], Address.Addr[2], Address.Addr[3]);
}

VOID PutIpv6(TEXT &Text, EFI_IPv6_ADDRESS Address) {
  for (UINTN i = 0; i < 16; i += 2) {
    Cat(Text, i == 0 ? u"%x" : u":%x", (UINT32)((Address.Addr[i] << 8) | Address.Addr[i + 1]));
  }
}

VOID PutProtocol(TEXT &Text, UINT16 Protocol) {
  if (Protocol == 6) {
    PutAscii(Text, "TCP");
  } else if (Protocol == 17) {
    PutAscii(Text, "UDP");
  } else {
    Cat(Text, u"0x%X", Protocol);
  }
}

// A compressed EISA id as three letters and four hex digits, e.g. PNP0A03.
VOID PutEisaId(TEXT &Text, UINT32 Id) {
  UINT32 Vendor = Id & 0xFFFF;
  Cat(Text, u"%c%c%c%04X", (int)(((Vendor >> 10) & 0x1F) + 'A' - 1), (int)(((Vendor >> 5) & 0x1F) + 'A' - 1),
      (int)((Vendor & 0x1F) + 'A' - 1), Id >> 16);
}

// ---- Hardware ----

BOOLEAN HardwareToText(TEXT &Text, const NODE &Node, const OPTIONS &) {
  switch (Node.Bytes[1]) {
    case HW_PCI_DP: {
      PCI_DEVICE_PATH Pci;
      if (!Node.Read(Pci)) {
        return FALSE;
      }
      Cat(Text, u"Pci(0x%X,0x%X)", Pci.Device, Pci.Function);
      return TRUE;
    }
    case HW_MEMMAP_DP: {
      MEMMAP_DEVICE_PATH Map;
      if (!Node.Read(Map)) {
        return FALSE;
      }
      Cat(Text, u"MemoryMapped(0x%X,0x%lX,0x%lX)", Map.MemoryType, Map.StartingAddress, Map.EndingAddress);
      return TRUE;
    }
    case HW_VENDOR_DP: {
      VENDOR_DEVICE_PATH Vendor;
      if (!Node.Read(Vendor)) {
        return FALSE;
      }
      PutAscii(Text, "VenHw(");
      PutGuid(Text, Vendor.Guid);
      if (Node.Length > sizeof(Vendor)) {
        PutChar(Text, u',');
        PutHexBytes(Text, Node.Bytes + sizeof(Vendor), Node.Length - sizeof(Vendor));
      }
      PutChar(Text, u')');
      return TRUE;
    }
    case HW_CONTROLLER_DP: {
      CONTROLLER_DEVICE_PATH Controller;
      if (!Node.Read(Controller)) {
        return FALSE;
      }
      Cat(Text, u"Ctrl(0x%X)", Controller.ControllerNumber);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// ---- ACPI ----

struct ACPI_SHORTCUT {
  UINT16 PnpId;
  const CHAR8 *Name;
};

const ACPI_SHORTCUT kAcpiShortcuts[] = {
    {0x0A03, "PciRoot"}, {0x0A08, "PcieRoot"}, {0x0604, "Floppy"},
    {0x0301, "Keyboard"}, {0x0501, "Serial"},  {0x0401, "ParallelPort"},
};

BOOLEAN IsPnpId(UINT32 Hid) { return (Hid & 0xFFFF) == PNP_EISA_ID_CONST ? TRUE : FALSE; }

VOID AcpiHidToText(TEXT &Text, const ACPI_HID_DEVICE_PATH &Acpi, const OPTIONS &Options) {
  if (IsPnpId(Acpi.HID)) {
    if (Options.AllowShortcuts) {
      for (const ACPI_SHORTCUT &Shortcut : kAcpiShortcuts) {
        if (EISA_ID_TO_NUM(Acpi.HID) == Shortcut.PnpId) {
          PutAscii(Text, Shortcut.Name);
          Cat(Text, u"(0x%X)", Acpi.UID);
          return;
        }
      }
    }
    Cat(Text, u"Acpi(PNP%04X,0x%X)", EISA_ID_TO_NUM(Acpi.HID), Acpi.UID);
    return;
  }
  Cat(Text, u"Acpi(0x%08X,0x%X)", Acpi.HID, Acpi.UID);
}

// Expanded ACPI node: the fixed part, then the HID, UID and CID strings, each NUL-terminated.
VOID AcpiExToText(TEXT &Text, const NODE &Node, const ACPI_EXTENDED_HID_DEVICE_PATH &Acpi,
                  const OPTIONS &Options) {
  UINTN HidStr = sizeof(Acpi);
  UINTN UidStr = HidStr;
  PutNodeString8(nullptr, Node, &UidStr);
  UINTN CidStr = UidStr;
  PutNodeString8(nullptr, Node, &CidStr);
  BOOLEAN HasHidStr = HidStr < Node.Length && Node.Bytes[HidStr] != 0;
  BOOLEAN HasUidStr = UidStr < Node.Length && Node.Bytes[UidStr] != 0;
  BOOLEAN HasCidStr = CidStr < Node.Length && Node.Bytes[CidStr] != 0;

  auto PutCid = [&Text, &Acpi]() {
    if (Acpi.CID == 0) {
      PutChar(Text, u'0');
    } else {
      PutEisaId(Text, Acpi.CID);
    }
  };

  if (Options.DisplayOnly) {
    // The short form: each of HID, CID and UID as its string when there is one.
    PutAscii(Text, "AcpiEx(");
    UINTN At = HidStr;
    HasHidStr ? PutNodeString8(&Text, Node, &At) : PutEisaId(Text, Acpi.HID);
    PutChar(Text, u',');
    At = CidStr;
    HasCidStr ? PutNodeString8(&Text, Node, &At) : PutCid();
    PutChar(Text, u',');
    At = UidStr;
    HasUidStr ? PutNodeString8(&Text, Node, &At) : Cat(Text, u"0x%X", Acpi.UID);
    PutChar(Text, u')');
    return;
  }
  if (Options.AllowShortcuts && !HasHidStr && !HasCidStr && HasUidStr) {
    PutAscii(Text, "AcpiExp(");
    PutEisaId(Text, Acpi.HID);
    PutChar(Text, u',');
    PutCid();
    PutChar(Text, u',');
    UINTN At = UidStr;
    PutNodeString8(&Text, Node, &At);
    PutChar(Text, u')');
    return;
  }
  PutAscii(Text, "AcpiEx(");
  PutEisaId(Text, Acpi.HID);
  PutChar(Text, u',');
  PutCid();
  Cat(Text, u",0x%X,", Acpi.UID);
  UINTN At = HidStr;
  PutNodeString8(&Text, Node, &At);
  PutChar(Text, u',');
  At = CidStr;
  PutNodeString8(&Text, Node, &At);
  PutChar(Text, u',');
  At = UidStr;
  PutNodeString8(&Text, Node, &At);
  PutChar(Text, u')');
}

BOOLEAN AcpiToText(TEXT &Text, const NODE &Node, const OPTIONS &Options) {
  switch (Node.Bytes[1]) {
    case ACPI_DP: {
      ACPI_HID_DEVICE_PATH Acpi;
      if (!Node.Read(Acpi)) {
        return FALSE;
      }
      AcpiHidToText(Text, Acpi, Options);
      return TRUE;
    }
    case ACPI_EXTENDED_DP: {
      ACPI_EXTENDED_HID_DEVICE_PATH Acpi;
      if (!Node.Read(Acpi)) {
        return FALSE;
      }
      AcpiExToText(Text, Node, Acpi, Options);
      return TRUE;
    }
    case ACPI_ADR_DP: {
      ACPI_ADR_DEVICE_PATH Adr;
      if (!Node.Read(Adr)) {
        return FALSE;
      }
      // Further _ADR values of a multi-output display follow the first one.
      Cat(Text, u"AcpiAdr(0x%X", Adr.ADR);
      for (UINTN Offset = sizeof(Adr); Offset + sizeof(UINT32) <= Node.Length; Offset += sizeof(UINT32)) {
        UINT32 More;
        CopyMem(&More, Node.Bytes + Offset, sizeof(More));
        Cat(Text, u",0x%X", More);
      }
      PutChar(Text, u')');
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// ---- Messaging ----

struct USB_CLASS_NAME {
  UINT8 Class;
  UINT8 SubClass;  // only for the application-specific class, else 0
  const CHAR8 *Name;
};

#define USB_CLASS_APPLICATION_SPECIFIC 0xFE

const USB_CLASS_NAME kUsbClassNames[] = {
    {0x01, 0, "UsbAudio"},        {0x02, 0, "UsbCDCControl"},
    {0x03, 0, "UsbHID"},          {0x06, 0, "UsbImage"},
    {0x07, 0, "UsbPrinter"},      {0x08, 0, "UsbMassStorage"},
    {0x09, 0, "UsbHub"},          {0x0A, 0, "UsbCDCData"},
    {0x0B, 0, "UsbSmartCard"},    {0x0E, 0, "UsbVideo"},
    {0xDC, 0, "UsbDiagnostic"},   {0xE0, 0, "UsbWireless"},
    {USB_CLASS_APPLICATION_SPECIFIC, 1, "UsbDeviceFirmwareUpdate"},
    {USB_CLASS_APPLICATION_SPECIFIC, 2, "UsbIrdaBridge"},
    {USB_CLASS_APPLICATION_SPECIFIC, 3, "UsbTestAndMeasurement"},
};

VOID UsbClassToText(TEXT &Text, const USB_CLASS_DEVICE_PATH &Usb, const OPTIONS &Options) {
  if (Options.AllowShortcuts) {
    for (const USB_CLASS_NAME &Entry : kUsbClassNames) {
      if (Entry.Class != Usb.DeviceClass) {
        continue;
      }
      if (Entry.Class == USB_CLASS_APPLICATION_SPECIFIC) {
        // The subclass is in the name, so it is not printed again.
        if (Entry.SubClass == Usb.DeviceSubClass) {
          PutAscii(Text, Entry.Name);
          Cat(Text, u"(0x%X,0x%X,0x%X)", Usb.VendorId, Usb.ProductId, Usb.DeviceProtocol);
          return;
        }
        continue;
      }
      PutAscii(Text, Entry.Name);
      Cat(Text, u"(0x%X,0x%X,0x%X,0x%X)", Usb.VendorId, Usb.ProductId, Usb.DeviceSubClass, Usb.DeviceProtocol);
      return;
    }
  }
  Cat(Text, u"UsbClass(0x%X,0x%X,0x%X,0x%X,0x%X)", Usb.VendorId, Usb.ProductId, Usb.DeviceClass,
      Usb.DeviceSubClass, Usb.DeviceProtocol);
}

struct VENDOR_NAME {
  EFI_GUID Guid;
  const CHAR8 *Name;
};

// Terminal types and the debug port: messaging vendor nodes without data that have names.
const VENDOR_NAME kMessagingVendorNames[] = {
    {EFI_GUID_VALUE(0xE0C14753, 0xF9BE, 0x11D2, 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D), "VenPcAnsi()"},
    {EFI_GUID_VALUE(0xDFA66065, 0xB419, 0x11D3, 0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D), "VenVt100()"},
    {EFI_GUID_VALUE(0x7BAEC70B, 0x57E0, 0x4C76, 0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43), "VenVt100Plus()"},
    {EFI_GUID_VALUE(0xAD15A0D6, 0x8BEC, 0x4ACF, 0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88), "VenUtf8()"},
    {EFI_GUID_VALUE(0xEBA4E8D2, 0x3858, 0x41EC, 0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0), "DebugPort()"},
};

VOID VendorToText(TEXT &Text, const NODE &Node, const VENDOR_DEVICE_PATH &Vendor, const CHAR8 *Kind) {
  PutAscii(Text, Kind);
  PutChar(Text, u'(');
  PutGuid(Text, Vendor.Guid);
  if (Node.Length > sizeof(Vendor)) {
    PutChar(Text, u',');
    PutHexBytes(Text, Node.Bytes + sizeof(Vendor), Node.Length - sizeof(Vendor));
  }
  PutChar(Text, u')');
}

BOOLEAN MessagingToText(TEXT &Text, const NODE &Node, const OPTIONS &Options) {
  switch (Node.Bytes[1]) {
    case MSG_ATAPI_DP: {
      ATAPI_DEVICE_PATH Atapi;
      if (!Node.Read(Atapi)) {
        return FALSE;
      }
      if (Options.DisplayOnly) {
        Cat(Text, u"Ata(0x%X)", Atapi.Lun);
      } else {
        Cat(Text, u"Ata(%a,%a,0x%X)", Atapi.PrimarySecondary ? "Secondary" : "Primary",
            Atapi.SlaveMaster ? "Slave" : "Master", Atapi.Lun);
      }
      return TRUE;
    }
    case MSG_SCSI_DP: {
      SCSI_DEVICE_PATH Scsi;
      if (!Node.Read(Scsi)) {
        return FALSE;
      }
      Cat(Text, u"Scsi(0x%X,0x%X)", Scsi.Pun, Scsi.Lun);
      return TRUE;
    }
    case MSG_USB_DP: {
      USB_DEVICE_PATH Usb;
      if (!Node.Read(Usb)) {
        return FALSE;
      }
      Cat(Text, u"USB(0x%X,0x%X)", Usb.ParentPortNumber, Usb.InterfaceNumber);
      return TRUE;
    }
    case MSG_USB_CLASS_DP: {
      USB_CLASS_DEVICE_PATH Usb;
      if (!Node.Read(Usb)) {
        return FALSE;
      }
      UsbClassToText(Text, Usb, Options);
      return TRUE;
    }
    case MSG_USB_WWID_DP: {
      USB_WWID_DEVICE_PATH Usb;
      if (!Node.Read(Usb)) {
        return FALSE;
      }
      Cat(Text, u"UsbWwid(0x%X,0x%X,0x%X,\"", Usb.VendorId, Usb.ProductId, Usb.InterfaceNumber);
      PutNodeString16(Text, Node, sizeof(Usb));
      PutAscii(Text, "\")");
      return TRUE;
    }
    case MSG_DEVICE_LOGICAL_UNIT_DP: {
      if (Node.Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) + 1) {
        return FALSE;
      }
      Cat(Text, u"Unit(0x%X)", Node.Bytes[sizeof(EFI_DEVICE_PATH_PROTOCOL)]);
      return TRUE;
    }
    case MSG_SATA_DP: {
      SATA_DEVICE_PATH Sata;
      if (!Node.Read(Sata)) {
        return FALSE;
      }
      Cat(Text, u"Sata(0x%X,0x%X,0x%X)", Sata.HBAPortNumber, Sata.PortMultiplierPortNumber, Sata.Lun);
      return TRUE;
    }
    case MSG_MAC_ADDR_DP: {
      MAC_ADDR_DEVICE_PATH Mac;
      if (!Node.Read(Mac)) {
        return FALSE;
      }
      // Ethernet and 802.x (interface types 0 and 1) use six of the 32 address bytes.
      UINTN AddressSize = Mac.IfType <= 1 ? 6 : sizeof(Mac.MacAddress.Addr);
      PutAscii(Text, "MAC(");
      PutHexBytes(Text, Mac.MacAddress.Addr, AddressSize);
      Cat(Text, u",0x%X)", Mac.IfType);
      return TRUE;
    }
    case MSG_IPv4_DP: {
      IPv4_DEVICE_PATH Ip;
      if (!Node.Read(Ip)) {
        return FALSE;
      }
      PutAscii(Text, "IPv4(");
      PutIpv4(Text, Ip.RemoteIpAddress);
      if (!Options.DisplayOnly) {
        PutChar(Text, u',');
        PutProtocol(Text, Ip.Protocol);
        PutAscii(Text, Ip.StaticIpAddress ? ",Static," : ",DHCP,");
        PutIpv4(Text, Ip.LocalIpAddress);
        PutChar(Text, u',');
        PutIpv4(Text, Ip.GatewayIpAddress);
        PutChar(Text, u',');
        PutIpv4(Text, Ip.SubnetMask);
      }
      PutChar(Text, u')');
      return TRUE;
    }
    case MSG_IPv6_DP: {
      IPv6_DEVICE_PATH Ip;
      if (!Node.Read(Ip)) {
        return FALSE;
      }
      PutAscii(Text, "IPv6(");
      PutIpv6(Text, Ip.RemoteIpAddress);
      if (!Options.DisplayOnly) {
        PutChar(Text, u',');
        PutProtocol(Text, Ip.Protocol);
        static const CHAR8 *const kOrigins[] = {"Static", "StatelessAutoConfigure", "StatefulAutoConfigure"};
        if (Ip.IpAddressOrigin < sizeof(kOrigins) / sizeof(kOrigins[0])) {
          Cat(Text, u",%a,", kOrigins[Ip.IpAddressOrigin]);
        } else {
          Cat(Text, u",0x%X,", Ip.IpAddressOrigin);
        }
        PutIpv6(Text, Ip.LocalIpAddress);
        Cat(Text, u",0x%X,", Ip.PrefixLength);
        PutIpv6(Text, Ip.GatewayIpAddress);
      }
      PutChar(Text, u')');
      return TRUE;
    }
    case MSG_VENDOR_DP: {
      VENDOR_DEVICE_PATH Vendor;
      if (!Node.Read(Vendor)) {
        return FALSE;
      }
      if (Options.AllowShortcuts && Node.Length == sizeof(Vendor)) {
        EFI_GUID Guid = Vendor.Guid;
        for (const VENDOR_NAME &Known : kMessagingVendorNames) {
          if (CompareGuid(&Known.Guid, &Guid)) {
            PutAscii(Text, Known.Name);
            return TRUE;
          }
        }
      }
      VendorToText(Text, Node, Vendor, "VenMsg");
      return TRUE;
    }
    case MSG_NVME_NAMESPACE_DP: {
      NVME_NAMESPACE_DEVICE_PATH Nvme;
      if (!Node.Read(Nvme)) {
        return FALSE;
      }
      // The EUI-64 is kept as a little-endian number; its text runs from the most significant byte.
      UINT8 Eui[8];
      CopyMem(Eui, &Nvme.NamespaceUuid, sizeof(Eui));
      Cat(Text, u"NVMe(0x%X,%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X)", Nvme.NamespaceId, Eui[7], Eui[6], Eui[5],
          Eui[4], Eui[3], Eui[2], Eui[1], Eui[0]);
      return TRUE;
    }
    case MSG_URI_DP: {
      PutAscii(Text, "Uri(");
      UINTN At = sizeof(EFI_DEVICE_PATH_PROTOCOL);
      PutNodeString8(&Text, Node, &At);
      PutChar(Text, u')');
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// ---- Media ----

BOOLEAN MediaToText(TEXT &Text, const NODE &Node, const OPTIONS &Options) {
  switch (Node.Bytes[1]) {
    case MEDIA_HARDDRIVE_DP: {
      HARDDRIVE_DEVICE_PATH Hd;
      if (!Node.Read(Hd)) {
        return FALSE;
      }
      Cat(Text, u"HD(%u,", Hd.PartitionNumber);
      if (Hd.SignatureType == SIGNATURE_TYPE_MBR) {
        UINT32 Signature;
        CopyMem(&Signature, Hd.Signature, sizeof(Signature));
        Cat(Text, u"MBR,0x%08X", Signature);
      } else if (Hd.SignatureType == SIGNATURE_TYPE_GUID) {
        EFI_GUID Signature;
        CopyMem(&Signature, Hd.Signature, sizeof(Signature));
        PutAscii(Text, "GPT,");
        PutGuid(Text, Signature);
      } else {
        Cat(Text, u"%u,0", Hd.SignatureType);
      }
      if (!Options.DisplayOnly) {
        Cat(Text, u",0x%lX,0x%lX", Hd.PartitionStart, Hd.PartitionSize);
      }
      PutChar(Text, u')');
      return TRUE;
    }
    case MEDIA_CDROM_DP: {
      CDROM_DEVICE_PATH Cd;
      if (!Node.Read(Cd)) {
        return FALSE;
      }
      if (Options.DisplayOnly) {
        Cat(Text, u"CDROM(0x%X)", Cd.BootEntry);
      } else {
        Cat(Text, u"CDROM(0x%X,0x%lX,0x%lX)", Cd.BootEntry, Cd.PartitionStart, Cd.PartitionSize);
      }
      return TRUE;
    }
    case MEDIA_VENDOR_DP: {
      VENDOR_DEVICE_PATH Vendor;
      if (!Node.Read(Vendor)) {
        return FALSE;
      }
      VendorToText(Text, Node, Vendor, "VenMedia");
      return TRUE;
    }
    case MEDIA_FILEPATH_DP:
      PutNodeString16(Text, Node, sizeof(FILEPATH_DEVICE_PATH));
      return TRUE;
    case MEDIA_PROTOCOL_DP: {
      MEDIA_PROTOCOL_DEVICE_PATH Media;
      if (!Node.Read(Media)) {
        return FALSE;
      }
      PutAscii(Text, "Media(");
      PutGuid(Text, Media.Protocol);
      PutChar(Text, u')');
      return TRUE;
    }
    case MEDIA_PIWG_FW_FILE_DP: {
      MEDIA_FW_VOL_FILEPATH_DEVICE_PATH File;
      if (!Node.Read(File)) {
        return FALSE;
      }
      PutAscii(Text, "FvFile(");
      PutGuid(Text, File.FvFileName);
      PutChar(Text, u')');
      return TRUE;
    }
    case MEDIA_PIWG_FW_VOL_DP: {
      MEDIA_FW_VOL_DEVICE_PATH Volume;
      if (!Node.Read(Volume)) {
        return FALSE;
      }
      PutAscii(Text, "Fv(");
      PutGuid(Text, Volume.FvName);
      PutChar(Text, u')');
      return TRUE;
    }
    case MEDIA_RELATIVE_OFFSET_RANGE_DP: {
      MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH Range;
      if (!Node.Read(Range)) {
        return FALSE;
      }
      Cat(Text, u"Offset(0x%lX,0x%lX)", Range.StartingOffset, Range.EndingOffset);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// ---- BIOS boot specification ----

BOOLEAN BbsToText(TEXT &Text, const NODE &Node, const OPTIONS &Options) {
  BBS_BBS_DEVICE_PATH Bbs;
  if (Node.Bytes[1] != 0x01 || !Node.Read(Bbs)) {
    return FALSE;
  }
  static const CHAR8 *const kTypes[] = {nullptr, "Floppy", "HD", "CDROM", "PCMCIA", "USB", "Network"};
  PutAscii(Text, "BBS(");
  if (Bbs.DeviceType >= 1 && Bbs.DeviceType < sizeof(kTypes) / sizeof(kTypes[0])) {
    PutAscii(Text, kTypes[Bbs.DeviceType]);
  } else {
    Cat(Text, u"0x%X", Bbs.DeviceType);
  }
  PutChar(Text, u',');
  UINTN At = sizeof(Bbs);
  PutNodeString8(&Text, Node, &At);
  if (!Options.DisplayOnly) {
    Cat(Text, u",0x%X", Bbs.StatusFlag);
  }
  PutChar(Text, u')');
  return TRUE;
}

VOID GenericToText(TEXT &Text, const NODE &Node) {
  Cat(Text, u"Path(%u,%u", Node.Bytes[0], Node.Bytes[1]);
  if (Node.Length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    PutChar(Text, u',');
    PutHexBytes(Text, Node.Bytes + sizeof(EFI_DEVICE_PATH_PROTOCOL), Node.Length - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  }
  PutChar(Text, u')');
}

// Node is at least a header long and Length bytes may be read.
VOID NodeToText(TEXT &Text, const UINT8 *Bytes, const OPTIONS &Options) {
  NODE Node = {Bytes, DevicePathNodeLength(Bytes)};
  BOOLEAN Done = FALSE;
  switch (Bytes[0]) {
    case HARDWARE_DEVICE_PATH:
      Done = HardwareToText(Text, Node, Options);
      break;
    case ACPI_DEVICE_PATH:
      Done = AcpiToText(Text, Node, Options);
      break;
    case MESSAGING_DEVICE_PATH:
      Done = MessagingToText(Text, Node, Options);
      break;
    case MEDIA_DEVICE_PATH:
      Done = MediaToText(Text, Node, Options);
      break;
    case BBS_DEVICE_PATH:
      Done = BbsToText(Text, Node, Options);
      break;
    case END_DEVICE_PATH_TYPE:
      if (Bytes[1] == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
        PutChar(Text, u',');
        Done = TRUE;
      } else if (Bytes[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        Done = TRUE;
      }
      break;
    default:
      break;
  }
  if (!Done) {
    GenericToText(Text, Node);
  }
}

CHAR16 *Finish(TEXT &Text) {
  // An empty result is still a string the caller frees.
  Reserve(Text, 0);
  if (Text.Failed) {
    FreePool(Text.Buffer);
    return nullptr;
  }
  Text.Buffer[Text.Length] = 0;
  return Text.Buffer;
}

}  // namespace

CHAR16 *ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts) {
  if (DeviceNode == nullptr || DevicePathNodeLength(DeviceNode) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  TEXT Text = {};
  OPTIONS Options = {DisplayOnly, AllowShortcuts};
  NodeToText(Text, reinterpret_cast<const UINT8 *>(DeviceNode), Options);
  return Finish(Text);
}

CHAR16 *ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts) {
  if (!IsDevicePathValid(DevicePath, 0)) {
    return nullptr;
  }
  TEXT Text = {};
  OPTIONS Options = {DisplayOnly, AllowShortcuts};
  BOOLEAN InstanceStart = TRUE;
  for (auto *Node = reinterpret_cast<const UINT8 *>(DevicePath); !IsDevicePathEnd(Node);
       Node += DevicePathNodeLength(Node)) {
    if (IsDevicePathEndInstance(Node)) {
      PutChar(Text, u',');
      InstanceStart = TRUE;
      continue;
    }
    if (!InstanceStart) {
      PutChar(Text, u'/');
    }
    NodeToText(Text, Node, Options);
    InstanceStart = FALSE;
  }
  return Finish(Text);
}

KIT_NAMESPACE_END

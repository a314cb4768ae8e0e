// Device path to text, in the UEFI text representation of device nodes. A field is read only
// when the node is long enough for its kind's record; a node too short for its kind, or of a
// subtype not known here, prints in its type's generic form (HardwarePath, AcpiPath, Msg,
// MediaPath, BbsPath; Path for unknown types), which reads nothing beyond the node's own length.
#include "kit/DevicePathText.h"

#include "kit/DevicePath.h"
#include "kit/DevicePathForms.h"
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

// Whether the ASCII string stored from Offset (to its NUL or the node's end) reads back as one
// argument: no ')' that would close the node early, no unbalanced '(' or '"', and, for an argument
// among others (Split), no ',' outside parentheses and quotes. A node with a string that would not
// prints in the generic form instead.
BOOLEAN StringReadsBack(const NODE &Node, UINTN Offset, BOOLEAN Split) {
  UINTN Depth = 0;
  BOOLEAN Quoted = FALSE;
  for (UINTN i = Offset; i < Node.Length && Node.Bytes[i] != 0; ++i) {
    CHAR8 Char = (CHAR8)Node.Bytes[i];
    if (Char == '"') {
      Quoted = !Quoted;
    } else if (Quoted) {
      continue;
    } else if (Char == '(') {
      ++Depth;
    } else if (Char == ')') {
      if (Depth == 0) {
        return FALSE;
      }
      --Depth;
    } else if (Char == ',' && Depth == 0 && Split) {
      return FALSE;
    }
  }
  return Depth == 0 && !Quoted ? TRUE : FALSE;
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

using namespace dptext;

// A value with a name when the list has one for it, else its number.
VOID PutNamed(TEXT &Text, UINT64 Value, const NAME_LIST &List) {
  if (Value < List.Count && List.Names[Value] != nullptr) {
    PutAscii(Text, List.Names[Value]);
  } else {
    Cat(Text, u"0x%lX", Value);
  }
}

// An id printed as EISA text. Zero has none and prints as 0; an id with the top bit of its vendor
// half set has none that reads back (three letters carry 15 bits) and prints as its number.
VOID PutEisaOrZero(TEXT &Text, UINT32 Id) {
  if (Id == 0) {
    PutChar(Text, u'0');
  } else if ((Id & 0x8000) != 0) {
    Cat(Text, u"0x%08X", Id);
  } else {
    PutEisaId(Text, Id);
  }
}

// ---- The fixed-field kinds of the form table ----

BOOLEAN FormMatches(const FORM &Form, const NODE &Node, const OPTIONS &Options) {
  if (Form.Type != Node.Bytes[0] || Form.SubType != Node.Bytes[1] || Node.Length < Form.Length) {
    return FALSE;
  }
  if ((Form.Flags & FORM_EXACT_LENGTH) != 0 && Node.Length != Form.Length) {
    return FALSE;
  }
  if ((Form.Flags & FORM_SHORTCUT) != 0 && !Options.AllowShortcuts) {
    return FALSE;
  }
  return CompareMem(Node.Bytes + Form.FixedOffset, Form.Fixed, Form.FixedSize) == 0 ? TRUE : FALSE;
}

VOID PutField(TEXT &Text, const NODE &Node, const FIELD &Field) {
  const UINT8 *Bytes = Node.Bytes + Field.Offset;
  switch (Field.Kind) {
    case FIELD_HEX:
      Cat(Text, u"0x%lX", ReadLe(Bytes, Field.Size));
      break;
    case FIELD_DEC:
      Cat(Text, u"%lu", ReadLe(Bytes, Field.Size));
      break;
    case FIELD_NAMED:
      PutNamed(Text, ReadLe(Bytes, Field.Size), *Field.Names);
      break;
    case FIELD_EISA: {
      UINT32 Id = (UINT32)ReadLe(Bytes, 4);
      if ((Id & 0xFFFF) == PNP_EISA_ID_CONST) {
        Cat(Text, u"PNP%04X", EISA_ID_TO_NUM(Id));
      } else {
        Cat(Text, u"0x%08X", Id);
      }
      break;
    }
    case FIELD_BYTES_HEX:
      PutAscii(Text, "0x");
      PutHexBytes(Text, Bytes, Field.Size);
      break;
    case FIELD_DASHED:
      for (UINTN i = 0; i < Field.Size; ++i) {
        Cat(Text, i == 0 ? u"%02X" : u"-%02X", Bytes[i]);
      }
      break;
    case FIELD_HEX_BYTES:
      PutHexBytes(Text, Bytes, Field.Size);
      break;
    case FIELD_GUID: {
      EFI_GUID Guid;
      CopyMem(&Guid, Bytes, sizeof(Guid));
      PutGuid(Text, Guid);
      break;
    }
    case FIELD_ASCII:
      for (UINTN i = 0; i < Field.Size && Bytes[i] != 0; ++i) {
        PutChar(Text, Bytes[i]);
      }
      break;
    default:
      break;
  }
}

BOOLEAN FormToText(TEXT &Text, const NODE &Node, const OPTIONS &Options) {
  for (UINTN f = 0; f < kFormCount; ++f) {
    const FORM &Form = kForms[f];
    if (!FormMatches(Form, Node, Options)) {
      continue;
    }
    BOOLEAN Readable = TRUE;
    for (const FIELD &Field : Form.Fields) {
      // Only whole-argument forms have a string field (the ASCII field's size bounds it, not a NUL).
      if (Field.Kind == FIELD_ASCII) {
        NODE Part = {Node.Bytes, (UINTN)Field.Offset + Field.Size};
        Readable = Readable && StringReadsBack(Part, Field.Offset, FALSE);
      }
    }
    if (!Readable) {
      continue;
    }
    PutAscii(Text, Form.Name);
    PutChar(Text, u'(');
    BOOLEAN First = TRUE;
    for (const FIELD &Field : Form.Fields) {
      if (Field.Kind == FIELD_NONE || (Options.DisplayOnly && (Field.Flags & FIELD_FULL_ONLY) != 0)) {
        continue;
      }
      if (!First) {
        PutChar(Text, u',');
      }
      PutField(Text, Node, Field);
      First = FALSE;
    }
    PutChar(Text, u')');
    return TRUE;
  }
  return FALSE;
}

// ---- Kinds with strings, lists or several layouts ----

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

BOOLEAN VendorNodeToText(TEXT &Text, const NODE &Node, const CHAR8 *Kind) {
  VENDOR_DEVICE_PATH Vendor;
  if (!Node.Read(Vendor)) {
    return FALSE;
  }
  VendorToText(Text, Node, Vendor, Kind);
  return TRUE;
}

// Expanded ACPI node: the fixed part, then the HID, UID and CID strings, each NUL-terminated.
BOOLEAN AcpiExToText(TEXT &Text, const NODE &Node, const ACPI_EXTENDED_HID_DEVICE_PATH &Acpi,
                     const OPTIONS &Options) {
  UINTN HidStr = sizeof(Acpi);
  UINTN UidStr = HidStr;
  PutNodeString8(nullptr, Node, &UidStr);
  UINTN CidStr = UidStr;
  PutNodeString8(nullptr, Node, &CidStr);
  BOOLEAN HasHidStr = HidStr < Node.Length && Node.Bytes[HidStr] != 0;
  BOOLEAN HasUidStr = UidStr < Node.Length && Node.Bytes[UidStr] != 0;
  BOOLEAN HasCidStr = CidStr < Node.Length && Node.Bytes[CidStr] != 0;
  if (!StringReadsBack(Node, HidStr, TRUE) || !StringReadsBack(Node, UidStr, TRUE) ||
      !StringReadsBack(Node, CidStr, TRUE)) {
    return FALSE;
  }

  if (Options.DisplayOnly) {
    // The short form: each of HID, CID and UID as its string when there is one.
    PutAscii(Text, "AcpiEx(");
    UINTN At = HidStr;
    HasHidStr ? PutNodeString8(&Text, Node, &At) : PutEisaOrZero(Text, Acpi.HID);
    PutChar(Text, u',');
    At = CidStr;
    HasCidStr ? PutNodeString8(&Text, Node, &At) : PutEisaOrZero(Text, Acpi.CID);
    PutChar(Text, u',');
    At = UidStr;
    HasUidStr ? PutNodeString8(&Text, Node, &At) : Cat(Text, u"0x%X", Acpi.UID);
    PutChar(Text, u')');
    return TRUE;
  }
  if (Options.AllowShortcuts && !HasHidStr && !HasCidStr && HasUidStr) {
    PutAscii(Text, "AcpiExp(");
    PutEisaOrZero(Text, Acpi.HID);
    PutChar(Text, u',');
    PutEisaOrZero(Text, Acpi.CID);
    PutChar(Text, u',');
    UINTN At = UidStr;
    PutNodeString8(&Text, Node, &At);
    PutChar(Text, u')');
    return TRUE;
  }
  PutAscii(Text, "AcpiEx(");
  PutEisaOrZero(Text, Acpi.HID);
  PutChar(Text, u',');
  PutEisaOrZero(Text, Acpi.CID);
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
  return TRUE;
}

BOOLEAN AcpiToText(TEXT &Text, const NODE &Node, const OPTIONS &Options) {
  switch (Node.Bytes[1]) {
    case ACPI_EXTENDED_DP: {
      ACPI_EXTENDED_HID_DEVICE_PATH Acpi;
      if (!Node.Read(Acpi)) {
        return FALSE;
      }
      return AcpiExToText(Text, Node, Acpi, Options);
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

const CHAR8 *const kStaticNames[] = {"DHCP", "Static"};
const NAME_LIST kStatic = {kStaticNames, 2};
const CHAR8 *const kOriginNames[] = {"Static", "StatelessAutoConfigure", "StatefulAutoConfigure"};
const NAME_LIST kOrigins = {kOriginNames, 3};

BOOLEAN Ipv4ToText(TEXT &Text, const NODE &Node, const OPTIONS &Options) {
  // The node of earlier revisions stops after the static flag.
  IPv4_SHORT_DEVICE_PATH Ip;
  if (!Node.Read(Ip)) {
    return FALSE;
  }
  PutAscii(Text, "IPv4(");
  PutIpv4(Text, Ip.RemoteIpAddress);
  if (!Options.DisplayOnly) {
    PutChar(Text, u',');
    PutProtocol(Text, Ip.Protocol);
    PutChar(Text, u',');
    PutNamed(Text, Ip.StaticIpAddress, kStatic);
    PutChar(Text, u',');
    PutIpv4(Text, Ip.LocalIpAddress);
    IPv4_DEVICE_PATH Full;
    if (Node.Read(Full)) {
      PutChar(Text, u',');
      PutIpv4(Text, Full.GatewayIpAddress);
      PutChar(Text, u',');
      PutIpv4(Text, Full.SubnetMask);
    }
  }
  PutChar(Text, u')');
  return TRUE;
}

BOOLEAN Ipv6ToText(TEXT &Text, const NODE &Node, const OPTIONS &Options) {
  IPv6_SHORT_DEVICE_PATH Ip;
  if (!Node.Read(Ip)) {
    return FALSE;
  }
  PutAscii(Text, "IPv6(");
  PutIpv6(Text, Ip.RemoteIpAddress);
  if (!Options.DisplayOnly) {
    PutChar(Text, u',');
    PutProtocol(Text, Ip.Protocol);
    PutChar(Text, u',');
    IPv6_DEVICE_PATH Full;
    if (Node.Read(Full)) {
      PutNamed(Text, Full.IpAddressOrigin, kOrigins);
      PutChar(Text, u',');
      PutIpv6(Text, Full.LocalIpAddress);
      Cat(Text, u",0x%X,", Full.PrefixLength);
      PutIpv6(Text, Full.GatewayIpAddress);
    } else {
      // The node of earlier revisions: a static flag where the origin is now, no prefix or gateway.
      PutNamed(Text, Ip.StaticIpAddress, kStatic);
      PutChar(Text, u',');
      PutIpv6(Text, Ip.LocalIpAddress);
    }
  }
  PutChar(Text, u')');
  return TRUE;
}

// SAS device topology: NoTopology; SAS|SATA,Internal|External,Direct|Expanded[,DriveBay]; or the
// number when it holds bits these words do not carry.
VOID PutSasTopology(TEXT &Text, UINT16 Topology) {
  UINT16 Info = Topology & 0x0F;
  if (Topology == 0) {
    PutAscii(Text, "NoTopology");
  } else if ((Topology & 0x80) == 0 && (Info == 2 || (Info == 1 && (Topology & 0xFF00) == 0))) {
    PutAscii(Text, (Topology & 0x10) != 0 ? "SATA," : "SAS,");
    PutAscii(Text, (Topology & 0x20) != 0 ? "External," : "Internal,");
    PutAscii(Text, (Topology & 0x40) != 0 ? "Expanded" : "Direct");
    if (Info == 2) {
      Cat(Text, u",%u", (UINT32)(Topology >> 8) + 1);
    }
  } else {
    Cat(Text, u"0x%X", Topology);
  }
}

// iSCSI login options the text carries: the two digests, and CHAP (one- or two-way) or none.
#define ISCSI_OPTIONS_IN_TEXT                                                                      \
  (ISCSI_LOGIN_OPTION_HEADER_DIGEST_CRC32C | ISCSI_LOGIN_OPTION_DATA_DIGEST_CRC32C |               \
   ISCSI_LOGIN_OPTION_AUTHMETHOD_NON | ISCSI_LOGIN_OPTION_CHAP_UNI)

BOOLEAN IscsiToText(TEXT &Text, const NODE &Node) {
  ISCSI_DEVICE_PATH Iscsi;
  if (!Node.Read(Iscsi)) {
    return FALSE;
  }
  UINT16 Options = Iscsi.LoginOption;
  if ((Options & ~ISCSI_OPTIONS_IN_TEXT) != 0 ||
      ((Options & ISCSI_LOGIN_OPTION_AUTHMETHOD_NON) != 0 && (Options & ISCSI_LOGIN_OPTION_CHAP_UNI) != 0)) {
    return FALSE;  // options the form cannot show: the generic form keeps them
  }
  if (!StringReadsBack(Node, sizeof(Iscsi), TRUE)) {
    return FALSE;
  }
  PutAscii(Text, "iSCSI(");
  UINTN At = sizeof(Iscsi);
  PutNodeString8(&Text, Node, &At);
  Cat(Text, u",0x%X,0x", Iscsi.TargetPortalGroupTag);
  PutHexBytes(Text, Iscsi.Lun, sizeof(Iscsi.Lun));
  PutAscii(Text, (Options & ISCSI_LOGIN_OPTION_HEADER_DIGEST_CRC32C) != 0 ? ",CRC32C" : ",None");
  PutAscii(Text, (Options & ISCSI_LOGIN_OPTION_DATA_DIGEST_CRC32C) != 0 ? ",CRC32C" : ",None");
  if ((Options & ISCSI_LOGIN_OPTION_AUTHMETHOD_NON) != 0) {
    PutAscii(Text, ",None,");
  } else {
    PutAscii(Text, (Options & ISCSI_LOGIN_OPTION_CHAP_UNI) != 0 ? ",CHAP_UNI," : ",CHAP_BI,");
  }
  if (Iscsi.NetworkProtocol == 0) {
    PutAscii(Text, "TCP)");
  } else {
    Cat(Text, u"0x%X)", Iscsi.NetworkProtocol);
  }
  return TRUE;
}

BOOLEAN DnsToText(TEXT &Text, const NODE &Node) {
  DNS_DEVICE_PATH Dns;
  if (!Node.Read(Dns)) {
    return FALSE;
  }
  UINTN Count = (Node.Length - sizeof(Dns)) / 16;
  if (Count == 0 || (Node.Length - sizeof(Dns)) % 16 != 0 || Dns.IsIPv6 > 1) {
    return FALSE;
  }
  const UINT8 *Address = Node.Bytes + sizeof(Dns);
  if (Dns.IsIPv6 == 0) {
    // An IPv4 server fills 4 of its 16 bytes; anything in the rest would not show.
    for (UINTN i = 0; i < Count; ++i) {
      for (UINTN b = 4; b < 16; ++b) {
        if (Address[i * 16 + b] != 0) {
          return FALSE;
        }
      }
    }
  }
  PutAscii(Text, "Dns(");
  for (UINTN i = 0; i < Count; ++i, Address += 16) {
    if (i != 0) {
      PutChar(Text, u',');
    }
    if (Dns.IsIPv6 != 0) {
      EFI_IPv6_ADDRESS Ip;
      CopyMem(&Ip, Address, sizeof(Ip));
      PutIpv6(Text, Ip);
    } else {
      EFI_IPv4_ADDRESS Ip;
      CopyMem(&Ip, Address, sizeof(Ip));
      PutIpv4(Text, Ip);
    }
  }
  PutChar(Text, u')');
  return TRUE;
}

BOOLEAN MessagingToText(TEXT &Text, const NODE &Node, const OPTIONS &Options) {
  switch (Node.Bytes[1]) {
    case MSG_USB_WWID_DP: {
      USB_WWID_DEVICE_PATH Usb;
      if (!Node.Read(Usb)) {
        return FALSE;
      }
      for (UINTN i = sizeof(Usb); i + 1 < Node.Length; i += 2) {
        if (Node.Bytes[i] == '"' && Node.Bytes[i + 1] == 0) {
          return FALSE;  // the serial number is printed between quotes
        }
      }
      Cat(Text, u"UsbWwid(0x%X,0x%X,0x%X,\"", Usb.VendorId, Usb.ProductId, Usb.InterfaceNumber);
      PutNodeString16(Text, Node, sizeof(Usb));
      PutAscii(Text, "\")");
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
    case MSG_IPv4_DP:
      return Ipv4ToText(Text, Node, Options);
    case MSG_IPv6_DP:
      return Ipv6ToText(Text, Node, Options);
    case MSG_VENDOR_DP: {
      SAS_DEVICE_PATH Sas;
      const EFI_GUID SasGuid = EFI_SAS_DEVICE_PATH_GUID;
      if (Node.Length == sizeof(Sas) && Node.Read(Sas) &&
          CompareMem(Node.Bytes + __builtin_offsetof(SAS_DEVICE_PATH, Guid), &SasGuid, sizeof(SasGuid)) == 0) {
        Cat(Text, u"SAS(0x%lX,0x%lX,0x%X,", Sas.SasAddress, Sas.Lun, Sas.RelativeTargetPort);
        PutSasTopology(Text, Sas.DeviceTopology);
        Cat(Text, u",0x%X)", Sas.Reserved);
        return TRUE;
      }
      return VendorNodeToText(Text, Node, "VenMsg");
    }
    case MSG_SASEX_DP: {
      SASEX_DEVICE_PATH Sas;
      if (!Node.Read(Sas)) {
        return FALSE;
      }
      PutAscii(Text, "SasEx(0x");
      PutHexBytes(Text, Sas.SasAddress, sizeof(Sas.SasAddress));
      PutAscii(Text, ",0x");
      PutHexBytes(Text, Sas.Lun, sizeof(Sas.Lun));
      Cat(Text, u",0x%X,", Sas.RelativeTargetPort);
      PutSasTopology(Text, Sas.DeviceTopology);
      PutChar(Text, u')');
      return TRUE;
    }
    case MSG_ISCSI_DP:
      return IscsiToText(Text, Node);
    case MSG_URI_DP: {
      if (!StringReadsBack(Node, sizeof(EFI_DEVICE_PATH_PROTOCOL), FALSE)) {
        return FALSE;
      }
      PutAscii(Text, "Uri(");
      UINTN At = sizeof(EFI_DEVICE_PATH_PROTOCOL);
      PutNodeString8(&Text, Node, &At);
      PutChar(Text, u')');
      return TRUE;
    }
    case MSG_DNS_DP:
      return DnsToText(Text, Node);
    case MSG_REST_SERVICE_DP: {
      // A vendor-specific service: its vendor GUID and data follow (the other services are in the form table).
      REST_SERVICE_DEVICE_PATH Rest;
      if (!Node.Read(Rest) || Rest.RESTService != REST_SERVICE_VENDOR_SPECIFIC ||
          Node.Length < sizeof(Rest) + sizeof(EFI_GUID)) {
        return FALSE;
      }
      PutAscii(Text, "RestService(0xFF,");
      PutNamed(Text, Rest.AccessMode, kRestAccessModes);
      PutChar(Text, u',');
      EFI_GUID Guid;
      CopyMem(&Guid, Node.Bytes + sizeof(Rest), sizeof(Guid));
      PutGuid(Text, Guid);
      if (Node.Length > sizeof(Rest) + sizeof(Guid)) {
        PutChar(Text, u',');
        PutHexBytes(Text, Node.Bytes + sizeof(Rest) + sizeof(Guid), Node.Length - sizeof(Rest) - sizeof(Guid));
      }
      PutChar(Text, u')');
      return TRUE;
    }
    case MSG_NVME_OF_NAMESPACE_DP: {
      NVME_OF_NAMESPACE_DEVICE_PATH Nvme;
      if (!Node.Read(Nvme) || !StringReadsBack(Node, sizeof(Nvme), TRUE)) {
        return FALSE;
      }
      PutAscii(Text, "NVMEoF(");
      UINTN At = sizeof(Nvme);
      PutNodeString8(&Text, Node, &At);
      Cat(Text, u",0x%X,", Nvme.NamespaceIdType);
      PutHexBytes(Text, Nvme.NamespaceId, sizeof(Nvme.NamespaceId));
      PutChar(Text, u')');
      return TRUE;
    }
    default:
      return FALSE;
  }
}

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
    case MEDIA_VENDOR_DP:
      return VendorNodeToText(Text, Node, "VenMedia");
    case MEDIA_FILEPATH_DP:
      PutNodeString16(Text, Node, sizeof(FILEPATH_DEVICE_PATH));
      return TRUE;
    default:
      return FALSE;
  }
}

BOOLEAN BbsToText(TEXT &Text, const NODE &Node, const OPTIONS &Options) {
  BBS_BBS_DEVICE_PATH Bbs;
  if (Node.Bytes[1] != BBS_BBS_DP || !Node.Read(Bbs) || !StringReadsBack(Node, sizeof(Bbs), TRUE)) {
    return FALSE;
  }
  PutAscii(Text, "BBS(");
  PutNamed(Text, Bbs.DeviceType, kBbsTypes);
  PutChar(Text, u',');
  UINTN At = sizeof(Bbs);
  PutNodeString8(&Text, Node, &At);
  if (!Options.DisplayOnly) {
    Cat(Text, u",0x%X", Bbs.StatusFlag);
  }
  PutChar(Text, u')');
  return TRUE;
}

// Path(Type,SubType,Data) for an unknown type; the type's own generic name otherwise.
VOID GenericToText(TEXT &Text, const NODE &Node) {
  PutAscii(Text, GenericName(Node.Bytes[0]));
  if (Node.Bytes[0] < HARDWARE_DEVICE_PATH || Node.Bytes[0] > BBS_DEVICE_PATH) {
    Cat(Text, u"(%u,%u", Node.Bytes[0], Node.Bytes[1]);
  } else {
    Cat(Text, u"(%u", Node.Bytes[1]);
  }
  if (Node.Length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    PutChar(Text, u',');
    PutHexBytes(Text, Node.Bytes + sizeof(EFI_DEVICE_PATH_PROTOCOL), Node.Length - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  }
  PutChar(Text, u')');
}

// Node is at least a header long and Length bytes may be read.
VOID NodeToText(TEXT &Text, const UINT8 *Bytes, const OPTIONS &Options) {
  NODE Node = {Bytes, DevicePathNodeLength(Bytes)};
  BOOLEAN Done = FormToText(Text, Node, Options);
  if (!Done) {
    switch (Bytes[0]) {
      case HARDWARE_DEVICE_PATH:
        Done = Bytes[1] == HW_VENDOR_DP && VendorNodeToText(Text, Node, "VenHw");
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

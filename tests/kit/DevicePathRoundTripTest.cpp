// Every node kind with a text form: bytes -> text in each mode -> bytes, and the parser's
// refusals. One row per node kind (and per named form of a kind).
#include <cstring>
#include <memory>

#include "FakeFirmware.h"
#include "Uefi/DevicePath.h"
#include "kit/DevicePath.h"
#include "kit/DevicePathText.h"
#include "kit/Pool.h"

namespace {

// The sixteen bytes all differ, so a swapped byte or field in either direction shows up in a
// comparison. kG is the text the converters must print for it.
const EFI_GUID kGuid = EFI_GUID_VALUE(0x12345678, 0x9ABC, 0xDEF0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF);
const std::string kG = "12345678-9ABC-DEF0-0123-456789ABCDEF";

// Pass false for Nul where the length of the node ends the string, as with a URI or an iSCSI name;
// a terminator there would count as part of the data.
std::vector<uint8_t> Ascii(const std::string &Text, bool Nul = true) {
  std::vector<uint8_t> out(Text.begin(), Text.end());
  if (Nul) out.push_back(0);
  return out;
}
std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }
// Fills a fixed-size field such as the 32-byte Wi-Fi name with zeros. A text longer than Size
// would be cut off by the resize.
std::vector<uint8_t> Padded(const std::string &Text, size_t Size) {
  std::vector<uint8_t> out(Text.begin(), Text.end());
  out.resize(Size, 0);
  return out;
}
// Builds a single node with no end node after it. The tests that need a whole path add the end
// through Raw and End, while OneNodeBothWays uses the node as it is.
std::vector<uint8_t> N(uint8_t Type, uint8_t SubType, std::vector<uint8_t> Data) {
  return PathBuilder().Node(Type, SubType, std::move(Data)).Bytes();
}
// A vendor node is a GUID followed by free data, in the hardware, messaging and media types alike.
// With no data the text has the GUID alone.
std::vector<uint8_t> Vendor(uint8_t Type, uint8_t SubType, const EFI_GUID &Guid, std::vector<uint8_t> Data = {}) {
  return N(Type, SubType, Cat({GuidBytes(Guid), Data}));
}
// Writes Head, zeros up to 15 bytes, then Last, so Ip6({0xFE, 0x80}, 2) is the address fe80::2.
// Head may hold at most 15 bytes, since the resize would cut a longer one.
std::vector<uint8_t> Ip6(std::initializer_list<uint8_t> Head, uint8_t Last) {
  std::vector<uint8_t> out(Head);
  out.resize(15, 0);
  out.push_back(Last);
  return out;
}
// Address range and instance are fixed and just the type GUID varies, because that GUID decides
// whether the text is VirtualDisk, VirtualCD, one of the persistent forms or the general RamDisk
// with the GUID printed.
std::vector<uint8_t> RamDisk(const EFI_GUID &Type) {
  return N(0x04, 0x09, Cat({Le(0x80000000, 8), Le(0x8FFFFFFF, 8), GuidBytes(Type), Le(1, 2)}));
}

// Turns each char into one UTF-16 unit, which is right for ASCII text and not for UTF-8 sequences.
std::u16string Wide(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

// One node and its text in three modes. An empty display or plain string means that the mode
// prints the same as full, so a row spells out just the texts that differ.
struct KindCase {
  // Also becomes part of the test's name, so gtest needs it unique within the table and made of
  // letters, digits and underscores.
  const char *name;
  std::vector<uint8_t> node;
  std::string full;     // not display-only, shortcuts allowed
  std::string display;  // display-only, shortcuts allowed ("" = as full)
  std::string plain;    // not display-only, no shortcuts ("" = as full)
  // False where the display text leaves fields out. Ata(0x0), for example, no longer says which
  // channel and drive were meant, so its bytes cannot be rebuilt from it.
  bool displayKeepsAll;  // the display-only text still carries every byte
};
// gtest finds this through the argument's namespace and prints the row's name in messages; without
// it a failure would dump the raw bytes of the struct.
void PrintTo(const KindCase &Case, std::ostream *Out) { *Out << Case.name; }

// Payloads are in the order of the binary node, which often differs from the text: Pci holds
// function 0x02 before device 0x1F but prints Pci(0x1F,0x2), and AcpiEx stores its UID between HID
// and CID but prints it after both. An ACPI id whose low half is 0x41D0 prints as PNP plus its
// high half, so 0x0A0341D0 is PNP0A03, while 0x12345678 stays a number. The rows use kG, so it has
// to be defined above them.
const KindCase kKinds[] = {
    // Hardware
    {"Pci", N(1, 1, {0x02, 0x1F}), "Pci(0x1F,0x2)", "", "", true},
    {"PcCard", N(1, 2, {0x03}), "PcCard(0x3)", "", "", true},
    {"MemoryMapped", N(1, 3, Cat({Le(11, 4), Le(0xE0000000, 8), Le(0xEFFFFFFF, 8)})),
     "MemoryMapped(0xB,0xE0000000,0xEFFFFFFF)", "", "", true},
    {"VenHw", Vendor(1, 4, kGuid, {0x01, 0xAB}), "VenHw(" + kG + ",01AB)", "", "", true},
    {"Ctrl", N(1, 5, Le(2, 4)), "Ctrl(0x2)", "", "", true},
    {"Bmc", N(1, 6, Cat({{0x01}, Le(0xFED40000, 8)})), "BMC(0x1,0xFED40000)", "", "", true},
    {"HardwareUnknownSubtype", N(1, 0x09, {0xAA, 0xBB}), "HardwarePath(9,AABB)", "", "", true},
    // ACPI
    {"PciRoot", N(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)})), "PciRoot(0x0)", "", "Acpi(PNP0A03,0x0)", true},
    {"PcieRoot", N(2, 1, Cat({Le(0x0A0841D0, 4), Le(1, 4)})), "PcieRoot(0x1)", "", "Acpi(PNP0A08,0x1)", true},
    {"Floppy", N(2, 1, Cat({Le(0x060441D0, 4), Le(0, 4)})), "Floppy(0x0)", "", "Acpi(PNP0604,0x0)", true},
    {"Keyboard", N(2, 1, Cat({Le(0x030141D0, 4), Le(0, 4)})), "Keyboard(0x0)", "", "Acpi(PNP0301,0x0)", true},
    {"Serial", N(2, 1, Cat({Le(0x050141D0, 4), Le(1, 4)})), "Serial(0x1)", "", "Acpi(PNP0501,0x1)", true},
    {"ParallelPort", N(2, 1, Cat({Le(0x040141D0, 4), Le(0, 4)})), "ParallelPort(0x0)", "", "Acpi(PNP0401,0x0)", true},
    {"AcpiOtherVendor", N(2, 1, Cat({Le(0x12345678, 4), Le(2, 4)})), "Acpi(0x12345678,0x2)", "", "", true},
    {"AcpiEx",
     N(2, 2, Cat({Le(0x0A0341D0, 4), Le(5, 4), Le(0x0A0841D0, 4), Ascii("HIDS"), Ascii(""), Ascii("CIDS")})),
     "AcpiEx(PNP0A03,PNP0A08,0x5,HIDS,CIDS,)", "AcpiEx(HIDS,CIDS,0x5)", "", false},
    {"AcpiExp", N(2, 2, Cat({Le(0x0A0341D0, 4), Le(0, 4), Le(0, 4), Ascii(""), Ascii("UID7"), Ascii("")})),
     "AcpiExp(PNP0A03,0,UID7)", "AcpiEx(PNP0A03,0,UID7)", "AcpiEx(PNP0A03,0,0x0,,,UID7)", true},
    {"AcpiExZeroHidAndCid", N(2, 2, Cat({Le(0, 4), Le(1, 4), Le(0, 4), Ascii("ACPI0007"), Ascii(""), Ascii("")})),
     "AcpiEx(0,0,0x1,ACPI0007,,)", "AcpiEx(ACPI0007,0,0x1)", "", true},
    {"AcpiExIdWithoutEisaText",
     N(2, 2, Cat({Le(0x0A0341D0, 4), Le(0, 4), Le(0x00008000, 4), Ascii("H"), Ascii(""), Ascii("")})),
     "AcpiEx(PNP0A03,0x00008000,0x0,H,,)", "AcpiEx(H,0x00008000,0x0)", "", false},
    {"AcpiAdr", N(2, 3, Cat({Le(0x80010100, 4), Le(0x80010200, 4)})), "AcpiAdr(0x80010100,0x80010200)", "", "", true},
    {"AcpiNvdimm", N(2, 4, Le(0x1001, 4)), "NVDIMM(0x1001)", "", "", true},
    {"AcpiUnknownSubtype", N(2, 5, {0x01}), "AcpiPath(5,01)", "", "", true},
    // Messaging
    {"Ata", N(3, 1, {0x01, 0x00, 0x00, 0x00}), "Ata(Secondary,Master,0x0)", "Ata(0x0)", "", false},
    {"AtaReservedValues", N(3, 1, {0x02, 0x05, 0x01, 0x00}), "Ata(0x2,0x5,0x1)", "Ata(0x1)", "", false},
    {"Scsi", N(3, 2, Cat({Le(2, 2), Le(1, 2)})), "Scsi(0x2,0x1)", "", "", true},
    {"Fibre", N(3, 3, Cat({Le(0, 4), Le(0x1122334455667788ULL, 8), Le(1, 8)})), "Fibre(0x1122334455667788,0x1)", "",
     "", true},
    {"I1394", N(3, 4, Cat({Le(0, 4), Le(0xABCDEF, 8)})), "I1394(0xABCDEF)", "", "", true},
    {"Usb", N(3, 5, {0x03, 0x00}), "USB(0x3,0x0)", "", "", true},
    {"I2o", N(3, 6, Le(7, 4)), "I2O(0x7)", "", "", true},
    {"Infiniband", N(3, 9, Cat({Le(1, 4), GuidBytes(kGuid), Le(2, 8), Le(3, 8), Le(4, 8)})),
     "Infiniband(0x1," + kG + ",0x2,0x3,0x4)", "", "", true},
    {"VenMsg", Vendor(3, 10, kGuid, {0xFF}), "VenMsg(" + kG + ",FF)", "", "", true},
    {"VenPcAnsi", Vendor(3, 10, EFI_GUID_VALUE(0xE0C14753, 0xF9BE, 0x11D2, 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D)),
     "VenPcAnsi()", "", "VenMsg(E0C14753-F9BE-11D2-9A0C-0090273FC14D)", true},
    {"VenVt100", Vendor(3, 10, EFI_GUID_VALUE(0xDFA66065, 0xB419, 0x11D3, 0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D)),
     "VenVt100()", "", "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)", true},
    {"VenVt100Plus",
     Vendor(3, 10, EFI_GUID_VALUE(0x7BAEC70B, 0x57E0, 0x4C76, 0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43)),
     "VenVt100Plus()", "", "VenMsg(7BAEC70B-57E0-4C76-8E87-2F9E28088343)", true},
    {"VenUtf8", Vendor(3, 10, EFI_GUID_VALUE(0xAD15A0D6, 0x8BEC, 0x4ACF, 0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88)),
     "VenUtf8()", "", "VenMsg(AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88)", true},
    {"DebugPort", Vendor(3, 10, EFI_GUID_VALUE(0xEBA4E8D2, 0x3858, 0x41EC, 0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0)),
     "DebugPort()", "", "VenMsg(EBA4E8D2-3858-41EC-A281-2647BA9660D0)", true},
    {"TerminalWithDataIsVendor",
     Vendor(3, 10, EFI_GUID_VALUE(0xDFA66065, 0xB419, 0x11D3, 0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D), {0x01}),
     "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D,01)", "", "", true},
    {"UartFlowCtrl", Vendor(3, 10, DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, Le(2, 4)), "UartFlowCtrl(XonXoff)", "", "",
     true},
    {"Sas",
     Vendor(3, 10, EFI_SAS_DEVICE_PATH_GUID,
            Cat({Le(0, 4), Le(0x5000C500A1B2C3D4ULL, 8), Le(0, 8), Le(0x0272, 2), Le(1, 2)})),
     "SAS(0x5000C500A1B2C3D4,0x0,0x1,SATA,External,Expanded,3,0x0)", "", "", true},
    {"MacAddress", N(3, 11, Cat({{0x00, 0x11, 0x22, 0x33, 0x44, 0xA5}, Zeros(26), {0x01}})), "MAC(0011223344A5,0x1)", "",
     "", true},
    {"IPv4",
     N(3, 12, Cat({{192, 168, 0, 10}, {192, 168, 0, 1}, Le(0, 2), Le(0, 2), Le(17, 2), {0x01}, {192, 168, 0, 254},
                   {255, 255, 255, 0}})),
     "IPv4(192.168.0.1,UDP,Static,192.168.0.10,192.168.0.254,255.255.255.0)", "IPv4(192.168.0.1)", "", false},
    {"IPv4Short", N(3, 12, Cat({{10, 0, 0, 2}, {10, 0, 0, 1}, Le(0, 2), Le(0, 2), Le(6, 2), {0x00}})),
     "IPv4(10.0.0.1,TCP,DHCP,10.0.0.2)", "IPv4(10.0.0.1)", "", false},
    {"IPv6",
     N(3, 13, Cat({Ip6({0xFE, 0x80}, 2), Ip6({0x20, 0x01, 0x0D, 0xB8}, 1), Le(0, 2), Le(0, 2), Le(6, 2), {0x01, 0x40},
                   Ip6({0xFE, 0x80}, 1)})),
     "IPv6(2001:db8:0:0:0:0:0:1,TCP,StatelessAutoConfigure,fe80:0:0:0:0:0:0:2,0x40,fe80:0:0:0:0:0:0:1)",
     "IPv6(2001:db8:0:0:0:0:0:1)", "", false},
    {"IPv6Short",
     N(3, 13, Cat({Ip6({0xFE, 0x80}, 2), Ip6({0x20, 0x01, 0x0D, 0xB8}, 1), Le(0, 2), Le(0, 2), Le(17, 2), {0x01}})),
     "IPv6(2001:db8:0:0:0:0:0:1,UDP,Static,fe80:0:0:0:0:0:0:2)", "IPv6(2001:db8:0:0:0:0:0:1)", "", false},
    {"Uart", N(3, 14, Cat({Le(0, 4), Le(115200, 8), {8, 1, 1}})), "Uart(115200,8,N,1)", "", "", true},
    {"UsbClass", N(3, 15, Cat({Le(0x1234, 2), Le(0x5678, 2), {0x42, 0x01, 0x02}})), "UsbClass(0x1234,0x5678,0x42,0x1,0x2)",
     "", "", true},
    {"UsbHid", N(3, 15, Cat({Le(0x046D, 2), Le(0xC52B, 2), {0x03, 0x01, 0x02}})), "UsbHID(0x46D,0xC52B,0x1,0x2)", "",
     "UsbClass(0x46D,0xC52B,0x3,0x1,0x2)", true},
    {"UsbFirmwareUpdate", N(3, 15, Cat({Le(0x1234, 2), Le(0x5678, 2), {0xFE, 0x01, 0x00}})),
     "UsbDeviceFirmwareUpdate(0x1234,0x5678,0x0)", "", "UsbClass(0x1234,0x5678,0xFE,0x1,0x0)", true},
    {"UsbWwid", N(3, 16, Cat({Le(0, 2), Le(0x0781, 2), Le(0x5581, 2), {'A', 0, 'B', 0, '1', 0}})),
     "UsbWwid(0x781,0x5581,0x0,\"AB1\")", "", "", true},
    {"Unit", N(3, 17, {0x02}), "Unit(0x2)", "", "", true},
    {"Sata", N(3, 18, Cat({Le(0, 2), Le(0xFFFF, 2), Le(0, 2)})), "Sata(0x0,0xFFFF,0x0)", "", "", true},
    {"Iscsi",
     N(3, 19, Cat({Le(0, 2), Le(0x0802, 2), {0x00, 0x01, 0, 0, 0, 0, 0, 0}, Le(1, 2),
                   Ascii("iqn.2001-04.com.example:disk", false)})),
     "iSCSI(iqn.2001-04.com.example:disk,0x1,0x0001000000000000,CRC32C,None,None,TCP)", "", "", true},
    {"IscsiChapOneWay", N(3, 19, Cat({Le(0, 2), Le(0x1008, 2), Zeros(8), Le(0, 2), Ascii("t", false)})),
     "iSCSI(t,0x0,0x0000000000000000,None,CRC32C,CHAP_UNI,TCP)", "", "", true},
    {"Vlan", N(3, 20, Le(100, 2)), "Vlan(100)", "", "", true},
    {"FibreEx", N(3, 21, Cat({Le(0, 4), {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 1}})),
     "FibreEx(0x0102030405060708,0x0000000000000001)", "", "", true},
    {"SasEx", N(3, 22, Cat({{0x50, 0x00, 0xC5, 0x00, 0xA1, 0xB2, 0xC3, 0xD4}, Zeros(8), Le(0, 2), Le(0, 2)})),
     "SasEx(0x5000C500A1B2C3D4,0x0000000000000000,0x0,NoTopology)", "", "", true},
    {"SasExDirect", N(3, 22, Cat({Zeros(8), {0, 0, 0, 0, 0, 0, 0, 2}, Le(0x0001, 2), Le(3, 2)})),
     "SasEx(0x0000000000000000,0x0000000000000002,0x3,SAS,Internal,Direct)", "", "", true},
    {"NvmeNamespace", N(3, 23, Cat({Le(1, 4), {0x00, 0x25, 0x38, 0x5B, 0x71, 0xB0, 0x40, 0x55}})),
     "NVMe(0x1,00-25-38-5B-71-B0-40-55)", "", "", true},
    {"Uri", N(3, 24, Ascii("http://a/b?c=1,2", false)), "Uri(http://a/b?c=1,2)", "", "", true},
    {"Ufs", N(3, 25, {0x00, 0x01}), "UFS(0x0,0x1)", "", "", true},
    {"Sd", N(3, 26, {0x01}), "SD(1)", "", "", true},
    {"Bluetooth", N(3, 27, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}), "Bluetooth(001A7DDA7113)", "", "", true},
    {"WiFi", N(3, 28, Padded("Home Net,5G", 32)), "Wi-Fi(Home Net,5G)", "", "", true},
    {"Emmc", N(3, 29, {0x00}), "eMMC(0)", "", "", true},
    {"BluetoothLe", N(3, 30, {0xC0, 0x1A, 0x7D, 0xDA, 0x71, 0x13, 0x01}), "BluetoothLE(C01A7DDA7113,0x1)", "", "", true},
    {"DnsIpv4", N(3, 31, Cat({{0x00}, {8, 8, 8, 8}, Zeros(12), {1, 1, 1, 1}, Zeros(12)})), "Dns(8.8.8.8,1.1.1.1)", "", "",
     true},
    {"DnsIpv6", N(3, 31, Cat({{0x01}, Ip6({0x20, 0x01, 0x48, 0x60}, 0x88)})), "Dns(2001:4860:0:0:0:0:0:88)", "", "",
     true},
    {"NvdimmNamespace", N(3, 32, GuidBytes(kGuid)), "NVDIMM(" + kG + ")", "", "", true},
    {"RestService", N(3, 33, {0x01, 0x01}), "RestService(RedFish,In-Band)", "", "", true},
    {"RestServiceVendor", N(3, 33, Cat({{0xFF, 0x02}, GuidBytes(kGuid), {0xAB}})),
     "RestService(0xFF,Out-of-Band," + kG + ",AB)", "", "", true},
    {"NvmeOverFabrics",
     N(3, 34, Cat({{0x02}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, Ascii("nqn.2014-08.org.example:s")})),
     "NVMEoF(nqn.2014-08.org.example:s,0x2,000102030405060708090A0B0C0D0E0F)", "", "", true},
    {"MessagingUnknownSubtype", N(3, 0x30, {0x01}), "Msg(48,01)", "", "", true},
    // Media
    {"HdGpt", N(4, 1, Cat({Le(1, 4), Le(0x800, 8), Le(0x100000, 8), GuidBytes(kGuid), {0x02, 0x02}})),
     "HD(1,GPT," + kG + ",0x800,0x100000)", "HD(1,GPT," + kG + ")", "", false},
    {"HdMbr", N(4, 1, Cat({Le(2, 4), Le(0x3F, 8), Le(0x1000, 8), Le(0xA1B2C3D4, 4), Zeros(12), {0x01, 0x01}})),
     "HD(2,MBR,0xA1B2C3D4,0x3F,0x1000)", "HD(2,MBR,0xA1B2C3D4)", "", false},
    {"Cdrom", N(4, 2, Cat({Le(0, 4), Le(0x10, 8), Le(0x2000, 8)})), "CDROM(0x0,0x10,0x2000)", "CDROM(0x0)", "", false},
    {"VenMedia", Vendor(4, 3, kGuid), "VenMedia(" + kG + ")", "", "", true},
    {"FilePath", N(4, 4, Utf16z(u"\\EFI\\BOOT\\BOOTX64.EFI")), "\\EFI\\BOOT\\BOOTX64.EFI", "", "", true},
    {"MediaProtocol", N(4, 5, GuidBytes(kGuid)), "Media(" + kG + ")", "", "", true},
    {"FvFile", N(4, 6, GuidBytes(kGuid)), "FvFile(" + kG + ")", "", "", true},
    {"Fv", N(4, 7, GuidBytes(kGuid)), "Fv(" + kG + ")", "", "", true},
    {"Offset", N(4, 8, Cat({Le(0, 4), Le(0x100, 8), Le(0x1FF, 8)})), "Offset(0x100,0x1FF)", "", "", true},
    {"RamDisk", RamDisk(kGuid), "RamDisk(0x80000000,0x8FFFFFFF,0x1," + kG + ")", "", "", true},
    {"VirtualDisk", RamDisk(EFI_VIRTUAL_DISK_GUID), "VirtualDisk(0x80000000,0x8FFFFFFF,0x1)", "", "", true},
    {"VirtualCd", RamDisk(EFI_VIRTUAL_CD_GUID), "VirtualCD(0x80000000,0x8FFFFFFF,0x1)", "", "", true},
    {"PersistentVirtualDisk", RamDisk(EFI_PERSISTENT_VIRTUAL_DISK_GUID),
     "PersistentVirtualDisk(0x80000000,0x8FFFFFFF,0x1)", "", "", true},
    {"PersistentVirtualCd", RamDisk(EFI_PERSISTENT_VIRTUAL_CD_GUID), "PersistentVirtualCD(0x80000000,0x8FFFFFFF,0x1)",
     "", "", true},
    {"MediaUnknownSubtype", N(4, 0x20, {0x12, 0x34}), "MediaPath(32,1234)", "", "", true},
    // BIOS boot specification
    {"Bbs", N(5, 1, Cat({Le(2, 2), Le(0x10, 2), Ascii("Disk")})), "BBS(HD,Disk,0x10)", "BBS(HD,Disk)", "", false},
    {"BbsUnknownSubtype", N(5, 2, {0x00}), "BbsPath(2,00)", "", "", true},
    // Unknown type, and an end type of no end subtype
    {"UnknownType", N(0x33, 1, {}), "Path(51,1)", "", "", true},
    {"TypeZero", N(0x00, 1, {0x01}), "Path(0,1,01)", "", "", true},
    {"EndTypeOtherSubtype", N(0x7F, 5, {0x09}), "Path(127,5,09)", "", "", true},
};

// Holds the two conversions so that a test can chain them. Both copy the result into a standard
// container and free the pool buffer at once, so callers own nothing that needs FreePool.
class DevicePathKindTest : public FakeFirmware, public testing::WithParamInterface<KindCase> {
 protected:
  // The text is in pool memory that belongs to the caller, and it is copied into out before being
  // freed.
  std::string ToText(const std::vector<uint8_t> &Path, bool DisplayOnly, bool Shortcuts) {
    // Exact-size heap copy: ASan reports any read past the path.
    std::unique_ptr<uint8_t[]> heap(new uint8_t[Path.size()]);
    std::memcpy(heap.get(), Path.data(), Path.size());
    CHAR16 *text = ConvertDevicePathToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(heap.get()),
                                           DisplayOnly ? TRUE : FALSE, Shortcuts ? TRUE : FALSE);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this helper
    // returns a string.
    EXPECT_NE(text, nullptr);
    std::string out = Narrow(ToU16(text));
    FreePool(text);
    return out;
  }
  // A refused text gives an empty vector after the recorded failure. A built path has at least an
  // end node, so the caller's comparison then fails too instead of reading through a null pointer.
  std::vector<uint8_t> FromText(const std::string &Text) {
    // The wide copy is a named variable so that the pointer from c_str stays valid through the
    // call.
    std::u16string wide = Wide(Text);
    EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
    EXPECT_EQ(DevicePathFromText(reinterpret_cast<const CHAR16 *>(wide.c_str()), &path), EFI_SUCCESS) << Text;
    if (path == nullptr) return {};
    auto *bytes = reinterpret_cast<const uint8_t *>(path);
    // The size includes the closing end node, so the result can be compared directly with what
    // PathBuilder's End returns.
    std::vector<uint8_t> out(bytes, bytes + GetDevicePathSize(path));
    FreePool(path);
    return out;
  }
};

TEST_P(DevicePathKindTest, PrintsEachModeAndParsesBack) {
  const KindCase &c = GetParam();
  std::vector<uint8_t> path = PathBuilder().Raw(c.node).End();
  // The modes a row has texts for. The full and plain texts must carry the whole node, so keepsAll
  // is fixed at true for them, and the row decides for the display text. AcpiEx shows why: its
  // display form AcpiEx(HIDS,CIDS,0x5) drops the two numeric ids because strings stand in for
  // them.
  struct Mode {
    bool displayOnly, shortcuts;
    std::string expected;
    bool keepsAll;
  } modes[] = {{false, true, c.full, true},
               {true, true, c.display.empty() ? c.full : c.display, c.displayKeepsAll},
               {false, false, c.plain.empty() ? c.full : c.plain, true}};
  for (const Mode &m : modes) {
    // Three modes share the checks below, and the trace adds the expected text to a failure so
    // that the mode can be told apart.
    SCOPED_TRACE(m.expected);
    EXPECT_EQ(ToText(path, m.displayOnly, m.shortcuts), m.expected);
    // Parses the expected text and not the one just printed, so a printing error does not also
    // upset the parser's check.
    std::vector<uint8_t> parsed = FromText(m.expected);
    // For a text that leaves fields out the bytes may differ. Ata(Secondary,Master,0x0) displays
    // as Ata(0x0), and "Secondary" cannot come back from that, so such a row is held to the
    // reprint below alone.
    if (m.keepsAll) {
      EXPECT_EQ(parsed, path);
    }
    // The text of the parsed path is the text parsed.
    EXPECT_EQ(ToText(parsed, m.displayOnly, m.shortcuts), m.expected);
  }
}

// Takes the node without an end node after it, so both converters must work from the node's own
// length and must not look for a next node.
TEST_P(DevicePathKindTest, OneNodeBothWays) {
  const KindCase &c = GetParam();
  // The converter takes a pointer to non-const while the parameter is const, so the test hands it
  // a copy.
  std::vector<uint8_t> node = c.node;
  // FALSE, TRUE is the mode of the full column: not display-only, shortcuts allowed.
  CHAR16 *text = ConvertDeviceNodeToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(node.data()), FALSE, TRUE);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(Narrow(ToU16(text)), c.full);
  EFI_DEVICE_PATH_PROTOCOL *parsed = nullptr;
  ASSERT_EQ(DeviceNodeFromText(text, &parsed), EFI_SUCCESS);
  FreePool(text);
  auto *bytes = reinterpret_cast<const uint8_t *>(parsed);
  // Measured by the length in the node's header, since a single node has no end node for
  // GetDevicePathSize to stop at.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + DevicePathNodeLength(parsed)), node);
  FreePool(parsed);
}

// Names each test after its row, so a single node kind can be picked with a filter instead of by
// its index.
INSTANTIATE_TEST_SUITE_P(Kit, DevicePathKindTest, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<KindCase> &info) { return info.param.name; });

// ---- Whole paths from text ----

class DevicePathFromTextTest : public FakeFirmware {
 protected:
  // Returns the status so that the refusal tests can compare it, and copies the path out just when
  // Bytes is given. The path is freed on success in either case, which the pool check at the end
  // of BadTextIsInvalidParameter relies on.
  EFI_STATUS Parse(const std::u16string &Text, std::vector<uint8_t> *Bytes = nullptr) {
    // A non-null start value that must never be read. A failing parse has to overwrite it with
    // null, and the check below would miss a parser that left the output alone if it started as
    // null.
    EFI_DEVICE_PATH_PROTOCOL *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(1);
    EFI_STATUS status = DevicePathFromText(reinterpret_cast<const CHAR16 *>(Text.c_str()), &path);
    if (status != EFI_SUCCESS) {
      EXPECT_EQ(path, nullptr);
      return status;
    }
    auto *bytes = reinterpret_cast<const uint8_t *>(path);
    if (Bytes != nullptr) *Bytes = std::vector<uint8_t>(bytes, bytes + GetDevicePathSize(path));
    FreePool(path);
    return status;
  }
};

TEST_F(DevicePathFromTextTest, NodesInstancesAndFileNames) {
  std::vector<uint8_t> bytes;
  // A slash ends a node and a comma outside parentheses starts a new instance. The piece starting
  // with a backslash is a file name, in which the blank and the "(1)" are plain characters.
  ASSERT_EQ(Parse(u"PciRoot(0x0)/Pci(0x1D,0x0)/\\EFI\\a b(1).efi,Pci(0x2,0x1)", &bytes), EFI_SUCCESS);
  // The instances are split by an end-instance node, and the whole path is closed by one final end
  // node.
  EXPECT_EQ(bytes, PathBuilder()
                       .Node(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)}))
                       .Node(1, 1, {0x00, 0x1D})
                       .Node(4, 4, Utf16z(u"\\EFI\\a b(1).efi"))
                       .EndInstance()
                       .Node(1, 1, {0x01, 0x02})
                       .End());
}

// Empty text is a valid path of just the end node. A lone comma separates two empty instances, so
// it gives an end-instance node followed by the end node.
TEST_F(DevicePathFromTextTest, EmptyTextAndSeparatorsAlone) {
  std::vector<uint8_t> bytes;
  ASSERT_EQ(Parse(u"", &bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes, PathBuilder().End());
  ASSERT_EQ(Parse(u",", &bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes, PathBuilder().EndInstance().End());
  // After a '/', empty text is an empty file name.
  ASSERT_EQ(Parse(u"Pci(0x0,0x0)/", &bytes), EFI_SUCCESS);
  // The empty name is still stored with its UTF-16 terminator, hence two zero bytes.
  EXPECT_EQ(bytes, PathBuilder().Node(1, 1, {0, 0}).Node(4, 4, {0, 0}).End());
}

TEST_F(DevicePathFromTextTest, NumbersInDecimalOrHexWithSpaces) {
  std::vector<uint8_t> bytes;
  // Decimal 31 is 0x1F, the X may be upper case, and blanks around a number are ignored. The bytes
  // hold the function first, so 0x02 comes before 0x1F.
  ASSERT_EQ(Parse(u"Pci( 31 , 0X2 )", &bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes, PathBuilder().Node(1, 1, {0x02, 0x1F}).End());
  // Just the remote address is given, and the arguments left out become zeros.
  ASSERT_EQ(Parse(u"IPv6(::1)/IPv6(fe80::2:3)", &bytes), EFI_SUCCESS);
  std::vector<uint8_t> loopback = Ip6({}, 1);
  // The text fe80::2:3 ends in the groups 2 and 3, so its last four bytes are 00 02 00 03, and
  // "::" fills the five groups between.
  std::vector<uint8_t> linkLocal = Ip6({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 3);
  // The node holds the 16-byte local address, then the remote one, then 24 more bytes: three
  // 2-byte fields, two single bytes and the 16-byte gateway.
  EXPECT_EQ(bytes, PathBuilder()
                       .Node(3, 13, Cat({Zeros(16), loopback, Zeros(24)}))
                       .Node(3, 13, Cat({Zeros(16), linkLocal, Zeros(24)}))
                       .End());
}

// The text numbers bays from one while the node keeps the number less one in the high byte of the
// topology. Bay 1 is therefore stored as 0x0002, and the Sas row's 0x0272 prints bay 3.
TEST_F(DevicePathFromTextTest, SasDriveBayCountsFromOne) {
  std::vector<uint8_t> bytes;
  ASSERT_EQ(Parse(u"SasEx(0x1,0x2,0x0,SAS,Internal,Direct,1)", &bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes, PathBuilder()
                       .Node(3, 22, Cat({{0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 2}, Le(0x0002, 2), Le(0, 2)}))
                       .End());
  // One byte holds bays 1 to 256. Bay 0 would be stored as -1 and bay 257 as 256, so both are
  // refused rather than wrapped.
  EXPECT_EQ(Parse(u"SasEx(0x1,0x2,0x0,SAS,Internal,Direct,0)"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Parse(u"SasEx(0x1,0x2,0x0,SAS,Internal,Direct,257)"), EFI_INVALID_PARAMETER);
}

TEST_F(DevicePathFromTextTest, TopologyTheWordsCannotCarryPrintsAsItsNumber) {
  // A drive bay with the one-byte topology kind, and the reserved bit 7.
  for (uint16_t topology : {0x0101, 0x0081, 0x0003}) {
    std::vector<uint8_t> path = PathBuilder().Node(3, 22, Cat({Zeros(16), Le(topology, 2), Le(0, 2)})).End();
    CHAR16 *text = ConvertDevicePathToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), FALSE, TRUE);
    char expected[80];
    // The number is printed without padding, so 0x0081 appears as 0x81.
    std::snprintf(expected, sizeof expected, "SasEx(0x0000000000000000,0x0000000000000000,0x0,0x%X)", topology);
    EXPECT_EQ(Narrow(ToU16(text)), expected);
    std::vector<uint8_t> bytes;
    // The parser must accept a bare number where the topology words normally stand, and give back
    // the same 16 bits.
    EXPECT_EQ(Parse(ToU16(text), &bytes), EFI_SUCCESS);
    EXPECT_EQ(bytes, path);
    FreePool(text);
  }
}

TEST_F(DevicePathFromTextTest, IscsiOptionsTheTextCannotCarryPrintGenerically) {
  // A reserved option bit; no authentication together with one-way CHAP.
  for (uint16_t options : {0x0004, 0x1800}) {
    std::vector<uint8_t> path = PathBuilder().Node(3, 19, Cat({Le(0, 2), Le(options, 2), Zeros(10)})).End();
    CHAR16 *text = ConvertDevicePathToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), FALSE, TRUE);
    // Searching with rfind from position 0 tests the start of the text. Msg(19, is the form that
    // writes the payload as hex digits, so no option bit can be lost in it.
    EXPECT_EQ(Narrow(ToU16(text)).rfind("Msg(19,", 0), 0u) << Narrow(ToU16(text));
    std::vector<uint8_t> bytes;
    EXPECT_EQ(Parse(ToU16(text), &bytes), EFI_SUCCESS);
    EXPECT_EQ(bytes, path);
    FreePool(text);
  }
}

TEST_F(DevicePathFromTextTest, DnsWithBytesAfterAnIpv4AddressPrintsGenerically) {
  std::vector<uint8_t> path = PathBuilder().Node(3, 31, Cat({{0x00}, {8, 8, 8, 8}, Zeros(11), {1}})).End();
  CHAR16 *text = ConvertDevicePathToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), FALSE, TRUE);
  EXPECT_EQ(Narrow(ToU16(text)), "Msg(31,0008080808000000000000000000000001)");
  FreePool(text);
}

TEST_F(DevicePathFromTextTest, QuotesAndParenthesesKeepTheirCommasAndParentheses) {
  std::vector<uint8_t> bytes;
  // Inside quotes neither the comma nor the closing parenthesis ends anything. In the URI the
  // inner parentheses are balanced, so the comma after them still belongs to the one argument.
  ASSERT_EQ(Parse(u"UsbWwid(0x1,0x2,0x0,\"a,b)\")/Uri(http://x/(y),z)", &bytes), EFI_SUCCESS);
  // The quotes are not stored, and the serial number has no terminator because the node's length
  // ends it. The interface number comes first in the node but third in the text.
  EXPECT_EQ(bytes, PathBuilder()
                       .Node(3, 16, Cat({Le(0, 2), Le(1, 2), Le(2, 2), {'a', 0, ',', 0, 'b', 0, ')', 0}}))
                       .Node(3, 24, Ascii("http://x/(y),z", false))
                       .End());
}

// Nodes whose bytes their own form would not all show print in the generic form of their type.
struct GenericCase {
  const char *name;
  std::vector<uint8_t> node;
  std::string expected;
};
void PrintTo(const GenericCase &Case, std::ostream *Out) { *Out << Case.name; }

// The text Dns() is refused by the parser, so a node without a server cannot use it, and a DNS
// payload must be one family byte plus whole 16-byte slots: 1 + 4 + 13 is two bytes more than one
// slot. A string qualifies for its own form when its quotes and parentheses pair up and it has no
// loose comma; Uri(a(b) would never close. The last row is the contrast: its pairs match, so it
// keeps the Wi-Fi form.
const GenericCase kGenericCases[] = {
    {"DnsNoServer", N(3, 31, {0x00}), "Msg(31,00)"},
    {"DnsPartServer", N(3, 31, Cat({{0x00}, {8, 8, 8, 8}, Zeros(13)})), "Msg(31,000808080800000000000000000000000000)"},
    {"DnsFamilyUnknown", N(3, 31, Cat({{0x02}, Zeros(16)})), "Msg(31,0200000000000000000000000000000000)"},
    {"RestVendorWithoutGuid", N(3, 33, {0xFF, 0x01, 0xAA}), "Msg(33,FF01AA)"},
    {"RestServiceWithData", N(3, 33, {0x01, 0x01, 0xAA}), "Msg(33,0101AA)"},
    // Strings that would not read back as their one argument.
    {"AcpiExStringWithComma", N(2, 2, Cat({Zeros(12), Ascii("a,b"), Ascii(""), Ascii("")})),
     "AcpiPath(2,000000000000000000000000612C62000000)"},
    {"AcpiExStringWithParenthesis", N(2, 2, Cat({Zeros(12), Ascii(""), Ascii("a)"), Ascii("")})),
     "AcpiPath(2,0000000000000000000000000061290000)"},
    {"AcpiExStringWithOpenQuote", N(2, 2, Cat({Zeros(12), Ascii(""), Ascii(""), Ascii("\"")})),
     "AcpiPath(2,00000000000000000000000000002200)"},
    {"UriUnbalanced", N(3, 24, Ascii("a(b", false)), "Msg(24,612862)"},
    {"UriClosesBeforeItOpens", N(3, 24, Ascii(")(", false)), "Msg(24,2928)"},
    {"UsbWwidSerialWithQuote", N(3, 16, Cat({Zeros(6), {'"', 0}})), "Msg(16,0000000000002200)"},
    {"IscsiNameWithComma", N(3, 19, Cat({Le(0, 2), Le(0, 2), Zeros(10), Ascii("a,b", false)})),
     "Msg(19,0000000000000000000000000000612C62)"},
    {"NvmeOfNqnWithParenthesis", N(3, 34, Cat({{0x01}, Zeros(16), Ascii(")")})),
     "Msg(34,01000000000000000000000000000000002900)"},
    {"BbsDescriptionOpen", N(5, 1, Cat({Le(2, 2), Le(0, 2), Ascii("(")})), "BbsPath(1,020000002800)"},
    {"WiFiUnbalanced", N(3, 28, Padded("x)", 32)), "Msg(28,7829" + std::string(60, '0') + ")"},
    {"WiFiBalanced", N(3, 28, Padded("x(y),\"z\"", 32)), "Wi-Fi(x(y),\"z\")"},
};

class DevicePathGenericTest : public FakeFirmware, public testing::WithParamInterface<GenericCase> {};

// Parsing back is the point of the generic form: whatever the node's own form could not show has
// to return byte for byte.
TEST_P(DevicePathGenericTest, PrintsGenericallyAndParsesBack) {
  const GenericCase &c = GetParam();
  std::vector<uint8_t> path = PathBuilder().Raw(c.node).End();
  // An exact-size heap block, as in ToText, so that a read past the path is reported under ASan.
  // Several rows have payloads of unusual length, where such a read is most likely.
  std::unique_ptr<uint8_t[]> heap(new uint8_t[path.size()]);
  std::memcpy(heap.get(), path.data(), path.size());
  CHAR16 *text = ConvertDevicePathToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(heap.get()), FALSE, TRUE);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(Narrow(ToU16(text)), c.expected);
  EFI_DEVICE_PATH_PROTOCOL *parsed = nullptr;
  ASSERT_EQ(DevicePathFromText(text, &parsed), EFI_SUCCESS);
  auto *bytes = reinterpret_cast<const uint8_t *>(parsed);
  // Compares the whole path with its end node, since the parser adds that node itself.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + GetDevicePathSize(parsed)), path);
  FreePool(parsed);
  FreePool(text);
}

INSTANTIATE_TEST_SUITE_P(Kit, DevicePathGenericTest, testing::ValuesIn(kGenericCases),
                         [](const testing::TestParamInfo<GenericCase> &info) { return info.param.name; });

TEST_F(DevicePathFromTextTest, NodeTextIsOneNode) {
  EFI_DEVICE_PATH_PROTOCOL *node = nullptr;
  // A slash means a second node, and the caller asked for one. The result must be null and not the
  // first node alone.
  EXPECT_EQ(DeviceNodeFromText(u"Pci(0x1,0x0)/Pci(0x2,0x0)", &node), EFI_INVALID_PARAMETER);
  EXPECT_EQ(node, nullptr);
  // Empty text is refused here, although DevicePathFromText takes it as a path of just an end
  // node: there is no node to return.
  EXPECT_EQ(DeviceNodeFromText(u"", &node), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DeviceNodeFromText(nullptr, &node), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DeviceNodeFromText(u"Pci(0x1,0x0)", nullptr), EFI_INVALID_PARAMETER);
  // The ConvertText functions have no status to return, so a refusal shows as a null pointer.
  EXPECT_EQ(ConvertTextToDeviceNode(u"Pci(0x1"), nullptr);
  EFI_DEVICE_PATH_PROTOCOL *path = ConvertTextToDevicePath(u"USB(0x1,0x2)");
  ASSERT_NE(path, nullptr);
  auto *bytes = reinterpret_cast<const uint8_t *>(path);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + GetDevicePathSize(path)), PathBuilder().Node(3, 5, {1, 2}).End());
  FreePool(path);
  EXPECT_EQ(ConvertTextToDevicePath(u"USB(0x1)"), nullptr);
  // A null text is an error, unlike an empty one, and so is a null place for the result.
  EXPECT_EQ(DevicePathFromText(nullptr, &path), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DevicePathFromText(u"", nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DevicePathFromTextTest, NoMemoryIsOutOfResources) {
  // The text below is valid, so the failed allocation is the sole reason for the error, and the
  // status must differ from the one for bad text. The output has to be null in this case too.
  FailAllocation(1);
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  EXPECT_EQ(DevicePathFromText(u"Pci(0x1,0x0)", &path), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(path, nullptr);
}

TEST_F(DevicePathFromTextTest, PathLargerThanADevicePathMayBeIsRefused) {
  // 12000 nodes of 6 bytes pass the 64 KiB bound of a device path.
  std::u16string text;
  // Together with the node added after the loop this makes 12001 nodes of 6 bytes, or 72006 bytes,
  // while each node by itself is small and valid.
  for (int i = 0; i < 12000; ++i) text += u"Pci(0x0,0x0)/";
  text += u"Pci(0x0,0x0)";
  EXPECT_EQ(Parse(text), EFI_INVALID_PARAMETER);
  // A file name too long for one node.
  EXPECT_EQ(Parse(std::u16string(40000, u'a')), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(Parse(std::u16string(32000, u'a'), &bytes), EFI_SUCCESS);
  // 32000 characters and a terminator take 64002 bytes; the node header and the end node add 4
  // each, 64010 in total. The 40000 characters above would need 80006 bytes in one node, more than
  // its 16-bit length can say.
  EXPECT_EQ(bytes.size(), 4u + 64002u + 4u);
}

// Text that is no device path: each is refused whole, with nothing returned.
const char16_t *const kBadTexts[] = {
    u"Pci(0x1)",                 // too few arguments
    u"Pci(0x1,0x2,0x3)",         // too many
    u"Pci(0x100,0x0)",           // past the field's size
    u"Pci(0x1,0x0",              // no closing parenthesis
    u"Pci(0x1,0x0)x",            // text after a node
    u"Pci(0x,0x0)",              // no digits
    u"Pci(1a,0x0)",              // not a number
    u"Pci(0x1G,0x0)",            // not a hex digit
    u"Nonsense(1)",              // no such form
    u"Ctrl(0x100000000)",        // past 32 bits
    u"MemoryMapped(0x0,0x0,0x10000000000000000)",  // past 64 bits
    u"Fibre(99999999999999999999,0x0)",  // past 64 bits, decimal
    u"Pci(256,0x0)",             // past the field's size, decimal
    u"Bluetooth(001A7DDA7113FF)",  // more digits than bytes
    u"VenHw(12345678+9ABC-DEF0-0123-456789ABCDEF)",   // GUID separator
    u"IPv6(1:2:3:4::5:6:7:8)",   // "::" with eight groups
    u"VenHw(12345678-9ABC-DEF0-0123-456789ABCDE)",     // short GUID
    u"VenHw(12345678-9ABC-DEF0-0123+456789ABCDEF)",    // GUID separator
    u"VenHw(12345678-9ABC-DEF0-0123-456789ABCDEF,ABC)",  // odd data digits
    u"VenHw(12345678-9ABC-DEF0-0123-456789ABCDEF,ZZ)",   // not hex data
    u"HD(1,GPT,nope,0x0,0x0)",
    u"HD(1,MBR,0x100000000)",
    u"IPv4(1.2.3)",
    u"IPv4(1.2.3.256)",
    u"IPv4(1.2.3.4.5)",
    u"IPv4(1..3.4)",
    u"IPv4(0x1.2.3.4)",
    u"IPv4(1.2.3.4,XTP,Static,1.2.3.4)",
    u"IPv6(1:2:3:4:5:6:7)",
    u"IPv6(1:2:3:4:5:6:7:8:9)",
    u"IPv6(1::2::3)",
    u"IPv6(12345::1)",
    u"IPv6(1:)",
    u"IPv6(:1)",
    u"IPv6(::1,TCP,Bogus,::2,0x40,::3)",
    u"MAC(123,0x1)",
    u"MAC(,0x1)",
    u"Path(127,255)",            // an end node in the middle
    u"Path(127,1)",
    u"Path(256,1)",
    u"Msg(1,ABC)",
    u"Dns(1.2.3.4,::1)",
    u"Dns()",
    u"AcpiAdr()",
    u"AcpiAdr(0x1,x)",
    u"Uri(\u0100)",              // not ASCII
    u"Wi-Fi(0123456789abcdef0123456789abcdefX)",  // longer than 32
    u"SAS(0x1,0x2,0x3,SAS,Inside,Direct,0x0)",
    u"SAS(0x1,0x2,0x3,Tape,Internal,Direct,0x0)",
    u"SAS(0x1,0x2,0x3,SAS,Internal,Sideways,0x0)",
    u"SasEx(0x1,0x2,0x3,Unknown)",
    u"SasEx(0x1,0x2,0x3,SAS,Internal)",
    u"SasEx(0x11223344556677889,0x2,0x3,NoTopology)",
    u"SasEx(1,0x2,0x3,NoTopology)",
    u"iSCSI(t,0x0,0x0,MD5,None,None,TCP)",
    u"iSCSI(t,0x0,0x0,None,MD5,None,TCP)",
    u"iSCSI(t,0x0,0x0,None,None,KRB,TCP)",
    u"iSCSI(t,0x0,0x0,None,None,None,SCTP)",
    u"UartFlowCtrl(Sometimes)",
    u"Uart(115200,8,Q,1)",
    u"RestService(0x1,In-Band,12345678-9ABC-DEF0-0123-456789ABCDEF)",  // a GUID only for a vendor service
    u"NVMEoF(n,0x1,0001)",
    u"NVMe(0x1,00-25-38-5B-71-B0-40)",
    u"NVMe(0x1,00-25-38-5B-71-B0-40:55)",
    u"UsbWwid(0x1,0x2,0x10000,\"s\")",
    u"AcpiEx(PNP0A03,0,0x1,a,b)",
    u"AcpiExp(PNP0A03,0)",
    u"BBS(HD,\u0101)",
    u"Ata(Tertiary,Master,0x0)",
    u"VenPcAnsi(1)",
    u"Pci(0x1,\"0x0)",           // an unclosed quote hides the parenthesis
};

// Many rows sit just past a limit: 0x100 and 256 for a one-byte field, 0x10000 for 16 bits,
// 0x100000000 for 32. In IPv6(1:2:3:4::5:6:7:8) the eight groups leave nothing for "::" to stand
// for.
TEST_F(DevicePathFromTextTest, BadTextIsInvalidParameter) {
  // The row's text is added to the messages because the table has no names.
  for (const char16_t *text : kBadTexts) {
    EXPECT_EQ(Parse(text), EFI_INVALID_PARAMETER) << Narrow(text);
    // Also within a longer path, and as a node alone.
    EXPECT_EQ(Parse(std::u16string(u"Pci(0x0,0x0)/") + text), EFI_INVALID_PARAMETER) << Narrow(text);
    EFI_DEVICE_PATH_PROTOCOL *node = nullptr;
    // The node parser has to refuse the same texts, although it stops at one node and adds no end.
    EXPECT_EQ(DeviceNodeFromText(reinterpret_cast<const CHAR16 *>(text), &node), EFI_INVALID_PARAMETER);
  }
  // Must come last: a refused parse hands nothing back, so the parser itself has to free what it
  // had built. The longer path above matters here, since its first node was already good when the
  // error came.
  EXPECT_TRUE(pools_.empty());
}

}  // namespace

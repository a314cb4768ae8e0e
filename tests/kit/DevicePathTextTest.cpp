/*
 * Checks the text that device paths convert to, mostly through a table in which a TextCase holds
 * node bytes, two flags and the expected string. The parameterised test adds the end node, copies
 * the path to an exact-size block, converts it, narrows the UTF-16 result, compares it and frees
 * the text. Small helpers build the payloads from readable values. Two further tests cover a
 * single node taken from a longer path and a text of about two thousand characters.
 */
#include <cstring>
#include <memory>

#include "FakeFirmware.h"
#include "kit/DevicePath.h"
#include "kit/DevicePathText.h"
#include "kit/Pool.h"

namespace {

// kGuidText must spell this same value: the first three fields as numbers, the last eight bytes in
// stored order.
const EFI_GUID kGuid = EFI_GUID_VALUE(0x12345678, 0x9ABC, 0xDEF0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF);
const char *const kGuidText = "12345678-9ABC-DEF0-0123-456789ABCDEF";
// A vendor GUID the converter knows by name: in a messaging node it prints VenVt100() with
// shortcuts, and VenMsg with the GUID without them.
const EFI_GUID kVt100 = EFI_GUID_VALUE(0xDFA66065, 0xB419, 0x11D3, 0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);

// An ID whose low half is 0x41D0 prints as PNP plus its high half, so 0x0A0341D0 becomes PNP0A03;
// 0x12345678 has another low half and stays a hex number.
std::vector<uint8_t> Acpi(uint32_t Hid, uint32_t Uid) { return Cat({Le(Hid, 4), Le(Uid, 4)}); }
// The terminator is needed because the AcpiEx node packs three strings back to back and the zero
// byte divides them. The Uri case leaves it out, as that text runs to the end of its node.
std::vector<uint8_t> Ascii(const std::string &Text) {
  std::vector<uint8_t> out(Text.begin(), Text.end());
  out.push_back(0);
  return out;
}
std::vector<uint8_t> Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
// Pads fixed-width fields: the MAC address field takes 6 + 26 = 32 bytes, and the MBR signature
// takes 4 + 12 = 16, the same room as a GUID.
std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// Nodes as the producers of a typical platform build them.
PathBuilder PciRootNode(uint32_t Uid = 0) { return PathBuilder().Node(0x02, 0x01, Acpi(0x0A0341D0, Uid)); }
// Arguments follow the printed order, while the node stores function first: Pci(0x1F, 0x2) ends in
// 02 1F.
std::vector<uint8_t> Pci(uint8_t Device, uint8_t Function) { return {0x01, 0x01, 0x06, 0x00, Function, Device}; }
// The payload is partition number, start, size, a 16-byte signature and two bytes that tell how to
// read it: 02 02 prints GPT and the GUID, while 01 01 in the HdMbr case prints MBR and the first
// four signature bytes as a number.
std::vector<uint8_t> HdGpt() {
  return PathBuilder()
      .Node(0x04, 0x01, Cat({Le(1, 4), Le(0x800, 8), Le(0x100000, 8), GuidBytes(kGuid), {0x02, 0x02}}))
      .Bytes();
}
std::vector<uint8_t> FileNode(const std::u16string &Name) { return PathBuilder().Node(0x04, 0x04, Utf16z(Name)).Bytes(); }

struct TextCase {
  const char *name;
  std::vector<uint8_t> path;  // without its end node
  // Shortens some nodes: IPv4 keeps just its remote address, and HD drops start and size.
  bool displayOnly;
  // When false, the general form is expected: Acpi(PNP0A03,0x0) in place of PciRoot(0x0), and
  // UsbClass with the class number in place of UsbHID.
  bool shortcuts;
  // A slash joins nodes and a comma joins instances, as in TwoInstances.
  std::string expected;
};
void PrintTo(const TextCase &Case, std::ostream *Out) { *Out << Case.name; }


// Printed order can differ from stored order. IPv4 stores local address, remote address, two
// ports, protocol, origin flag, gateway and mask, but prints remote, protocol, origin, local,
// gateway and mask, with no ports. UsbWwid stores the interface first and prints it after vendor
// and product. A payload too short for its kind falls back to the generic form, so a Pci node
// holding the one byte 02 gives HardwarePath(1,02). An unknown type prints in decimal, 0x33 as 51.
const TextCase kCases[] = {
    {"PciRoot", PciRootNode().Bytes(), false, true, "PciRoot(0x0)"},
    {"PcieRoot", PathBuilder().Node(0x02, 0x01, Acpi(0x0A0841D0, 1)).Bytes(), false, true, "PcieRoot(0x1)"},
    {"AcpiWithoutShortcuts", PciRootNode().Bytes(), false, false, "Acpi(PNP0A03,0x0)"},
    {"AcpiOtherVendor", PathBuilder().Node(0x02, 0x01, Acpi(0x12345678, 2)).Bytes(), false, true,
     "Acpi(0x12345678,0x2)"},
    {"AcpiEx",
     PathBuilder()
         .Node(0x02, 0x02, Cat({Le(0x0A0341D0, 4), Le(5, 4), Le(0x0A0841D0, 4), Ascii("HIDS"), Ascii(""), Ascii("CIDS")}))
         .Bytes(),
     false, true, "AcpiEx(PNP0A03,PNP0A08,0x5,HIDS,CIDS,)"},
    {"AcpiExp",
     PathBuilder().Node(0x02, 0x02, Cat({Le(0x0A0341D0, 4), Le(0, 4), Le(0, 4), Ascii(""), Ascii("UID7"), Ascii("")}))
         .Bytes(),
     false, true, "AcpiExp(PNP0A03,0,UID7)"},
    {"AcpiAdr", PathBuilder().Node(0x02, 0x03, Le(0x80010100, 4)).Bytes(), false, true, "AcpiAdr(0x80010100)"},
    {"AcpiAdrTwoOutputs", PathBuilder().Node(0x02, 0x03, Cat({Le(0x80010100, 4), Le(0x80010200, 4)})).Bytes(), false,
     true, "AcpiAdr(0x80010100,0x80010200)"},
    {"Pci", Pci(0x1F, 0x2), false, true, "Pci(0x1F,0x2)"},
    {"MemoryMapped", PathBuilder().Node(0x01, 0x03, Cat({Le(11, 4), Le(0xE0000000, 8), Le(0xEFFFFFFF, 8)})).Bytes(),
     false, true, "MemoryMapped(0xB,0xE0000000,0xEFFFFFFF)"},
    {"VenHw", PathBuilder().Node(0x01, 0x04, GuidBytes(kGuid)).Bytes(), false, true,
     std::string("VenHw(") + kGuidText + ")"},
    {"VenHwWithData", PathBuilder().Node(0x01, 0x04, Cat({GuidBytes(kGuid), {0x01, 0xAB}})).Bytes(), false, true,
     std::string("VenHw(") + kGuidText + ",01AB)"},
    {"VenMsg", PathBuilder().Node(0x03, 0x0A, Cat({GuidBytes(kGuid), {0xFF}})).Bytes(), false, true,
     std::string("VenMsg(") + kGuidText + ",FF)"},
    {"VenMedia", PathBuilder().Node(0x04, 0x03, GuidBytes(kGuid)).Bytes(), false, true,
     std::string("VenMedia(") + kGuidText + ")"},
    {"VenVt100", PathBuilder().Node(0x03, 0x0A, GuidBytes(kVt100)).Bytes(), false, true, "VenVt100()"},
    {"VenVt100WithoutShortcuts", PathBuilder().Node(0x03, 0x0A, GuidBytes(kVt100)).Bytes(), false, false,
     "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)"},
    {"Ctrl", PathBuilder().Node(0x01, 0x05, Le(1, 4)).Bytes(), false, true, "Ctrl(0x1)"},
    {"Mac", PathBuilder().Node(0x03, 0x0B, Cat({{0x00, 0x11, 0x22, 0x33, 0x44, 0xA5}, Zeros(26), {0x01}})).Bytes(),
     false, true, "MAC(0011223344A5,0x1)"},
    {"IPv4",
     PathBuilder()
         .Node(0x03, 0x0C,
               Cat({Ipv4(192, 168, 0, 10), Ipv4(192, 168, 0, 1), Le(0, 2), Le(69, 2), Le(17, 2), {0x01},
                    Ipv4(192, 168, 0, 254), Ipv4(255, 255, 255, 0)}))
         .Bytes(),
     false, true, "IPv4(192.168.0.1,UDP,Static,192.168.0.10,192.168.0.254,255.255.255.0)"},
    {"IPv4DisplayOnly",
     PathBuilder()
         .Node(0x03, 0x0C,
               Cat({Ipv4(10, 0, 0, 2), Ipv4(10, 0, 0, 1), Le(0, 2), Le(0, 2), Le(6, 2), {0x00}, Ipv4(0, 0, 0, 0),
                    Ipv4(0, 0, 0, 0)}))
         .Bytes(),
     true, true, "IPv4(10.0.0.1)"},
    {"IPv6",
     PathBuilder()
         .Node(0x03, 0x0D,
               Cat({{0xFE, 0x80}, Zeros(13), {0x02}, {0x20, 0x01, 0x0D, 0xB8}, Zeros(11), {0x01}, Le(0, 2), Le(0, 2),
                    Le(6, 2), {0x01, 0x40}, Zeros(16)}))
         .Bytes(),
     false, true, "IPv6(2001:db8:0:0:0:0:0:1,TCP,StatelessAutoConfigure,fe80:0:0:0:0:0:0:2,0x40,0:0:0:0:0:0:0:0)"},
    {"Usb", PathBuilder().Node(0x03, 0x05, {0x03, 0x00}).Bytes(), false, true, "USB(0x3,0x0)"},
    {"UsbClassHid", PathBuilder().Node(0x03, 0x0F, Cat({Le(0x046D, 2), Le(0xC52B, 2), {0x03, 0x01, 0x02}})).Bytes(),
     false, true, "UsbHID(0x46D,0xC52B,0x1,0x2)"},
    {"UsbClassWithoutShortcuts",
     PathBuilder().Node(0x03, 0x0F, Cat({Le(0x046D, 2), Le(0xC52B, 2), {0x03, 0x01, 0x02}})).Bytes(), false, false,
     "UsbClass(0x46D,0xC52B,0x3,0x1,0x2)"},
    {"UsbClassFirmwareUpdate",
     PathBuilder().Node(0x03, 0x0F, Cat({Le(0x1234, 2), Le(0x5678, 2), {0xFE, 0x01, 0x00}})).Bytes(), false, true,
     "UsbDeviceFirmwareUpdate(0x1234,0x5678,0x0)"},
    {"UsbWwid",
     PathBuilder()
         .Node(0x03, 0x10, Cat({Le(0, 2), Le(0x0781, 2), Le(0x5581, 2), {'A', 0, 'B', 0, 'C', 0, '1', 0, '2', 0}}))
         .Bytes(),
     false, true, "UsbWwid(0x781,0x5581,0x0,\"ABC12\")"},
    {"Sata", PathBuilder().Node(0x03, 0x12, Cat({Le(0, 2), Le(0xFFFF, 2), Le(0, 2)})).Bytes(), false, true,
     "Sata(0x0,0xFFFF,0x0)"},
    {"Scsi", PathBuilder().Node(0x03, 0x02, Cat({Le(2, 2), Le(1, 2)})).Bytes(), false, true, "Scsi(0x2,0x1)"},
    {"Ata", PathBuilder().Node(0x03, 0x01, {0x01, 0x00, 0x00, 0x00}).Bytes(), false, true,
     "Ata(Secondary,Master,0x0)"},
    // The EUI-64 prints in the order of its stored bytes (the order of the namespace's identify data).
    {"NVMe", PathBuilder().Node(0x03, 0x17, Cat({Le(1, 4), {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}})).Bytes(),
     false, true, "NVMe(0x1,01-23-45-67-89-AB-CD-EF)"},
    {"Uri", PathBuilder().Node(0x03, 0x18, {'h', 't', 't', 'p', ':', '/', '/', 'a', '/', 'b'}).Bytes(), false, true,
     "Uri(http://a/b)"},
    {"HdGpt", HdGpt(), false, true, std::string("HD(1,GPT,") + kGuidText + ",0x800,0x100000)"},
    {"HdGptDisplayOnly", HdGpt(), true, true, std::string("HD(1,GPT,") + kGuidText + ")"},
    {"HdMbr",
     PathBuilder().Node(0x04, 0x01, Cat({Le(2, 4), Le(0x3F, 8), Le(0x1000, 8), Le(0xA1B2C3D4, 4), Zeros(12), {0x01, 0x01}}))
         .Bytes(),
     false, true, "HD(2,MBR,0xA1B2C3D4,0x3F,0x1000)"},
    {"Cdrom", PathBuilder().Node(0x04, 0x02, Cat({Le(0, 4), Le(0x10, 8), Le(0x2000, 8)})).Bytes(), false, true,
     "CDROM(0x0,0x10,0x2000)"},
    {"FilePath", FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI"), false, true, "\\EFI\\BOOT\\BOOTX64.EFI"},
    {"MediaProtocol", PathBuilder().Node(0x04, 0x05, GuidBytes(kGuid)).Bytes(), false, true,
     std::string("Media(") + kGuidText + ")"},
    {"Fv", PathBuilder().Node(0x04, 0x07, GuidBytes(kGuid)).Bytes(), false, true, std::string("Fv(") + kGuidText + ")"},
    {"FvFile", PathBuilder().Node(0x04, 0x06, GuidBytes(kGuid)).Bytes(), false, true,
     std::string("FvFile(") + kGuidText + ")"},
    {"Offset", PathBuilder().Node(0x04, 0x08, Cat({Le(0, 4), Le(0x100, 8), Le(0x1FF, 8)})).Bytes(), false, true,
     "Offset(0x100,0x1FF)"},
    {"Bbs", PathBuilder().Node(0x05, 0x01, Cat({Le(2, 2), Le(0, 2), Ascii("Disk")})).Bytes(), false, true,
     "BBS(HD,Disk,0x0)"},
    {"UnknownSubtype", PathBuilder().Node(0x01, 0x09, {0xAA, 0xBB}).Bytes(), false, true, "HardwarePath(9,AABB)"},
    {"UnknownType", PathBuilder().Node(0x33, 0x01, {}).Bytes(), false, true, "Path(51,1)"},
    {"NodeTooShortForItsKind", PathBuilder().Node(0x01, 0x01, {0x02}).Bytes(), false, true, "HardwarePath(1,02)"},
    {"HdTooShort", PathBuilder().Node(0x04, 0x01, Le(1, 4)).Bytes(), false, true, "MediaPath(1,01000000)"},
    {"EmptyPath", {}, false, true, ""},
    {"UsbBootPath",
     Cat({PciRootNode().Bytes(), Pci(0x14, 0x0), PathBuilder().Node(0x03, 0x05, {0x01, 0x00}).Bytes(), HdGpt(),
          FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}),
     false, true,
     std::string("PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)/HD(1,GPT,") + kGuidText +
         ",0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI"},
    {"TwoInstances", PciRootNode().Raw(Pci(0x2, 0x0)).EndInstance().Raw(PciRootNode(1).Bytes()).Raw(Pci(0x3, 0x1)).Bytes(),
     false, true, "PciRoot(0x0)/Pci(0x2,0x0),PciRoot(0x1)/Pci(0x3,0x1)"},
};

class DevicePathTextTest : public FakeFirmware, public testing::WithParamInterface<TextCase> {};

TEST_P(DevicePathTextTest, ConvertsToUefiText) {
  const TextCase &c = GetParam();
  // EmptyPath is a lone end node after this, and must give empty text, not null.
  std::vector<uint8_t> bytes = PathBuilder().Raw(c.path).End();
  // Exact-size heap copy: ASan reports any read past the path.
  std::unique_ptr<uint8_t[]> heap(new uint8_t[bytes.size()]);
  std::memcpy(heap.get(), bytes.data(), bytes.size());
  CHAR16 *text = ConvertDevicePathToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(heap.get()),
                                         c.displayOnly ? TRUE : FALSE, c.shortcuts ? TRUE : FALSE);
  // Stops here on null, since the lines below read the text. The comparison uses EXPECT so that a
  // mismatch still reaches FreePool.
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(Narrow(ToU16(text)), c.expected);
  FreePool(text);
}

// The case name becomes the test's suffix, so GoogleTest needs it unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kit, DevicePathTextTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TextCase> &info) { return info.param.name; });

class DeviceNodeTextTest : public FakeFirmware {};

TEST_F(DeviceNodeTextTest, ConvertsOneNode) {
  // The second node is there to be ignored: a converter that walked on would add /Pci(0x0,0x0).
  std::vector<uint8_t> bytes = PathBuilder().Raw(Pci(0x1C, 0x4)).Raw(Pci(0x0, 0x0)).End();
  CHAR16 *text = ConvertDeviceNodeToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data()), FALSE, TRUE);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(Narrow(ToU16(text)), "Pci(0x1C,0x4)");
  FreePool(text);
}

TEST_F(DeviceNodeTextTest, LongTextGrowsItsBuffer) {
  // A vendor node with 1000 data bytes prints 2000 hex digits.
  std::vector<uint8_t> data = GuidBytes(kGuid);
  // resize keeps the 16 GUID bytes and fills only the new ones. The text comes to 6 + 36 + 1 +
  // 2000 + 1 = 2044 characters.
  data.resize(data.size() + 1000, 0x5A);
  std::vector<uint8_t> bytes = PathBuilder().Node(0x01, 0x04, data).End();
  CHAR16 *text = ConvertDevicePathToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data()), FALSE, TRUE);
  ASSERT_NE(text, nullptr);
  // Comparing the whole string catches digits lost or repeated where the buffer grows, which a
  // length check could miss.
  EXPECT_EQ(Narrow(ToU16(text)), std::string("VenHw(") + kGuidText + "," + [] {
              std::string s;
              for (int i = 0; i < 1000; ++i) s += "5A";
              return s;
            }() + ")");
  FreePool(text);
}

}  // namespace

// The fixed-field node kinds and their text forms. A kind may have several rows: the first row
// that matches a node prints it (so the named forms come before the general one of their subtype).
#include "kit/DevicePathForms.h"

KIT_NAMESPACE_BEGIN

namespace dptext {

namespace {

// A GUID as its 16 stored bytes, so that the table is constant data.
#define GUID_BYTES(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                          \
  {(UINT8)(a), (UINT8)((a) >> 8), (UINT8)((a) >> 16), (UINT8)((a) >> 24), (UINT8)(b), (UINT8)((b) >> 8), \
   (UINT8)(c), (UINT8)((c) >> 8), d0, d1, d2, d3, d4, d5, d6, d7}

// GUID_BYTES stores the first three fields low byte first and the last eight bytes as given, so
// this one starts 53 47 C1 E0, then BE F9. That is the layout of an EFI_GUID in little-endian
// memory, so it can be matched against raw node bytes.
constexpr UINT8 kPcAnsi[] = GUID_BYTES(0xE0C14753, 0xF9BE, 0x11D2, 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);
constexpr UINT8 kVt100[] = GUID_BYTES(0xDFA66065, 0xB419, 0x11D3, 0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);
constexpr UINT8 kVt100Plus[] = GUID_BYTES(0x7BAEC70B, 0x57E0, 0x4C76, 0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43);
constexpr UINT8 kUtf8[] = GUID_BYTES(0xAD15A0D6, 0x8BEC, 0x4ACF, 0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88);
constexpr UINT8 kDebugPort[] = GUID_BYTES(0xEBA4E8D2, 0x3858, 0x41EC, 0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0);
constexpr UINT8 kUartFlowControl[] =
    GUID_BYTES(0x37499A9D, 0x542F, 0x4C89, 0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4);
// These four are matched against TypeGuid by the RAM_DISK rows; a TypeGuid outside this set is
// left to the general RamDisk row, which prints the GUID itself.
constexpr UINT8 kVirtualDisk[] = GUID_BYTES(0x77AB535A, 0x45FC, 0x624B, 0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E);
constexpr UINT8 kVirtualCd[] = GUID_BYTES(0x3D5ABD30, 0x4175, 0x87CE, 0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB);
constexpr UINT8 kPersistentVirtualDisk[] =
    GUID_BYTES(0x5CEA02C9, 0x4D07, 0x69D3, 0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9);
constexpr UINT8 kPersistentVirtualCd[] =
    GUID_BYTES(0x08018188, 0x42CD, 0xBB48, 0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D);

// ACPI HIDs with a name of their own (compressed EISA PNPxxxx, stored little-endian).
#define PNP_BYTES(id) {0xD0, 0x41, (UINT8)(id), (UINT8)((id) >> 8)}
// PNP_BYTES(0x0A03) gives D0 41 03 0A: the vendor prefix in the low half of the 32-bit HID and the
// product number in the high half, so the field reads as 0x0A0341D0.
constexpr UINT8 kPciRoot[] = PNP_BYTES(0x0A03);
constexpr UINT8 kPcieRoot[] = PNP_BYTES(0x0A08);
constexpr UINT8 kFloppy[] = PNP_BYTES(0x0604);
constexpr UINT8 kKeyboard[] = PNP_BYTES(0x0301);
constexpr UINT8 kSerial[] = PNP_BYTES(0x0501);
constexpr UINT8 kParallelPort[] = PNP_BYTES(0x0401);

// USB classes (and the application-specific subclasses) with a name of their own.
constexpr UINT8 kUsbAudio[] = {0x01};
// A one-byte array constrains only DeviceClass, since FIXED takes the match length from the array
// size; subclass and protocol may hold anything and are printed as fields.
constexpr UINT8 kUsbCdcControl[] = {0x02};
constexpr UINT8 kUsbHid[] = {0x03};
constexpr UINT8 kUsbImage[] = {0x06};
constexpr UINT8 kUsbPrinter[] = {0x07};
constexpr UINT8 kUsbMassStorage[] = {0x08};
constexpr UINT8 kUsbHub[] = {0x09};
constexpr UINT8 kUsbCdcData[] = {0x0A};
constexpr UINT8 kUsbSmartCard[] = {0x0B};
constexpr UINT8 kUsbVideo[] = {0x0E};
constexpr UINT8 kUsbDiagnostic[] = {0xDC};
constexpr UINT8 kUsbWireless[] = {0xE0};
// Two bytes match DeviceClass and the DeviceSubClass byte right after it. Class 0xFE with another
// subclass, say 0x05, fits none of these three and is left to the UsbClass row.
constexpr UINT8 kUsbFirmwareUpdate[] = {0xFE, 0x01};
constexpr UINT8 kUsbIrdaBridge[] = {0xFE, 0x02};
constexpr UINT8 kUsbTestAndMeasurement[] = {0xFE, 0x03};

// Name arrays are indexed by the stored field value, so their order is data: PrimarySecondary 0
// reads Primary and 1 reads Secondary.
const CHAR8 *const kAtaControllers[] = {"Primary", "Secondary"};
// The count is written by hand and must equal the array length: a larger one would let a lookup
// read past the array, a smaller one would hide the last names.
const NAME_LIST kAtaControllerNames = {kAtaControllers, 2};
const CHAR8 *const kAtaDrives[] = {"Master", "Slave"};
const NAME_LIST kAtaDriveNames = {kAtaDrives, 2};
const CHAR8 *const kParity[] = {"D", "N", "E", "O", "M", "S"};
const NAME_LIST kParityNames = {kParity, 6};
// The text is not the stored number here: value 1 prints 1, value 2 prints 1.5 and value 3 prints
// 2, so the text has to be looked up as a name before it is read as a number.
const CHAR8 *const kStopBits[] = {"D", "1", "1.5", "2"};
const NAME_LIST kStopBitNames = {kStopBits, 4};
const CHAR8 *const kFlowControl[] = {"None", "Hardware", "XonXoff"};
const NAME_LIST kFlowControlNames = {kFlowControl, 3};

// Offsets and sizes are narrowed to UINT8 because FORM and FIELD store them so. The explicit cast
// lets a value that does not fit wrap without a diagnostic, 256 becoming 0, so keep both at 255 or
// less.
#define OFF(Record, Field) (UINT8) __builtin_offsetof(Record, Field)
#define SIZE(Record, Field) (UINT8) sizeof(((Record *)nullptr)->Field)
#define F(Record, Field, Kind) {OFF(Record, Field), SIZE(Record, Field), Kind, 0, nullptr}
#define F_FULL(Record, Field, Kind) {OFF(Record, Field), SIZE(Record, Field), Kind, FIELD_FULL_ONLY, nullptr}
#define F_NAMED(Record, Field, List, Flags) {OFF(Record, Field), SIZE(Record, Field), FIELD_NAMED, Flags, &List}
// Stands for three initialisers in a row: FixedOffset, FixedSize and Fixed. Rows are positional,
// so this and FIXED must each yield exactly three values, or the later members shift. A FixedSize
// of 0 asks for no particular bytes in the node.
#define NO_FIXED 0, 0, nullptr
// Bytes must be a real array: given a pointer, sizeof would yield the pointer's size and the wrong
// number of bytes would be matched.
#define FIXED(Record, Field, Bytes) OFF(Record, Field), (UINT8)sizeof(Bytes), Bytes

// The name implies the HID, so only the UID is a field: HID bytes D0 41 03 0A with UID 0 become
// PciRoot(0x0). When shortcuts are not allowed, the general Acpi row prints both.
#define ACPI_SHORTCUT(Name, Bytes)                                                                       \
  {ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH), FORM_SHORTCUT, Name,                        \
   FIXED(ACPI_HID_DEVICE_PATH, HID, Bytes), {F(ACPI_HID_DEVICE_PATH, UID, FIELD_HEX)}}
// The class is carried by the name and left out of the fields; the remaining four keep the order
// they have in the general UsbClass row.
#define USB_CLASS_SHORTCUT(Name, Bytes)                                                                   \
  {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH), FORM_SHORTCUT, Name,         \
   FIXED(USB_CLASS_DEVICE_PATH, DeviceClass, Bytes),                                                    \
   {F(USB_CLASS_DEVICE_PATH, VendorId, FIELD_HEX), F(USB_CLASS_DEVICE_PATH, ProductId, FIELD_HEX),      \
    F(USB_CLASS_DEVICE_PATH, DeviceSubClass, FIELD_HEX), F(USB_CLASS_DEVICE_PATH, DeviceProtocol, FIELD_HEX)}}
// The application-specific subclass is in the name, so it is not printed again.
#define USB_SUBCLASS_SHORTCUT(Name, Bytes)                                                                \
  {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH), FORM_SHORTCUT, Name,         \
   FIXED(USB_CLASS_DEVICE_PATH, DeviceClass, Bytes),                                                    \
   {F(USB_CLASS_DEVICE_PATH, VendorId, FIELD_HEX), F(USB_CLASS_DEVICE_PATH, ProductId, FIELD_HEX),      \
    F(USB_CLASS_DEVICE_PATH, DeviceProtocol, FIELD_HEX)}}
// These nodes are a bare vendor header, so the name alone describes them. The exact length
// matters: data after the GUID would be lost in a text without fields, so a longer node must not
// match. The empty braces zero the fields, which makes them all FIELD_NONE.
#define TERMINAL(Name, Bytes)                                                                             \
  {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), FORM_EXACT_LENGTH | FORM_SHORTCUT, Name, \
   FIXED(VENDOR_DEVICE_PATH, Guid, Bytes), {}}
// There is no shortcut flag, so these names are used even when shortcuts are turned off. The name
// implies TypeGuid, which only the general RamDisk row adds as a fourth argument.
#define RAM_DISK(Name, Bytes)                                                                             \
  {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof(MEDIA_RAM_DISK_DEVICE_PATH), 0, Name,                   \
   FIXED(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid, Bytes),                                                  \
   {F(MEDIA_RAM_DISK_DEVICE_PATH, StartingAddr, FIELD_HEX), F(MEDIA_RAM_DISK_DEVICE_PATH, EndingAddr, FIELD_HEX), \
    F(MEDIA_RAM_DISK_DEVICE_PATH, Instance, FIELD_HEX)}}

}  // namespace

// Order matters only among rows of one type and subtype: a NO_FIXED row placed first would hide
// the named rows after it. Unused entries of Fields are zero, that is FIELD_NONE. Infiniband and
// UsbClass fill all five, so a sixth field needs a larger FORM_MAX_FIELDS. Vendor messaging nodes
// have no general row, so an unknown GUID matches nothing here. RestService can point to lists
// defined further down because the header declares them.
const FORM kForms[] = {
    // Hardware
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), 0, "Pci", NO_FIXED,
     {F(PCI_DEVICE_PATH, Device, FIELD_HEX), F(PCI_DEVICE_PATH, Function, FIELD_HEX)}},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, sizeof(PCCARD_DEVICE_PATH), 0, "PcCard", NO_FIXED,
     {F(PCCARD_DEVICE_PATH, FunctionNumber, FIELD_HEX)}},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH), 0, "MemoryMapped", NO_FIXED,
     {F(MEMMAP_DEVICE_PATH, MemoryType, FIELD_HEX), F(MEMMAP_DEVICE_PATH, StartingAddress, FIELD_HEX),
      F(MEMMAP_DEVICE_PATH, EndingAddress, FIELD_HEX)}},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH), 0, "Ctrl", NO_FIXED,
     {F(CONTROLLER_DEVICE_PATH, ControllerNumber, FIELD_HEX)}},
    {HARDWARE_DEVICE_PATH, HW_BMC_DP, sizeof(BMC_DEVICE_PATH), 0, "BMC", NO_FIXED,
     {F(BMC_DEVICE_PATH, InterfaceType, FIELD_HEX), F(BMC_DEVICE_PATH, BaseAddress, FIELD_HEX)}},
    // ACPI
    ACPI_SHORTCUT("PciRoot", kPciRoot),
    ACPI_SHORTCUT("PcieRoot", kPcieRoot),
    ACPI_SHORTCUT("Floppy", kFloppy),
    ACPI_SHORTCUT("Keyboard", kKeyboard),
    ACPI_SHORTCUT("Serial", kSerial),
    ACPI_SHORTCUT("ParallelPort", kParallelPort),
    {ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH), 0, "Acpi", NO_FIXED,
     {F(ACPI_HID_DEVICE_PATH, HID, FIELD_EISA), F(ACPI_HID_DEVICE_PATH, UID, FIELD_HEX)}},
    {ACPI_DEVICE_PATH, ACPI_NVDIMM_DP, sizeof(NVDIMM_DEVICE_PATH), 0, "NVDIMM", NO_FIXED,
     {F(NVDIMM_DEVICE_PATH, NFITDeviceHandle, FIELD_HEX)}},
    // Messaging
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, sizeof(ATAPI_DEVICE_PATH), 0, "Ata", NO_FIXED,
     {F_NAMED(ATAPI_DEVICE_PATH, PrimarySecondary, kAtaControllerNames, FIELD_FULL_ONLY),
      F_NAMED(ATAPI_DEVICE_PATH, SlaveMaster, kAtaDriveNames, FIELD_FULL_ONLY), F(ATAPI_DEVICE_PATH, Lun, FIELD_HEX)}},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof(SCSI_DEVICE_PATH), 0, "Scsi", NO_FIXED,
     {F(SCSI_DEVICE_PATH, Pun, FIELD_HEX), F(SCSI_DEVICE_PATH, Lun, FIELD_HEX)}},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, sizeof(FIBRECHANNEL_DEVICE_PATH), 0, "Fibre", NO_FIXED,
     {F(FIBRECHANNEL_DEVICE_PATH, WWN, FIELD_HEX), F(FIBRECHANNEL_DEVICE_PATH, Lun, FIELD_HEX)}},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, sizeof(F1394_DEVICE_PATH), 0, "I1394", NO_FIXED,
     {F(F1394_DEVICE_PATH, Guid, FIELD_HEX)}},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH), 0, "USB", NO_FIXED,
     {F(USB_DEVICE_PATH, ParentPortNumber, FIELD_HEX), F(USB_DEVICE_PATH, InterfaceNumber, FIELD_HEX)}},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, sizeof(I2O_DEVICE_PATH), 0, "I2O", NO_FIXED,
     {F(I2O_DEVICE_PATH, Tid, FIELD_HEX)}},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, sizeof(INFINIBAND_DEVICE_PATH), 0, "Infiniband", NO_FIXED,
     {F(INFINIBAND_DEVICE_PATH, ResourceFlags, FIELD_HEX), F(INFINIBAND_DEVICE_PATH, PortGid, FIELD_GUID),
      F(INFINIBAND_DEVICE_PATH, ServiceId, FIELD_HEX), F(INFINIBAND_DEVICE_PATH, TargetPortId, FIELD_HEX),
      F(INFINIBAND_DEVICE_PATH, DeviceId, FIELD_HEX)}},
    TERMINAL("VenPcAnsi", kPcAnsi),
    TERMINAL("VenVt100", kVt100),
    TERMINAL("VenVt100Plus", kVt100Plus),
    TERMINAL("VenUtf8", kUtf8),
    TERMINAL("DebugPort", kDebugPort),
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(UART_FLOW_CONTROL_DEVICE_PATH), FORM_EXACT_LENGTH, "UartFlowCtrl",
     FIXED(UART_FLOW_CONTROL_DEVICE_PATH, Guid, kUartFlowControl),
     {F_NAMED(UART_FLOW_CONTROL_DEVICE_PATH, FlowControlMap, kFlowControlNames, 0)}},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof(UART_DEVICE_PATH), 0, "Uart", NO_FIXED,
     {F(UART_DEVICE_PATH, BaudRate, FIELD_DEC), F(UART_DEVICE_PATH, DataBits, FIELD_DEC),
      F_NAMED(UART_DEVICE_PATH, Parity, kParityNames, 0), F_NAMED(UART_DEVICE_PATH, StopBits, kStopBitNames, 0)}},
    USB_CLASS_SHORTCUT("UsbAudio", kUsbAudio),
    USB_CLASS_SHORTCUT("UsbCDCControl", kUsbCdcControl),
    USB_CLASS_SHORTCUT("UsbHID", kUsbHid),
    USB_CLASS_SHORTCUT("UsbImage", kUsbImage),
    USB_CLASS_SHORTCUT("UsbPrinter", kUsbPrinter),
    USB_CLASS_SHORTCUT("UsbMassStorage", kUsbMassStorage),
    USB_CLASS_SHORTCUT("UsbHub", kUsbHub),
    USB_CLASS_SHORTCUT("UsbCDCData", kUsbCdcData),
    USB_CLASS_SHORTCUT("UsbSmartCard", kUsbSmartCard),
    USB_CLASS_SHORTCUT("UsbVideo", kUsbVideo),
    USB_CLASS_SHORTCUT("UsbDiagnostic", kUsbDiagnostic),
    USB_CLASS_SHORTCUT("UsbWireless", kUsbWireless),
    USB_SUBCLASS_SHORTCUT("UsbDeviceFirmwareUpdate", kUsbFirmwareUpdate),
    USB_SUBCLASS_SHORTCUT("UsbIrdaBridge", kUsbIrdaBridge),
    USB_SUBCLASS_SHORTCUT("UsbTestAndMeasurement", kUsbTestAndMeasurement),
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH), 0, "UsbClass", NO_FIXED,
     {F(USB_CLASS_DEVICE_PATH, VendorId, FIELD_HEX), F(USB_CLASS_DEVICE_PATH, ProductId, FIELD_HEX),
      F(USB_CLASS_DEVICE_PATH, DeviceClass, FIELD_HEX), F(USB_CLASS_DEVICE_PATH, DeviceSubClass, FIELD_HEX),
      F(USB_CLASS_DEVICE_PATH, DeviceProtocol, FIELD_HEX)}},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, sizeof(SD_DEVICE_PATH), 0, "Unit", NO_FIXED,
     {F(SD_DEVICE_PATH, SlotNumber, FIELD_HEX)}},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH), 0, "Sata", NO_FIXED,
     {F(SATA_DEVICE_PATH, HBAPortNumber, FIELD_HEX), F(SATA_DEVICE_PATH, PortMultiplierPortNumber, FIELD_HEX),
      F(SATA_DEVICE_PATH, Lun, FIELD_HEX)}},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH), 0, "Vlan", NO_FIXED,
     {F(VLAN_DEVICE_PATH, VlanId, FIELD_DEC)}},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, sizeof(FIBRECHANNELEX_DEVICE_PATH), 0, "FibreEx", NO_FIXED,
     {F(FIBRECHANNELEX_DEVICE_PATH, WWN, FIELD_BYTES_HEX), F(FIBRECHANNELEX_DEVICE_PATH, Lun, FIELD_BYTES_HEX)}},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH), 0, "NVMe", NO_FIXED,
     {F(NVME_NAMESPACE_DEVICE_PATH, NamespaceId, FIELD_HEX), F(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid, FIELD_DASHED)}},
    {MESSAGING_DEVICE_PATH, MSG_UFS_DP, sizeof(UFS_DEVICE_PATH), 0, "UFS", NO_FIXED,
     {F(UFS_DEVICE_PATH, Pun, FIELD_HEX), F(UFS_DEVICE_PATH, Lun, FIELD_HEX)}},
    {MESSAGING_DEVICE_PATH, MSG_SD_DP, sizeof(SD_DEVICE_PATH), 0, "SD", NO_FIXED,
     {F(SD_DEVICE_PATH, SlotNumber, FIELD_DEC)}},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, sizeof(BLUETOOTH_DEVICE_PATH), 0, "Bluetooth", NO_FIXED,
     {F(BLUETOOTH_DEVICE_PATH, BD_ADDR, FIELD_HEX_BYTES)}},
    {MESSAGING_DEVICE_PATH, MSG_WIFI_DP, sizeof(WIFI_DEVICE_PATH), FORM_WHOLE_ARGUMENT, "Wi-Fi", NO_FIXED,
     {F(WIFI_DEVICE_PATH, SSId, FIELD_ASCII)}},
    {MESSAGING_DEVICE_PATH, MSG_EMMC_DP, sizeof(SD_DEVICE_PATH), 0, "eMMC", NO_FIXED,
     {F(SD_DEVICE_PATH, SlotNumber, FIELD_DEC)}},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, sizeof(BLUETOOTH_LE_DEVICE_PATH), 0, "BluetoothLE", NO_FIXED,
     {F(BLUETOOTH_LE_DEVICE_PATH, Address, FIELD_HEX_BYTES), F(BLUETOOTH_LE_DEVICE_PATH, Type, FIELD_HEX)}},
    {MESSAGING_DEVICE_PATH, MSG_NVDIMM_NAMESPACE_DP, sizeof(NVDIMM_NAMESPACE_DEVICE_PATH), 0, "NVDIMM", NO_FIXED,
     {F(NVDIMM_NAMESPACE_DEVICE_PATH, Uuid, FIELD_GUID)}},
    {MESSAGING_DEVICE_PATH, MSG_REST_SERVICE_DP, sizeof(REST_SERVICE_DEVICE_PATH), FORM_EXACT_LENGTH, "RestService",
     NO_FIXED,
     {F_NAMED(REST_SERVICE_DEVICE_PATH, RESTService, kRestServices, 0),
      F_NAMED(REST_SERVICE_DEVICE_PATH, AccessMode, kRestAccessModes, 0)}},
    // Media
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH), 0, "CDROM", NO_FIXED,
     {F(CDROM_DEVICE_PATH, BootEntry, FIELD_HEX), F_FULL(CDROM_DEVICE_PATH, PartitionStart, FIELD_HEX),
      F_FULL(CDROM_DEVICE_PATH, PartitionSize, FIELD_HEX)}},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, sizeof(MEDIA_PROTOCOL_DEVICE_PATH), 0, "Media", NO_FIXED,
     {F(MEDIA_PROTOCOL_DEVICE_PATH, Protocol, FIELD_GUID)}},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), 0, "FvFile", NO_FIXED,
     {F(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName, FIELD_GUID)}},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH), 0, "Fv", NO_FIXED,
     {F(MEDIA_FW_VOL_DEVICE_PATH, FvName, FIELD_GUID)}},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH), 0, "Offset",
     NO_FIXED,
     {F(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, StartingOffset, FIELD_HEX),
      F(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, EndingOffset, FIELD_HEX)}},
    RAM_DISK("VirtualDisk", kVirtualDisk),
    RAM_DISK("VirtualCD", kVirtualCd),
    RAM_DISK("PersistentVirtualDisk", kPersistentVirtualDisk),
    RAM_DISK("PersistentVirtualCD", kPersistentVirtualCd),
    {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof(MEDIA_RAM_DISK_DEVICE_PATH), 0, "RamDisk", NO_FIXED,
     {F(MEDIA_RAM_DISK_DEVICE_PATH, StartingAddr, FIELD_HEX), F(MEDIA_RAM_DISK_DEVICE_PATH, EndingAddr, FIELD_HEX),
      F(MEDIA_RAM_DISK_DEVICE_PATH, Instance, FIELD_HEX), F(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid, FIELD_GUID)}},
};
// Counted here because the header declares kForms without a bound, so sizeof works only where the
// initialiser is visible. A new row is counted without further edits.
const UINTN kFormCount = sizeof(kForms) / sizeof(kForms[0]);

namespace {
// Value 0 has no name, hence the null in the first slot. It keeps the index equal to the stored
// value, so 1 is Floppy and 6 is Network. Code that walks the list must skip null entries before
// comparing or printing.
const CHAR8 *const kBbsTypeNames[] = {nullptr, "Floppy", "HD", "CDROM", "PCMCIA", "USB", "Network"};
const CHAR8 *const kRestServiceNames[] = {nullptr, "RedFish", "OData"};
const CHAR8 *const kRestAccessModeNames[] = {nullptr, "In-Band", "Out-of-Band"};
}  // namespace
// The three lists stand outside the unnamed namespace because the header declares them extern for
// shared use. Each count includes the null slot, so 7 covers the values 0 to 6.
const NAME_LIST kBbsTypes = {kBbsTypeNames, 7};
const NAME_LIST kRestServices = {kRestServiceNames, 3};
const NAME_LIST kRestAccessModes = {kRestAccessModeNames, 3};

// Builds the value from the last byte down: 34 12 with Size 2 gives 0x12, then 0x1234. Single-byte
// reads mean the field need not be aligned. Size 0 gives 0; above 8, the highest bytes would be
// shifted out.
UINT64 ReadLe(const UINT8 *Bytes, UINTN Size) {
  UINT64 Value = 0;
  for (UINTN i = Size; i > 0; --i) {
    Value = (Value << 8) | Bytes[i - 1];
  }
  return Value;
}

// Reverses ReadLe: 0x1234 with Size 4 is stored as 34 12 00 00. Bits that do not fit are dropped
// without notice, so 0x1FF in one byte becomes FF, and a caller that must refuse large values
// checks the range first. Size must not exceed 8, because a ninth step would shift by 64, which is
// undefined.
VOID WriteLe(UINT8 *Bytes, UINTN Size, UINT64 Value) {
  for (UINTN i = 0; i < Size; ++i) {
    Bytes[i] = (UINT8)(Value >> (8 * i));
  }
}

// Every branch returns a string literal, so the result is never null and must not be freed. The
// default also covers the end-node type.
const CHAR8 *GenericName(UINT8 Type) {
  switch (Type) {
    case HARDWARE_DEVICE_PATH:
      return "HardwarePath";
    case ACPI_DEVICE_PATH:
      return "AcpiPath";
    case MESSAGING_DEVICE_PATH:
      return "Msg";
    case MEDIA_DEVICE_PATH:
      return "MediaPath";
    case BBS_DEVICE_PATH:
      return "BbsPath";
    default:
      return "Path";
  }
}

}  // namespace dptext

KIT_NAMESPACE_END

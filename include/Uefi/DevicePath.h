// Device path protocol and the node layouts this system reads or builds.
#pragma once
#include "Uefi/BaseTypes.h"

// Defines the packed byte layouts of device path nodes, with the type and subtype numbers that
// tell them apart. A path is a run of nodes laid end to end: a reader looks at the common 4-byte
// header, uses Type and SubType to choose a structure, and adds the node's length to reach the
// next one, until the end node. Nodes can start at any address, so the structures are packed and
// have no alignment needs. Several carry a tail of variable length after the declared fields, so
// sizeof gives the fixed part and the header gives the real extent.
#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x09576E91, 0x6D3F, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B)

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Little-endian byte count of the whole node, header included, so 24 is stored as 18 00 in hex.
  // Kept as two bytes because nodes may be unaligned. A value below 4 cannot be valid, and a walk
  // that accepted 0 would never advance.
  UINT8 Length[2];
} PACKED;
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

// Node types.
#define HARDWARE_DEVICE_PATH 0x01
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
#define END_DEVICE_PATH_TYPE 0x7F

// End subtypes.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
// Ends one instance of a multi-instance path, with another following; a walk over the whole path
// must continue past it and stop at subtype 0xFF.
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

// Hardware subtypes.
#define HW_PCI_DP 0x01
#define HW_PCCARD_DP 0x02
#define HW_MEMMAP_DP 0x03
#define HW_VENDOR_DP 0x04
#define HW_CONTROLLER_DP 0x05
#define HW_BMC_DP 0x06

// ACPI subtypes.
#define ACPI_DP 0x01
#define ACPI_EXTENDED_DP 0x02
#define ACPI_ADR_DP 0x03

// Messaging subtypes.
#define MSG_ATAPI_DP 0x01
#define MSG_SCSI_DP 0x02
#define MSG_USB_DP 0x05
#define MSG_USB_CLASS_DP 0x0F
#define MSG_USB_WWID_DP 0x10
#define MSG_DEVICE_LOGICAL_UNIT_DP 0x11
#define MSG_SATA_DP 0x12
#define MSG_MAC_ADDR_DP 0x0B
#define MSG_IPv4_DP 0x0C
#define MSG_IPv6_DP 0x0D
#define MSG_VENDOR_DP 0x0A
#define MSG_NVME_NAMESPACE_DP 0x17
#define MSG_URI_DP 0x18

// Media subtypes.
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PROTOCOL_DP 0x05
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define MEDIA_RELATIVE_OFFSET_RANGE_DP 0x08
#define MEDIA_RAM_DISK_DP 0x09

struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Function is stored before Device, the reverse of the usual written order: device 0x1F,
  // function 3 is stored as 03 1F.
  UINT8 Function;
  UINT8 Device;
} PACKED;
static_assert(sizeof(PCI_DEVICE_PATH) == 6);

struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
} PACKED;
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);

// Hardware, messaging and media vendor nodes share this layout.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
} PACKED;
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
} PACKED;
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8);

struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Compressed EISA id, in the form EISA_PNP_ID builds: the product number is in the upper 16 bits
  // and the vendor letters in the lower 16.
  UINT32 HID;
  UINT32 UID;
} PACKED;
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);

struct ACPI_EXTENDED_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
  // The three strings start at byte 16, right after this field. Each one has to be skipped by its
  // terminator to find the next, and an empty string still takes its NUL byte.
  UINT32 CID;
  // Followed by three NUL-terminated ASCII strings: HIDSTR, UIDSTR, CIDSTR.
} PACKED;
static_assert(sizeof(ACPI_EXTENDED_HID_DEVICE_PATH) == 16);

struct ACPI_ADR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ADR;
} PACKED;
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8);

// Compressed EISA id: "PNPxxxx" as the ACPI HID of a root bridge is EISA_PNP_ID(0x0A03).
#define PNP_EISA_ID_CONST 0x41d0
// For 0x0A03 this gives 0x0A0341D0. The low half packs the letters P, N, P as 5-bit values: 16 <<
// 10 | 14 << 5 | 16 is 0x41D0.
#define EISA_PNP_ID(id) ((UINT32)(((id) << 16) | PNP_EISA_ID_CONST))
// Returns 0x0A03 for 0x0A0341D0. The vendor half is dropped, so compare the low 16 bits with
// PNP_EISA_ID_CONST first if the vendor matters.
#define EISA_ID_TO_NUM(id) ((id) >> 16)

struct ATAPI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  UINT8 SlaveMaster;
  UINT16 Lun;
} PACKED;
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8);

struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
} PACKED;
static_assert(sizeof(SCSI_DEVICE_PATH) == 8);

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
} PACKED;
static_assert(sizeof(USB_DEVICE_PATH) == 6);

struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
} PACKED;
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11);

struct USB_WWID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  // The serial number's length comes from the header alone: (Length - 10) / 2 characters, so a
  // node of length 26 holds 8. Code that wants a C string must add the terminator itself.
  UINT16 ProductId;
  // Followed by the serial number in UCS-2, not NUL-terminated.
} PACKED;
static_assert(sizeof(USB_WWID_DEVICE_PATH) == 10);

struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
} PACKED;
static_assert(sizeof(SATA_DEVICE_PATH) == 10);

struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The full 32 bytes are present whatever the address length; an Ethernet address fills the first
  // 6.
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
} PACKED;
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);

struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  // Starts at byte 19, exactly where the shorter form of this node ends. Check that Length is at
  // least 27 before reading the gateway or the mask.
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
} PACKED;
static_assert(sizeof(IPv4_DEVICE_PATH) == 27);

struct IPv6_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv6_ADDRESS LocalIpAddress;
  EFI_IPv6_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  // Byte 42 has two meanings: the address origin in this 60-byte form and a static flag in the
  // 43-byte form, so Length must be checked before it is interpreted.
  UINT8 IpAddressOrigin;
  UINT8 PrefixLength;
  EFI_IPv6_ADDRESS GatewayIpAddress;
} PACKED;
static_assert(sizeof(IPv6_DEVICE_PATH) == 60);

struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;
} PACKED;
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16);

// Partition format and signature type of the hard drive media node.
#define MBR_TYPE_PCAT 0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02
#define NO_DISK_SIGNATURE 0x00
#define SIGNATURE_TYPE_MBR 0x01
#define SIGNATURE_TYPE_GUID 0x02

struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  // Start and size count logical blocks, not bytes. The last block is start + size - 1: a start of
  // 2048 and a size of 1000 end at 3047.
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  // SignatureType decides how this is read: a GUID uses all 16 bytes, an MBR signature the first
  // 4, and with NO_DISK_SIGNATURE the contents identify nothing.
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
} PACKED;
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24);

struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
} PACKED;
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);

// The structure is just the header, so the name starts at byte 4. Its length counts two bytes per
// character and the terminator: a 4-character name gives 4 + 2 * 5 = 14.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Followed by a NUL-terminated UCS-2 path name.
} PACKED;
static_assert(sizeof(FILEPATH_DEVICE_PATH) == 4);

struct MEDIA_PROTOCOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
} PACKED;
static_assert(sizeof(MEDIA_PROTOCOL_DEVICE_PATH) == 20);

// Firmware file and firmware volume nodes (media subtypes 6 and 7).
struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
} PACKED;
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);

struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
} PACKED;
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);

struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Keeps the two 64-bit offsets at bytes 8 and 16 of the node.
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
} PACKED;
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24);

struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  // The description starts at byte 8, directly after this field.
  UINT16 StatusFlag;
  // Followed by a NUL-terminated ASCII description.
} PACKED;
static_assert(sizeof(BBS_BBS_DEVICE_PATH) == 8);

// ---- Further node layouts, each kind with its own text form ----

// More subtypes of the types above.
#define ACPI_NVDIMM_DP 0x04
#define MSG_FIBRECHANNEL_DP 0x03
#define MSG_1394_DP 0x04
#define MSG_I2O_DP 0x06
#define MSG_INFINIBAND_DP 0x09
#define MSG_UART_DP 0x0E
#define MSG_ISCSI_DP 0x13
#define MSG_VLAN_DP 0x14
#define MSG_FIBRECHANNELEX_DP 0x15
#define MSG_SASEX_DP 0x16
#define MSG_UFS_DP 0x19
#define MSG_SD_DP 0x1A
#define MSG_BLUETOOTH_DP 0x1B
#define MSG_WIFI_DP 0x1C
#define MSG_EMMC_DP 0x1D
#define MSG_BLUETOOTH_LE_DP 0x1E
#define MSG_DNS_DP 0x1F
#define MSG_NVDIMM_NAMESPACE_DP 0x20
#define MSG_REST_SERVICE_DP 0x21
#define MSG_NVME_OF_NAMESPACE_DP 0x22
#define BBS_BBS_DP 0x01

struct PCCARD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 FunctionNumber;
} PACKED;
static_assert(sizeof(PCCARD_DEVICE_PATH) == 5);

struct BMC_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 InterfaceType;
  // A byte array at offset 5, so the address has to be assembled from bytes or copied out instead
  // of being read through a UINT64 pointer.
  UINT8 BaseAddress[8];  // unaligned 64-bit address
} PACKED;
static_assert(sizeof(BMC_DEVICE_PATH) == 13);
static_assert(__builtin_offsetof(BMC_DEVICE_PATH, BaseAddress) == 5);

struct NVDIMM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NFITDeviceHandle;
} PACKED;
static_assert(sizeof(NVDIMM_DEVICE_PATH) == 8);

struct FIBRECHANNEL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 WWN;
  UINT64 Lun;
} PACKED;
static_assert(sizeof(FIBRECHANNEL_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(FIBRECHANNEL_DEVICE_PATH, WWN) == 8);

struct FIBRECHANNELEX_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  // Same offsets as the older Fibre Channel node, but the first byte here is the most significant.
  // Loading it as a UINT64 on x64 would reverse the digits, so print or compare it byte by byte.
  UINT8 WWN[8];  // both as the bytes on the wire
  UINT8 Lun[8];
} PACKED;
static_assert(sizeof(FIBRECHANNELEX_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(FIBRECHANNELEX_DEVICE_PATH, Lun) == 16);

// The leading F is there because an identifier cannot start with a digit.
struct F1394_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 Guid;
} PACKED;
static_assert(sizeof(F1394_DEVICE_PATH) == 16);
static_assert(__builtin_offsetof(F1394_DEVICE_PATH, Guid) == 8);

struct I2O_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Tid;
} PACKED;
static_assert(sizeof(I2O_DEVICE_PATH) == 8);

struct INFINIBAND_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ResourceFlags;
  UINT8 PortGid[16];
  UINT64 ServiceId;
  UINT64 TargetPortId;
  UINT64 DeviceId;
} PACKED;
static_assert(sizeof(INFINIBAND_DEVICE_PATH) == 48);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, PortGid) == 8);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, ServiceId) == 24);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, TargetPortId) == 32);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, DeviceId) == 40);

struct UART_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;
  UINT8 StopBits;
} PACKED;
static_assert(sizeof(UART_DEVICE_PATH) == 19);
static_assert(__builtin_offsetof(UART_DEVICE_PATH, BaudRate) == 8);
static_assert(__builtin_offsetof(UART_DEVICE_PATH, DataBits) == 16);

// Messaging vendor node for UART flow control.
#define DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL \
  EFI_GUID_VALUE(0x37499A9D, 0x542F, 0x4C89, 0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4)
// Shares its type and subtype with other messaging vendor nodes. Match Guid first, and check for
// 24 bytes of length, since a bare vendor node ends at 20, where FlowControlMap begins.
struct UART_FLOW_CONTROL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
  UINT32 FlowControlMap;
} PACKED;
static_assert(sizeof(UART_FLOW_CONTROL_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(UART_FLOW_CONTROL_DEVICE_PATH, FlowControlMap) == 20);

// Messaging vendor node for a SAS device.
#define EFI_SAS_DEVICE_PATH_GUID \
  EFI_GUID_VALUE(0xD487DDB4, 0x008B, 0x11D9, 0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D)
// Like the flow control node, this is recognised by its GUID and not by a subtype of its own; its
// fields follow the 20-byte vendor layout.
struct SAS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
  UINT32 Reserved;
  UINT64 SasAddress;
  UINT64 Lun;
  UINT16 DeviceTopology;
  UINT16 RelativeTargetPort;
} PACKED;
static_assert(sizeof(SAS_DEVICE_PATH) == 44);
static_assert(__builtin_offsetof(SAS_DEVICE_PATH, SasAddress) == 24);
static_assert(__builtin_offsetof(SAS_DEVICE_PATH, DeviceTopology) == 40);
static_assert(__builtin_offsetof(SAS_DEVICE_PATH, RelativeTargetPort) == 42);

// Has its own subtype, MSG_SASEX_DP, so it needs no GUID or reserved field. That puts the topology
// at byte 20 instead of 40, and the two SAS layouts cannot be read through one another.
struct SASEX_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SasAddress[8];  // both as the bytes on the wire
  UINT8 Lun[8];
  UINT16 DeviceTopology;
  UINT16 RelativeTargetPort;
} PACKED;
static_assert(sizeof(SASEX_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(SASEX_DEVICE_PATH, DeviceTopology) == 20);

struct ISCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 NetworkProtocol;
  UINT16 LoginOption;
  UINT8 Lun[8];
  // The target name starts at byte 18 and has Length - 18 characters. It must be bounded by that
  // count, as no terminator is promised.
  UINT16 TargetPortalGroupTag;
  // Followed by the target name in ASCII, to the node's end.
} PACKED;
static_assert(sizeof(ISCSI_DEVICE_PATH) == 18);
static_assert(__builtin_offsetof(ISCSI_DEVICE_PATH, Lun) == 8);
static_assert(__builtin_offsetof(ISCSI_DEVICE_PATH, TargetPortalGroupTag) == 16);

// iSCSI login options.
#define ISCSI_LOGIN_OPTION_HEADER_DIGEST_CRC32C 0x0002
// Login options are separate bits to be tested with AND: both digests with no authentication is
// 0x0002 | 0x0008 | 0x0800 = 0x080A.
#define ISCSI_LOGIN_OPTION_DATA_DIGEST_CRC32C 0x0008
#define ISCSI_LOGIN_OPTION_AUTHMETHOD_NON 0x0800
#define ISCSI_LOGIN_OPTION_CHAP_UNI 0x1000

struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
} PACKED;
static_assert(sizeof(VLAN_DEVICE_PATH) == 6);

struct UFS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // One byte each, unlike the 16-bit Pun and Lun of the SCSI node, so the two structures are not
  // interchangeable.
  UINT8 Pun;
  UINT8 Lun;
} PACKED;
static_assert(sizeof(UFS_DEVICE_PATH) == 6);

// SD and eMMC nodes.
struct SD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The two kinds share this layout and differ only in SubType: MSG_SD_DP or MSG_EMMC_DP.
  UINT8 SlotNumber;
} PACKED;
static_assert(sizeof(SD_DEVICE_PATH) == 5);

struct BLUETOOTH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 BD_ADDR[6];
} PACKED;
static_assert(sizeof(BLUETOOTH_DEVICE_PATH) == 10);

struct BLUETOOTH_LE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Address[6];
  // The Bluetooth address type at byte 10, distinct from Header.Type, which is the node type.
  UINT8 Type;
} PACKED;
static_assert(sizeof(BLUETOOTH_LE_DEVICE_PATH) == 11);
static_assert(__builtin_offsetof(BLUETOOTH_LE_DEVICE_PATH, Type) == 10);

struct WIFI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A name may fill all 32 bytes and leave no room for a NUL, so bound every read by the array
  // size.
  UINT8 SSId[32];
} PACKED;
static_assert(sizeof(WIFI_DEVICE_PATH) == 36);

struct DNS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Applies to the whole list. The number of addresses is (Length - 5) / 16, so a length of 37
  // means two servers; IPv4 entries also take 16 bytes each.
  UINT8 IsIPv6;
  // Followed by one or more 16-byte server addresses (an IPv4 address in the first 4 bytes).
} PACKED;
static_assert(sizeof(DNS_DEVICE_PATH) == 5);

struct NVDIMM_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Uuid;
} PACKED;
static_assert(sizeof(NVDIMM_NAMESPACE_DEVICE_PATH) == 20);

// REST service node; a vendor-specific service (type 0xFF) carries a vendor GUID and data after it.
#define REST_SERVICE_REDFISH 0x01
#define REST_SERVICE_ODATA 0x02
#define REST_SERVICE_VENDOR_SPECIFIC 0xFF
// For a vendor-specific service the GUID starts at byte 6, after AccessMode; check that Length
// covers another 16 bytes before reading it.
struct REST_SERVICE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 RESTService;
  UINT8 AccessMode;
} PACKED;
static_assert(sizeof(REST_SERVICE_DEVICE_PATH) == 6);

struct NVME_OF_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 NamespaceIdType;
  // Sized for the largest identifier; NamespaceIdType says how to read it. The NQN follows at byte
  // 21.
  UINT8 NamespaceId[16];
  // Followed by the NUL-terminated subsystem NQN in ASCII.
} PACKED;
static_assert(sizeof(NVME_OF_NAMESPACE_DEVICE_PATH) == 21);

struct MEDIA_RAM_DISK_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A 64-bit address split into halves, low half first: { 0, 1 } means 0x100000000. The same holds
  // for EndingAddr.
  UINT32 StartingAddr[2];
  UINT32 EndingAddr[2];
  EFI_GUID TypeGuid;
  UINT16 Instance;
} PACKED;
static_assert(sizeof(MEDIA_RAM_DISK_DEVICE_PATH) == 38);
static_assert(__builtin_offsetof(MEDIA_RAM_DISK_DEVICE_PATH, EndingAddr) == 12);
static_assert(__builtin_offsetof(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid) == 20);
static_assert(__builtin_offsetof(MEDIA_RAM_DISK_DEVICE_PATH, Instance) == 36);

// RAM disk types.
#define EFI_VIRTUAL_DISK_GUID \
  EFI_GUID_VALUE(0x77AB535A, 0x45FC, 0x624B, 0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E)
// These GUIDs go in TypeGuid of the RAM disk node and tell disk from CD and volatile from
// persistent; other values can occur, so a reader needs a fallback.
#define EFI_VIRTUAL_CD_GUID \
  EFI_GUID_VALUE(0x3D5ABD30, 0x4175, 0x87CE, 0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB)
#define EFI_PERSISTENT_VIRTUAL_DISK_GUID \
  EFI_GUID_VALUE(0x5CEA02C9, 0x4D07, 0x69D3, 0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9)
#define EFI_PERSISTENT_VIRTUAL_CD_GUID \
  EFI_GUID_VALUE(0x08018188, 0x42CD, 0xBB48, 0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D)

// The shorter IPv4 and IPv6 nodes of earlier revisions (no gateway or subnet; a static flag).
struct IPv4_SHORT_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  // The last byte of this form, at offset 18, as in the longer node. Up to here the two IPv4
  // layouts agree, so the common fields can be read through either.
  BOOLEAN StaticIpAddress;
} PACKED;
static_assert(sizeof(IPv4_SHORT_DEVICE_PATH) == 19);

struct IPv6_SHORT_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv6_ADDRESS LocalIpAddress;
  EFI_IPv6_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  // Unlike IPv4, the longer IPv6 node puts something else at this offset, so the layouts agree
  // only through Protocol, at bytes 40 and 41.
  BOOLEAN StaticIpAddress;
} PACKED;
static_assert(sizeof(IPv6_SHORT_DEVICE_PATH) == 43);
static_assert(__builtin_offsetof(IPv6_SHORT_DEVICE_PATH, Protocol) == 40);

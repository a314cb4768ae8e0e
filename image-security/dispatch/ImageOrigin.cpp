// Where an image comes from, read from its device path: the first node that has a rule decides.
#include "image-security/dispatch/Dispatch.h"
#include "Guid/ImageSecurity.h"
#include "Protocol/BlockIo.h"
#include "Protocol/BlockIo2.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/LoadFile.h"
#include "Protocol/PciIo.h"
#include "kit/DevicePath.h"
#include "kit/Memory.h"
#include "kit/Module.h"

namespace ImageSecurityDxe {

namespace {
// Path is the whole device path and Node the node inside it whose kind matched the table row; a
// classifier needs both, because most rules compare where a protocol lookup on Path stops with the
// position of Node.
typedef UINT32(EFIAPI *ORIGIN_CLASSIFIER)(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node);

struct ORIGIN_CLASSIFIER_ENTRY {
  UINT8 Type;
  UINT8 SubType;
  ORIGIN_CLASSIFIER Classifier;
};

constexpr EFI_GUID FirmwareVolume2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
constexpr EFI_GUID PciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;
constexpr EFI_GUID BlockIoGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
constexpr EFI_GUID BlockIo2Guid = EFI_BLOCK_IO2_PROTOCOL_GUID;
constexpr EFI_GUID LoadFileGuid = EFI_LOAD_FILE_PROTOCOL_GUID;
constexpr EFI_GUID PlatformLoadFileMediaGuid = PLATFORM_LOAD_FILE_MEDIA_GUID;

BOOLEAN IsNodeKind(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType;
}

// The first node, from Node on, that is not a firmware volume node.
const EFI_DEVICE_PATH_PROTOCOL *SkipFirmwareVolumeNodes(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // An end node is not a media node, so the loop stops at the latest there, provided the path is
  // terminated, which GetImageOrigin checks before any classifier runs.
  while (IsNodeKind(Node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) {
    Node = NextDevicePathNode(Node);
  }
  return Node;
}

// Accepts just a path that names one file directly inside a listed volume. The lookup moves
// Remaining past the part of the path that the volume's handle covers, and FvHandle then
// identifies that volume for the list check.
UINT32 EFIAPI ClassifyFirmwareVolumeFile(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE FvHandle = nullptr;
  if (LocateProtocolOnPath(&Remaining, &FirmwareVolume2Guid, &FvHandle) == nullptr) {
    return IMAGE_ORIGIN_UNCLASSIFIED;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Next = SkipFirmwareVolumeNodes(NextDevicePathNode(Node));
  // For volume/file/end, Remaining and Next both point at the file node and the end follows it, so
  // the list decides. For volume/volume/file/end where the handle covers only the first volume,
  // Remaining stops at the second one while Next is the file, and the result is unclassified.
  if (Remaining == Next && IsNodeKind(Next, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) &&
      IsDevicePathEnd(NextDevicePathNode(Next)) && IsInTrustedFvList(FvHandle)) {
    return IMAGE_ORIGIN_FIRMWARE_VOLUME;
  }
  return IMAGE_ORIGIN_UNCLASSIFIED;
}

UINT32 EFIAPI ClassifyPciOptionRom(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(LocateProtocolOnPath(&Remaining, &PciIoGuid, nullptr));
  if (PciIo == nullptr) {
    return IMAGE_ORIGIN_UNCLASSIFIED;
  }
  // The PCI device's own path has to end right before Node, and Node has to be the last one; a
  // device further up the path or extra nodes after Node give no origin here.
  if (Remaining != Node || !IsDevicePathEnd(NextDevicePathNode(Node))) {
    return IMAGE_ORIGIN_UNCLASSIFIED;
  }
  UINT64 Attributes = 0;
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Attributes))) {
    return IMAGE_ORIGIN_UNCLASSIFIED;
  }
  // A ROM that the device reports as embedded counts as firmware content, not as an add-in card's
  // option ROM.
  return (Attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0 ? IMAGE_ORIGIN_FIRMWARE_VOLUME : IMAGE_ORIGIN_OPTION_ROM;
}

// A memory mapped node can follow a PCI device or stand for a firmware volume, so the PCI rule is
// tried first and the volume rule runs only when it yields nothing.
UINT32 EFIAPI ClassifyMemoryMapped(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINT32 Origin = ClassifyPciOptionRom(Path, Node);
  return Origin != IMAGE_ORIGIN_UNCLASSIFIED ? Origin : ClassifyFirmwareVolumeFile(Path, Node);
}

UINT32 MediaOrigin(const EFI_BLOCK_IO_MEDIA *Media) {
  return Media->RemovableMedia ? IMAGE_ORIGIN_REMOVABLE_MEDIA : IMAGE_ORIGIN_FIXED_MEDIA;
}

// The lookup's remaining path is not compared with anything: partition and file nodes may follow
// the device that carries the block protocol. Block I/O 2 is asked only when Block I/O is not
// found.
UINT32 EFIAPI ClassifyFilePath(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *) {
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  auto *BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(LocateProtocolOnPath(&Remaining, &BlockIoGuid, nullptr));
  if (BlockIo != nullptr) {
    return MediaOrigin(BlockIo->Media);
  }
  Remaining = Path;
  auto *BlockIo2 = static_cast<EFI_BLOCK_IO2_PROTOCOL *>(LocateProtocolOnPath(&Remaining, &BlockIo2Guid, nullptr));
  if (BlockIo2 != nullptr) {
    return MediaOrigin(BlockIo2->Media);
  }
  return IMAGE_ORIGIN_UNCLASSIFIED;
}

UINT32 EFIAPI ClassifyPlatformLoadFile(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The vendor node must open the path. Its exact length is tested before the GUID is read, so a
  // shorter node is never read past its end and one with extra vendor data is refused.
  if (Node != Path || DevicePathNodeLength(Node) != sizeof(VENDOR_DEVICE_PATH) ||
      !CompareGuid(&reinterpret_cast<const VENDOR_DEVICE_PATH *>(Node)->Guid, &PlatformLoadFileMediaGuid)) {
    return IMAGE_ORIGIN_UNCLASSIFIED;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  if (LocateProtocolOnPath(&Remaining, &LoadFileGuid, nullptr) == nullptr) {
    return IMAGE_ORIGIN_UNCLASSIFIED;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Next = NextDevicePathNode(Node);
  if (Remaining != Next) {
    return IMAGE_ORIGIN_UNCLASSIFIED;
  }
  // One firmware file node may follow the vendor node, but the path must end after it.
  if (IsNodeKind(Next, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP)) {
    Next = NextDevicePathNode(Next);
  }
  return IsDevicePathEnd(Next) ? IMAGE_ORIGIN_FIRMWARE_VOLUME : IMAGE_ORIGIN_UNCLASSIFIED;
}

UINT32 EFIAPI ClassifyMacAddress(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *) {
  return IMAGE_ORIGIN_REMOVABLE_MEDIA;
}

// The type and subtype pairs are all different, so row order does not affect the result; the row
// with a null Classifier ends the search and must stay last.
constexpr ORIGIN_CLASSIFIER_ENTRY ORIGIN_CLASSIFIER_TABLE[] = {
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, ClassifyFirmwareVolumeFile},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, ClassifyMemoryMapped},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, ClassifyPciOptionRom},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, ClassifyFilePath},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, ClassifyPlatformLoadFile},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, ClassifyMacAddress},
    {0, 0, nullptr},
};

const ORIGIN_CLASSIFIER_ENTRY *FindClassifier(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  for (const ORIGIN_CLASSIFIER_ENTRY *Row = ORIGIN_CLASSIFIER_TABLE; Row->Classifier != nullptr; Row++) {
    if (IsNodeKind(Node, Row->Type, Row->SubType)) {
      return Row;
    }
  }
  return nullptr;
}
}  // namespace

// On success *DevicePath moves to the first node the found handle does not cover, and *Handle, if
// wanted, receives that handle. On failure both keep their old values.
VOID *LocateProtocolOnPath(const EFI_DEVICE_PATH_PROTOCOL **DevicePath, const EFI_GUID *Protocol,
                           EFI_HANDLE *Handle) {
  auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(*DevicePath);
  EFI_HANDLE Found = nullptr;
  // LocateDevicePath picks the handle with the protocol whose path is the longest match for the
  // start of this one. It advances the local pointer and leaves the nodes alone, hence the
  // const_cast.
  if (EFI_ERROR(gBS->LocateDevicePath(Protocol, &Remaining, &Found))) {
    return nullptr;
  }
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Found, Protocol, &Interface))) {
    return nullptr;
  }
  *DevicePath = Remaining;
  if (Handle != nullptr) {
    *Handle = Found;
  }
  return Interface;
}

UINT32 GetImageOrigin(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  // Paths come from outside; one that does not reach its end node within bounds has no origin.
  if (!IsDevicePathValid(DevicePath, 0)) {
    return IMAGE_ORIGIN_UNCLASSIFIED;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    const ORIGIN_CLASSIFIER_ENTRY *Row = FindClassifier(Node);
    if (Row != nullptr) {
      // The classifier's answer is final even when it is unclassified; later nodes are not tried.
      // With a MAC address node followed by a file path node, the result is removable media and
      // the file path rule never runs.
      return Row->Classifier(DevicePath, Node);
    }
  }
  return IMAGE_ORIGIN_UNCLASSIFIED;
}

}  // namespace ImageSecurityDxe

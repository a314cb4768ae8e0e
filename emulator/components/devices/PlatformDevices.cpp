/*
 * Creates device handles and installs UEFI protocols on them whose answers come from values given
 * by the caller. Each public Add method goes through NewDevice, which makes the record and
 * installs its device path; the methods for PCI, block and load-file devices then fill in a
 * protocol and install it on the same handle. The installed interfaces are pointers into the
 * Device records, so the records must keep their addresses and the PlatformDevices object must
 * outlive any use of the handles. The PCI functions get back to their record through the Owner
 * pointer beside the protocol.
 */
#include "emulator/components/devices/PlatformDevices.h"

#include <cstring>

#include "Protocol/BlockIo.h"
#include "Protocol/BlockIo2.h"
#include "Protocol/LoadFile.h"
#include "Protocol/PciIo.h"
#include "emulator/core/Emulator.h"

namespace emu {

namespace {
constexpr EFI_GUID kPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;
constexpr EFI_GUID kBlockIoGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
constexpr EFI_GUID kBlockIo2Guid = EFI_BLOCK_IO2_PROTOCOL_GUID;
constexpr EFI_GUID kLoadFileGuid = EFI_LOAD_FILE_PROTOCOL_GUID;
}  // namespace

// Each protocol block is followed by a pointer back to its device, so that the member functions
// find their device from This.
struct PciIoBlock {
  // Must stay the first member: the PCI functions cast This, a pointer to the protocol, straight
  // to PciIoBlock.
  EFI_PCI_IO_PROTOCOL Protocol;
  struct PlatformDevices::Device* Owner;
};

// One record per handle, holding the storage behind its installed interfaces. It is neither moved
// nor copied after creation, since Owner, the Media pointers and the installed interfaces all hold
// addresses inside it.
struct PlatformDevices::Device {
  PciIoBlock PciIo;
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO2_PROTOCOL BlockIo2;
  EFI_BLOCK_IO_MEDIA Media;
  EFI_BLOCK_IO_MEDIA Media2;  // Block I/O 2's media: a copy of Media unless made to differ
  EFI_LOAD_FILE_PROTOCOL LoadFile;
  uint64_t Attributes = 0;
  EFI_STATUS AttributesStatus = EFI_SUCCESS;
  uint8_t Bus = 0, DeviceNumber = 0, Function = 0;
  // The handle's device path interface points at this vector's buffer, so the vector must not be
  // changed once installed.
  std::vector<uint8_t> Path;
  EFI_HANDLE Handle = nullptr;
};

namespace {
// Answers only the Get operation; others return EFI_UNSUPPORTED before Result is looked at. A
// configured error status is returned without writing Result, which lets a device act as one whose
// attributes cannot be read.
EFI_STATUS EFIAPI PciAttributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                UINT64, UINT64* Result) {
  auto* device = reinterpret_cast<PciIoBlock*>(This)->Owner;
  if (Operation != EfiPciIoAttributeOperationGet) return EFI_UNSUPPORTED;
  if (Result == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(device->AttributesStatus)) return device->AttributesStatus;
  *Result = device->Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciGetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device,
                                 UINTN* Function) {
  auto* device = reinterpret_cast<PciIoBlock*>(This)->Owner;
  // All four outputs are checked before the first is written, so a refused call changes nothing.
  // The segment reported is 0 for every device.
  if (Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr) return EFI_INVALID_PARAMETER;
  *Segment = 0;
  *Bus = device->Bus;
  *Device = device->DeviceNumber;
  *Function = device->Function;
  return EFI_SUCCESS;
}

// Ignores its arguments and finds no file: the handle shows that Load File is present but supplies
// no image.
EFI_STATUS EFIAPI LoadFileNotFound(EFI_LOAD_FILE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN*, VOID*) {
  return EFI_NOT_FOUND;
}
}  // namespace

PlatformDevices::PlatformDevices(Emulator& emu) : emu_(emu) {
  RegisterGuidName(kPciIoGuid, "EFI_PCI_IO_PROTOCOL");
  RegisterGuidName(kBlockIoGuid, "EFI_BLOCK_IO_PROTOCOL");
  RegisterGuidName(kBlockIo2Guid, "EFI_BLOCK_IO2_PROTOCOL");
  RegisterGuidName(kLoadFileGuid, "EFI_LOAD_FILE_PROTOCOL");
}

// Defined here, where Device is a complete type, because destroying the unique_ptr elements needs
// its full definition.
PlatformDevices::~PlatformDevices() = default;

// Makes a record with cleared protocol blocks and installs the device path first, on a null
// Handle, which by UEFI rules asks for a new handle. Later installs pass the same Handle and so
// add to it.
PlatformDevices::Device& PlatformDevices::NewDevice(const std::vector<uint8_t>& path) {
  auto device = std::make_unique<Device>();
  std::memset(&device->PciIo, 0, sizeof(device->PciIo));
  std::memset(&device->BlockIo, 0, sizeof(device->BlockIo));
  std::memset(&device->BlockIo2, 0, sizeof(device->BlockIo2));
  std::memset(&device->Media, 0, sizeof(device->Media));
  std::memset(&device->Media2, 0, sizeof(device->Media2));
  std::memset(&device->LoadFile, 0, sizeof(device->LoadFile));
  // Has to come after the memset of PciIo, which would otherwise clear the pointer again.
  device->PciIo.Owner = device.get();
  device->Path = path;
  emu_.InstallProtocolInterface(&device->Handle, &kDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, device->Path.data());
  // The deque holds pointers, so moving the unique_ptr in leaves the Device at the address already
  // handed out.
  devices_.push_back(std::move(device));
  return *devices_.back();
}

EFI_HANDLE PlatformDevices::AddPciDevice(const std::vector<uint8_t>& path, uint64_t attributes, uint8_t bus,
                                         uint8_t device, uint8_t function, EFI_STATUS attributesStatus) {
  Device& d = NewDevice(path);
  d.Attributes = attributes;
  d.AttributesStatus = attributesStatus;
  d.Bus = bus;
  d.DeviceNumber = device;
  d.Function = function;
  d.PciIo.Protocol.Attributes = PciAttributes;
  d.PciIo.Protocol.GetLocation = PciGetLocation;
  emu_.InstallProtocolInterface(&d.Handle, &kPciIoGuid, EFI_NATIVE_INTERFACE, &d.PciIo.Protocol);
  return d.Handle;
}

// Gives both media the same removable flag, so the two block protocols agree when both are
// installed.
EFI_HANDLE PlatformDevices::AddBlockDevice(const std::vector<uint8_t>& path, bool removableMedia,
                                           BlockProtocols protocols) {
  return AddBlock(path, protocols, removableMedia, removableMedia);
}

EFI_HANDLE PlatformDevices::AddDualMediaBlockDevice(const std::vector<uint8_t>& path, bool blockIoRemovable,
                                                    bool blockIo2Removable) {
  return AddBlock(path, BlockProtocols::Both, blockIoRemovable, blockIo2Removable);
}

EFI_HANDLE PlatformDevices::AddBlock(const std::vector<uint8_t>& path, BlockProtocols protocols, bool blockIoRemovable,
                                     bool blockIo2Removable) {
  Device& d = NewDevice(path);
  d.Media.MediaId = 1;
  d.Media.RemovableMedia = blockIoRemovable ? TRUE : FALSE;
  d.Media.MediaPresent = TRUE;
  d.Media.BlockSize = 512;
  // The last block is an index, not a count: 0x100000 blocks of 512 bytes make a 512 MiB disk.
  d.Media.LastBlock = 0xFFFFF;
  // Copied once the shared fields are set, so the media can differ only in the flag assigned next.
  // For a dual device made with true and false, Block I/O reports removable media and Block I/O 2
  // fixed media.
  d.Media2 = d.Media;
  d.Media2.RemovableMedia = blockIo2Removable ? TRUE : FALSE;
  d.BlockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  d.BlockIo.Media = &d.Media;
  d.BlockIo2.Media = &d.Media2;
  // Each test excludes only the opposite single choice, so Both passes the two of them and puts
  // both protocols on one handle.
  if (protocols != BlockProtocols::BlockIo2) {
    emu_.InstallProtocolInterface(&d.Handle, &kBlockIoGuid, EFI_NATIVE_INTERFACE, &d.BlockIo);
  }
  if (protocols != BlockProtocols::BlockIo) {
    emu_.InstallProtocolInterface(&d.Handle, &kBlockIo2Guid, EFI_NATIVE_INTERFACE, &d.BlockIo2);
  }
  return d.Handle;
}

EFI_HANDLE PlatformDevices::AddLoadFileDevice(const std::vector<uint8_t>& path) {
  Device& d = NewDevice(path);
  d.LoadFile.LoadFile = LoadFileNotFound;
  emu_.InstallProtocolInterface(&d.Handle, &kLoadFileGuid, EFI_NATIVE_INTERFACE, &d.LoadFile);
  return d.Handle;
}

// The handle carries a device path and no other protocol from here.
EFI_HANDLE PlatformDevices::AddPathOnly(const std::vector<uint8_t>& path) { return NewDevice(path).Handle; }

}  // namespace emu

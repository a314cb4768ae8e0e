#include "emulator/components/devices/PlatformDevices.h"

#include <cstring>

#include "Protocol/BlockIo.h"
#include "Protocol/BlockIo2.h"
#include "Protocol/LoadFile.h"
#include "Protocol/PciIo.h"
#include "emulator/components/disk-image/DiskImage.h"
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

struct PlatformDevices::Device {
  PciIoBlock PciIo;
  std::unique_ptr<BlockDisk> Disk;  // block devices: both block protocols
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

PlatformDevices::Device& PlatformDevices::NewDevice(const std::vector<uint8_t>& path) {
  auto device = std::make_unique<Device>();
  std::memset(&device->PciIo, 0, sizeof(device->PciIo));
  std::memset(&device->LoadFile, 0, sizeof(device->LoadFile));
  device->PciIo.Owner = device.get();
  device->Path = path;
  emu_.InstallProtocolInterface(&device->Handle, &kDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, device->Path.data());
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

EFI_HANDLE PlatformDevices::AddBlockDevice(const std::vector<uint8_t>& path, bool removableMedia,
                                           BlockProtocols protocols, std::shared_ptr<DiskImage> image) {
  return AddBlock(path, protocols, removableMedia, removableMedia, std::move(image));
}

EFI_HANDLE PlatformDevices::AddDualMediaBlockDevice(const std::vector<uint8_t>& path, bool blockIoRemovable,
                                                    bool blockIo2Removable) {
  return AddBlock(path, BlockProtocols::Both, blockIoRemovable, blockIo2Removable, nullptr);
}

EFI_HANDLE PlatformDevices::AddBlock(const std::vector<uint8_t>& path, BlockProtocols protocols, bool blockIoRemovable,
                                     bool blockIo2Removable, std::shared_ptr<DiskImage> image) {
  Device& d = NewDevice(path);
  d.Disk = std::make_unique<BlockDisk>(emu_, std::move(image), blockIoRemovable, blockIo2Removable);
  if (protocols != BlockProtocols::BlockIo2) {
    emu_.InstallProtocolInterface(&d.Handle, &kBlockIoGuid, EFI_NATIVE_INTERFACE, d.Disk->BlockIo());
  }
  if (protocols != BlockProtocols::BlockIo) {
    emu_.InstallProtocolInterface(&d.Handle, &kBlockIo2Guid, EFI_NATIVE_INTERFACE, d.Disk->BlockIo2());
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

// Builds device paths node by node, as platform bus drivers would produce them, and prints them
// in the UEFI text form for reports. Raw nodes let tests build malformed paths.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/DevicePath.h"

namespace emu {

class Emulator;

class DevicePathBuilder {
 public:
  DevicePathBuilder() = default;
  // Starts from an existing path (its nodes before the end node).
  explicit DevicePathBuilder(const std::vector<uint8_t>& path);

  DevicePathBuilder& PciRoot(uint32_t uid = 0);
  DevicePathBuilder& Pci(uint8_t device, uint8_t function);
  DevicePathBuilder& MemoryMapped(uint32_t memoryType, uint64_t start, uint64_t end);
  DevicePathBuilder& Usb(uint8_t parentPort, uint8_t interfaceNumber);
  DevicePathBuilder& Sata(uint16_t hbaPort, uint16_t portMultiplierPort = 0xFFFF, uint16_t lun = 0);
  DevicePathBuilder& Nvme(uint32_t namespaceId, uint64_t eui64 = 0);
  DevicePathBuilder& Mac(const uint8_t (&mac)[6], uint8_t ifType = 1);
  DevicePathBuilder& IPv4();
  DevicePathBuilder& HardDrive(uint32_t partition, uint64_t start, uint64_t size);
  DevicePathBuilder& FilePath(std::u16string_view name);
  DevicePathBuilder& VendorMedia(const EFI_GUID& guid);
  DevicePathBuilder& FvFile(const EFI_GUID& fileName);
  DevicePathBuilder& Fv(const EFI_GUID& fvName);
  DevicePathBuilder& OffsetRange(uint64_t start, uint64_t end);
  DevicePathBuilder& EndInstance();
  // Any node: type, subtype and the bytes after the 4-byte header (Length = 4 + data).
  DevicePathBuilder& Node(uint8_t type, uint8_t subType, const std::vector<uint8_t>& data = {});
  // Bytes appended as they stand (no header made, nothing checked).
  DevicePathBuilder& Raw(const std::vector<uint8_t>& bytes);
  DevicePathBuilder& Append(const std::vector<uint8_t>& pathWithEnd);

  // The nodes followed by the end-of-path node.
  std::vector<uint8_t> Build() const;
  // The nodes only, no end node (malformed on purpose).
  std::vector<uint8_t> BuildWithoutEnd() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Size of a well-formed path including its end node within `maxSize` bytes, 0 otherwise (a node
// shorter than 4 bytes, one running past maxSize, no end node).
size_t DevicePathSize(const void* path, size_t maxSize = 0x10000);
// Text form ("PciRoot(0x0)/Pci(0x1D,0x0)/USB(0x1,0x0)/\EFI\BOOT\BOOTX64.EFI"); nodes this
// system does not produce print as Path(type,subtype,hex); an invalid path prints "<invalid>".
std::string DevicePathToText(const void* path, size_t maxSize = 0x10000);
// A copy of the path in the platform's boot-services pool (platform-owned, never freed).
EFI_DEVICE_PATH_PROTOCOL* PlaceDevicePath(Emulator& emu, const std::vector<uint8_t>& path);

}  // namespace emu

// Device handles of the emulated platform that image origins are judged by: PCI devices with
// PCI I/O (attributes, location), disks with Block I/O and/or Block I/O 2 (removable or fixed
// media; over a disk image, or with no medium), load-file devices, and plain handles with a device
// path only.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Uefi/SystemTable.h"

namespace emu {

class Emulator;
class BlockDisk;
class DiskImage;

enum class BlockProtocols { BlockIo, BlockIo2, Both };

class PlatformDevices {
 public:
  explicit PlatformDevices(Emulator& emu);
  ~PlatformDevices();
  PlatformDevices(const PlatformDevices&) = delete;
  PlatformDevices& operator=(const PlatformDevices&) = delete;

  // PCI I/O's Attributes(Get) reports `attributes` (or fails with `attributesStatus`).
  EFI_HANDLE AddPciDevice(const std::vector<uint8_t>& path, uint64_t attributes, uint8_t bus = 0, uint8_t device = 0,
                          uint8_t function = 0, EFI_STATUS attributesStatus = EFI_SUCCESS);
  // Without an image the drive has no medium.
  EFI_HANDLE AddBlockDevice(const std::vector<uint8_t>& path, bool removableMedia,
                            BlockProtocols protocols = BlockProtocols::BlockIo,
                            std::shared_ptr<DiskImage> image = nullptr);
  // Both block protocols on one handle, each with its own media (removable or fixed).
  EFI_HANDLE AddDualMediaBlockDevice(const std::vector<uint8_t>& path, bool blockIoRemovable, bool blockIo2Removable);
  EFI_HANDLE AddLoadFileDevice(const std::vector<uint8_t>& path);
  EFI_HANDLE AddPathOnly(const std::vector<uint8_t>& path);

 // Internal record; public so the protocol blocks can point back to it.
  struct Device;

 private:
  Device& NewDevice(const std::vector<uint8_t>& path);
  EFI_HANDLE AddBlock(const std::vector<uint8_t>& path, BlockProtocols protocols, bool blockIoRemovable,
                      bool blockIo2Removable, std::shared_ptr<DiskImage> image);
  Emulator& emu_;
  std::deque<std::unique_ptr<Device>> devices_;
};

}  // namespace emu

// A firmware volume from a file's bytes, published as the DXE core publishes a volume it found:
// a handle with its device path, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL over the bytes and
// EFI_FIRMWARE_VOLUME2_PROTOCOL reading the files and sections of the volume (read-only).
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Protocol/FirmwareVolume2.h"
#include "Protocol/FirmwareVolumeBlock.h"
#include "emulator/components/firmware-volume/FfsFormat.h"

namespace emu {

class Emulator;

class FirmwareVolumeImage {
 public:
  // Copies the bytes into boot-services pages (where the volume then lies for the block
  // protocol's physical address) and walks them. Address() is 0 when no pages were left.
  FirmwareVolumeImage(Emulator &emu, std::span<const uint8_t> bytes);
  ~FirmwareVolumeImage();
  FirmwareVolumeImage(const FirmwareVolumeImage &) = delete;
  FirmwareVolumeImage &operator=(const FirmwareVolumeImage &) = delete;

  EFI_PHYSICAL_ADDRESS Address() const;
  uint64_t Size() const;
  const ffs2::Volume &Parsed() const;
  std::span<const uint8_t> Bytes() const;

  // Device path first, block protocol next, the volume protocol last (so a notification of the
  // volume protocol finds the others). The path ends with its end node.
  EFI_HANDLE Install(const std::vector<uint8_t> &devicePath);
  EFI_HANDLE Handle() const;
  const std::vector<uint8_t> &DevicePath() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace emu

// IMAGE_MEASUREMENT_PROTOCOL of the emulated platform: records every measurement request in the
// trace (kind "measure") and in a list tests read. MeasureGpt reads the named disk's GUID
// partition table through its Block I/O and validates it before recording it. When the platform has
// a TPM model (Tpm::Current()), each image is measured into it (drivers PCR 2, other images PCR 4,
// UEFI_IMAGE_LOAD_EVENT, the Authenticode digests) and each valid partition table too (PCR 5,
// EV_EFI_GPT_EVENT with the header and the used entries). An image's event holds where the image
// lies in emulated memory (load address, SizeOfImage) once the loader has placed it, so that the
// same boot always gives the same log.
//
// How a disk is named: when EFI_TCG_PROTOCOL is installed the caller passes the disk's device
// path (matched exactly against a Block I/O handle), otherwise the disk's handle.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/ImageMeasurement.h"
#include "Protocol/Tcg.h"
#include "emulator/core/Emulator.h"

namespace emu {

class Tpm;

inline constexpr std::string_view kMeasureTraceKind = "measure";
inline constexpr EFI_GUID kTcgProtocolGuid = EFI_TCG_PROTOCOL_GUID;

struct PeImageMeasurement {
  const void *Buffer;
  uint64_t BufferSize;
  uint64_t ImageAddress;
  uint16_t ImageType;
  uint64_t Reserved0;
  uint64_t Reserved1;
  bool HasPath;
  std::string Path;  // text form, empty without a path
};

struct GptMeasurement {
  EFI_HANDLE Disk;          // the Block I/O handle found, NULL when the name led to none
  bool NamedByPath;         // the argument was a device path (EFI_TCG_PROTOCOL present)
  std::string DiskPath;     // text form of the disk's device path
  EFI_STATUS Status;        // what MeasureGpt returned
  std::string Reason;       // why it failed, empty on success
  uint32_t UsedEntries = 0; // partition entries with a non-zero type GUID
  std::vector<uint8_t> Header;  // the validated GPT header (HeaderSize bytes)
};

// One recorder at a time (the protocol has no interface pointer).
class ImageMeasurementRecorder {
 public:
  explicit ImageMeasurementRecorder(Emulator &emulator);
  ~ImageMeasurementRecorder();
  ImageMeasurementRecorder(const ImageMeasurementRecorder &) = delete;
  ImageMeasurementRecorder &operator=(const ImageMeasurementRecorder &) = delete;

  EFI_STATUS Install(EFI_HANDLE *handle = nullptr);
  IMAGE_MEASUREMENT_PROTOCOL *Protocol() { return &protocol_; }

  // The next `count` MeasureGpt calls fail with `status` before reading anything.
  void FailNextGpt(uint32_t count, EFI_STATUS status = EFI_DEVICE_ERROR);

  const std::vector<PeImageMeasurement> &PeImages() const { return images_; }
  const std::vector<GptMeasurement> &Gpts() const { return gpts_; }
  void Clear();

 private:
  static EFI_STATUS EFIAPI MeasurePeImage(UINTN Reserved0, const VOID *ImageBuffer, UINTN ImageSize,
                                          UINT64 ImageAddress, UINT16 ImageType, UINTN Reserved1,
                                          const EFI_DEVICE_PATH_PROTOCOL *FilePath);
  static EFI_STATUS EFIAPI Reserved();
  static EFI_STATUS EFIAPI MeasureGpt(VOID *Disk);
  EFI_STATUS ReadGpt(EFI_HANDLE disk, GptMeasurement *record);
  // An image placed in memory: the load event of its file, logged before the load, gets its
  // address and size in memory.
  void Placed(const PlacedImage &image);

  // Image events waiting for their image to be placed.
  struct Pending {
    const void *File;
    uint64_t FileSize;
    Tpm *Log;
    size_t Record;  // in Log->Log()
  };
  static constexpr size_t kMaxPending = 16;

  Emulator &emu_;
  int observer_ = 0;
  std::vector<Pending> pending_;
  IMAGE_MEASUREMENT_PROTOCOL protocol_{};
  std::vector<PeImageMeasurement> images_;
  std::vector<GptMeasurement> gpts_;
  uint32_t gptFailures_ = 0;
  EFI_STATUS gptFailStatus_ = EFI_DEVICE_ERROR;
};

// A disk held in memory: EFI_BLOCK_IO_PROTOCOL and the device path on one handle.
class MemoryDisk {
 public:
  MemoryDisk(Emulator &emulator, const std::vector<uint8_t> &devicePath, std::vector<uint8_t> contents,
             uint32_t blockSize = 512, bool removable = false);
  ~MemoryDisk();
  MemoryDisk(const MemoryDisk &) = delete;
  MemoryDisk &operator=(const MemoryDisk &) = delete;
  EFI_HANDLE Handle() const { return handle_; }
  std::vector<uint8_t> &Contents() { return contents_; }

  struct Block;  // the protocol block with its owner

 private:
  Emulator &emu_;
  std::unique_ptr<Block> block_;
  std::vector<uint8_t> contents_;
  EFI_HANDLE handle_ = nullptr;
};

// Disk contents with a protective MBR, a primary GPT header at LBA 1 and its entry array at
// LBA 2 (`entryCount` entries of `entrySize` bytes, the first `usedEntries` filled in), CRCs set.
std::vector<uint8_t> BuildGptDisk(uint64_t blocks, uint32_t usedEntries, uint32_t entryCount = 128,
                                  uint32_t entrySize = 128, uint32_t blockSize = 512);

}  // namespace emu

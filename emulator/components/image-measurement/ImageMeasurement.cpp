#include "emulator/components/image-measurement/ImageMeasurement.h"

#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <span>

#include "IndustryStandard/PeImage.h"
#include "IndustryStandard/TcgEventLog.h"
#include "Protocol/BlockIo.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/signature-services/ImageDigest.h"
#include "emulator/components/tpm/Tpm.h"
#include "emulator/components/tpm/Tpm2Device.h"

namespace emu {

namespace {

// The most recently constructed recorder. The protocol functions are static and have no other way
// to reach their state.
ImageMeasurementRecorder *gRecorder = nullptr;

constexpr uint64_t kGptSignature = 0x5452415020494645ULL;  // "EFI PART"
constexpr uint32_t kGptHeaderMinSize = 92;
constexpr uint32_t kGptEntryMinSize = 128;
// 16 MiB. The entry count and entry size come from the disk, so this bounds the allocation in
// ReadGpt before it is made; the usual 128 entries of 128 bytes need only 16 KiB.
constexpr uint64_t kGptEntriesMaxBytes = 16ULL << 20;

#pragma pack(push, 1)
// On-disk layout, copied to and from raw blocks with memcpy, so field order and packing must not
// change. Without the packing the compiler would pad the size from 92 to 96 and the header CRC in
// BuildGptDisk would cover four extra bytes.
struct GptHeader {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t HeaderCrc32;
  uint32_t Reserved;
  uint64_t MyLba;
  uint64_t AlternateLba;
  uint64_t FirstUsableLba;
  uint64_t LastUsableLba;
  EFI_GUID DiskGuid;
  uint64_t PartitionEntryLba;
  uint32_t NumberOfPartitionEntries;
  uint32_t SizeOfPartitionEntry;
  uint32_t PartitionEntryArrayCrc32;
};
#pragma pack(pop)
static_assert(sizeof(GptHeader) == 92);

// Copies the object representation of value, padding included, so T must be trivially copyable and
// laid out exactly as the event log expects.
template <typename T>
void Append(std::vector<uint8_t> &out, const T &value) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Where a measured image goes: drivers into PCR 2, anything else the boot manager loads
// (applications, and buffers that are no PE image at all) into PCR 4 as an application.
struct ImageEventKind {
  uint32_t pcr;
  uint32_t eventType;
};
// Selects by PE subsystem number: 11 (boot service driver) and 12 (runtime driver) go to PCR 2
// with different event types, while 10 (application) or an unknown value such as 0 falls to the
// default and PCR 4.
ImageEventKind ImageEventFor(uint16_t imageType) {
  switch (imageType) {
    case EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
      return {2, EV_EFI_BOOT_SERVICES_DRIVER};
    case EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
      return {2, EV_EFI_RUNTIME_SERVICES_DRIVER};
    default:
      return {4, EV_EFI_BOOT_SERVICES_APPLICATION};
  }
}

// The image into the TPM (when the platform has one): its Authenticode digests, or the digests of
// the whole buffer when it cannot be read as a PE image; the event data is UEFI_IMAGE_LOAD_EVENT.
// The file is measured before it is loaded, so the event says where the image lies in memory (its
// load address and SizeOfImage) only once the loader has placed it; until then both are 0.
// Returns whether an event was logged.
bool MeasureImageIntoTpm(const void *buffer, uint64_t size, uint64_t imageAddress, uint16_t imageType,
                         const EFI_DEVICE_PATH_PROTOCOL *filePath) {
  Tpm *tpm = Tpm::Current();
  if (tpm == nullptr || (buffer == nullptr && size != 0)) {
    return false;
  }
  const std::span<const uint8_t> image(static_cast<const uint8_t *>(buffer), size);
  const authenticode::ImageReading reading = authenticode::ReadImage(image, false);
  // One digest per active bank: the Authenticode digest, or the whole buffer's.
  TpmDigests digests;
  for (uint16_t alg : tpm->Banks()) {
    const TpmBank &bank = *FindTpmBank(alg);
    std::vector<uint8_t> digest = authenticode::AuthenticodeDigest(image, reading, bank.evp);
    if (digest.size() != bank.size) digest = TpmDigest(bank, image);
    digests.emplace_back(alg, std::move(digest));
  }
  const size_t pathSize = filePath != nullptr ? DevicePathSize(filePath) : 0;
  UEFI_IMAGE_LOAD_EVENT head{};
  head.ImageLinkTimeAddress = imageAddress;
  head.LengthOfDevicePath = pathSize;
  std::vector<uint8_t> data;
  Append(data, head);
  const auto *path = reinterpret_cast<const uint8_t *>(filePath);
  if (pathSize != 0) {
    data.insert(data.end(), path, path + pathSize);
  }
  const ImageEventKind kind = ImageEventFor(imageType);
  return tpm->MeasureDigests(kind.pcr, kind.eventType, digests, std::move(data));
}

// Formats for the trace, for example 255 as 0xff. The longest result is 18 characters plus the
// terminator, which fits the buffer.
std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// A validated partition table into PCR 5 (when the platform has a TPM): UEFI_GPT_DATA, the header
// and the used entries, is both the event data and what is hashed.
void MeasureGptIntoTpm(const uint8_t *headerBlock, uint64_t usedEntries, const std::vector<uint8_t> &entries) {
  Tpm *tpm = Tpm::Current();
  if (tpm == nullptr) {
    return;
  }
  UEFI_GPT_DATA head{};
  // Copies the fixed header structure only, even when HeaderSize on disk is larger. headerBlock
  // must hold at least that many bytes, which is why ReadGpt passes the whole first block rather
  // than a shorter piece.
  std::memcpy(&head.UEFIPartitionHeader, headerBlock, sizeof(head.UEFIPartitionHeader));
  head.NumberOfPartitions = usedEntries;
  std::vector<uint8_t> data;
  Append(data, head);
  // The used entries keep their table order and on-disk entry size. Empty slots are left out, so
  // NumberOfPartitions is the count of entries here and not the capacity of the table.
  data.insert(data.end(), entries.begin(), entries.end());
  tpm->Measure(5, EV_EFI_GPT_EVENT, data, data);
}

}  // namespace

ImageMeasurementRecorder::ImageMeasurementRecorder(Emulator &emulator) : emu_(emulator) {
  protocol_.MeasurePeImage = MeasurePeImage;
  protocol_.Reserved = Reserved;
  protocol_.MeasureGpt = MeasureGpt;
  gRecorder = this;
  observer_ = emu_.AddImageObserver([this](const PlacedImage &image) { Placed(image); });
}

ImageMeasurementRecorder::~ImageMeasurementRecorder() {
  if (Emulator::Current() == &emu_) {
    emu_.RemoveImageObserver(observer_);
  }
  if (gRecorder == this) {
    gRecorder = nullptr;
  }
}

void ImageMeasurementRecorder::Placed(const PlacedImage &image) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->File != image.File || it->FileSize != image.FileSize) {
      continue;
    }
    const Pending p = *it;
    pending_.erase(it);
    if (Tpm::Current() != p.Log || p.Record >= p.Log->Log().size()) {
      return;
    }
    std::vector<uint8_t> data = p.Log->Log()[p.Record].data;
    UEFI_IMAGE_LOAD_EVENT head;
    std::memcpy(&head, data.data(), sizeof head);
    head.ImageLocationInMemory = image.Base;
    head.ImageLengthInMemory = image.Size;
    std::memcpy(data.data(), &head, sizeof head);
    p.Log->ReplaceData(p.Record, std::move(data));
    return;
  }
}

// With a null handle argument, or one pointing to a null handle, the protocol goes on a new
// handle; otherwise it is added to the given one. The caller's handle is written only on success.
EFI_STATUS ImageMeasurementRecorder::Install(EFI_HANDLE *handle) {
  static const EFI_GUID guid = IMAGE_MEASUREMENT_PROTOCOL_GUID;
  RegisterGuidName(guid, "IMAGE_MEASUREMENT_PROTOCOL");
  EFI_HANDLE h = handle != nullptr ? *handle : nullptr;
  EFI_STATUS status = emu_.InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, &protocol_);
  if (handle != nullptr && !EFI_ERROR(status)) {
    *handle = h;
  }
  return status;
}

// Replaces any count still pending rather than adding to it, so a count of 0 cancels the
// injection.
void ImageMeasurementRecorder::FailNextGpt(uint32_t count, EFI_STATUS status) {
  gptFailures_ = count;
  gptFailStatus_ = status;
}

// Drops the recorded requests only; failures armed with FailNextGpt stay pending.
void ImageMeasurementRecorder::Clear() {
  images_.clear();
  gpts_.clear();
}

EFI_STATUS EFIAPI ImageMeasurementRecorder::Reserved() { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI ImageMeasurementRecorder::MeasurePeImage(UINTN Reserved0, const VOID *ImageBuffer, UINTN ImageSize,
                                                           UINT64 ImageAddress, UINT16 ImageType, UINTN Reserved1,
                                                           const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  if (gRecorder == nullptr) {
    return EFI_NOT_READY;
  }
  PeImageMeasurement m{ImageBuffer, ImageSize, ImageAddress, ImageType, Reserved0, Reserved1, FilePath != nullptr,
                       FilePath != nullptr ? DevicePathToText(FilePath) : std::string()};
  gRecorder->emu_.Trace().Add(kMeasureTraceKind, "pe-image type=" + std::to_string(ImageType) + " address=" +
                                                     Hex(ImageAddress) + " size=" + std::to_string(ImageSize) +
                                                     " path=" + (m.HasPath ? m.Path : std::string("NULL")));
  gRecorder->images_.push_back(std::move(m));
  if (MeasureImageIntoTpm(ImageBuffer, ImageSize, ImageAddress, ImageType, FilePath)) {
    // Completed when the loader places an image from this very buffer; a file that is never
    // loaded keeps its zeros, and only the last few such files are remembered.
    std::vector<Pending> &pending = gRecorder->pending_;
    std::erase_if(pending, [&](const Pending &p) { return p.File == ImageBuffer; });
    if (pending.size() == kMaxPending) {
      pending.erase(pending.begin());
    }
    pending.push_back({ImageBuffer, ImageSize, Tpm::Current(), Tpm::Current()->Log().size() - 1});
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ImageMeasurementRecorder::MeasureGpt(VOID *Disk) {
  if (gRecorder == nullptr) {
    return EFI_NOT_READY;
  }
  ImageMeasurementRecorder &self = *gRecorder;
  Emulator &emu = self.emu_;
  GptMeasurement record{};
  VOID *tcg = nullptr;
  // Checked on each call, because the presence of the TCG protocol decides whether Disk is read as
  // a device path or as a handle. Installing it between two calls changes how the next argument is
  // interpreted.
  record.NamedByPath = !EFI_ERROR(emu.LocateProtocol(&kTcgProtocolGuid, nullptr, &tcg));
  EFI_STATUS status = EFI_SUCCESS;
  if (Disk == nullptr) {
    status = EFI_INVALID_PARAMETER;
    record.Reason = "no disk named";
  } else if (record.NamedByPath) {
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Disk);
    record.DiskPath = DevicePathToText(path);
    EFI_DEVICE_PATH_PROTOCOL *remaining = path;
    EFI_HANDLE handle = nullptr;
    status = emu.LocateDevicePath(&gEfiBlockIoProtocolGuid, &remaining, &handle);
    // LocateDevicePath accepts the closest handle along the path and advances remaining past the
    // matched part. Anything but the end node left over means only a parent device matched, for
    // instance a whole disk when a partition below it was named, so the result is turned into
    // EFI_NOT_FOUND.
    if (!EFI_ERROR(status) && (remaining->Type != END_DEVICE_PATH_TYPE || remaining->SubType != END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
      status = EFI_NOT_FOUND;
    }
    if (EFI_ERROR(status)) {
      record.Reason = "no Block I/O device has this path";
    } else {
      record.Disk = handle;
    }
  } else if (!emu.IsHandle(static_cast<EFI_HANDLE>(Disk))) {
    status = EFI_INVALID_PARAMETER;
    record.Reason = "not a handle";
  } else {
    record.Disk = static_cast<EFI_HANDLE>(Disk);
    VOID *path = nullptr;
    // A device path is optional for a disk named by handle. Without one DiskPath stays empty, the
    // trace shows "?" and the measurement still goes on.
    if (!EFI_ERROR(emu.HandleProtocol(record.Disk, &kDevicePathProtocolGuid, &path))) {
      record.DiskPath = DevicePathToText(path);
    }
  }
  // An injected failure is used up only by a call that named a disk successfully. A null or
  // unresolvable argument returns its own error and leaves the count as it was.
  if (!EFI_ERROR(status) && self.gptFailures_ > 0) {
    self.gptFailures_--;
    status = self.gptFailStatus_;
    record.Reason = "failure injected";
  }
  if (!EFI_ERROR(status)) {
    status = self.ReadGpt(record.Disk, &record);
  }
  record.Status = status;
  emu.Trace().Add(kMeasureTraceKind, "gpt disk=" + (record.DiskPath.empty() ? std::string("?") : record.DiskPath) +
                                         " -> " + StatusName(status) +
                                         (record.Reason.empty() ? " entries=" + std::to_string(record.UsedEntries)
                                                                : ": " + record.Reason));
  // Failed calls are recorded as well, with Status and Reason filled in. The move comes last
  // because the trace text above still reads the record.
  self.gpts_.push_back(std::move(record));
  return status;
}

// Checks run from the outside in: medium, header fields, header CRC, entry geometry, entry CRC.
// Each relies on the ones before it, so sizes from the disk are bounded before they are used to
// index or allocate. The TPM is touched only after all of them have passed, and each failure sets
// Reason.
EFI_STATUS ImageMeasurementRecorder::ReadGpt(EFI_HANDLE disk, GptMeasurement *record) {
  VOID *interface = nullptr;
  if (EFI_ERROR(emu_.HandleProtocol(disk, &gEfiBlockIoProtocolGuid, &interface)) || interface == nullptr) {
    record->Reason = "no Block I/O on the disk";
    return EFI_UNSUPPORTED;
  }
  auto *blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(interface);
  const EFI_BLOCK_IO_MEDIA *media = blockIo->Media;
  // The block size limit guarantees that one block holds the 92-byte header copied below.
  // LastBlock of at least 2 guarantees that LBA 1 (header) and LBA 2 (first possible entry block)
  // exist.
  if (media == nullptr || media->BlockSize < kGptHeaderMinSize || media->LastBlock < 2) {
    record->Reason = "medium too small for a partition table";
    return EFI_VOLUME_CORRUPTED;
  }
  std::vector<uint8_t> block(media->BlockSize);
  EFI_STATUS status = blockIo->ReadBlocks(blockIo, media->MediaId, 1, block.size(), block.data());
  if (EFI_ERROR(status)) {
    record->Reason = "reading the GPT header failed";
    return status;
  }
  GptHeader header;
  std::memcpy(&header, block.data(), sizeof(header));
  if (header.Signature != kGptSignature || header.HeaderSize < kGptHeaderMinSize ||
      header.HeaderSize > media->BlockSize) {
    record->Reason = "no GPT header";
    return EFI_VOLUME_CORRUPTED;
  }
  // The CRC is defined with its own field set to zero, so it is computed on a copy; block keeps
  // the original bytes for the record and the TPM event. It covers HeaderSize bytes, which may be
  // more than 92, and the check above keeps that within the block.
  std::vector<uint8_t> crcCopy(block.begin(), block.begin() + header.HeaderSize);
  std::memset(crcCopy.data() + offsetof(GptHeader, HeaderCrc32), 0, sizeof(uint32_t));
  if (Crc32(crcCopy.data(), crcCopy.size()) != header.HeaderCrc32) {
    record->Reason = "GPT header CRC mismatch";
    return EFI_CRC_ERROR;
  }
  // Also refuses sizes that are not a multiple of 8: 128 and 256 pass, 132 does not.
  if (header.SizeOfPartitionEntry < kGptEntryMinSize || header.SizeOfPartitionEntry % 8 != 0) {
    record->Reason = "partition entry size below 128";
    return EFI_VOLUME_CORRUPTED;
  }
  // Widened before multiplying, since two 32-bit factors can exceed 32 bits.
  const uint64_t arrayBytes = static_cast<uint64_t>(header.NumberOfPartitionEntries) * header.SizeOfPartitionEntry;
  // The order of the terms matters: the size limit keeps the rounding sum from overflowing, and
  // the LastBlock comparison keeps the subtraction from wrapping. With 512-byte blocks, 128
  // entries of 128 bytes take 32 blocks, so an array at LBA 2 needs LastBlock to be at least 33.
  if (arrayBytes > kGptEntriesMaxBytes || header.PartitionEntryLba < 2 || header.PartitionEntryLba > media->LastBlock ||
      (arrayBytes + media->BlockSize - 1) / media->BlockSize > media->LastBlock - header.PartitionEntryLba + 1) {
    record->Reason = "partition entry array out of range";
    return EFI_VOLUME_CORRUPTED;
  }
  const uint64_t arrayBlocks = (arrayBytes + media->BlockSize - 1) / media->BlockSize;
  std::vector<uint8_t> entries(arrayBlocks * media->BlockSize);
  // A table with zero entries needs no read; its CRC is then taken over zero bytes.
  if (!entries.empty()) {
    status = blockIo->ReadBlocks(blockIo, media->MediaId, header.PartitionEntryLba, entries.size(), entries.data());
    if (EFI_ERROR(status)) {
      record->Reason = "reading the partition entries failed";
      return status;
    }
  }
  // Covers the entries only, not the padding up to the block boundary: three 128-byte entries give
  // 384 bytes out of a 512-byte block.
  if (Crc32(entries.data(), arrayBytes) != header.PartitionEntryArrayCrc32) {
    record->Reason = "partition entry array CRC mismatch";
    return EFI_CRC_ERROR;
  }
  static const uint8_t zeroGuid[16] = {};
  std::vector<uint8_t> used;
  for (uint32_t i = 0; i < header.NumberOfPartitionEntries; i++) {
    const uint8_t *entry = entries.data() + static_cast<size_t>(i) * header.SizeOfPartitionEntry;
    // The first 16 bytes of an entry are its partition type GUID, and all zeros marks an unused
    // slot. Used entries may lie anywhere in the array, so the whole array is scanned.
    if (std::memcmp(entry, zeroGuid, 16) != 0) {
      record->UsedEntries++;
      used.insert(used.end(), entry, entry + header.SizeOfPartitionEntry);
    }
  }
  record->Header.assign(block.begin(), block.begin() + header.HeaderSize);
  MeasureGptIntoTpm(block.data(), record->UsedEntries, used);
  return EFI_SUCCESS;
}

// ---- MemoryDisk ----

struct MemoryDisk::Block {
  EFI_BLOCK_IO_PROTOCOL protocol;  // first: the interface pointer is the block's address
  EFI_BLOCK_IO_MEDIA media;
  MemoryDisk *owner;

  static Block *From(EFI_BLOCK_IO_PROTOCOL *This) { return reinterpret_cast<Block *>(This); }
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                VOID *Buffer) {
    Block *b = From(This);
    if (MediaId != b->media.MediaId) {
      return EFI_MEDIA_CHANGED;
    }
    if (Buffer == nullptr || BufferSize % b->media.BlockSize != 0) {
      return EFI_BAD_BUFFER_SIZE;
    }
    const uint64_t blocks = BufferSize / b->media.BlockSize;
    // The first test keeps the subtraction from wrapping. With LastBlock 7 and Lba 6, two blocks
    // are allowed and three are refused. A zero-length read at a valid Lba succeeds and copies
    // nothing.
    if (Lba > b->media.LastBlock || blocks > b->media.LastBlock - Lba + 1) {
      return EFI_INVALID_PARAMETER;
    }
    // Reads the owner's vector on each call, so bytes changed through Contents() are seen by the
    // next read. The vector must keep its size, because LastBlock is set once in the constructor.
    std::memcpy(Buffer, b->owner->contents_.data() + Lba * b->media.BlockSize, BufferSize);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Write(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, VOID *) {
    return EFI_WRITE_PROTECTED;
  }
  static EFI_STATUS EFIAPI Flush(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }
};

MemoryDisk::MemoryDisk(Emulator &emulator, const std::vector<uint8_t> &devicePath, std::vector<uint8_t> contents,
                       uint32_t blockSize, bool removable)
    : emu_(emulator), block_(std::make_unique<Block>()), contents_(std::move(contents)) {
  // Rounds up to whole blocks with zero bytes: 1000 bytes at 512 per block become 1024, giving
  // LastBlock 1. blockSize must not be 0. Empty contents become one zero block, since LastBlock
  // would otherwise wrap below zero.
  contents_.resize((contents_.size() + blockSize - 1) / blockSize * blockSize);
  if (contents_.empty()) {
    contents_.resize(blockSize);
  }
  block_->owner = this;
  block_->media = {};
  block_->media.MediaId = 1;
  block_->media.RemovableMedia = removable;
  block_->media.MediaPresent = TRUE;
  block_->media.BlockSize = blockSize;
  block_->media.LastBlock = contents_.size() / blockSize - 1;
  block_->protocol.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
  block_->protocol.Media = &block_->media;
  block_->protocol.Reset = Block::Reset;
  block_->protocol.ReadBlocks = Block::Read;
  block_->protocol.WriteBlocks = Block::Write;
  block_->protocol.FlushBlocks = Block::Flush;
  EFI_DEVICE_PATH_PROTOCOL *path = PlaceDevicePath(emu_, devicePath);
  // handle_ starts out null, so this first installation creates the handle and the next one adds
  // Block I/O to the same handle. MeasureGpt needs both on one handle to find the disk by its
  // path.
  emu_.InstallProtocolInterface(&handle_, &kDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, path);
  emu_.InstallProtocolInterface(&handle_, &gEfiBlockIoProtocolGuid, EFI_NATIVE_INTERFACE, &block_->protocol);
}

MemoryDisk::~MemoryDisk() = default;

// The disk must be large enough for the MBR, the header block and the whole entry array, because
// writes go directly into the vector. With 512-byte blocks and the default table that is 34
// blocks.
std::vector<uint8_t> BuildGptDisk(uint64_t blocks, uint32_t usedEntries, uint32_t entryCount, uint32_t entrySize,
                                  uint32_t blockSize) {
  std::vector<uint8_t> disk(blocks * blockSize);
  // Protective MBR: one partition of type 0xEE covering the disk.
  disk[446 + 4] = 0xEE;
  disk[510] = 0x55;
  disk[511] = 0xAA;
  const uint64_t arrayBytes = static_cast<uint64_t>(entryCount) * entrySize;
  for (uint32_t i = 0; i < usedEntries && i < entryCount; i++) {
    uint8_t *entry = disk.data() + 2 * blockSize + static_cast<size_t>(i) * entrySize;
    for (int b = 0; b < 16; b++) {
      // Sixteen consecutive byte values can't all be zero, so ReadGpt counts each filled entry as
      // used.
      entry[b] = static_cast<uint8_t>(0xA0 + i + b);       // partition type
      entry[16 + b] = static_cast<uint8_t>(0x10 + i * b);  // unique partition GUID
    }
    // Each partition takes 1024 blocks, one after the other: entry 0 covers 64 to 1087, entry 1
    // covers 1088 to 2111. The ranges are not checked against the size of the disk.
    uint64_t first = 64 + i * 1024ULL;
    uint64_t last = first + 1023;
    std::memcpy(entry + 32, &first, 8);
    std::memcpy(entry + 40, &last, 8);
  }
  GptHeader header{};
  header.Signature = kGptSignature;
  header.Revision = 0x00010000;
  header.HeaderSize = sizeof(GptHeader);
  header.MyLba = 1;
  header.AlternateLba = blocks - 1;
  // The first block after the entry array: 128 entries of 128 bytes fill 32 blocks of 512, so this
  // is 34.
  header.FirstUsableLba = 2 + (arrayBytes + blockSize - 1) / blockSize;
  header.LastUsableLba = blocks - 2;
  header.PartitionEntryLba = 2;
  header.NumberOfPartitionEntries = entryCount;
  header.SizeOfPartitionEntry = entrySize;
  // The entries must be complete before this CRC, and this field must be set before the header
  // CRC, which covers it. Changing either afterwards makes ReadGpt report a CRC mismatch.
  header.PartitionEntryArrayCrc32 = Crc32(disk.data() + 2 * blockSize, arrayBytes);
  header.HeaderCrc32 = 0;
  header.HeaderCrc32 = Crc32(&header, sizeof(header));
  std::memcpy(disk.data() + blockSize, &header, sizeof(header));
  return disk;
}

}  // namespace emu

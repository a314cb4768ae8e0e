#include "emulator/components/disk-image/DiskImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "emulator/core/Emulator.h"

namespace emu {

std::unique_ptr<DiskImage> DiskImage::Open(const std::string &file, bool writable, std::string *problem) {
  // O_NONBLOCK: a FIFO put in the image's place must not stall the open; it is refused below.
  const int fd = open(file.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *problem = file + ": cannot open the disk image (" +
               (errno == ELOOP ? std::string("a symbolic link") : std::string(std::strerror(errno))) + ")";
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    *problem = file + ": the disk image is not a regular file";
    return nullptr;
  }
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size == 0 || size % kDiskBlockSize != 0) {
    close(fd);
    *problem = file + ": the disk image is " + std::to_string(size) + " bytes, not a non-zero number of " +
               std::to_string(kDiskBlockSize) + "-byte blocks";
    return nullptr;
  }
  return std::unique_ptr<DiskImage>(new DiskImage(fd, size / kDiskBlockSize, writable));
}

DiskImage::~DiskImage() { close(fd_); }

bool DiskImage::Read(uint64_t offset, void *buffer, uint64_t size) const {
  auto *at = static_cast<uint8_t *>(buffer);
  while (size > 0) {
    const ssize_t got = pread(fd_, at, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file shrank under the platform
    at += got, offset += static_cast<uint64_t>(got), size -= static_cast<uint64_t>(got);
  }
  return true;
}

bool DiskImage::Write(uint64_t offset, const void *buffer, uint64_t size) {
  if (!writable_) return false;
  const auto *at = static_cast<const uint8_t *>(buffer);
  while (size > 0) {
    const ssize_t put = pwrite(fd_, at, size, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put, offset += static_cast<uint64_t>(put), size -= static_cast<uint64_t>(put);
  }
  return true;
}

bool DiskImage::Flush() { return !writable_ || fsync(fd_) == 0; }

// ---- BlockDisk ----

struct BlockDisk::Blocks {
  struct {
    EFI_BLOCK_IO_PROTOCOL protocol;
    BlockDisk *owner;
  } blockIo;
  struct {
    EFI_BLOCK_IO2_PROTOCOL protocol;
    BlockDisk *owner;
  } blockIo2;
  EFI_BLOCK_IO_MEDIA media, media2;
};

BlockDisk::BlockDisk(Emulator &emu, std::shared_ptr<DiskImage> image, bool blockIoRemovable, bool blockIo2Removable)
    : emu_(emu), image_(std::move(image)), blocks_(std::make_unique<Blocks>()) {
  Blocks &b = *blocks_;
  std::memset(&b, 0, sizeof(b));
  EFI_BLOCK_IO_MEDIA &m = b.media;
  m.MediaId = 1;
  m.MediaPresent = image_ ? TRUE : FALSE;
  m.ReadOnly = image_ && !image_->Writable() ? TRUE : FALSE;
  m.BlockSize = kDiskBlockSize;
  m.LastBlock = image_ ? image_->Blocks() - 1 : 0;
  m.LogicalBlocksPerPhysicalBlock = 1;
  b.media2 = m;
  b.media.RemovableMedia = blockIoRemovable ? TRUE : FALSE;
  b.media2.RemovableMedia = blockIo2Removable ? TRUE : FALSE;
  b.blockIo.owner = b.blockIo2.owner = this;
  EFI_BLOCK_IO_PROTOCOL &io = b.blockIo.protocol;
  io.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  io.Media = &b.media;
  io.Reset = Reset;
  io.ReadBlocks = ReadBlocks;
  io.WriteBlocks = WriteBlocks;
  io.FlushBlocks = FlushBlocks;
  EFI_BLOCK_IO2_PROTOCOL &io2 = b.blockIo2.protocol;
  io2.Media = &b.media2;
  io2.Reset = ResetEx;
  io2.ReadBlocksEx = ReadBlocksEx;
  io2.WriteBlocksEx = WriteBlocksEx;
  io2.FlushBlocksEx = FlushBlocksEx;
}

BlockDisk::~BlockDisk() = default;

EFI_BLOCK_IO_PROTOCOL *BlockDisk::BlockIo() { return &blocks_->blockIo.protocol; }
EFI_BLOCK_IO2_PROTOCOL *BlockDisk::BlockIo2() { return &blocks_->blockIo2.protocol; }

BlockDisk *BlockDisk::Of(EFI_BLOCK_IO_PROTOCOL *This) {
  return This == nullptr ? nullptr : reinterpret_cast<decltype(Blocks::blockIo) *>(This)->owner;
}
BlockDisk *BlockDisk::Of(EFI_BLOCK_IO2_PROTOCOL *This) {
  return This == nullptr ? nullptr : reinterpret_cast<decltype(Blocks::blockIo2) *>(This)->owner;
}

// The checks every read and write makes, in the order the block protocols give their statuses.
EFI_STATUS BlockDisk::Transfer(const EFI_BLOCK_IO_MEDIA &media, UINT32 mediaId, EFI_LBA lba, UINTN size, VOID *buffer,
                               bool write) {
  if (!media.MediaPresent) return EFI_NO_MEDIA;
  if (mediaId != media.MediaId) return EFI_MEDIA_CHANGED;
  if (write && media.ReadOnly) return EFI_WRITE_PROTECTED;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (size % media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  // LastBlock - lba + 1 cannot wrap once lba <= LastBlock, so no product below overflows.
  const uint64_t blocks = size / media.BlockSize;
  if (lba > media.LastBlock || blocks > media.LastBlock - lba + 1) return EFI_INVALID_PARAMETER;
  if (media.IoAlign > 1 && reinterpret_cast<uintptr_t>(buffer) % media.IoAlign != 0) return EFI_INVALID_PARAMETER;
  if (size == 0) return EFI_SUCCESS;
  const uint64_t offset = lba * media.BlockSize;
  const bool done = write ? image_->Write(offset, buffer, size) : image_->Read(offset, buffer, size);
  return done ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS BlockDisk::Flush(const EFI_BLOCK_IO_MEDIA &media) {
  if (media.MediaPresent == FALSE) return EFI_NO_MEDIA;
  return image_->Flush() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// A request with a token (and an event in it) completes at once: its status goes into the token
// and the event is signalled; without one the call itself answers.
EFI_STATUS BlockDisk::Complete(EFI_BLOCK_IO2_TOKEN *token, EFI_STATUS status) {
  if (token == nullptr || token->Event == nullptr) return status;
  token->TransactionStatus = status;
  emu_.SignalEvent(token->Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockDisk::Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) {
  return Of(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockDisk::ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                        VOID *Buffer) {
  BlockDisk *d = Of(This);
  return d == nullptr ? EFI_INVALID_PARAMETER : d->Transfer(d->blocks_->media, MediaId, Lba, BufferSize, Buffer, false);
}

EFI_STATUS EFIAPI BlockDisk::WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                         VOID *Buffer) {
  BlockDisk *d = Of(This);
  return d == nullptr ? EFI_INVALID_PARAMETER : d->Transfer(d->blocks_->media, MediaId, Lba, BufferSize, Buffer, true);
}

EFI_STATUS EFIAPI BlockDisk::FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  BlockDisk *d = Of(This);
  return d == nullptr ? EFI_INVALID_PARAMETER : d->Flush(d->blocks_->media);
}

EFI_STATUS EFIAPI BlockDisk::ResetEx(EFI_BLOCK_IO2_PROTOCOL *This, BOOLEAN) {
  return Of(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockDisk::ReadBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                          EFI_BLOCK_IO2_TOKEN *Token, UINTN BufferSize, VOID *Buffer) {
  BlockDisk *d = Of(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = d->Transfer(d->blocks_->media2, MediaId, Lba, BufferSize, Buffer, false);
  // A request refused by its parameters is answered by the call, never through the token.
  return status == EFI_SUCCESS || status == EFI_DEVICE_ERROR ? d->Complete(Token, status) : status;
}

EFI_STATUS EFIAPI BlockDisk::WriteBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                           EFI_BLOCK_IO2_TOKEN *Token, UINTN BufferSize, VOID *Buffer) {
  BlockDisk *d = Of(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = d->Transfer(d->blocks_->media2, MediaId, Lba, BufferSize, Buffer, true);
  return status == EFI_SUCCESS || status == EFI_DEVICE_ERROR ? d->Complete(Token, status) : status;
}

EFI_STATUS EFIAPI BlockDisk::FlushBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, EFI_BLOCK_IO2_TOKEN *Token) {
  BlockDisk *d = Of(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = d->Flush(d->blocks_->media2);
  return status == EFI_NO_MEDIA ? status : d->Complete(Token, status);
}

}  // namespace emu

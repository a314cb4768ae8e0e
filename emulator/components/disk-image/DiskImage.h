// Disks of the emulated platform: EFI_BLOCK_IO_PROTOCOL and EFI_BLOCK_IO2_PROTOCOL over a raw disk
// image file, or over no medium at all (a drive whose tray is empty answers EFI_NO_MEDIA). The
// image is opened once, without following a link, and only as a regular file; it is read and
// written in place (512-byte blocks), never held in memory, and only written when it was opened
// writable. Every request is checked against the medium before the file is touched.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "Protocol/BlockIo.h"
#include "Protocol/BlockIo2.h"

namespace emu {

class Emulator;

inline constexpr uint32_t kDiskBlockSize = 512;

class DiskImage {
 public:
  // The image at `file`, or nothing with *problem set (naming the file) when it is a link, not a
  // regular file, cannot be opened, or is not a non-zero number of whole blocks.
  static std::unique_ptr<DiskImage> Open(const std::string &file, bool writable, std::string *problem);
  ~DiskImage();
  DiskImage(const DiskImage &) = delete;
  DiskImage &operator=(const DiskImage &) = delete;

  uint64_t Blocks() const { return blocks_; }
  bool Writable() const { return writable_; }
  // Whole transfers at a byte offset inside the image; FALSE when the file fails or ends early.
  bool Read(uint64_t offset, void *buffer, uint64_t size) const;
  bool Write(uint64_t offset, const void *buffer, uint64_t size);
  bool Flush();

 private:
  DiskImage(int fd, uint64_t blocks, bool writable) : fd_(fd), blocks_(blocks), writable_(writable) {}
  int fd_;
  uint64_t blocks_;
  bool writable_;
};

// The two block protocols of one drive, each with its own media record (they differ only where
// a platform makes their removable-media flags differ).
class BlockDisk {
 public:
  // No image: the drive has no medium.
  BlockDisk(Emulator &emu, std::shared_ptr<DiskImage> image, bool blockIoRemovable, bool blockIo2Removable);
  ~BlockDisk();
  BlockDisk(const BlockDisk &) = delete;
  BlockDisk &operator=(const BlockDisk &) = delete;

  EFI_BLOCK_IO_PROTOCOL *BlockIo();
  EFI_BLOCK_IO2_PROTOCOL *BlockIo2();

  struct Blocks;  // the protocol blocks, each pointing back to its disk

 private:
  EFI_STATUS Transfer(const EFI_BLOCK_IO_MEDIA &media, UINT32 mediaId, EFI_LBA lba, UINTN size, VOID *buffer,
                      bool write);
  EFI_STATUS Flush(const EFI_BLOCK_IO_MEDIA &media);
  EFI_STATUS Complete(EFI_BLOCK_IO2_TOKEN *token, EFI_STATUS status);
  static BlockDisk *Of(EFI_BLOCK_IO_PROTOCOL *This);
  static BlockDisk *Of(EFI_BLOCK_IO2_PROTOCOL *This);

  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                      VOID *Buffer);
  static EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                       VOID *Buffer);
  static EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This);
  static EFI_STATUS EFIAPI ResetEx(EFI_BLOCK_IO2_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                        EFI_BLOCK_IO2_TOKEN *Token, UINTN BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI WriteBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                         EFI_BLOCK_IO2_TOKEN *Token, UINTN BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI FlushBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, EFI_BLOCK_IO2_TOKEN *Token);

  Emulator &emu_;
  std::shared_ptr<DiskImage> image_;
  std::unique_ptr<Blocks> blocks_;
};

}  // namespace emu

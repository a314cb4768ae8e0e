// make-disk-image OUTPUT: the default platform's disk, a GUID-partitioned image with one EFI
// system partition at LBA 0x800 of 0x100000 blocks (the partition its loaders' HD() nodes name).
// Every GUID is fixed and nothing depends on the time or the host, so two builds make the same
// bytes. Only the partition tables are written: the file is sparse, a few pages on disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kBlock = 512;
constexpr uint64_t kPartitionStart = 0x800, kPartitionBlocks = 0x100000;
constexpr uint64_t kDiskBlocks = kPartitionStart + kPartitionBlocks + 0x800;  // 1 MiB after it for the backup
constexpr uint32_t kEntries = 128, kEntrySize = 128;
constexpr uint64_t kEntryBlocks = kEntries * kEntrySize / kBlock;

// GUIDs in their on-disk form (the first three fields little-endian), from the text form.
struct Guid {
  uint8_t bytes[16];
};
constexpr Guid MakeGuid(uint32_t a, uint16_t b, uint16_t c, uint16_t d, uint64_t e) {
  Guid g{};
  for (int i = 0; i < 4; ++i) g.bytes[i] = static_cast<uint8_t>(a >> (8 * i));
  for (int i = 0; i < 2; ++i) g.bytes[4 + i] = static_cast<uint8_t>(b >> (8 * i));
  for (int i = 0; i < 2; ++i) g.bytes[6 + i] = static_cast<uint8_t>(c >> (8 * i));
  g.bytes[8] = static_cast<uint8_t>(d >> 8), g.bytes[9] = static_cast<uint8_t>(d);
  for (int i = 0; i < 6; ++i) g.bytes[10 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
  return g;
}
constexpr Guid kEspType = MakeGuid(0xC12A7328, 0xF81F, 0x11D2, 0xBA4B, 0x00A0C93EC93B);
// The partition's own GUID is the signature of the loaders' HD(1,GPT,...) nodes.
constexpr Guid kPartitionGuid = MakeGuid(0xA3A2A1A0, 0xA5A4, 0xA7A6, 0xA8A9, 0xAAABACADAEAF);
constexpr Guid kDiskGuid = MakeGuid(0x4D1F6E2A, 0x3B58, 0x4C90, 0x9E17, 0x52A8D0C4B36F);

uint32_t Crc32(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}

template <typename T>
void Put(std::vector<uint8_t> &block, size_t at, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) block[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

std::vector<uint8_t> Entries() {
  std::vector<uint8_t> entries(kEntries * kEntrySize);
  std::memcpy(&entries[0], kEspType.bytes, 16);
  std::memcpy(&entries[16], kPartitionGuid.bytes, 16);
  Put<uint64_t>(entries, 32, kPartitionStart);
  Put<uint64_t>(entries, 40, kPartitionStart + kPartitionBlocks - 1);
  const char16_t name[] = u"EFI system partition";
  for (size_t i = 0; name[i] != 0; ++i) Put<uint16_t>(entries, 56 + 2 * i, name[i]);
  return entries;
}

std::vector<uint8_t> Header(uint64_t myLba, uint64_t alternateLba, uint64_t entriesLba, uint32_t entriesCrc) {
  std::vector<uint8_t> block(kBlock);
  std::memcpy(&block[0], "EFI PART", 8);
  Put<uint32_t>(block, 8, 0x00010000);
  Put<uint32_t>(block, 12, 92);
  Put<uint64_t>(block, 24, myLba);
  Put<uint64_t>(block, 32, alternateLba);
  Put<uint64_t>(block, 40, 2 + kEntryBlocks);                 // first usable
  Put<uint64_t>(block, 48, kDiskBlocks - 2 - kEntryBlocks);   // last usable
  std::memcpy(&block[56], kDiskGuid.bytes, 16);
  Put<uint64_t>(block, 72, entriesLba);
  Put<uint32_t>(block, 80, kEntries);
  Put<uint32_t>(block, 84, kEntrySize);
  Put<uint32_t>(block, 88, entriesCrc);
  Put<uint32_t>(block, 16, Crc32(block.data(), 92));
  return block;
}

std::vector<uint8_t> ProtectiveMbr() {
  std::vector<uint8_t> block(kBlock);
  block[446 + 2] = 0x02;  // CHS of LBA 1
  block[446 + 4] = 0xEE;
  block[446 + 5] = block[446 + 6] = block[446 + 7] = 0xFF;
  Put<uint32_t>(block, 446 + 8, 1);
  Put<uint32_t>(block, 446 + 12, static_cast<uint32_t>(kDiskBlocks - 1));
  block[510] = 0x55, block[511] = 0xAA;
  return block;
}

bool Write(int fd, uint64_t lba, const std::vector<uint8_t> &bytes) {
  return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(lba * kBlock)) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-disk-image OUTPUT\n");
    return 2;
  }
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(kDiskBlocks * kBlock)) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const std::vector<uint8_t> entries = Entries();
  const uint32_t entriesCrc = Crc32(entries.data(), entries.size());
  const uint64_t last = kDiskBlocks - 1, backupEntries = last - kEntryBlocks;
  const bool written = Write(fd, 0, ProtectiveMbr()) && Write(fd, 1, Header(1, last, 2, entriesCrc)) &&
                       Write(fd, 2, entries) && Write(fd, backupEntries, entries) &&
                       Write(fd, last, Header(last, 1, backupEntries, entriesCrc));
  if (!written || close(fd) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}

// Firmware volumes and their files as bytes: building a volume of FFS2 files (the host tool that
// makes DxeDrivers.fv) and walking one with every length and checksum checked (the emulator's
// volume protocol and dispatcher). Host only; needs nothing of the emulator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Pi/FirmwareVolume.h"

namespace ffs2 {

struct SectionInput {
  EFI_SECTION_TYPE Type;
  std::vector<uint8_t> Data;  // after the section header
};

// One section: its 4-byte header (the size covers header and data) and the data.
std::vector<uint8_t> BuildSection(EFI_SECTION_TYPE type, std::span<const uint8_t> data);
// UCS-2 text with its NUL, as the user-interface and version sections hold it.
std::vector<uint8_t> Ucs2(std::u16string_view text);

// One FFS file: header with both checksums, the sections each starting 4-byte aligned (from the
// file's start, which the volume places 8-byte aligned), state bits written for erase polarity 1.
std::vector<uint8_t> BuildFile(const EFI_GUID &name, EFI_FV_FILETYPE type, const std::vector<SectionInput> &sections);

// A DXE driver file: PE32, DXE_DEPEX, USER_INTERFACE and VERSION sections, in that order; an
// empty depex leaves the DXE_DEPEX section out.
std::vector<uint8_t> BuildDriverFile(const EFI_GUID &name, std::span<const uint8_t> pe32, std::span<const uint8_t> depex,
                                     std::u16string_view uiName, std::u16string_view version, uint16_t buildNumber);

// An FFS2 volume of the files in order, each 8-byte aligned, the gaps and the free space after
// the last file erased (0xFF), its length rounded up to whole blocks of one block-map run.
std::vector<uint8_t> BuildVolume(const std::vector<std::vector<uint8_t>> &files, uint32_t blockSize = 0x1000);

// Bytes summed as UINT16 words (the volume header checksum) and as bytes (file checksums).
uint16_t Sum16(std::span<const uint8_t> bytes);
uint8_t Sum8(std::span<const uint8_t> bytes);

// What is wrong and where, the offset counted from the start of the volume.
struct Problem {
  size_t Offset;
  std::string What;
};

struct Section {
  EFI_SECTION_TYPE Type;
  size_t Offset;      // of the section header in the volume
  size_t DataOffset;  // of the data after the header
  size_t DataSize;
};

struct File {
  EFI_GUID Name;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  size_t Offset;      // of the file header
  size_t Size;        // header included
  size_t DataOffset;  // of the first section
  std::vector<Section> Sections;
};

struct Volume {
  bool HeaderValid = false;
  uint64_t Length = 0;
  EFI_FVB_ATTRIBUTES_2 Attributes = 0;
  size_t HeaderLength = 0;
  uint32_t BlockSize = 0;  // of the first block run
  uint32_t NumBlocks = 0;
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> BlockMap;  // the runs, none empty, covering Length exactly
  std::vector<File> Files;        // the valid files, in volume order
  std::vector<Problem> Problems;  // everything refused, in volume order
};

// Walks the volume: a bad header refuses the whole volume; a file with a bad header, checksum,
// alignment or section list is refused alone and the walk goes on with the next file; a file whose
// size cannot be trusted ends the walk there. A file marked for update gives way to a valid file of
// the same name; any other second file of a name is refused.
Volume ParseVolume(std::span<const uint8_t> bytes);

// The sections of one file's data (base: the data's offset in the volume, for the problems).
bool ParseSections(std::span<const uint8_t> data, size_t base, std::vector<Section> *sections, Problem *problem);

std::string GuidText(const EFI_GUID &guid);
// The other way: exactly 8-4-4-4-12 hexadecimal digits (either case), nothing before or after.
bool ParseGuidText(std::string_view text, EFI_GUID *guid);

}  // namespace ffs2

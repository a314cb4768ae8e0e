#include "emulator/components/firmware-volume/FfsFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unordered_map>

namespace ffs2 {
namespace {

constexpr EFI_GUID kFfs2 = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
// The state of a finished file: header built, header valid, data valid.
constexpr uint8_t kValidState = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
// A section whose 24-bit size is all ones carries its real size in a UINT32 after the header.
constexpr uint32_t kExtendedSectionSize = 0xFFFFFF;
// The largest value the 24-bit Size field of a file header can hold, one byte short of 16 MiB.
constexpr size_t kMaxFfs2FileSize = 0xFFFFFF;

// Works for any alignment but zero, not just powers of two; 0x1001 aligned to 0x1000 gives 0x2000,
// and an aligned value stays as it is.
size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The lowest byte comes first: 34 12 00 reads as 0x1234.
uint32_t Size24(const UINT8 (&size)[3]) { return uint32_t(size[0]) | uint32_t(size[1]) << 8 | uint32_t(size[2]) << 16; }

// Bits above the 24th are dropped without notice. BuildFile checks the file size before it calls
// this; a section too large for the field also makes its file too large, so BuildFile throws it
// away.
void SetSize24(UINT8 (&size)[3], size_t value) {
  size[0] = uint8_t(value);
  size[1] = uint8_t(value >> 8);
  size[2] = uint8_t(value >> 16);
}

// Names seen in the walk, hashed whole: a volume of many files is read in linear time.
struct GuidHash {
  size_t operator()(const EFI_GUID &g) const {
    uint64_t a, b;
    std::memcpy(&a, &g, sizeof a);
    std::memcpy(&b, reinterpret_cast<const uint8_t *>(&g) + sizeof a, sizeof b);
    return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};
struct GuidEqual {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const { return std::memcmp(&a, &b, sizeof a) == 0; }
};

// The alignment the file's attributes ask of its data: bits 5:3 index a table, which the second
// alignment bit moves up to 128 KiB .. 16 MiB.
size_t DataAlignment(EFI_FFS_FILE_ATTRIBUTES attributes) {
  static constexpr size_t kSmall[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  const unsigned index = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  return (attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0 ? size_t{0x20000} << index : kSmall[index];
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// Adds little-endian words modulo 0x10000. An odd last byte is not counted, which is why
// ParseVolume insists on an even header length before calling this.
uint16_t Sum16(std::span<const uint8_t> bytes) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum = uint16_t(sum + (bytes[i] | bytes[i + 1] << 8));
  return sum;
}

// The sum wraps modulo 256, so a range that includes its own correct checksum byte adds up to
// zero.
uint8_t Sum8(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = uint8_t(sum + b);
  return sum;
}

std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool ParseGuidText(std::string_view text, EFI_GUID *guid) {
  constexpr size_t kDashes[] = {8, 13, 18, 23};
  if (text.size() != 36) return false;
  uint8_t digits[32];
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (std::find(std::begin(kDashes), std::end(kDashes), i) != std::end(kDashes)) {
      if (c != '-') return false;
      continue;
    }
    if (c >= '0' && c <= '9') digits[n++] = uint8_t(c - '0');
    else if (c >= 'A' && c <= 'F') digits[n++] = uint8_t(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') digits[n++] = uint8_t(c - 'a' + 10);
    else return false;
  }
  const auto value = [&](size_t from, size_t count) {
    uint32_t v = 0;
    for (size_t i = 0; i < count; ++i) v = v << 4 | digits[from + i];
    return v;
  };
  guid->Data1 = value(0, 8);
  guid->Data2 = uint16_t(value(8, 4));
  guid->Data3 = uint16_t(value(12, 4));
  for (size_t i = 0; i < 8; ++i) guid->Data4[i] = uint8_t(value(16 + 2 * i, 2));
  return true;
}

// The size does not include padding: 10 bytes of data give a size of 14, and BuildFile adds the 2
// gap bytes only if another section follows.
std::vector<uint8_t> BuildSection(EFI_SECTION_TYPE type, std::span<const uint8_t> data) {
  EFI_COMMON_SECTION_HEADER header{};
  SetSize24(header.Size, sizeof header + data.size());
  header.Type = type;
  std::vector<uint8_t> out(sizeof header);
  std::memcpy(out.data(), &header, sizeof header);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Each unit is stored low byte first, so u"1.0" becomes 31 00 2E 00 30 00 00 00.
std::vector<uint8_t> Ucs2(std::u16string_view text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Reserves room for the header, appends the sections, and fills the header in last, when the total
// size is known. Returns an empty vector when the file would exceed the 24-bit size.
std::vector<uint8_t> BuildFile(const EFI_GUID &name, EFI_FV_FILETYPE type, const std::vector<SectionInput> &sections) {
  std::vector<uint8_t> file(sizeof(EFI_FFS_FILE_HEADER), 0);
  for (const SectionInput &s : sections) {
    // Sections start 4-byte aligned from the file's start; the gap bytes are zero.
    file.resize(AlignUp(file.size(), 4), 0);
    const std::vector<uint8_t> bytes = BuildSection(s.Type, s.Data);
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  if (file.size() > kMaxFfs2FileSize) return {};

  EFI_FFS_FILE_HEADER header{};
  header.Name = name;
  header.Type = type;
  header.Attributes = FFS_ATTRIB_CHECKSUM;
  SetSize24(header.Size, file.size());
  // The header checksum counts State and the file checksum as zero.
  header.IntegrityCheck = 0;
  header.State = 0;
  std::memcpy(file.data(), &header, sizeof header);
  // The checksum is what brings the sum to zero: a sum of 0x37 gives 0xC9, and a sum of 0 gives
  // 0x100, which the cast turns into 0. The header has to be in the buffer already, with its size
  // set, for this to count the right bytes.
  const uint8_t headerSum = uint8_t(0x100 - Sum8({file.data(), sizeof header}));
  // Covers everything after the header, the gap bytes between sections included.
  const uint8_t dataSum = uint8_t(0x100 - Sum8({file.data() + sizeof header, file.size() - sizeof header}));
  // The header checksum is the low byte and the file checksum the high byte, the split ParseVolume
  // relies on.
  header.IntegrityCheck = uint16_t(headerSum | dataSum << 8);
  // With erase polarity 1 a state bit is set by clearing it.
  header.State = uint8_t(~kValidState);
  // The second copy brings in the checksums and the state, which had to be zero while the header
  // was summed.
  std::memcpy(file.data(), &header, sizeof header);
  return file;
}

std::vector<uint8_t> BuildDriverFile(const EFI_GUID &name, std::span<const uint8_t> pe32, std::span<const uint8_t> depex,
                                     std::u16string_view uiName, std::u16string_view version, uint16_t buildNumber) {
  std::vector<uint8_t> versionData{uint8_t(buildNumber), uint8_t(buildNumber >> 8)};
  const std::vector<uint8_t> versionText = Ucs2(version);
  versionData.insert(versionData.end(), versionText.begin(), versionText.end());
  std::vector<SectionInput> sections{{EFI_SECTION_PE32, {pe32.begin(), pe32.end()}}};
  if (!depex.empty()) sections.push_back({EFI_SECTION_DXE_DEPEX, {depex.begin(), depex.end()}});
  sections.push_back({EFI_SECTION_USER_INTERFACE, Ucs2(uiName)});
  sections.push_back({EFI_SECTION_VERSION, versionData});
  return BuildFile(name, EFI_FV_FILETYPE_DRIVER, sections);
}

// Puts the files down first and writes the header last, since its length and block count depend on
// the final size. The block size must not be zero.
std::vector<uint8_t> BuildVolume(const std::vector<std::vector<uint8_t>> &files, uint32_t blockSize) {
  constexpr size_t kHeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  std::vector<uint8_t> volume(kHeaderLength, 0);
  for (const auto &file : files) {
    volume.resize(AlignUp(volume.size(), 8), 0xFF);
    volume.insert(volume.end(), file.begin(), file.end());
  }
  // With 0x1000-byte blocks, 0x2345 bytes of header and files grow to 0x3000, which the block map
  // then describes as 3 blocks.
  volume.resize(std::max<size_t>(AlignUp(volume.size(), blockSize), blockSize), 0xFF);

  EFI_FIRMWARE_VOLUME_HEADER header{};
  header.FileSystemGuid = kFfs2;
  header.FvLength = volume.size();
  header.Signature = EFI_FVH_SIGNATURE;
  header.Attributes = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_MEMORY_MAPPED |
                      EFI_FVB2_ERASE_POLARITY | EFI_FVB2_ALIGNMENT_8;
  header.HeaderLength = kHeaderLength;
  header.Revision = EFI_FVH_REVISION;
  header.BlockMap[0] = {uint32_t(volume.size() / blockSize), blockSize};
  // This first copy has a Checksum of zero, so the sum that follows covers the finished header and
  // block map without an old value in it.
  std::memcpy(volume.data(), &header, sizeof header);
  // The block map ends with a zero entry, already zero in the buffer.
  header.Checksum = uint16_t(0x10000 - Sum16({volume.data(), kHeaderLength}));
  std::memcpy(volume.data(), &header, sizeof header);
  return volume;
}

// Positions are kept relative to data, because alignment counts from there, and base is added only
// for what is reported. After a false return *sections still holds the sections read before the
// bad one.
bool ParseSections(std::span<const uint8_t> data, size_t base, std::vector<Section> *sections, Problem *problem) {
  size_t pos = 0;
  while (pos < data.size()) {
    // Also catches 1 to 3 stray bytes at the end, too few for a header.
    if (data.size() - pos < sizeof(EFI_COMMON_SECTION_HEADER)) {
      *problem = {base + pos, std::to_string(data.size() - pos) + " bytes after the last section are no section"};
      return false;
    }
    EFI_COMMON_SECTION_HEADER header;
    std::memcpy(&header, data.data() + pos, sizeof header);
    size_t headerSize = sizeof header, size = Size24(header.Size);
    if (size == kExtendedSectionSize) {
      uint32_t extended = 0;
      // The header is now 8 bytes long, so the room has to be checked again before the extra
      // UINT32 is read.
      if (data.size() - pos < sizeof header + sizeof extended) {
        *problem = {base + pos, "section header with an extended size is cut off"};
        return false;
      }
      std::memcpy(&extended, data.data() + pos + sizeof header, sizeof extended);
      headerSize += sizeof extended;
      size = extended;
    }
    // A size below the header's would make the data size wrap around, and a size of zero would
    // keep the loop in place forever. Comparing with the bytes left avoids adding an untrusted
    // size to pos.
    if (size < headerSize || size > data.size() - pos) {
      *problem = {base + pos, "section size " + Hex(size) + " does not fit the file (" +
                                  Hex(data.size() - pos) + " bytes left)"};
      return false;
    }
    sections->push_back({header.Type, base + pos, base + pos + headerSize, size - headerSize});
    // The padding after the last section may be absent: 14 bytes of data holding one 14-byte
    // section move pos to 16, and the loop simply ends.
    pos = AlignUp(pos + size, 4);
  }
  return true;
}

Volume ParseVolume(std::span<const uint8_t> bytes) {
  Volume v;
  auto refuse = [&](size_t offset, std::string what) {
    v.Problems.push_back({offset, std::move(what)});
    return v;
  };
  EFI_FIRMWARE_VOLUME_HEADER header;
  if (bytes.size() < sizeof header) return refuse(0, "shorter than a volume header (" + Hex(bytes.size()) + " bytes)");
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.Signature != EFI_FVH_SIGNATURE)
    return refuse(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), "no volume signature");
  if (std::memcmp(&header.FileSystemGuid, &kFfs2, sizeof kFfs2) != 0)
    return refuse(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid),
                  "file system " + GuidText(header.FileSystemGuid) + " is not FFS2");
  if (header.Revision != EFI_FVH_REVISION)
    return refuse(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision),
                  "header revision " + std::to_string(header.Revision) + " is not 2");
  if (header.FvLength > bytes.size() || header.FvLength < sizeof header)
    return refuse(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength),
                  "volume length " + Hex(header.FvLength) + " does not fit the " + Hex(bytes.size()) + " bytes");
  const size_t length = header.FvLength;
  if (header.HeaderLength < sizeof header + sizeof(EFI_FV_BLOCK_MAP_ENTRY) || header.HeaderLength % 2 != 0 ||
      header.HeaderLength > length)
    return refuse(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength),
                  "header length " + Hex(header.HeaderLength) + " is not possible");
  if (Sum16(bytes.first(header.HeaderLength)) != 0)
    return refuse(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), "volume header checksum is wrong");
  // The block runs must end with a zero entry inside the header and cover the volume exactly; no
  // run may reach past what the runs before it left, so the total cannot wrap.
  uint64_t covered = 0;
  bool ended = false, fits = true;
  for (size_t at = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
       at + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= header.HeaderLength; at += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    EFI_FV_BLOCK_MAP_ENTRY run;
    std::memcpy(&run, bytes.data() + at, sizeof run);
    if (run.NumBlocks == 0 && run.Length == 0) {
      ended = true;
      break;
    }
    // A run of no blocks, or of blocks of no bytes, describes nothing a block protocol could hand out.
    const uint64_t runBytes = uint64_t(run.NumBlocks) * run.Length;
    if (runBytes == 0 || runBytes > length - covered) {
      fits = false;
      break;
    }
    if (v.BlockSize == 0) {
      v.BlockSize = run.Length;
      v.NumBlocks = run.NumBlocks;
    }
    v.BlockMap.push_back(run);
    covered += runBytes;
  }
  if (!ended || !fits || covered != length || v.BlockSize == 0) {
    v.BlockSize = v.NumBlocks = 0;
    v.BlockMap.clear();
    return refuse(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap),
                  "block map does not describe the " + Hex(length) + " bytes of the volume");
  }
  v.HeaderValid = true;
  v.Length = length;
  v.Attributes = header.Attributes;
  v.HeaderLength = header.HeaderLength;

  size_t offset = header.HeaderLength;
  if (header.ExtHeaderOffset != 0) {
    EFI_FIRMWARE_VOLUME_EXT_HEADER ext;
    if (header.ExtHeaderOffset < header.HeaderLength || header.ExtHeaderOffset > length ||
        length - header.ExtHeaderOffset < sizeof ext)
      return refuse(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset), "extended header lies outside");
    std::memcpy(&ext, bytes.data() + header.ExtHeaderOffset, sizeof ext);
    if (ext.ExtHeaderSize < sizeof ext || ext.ExtHeaderSize > length - header.ExtHeaderOffset)
      return refuse(header.ExtHeaderOffset, "extended header size " + Hex(ext.ExtHeaderSize) + " does not fit");
    offset = header.ExtHeaderOffset + ext.ExtHeaderSize;
  }

  const bool polarity = (header.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const uint8_t erased = polarity ? 0xFF : 0x00;
  // Each name once: where its file is in Files, and whether that file is an old copy marked for
  // update, which a valid copy of the same name supersedes.
  struct Named {
    size_t Index;
    bool MarkedForUpdate;
  };
  std::unordered_map<EFI_GUID, Named, GuidHash, GuidEqual> named;
  std::vector<bool> superseded;  // by index into Files
  for (offset = AlignUp(offset, 8); offset < length && length - offset >= sizeof(EFI_FFS_FILE_HEADER);
       offset = AlignUp(offset, 8)) {
    const uint8_t *at = bytes.data() + offset;
    if (std::all_of(at, at + sizeof(EFI_FFS_FILE_HEADER), [&](uint8_t b) { return b == erased; })) break;  // free space
    EFI_FFS_FILE_HEADER file;
    std::memcpy(&file, at, sizeof file);
    const size_t size = Size24(file.Size);
    // Without a size to trust there is no next file to find.
    if ((file.Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
      v.Problems.push_back({offset + __builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes),
                            "file " + GuidText(file.Name) +
                                " has the large-file attribute, and FFS2 has no large files (its size is the "
                                "24-bit field); the files after it are not read"});
      break;
    }
    if (size < sizeof file || size > length - offset) {
      v.Problems.push_back({offset + __builtin_offsetof(EFI_FFS_FILE_HEADER, Size),
                            "file size " + Hex(size) + " does not fit the volume (" + Hex(length - offset) +
                                " bytes left); the files after it are not read"});
      break;
    }
    const size_t next = offset + size;
    const uint8_t state = polarity ? uint8_t(~file.State) : file.State;
    if ((state & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)) != 0) {
      offset = next;
      continue;
    }
    const std::string name = "file " + GuidText(file.Name);
    EFI_FFS_FILE_HEADER zeroed = file;
    zeroed.State = 0;
    zeroed.IntegrityCheck &= 0x00FF;
    if (Sum8({reinterpret_cast<const uint8_t *>(&zeroed), sizeof zeroed}) != 0) {
      v.Problems.push_back({offset + __builtin_offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck),
                            name + ": header checksum is wrong"});
      offset = next;
      continue;
    }
    if ((state & EFI_FILE_DATA_VALID) == 0) {
      v.Problems.push_back({offset + __builtin_offsetof(EFI_FFS_FILE_HEADER, State),
                            name + ": state " + Hex(state) + " is not a complete file"});
      offset = next;
      continue;
    }
    const uint8_t fileCheck = uint8_t(file.IntegrityCheck >> 8);
    const std::span<const uint8_t> data = bytes.subspan(offset + sizeof file, size - sizeof file);
    const bool checksummed = (file.Attributes & FFS_ATTRIB_CHECKSUM) != 0;
    if (checksummed ? uint8_t(Sum8(data) + fileCheck) != 0 : fileCheck != FFS_FIXED_CHECKSUM) {
      v.Problems.push_back({offset + __builtin_offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1,
                            name + ": data checksum is wrong"});
      offset = next;
      continue;
    }
    // The data must start on the boundary the attributes ask for, counted from the volume's start.
    const size_t alignment = DataAlignment(file.Attributes);
    if ((offset + sizeof file) % alignment != 0) {
      v.Problems.push_back({offset + __builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes),
                            name + ": data at " + Hex(offset + sizeof file) + " is not aligned to the " +
                                Hex(alignment) + " bytes its attributes ask for"});
      offset = next;
      continue;
    }
    if (file.Type == EFI_FV_FILETYPE_FFS_PAD) {
      offset = next;
      continue;
    }
    File parsed{file.Name, file.Type, file.Attributes, offset, size, offset + sizeof file, {}};
    // Raw files and the FFS-internal types hold no sections.
    if (file.Type != EFI_FV_FILETYPE_RAW && file.Type < EFI_FV_FILETYPE_FFS_MIN) {
      Problem problem;
      if (!ParseSections(data, offset + sizeof file, &parsed.Sections, &problem)) {
        problem.What = name + ": " + problem.What;
        v.Problems.push_back(problem);
        offset = next;
        continue;
      }
    }
    // Of two valid files of one name, an old copy marked for update gives way to the other (an
    // update cut off before the old copy was deleted); any other second file is refused.
    const bool marked = (state & EFI_FILE_MARKED_FOR_UPDATE) != 0;
    const auto [seen, first] = named.try_emplace(file.Name, Named{v.Files.size(), marked});
    if (!first) {
      Named &earlier = seen->second;
      if (earlier.MarkedForUpdate && !marked) {
        superseded[earlier.Index] = true;
        earlier = {v.Files.size(), false};
      } else if (!earlier.MarkedForUpdate && marked) {
        offset = next;
        continue;
      } else {
        v.Problems.push_back({offset, name + ": a second file of that name"});
        offset = next;
        continue;
      }
    }
    v.Files.push_back(std::move(parsed));
    superseded.push_back(false);
    offset = next;
  }
  if (std::find(superseded.begin(), superseded.end(), true) != superseded.end()) {
    std::vector<File> kept;
    for (size_t i = 0; i < v.Files.size(); ++i)
      if (!superseded[i]) kept.push_back(std::move(v.Files[i]));
    v.Files = std::move(kept);
  }
  return v;
}

}  // namespace ffs2

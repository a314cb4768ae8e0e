/*
 * Turns the bytes of an x64 PE32+ file into a relocated memory image and looks up resources in it.
 * ParseHeaders comes first: it checks the header fields, section ranges and the two directories
 * used here, and the ImageInfo it returns is what the other steps index by without repeating those
 * checks. MapImage then lays the file out at its RVAs, and ApplyRelocations and FindResource work
 * on that mapped copy, not on the file. No state is kept between calls; failures come back as a
 * reason string beside an empty or false result.
 */
#include "emulator/loader/PeImage.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace emu::pe {
namespace {

// Does no bounds check, so callers test the range with Fits or a size comparison first. The memcpy
// allows offsets that are not aligned for T.
template <typename T>
T ReadAt(std::span<const uint8_t> bytes, uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Subtracts instead of adding offset and size, so huge values cannot wrap around and pass. With
// offset 0x40, size 20 and limit 0x50 only 16 bytes remain, so the answer is false.
bool Fits(uint64_t offset, uint64_t size, uint64_t limit) { return offset <= limit && size <= limit - offset; }

// Returns false so that bool checks can return it directly; functions returning an optional ignore
// the result and return nullopt themselves. A null why drops the reason.
bool Fail(std::string *why, std::string reason) {
  if (why) *why = std::move(reason);
  return false;
}

// Bytes of a section that live in memory, and how many of them come from the file.
uint64_t SectionExtent(const EFI_IMAGE_SECTION_HEADER &s) { return s.VirtualSize ? s.VirtualSize : s.SizeOfRawData; }
// Raw data is usually padded to the file alignment, so it can exceed the section's memory size.
// VirtualSize 0x123 with 0x200 raw bytes copies 0x123; VirtualSize 0x1000 with the same raw size
// copies 0x200, and MapImage's zero fill supplies the rest.
uint64_t SectionCopySize(const EFI_IMAGE_SECTION_HEADER &s) {
  return std::min<uint64_t>(s.SizeOfRawData, SectionExtent(s));
}

bool CheckSections(const ImageInfo &info, uint64_t fileSize, std::string *why) {
  for (const EFI_IMAGE_SECTION_HEADER &s : info.sections) {
    const char *raw = reinterpret_cast<const char *>(s.Name);
    // A name of eight characters has no terminating NUL, hence the bounded length.
    std::string name(raw, strnlen(raw, sizeof s.Name));
    // Sections without raw data, such as zero-initialised ones, skip the file check because their
    // file pointer has no meaning.
    if (s.SizeOfRawData && !Fits(s.PointerToRawData, s.SizeOfRawData, fileSize))
      return Fail(why, "section " + name + " lies past the end of the file");
    if (!Fits(s.VirtualAddress, SectionExtent(s), info.SizeOfImage()))
      return Fail(why, "section " + name + " does not fit in SizeOfImage");
  }
  return true;
}

// Covers just the two directories that ApplyRelocations and FindResource read. Size 0 means the
// directory is absent, whatever its address says.
bool CheckDirectories(const ImageInfo &info, std::string *why) {
  for (uint32_t index : {EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE, EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC}) {
    const EFI_IMAGE_DATA_DIRECTORY &d = info.Dir(index);
    if (d.Size && !Fits(d.VirtualAddress, d.Size, info.SizeOfImage()))
      return Fail(why, "data directory " + std::to_string(index) + " lies outside the image");
  }
  return true;
}

}  // namespace

// Reports the machine type of any PE file, not just x64, so a caller can tell a foreign
// architecture from a file that is no PE at all (nullopt).
std::optional<uint16_t> Machine(std::span<const uint8_t> file) {
  const uint64_t size = file.size();
  if (size < sizeof(EFI_IMAGE_DOS_HEADER) || ReadAt<uint16_t>(file, 0) != EFI_IMAGE_DOS_SIGNATURE) return std::nullopt;
  const uint64_t peOffset = ReadAt<EFI_IMAGE_DOS_HEADER>(file, 0).e_lfanew;
  if (!Fits(peOffset, 4 + sizeof(EFI_IMAGE_FILE_HEADER), size) || ReadAt<uint32_t>(file, peOffset) != EFI_IMAGE_NT_SIGNATURE)
    return std::nullopt;
  return ReadAt<EFI_IMAGE_FILE_HEADER>(file, peOffset + 4).Machine;
}

// Checks run in file order, each range being tested before it is read, and the first failure sets
// the reason.
std::optional<ImageInfo> ParseHeaders(std::span<const uint8_t> file, std::string *why) {
  const uint64_t size = file.size();
  if (size < sizeof(EFI_IMAGE_DOS_HEADER) || ReadAt<uint16_t>(file, 0) != EFI_IMAGE_DOS_SIGNATURE) {
    Fail(why, "no DOS header");
    return std::nullopt;
  }
  const uint64_t peOffset = ReadAt<EFI_IMAGE_DOS_HEADER>(file, 0).e_lfanew;
  if (!Fits(peOffset, 4, size) || ReadAt<uint32_t>(file, peOffset) != EFI_IMAGE_NT_SIGNATURE) {
    Fail(why, "no PE signature");
    return std::nullopt;
  }
  if (!Fits(peOffset + 4, sizeof(EFI_IMAGE_FILE_HEADER), size)) {
    Fail(why, "file header truncated");
    return std::nullopt;
  }
  ImageInfo info;
  info.file = ReadAt<EFI_IMAGE_FILE_HEADER>(file, peOffset + 4);
  if (info.file.Machine != IMAGE_FILE_MACHINE_X64) {
    Fail(why, "machine is not x64");
    return std::nullopt;
  }
  const uint64_t optOffset = peOffset + 4 + sizeof(EFI_IMAGE_FILE_HEADER);
  const uint64_t optSize = info.file.SizeOfOptionalHeader;
  constexpr uint64_t kFixedPart = offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
  if (optSize < kFixedPart || !Fits(optOffset, optSize, size)) {
    Fail(why, "optional header truncated");
    return std::nullopt;
  }
  std::memcpy(&info.optional, file.data() + optOffset, kFixedPart);
  if (info.optional.Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    Fail(why, "optional header magic is not PE32+");
    return std::nullopt;
  }
  // The count is capped at the 16 slots of the array, and the directories claimed must lie inside
  // the optional header. With 6 directories that takes 112 + 6 * 8 = 160 bytes.
  const uint64_t dirCount =
      std::min<uint64_t>(info.optional.NumberOfRvaAndSizes, EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES);
  if (kFixedPart + dirCount * sizeof(EFI_IMAGE_DATA_DIRECTORY) > optSize) {
    Fail(why, "data directories run past the optional header");
    return std::nullopt;
  }
  std::memcpy(info.optional.DataDirectory, file.data() + optOffset + kFixedPart,
              dirCount * sizeof(EFI_IMAGE_DATA_DIRECTORY));

  // The section table follows the optional header's stated size, not the size of the struct, so
  // images with fewer directories are read correctly.
  const uint64_t sectionTable = optOffset + optSize;
  const uint64_t sectionCount = info.file.NumberOfSections;
  if (!Fits(sectionTable, sectionCount * sizeof(EFI_IMAGE_SECTION_HEADER), size)) {
    Fail(why, "section table lies past the end of the file");
    return std::nullopt;
  }
  for (uint64_t i = 0; i < sectionCount; ++i)
    info.sections.push_back(
        ReadAt<EFI_IMAGE_SECTION_HEADER>(file, sectionTable + i * sizeof(EFI_IMAGE_SECTION_HEADER)));

  const EFI_IMAGE_OPTIONAL_HEADER64 &o = info.optional;
  if (o.SizeOfImage == 0 || o.SizeOfImage > kMaxImageSize) {
    Fail(why, "SizeOfImage out of range");
    return std::nullopt;
  }
  // MapImage copies SizeOfHeaders bytes in one go, so the value must stay within both the file and
  // the image as well as reach the end of the section table.
  if (o.SizeOfHeaders < sectionTable + sectionCount * sizeof(EFI_IMAGE_SECTION_HEADER) || o.SizeOfHeaders > size ||
      o.SizeOfHeaders > o.SizeOfImage) {
    Fail(why, "SizeOfHeaders does not cover the headers or exceeds the file or image");
    return std::nullopt;
  }
  // An entry point of 0 is refused here too, since it would fall within the headers.
  if (o.AddressOfEntryPoint < o.SizeOfHeaders || o.AddressOfEntryPoint >= o.SizeOfImage) {
    Fail(why, "entry point outside the image");
    return std::nullopt;
  }
  if (!CheckSections(info, size, why) || !CheckDirectories(info, why)) return std::nullopt;
  return info;
}

// The image span must hold at least SizeOfImage bytes, and info must come from this same file.
// Clearing first leaves gaps between sections and their uninitialised tails at zero.
void MapImage(const ImageInfo &info, std::span<const uint8_t> file, std::span<uint8_t> image) {
  std::fill(image.begin(), image.end(), uint8_t{0});
  std::memcpy(image.data(), file.data(), info.optional.SizeOfHeaders);
  for (const EFI_IMAGE_SECTION_HEADER &s : info.sections)
    std::memcpy(image.data() + s.VirtualAddress, file.data() + s.PointerToRawData, SectionCopySize(s));
}

// Must run once per mapping: a second call would add the delta again. A failure midway leaves the
// targets already handled patched, so the image is not usable then.
bool ApplyRelocations(const ImageInfo &info, std::span<uint8_t> image, uint64_t newBase, std::string *why) {
  // Unsigned wraparound makes this work for a lower base too: moving from 0x180000000 to
  // 0x10000000 turns a stored 0x180001000 into 0x10001000.
  const uint64_t delta = newBase - info.PreferredBase();
  const EFI_IMAGE_DATA_DIRECTORY &dir = info.Dir(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  if (dir.Size == 0) {
    // Without the stripped flag, a missing table means there is nothing to adjust, and any base
    // will do.
    if (delta != 0 && (info.file.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED))
      return Fail(why, "relocations stripped from an image not loaded at its preferred base");
    return true;
  }
  const uint64_t end = uint64_t{dir.VirtualAddress} + dir.Size;
  const uint64_t imageSize = image.size();
  for (uint64_t at = dir.VirtualAddress; at < end;) {
    if (!Fits(at, sizeof(EFI_IMAGE_BASE_RELOCATION), end)) return Fail(why, "relocation block header truncated");
    const auto block = ReadAt<EFI_IMAGE_BASE_RELOCATION>(image, at);
    // The minimum size also guarantees that the loop advances; a block size of 0 would otherwise
    // repeat forever.
    if (block.SizeOfBlock < sizeof(EFI_IMAGE_BASE_RELOCATION) || (block.SizeOfBlock & 1) ||
        !Fits(at, block.SizeOfBlock, end))
      return Fail(why, "relocation block size invalid");
    const uint64_t entries = (block.SizeOfBlock - sizeof(EFI_IMAGE_BASE_RELOCATION)) / 2;
    for (uint64_t i = 0; i < entries; ++i) {
      const auto entry = ReadAt<uint16_t>(image, at + sizeof(EFI_IMAGE_BASE_RELOCATION) + 2 * i);
      const uint16_t type = entry >> 12;
      // For page 0x2000, entry 0xA018 splits into type 10 and offset 0x018, giving target 0x2018.
      const uint64_t target = uint64_t{block.VirtualAddress} + (entry & 0xFFF);
      // Absolute entries are padding that aligns the block, so they are skipped before their
      // target is checked.
      if (type == EFI_IMAGE_REL_BASED_ABSOLUTE) continue;
      if (type != EFI_IMAGE_REL_BASED_DIR64) return Fail(why, "unknown relocation type " + std::to_string(type));
      if (!Fits(target, 8, imageSize)) return Fail(why, "relocation target outside the image");
      const uint64_t value = ReadAt<uint64_t>(image, target) + delta;
      std::memcpy(image.data() + target, &value, 8);
    }
    at += block.SizeOfBlock;
  }
  return true;
}

// Walks the three levels of the resource tree: type by name, resource by id, then language. Not
// found gives empty data and no error; a malformed tree sets error. The data returned is a view
// into image, so it lasts only as long as that memory.
ResourceLookup FindResource(const ImageInfo &info, std::span<uint8_t> image, std::u16string_view typeName,
                            uint32_t nameId) {
  ResourceLookup result;
  const EFI_IMAGE_DATA_DIRECTORY &dir = info.Dir(EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE);
  if (dir.Size == 0) return result;
  const std::span<const uint8_t> tree(image.data() + dir.VirtualAddress, dir.Size);

  // Reads the entries of the directory at offset; empty and result.error set when malformed.
  auto entriesAt = [&](uint64_t offset) -> std::vector<EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY> {
    std::vector<EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY> entries;
    if (!Fits(offset, sizeof(EFI_IMAGE_RESOURCE_DIRECTORY), tree.size())) {
      result.error = "resource directory outside the resource section";
      return entries;
    }
    const auto d = ReadAt<EFI_IMAGE_RESOURCE_DIRECTORY>(tree, offset);
    const uint64_t count = uint64_t{d.NumberOfNamedEntries} + d.NumberOfIdEntries;
    if (!Fits(offset + sizeof(EFI_IMAGE_RESOURCE_DIRECTORY), count * sizeof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY),
              tree.size())) {
      result.error = "resource directory entries outside the resource section";
      return entries;
    }
    for (uint64_t i = 0; i < count; ++i)
      entries.push_back(ReadAt<EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY>(
          tree, offset + sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) + i * sizeof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY)));
    return entries;
  };
  // A name that is an id or runs outside the tree counts as no match, not as an error. The length
  // is in UTF-16 units, so "HII" needs 2 + 3 * 2 = 8 bytes.
  auto nameMatches = [&](uint32_t name) {
    if (!(name & EFI_IMAGE_RESOURCE_NAME_IS_STRING)) return false;
    const uint64_t at = name & ~EFI_IMAGE_RESOURCE_NAME_IS_STRING;
    if (!Fits(at, 2, tree.size())) return false;
    const uint64_t length = ReadAt<uint16_t>(tree, at);
    if (length != typeName.size() || !Fits(at + 2, 2 * length, tree.size())) return false;
    for (uint64_t i = 0; i < length; ++i)
      if (ReadAt<uint16_t>(tree, at + 2 + 2 * i) != typeName[i]) return false;
    return true;
  };
  // Finds the subdirectory the matching entry of the directory at offset leads to.
  auto descend = [&](uint64_t offset, auto matches) -> std::optional<uint64_t> {
    // A malformed directory yields no entries, so the loop ends with nullopt while result.error
    // already holds the reason. The first match decides; later entries are not tried.
    for (const EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY &e : entriesAt(offset)) {
      if (!matches(e.Name)) continue;
      if (!(e.OffsetToData & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY)) {
        result.error = "resource entry is not a directory where one is expected";
        return std::nullopt;
      }
      return e.OffsetToData & ~EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY;
    }
    return std::nullopt;
  };

  const auto typeDir = descend(0, nameMatches);
  if (!typeDir) return result;
  const auto nameDir = descend(*typeDir, [&](uint32_t name) { return name == nameId; });
  if (!nameDir) return result;
  const auto languages = entriesAt(*nameDir);
  if (languages.empty()) return result;
  // Takes the first language listed, whichever it is.
  const EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY &language = languages.front();
  if ((language.OffsetToData & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) ||
      !Fits(language.OffsetToData, sizeof(EFI_IMAGE_RESOURCE_DATA_ENTRY), tree.size())) {
    result.error = "resource data entry invalid";
    return result;
  }
  const auto data = ReadAt<EFI_IMAGE_RESOURCE_DATA_ENTRY>(tree, language.OffsetToData);
  // Unlike the tree's own offsets, this one is an RVA, so it is checked against the whole image
  // and may point outside the resource directory.
  if (!Fits(data.OffsetToData, data.Size, image.size())) {
    result.error = "resource data outside the image";
    return result;
  }
  result.data = image.subspan(data.OffsetToData, data.Size);
  return result;
}

}  // namespace emu::pe

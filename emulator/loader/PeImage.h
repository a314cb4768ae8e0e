// PE32+ image parsing, mapping and relocation on plain byte buffers. Every size and offset read
// from the file is checked against the file or the image before it is used, so a malformed image
// is refused with a reason instead of being half-loaded.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "IndustryStandard/PeImage.h"

namespace emu::pe {

struct ImageInfo {
  EFI_IMAGE_FILE_HEADER file{};
  EFI_IMAGE_OPTIONAL_HEADER64 optional{};  // directories beyond NumberOfRvaAndSizes read as zero
  std::vector<EFI_IMAGE_SECTION_HEADER> sections;

  uint64_t PreferredBase() const { return optional.ImageBase; }
  uint32_t SizeOfImage() const { return optional.SizeOfImage; }
  uint32_t EntryRva() const { return optional.AddressOfEntryPoint; }
  const EFI_IMAGE_DATA_DIRECTORY &Dir(uint32_t index) const { return optional.DataDirectory[index]; }
};

// The largest image the emulator agrees to map; real driver images are far below it.
inline constexpr uint32_t kMaxImageSize = 64U << 20;

// Checks the headers and the section table against the file: machine x64, PE32+ magic, headers,
// sections and data directories inside the file and the image. On failure returns nothing and
// says why in *why.
std::optional<ImageInfo> ParseHeaders(std::span<const uint8_t> file, std::string *why);

// The machine field of a file that has DOS and PE headers (nothing when it has not).
std::optional<uint16_t> Machine(std::span<const uint8_t> file);

// Copies the headers and each section's raw data to its RVA in image (SizeOfImage bytes) and
// zero-fills the rest.
void MapImage(const ImageInfo &info, std::span<const uint8_t> file, std::span<uint8_t> image);

// Applies the base relocations of a mapped image for its load address newBase. Only DIR64 (and
// ABSOLUTE padding) is known; anything else, or a block or target outside the image, fails.
bool ApplyRelocations(const ImageInfo &info, std::span<uint8_t> image, uint64_t newBase, std::string *why);

// Finds a resource by type name and numeric name id (any language) in a mapped image.
// Returns the data in the image, nothing when absent; a malformed tree fails with *why set.
struct ResourceLookup {
  std::optional<std::span<uint8_t>> data;
  std::string error;  // non-empty: the resource tree is malformed
};
ResourceLookup FindResource(const ImageInfo &info, std::span<uint8_t> image, std::u16string_view typeName,
                            uint32_t nameId);

}  // namespace emu::pe

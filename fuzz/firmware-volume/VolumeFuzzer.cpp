// Any bytes as a firmware volume: the walk must stay inside them, every file and section it hands
// out must lie inside the volume and inside its file, and the block runs of a volume it accepts
// must cover exactly its length (counted without wrapping).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "emulator/components/firmware-volume/Depex.h"
#include "emulator/components/firmware-volume/FfsFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const ffs2::Volume v = ffs2::ParseVolume(bytes);
  if (!v.HeaderValid && !v.Files.empty()) std::abort();
  unsigned __int128 covered = 0;
  for (const EFI_FV_BLOCK_MAP_ENTRY &run : v.BlockMap) {
    if (run.NumBlocks == 0 || run.Length == 0) std::abort();
    covered += static_cast<unsigned __int128>(run.NumBlocks) * run.Length;
  }
  if (v.HeaderValid && (covered != v.Length || v.Length > size)) std::abort();
  uint8_t sum = 0;
  for (const ffs2::File &f : v.Files) {
    if (f.Offset % 8 != 0 || f.Offset + f.Size > v.Length || f.DataOffset != f.Offset + 24) std::abort();
    for (const ffs2::Section &s : f.Sections) {
      if (s.Offset < f.DataOffset || s.DataOffset + s.DataSize > f.Offset + f.Size) std::abort();
      sum = uint8_t(sum + ffs2::Sum8(bytes.subspan(s.DataOffset, s.DataSize)));
      if (s.Type == EFI_SECTION_DXE_DEPEX) {
        depex::Expression e;
        size_t at = 0;
        std::string error;
        if (!depex::Parse(bytes.subspan(s.DataOffset, s.DataSize), &e, &at, &error) && at > s.DataSize) std::abort();
      }
    }
  }
  for (const ffs2::Problem &p : v.Problems)
    if (p.Offset > size || p.What.empty()) std::abort();
  // Keeps the reads of every section byte.
  asm volatile("" : : "r"(sum));
  return 0;
}

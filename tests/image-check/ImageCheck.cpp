#include "tests/image-check/ImageCheck.h"

#include <cstring>

#include "IndustryStandard/PeImage.h"

namespace image_check {
namespace {
template <typename T>
bool Read(std::span<const uint8_t> file, uint64_t offset, T *out) {
  if (offset > file.size() || sizeof(T) > file.size() - offset) return false;
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}
}  // namespace

std::vector<std::string> CheckImage(std::span<const uint8_t> file) {
  EFI_IMAGE_DOS_HEADER dos;
  uint32_t signature = 0;
  if (!Read(file, 0, &dos) || dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) return {"no DOS header"};
  if (!Read(file, dos.e_lfanew, &signature) || signature != EFI_IMAGE_NT_SIGNATURE) return {"no PE signature"};
  EFI_IMAGE_FILE_HEADER header;
  EFI_IMAGE_OPTIONAL_HEADER64 optional{};
  if (!Read(file, dos.e_lfanew + 4, &header)) return {"file header truncated"};
  const uint64_t optionalOffset = dos.e_lfanew + 4 + sizeof(EFI_IMAGE_FILE_HEADER);
  if (header.SizeOfOptionalHeader < sizeof(EFI_IMAGE_OPTIONAL_HEADER64) || !Read(file, optionalOffset, &optional))
    return {"optional header truncated or without all 16 data directories"};

  std::vector<std::string> problems;
  if (optional.Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) problems.push_back("magic is not 0x20B (PE32+)");
  if (header.Machine != IMAGE_FILE_MACHINE_X64) problems.push_back("machine is not 0x8664");
  if (optional.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) problems.push_back("subsystem is not 11");
  const EFI_IMAGE_DATA_DIRECTORY &relocations = optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  const EFI_IMAGE_DATA_DIRECTORY &imports = optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_IMPORT];
  // Relocatable: the linker did not strip the relocations (/fixed sets the flag). An image whose code
  // holds no absolute address has no fixups, so lld-link writes no directory, and it still loads at
  // any address; a directory that is there must point somewhere.
  if (header.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) problems.push_back("relocations stripped");
  if (optional.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC &&
      (relocations.Size != 0) != (relocations.VirtualAddress != 0))
    problems.push_back("malformed base-relocation directory");
  if (optional.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_IMPORT &&
      (imports.Size != 0 || imports.VirtualAddress != 0))
    problems.push_back("has an import directory");
  return problems;
}

}  // namespace image_check

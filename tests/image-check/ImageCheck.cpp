#include "tests/image-check/ImageCheck.h"

#include <cstring>

#include "emulator/loader/PeFormat.h"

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
  using namespace emu::pe;
  DosHeader dos;
  uint32_t signature = 0;
  if (!Read(file, 0, &dos) || dos.e_magic != kDosMagic) return {"no DOS header"};
  if (!Read(file, dos.e_lfanew, &signature) || signature != kPeSignature) return {"no PE signature"};
  FileHeader header;
  OptionalHeader64 optional{};
  if (!Read(file, dos.e_lfanew + 4, &header)) return {"file header truncated"};
  const uint64_t optionalOffset = dos.e_lfanew + 4 + sizeof(FileHeader);
  if (header.SizeOfOptionalHeader < sizeof(OptionalHeader64) || !Read(file, optionalOffset, &optional))
    return {"optional header truncated or without all 16 data directories"};

  std::vector<std::string> problems;
  if (optional.Magic != kMagicPe32Plus) problems.push_back("magic is not 0x20B (PE32+)");
  if (header.Machine != kMachineX64) problems.push_back("machine is not 0x8664");
  if (optional.Subsystem != kSubsystemEfiBootServiceDriver) problems.push_back("subsystem is not 11");
  if (optional.NumberOfRvaAndSizes <= kDirectoryBaseRelocation ||
      optional.Directory[kDirectoryBaseRelocation].Size == 0 ||
      optional.Directory[kDirectoryBaseRelocation].VirtualAddress == 0)
    problems.push_back("no base-relocation directory");
  if (optional.NumberOfRvaAndSizes > kDirectoryImport &&
      (optional.Directory[kDirectoryImport].Size != 0 || optional.Directory[kDirectoryImport].VirtualAddress != 0))
    problems.push_back("has an import directory");
  return problems;
}

}  // namespace image_check

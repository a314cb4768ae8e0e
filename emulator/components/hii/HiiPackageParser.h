// Parser of HII package lists as a database receives them: the list header, every package up to
// the end package, and for string packages the language and the string blocks (STRING_UCS2,
// SKIP1, SKIP2 and END; any other block type is refused). Every read is bounds-checked against the
// list's PackageLength and the package's own length.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Uefi/BaseTypes.h"

namespace emu {

struct HiiStringPackage {
  std::string Language;                       // the ASCII tag of the header
  uint16_t LanguageName = 0;                  // string id of the language's own name
  std::map<uint16_t, std::u16string> Strings;  // ids with text; skipped ids are absent
};

struct HiiPackageList {
  EFI_GUID Guid{};
  uint32_t Length = 0;
  std::vector<uint8_t> PackageTypes;  // every package in order, the end package included
  std::vector<HiiStringPackage> StringPackages;
};

// `bytes` holds at least the list; only PackageLength bytes of it are read. On failure returns
// nothing and sets *error to the reason.
std::optional<HiiPackageList> ParseHiiPackageList(std::span<const uint8_t> bytes, std::string *error);

}  // namespace emu

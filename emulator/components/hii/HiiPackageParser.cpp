/*
 * Turns the bytes of an HII package list into a structure with its string packages decoded, or
 * refuses it with a reason. ParseHiiPackageList walks the packages up to the end package and
 * passes string packages to ParseStringPackage, which assigns ids while walking the string blocks.
 * Lengths and offsets are checked before the bytes they cover are read. One bad package rejects
 * the entire list, so a caller never gets a partial result.
 */
#include "emulator/components/hii/HiiPackageParser.h"

#include <cstdio>
#include <cstring>

#include "Uefi/Hii.h"

namespace emu {
namespace {

// Assembles little-endian values byte by byte, so the address need not be aligned.
uint32_t Read32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Read16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// Returns false so that a caller can record the reason and leave in one expression; a null error
// drops the text.
bool Fail(std::string *error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

// Advances the id counter by `count`, refusing ids beyond 0xFFFF.
bool Skip(uint32_t &next, uint32_t count, std::string *error) {
  // The counter may reach 0x10000, meaning that id 0xFFFF is used up; the next string is then
  // refused.
  next += count;
  return next <= 0x10000 || Fail(error, "string ids run past 0xFFFF");
}

bool ParseStringPackage(std::span<const uint8_t> pkg, HiiStringPackage &out, std::string *error) {
  constexpr size_t kLanguageOffset = __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
  // Requires the fixed fields and at least a language terminator, which also covers the
  // fixed-offset reads below.
  if (pkg.size() < kLanguageOffset + 1) return Fail(error, "string package shorter than its header");
  const uint32_t hdrSize = Read32(pkg.data() + 4);
  const uint32_t infoOffset = Read32(pkg.data() + 8);
  if (hdrSize < kLanguageOffset + 1 || hdrSize > pkg.size())
    return Fail(error, "string package HdrSize " + std::to_string(hdrSize) + " outside the package");
  if (infoOffset < hdrSize || infoOffset > pkg.size())
    return Fail(error, "string package StringInfoOffset " + std::to_string(infoOffset) + " outside the package");
  out.LanguageName = Read16(pkg.data() + 44);
  const uint8_t *tag = pkg.data() + kLanguageOffset;
  // The search stops at the header's end, so an unterminated tag cannot run on into the string
  // blocks.
  const void *nul = std::memchr(tag, 0, hdrSize - kLanguageOffset);
  if (!nul) return Fail(error, "string package language not terminated inside its header");
  out.Language.assign(reinterpret_cast<const char *>(tag), static_cast<const uint8_t *>(nul) - tag);

  // Ids are implied by block order, starting at 1. Two strings take 1 and 2, a SKIP1 of 3 passes
  // over 3 to 5, and the following string gets 6.
  uint32_t next = 1;
  for (size_t at = infoOffset; at < pkg.size();) {
    const uint8_t type = pkg[at];
    switch (type) {
      case EFI_HII_SIBT_END:
        return true;
      case EFI_HII_SIBT_STRING_UCS2: {
        std::u16string text;
        size_t p = at + 1;
        for (;; p += 2) {
          if (p + 2 > pkg.size()) return Fail(error, "string block runs past the package");
          const char16_t c = char16_t(Read16(pkg.data() + p));
          if (c == 0) break;
          text.push_back(c);
        }
        // Checked before the cast to 16 bits, which would turn 0x10000 into id 0.
        if (next > 0xFFFF) return Fail(error, "string ids run past 0xFFFF");
        out.Strings[uint16_t(next)] = std::move(text);
        if (!Skip(next, 1, error)) return false;
        // p stands on the terminator, so the next block begins two bytes later.
        at = p + 2;
        break;
      }
      case EFI_HII_SIBT_SKIP1:
        if (at + 2 > pkg.size()) return Fail(error, "SKIP1 block runs past the package");
        if (!Skip(next, pkg[at + 1], error)) return false;
        at += 2;
        break;
      case EFI_HII_SIBT_SKIP2:
        if (at + 3 > pkg.size()) return Fail(error, "SKIP2 block runs past the package");
        if (!Skip(next, Read16(pkg.data() + at + 1), error)) return false;
        at += 3;
        break;
      default:
        return Fail(error, "string block type " + Hex(type) + " not supported");
    }
  }
  return Fail(error, "string package without an END block");
}

}  // namespace

std::optional<HiiPackageList> ParseHiiPackageList(std::span<const uint8_t> bytes, std::string *error) {
  constexpr size_t kHeader = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  if (bytes.size() < kHeader) {
    Fail(error, "package list shorter than its header");
    return std::nullopt;
  }
  HiiPackageList list;
  std::memcpy(&list.Guid, bytes.data(), sizeof list.Guid);
  list.Length = Read32(bytes.data() + 16);
  // The stated length may be smaller than the data, and the walk then stays within it.
  if (list.Length < kHeader || list.Length > bytes.size()) {
    Fail(error, "PackageLength " + std::to_string(list.Length) + " does not fit the data");
    return std::nullopt;
  }
  for (size_t at = kHeader;;) {
    if (at + 4 > list.Length) {
      Fail(error, "package list without an end package");
      return std::nullopt;
    }
    const uint32_t word = Read32(bytes.data() + at);
    // The low 24 bits are the length and the top 8 the type: 0x04000030 is a package of 0x30 bytes
    // and type 4.
    const uint32_t length = word & 0x00FFFFFFU;
    const uint8_t type = uint8_t(word >> 24);
    // A length below 4 could not cover its own header, and zero would keep the loop in place
    // forever.
    if (length < 4 || length > list.Length - at) {
      Fail(error, "package at offset " + std::to_string(at) + " has length " + std::to_string(length));
      return std::nullopt;
    }
    list.PackageTypes.push_back(type);
    // The end package is recorded in PackageTypes too; bytes after it are not examined.
    if (type == EFI_HII_PACKAGE_END) return list;
    if (type == EFI_HII_PACKAGE_STRINGS) {
      HiiStringPackage package;
      if (!ParseStringPackage(bytes.subspan(at, length), package, error)) return std::nullopt;
      list.StringPackages.push_back(std::move(package));
    }
    // Packages of other types leave only their type behind and are stepped over by length.
    at += length;
  }
}

}  // namespace emu

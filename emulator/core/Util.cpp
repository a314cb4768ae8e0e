// GUID, status and string helpers shared by the core and its users.
#include <cstdio>
#include <cstring>

#include "emulator/core/State.h"

namespace emu {

// Comparing raw bytes works because the GUID's fields (4, 2, 2 and 8 bytes) leave no padding
// between them.
bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }
// A consistent order for sorted containers, not a numeric one. On a little-endian machine Data1 =
// 0x100 (bytes 00 01 00 00) sorts before Data1 = 1 (bytes 01 00 00 00).
bool GuidLess(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0; }

std::string GuidToString(const EFI_GUID& g) {
  // The text takes 36 characters plus the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

namespace {
// The map is a function-local static, built on first use, so it is ready whichever caller comes
// first. It is returned by reference because RegisterGuidName writes into it.
std::map<EFI_GUID, std::string, GuidCompare>& GuidNames() {
  static std::map<EFI_GUID, std::string, GuidCompare> names = {
      {kEndOfDxeEventGroupGuid, "EndOfDxe"},
      {kReadyToBootEventGroupGuid, "ReadyToBoot"},
      {kExitBootServicesEventGroupGuid, "ExitBootServices"},
      {kVirtualAddressChangeEventGroupGuid, "VirtualAddressChange"},
      {kHobListGuid, "HobList"},
      {kLoadedImageProtocolGuid, "LoadedImage"},
      {kDevicePathProtocolGuid, "DevicePath"},
  };
  return names;
}
}  // namespace

// A second registration of the same GUID replaces the earlier name, the built-in ones included.
void RegisterGuidName(const EFI_GUID& guid, std::string name) { GuidNames()[guid] = std::move(name); }

std::string GuidName(const EFI_GUID& guid) {
  auto& names = GuidNames();
  auto it = names.find(guid);
  return it != names.end() ? it->second : GuidToString(guid);
}

std::string StatusName(EFI_STATUS status) {
  // Indexed by the error code without its high bit. The nullptr slots (0, 29 and 30) have no name
  // here and keep the later entries at their right index.
  static const char* const errors[] = {
      nullptr, "EFI_LOAD_ERROR", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED", "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY", "EFI_DEVICE_ERROR", "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL", "EFI_NO_MEDIA", "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED", "EFI_NO_RESPONSE", "EFI_NO_MAPPING", "EFI_TIMEOUT", "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED", "EFI_ABORTED", "EFI_ICMP_ERROR", "EFI_TFTP_ERROR", "EFI_PROTOCOL_ERROR",
      "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR", "EFI_END_OF_MEDIA", nullptr, nullptr,
      "EFI_END_OF_FILE", "EFI_INVALID_LANGUAGE", "EFI_COMPROMISED_DATA", "EFI_IP_ADDRESS_CONFLICT",
      "EFI_HTTP_ERROR"};
  static const char* const warnings[] = {"EFI_SUCCESS",          "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE",
                                         "EFI_WARN_WRITE_FAILURE", "EFI_WARN_BUFFER_TOO_SMALL",
                                         "EFI_WARN_STALE_DATA",  "EFI_WARN_FILE_SYSTEM",   "EFI_WARN_RESET_REQUIRED"};
  if (EFI_ERROR(status)) {
    // 0x800000000000000E loses its top bit, becomes 14 and yields EFI_NOT_FOUND.
    UINTN code = status & ~EFI_MAX_BIT;
    if (code < sizeof errors / sizeof errors[0] && errors[code]) return errors[code];
  } else if (status < sizeof warnings / sizeof warnings[0]) {
    return warnings[status];
  }
  // Reached by codes past either table and by the nullptr slots, which print as the full value
  // with the error bit still in it.
  return Hex(status);
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

std::string MemoryTypeName(UINT32 type) {
  static const char* const names[] = {"EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData",
                                      "EfiBootServicesCode", "EfiBootServicesData", "EfiRuntimeServicesCode",
                                      "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
                                      "EfiACPIReclaimMemory", "EfiACPIMemoryNVS", "EfiMemoryMappedIO",
                                      "EfiMemoryMappedIOPortSpace", "EfiPalCode", "EfiPersistentMemory",
                                      "EfiUnacceptedMemoryType"};
  // The table follows the numeric order of the memory types, so 7 gives EfiConventionalMemory. A
  // larger value such as 0x80000000 gives "MemoryType(0x80000000)".
  if (type < sizeof names / sizeof names[0]) return names[type];
  return "MemoryType(" + Hex(type) + ")";
}

// Reads at most max units and returns max when no terminator is among them. Callers rely on that
// result to tell an unterminated or overlong string from a good one.
size_t BoundedStrLen16(const CHAR16* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // Joins a high surrogate with the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A surrogate without its partner stays as it is and is written as three
    // bytes below.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // 0x20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string ToUtf8(const CHAR16* text) {
  if (!text) return "(null)";
  // The scan stops after 65536 units, which bounds the read when the text has no terminator.
  return ToUtf8(std::u16string_view(text, BoundedStrLen16(text, 1 << 16)));
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    uint32_t c = b;
    size_t extra = 0;
    // The lead byte tells how many continuation bytes follow and which of its own bits belong to
    // the character. A byte from 0x80 to 0xBF in lead position matches no branch and passes
    // through as its own value.
    if (b >= 0xF0) {
      c = b & 0x07;
      extra = 3;
    } else if (b >= 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if (b >= 0xC0) {
      c = b & 0x1F;
      extra = 1;
    }
    ++i;
    // The test against the text's end cuts a truncated sequence short instead of reading past it;
    // the bits gathered so far are still output.
    for (size_t k = 0; k < extra && i < text.size(); ++k, ++i)
      c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    if (c >= 0x10000) {
      // The reverse of the joining in ToUtf8: 0x1F600 less 0x10000 is 0xF600, which splits into
      // D83D (0xF600 >> 10 = 0x3D) and DE00 (the low ten bits, 0x200).
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// The reflected CRC-32 with initial value and final XOR of all ones; the ASCII text "123456789"
// gives 0xCBF43926. Size 0 gives 0 without touching data. The table is computed once, on the first
// call.
UINT32 Crc32(const void* data, size_t size) {
  static const std::array<UINT32, 256> table = [] {
    std::array<UINT32, 256> t{};
    for (UINT32 i = 0; i < 256; ++i) {
      UINT32 c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320U ^ (c >> 1)) : (c >> 1);
      t[i] = c;
    }
    return t;
  }();
  UINT32 crc = 0xFFFFFFFFU;
  auto* p = static_cast<const UINT8*>(data);
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFU;
}

}  // namespace emu

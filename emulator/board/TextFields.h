// The text forms users give GUIDs and times in (platform files, verify-image's database
// arguments), read strictly: every character in its place, no sign, no space, nothing after, and
// each number within its range.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "Uefi/BaseTypes.h"

namespace dxe_emu {

// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C": 36 characters, hex digits of either case with dashes
// at 8, 13, 18 and 23.
std::optional<EFI_GUID> ParseGuidText(std::string_view text);

struct TimeFields {
  uint16_t year;  // 1900-9999, as EFI_TIME holds it
  uint8_t month, day, hour, minute, second;
};
// What the range rules of ParseTimeText are, as messages give them.
inline constexpr const char *kTimeTextRange = "a year from 1900 to 9999, a day its month has";

// "YYYY-MM-DDTHH:MM:SS": 19 characters, the day within its month (leap years counted).
std::optional<TimeFields> ParseTimeText(std::string_view text);

}  // namespace dxe_emu

#include "emulator/board/TextFields.h"

namespace dxe_emu {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `count` hex digits from `at`; nothing when one is not a hex digit.
std::optional<uint32_t> Hex(std::string_view text, size_t at, size_t count) {
  uint32_t value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// `count` decimal digits from `at`.
std::optional<unsigned> Decimal(std::string_view text, size_t at, size_t count) {
  unsigned value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

unsigned DaysIn(unsigned year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<EFI_GUID> ParseGuidText(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  const auto data1 = Hex(text, 0, 8), data2 = Hex(text, 9, 4), data3 = Hex(text, 14, 4);
  if (!data1 || !data2 || !data3) return std::nullopt;
  EFI_GUID guid{};
  guid.Data1 = *data1;
  guid.Data2 = static_cast<UINT16>(*data2);
  guid.Data3 = static_cast<UINT16>(*data3);
  static constexpr size_t kByteAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 8; ++i) {
    const auto byte = Hex(text, kByteAt[i], 2);
    if (!byte) return std::nullopt;
    guid.Data4[i] = static_cast<UINT8>(*byte);
  }
  return guid;
}

std::optional<TimeFields> ParseTimeText(std::string_view text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto year = Decimal(text, 0, 4), month = Decimal(text, 5, 2), day = Decimal(text, 8, 2),
             hour = Decimal(text, 11, 2), minute = Decimal(text, 14, 2), second = Decimal(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*year < 1900 || *month < 1 || *month > 12 || *day < 1 || *day > DaysIn(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59)
    return std::nullopt;
  return TimeFields{static_cast<uint16_t>(*year), static_cast<uint8_t>(*month), static_cast<uint8_t>(*day),
                  static_cast<uint8_t>(*hour), static_cast<uint8_t>(*minute), static_cast<uint8_t>(*second)};
}

}  // namespace dxe_emu

/*
 * Runs the kit's formatted printers over tables of formats and compares the text and the returned
 * length, which counts characters without the terminator. Buffer sizes are passed in bytes, so a
 * CHAR16 buffer holds half as many units as its size. Later tests cover status names, cutting at
 * the buffer end, buffers with no room and characters that ASCII cannot hold.
 */
#include <climits>
#include <cstring>
#include <functional>

#include "FakeFirmware.h"
#include "kit/Print.h"

namespace {

// At namespace scope because the lambdas in ROW capture nothing, yet one row needs its address.
const EFI_GUID kGuid = EFI_GUID_VALUE(0x12345678, 0x9ABC, 0xDEF0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF);

// Argument types differ from row to row, so each row stores its three print calls as callables
// that already contain the arguments and need only a buffer and its size in bytes.
struct FormatCase {
  const char *expected;
  const char *format;
  std::function<UINTN(CHAR16 *, UINTN)> unicode;
  std::function<UINTN(CHAR8 *, UINTN)> ascii;
  std::function<UINTN(CHAR16 *, UINTN)> unicodeAsciiFormat;
};

// Every row is printed by all three printers from the same format and arguments.
#define ROW(expected, format, ...)                                                                       \
  FormatCase {                                                                                           \
    expected, format, [](CHAR16 *b, UINTN n) { return UnicodeSPrint(b, n, u"" format, __VA_ARGS__); }, \
        [](CHAR8 *b, UINTN n) { return AsciiSPrint(b, n, format, __VA_ARGS__); },                       \
        [](CHAR16 *b, UINTN n) { return UnicodeSPrintAsciiFormat(b, n, format, __VA_ARGS__); }          \
  }

// ROW needs at least one argument after the format, hence the unused 0 in rows without a
// conversion. %s takes a CHAR16 string and %a a CHAR8 string, whichever width the format itself
// has. A width counts the sign, so %05d of -42 gives -0042, and it also pads status names: %11r
// puts two spaces before the nine characters of Not Found. EFIERR(99) has no name and prints as
// hex, 99 being 0x63 below the error bit.
const FormatCase kFormats[] = {
    ROW("plain text", "plain text", 0),
    ROW("abc", "%s", u"abc"),
    ROW("xyz", "%a", "xyz"),
    ROW("Q", "%c", u'Q'),
    ROW("100%", "%d%%", 100),
    ROW("-42", "%d", -42),
    ROW("-2147483648", "%d", INT_MIN),
    ROW("4294967295", "%u", 4294967295U),
    ROW("-9223372036854775808", "%ld", LLONG_MIN),
    ROW("18446744073709551615", "%llu", ULLONG_MAX),
    ROW("abcdef", "%x", 0xABCDEFU),
    ROW("ABCDEF", "%X", 0xABCDEFU),
    ROW("123456789abcdef0", "%lx", 0x123456789ABCDEF0ULL),
    ROW("FFFFFFFF", "%X", 0xFFFFFFFFU),
    ROW("   42|", "%5d|", 42),
    ROW("-0042", "%05d", -42),
    ROW("42   |", "%-5d|", 42),
    ROW("+7", "%+d", 7),
    ROW("   7", "%*d", 4, 7),
    ROW("0000001F", "%08X", 0x1FU),
    ROW("Boot002A", "Boot%04X", 0x2AU),
    ROW("0000000000001234", "%p", reinterpret_cast<void *>(0x1234)),
    ROW("12345678-9ABC-DEF0-0123-456789ABCDEF", "%g", &kGuid),
    ROW("Success", "%r", EFI_SUCCESS),
    ROW("[  Not Found]", "[%11r]", EFI_NOT_FOUND),
    ROW("0x8000000000000063", "%r", EFIERR(99)),
    ROW("       abc|", "%10s|", u"abc"),
    ROW("xyz   |", "%-6a|", "xyz"),
    ROW("ab", "%.2s", u"abcdef"),
    ROW("    Q", "%5c", u'Q'),
    ROW("(null)", "%s", static_cast<const CHAR16 *>(nullptr)),
    ROW("Port 2", "%s %01d", u"Port", 2),
    ROW("\n\rPort 2 : Disk", "\n\r%s %s: %s", u"Port 2", u"", u"Disk"),
    ROW("%q", "%q", 0),
};

TEST(PrintTest, FormatsEveryConversion) {
  for (const FormatCase &c : kFormats) {
    SCOPED_TRACE(c.format);
    size_t length = std::strlen(c.expected);
    CHAR16 wide[128];
    EXPECT_EQ(c.unicode(wide, sizeof(wide)), length);
    EXPECT_EQ(Narrow(wide), c.expected);
    CHAR8 narrow[128];
    EXPECT_EQ(c.ascii(narrow, sizeof(narrow)), length);
    EXPECT_STREQ(narrow, c.expected);
    EXPECT_EQ(c.unicodeAsciiFormat(wide, sizeof(wide)), length);
    EXPECT_EQ(Narrow(wide), c.expected);
  }
}

struct StatusCase {
  EFI_STATUS status;
  const char *name;
};

// The spelling and capitals are compared exactly, as in "Media changed" beside "No Media". Errors
// carry the top bit and warnings do not, so EFI_LOAD_ERROR and EFI_WARN_UNKNOWN_GLYPH share the
// low value 1 and the lookup has to tell them apart by that bit.
const StatusCase kStatuses[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_NOT_READY, "Not Ready"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_WRITE_PROTECTED, "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
    {EFI_VOLUME_FULL, "Volume Full"},
    {EFI_NO_MEDIA, "No Media"},
    {EFI_MEDIA_CHANGED, "Media changed"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_NO_RESPONSE, "No Response"},
    {EFI_NO_MAPPING, "No mapping"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_NOT_STARTED, "Not started"},
    {EFI_ALREADY_STARTED, "Already started"},
    {EFI_ABORTED, "Aborted"},
    {EFI_ICMP_ERROR, "ICMP Error"},
    {EFI_TFTP_ERROR, "TFTP Error"},
    {EFI_PROTOCOL_ERROR, "Protocol Error"},
    {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
    {EFI_SECURITY_VIOLATION, "Security Violation"},
    {EFI_CRC_ERROR, "CRC Error"},
    {EFI_END_OF_MEDIA, "End of Media"},
    {EFI_END_OF_FILE, "End of File"},
    {EFI_INVALID_LANGUAGE, "Invalid Language"},
    {EFI_COMPROMISED_DATA, "Compromised Data"},
    {EFI_IP_ADDRESS_CONFLICT, "IP Address Conflict"},
    {EFI_HTTP_ERROR, "HTTP Error"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
    {EFI_WARN_STALE_DATA, "Warning Stale Data"},
    {EFI_WARN_FILE_SYSTEM, "Warning File System"},
    {EFI_WARN_RESET_REQUIRED, "Warning Reset Required"},
};

TEST(PrintTest, NamesEveryStatus) {
  for (const StatusCase &c : kStatuses) {
    CHAR16 text[64];
    UnicodeSPrint(text, sizeof(text), u"%r", c.status);
    EXPECT_EQ(Narrow(text), c.name);
  }
  // A code without a name gives null here rather than a placeholder text.
  EXPECT_EQ(StatusName(EFIERR(29)), nullptr);
}

// The buffer sits between guards; BufferSize covers only the part in between.
struct TruncationCase {
  const char *name;
  // In bytes, not characters: 12 bytes hold five CHAR16 characters and the terminator.
  size_t bufferBytes;
  const char16_t *format;
  const char *expected;  // what lands in the buffer before the terminator
};

// The terminator always gets the last whole unit. With 11 bytes there are five whole units, so
// four characters remain. With 10 bytes, %08X of 0x1F would be 0000001F but stops after four of
// its padding zeros.
const TruncationCase kTruncations[] = {
    {"FitsExactly", 12, u"Hello", "Hello"},
    {"CutAtLastCharacter", 12, u"Hello!", "Hello"},
    {"CutLongText", 12, u"Hello, world", "Hello"},
    {"OddByteCountRoundsDown", 11, u"Hello, world", "Hell"},
    {"CutInsidePadding", 10, u"%08X", "0000"},
    {"RoomForTerminatorOnly", 2, u"Hello", ""},
};

TEST(PrintTest, CutsAtBufferEndAndTerminates) {
  for (const TruncationCase &c : kTruncations) {
    SCOPED_TRACE(c.name);
    uint8_t memory[64];
    std::memset(memory, 0xEE, sizeof(memory));
    // Starting at byte 8 leaves a guard in front and keeps the buffer aligned for CHAR16.
    auto *buffer = reinterpret_cast<CHAR16 *>(memory + 8);
    // 0x1F is passed for every row, but only the %08X row consumes it.
    UINTN written = UnicodeSPrint(buffer, c.bufferBytes, c.format, 0x1FU);
    size_t length = std::strlen(c.expected);
    EXPECT_EQ(written, length);
    EXPECT_EQ(Narrow(std::u16string(buffer, length)), c.expected);
    EXPECT_EQ(buffer[length], 0);
    for (size_t i = 0; i < sizeof(memory); ++i) {
      // For the 11-byte row the buffer is bytes 8 to 18, so byte 19, the second half of a unit
      // that does not fit, must still hold 0xEE.
      if (i < 8 || i >= 8 + c.bufferBytes) {
        ASSERT_EQ(memory[i], 0xEE) << "byte " << i << " outside the buffer was written";
      }
    }
  }
}

TEST(PrintTest, WritesNothingWithoutRoom) {
  CHAR16 buffer[2] = {u'X', u'X'};
  // One byte cannot hold even a CHAR16 terminator, so the buffer stays untouched and the first X
  // survives.
  EXPECT_EQ(UnicodeSPrint(buffer, 1, u"abc"), 0u);
  EXPECT_EQ(UnicodeSPrint(buffer, 0, u"abc"), 0u);
  EXPECT_EQ(buffer[0], u'X');
  EXPECT_EQ(UnicodeSPrint(nullptr, 16, u"abc"), 0u);

  char narrow[6];
  std::memset(narrow, 'Z', sizeof(narrow));
  // Four bytes take abc and the terminator; the dash and the number are dropped, and the return
  // value is what was stored, not the full length of 5.
  EXPECT_EQ(AsciiSPrint(narrow, 4, "%a-%d", "abc", 5), 3u);
  EXPECT_STREQ(narrow, "abc");
  EXPECT_EQ(narrow[4], 'Z');
  EXPECT_EQ(AsciiSPrint(narrow, 0, "abc"), 0u);
  // Size 0 writes no terminator either, so the text of the previous call is still there.
  EXPECT_EQ(narrow[0], 'a');
}

TEST(PrintTest, AsciiOutputReplacesWideCharacters) {
  char narrow[16];
  // The accented letter is a single CHAR16 outside ASCII and becomes a single question mark.
  AsciiSPrint(narrow, sizeof(narrow), "%s", u"a\u00e9b");
  EXPECT_STREQ(narrow, "a?b");
}

}  // namespace

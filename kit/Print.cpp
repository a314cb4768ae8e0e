/*
 * Formats printf-style text into a caller's buffer of 16-bit or 8-bit characters. The printing
 * entry points go through PrintInto, which wraps the buffer in a BUFFER_SINK and hands it to
 * FormatAll. FormatAll parses each conversion into a SPEC and fetches its arguments in format
 * order, so their types must match the format. Numbers, GUIDs and status names are built in a
 * FIELD first, because padding needs their length. Only the sink checks the capacity, so the code
 * in front of it emits freely and the excess is dropped.
 */
#include "kit/Print.h"

#include "Uefi/Status.h"
#include "kit/Memory.h"

KIT_NAMESPACE_BEGIN

namespace {

// Widths larger than any buffer a driver formats into; keeps "%99999999d" from spinning.
const UINTN kMaxWidth = 0x10000;

struct STATUS_NAME {
  EFI_STATUS Status;
  const CHAR8 *Name;
};

// StatusName searches this table, so an entry added here is also what %r prints. A name must fit
// the 48 characters of FIELD or its end is lost.
const STATUS_NAME kStatusNames[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
    {EFI_WARN_STALE_DATA, "Warning Stale Data"},
    {EFI_WARN_FILE_SYSTEM, "Warning File System"},
    {EFI_WARN_RESET_REQUIRED, "Warning Reset Required"},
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
};

// Collects output into a caller buffer of Capacity characters, keeping one for the terminator.
template <typename OutChar>
struct BUFFER_SINK {
  OutChar *Buffer;
  UINTN Capacity;
  UINTN Length;

  void Put(CHAR16 Char) {
    // One slot stays free for the terminator: with a Capacity of 4, characters land at 0, 1 and 2
    // and later ones are dropped. Adding to Length, rather than subtracting from Capacity, avoids
    // a wrap when Capacity is 0.
    if (Length + 1 < Capacity) {
      if constexpr (sizeof(OutChar) == 1) {
        // ASCII output: anything outside 7-bit ASCII has no faithful form.
        Buffer[Length++] = Char < 0x80 ? (OutChar)Char : (OutChar)'?';
      } else {
        Buffer[Length++] = (OutChar)Char;
      }
    }
  }
  UINTN Finish() {
    // Put keeps Length below Capacity, so the terminator fits. The result counts the characters
    // stored, not those the full text would have needed.
    if (Capacity != 0) {
      Buffer[Length] = 0;
    }
    return Length;
  }
};

// A field's text before padding: numbers, GUIDs and status names all fit in this.
struct FIELD {
  // Not terminated; Length tells how much is valid. A GUID takes 36 characters and a 64-bit
  // decimal at most 20.
  CHAR16 Text[48];
  UINTN Length;

  void Add(CHAR16 Char) {
    if (Length < sizeof(Text) / sizeof(Text[0])) {
      Text[Length++] = Char;
    }
  }
  void AddAscii(const CHAR8 *String) {
    while (*String != 0) {
      // The step through UINT8 keeps bytes of 0x80 and above from being sign-extended where CHAR8
      // is signed.
      Add((CHAR16)(UINT8)*String++);
    }
  }
  void AddHex(UINT64 Value, UINTN Digits, BOOLEAN Upper) {
    const CHAR8 *HexDigits = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    CHAR16 Reversed[16];
    UINTN Count = 0;
    // Digits come out lowest first, so they are gathered in reverse and replayed backwards. The do
    // loop gives zero one digit. Digits is a minimum, not a limit: with 4, 0x1A becomes 001A,
    // while 0x12345 keeps its five digits.
    do {
      Reversed[Count++] = (CHAR16)HexDigits[Value & 0xF];
      Value >>= 4;
    } while (Value != 0 && Count < 16);
    while (Count < Digits && Count < 16) {
      Reversed[Count++] = u'0';
    }
    while (Count > 0) {
      Add(Reversed[--Count]);
    }
  }
  void AddDecimal(UINT64 Value) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so the loop needs no
    // bound check.
    CHAR16 Reversed[20];
    UINTN Count = 0;
    do {
      Reversed[Count++] = (CHAR16)(u'0' + Value % 10);
      Value /= 10;
    } while (Value != 0);
    while (Count > 0) {
      Add(Reversed[--Count]);
    }
  }
};

// One parsed conversion, zeroed afresh for each percent sign. HasPrecision separates "%.0s", which
// prints no characters, from "%s", which prints them all.
struct SPEC {
  BOOLEAN LeftAlign;
  BOOLEAN ZeroPad;
  BOOLEAN Plus;
  BOOLEAN Space;
  BOOLEAN HasPrecision;
  BOOLEAN Long;
  UINTN Width;
  UINTN Precision;
};

template <typename Sink>
void PutPadding(Sink &Out, UINTN Count, CHAR16 Char) {
  for (UINTN i = 0; i < Count; ++i) {
    Out.Put(Char);
  }
}

// Emits Length characters produced by Source(i), padded to the field width.
template <typename Sink, typename Source>
void PutField(Sink &Out, const SPEC &Spec, UINTN Length, Source CharAt) {
  // Comparing before subtracting keeps the unsigned difference from wrapping. Text longer than the
  // width is printed whole, and padding here is spaces even when ZeroPad is set.
  UINTN Pad = Spec.Width > Length ? Spec.Width - Length : 0;
  if (!Spec.LeftAlign) {
    PutPadding(Out, Pad, u' ');
  }
  for (UINTN i = 0; i < Length; ++i) {
    Out.Put(CharAt(i));
  }
  if (Spec.LeftAlign) {
    PutPadding(Out, Pad, u' ');
  }
}

// A number: the sign (if any) goes before zero padding, after space padding.
template <typename Sink>
void PutNumber(Sink &Out, const SPEC &Spec, CHAR16 Sign, const FIELD &Digits) {
  // The sign counts towards the width: -42 under %05d has Length 3 and Pad 2 and prints -0042,
  // while %5d prints two spaces and then -42.
  UINTN Length = Digits.Length + (Sign != 0 ? 1 : 0);
  UINTN Pad = Spec.Width > Length ? Spec.Width - Length : 0;
  // Left alignment overrides zero padding, since zeros after the digits would change the number
  // shown.
  BOOLEAN Zeros = Spec.ZeroPad && !Spec.LeftAlign;
  if (!Spec.LeftAlign && !Zeros) {
    PutPadding(Out, Pad, u' ');
  }
  if (Sign != 0) {
    Out.Put(Sign);
  }
  if (Zeros) {
    PutPadding(Out, Pad, u'0');
  }
  for (UINTN i = 0; i < Digits.Length; ++i) {
    Out.Put(Digits.Text[i]);
  }
  if (Spec.LeftAlign) {
    PutPadding(Out, Pad, u' ');
  }
}

template <typename StringChar>
UINTN BoundedLength(const StringChar *String, const SPEC &Spec) {
  UINTN Length = 0;
  // The count ends at the terminator or the precision, whichever comes first: "abcdef" under %.3a
  // gives 3.
  while (String[Length] != 0 && (!Spec.HasPrecision || Length < Spec.Precision)) {
    ++Length;
  }
  return Length;
}

template <typename Sink, typename StringChar>
void PutString(Sink &Out, const SPEC &Spec, const StringChar *String) {
  if (String == nullptr) {
    static const CHAR8 kNull[] = "(null)";
    PutField(Out, Spec, BoundedLength(kNull, Spec), [](UINTN i) { return (CHAR16)kNull[i]; });
    return;
  }
  PutField(Out, Spec, BoundedLength(String, Spec), [String](UINTN i) {
    if constexpr (sizeof(StringChar) == 1) {
      return (CHAR16)(UINT8)String[i];
    } else {
      return (CHAR16)String[i];
    }
  });
}

void FormatGuid(FIELD &Field, const VOID *GuidPointer) {
  EFI_GUID Guid;
  // The pointer may come from a packed record, so the GUID is read bytewise.
  CopyMem(&Guid, GuidPointer, sizeof(Guid));
  Field.AddHex(Guid.Data1, 8, TRUE);
  Field.Add(u'-');
  Field.AddHex(Guid.Data2, 4, TRUE);
  Field.Add(u'-');
  Field.AddHex(Guid.Data3, 4, TRUE);
  Field.Add(u'-');
  // The first three fields print as integers, but these eight bytes print in memory order. The
  // dash before index 2 splits them into groups of 4 and 12 digits.
  for (UINTN i = 0; i < 8; ++i) {
    if (i == 2) {
      Field.Add(u'-');
    }
    Field.AddHex(Guid.Data4[i], 2, TRUE);
  }
}

template <typename Sink>
void PutFieldText(Sink &Out, const SPEC &Spec, const FIELD &Field) {
  PutField(Out, Spec, Field.Length, [&Field](UINTN i) { return Field.Text[i]; });
}

template <typename FormatChar, typename Sink>
void FormatAll(Sink &Out, const FormatChar *Format, __builtin_va_list &Args) {
  // A null format adds nothing, and PrintInto still terminates the buffer, leaving an empty
  // string.
  if (Format == nullptr) {
    return;
  }
  while (*Format != 0) {
    CHAR16 Char = (CHAR16)(UINT16)(sizeof(FormatChar) == 1 ? (UINT8)*Format : *Format);
    ++Format;
    if (Char != u'%') {
      Out.Put(Char);
      continue;
    }

    SPEC Spec = {};
    // Flags may come in any order and repeat. A 0 here is a flag, so in %08x it sets ZeroPad and
    // the 8 begins the width.
    for (;; ++Format) {
      if (*Format == '-') {
        Spec.LeftAlign = TRUE;
      } else if (*Format == '0') {
        Spec.ZeroPad = TRUE;
      } else if (*Format == '+') {
        Spec.Plus = TRUE;
      } else if (*Format == ' ') {
        Spec.Space = TRUE;
      } else {
        break;
      }
    }
    if (*Format == '*') {
      ++Format;
      INT32 Width = __builtin_va_arg(Args, INT32);
      // A negative width argument means left-justify within its absolute value. The lowest INT32
      // has no positive counterpart and negating it would overflow, so it becomes 0.
      if (Width < 0) {
        Spec.LeftAlign = TRUE;
        Width = Width == (INT32)0x80000000 ? 0 : -Width;
      }
      Spec.Width = (UINTN)Width;
    } else {
      while (*Format >= '0' && *Format <= '9') {
        Spec.Width = Spec.Width * 10 + (UINTN)(*Format - '0');
        // Clamping after each digit keeps the next multiplication small, so a long run of digits
        // can't overflow.
        Spec.Width = Spec.Width > kMaxWidth ? kMaxWidth : Spec.Width;
        ++Format;
      }
    }
    // This also limits a width taken from an argument, which skips the digit loop.
    Spec.Width = Spec.Width > kMaxWidth ? kMaxWidth : Spec.Width;
    if (*Format == '.') {
      ++Format;
      Spec.HasPrecision = TRUE;
      if (*Format == '*') {
        ++Format;
        INT32 Precision = __builtin_va_arg(Args, INT32);
        Spec.Precision = Precision < 0 ? 0 : (UINTN)Precision;
      } else {
        while (*Format >= '0' && *Format <= '9') {
          Spec.Precision = Spec.Precision * 10 + (UINTN)(*Format - '0');
          Spec.Precision = Spec.Precision > kMaxWidth ? kMaxWidth : Spec.Precision;
          ++Format;
        }
      }
    }
    while (*Format == 'l' || *Format == 'L') {
      Spec.Long = TRUE;
      ++Format;
    }

    FIELD Field = {};
    FormatChar Type = *Format;
    // This must come before the increment, which would otherwise step past the terminator and let
    // the loop read on.
    if (Type == 0) {
      return;  // the format ends inside a conversion
    }
    ++Format;
    switch (Type) {
      case '%':
        Out.Put(u'%');
        break;
      case 'c': {
        // A character passed as a variadic argument is promoted to int, so it has to be fetched as
        // one.
        CHAR16 Value = (CHAR16)__builtin_va_arg(Args, int);
        PutField(Out, Spec, 1, [Value](UINTN) { return Value; });
        break;
      }
      case 's':
        PutString(Out, Spec, __builtin_va_arg(Args, const CHAR16 *));
        break;
      case 'a':
        PutString(Out, Spec, __builtin_va_arg(Args, const CHAR8 *));
        break;
      case 'd':
      case 'i': {
        INT64 Value = Spec.Long ? __builtin_va_arg(Args, INT64) : (INT64)__builtin_va_arg(Args, INT32);
        // Negating as unsigned gives the right magnitude even for the lowest INT64,
        // 9223372036854775808, where signed negation would overflow.
        UINT64 Magnitude = Value < 0 ? 0 - (UINT64)Value : (UINT64)Value;
        // Minus comes first, then the '+' flag, then the space flag; 0 means no sign character.
        CHAR16 Sign = Value < 0 ? u'-' : (Spec.Plus ? u'+' : (Spec.Space ? u' ' : 0));
        Field.AddDecimal(Magnitude);
        PutNumber(Out, Spec, Sign, Field);
        break;
      }
      case 'u': {
        UINT64 Value = Spec.Long ? __builtin_va_arg(Args, UINT64) : (UINT64)__builtin_va_arg(Args, UINT32);
        Field.AddDecimal(Value);
        PutNumber(Out, Spec, 0, Field);
        break;
      }
      case 'x':
      case 'X': {
        UINT64 Value = Spec.Long ? __builtin_va_arg(Args, UINT64) : (UINT64)__builtin_va_arg(Args, UINT32);
        Field.AddHex(Value, 1, Type == 'X' ? TRUE : FALSE);
        PutNumber(Out, Spec, 0, Field);
        break;
      }
      case 'p': {
        UINT64 Value = (UINT64)(UINTN)__builtin_va_arg(Args, const VOID *);
        Field.AddHex(Value, 16, TRUE);
        PutFieldText(Out, Spec, Field);
        break;
      }
      case 'g': {
        const VOID *Guid = __builtin_va_arg(Args, const VOID *);
        if (Guid == nullptr) {
          Field.AddAscii("(null)");
        } else {
          FormatGuid(Field, Guid);
        }
        PutFieldText(Out, Spec, Field);
        break;
      }
      case 'r': {
        EFI_STATUS Status = __builtin_va_arg(Args, EFI_STATUS);
        const CHAR8 *Name = StatusName(Status);
        if (Name != nullptr) {
          Field.AddAscii(Name);
        } else {
          Field.AddAscii("0x");
          Field.AddHex(Status, 1, TRUE);
        }
        PutFieldText(Out, Spec, Field);
        break;
      }
      default:
        // Not a conversion this printer knows: show it as written.
        Out.Put(u'%');
        // No value is fetched for the unknown letter, so one passed for it would go to the next
        // conversion that takes an argument.
        Out.Put((CHAR16)(UINT16)(sizeof(FormatChar) == 1 ? (UINT8)Type : Type));
        break;
    }
  }
}

template <typename OutChar, typename FormatChar>
UINTN PrintInto(OutChar *Buffer, UINTN BufferSize, const FormatChar *Format, __builtin_va_list Args) {
  if (Buffer == nullptr) {
    return 0;
  }
  // BufferSize is in bytes: 10 bytes of CHAR16 give a Capacity of 5, which is four characters and
  // the terminator. An odd last byte is left unused.
  BUFFER_SINK<OutChar> Sink = {Buffer, BufferSize / sizeof(OutChar), 0};
  if (Sink.Capacity == 0) {
    return 0;
  }
  __builtin_va_list Copy;
  // Where va_list is an array type, the parameter has decayed to a pointer and can't bind to
  // FormatAll's reference, but this local copy can. PrintInto ends only the copy; the caller ends
  // its own list.
  __builtin_va_copy(Copy, Args);
  FormatAll(Sink, Format, Copy);
  __builtin_va_end(Copy);
  return Sink.Finish();
}

}  // namespace

// Matches the whole status value. The returned name is static storage and must not be freed.
const CHAR8 *StatusName(EFI_STATUS Status) {
  for (const STATUS_NAME &Entry : kStatusNames) {
    if (Entry.Status == Status) {
      return Entry.Name;
    }
  }
  return nullptr;
}

UINTN UnicodeVSPrint(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, __builtin_va_list Args) {
  return PrintInto(Buffer, BufferSize, Format, Args);
}

UINTN UnicodeSPrint(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  UINTN Length = PrintInto(Buffer, BufferSize, Format, Args);
  __builtin_va_end(Args);
  return Length;
}

// Only the format is 8-bit here: %s still takes a 16-bit string and %a an 8-bit one.
UINTN UnicodeSPrintAsciiFormat(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  UINTN Length = PrintInto(Buffer, BufferSize, Format, Args);
  __builtin_va_end(Args);
  return Length;
}

UINTN AsciiVSPrint(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, __builtin_va_list Args) {
  return PrintInto(Buffer, BufferSize, Format, Args);
}

UINTN AsciiSPrint(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  UINTN Length = PrintInto(Buffer, BufferSize, Format, Args);
  __builtin_va_end(Args);
  return Length;
}

KIT_NAMESPACE_END

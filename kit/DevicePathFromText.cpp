// Text to device path: the inverse of DevicePathText.cpp for every form it prints. Each node's
// text is checked whole (its name, the number of its arguments, each argument against its field's
// range) before the node is stored; any text that does not fit a form is EFI_INVALID_PARAMETER.
// The work is linear in the text: one pass finds the nodes, one pass splits each node's arguments.
#include "kit/DevicePath.h"
#include "kit/DevicePathForms.h"
#include "kit/DevicePathText.h"
#include "kit/Memory.h"
#include "kit/Pool.h"
#include "kit/String.h"

// Builds a binary device path from its text form in one growing buffer. DevicePathFromText walks
// the text and hands each node to ParseNodeAt, which cuts out Name(Content) for ParseCall or
// stores a file name through ParseFilePath. ParseCall picks a parser by name from kParsers, then
// falls back to the kForms rows through ParseForm. The parsers append through NewNode to the
// shared BUILT, so a node pointer holds only until the next append, and a parser that fails after
// appending must take its node back. FinishPath gives the buffer to the caller or frees it.
KIT_NAMESPACE_BEGIN

namespace {

using namespace dptext;

// A piece of the text.
struct SPAN {
  // Points into the text being parsed, with no NUL at the end of the piece, so the start is
  // meaningless without Length. It may be null when Length is 0, as for an absent data argument.
  const CHAR16 *Start;
  UINTN Length;
};

// Exact, case-sensitive match against a NUL-terminated word. The test for the word's end inside
// the loop stops a longer span from reading past it, and the one after the loop stops a mere
// prefix from matching: "SA" is not "SAS".
BOOLEAN Is(const SPAN &Span, const CHAR8 *Word) {
  UINTN i = 0;
  for (; i < Span.Length; ++i) {
    if (Word[i] == 0 || Span.Start[i] != (CHAR16)(UINT8)Word[i]) {
      return FALSE;
    }
  }
  return Word[i] == 0 ? TRUE : FALSE;
}

// Spaces around a number or a word are allowed; strings keep theirs.
SPAN Trim(SPAN Span) {
  while (Span.Length > 0 && Span.Start[0] == u' ') {
    ++Span.Start;
    --Span.Length;
  }
  while (Span.Length > 0 && Span.Start[Span.Length - 1] == u' ') {
    --Span.Length;
  }
  return Span;
}

// Returns the value 0 to 15, or -1 for any other character, so callers must test the sign before
// they shift or combine the result.
INTN HexDigit(CHAR16 Char) {
  if (Char >= u'0' && Char <= u'9') {
    return Char - u'0';
  }
  if (Char >= u'a' && Char <= u'f') {
    return Char - u'a' + 10;
  }
  if (Char >= u'A' && Char <= u'F') {
    return Char - u'A' + 10;
  }
  return -1;
}

// Looks at the first two characters as they stand, so a span with leading spaces has to be trimmed
// first.
BOOLEAN HasHexPrefix(const SPAN &Span) {
  return Span.Length >= 2 && Span.Start[0] == u'0' && (Span.Start[1] == u'x' || Span.Start[1] == u'X') ? TRUE
                                                                                                           : FALSE;
}

// 0x-prefixed hex or decimal, no larger than Max.
BOOLEAN ParseNumber(SPAN Span, UINT64 Max, UINT64 *Value) {
  // The prefix alone decides the base: "10" is ten and "0x10" is sixteen, whichever way the field
  // is usually printed. *Value is written only on success, and ParseAcpiEx depends on that to keep
  // its zero defaults.
  Span = Trim(Span);
  UINT64 Result = 0;
  if (HasHexPrefix(Span)) {
    if (Span.Length == 2) {
      return FALSE;
    }
    for (UINTN i = 2; i < Span.Length; ++i) {
      INTN Digit = HexDigit(Span.Start[i]);
      // Tested before the shift, so that no bits are lost off the top. For a one-byte field Max >>
      // 4 is 0xF: "0x100" has reached 0x10 when its third digit comes and is refused.
      if (Digit < 0 || Result > (Max >> 4)) {
        return FALSE;
      }
      Result = (Result << 4) | (UINT64)Digit;
    }
  } else {
    if (Span.Length == 0) {
      return FALSE;
    }
    for (UINTN i = 0; i < Span.Length; ++i) {
      CHAR16 Char = Span.Start[i];
      if (Char < u'0' || Char > u'9' || Result > Max / 10) {
        return FALSE;
      }
      Result = Result * 10 + (Char - u'0');
    }
  }
  // The loops check only the value before the new digit, so the last digit can still pass Max. For
  // a byte, "256" reaches 25, which is not above 255 / 10, then becomes 256 and is refused here.
  // In hex this matters when Max is not all ones, as with the bay limit of 256 in
  // ParseSasTopology, where "0x101" gets this far.
  if (Result > Max) {
    return FALSE;
  }
  *Value = Result;
  return TRUE;
}

// The largest value that fits in Size bytes: 1 gives 0xFF and 2 gives 0xFFFF. Size 8 is handled
// apart because shifting a 64-bit value by 64 is undefined.
UINT64 MaxOfSize(UINTN Size) { return Size >= 8 ? ~0ULL : (1ULL << (8 * Size)) - 1; }

// A number into a field of its own size (packed record members included).
#define PARSE_UINT(Span, Field)                                                         \
  ({                                                                                    \
    UINT64 Value_;                                                                      \
    BOOLEAN Parsed_ = ParseNumber(Span, MaxOfSize(sizeof(Field)), &Value_);             \
    if (Parsed_) {                                                                      \
      Field = (__typeof__(Field))Value_;                                                \
    }                                                                                   \
    Parsed_;                                                                            \
  })

// The pointer counterpart of PARSE_UINT, for ordinary variables. The limit comes from T, so the
// type of the variable passed decides which numbers are accepted. The variable keeps its value on
// failure.
template <typename T>
BOOLEAN ParseUint(const SPAN &Span, T *Value) {
  UINT64 Wide;
  if (!ParseNumber(Span, MaxOfSize(sizeof(T)), &Wide)) {
    return FALSE;
  }
  *Value = (T)Wide;
  return TRUE;
}

// Exactly Count bytes as 2*Count hex digits, in stored order.
BOOLEAN ParseHexBytes(const SPAN &Span, UINT8 *Bytes, UINTN Count) {
  // Spaces are not trimmed here, so callers trim where they allow them. A Count of 0 with an empty
  // span succeeds without touching Start, which is how absent data passes. On failure the bytes
  // before the bad digit have already been written.
  if (Span.Length != 2 * Count) {
    return FALSE;
  }
  for (UINTN i = 0; i < Count; ++i) {
    INTN High = HexDigit(Span.Start[2 * i]);
    INTN Low = HexDigit(Span.Start[2 * i + 1]);
    if (High < 0 || Low < 0) {
      return FALSE;
    }
    Bytes[i] = (UINT8)((High << 4) | Low);
  }
  return TRUE;
}

// 0x and up to 2*Count hex digits, the bytes in stored order (as a big-endian number).
BOOLEAN ParseBytesAsNumber(SPAN Span, UINT8 *Bytes, UINTN Count) {
  Span = Trim(Span);
  // The prefix is required, unlike in ParseNumber. The upper limit on the digits also keeps the
  // subtraction that gives Skip from wrapping.
  if (!HasHexPrefix(Span) || Span.Length == 2 || Span.Length - 2 > 2 * Count) {
    return FALSE;
  }
  ZeroMem(Bytes, Count);
  UINTN Digits = Span.Length - 2;
  UINTN Skip = 2 * Count - Digits;  // leading zero digits left out
  for (UINTN i = 0; i < Digits; ++i) {
    INTN Digit = HexDigit(Span.Start[2 + i]);
    if (Digit < 0) {
      return FALSE;
    }
    // At is the digit's place in the full-width number, an even place being the high half of a
    // byte. For "0x123" into two bytes Skip is 1, so the digits land at places 1, 2 and 3 and give
    // 01 23. The halves are ORed in, hence the clearing beforehand.
    UINTN At = Skip + i;
    Bytes[At / 2] |= (UINT8)((At % 2 == 0) ? Digit << 4 : Digit);
  }
  return TRUE;
}

BOOLEAN ParseDashed(const SPAN &Span, UINT8 *Bytes, UINTN Count) {
  // Two digits per byte and a dash between neighbours make 3 * Count - 1 characters: "00-1B-21" is
  // 8 for three bytes. Pair i starts at 3 * i, with its dash just before it.
  if (Span.Length != 3 * Count - 1) {
    return FALSE;
  }
  for (UINTN i = 0; i < Count; ++i) {
    if (i != 0 && Span.Start[3 * i - 1] != u'-') {
      return FALSE;
    }
    if (!ParseHexBytes({Span.Start + 3 * i, 2}, Bytes + i, 1)) {
      return FALSE;
    }
  }
  return TRUE;
}

// 8-4-4-4-12 hex digits.
BOOLEAN ParseGuid(SPAN Span, UINT8 *Bytes) {
  Span = Trim(Span);
  if (Span.Length != 36 || Span.Start[8] != u'-' || Span.Start[13] != u'-' || Span.Start[18] != u'-' ||
      Span.Start[23] != u'-') {
    return FALSE;
  }
  UINT8 Raw[16];  // in text order
  // Where each group starts in the 36 characters, and how many bytes it holds. The starts skip the
  // dashes at 8, 13, 18 and 23, and the sizes add up to the 16 bytes of Raw.
  static const UINT8 kGroupAt[] = {0, 9, 14, 19, 24};
  static const UINT8 kGroupBytes[] = {4, 2, 2, 2, 6};
  UINTN Out = 0;
  for (UINTN g = 0; g < 5; ++g) {
    if (!ParseHexBytes({Span.Start + kGroupAt[g], 2U * kGroupBytes[g]}, Raw + Out, kGroupBytes[g])) {
      return FALSE;
    }
    Out += kGroupBytes[g];
  }
  // The first three groups are little-endian numbers in the stored GUID.
  static const UINT8 kStoredFrom[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Reverses the bytes within each of the first three groups and keeps the last eight in text
  // order. A text starting 00112233-4455-6677 is stored as 33 22 11 00 55 44 77 66. Bytes is
  // written only here, after all groups have parsed.
  for (UINTN i = 0; i < 16; ++i) {
    Bytes[i] = Raw[kStoredFrom[i]];
  }
  return TRUE;
}

BOOLEAN ParseIpv4(SPAN Span, UINT8 *Bytes) {
  Span = Trim(Span);
  UINTN Part = 0;
  UINTN Start = 0;
  // Runs one step past the last character so that the end of the text closes the fourth part just
  // as a dot closes the others. The length is compared first, so that step reads nothing.
  for (UINTN i = 0; i <= Span.Length; ++i) {
    if (i == Span.Length || Span.Start[i] == u'.') {
      UINT8 Value;
      if (Part == 4 || i == Start || HasHexPrefix({Span.Start + Start, i - Start}) ||
          !ParseUint({Span.Start + Start, i - Start}, &Value)) {
        return FALSE;
      }
      Bytes[Part++] = Value;
      Start = i + 1;
    }
  }
  return Part == 4 ? TRUE : FALSE;
}

// Eight groups of up to four hex digits; one "::" may stand for a run of zero groups.
BOOLEAN ParseIpv6(SPAN Span, UINT8 *Bytes) {
  Span = Trim(Span);
  // Groups are collected here in text order without regard to the gap. Their final places are
  // known only once the number of groups after "::" is known.
  UINT16 Groups[8] = {};
  UINTN Count = 0;
  INTN Gap = -1;  // index where "::" stands
  UINTN i = 0;
  // A leading "::" needs its own step because the loop below expects every turn to begin with a
  // digit. A lone ":" at the start is left to that loop, which refuses it as an empty group.
  if (Span.Length >= 2 && Span.Start[0] == u':' && Span.Start[1] == u':') {
    Gap = 0;
    i = 2;
  }
  while (i < Span.Length) {
    UINTN Start = i;
    UINT32 Value = 0;
    while (i < Span.Length && HexDigit(Span.Start[i]) >= 0) {
      if (i - Start == 4) {
        return FALSE;
      }
      Value = (Value << 4) | (UINT32)HexDigit(Span.Start[i]);
      ++i;
    }
    // An empty group means a stray colon, as in "1:::2". The count is checked before the store, so
    // a ninth group is never written.
    if (i == Start || Count == 8) {
      return FALSE;
    }
    Groups[Count++] = (UINT16)Value;
    if (i == Span.Length) {
      break;
    }
    // Only a colon may follow a group, so an IPv4 tail in dotted form is refused at its first dot.
    // A single colon at the very end is refused too, and that check also keeps the next read
    // within the span.
    if (Span.Start[i] != u':' || i + 1 == Span.Length) {
      return FALSE;
    }
    ++i;
    if (Span.Start[i] == u':') {
      if (Gap >= 0) {
        return FALSE;
      }
      Gap = (INTN)Count;
      ++i;
    }
  }
  // Without "::" there must be exactly eight groups. With it at most seven are allowed, so the gap
  // stands for at least one zero group.
  if (Gap < 0 ? Count != 8 : Count > 7) {
    return FALSE;
  }
  UINT16 Full[8] = {};
  UINTN Head = Gap < 0 ? Count : (UINTN)Gap;
  for (UINTN g = 0; g < Head; ++g) {
    Full[g] = Groups[g];
  }
  // Groups after the gap are set against the right end. In "fe80::1" Gap is 1 and Count is 2: fe80
  // goes to index 0, the group 1 goes to 8 - (2 - 1) = 7, and the six between stay zero.
  for (UINTN g = Head; g < Count; ++g) {
    Full[8 - (Count - g)] = Groups[g];
  }
  for (UINTN g = 0; g < 8; ++g) {
    Bytes[2 * g] = (UINT8)(Full[g] >> 8);
    Bytes[2 * g + 1] = (UINT8)Full[g];
  }
  return TRUE;
}

// A name from the list, or a number no larger than Max.
BOOLEAN ParseNamed(SPAN Span, const NAME_LIST &List, UINT64 Max, UINT64 *Value) {
  Span = Trim(Span);
  // The value of a name is its index in the list, so the order of a list is part of the format. A
  // null entry marks a value without a name, which can still be given as a number.
  for (UINT8 i = 0; i < List.Count; ++i) {
    if (List.Names[i] != nullptr && Is(Span, List.Names[i])) {
      *Value = i;
      return TRUE;
    }
  }
  return ParseNumber(Span, Max, Value);
}

// Compressed EISA text (three letters, four hex digits, as PutEisaId prints), or a number.
BOOLEAN ParseEisa(SPAN Span, UINT32 *Id) {
  Span = Trim(Span);
  // Seven characters may also be a plain number. "0x12345" is kept out by its prefix, and
  // "1234567" fails the letter test below, so both reach ParseUint.
  if (Span.Length == 7 && !HasHexPrefix(Span)) {
    UINT32 Vendor = 0;
    BOOLEAN Letters = TRUE;
    for (UINTN i = 0; i < 3; ++i) {
      CHAR16 Char = Span.Start[i];
      // 0x40 to 0x5F are the characters that five bits can tell apart. Lower-case letters would
      // give the same low bits as upper case, but they are outside this range and are refused.
      Letters = Letters && Char >= 0x40 && Char <= 0x5F;
      Vendor = (Vendor << 5) | (UINT32)(Char & 0x1F);
    }
    UINT8 Product[2];
    // The vendor letters fill the low half and the product number the high half. For "PNP0A03" the
    // letters give 16, 14 and 16, packed as 0x41D0, and the product is 0x0A03, so the Id is
    // 0x0A0341D0.
    if (Letters && ParseHexBytes({Span.Start + 3, 4}, Product, 2)) {
      *Id = Vendor | ((UINT32)((Product[0] << 8) | Product[1]) << 16);
      return TRUE;
    }
  }
  return ParseUint(Span, Id);
}

// ASCII text (code points up to 0xFF, no NUL) into Bytes.
BOOLEAN IsAscii(const SPAN &Span) {
  // Must succeed before StoreAscii is called, since that function cuts each character to its low
  // byte without checking.
  for (UINTN i = 0; i < Span.Length; ++i) {
    if (Span.Start[i] == 0 || Span.Start[i] > 0xFF) {
      return FALSE;
    }
  }
  return TRUE;
}

VOID StoreAscii(UINT8 *Bytes, const SPAN &Span) {
  for (UINTN i = 0; i < Span.Length; ++i) {
    Bytes[i] = (UINT8)Span.Start[i];
  }
}

// ---- Splitting ----

// Within a node's text: commas at parenthesis depth 0 outside double quotes separate arguments.
// Returns the end of the piece that starts at Start (at End when nothing separates it).
UINTN PieceEnd(const CHAR16 *Text, UINTN Start, UINTN End, CHAR16 Separator) {
  // Depth and quotes are tracked from Start, so Start must lie outside quotes and nested
  // parentheses. Callers start at the beginning of a content or just after a separator found here,
  // where both hold. In 1,"a,b",c(2,3) the pieces are 1, "a,b" and c(2,3).
  UINTN Depth = 0;
  BOOLEAN Quoted = FALSE;
  for (UINTN i = Start; i < End; ++i) {
    CHAR16 Char = Text[i];
    if (Char == u'"') {
      Quoted = !Quoted;
    } else if (!Quoted && Char == u'(') {
      ++Depth;
    } else if (!Quoted && Char == u')') {
      // An unmatched closing parenthesis also ends the piece. ParseNodeAt uses this to find the
      // end of a node's content.
      if (Depth == 0) {
        return i;
      }
      --Depth;
    } else if (!Quoted && Depth == 0 && Char == Separator) {
      return i;
    }
  }
  return End;
}

// The arguments of a node: empty parentheses hold none.
struct ARGS {
  // The full text between the parentheses, kept for parsers such as ParseUri that do not want it
  // cut at commas.
  SPAN Content;
  UINTN Count;
};

ARGS MakeArgs(const SPAN &Content) {
  ARGS Args = {Content, 0};
  if (Content.Length == 0) {
    return Args;
  }
  // A comma always opens another argument, even an empty one: "1," counts two. Reaching the end of
  // the content, rather than a comma, ends the count.
  UINTN At = 0;
  for (;;) {
    ++Args.Count;
    UINTN End = PieceEnd(Content.Start, At, Content.Length, u',');
    if (End >= Content.Length) {
      break;
    }
    At = End + 1;
  }
  return Args;
}

// Walks the arguments in order.
struct ARG_WALK {
  SPAN Content;
  // Start of the next argument. After the last one it lies one past the end of the content.
  UINTN At;

  // Call it no more often than the Count that MakeArgs found for the same content. After the last
  // argument At is beyond the end, and the length of a further piece would wrap around.
  SPAN Next() {
    UINTN End = PieceEnd(Content.Start, At, Content.Length, u',');
    SPAN Arg = {Content.Start + At, End - At};
    At = End + 1;
    return Arg;
  }
};

// Up to Max arguments into Items; FALSE when there are more or a different count than allowed.
#define MAX_FIXED_ARGS 8
struct ARG_LIST {
  SPAN Items[MAX_FIXED_ARGS];
  UINTN Count;
};

// For parsers with a bounded number of arguments. The check comes before the loop because Items
// has room for MAX_FIXED_ARGS only. Parsers of open-ended lists, ParseAcpiAdr and ParseDns, use
// ARG_WALK directly instead.
BOOLEAN SplitArgs(const ARGS &Args, ARG_LIST *List) {
  if (Args.Count > MAX_FIXED_ARGS) {
    return FALSE;
  }
  ARG_WALK Walk = {Args.Content, 0};
  List->Count = Args.Count;
  for (UINTN i = 0; i < Args.Count; ++i) {
    List->Items[i] = Walk.Next();
  }
  return TRUE;
}

// ---- The path being built ----

struct BUILT {
  // Owned by this struct until FinishPath passes it on or frees it. It stays null until the first
  // node is stored.
  UINT8 *Buffer;
  // Bytes in use. Lowering it is how a parser drops a node it has just appended.
  UINTN Length;
  UINTN Capacity;
  BOOLEAN NoMemory;
};

// A zeroed node of Length bytes with its header set, appended to Out; NULL when it cannot be (no
// memory, or a node or path larger than a device path may be: *Status says which).
UINT8 *NewNode(BUILT &Out, UINT8 Type, UINT8 SubType, UINTN Length, EFI_STATUS *Status) {
  // The first limit comes from the 16-bit length in a node's header, the second from the size of
  // the whole path. Out.Length stays within MAX_DEVICE_PATH_SIZE because of this test, so the
  // subtraction cannot wrap.
  if (Length > 0xFFFF || Length > MAX_DEVICE_PATH_SIZE - Out.Length) {
    *Status = EFI_INVALID_PARAMETER;
    return nullptr;
  }
  // Doubling keeps the number of copies small when a path has many nodes. With 64 bytes allocated,
  // 60 used and a node of 100 to come, the new size goes from 128 to 256, the first that holds
  // 160. Growing may move the buffer, so pointers to earlier nodes must not be kept across this
  // call.
  if (Out.Length + Length > Out.Capacity) {
    UINTN NewCapacity = Out.Capacity < 64 ? 64 : Out.Capacity * 2;
    while (NewCapacity < Out.Length + Length) {
      NewCapacity *= 2;
    }
    auto *Grown = static_cast<UINT8 *>(ReallocatePool(Out.Capacity, NewCapacity, Out.Buffer));
    if (Grown == nullptr) {
      Out.NoMemory = TRUE;
      *Status = EFI_OUT_OF_RESOURCES;
      return nullptr;
    }
    Out.Buffer = Grown;
    Out.Capacity = NewCapacity;
  }
  UINT8 *Node = Out.Buffer + Out.Length;
  // Clearing is needed even within memory used before, since a dropped node may have left bytes
  // here. The parsers rely on the zeros for string terminators and unused address bytes.
  ZeroMem(Node, Length);
  Node[0] = Type;
  Node[1] = SubType;
  SetDevicePathNodeLength(Node, Length);
  Out.Length += Length;
  return Node;
}

// One node's text: Name(Content).
struct CALL {
  SPAN Name;
  SPAN Content;
};

// Each parser stores its node and returns EFI_SUCCESS, or returns EFI_INVALID_PARAMETER having
// stored nothing (or EFI_OUT_OF_RESOURCES).
typedef EFI_STATUS (*PARSER)(BUILT &Out, const ARGS &Args);

// Returns from the enclosing parser, so after a node has been appended it may be used only if the
// node needs no removal. The later failure paths restore Out.Length by hand instead.
#define CHECK(Condition)            \
  do {                              \
    if (!(Condition)) {             \
      return EFI_INVALID_PARAMETER; \
    }                               \
  } while (0)

// Expects a variable named Out in the enclosing function and returns from that function when the
// node cannot be made. It declares NodeStatus_, so it can be used once per scope.
#define NEW_NODE(Var, Type, SubType, Length)                     \
  EFI_STATUS NodeStatus_ = EFI_SUCCESS;                          \
  UINT8 *Var = NewNode(Out, Type, SubType, Length, &NodeStatus_); \
  if (Var == nullptr) {                                          \
    return NodeStatus_;                                          \
  }

// ---- The fixed-field kinds of the form table ----

BOOLEAN ParseField(const FIELD &Field, const SPAN &Arg, UINT8 *Bytes) {
  // Offsets count from the start of the node, header included, so Bytes must be laid out like the
  // whole node.
  UINT8 *At = Bytes + Field.Offset;
  UINT64 Value = 0;
  switch (Field.Kind) {
    // Both kinds read alike, because ParseNumber takes the base from the prefix. The difference
    // does not matter in this direction.
    case FIELD_HEX:
    case FIELD_DEC:
      if (!ParseNumber(Arg, MaxOfSize(Field.Size), &Value)) {
        return FALSE;
      }
      WriteLe(At, Field.Size, Value);
      return TRUE;
    case FIELD_NAMED:
      if (!ParseNamed(Arg, *Field.Names, MaxOfSize(Field.Size), &Value)) {
        return FALSE;
      }
      WriteLe(At, Field.Size, Value);
      return TRUE;
    case FIELD_EISA: {
      UINT32 Id;
      if (!ParseEisa(Arg, &Id)) {
        return FALSE;
      }
      WriteLe(At, 4, Id);
      return TRUE;
    }
    case FIELD_BYTES_HEX:
      return ParseBytesAsNumber(Arg, At, Field.Size);
    case FIELD_DASHED:
      return ParseDashed(Trim(Arg), At, Field.Size);
    case FIELD_HEX_BYTES:
      return ParseHexBytes(Trim(Arg), At, Field.Size);
    case FIELD_GUID:
      return ParseGuid(Arg, At);
    case FIELD_ASCII:
      // Text shorter than the field is followed by the zeros already in Bytes. Text that fills the
      // field exactly is accepted and has no terminator. Spaces are kept.
      if (Arg.Length > Field.Size || !IsAscii(Arg)) {
        return FALSE;
      }
      StoreAscii(At, Arg);
      return TRUE;
    default:
      return FALSE;
  }
}

// Fills one table row's node from the arguments. All fields go into a local image first and the
// node is appended only when each has parsed, so a failing row leaves Out unchanged and ParseCall
// can try the next row of the same name.
EFI_STATUS ParseForm(BUILT &Out, const FORM &Form, const CALL &Call) {
  UINTN Full = 0;
  UINTN Shown = 0;  // in the display-only text
  // Counts the two argument lists a row accepts. A row with three fields, one of them marked
  // FIELD_FULL_ONLY, takes either three arguments or two.
  for (const FIELD &Field : Form.Fields) {
    if (Field.Kind != FIELD_NONE) {
      ++Full;
      Shown += (Field.Flags & FIELD_FULL_ONLY) != 0 ? 0 : 1;
    }
  }
  ARG_LIST List;
  // Such a row takes its content uncut, so commas belong to the value. Empty parentheses then give
  // one empty argument, not none.
  if ((Form.Flags & FORM_WHOLE_ARGUMENT) != 0) {
    List.Count = 1;
    List.Items[0] = Call.Content;
  } else {
    CHECK(SplitArgs(MakeArgs(Call.Content), &List));
  }
  // When both counts are equal the text is taken as the full form, so no field is skipped.
  CHECK(List.Count == Full || List.Count == Shown);
  BOOLEAN DisplayOnly = List.Count != Full;
  UINT8 Bytes[256];
  ZeroMem(Bytes, sizeof(Bytes));
  // The row's constant bytes go in before the parsed fields, so a field that overlaps them would
  // win.
  CopyMem(Bytes + Form.FixedOffset, Form.Fixed, Form.FixedSize);
  UINTN Arg = 0;
  for (const FIELD &Field : Form.Fields) {
    // A field left out of the display-only text uses up no argument and keeps its zero or constant
    // bytes.
    if (Field.Kind == FIELD_NONE || (DisplayOnly && (Field.Flags & FIELD_FULL_ONLY) != 0)) {
      continue;
    }
    CHECK(ParseField(Field, List.Items[Arg++], Bytes));
  }
  NEW_NODE(Node, Form.Type, Form.SubType, Form.Length);
  // The header is left out of the copy because NewNode has already written it, while the image
  // holds no valid one.
  CopyMem(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), Bytes + sizeof(EFI_DEVICE_PATH_PROTOCOL),
          Form.Length - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  return EFI_SUCCESS;
}

// ---- Kinds with strings, lists or several layouts ----

// Generic forms: Path(Type,SubType[,Data]) and Name(SubType[,Data]) with Data in hex digits.
EFI_STATUS ParseGenericData(BUILT &Out, UINT8 Type, const SPAN &SubType, const SPAN *Data) {
  UINT8 Sub;
  CHECK(ParseUint(SubType, &Sub));
  // The end of a path or instance is never written as a node of its own.
  CHECK(Type != END_DEVICE_PATH_TYPE || (Sub != END_ENTIRE_DEVICE_PATH_SUBTYPE && Sub != END_INSTANCE_DEVICE_PATH_SUBTYPE));
  SPAN Hex = Data != nullptr ? Trim(*Data) : SPAN{nullptr, 0};
  // Two digits make a byte, so an odd count is refused before the halving below could drop a
  // digit. Absent data counts as length 0 and gives a node of just the header.
  CHECK(Hex.Length % 2 == 0);
  NEW_NODE(Node, Type, Sub, sizeof(EFI_DEVICE_PATH_PROTOCOL) + Hex.Length / 2);
  // The digits are decoded straight into the node, so a bad one is noticed only after the append.
  // Taking the node's length off again restores Out to its earlier state.
  if (!ParseHexBytes(Hex, Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), Hex.Length / 2)) {
    Out.Length -= DevicePathNodeLength(Node);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Shared by the names that fix the type themselves, so the text gives only the subtype and
// optional data. ParsePath differs in reading the type from its first argument.
EFI_STATUS ParseTypedGeneric(BUILT &Out, UINT8 Type, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && (List.Count == 1 || List.Count == 2));
  return ParseGenericData(Out, Type, List.Items[0], List.Count == 2 ? &List.Items[1] : nullptr);
}

EFI_STATUS ParsePath(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && (List.Count == 2 || List.Count == 3));
  UINT8 Type;
  CHECK(ParseUint(List.Items[0], &Type));
  return ParseGenericData(Out, Type, List.Items[1], List.Count == 3 ? &List.Items[2] : nullptr);
}

EFI_STATUS ParseHardwarePath(BUILT &Out, const ARGS &Args) { return ParseTypedGeneric(Out, HARDWARE_DEVICE_PATH, Args); }
EFI_STATUS ParseAcpiPath(BUILT &Out, const ARGS &Args) { return ParseTypedGeneric(Out, ACPI_DEVICE_PATH, Args); }
EFI_STATUS ParseMsg(BUILT &Out, const ARGS &Args) { return ParseTypedGeneric(Out, MESSAGING_DEVICE_PATH, Args); }
EFI_STATUS ParseMediaPath(BUILT &Out, const ARGS &Args) { return ParseTypedGeneric(Out, MEDIA_DEVICE_PATH, Args); }
EFI_STATUS ParseBbsPath(BUILT &Out, const ARGS &Args) { return ParseTypedGeneric(Out, BBS_DEVICE_PATH, Args); }

// Vendor(GUID[,Data])
EFI_STATUS ParseVendor(BUILT &Out, UINT8 Type, UINT8 SubType, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && (List.Count == 1 || List.Count == 2));
  UINT8 Guid[16];
  // Parsed into a local before the append, so a bad GUID leaves nothing to undo. Only the data
  // after it can fail once the node exists.
  CHECK(ParseGuid(List.Items[0], Guid));
  SPAN Hex = List.Count == 2 ? Trim(List.Items[1]) : SPAN{nullptr, 0};
  CHECK(Hex.Length % 2 == 0);
  NEW_NODE(Node, Type, SubType, sizeof(VENDOR_DEVICE_PATH) + Hex.Length / 2);
  CopyMem(Node + __builtin_offsetof(VENDOR_DEVICE_PATH, Guid), Guid, sizeof(Guid));
  if (!ParseHexBytes(Hex, Node + sizeof(VENDOR_DEVICE_PATH), Hex.Length / 2)) {
    Out.Length -= DevicePathNodeLength(Node);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ParseVenHw(BUILT &Out, const ARGS &Args) { return ParseVendor(Out, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Args); }
EFI_STATUS ParseVenMsg(BUILT &Out, const ARGS &Args) { return ParseVendor(Out, MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, Args); }
EFI_STATUS ParseVenMedia(BUILT &Out, const ARGS &Args) { return ParseVendor(Out, MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, Args); }

// An expanded ACPI node from its numbers and its three strings.
EFI_STATUS StoreAcpiEx(BUILT &Out, UINT32 Hid, UINT32 Cid, UINT32 Uid, const SPAN &HidStr, const SPAN &CidStr,
                       const SPAN &UidStr) {
  CHECK(IsAscii(HidStr) && IsAscii(CidStr) && IsAscii(UidStr));
  // The 3 is one terminating NUL for each string. An empty string still takes that byte, so a
  // reader can find the strings after it.
  UINTN Length = sizeof(ACPI_EXTENDED_HID_DEVICE_PATH) + HidStr.Length + UidStr.Length + CidStr.Length + 3;
  NEW_NODE(Node, ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, Length);
  ACPI_EXTENDED_HID_DEVICE_PATH Acpi;
  // The node is copied out, changed and copied back so that the header written by NewNode
  // survives. Working on a local also avoids writing through a cast pointer into the byte buffer.
  CopyMem(&Acpi, Node, sizeof(Acpi));
  Acpi.HID = Hid;
  Acpi.UID = Uid;
  Acpi.CID = Cid;
  CopyMem(Node, &Acpi, sizeof(Acpi));
  UINT8 *At = Node + sizeof(Acpi);
  // The stored order is HID, UID, CID, while the text and this function's parameters give CID
  // before UID. Each step of At passes the string and its NUL, which the zeroed node already
  // supplies.
  StoreAscii(At, HidStr);
  At += HidStr.Length + 1;
  StoreAscii(At, UidStr);
  At += UidStr.Length + 1;
  StoreAscii(At, CidStr);
  return EFI_SUCCESS;
}

// AcpiEx(HID,CID,UID,HIDSTR,CIDSTR,UIDSTR), or the display-only AcpiEx(HID|HIDSTR,CID|CIDSTR,UID|UIDSTR).
EFI_STATUS ParseAcpiEx(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && (List.Count == 6 || List.Count == 3));
  UINT32 Hid = 0;
  UINT32 Cid = 0;
  UINT32 Uid = 0;
  if (List.Count == 6) {
    CHECK(ParseEisa(List.Items[0], &Hid) && ParseEisa(List.Items[1], &Cid) && ParseUint(List.Items[2], &Uid));
    return StoreAcpiEx(Out, Hid, Cid, Uid, List.Items[3], List.Items[4], List.Items[5]);
  }
  SPAN None = {nullptr, 0};
  // In the short form one argument stands for either the number or the string. Whatever does not
  // parse as an ID becomes the string, with the number left at 0: a UID of "5" is stored as a
  // number, "PCI0" as a string. An empty argument gives 0 and an empty string.
  SPAN HidStr = ParseEisa(List.Items[0], &Hid) ? None : List.Items[0];
  SPAN CidStr = ParseEisa(List.Items[1], &Cid) ? None : List.Items[1];
  SPAN UidStr = ParseUint(List.Items[2], &Uid) ? None : List.Items[2];
  return StoreAcpiEx(Out, Hid, Cid, Uid, HidStr, CidStr, UidStr);
}

// AcpiExp(HID,CID,UIDSTR)
EFI_STATUS ParseAcpiExp(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && List.Count == 3);
  UINT32 Hid;
  UINT32 Cid;
  CHECK(ParseEisa(List.Items[0], &Hid) && ParseEisa(List.Items[1], &Cid));
  SPAN None = {nullptr, 0};
  // Only the UID is given as a string, so its number is 0 and the other two strings are empty.
  return StoreAcpiEx(Out, Hid, Cid, 0, None, None, List.Items[2]);
}

// AcpiAdr(ADR[,ADR...])
EFI_STATUS ParseAcpiAdr(BUILT &Out, const ARGS &Args) {
  CHECK(Args.Count >= 1);
  NEW_NODE(Node, ACPI_DEVICE_PATH, ACPI_ADR_DP, sizeof(EFI_DEVICE_PATH_PROTOCOL) + 4 * Args.Count);
  // Remembered so that a bad number anywhere in the list can drop the whole node, including the
  // entries already written.
  UINTN Start = Out.Length - DevicePathNodeLength(Node);
  ARG_WALK Walk = {Args.Content, 0};
  for (UINTN i = 0; i < Args.Count; ++i) {
    UINT32 Adr;
    if (!ParseUint(Walk.Next(), &Adr)) {
      Out.Length = Start;
      return EFI_INVALID_PARAMETER;
    }
    WriteLe(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL) + 4 * i, 4, Adr);
  }
  return EFI_SUCCESS;
}

// UsbWwid(VID,PID,Interface,"Serial")
EFI_STATUS ParseUsbWwid(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && List.Count == 4);
  USB_WWID_DEVICE_PATH Usb = {};
  CHECK(PARSE_UINT(List.Items[0], Usb.VendorId) && PARSE_UINT(List.Items[1], Usb.ProductId) &&
        PARSE_UINT(List.Items[2], Usb.InterfaceNumber));
  SPAN Serial = List.Items[3];
  // The quotes let a serial number contain commas and parentheses, since PieceEnd ignores those
  // inside quotes. They are not part of the value and are removed; a serial without them is
  // accepted as it is.
  if (Serial.Length >= 2 && Serial.Start[0] == u'"' && Serial.Start[Serial.Length - 1] == u'"') {
    Serial = {Serial.Start + 1, Serial.Length - 2};
  }
  NEW_NODE(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(Usb) + 2 * Serial.Length);
  // The finished header is fetched into the local first, otherwise copying the whole struct back
  // would overwrite it with zeros.
  CopyMem(&Usb.Header, Node, sizeof(Usb.Header));
  CopyMem(Node, &Usb, sizeof(Usb));
  // Two bytes for each character, and no terminator: the node's length was computed from the
  // characters alone.
  for (UINTN i = 0; i < Serial.Length; ++i) {
    WriteLe(Node + sizeof(Usb) + 2 * i, 2, Serial.Start[i]);
  }
  return EFI_SUCCESS;
}

// MAC(Address,IfType)
EFI_STATUS ParseMac(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && List.Count == 2);
  MAC_ADDR_DEVICE_PATH Mac = {};
  SPAN Address = Trim(List.Items[0]);
  // The address may be shorter than the field, and the remaining bytes stay zero. The upper limit
  // has to be checked before ParseHexBytes, which writes as many bytes as it is told to.
  CHECK(Address.Length >= 2 && Address.Length % 2 == 0 && Address.Length <= 2 * sizeof(Mac.MacAddress.Addr));
  CHECK(ParseHexBytes(Address, Mac.MacAddress.Addr, Address.Length / 2) && PARSE_UINT(List.Items[1], Mac.IfType));
  NEW_NODE(Node, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(Mac));
  CopyMem(Node + sizeof(Mac.Header), &Mac.MacAddress, sizeof(Mac) - sizeof(Mac.Header));
  return EFI_SUCCESS;
}

// 6 and 17 are the IP protocol numbers of TCP and UDP. Other protocols are given as a number of up
// to 16 bits.
BOOLEAN ParseProtocol(const SPAN &Span, UINT16 *Protocol) {
  SPAN Word = Trim(Span);
  if (Is(Word, "TCP")) {
    *Protocol = 6;
    return TRUE;
  }
  if (Is(Word, "UDP")) {
    *Protocol = 17;
    return TRUE;
  }
  return ParseUint(Word, Protocol);
}

// ParseNamed returns the index, so here "DHCP" is 0 and "Static" is 1.
const CHAR8 *const kStaticNames[] = {"DHCP", "Static"};
const NAME_LIST kStatic = {kStaticNames, 2};
// In this list "Static" is 0, not 1 as in kStatic, so the two lists cannot stand in for each
// other.
const CHAR8 *const kOriginNames[] = {"Static", "StatelessAutoConfigure", "StatefulAutoConfigure"};
const NAME_LIST kOrigins = {kOriginNames, 3};

// IPv4(Remote) display-only; IPv4(Remote,Protocol,Type,Local) the node of earlier revisions;
// IPv4(Remote,Protocol,Type,Local,Gateway,Subnet).
EFI_STATUS ParseIpv4Node(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && (List.Count == 1 || List.Count == 4 || List.Count == 6));
  IPv4_DEVICE_PATH Ip = {};
  CHECK(ParseIpv4(List.Items[0], Ip.RemoteIpAddress.Addr));
  if (List.Count > 1) {
    UINT64 Static;
    UINT16 Protocol;
    CHECK(ParseProtocol(List.Items[1], &Protocol) && ParseNamed(List.Items[2], kStatic, 0xFF, &Static) &&
          ParseIpv4(List.Items[3], Ip.LocalIpAddress.Addr));
    Ip.Protocol = Protocol;
    Ip.StaticIpAddress = (BOOLEAN)Static;
  }
  if (List.Count == 6) {
    CHECK(ParseIpv4(List.Items[4], Ip.GatewayIpAddress.Addr) && ParseIpv4(List.Items[5], Ip.SubnetMask.Addr));
  }
  // Only the form with four arguments makes the shorter node. A lone remote address makes the
  // full-size one with its other fields zero.
  UINTN Length = List.Count == 4 ? sizeof(IPv4_SHORT_DEVICE_PATH) : sizeof(IPv4_DEVICE_PATH);
  NEW_NODE(Node, MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Length);
  // The copy starts at the local address, the first field after the header, and runs for the
  // chosen length. For the short node it therefore stops before the gateway and subnet.
  CopyMem(Node + sizeof(Ip.Header), &Ip.LocalIpAddress, Length - sizeof(Ip.Header));
  return EFI_SUCCESS;
}

// IPv6(Remote); IPv6(Remote,Protocol,Type,Local) the node of earlier revisions;
// IPv6(Remote,Protocol,Origin,Local,PrefixLength,Gateway).
EFI_STATUS ParseIpv6Node(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && (List.Count == 1 || List.Count == 4 || List.Count == 6));
  IPv6_DEVICE_PATH Ip = {};
  CHECK(ParseIpv6(List.Items[0], Ip.RemoteIpAddress.Addr));
  if (List.Count > 1) {
    UINT64 Origin;
    UINT16 Protocol;
    // The number of arguments decides how the third is read: "Static" is 1 in the four-argument
    // form and 0 in the six-argument form. The first list must not be used for the longer node.
    CHECK(ParseProtocol(List.Items[1], &Protocol) &&
          ParseNamed(List.Items[2], List.Count == 4 ? kStatic : kOrigins, 0xFF, &Origin) &&
          ParseIpv6(List.Items[3], Ip.LocalIpAddress.Addr));
    Ip.Protocol = Protocol;
    Ip.IpAddressOrigin = (UINT8)Origin;  // the static flag of the shorter node sits here too
  }
  if (List.Count == 6) {
    CHECK(PARSE_UINT(List.Items[4], Ip.PrefixLength) && ParseIpv6(List.Items[5], Ip.GatewayIpAddress.Addr));
  }
  UINTN Length = List.Count == 4 ? sizeof(IPv6_SHORT_DEVICE_PATH) : sizeof(IPv6_DEVICE_PATH);
  NEW_NODE(Node, MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Length);
  CopyMem(Node + sizeof(Ip.Header), &Ip.LocalIpAddress, Length - sizeof(Ip.Header));
  return EFI_SUCCESS;
}

// The topology words of SAS and SasEx (see PutSasTopology): Count is 1, 3 or 4 arguments.
BOOLEAN ParseSasTopology(const SPAN *Items, UINTN Count, UINT16 *Topology) {
  if (Count == 1) {
    if (Is(Trim(Items[0]), "NoTopology")) {
      *Topology = 0;
      return TRUE;
    }
    return ParseUint(Items[0], Topology);
  }
  if (Count != 3 && Count != 4) {
    return FALSE;
  }
  // The low bits tell whether a bay number is present: 2 with one, 1 without. The words then add
  // their bits. "SATA,External,Direct,5" gives 2 + 0x10 + 0x20 and bay 4 in the high byte, 0x0432.
  UINT16 Value = Count == 4 ? 2 : 1;
  SPAN Kind = Trim(Items[0]);
  SPAN Location = Trim(Items[1]);
  SPAN Connect = Trim(Items[2]);
  if (Is(Kind, "SATA")) {
    Value |= 0x10;
  } else if (!Is(Kind, "SAS")) {
    return FALSE;
  }
  if (Is(Location, "External")) {
    Value |= 0x20;
  } else if (!Is(Location, "Internal")) {
    return FALSE;
  }
  if (Is(Connect, "Expanded")) {
    Value |= 0x40;
  } else if (!Is(Connect, "Direct")) {
    return FALSE;
  }
  if (Count == 4) {
    UINT64 Bay;
    // Bays are written from 1 and stored from 0, so 256 still fits in a byte once 1 is taken off.
    // Zero is refused because the subtraction would wrap.
    if (!ParseNumber(Items[3], 256, &Bay) || Bay == 0) {
      return FALSE;
    }
    Value |= (UINT16)((Bay - 1) << 8);
  }
  *Topology = Value;
  return TRUE;
}

// SAS(Address,LUN,RTP,Topology...,Reserved)
EFI_STATUS ParseSas(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && List.Count >= 5);
  SAS_DEVICE_PATH Sas = {};
  UINT16 Topology;
  Sas.Guid = EFI_SAS_DEVICE_PATH_GUID;
  // Three arguments before the topology and one after it leave List.Count - 4 for the topology.
  // Five, seven or eight arguments fit; six would leave two, which ParseSasTopology refuses.
  CHECK(PARSE_UINT(List.Items[0], Sas.SasAddress) && PARSE_UINT(List.Items[1], Sas.Lun) &&
        PARSE_UINT(List.Items[2], Sas.RelativeTargetPort) &&
        ParseSasTopology(List.Items + 3, List.Count - 4, &Topology) &&
        PARSE_UINT(List.Items[List.Count - 1], Sas.Reserved));
  Sas.DeviceTopology = Topology;
  NEW_NODE(Node, MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(Sas));
  CopyMem(Node + sizeof(Sas.Header), &Sas.Guid, sizeof(Sas) - sizeof(Sas.Header));
  return EFI_SUCCESS;
}

// SasEx(Address,LUN,RTP,Topology...)
EFI_STATUS ParseSasEx(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && List.Count >= 4);
  SASEX_DEVICE_PATH Sas = {};
  UINT16 Topology;
  // Address and LUN are byte arrays here, stored in the order they are written, whereas ParseSas
  // reads both as integers. The same text therefore gives a different byte order in the two nodes.
  CHECK(ParseBytesAsNumber(List.Items[0], Sas.SasAddress, sizeof(Sas.SasAddress)) &&
        ParseBytesAsNumber(List.Items[1], Sas.Lun, sizeof(Sas.Lun)) &&
        PARSE_UINT(List.Items[2], Sas.RelativeTargetPort) &&
        ParseSasTopology(List.Items + 3, List.Count - 3, &Topology));
  Sas.DeviceTopology = Topology;
  NEW_NODE(Node, MESSAGING_DEVICE_PATH, MSG_SASEX_DP, sizeof(Sas));
  CopyMem(Node + sizeof(Sas.Header), Sas.SasAddress, sizeof(Sas) - sizeof(Sas.Header));
  return EFI_SUCCESS;
}

// iSCSI(TargetName,PortalGroup,LUN,HeaderDigest,DataDigest,Authentication,Protocol)
EFI_STATUS ParseIscsi(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && List.Count == 7);
  ISCSI_DEVICE_PATH Iscsi = {};
  SPAN Name = List.Items[0];
  // The name is neither trimmed nor changed, so spaces around it become part of the target name.
  CHECK(IsAscii(Name) && PARSE_UINT(List.Items[1], Iscsi.TargetPortalGroupTag) &&
        ParseBytesAsNumber(List.Items[2], Iscsi.Lun, sizeof(Iscsi.Lun)));
  UINT16 Options = 0;
  SPAN Header = Trim(List.Items[3]);
  SPAN Data = Trim(List.Items[4]);
  SPAN Auth = Trim(List.Items[5]);
  SPAN Protocol = Trim(List.Items[6]);
  if (Is(Header, "CRC32C")) {
    Options |= ISCSI_LOGIN_OPTION_HEADER_DIGEST_CRC32C;
  } else {
    CHECK(Is(Header, "None"));
  }
  if (Is(Data, "CRC32C")) {
    Options |= ISCSI_LOGIN_OPTION_DATA_DIGEST_CRC32C;
  } else {
    CHECK(Is(Data, "None"));
  }
  // "CHAP_BI" sets no bit of its own; it is the case where neither of the other two options is
  // present. It is still checked by name, so that a misspelt word is not taken for it.
  if (Is(Auth, "None")) {
    Options |= ISCSI_LOGIN_OPTION_AUTHMETHOD_NON;
  } else if (Is(Auth, "CHAP_UNI")) {
    Options |= ISCSI_LOGIN_OPTION_CHAP_UNI;
  } else {
    CHECK(Is(Auth, "CHAP_BI"));
  }
  Iscsi.LoginOption = Options;
  // "TCP" leaves the zero from the initializer. Any other protocol has to be given as a number.
  if (!Is(Protocol, "TCP")) {
    CHECK(PARSE_UINT(Protocol, Iscsi.NetworkProtocol));
  }
  // The name fills the rest of the node without a terminator, so its length follows from the
  // node's length.
  NEW_NODE(Node, MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, sizeof(Iscsi) + Name.Length);
  CopyMem(Node + sizeof(Iscsi.Header), &Iscsi.NetworkProtocol, sizeof(Iscsi) - sizeof(Iscsi.Header));
  StoreAscii(Node + sizeof(Iscsi), Name);
  return EFI_SUCCESS;
}

// Uri(Text): everything between the parentheses.
EFI_STATUS ParseUri(BUILT &Out, const ARGS &Args) {
  // Uses the uncut content, so commas in the text need no quoting. Parentheses inside it still
  // have to balance, because ParseNodeAt has already looked for the closing one.
  CHECK(IsAscii(Args.Content));
  NEW_NODE(Node, MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(EFI_DEVICE_PATH_PROTOCOL) + Args.Content.Length);
  StoreAscii(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), Args.Content);
  return EFI_SUCCESS;
}

// Dns(Server[,Server...]): all IPv4 or all IPv6.
EFI_STATUS ParseDns(BUILT &Out, const ARGS &Args) {
  CHECK(Args.Count >= 1);
  BOOLEAN IsIpv6 = FALSE;
  // One colon anywhere makes the whole list IPv6. A list that mixes both kinds then fails at the
  // first IPv4 address, since ParseIpv6 does not accept it.
  for (UINTN i = 0; i < Args.Content.Length; ++i) {
    IsIpv6 = IsIpv6 || Args.Content.Start[i] == u':';
  }
  // Each server takes 16 bytes whichever kind it is. An IPv4 address fills the first four and
  // leaves the other twelve zero.
  NEW_NODE(Node, MESSAGING_DEVICE_PATH, MSG_DNS_DP, sizeof(DNS_DEVICE_PATH) + 16 * Args.Count);
  UINTN Start = Out.Length - DevicePathNodeLength(Node);
  Node[sizeof(EFI_DEVICE_PATH_PROTOCOL)] = IsIpv6 ? 1 : 0;
  ARG_WALK Walk = {Args.Content, 0};
  for (UINTN i = 0; i < Args.Count; ++i) {
    UINT8 *Address = Node + sizeof(DNS_DEVICE_PATH) + 16 * i;
    SPAN Arg = Walk.Next();
    if (!(IsIpv6 ? ParseIpv6(Arg, Address) : ParseIpv4(Arg, Address))) {
      Out.Length = Start;
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

// RestService(0xFF,AccessMode,GUID[,Data]): a vendor-specific service (the others are in the form table).
EFI_STATUS ParseRestVendor(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && (List.Count == 3 || List.Count == 4));
  UINT64 Service;
  UINT64 Mode;
  UINT8 Guid[16];
  // Other services are refused here although the text may be valid. ParseCall then goes on to the
  // table rows named RestService, so this refusal is what lets them have their turn.
  CHECK(ParseNamed(List.Items[0], kRestServices, 0xFF, &Service) && Service == REST_SERVICE_VENDOR_SPECIFIC &&
        ParseNamed(List.Items[1], kRestAccessModes, 0xFF, &Mode) && ParseGuid(List.Items[2], Guid));
  SPAN Hex = List.Count == 4 ? Trim(List.Items[3]) : SPAN{nullptr, 0};
  CHECK(Hex.Length % 2 == 0);
  UINTN Fixed = sizeof(REST_SERVICE_DEVICE_PATH) + sizeof(Guid);
  NEW_NODE(Node, MESSAGING_DEVICE_PATH, MSG_REST_SERVICE_DP, Fixed + Hex.Length / 2);
  // A failed decode removes the node before the remaining fields are written; the GUID and both
  // named values were checked before the append.
  if (!ParseHexBytes(Hex, Node + Fixed, Hex.Length / 2)) {
    Out.Length -= DevicePathNodeLength(Node);
    return EFI_INVALID_PARAMETER;
  }
  Node[__builtin_offsetof(REST_SERVICE_DEVICE_PATH, RESTService)] = (UINT8)Service;
  Node[__builtin_offsetof(REST_SERVICE_DEVICE_PATH, AccessMode)] = (UINT8)Mode;
  CopyMem(Node + sizeof(REST_SERVICE_DEVICE_PATH), Guid, sizeof(Guid));
  return EFI_SUCCESS;
}

// NVMEoF(SubsystemNQN,NidType,Nid)
EFI_STATUS ParseNvmeOf(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && List.Count == 3);
  NVME_OF_NAMESPACE_DEVICE_PATH Nvme = {};
  SPAN Nqn = List.Items[0];
  CHECK(IsAscii(Nqn) && PARSE_UINT(List.Items[1], Nvme.NamespaceIdType) &&
        ParseHexBytes(Trim(List.Items[2]), Nvme.NamespaceId, sizeof(Nvme.NamespaceId)));
  // The extra byte is the NUL after the name, already zero in a new node.
  NEW_NODE(Node, MESSAGING_DEVICE_PATH, MSG_NVME_OF_NAMESPACE_DP, sizeof(Nvme) + Nqn.Length + 1);
  CopyMem(Node + sizeof(Nvme.Header), &Nvme.NamespaceIdType, sizeof(Nvme) - sizeof(Nvme.Header));
  StoreAscii(Node + sizeof(Nvme), Nqn);
  return EFI_SUCCESS;
}

// HD(Partition,Type,Signature[,Start,Size])
EFI_STATUS ParseHd(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && (List.Count == 3 || List.Count == 5));
  HARDDRIVE_DEVICE_PATH Hd = {};
  CHECK(PARSE_UINT(List.Items[0], Hd.PartitionNumber));
  SPAN Type = Trim(List.Items[1]);
  // The type settles how the signature is read: a GUID for "GPT", otherwise a 32-bit number. The
  // number fills only the first four bytes of Signature, in little-endian order, and the rest stay
  // zero.
  if (Is(Type, "GPT")) {
    Hd.SignatureType = SIGNATURE_TYPE_GUID;
    Hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    CHECK(ParseGuid(List.Items[2], Hd.Signature));
  } else {
    if (Is(Type, "MBR")) {
      Hd.SignatureType = SIGNATURE_TYPE_MBR;
    } else {
      CHECK(PARSE_UINT(Type, Hd.SignatureType));
    }
    Hd.MBRType = MBR_TYPE_PCAT;
    UINT32 Signature;
    CHECK(ParseUint(List.Items[2], &Signature));
    WriteLe(Hd.Signature, sizeof(Signature), Signature);
  }
  // Without the last two arguments the start and size are stored as 0.
  if (List.Count == 5) {
    CHECK(PARSE_UINT(List.Items[3], Hd.PartitionStart) && PARSE_UINT(List.Items[4], Hd.PartitionSize));
  }
  NEW_NODE(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(Hd));
  CopyMem(Node + sizeof(Hd.Header), &Hd.PartitionNumber, sizeof(Hd) - sizeof(Hd.Header));
  return EFI_SUCCESS;
}

// BBS(Type,Description[,Flags])
EFI_STATUS ParseBbs(BUILT &Out, const ARGS &Args) {
  ARG_LIST List;
  CHECK(SplitArgs(Args, &List) && (List.Count == 2 || List.Count == 3));
  BBS_BBS_DEVICE_PATH Bbs = {};
  UINT64 Type;
  SPAN Description = List.Items[1];
  // The type may be a name from the list or a number of up to 16 bits. The description is kept
  // untrimmed and gets a terminating NUL below.
  CHECK(ParseNamed(List.Items[0], kBbsTypes, 0xFFFF, &Type) && IsAscii(Description));
  Bbs.DeviceType = (UINT16)Type;
  if (List.Count == 3) {
    CHECK(PARSE_UINT(List.Items[2], Bbs.StatusFlag));
  }
  NEW_NODE(Node, BBS_DEVICE_PATH, BBS_BBS_DP, sizeof(Bbs) + Description.Length + 1);
  CopyMem(Node + sizeof(Bbs.Header), &Bbs.DeviceType, sizeof(Bbs) - sizeof(Bbs.Header));
  StoreAscii(Node + sizeof(Bbs), Description);
  return EFI_SUCCESS;
}

struct NAMED_PARSER {
  const CHAR8 *Name;
  PARSER Parse;
};

// Names are compared exactly, including case. A new hand-written kind needs an entry here; if
// kForms has rows of the same name, they are tried after it.
const NAMED_PARSER kParsers[] = {
    {"Path", ParsePath},         {"HardwarePath", ParseHardwarePath}, {"AcpiPath", ParseAcpiPath},
    {"Msg", ParseMsg},           {"MediaPath", ParseMediaPath},       {"BbsPath", ParseBbsPath},
    {"VenHw", ParseVenHw},       {"VenMsg", ParseVenMsg},             {"VenMedia", ParseVenMedia},
    {"AcpiEx", ParseAcpiEx},     {"AcpiExp", ParseAcpiExp},           {"AcpiAdr", ParseAcpiAdr},
    {"UsbWwid", ParseUsbWwid},   {"MAC", ParseMac},                   {"IPv4", ParseIpv4Node},
    {"IPv6", ParseIpv6Node},     {"SAS", ParseSas},                   {"SasEx", ParseSasEx},
    {"iSCSI", ParseIscsi},       {"Uri", ParseUri},                   {"Dns", ParseDns},
    {"RestService", ParseRestVendor}, {"NVMEoF", ParseNvmeOf},        {"HD", ParseHd},
    {"BBS", ParseBbs},
};

// Name(Content): the hand-written kinds first, then every table row of that name.
EFI_STATUS ParseCall(BUILT &Out, const CALL &Call) {
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  for (const NAMED_PARSER &Parser : kParsers) {
    if (Is(Call.Name, Parser.Name)) {
      Status = Parser.Parse(Out, MakeArgs(Call.Content));
      // Only a refusal of the text leads to another try. Success ends the search, and so does a
      // lack of memory, which another layout would not cure. Trying again is possible because a
      // refusing parser leaves Out.Length as it was.
      if (Status != EFI_INVALID_PARAMETER) {
        return Status;
      }
    }
  }
  // Several rows may share a name and differ in their fields, so the first row that accepts the
  // arguments wins and the order of the table matters. A name found nowhere leaves the initial
  // EFI_INVALID_PARAMETER.
  for (UINTN f = 0; f < kFormCount; ++f) {
    if (Is(Call.Name, kForms[f].Name)) {
      Status = ParseForm(Out, kForms[f], Call);
      if (Status != EFI_INVALID_PARAMETER) {
        return Status;
      }
    }
  }
  return Status;
}

// A file path node: the text as a NUL-terminated UCS-2 name.
EFI_STATUS ParseFilePath(BUILT &Out, const SPAN &Name) {
  // One more character than the name leaves room for the NUL, so even an empty name gives a valid,
  // empty string.
  NEW_NODE(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, sizeof(FILEPATH_DEVICE_PATH) + 2 * (Name.Length + 1));
  for (UINTN i = 0; i < Name.Length; ++i) {
    WriteLe(Node + sizeof(FILEPATH_DEVICE_PATH) + 2 * i, 2, Name.Start[i]);
  }
  return EFI_SUCCESS;
}

// The characters allowed in a node's name. A dot, underscore, backslash or space ends the run,
// which sends most file names to the file path branch of ParseNodeAt.
BOOLEAN IsNameChar(CHAR16 Char) {
  return (Char >= u'A' && Char <= u'Z') || (Char >= u'a' && Char <= u'z') || (Char >= u'0' && Char <= u'9') ||
                 Char == u'-'
             ? TRUE
             : FALSE;
}

// The node whose text starts at Text[*At]; *At moves to the separator after it (or the end).
EFI_STATUS ParseNodeAt(BUILT &Out, const CHAR16 *Text, UINTN TextLength, UINTN *At) {
  UINTN Start = *At;
  UINTN i = Start;
  while (i < TextLength && IsNameChar(Text[i])) {
    ++i;
  }
  // The parenthesis must follow the name directly. "my_file(1)" stops at the underscore and is
  // taken as a file name, while "file(1)" is taken as a node and refused if no form has that name.
  if (i > Start && i < TextLength && Text[i] == u'(') {
    // The text holds no NUL before its end, so a separator of 0 never matches and only the closing
    // parenthesis can stop the search. An unclosed quote or parenthesis runs to the end and fails
    // the next check.
    UINTN Close = PieceEnd(Text, i + 1, TextLength, 0);
    CHECK(Close < TextLength && Text[Close] == u')');
    UINTN After = Close + 1;
    CHECK(After == TextLength || Text[After] == u'/' || Text[After] == u',');
    *At = After;
    return ParseCall(Out, {{Text + Start, i - Start}, {Text + i + 1, Close - i - 1}});
  }
  // Anything else up to the next separator names a file.
  while (i < TextLength && Text[i] != u'/' && Text[i] != u',') {
    ++i;
  }
  *At = i;
  // The name may be empty, as when the text starts with '/' or has two in a row. *At then has not
  // moved, and it is the caller's loop that steps over the '/'.
  return ParseFilePath(Out, {Text + Start, i - Start});
}

// On failure nodes already built are discarded with the buffer, and *Result keeps the null its
// callers set beforehand. On success the caller becomes the owner of the buffer.
EFI_STATUS FinishPath(BUILT &Out, EFI_STATUS Status, EFI_DEVICE_PATH_PROTOCOL **Result) {
  if (Status != EFI_SUCCESS) {
    FreePool(Out.Buffer);
    return Status;
  }
  *Result = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Out.Buffer);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS DevicePathFromText(const CHAR16 *Text, EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (Text == nullptr || DevicePath == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *DevicePath = nullptr;
  UINTN Length = StrLen(Text);
  BUILT Out = {};
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN At = 0;
  BOOLEAN InstanceStart = TRUE;
  // Each node's text ends at a '/' (another node follows, maybe an empty file name), a ',' (the
  // instance ends) or the end of the text.
  while (Status == EFI_SUCCESS && At < Length) {
    // The comma itself becomes the node that ends an instance. InstanceStart is then set because
    // what follows begins a node at once, with no '/' to skip. For "A/B,C" the nodes are A, B, end
    // of instance, C and end of path.
    if (Text[At] == u',') {
      NewNode(Out, END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL), &Status);
      ++At;
      InstanceStart = TRUE;
      continue;
    }
    // ParseNodeAt stops at '/', ',' or the end, and the other two are dealt with before this
    // point, so the character skipped is a '/'. At the start of an instance a '/' is not skipped
    // but ends an empty file name.
    if (!InstanceStart) {
      ++At;  // the '/' before this node
    }
    Status = ParseNodeAt(Out, Text, Length, &At);
    InstanceStart = FALSE;
  }
  if (Status == EFI_SUCCESS) {
    // Empty text skips the loop and gives a path of this end node alone. A failure here is passed
    // on through Status like any other.
    NewNode(Out, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL), &Status);
  }
  return FinishPath(Out, Status, DevicePath);
}

// Unlike DevicePathFromText, this appends no end node, so the result cannot be walked as a path.
// Empty text is refused, since there is no node to return.
EFI_STATUS DeviceNodeFromText(const CHAR16 *Text, EFI_DEVICE_PATH_PROTOCOL **DeviceNode) {
  if (Text == nullptr || DeviceNode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *DeviceNode = nullptr;
  UINTN Length = StrLen(Text);
  BUILT Out = {};
  UINTN At = 0;
  EFI_STATUS Status = Length == 0 ? EFI_INVALID_PARAMETER : ParseNodeAt(Out, Text, Length, &At);
  // Any separator left over is refused, including a single '/' at the end, which
  // DevicePathFromText would read as an empty file name.
  if (Status == EFI_SUCCESS && At != Length) {
    Status = EFI_INVALID_PARAMETER;  // more than one node
  }
  return FinishPath(Out, Status, DeviceNode);
}

// Reports every failure as null, so bad text and a lack of memory look the same. Callers that must
// tell them apart need DevicePathFromText.
EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDevicePath(const CHAR16 *Text) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  return DevicePathFromText(Text, &Path) == EFI_SUCCESS ? Path : nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDeviceNode(const CHAR16 *Text) {
  EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
  return DeviceNodeFromText(Text, &Node) == EFI_SUCCESS ? Node : nullptr;
}

KIT_NAMESPACE_END

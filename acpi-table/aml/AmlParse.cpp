// Measuring AML objects in place. The bytes come from tables other firmware handed us, so every
// read is checked against the room the caller gives, and nesting is bounded.
#include "acpi-table/aml/Aml.h"

namespace AcpiTableDxe {

namespace {

// Upper case only: a lower-case letter ends in a refusal, and a digit is accepted from the second
// character of a segment on.
BOOLEAN IsLeadNameChar(UINT8 c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
BOOLEAN IsNameChar(UINT8 c) { return IsLeadNameChar(c) || (c >= '0' && c <= '9'); }

// The four integer widths share one type, so a caller tells them apart by DataSize. CHILD is
// provisional for OPTION_OBJECT, because ReadOptionAt changes it when the bytes turn out to be a
// name.
EFI_ACPI_DATA_TYPE TypeOfFormat(UINT32 Format) {
  switch (Format) {
    case OPTION_OPCODE:
      return EFI_ACPI_DATA_TYPE_OPCODE;
    case OPTION_BYTE:
    case OPTION_WORD:
    case OPTION_DWORD:
    case OPTION_QWORD:
      return EFI_ACPI_DATA_TYPE_UINT;
    case OPTION_NAME:
      return EFI_ACPI_DATA_TYPE_NAME_STRING;
    case OPTION_STRING:
      return EFI_ACPI_DATA_TYPE_STRING;
    case OPTION_OBJECT:
      return EFI_ACPI_DATA_TYPE_CHILD;
    default:
      return EFI_ACPI_DATA_TYPE_NONE;
  }
}

// Declared early because the two functions recurse into each other: a walk reads options, and an
// option that is an object is measured by another walk. Depth counts those levels.
EFI_STATUS WalkOptionsAt(const AML_OPCODE_INFO *Info, UINT8 *Buffer, UINTN MaxSize, UINT32 Index,
                         EFI_ACPI_DATA_TYPE *DataType, UINT8 **Data, UINTN *DataSize, UINTN Depth);

// Buffer points at the option itself, not at the opcode. DataType and Data are filled in before
// the bytes are checked, so they mean something only when the result is EFI_SUCCESS.
EFI_STATUS ReadOptionAt(const AML_OPCODE_INFO *Info, UINT8 *Buffer, UINTN MaxSize, UINT32 Index,
                        EFI_ACPI_DATA_TYPE *DataType, UINT8 **Data, UINTN *DataSize, UINTN Depth) {
  if (Index == 0 || Index > AML_MAX_OPTIONS) {
    return EFI_INVALID_PARAMETER;
  }
  // An Index above the opcode's OptionCount but within the array finds format 0, which the default
  // case below refuses.
  UINT32 Format = Info->OptionFormat[Index - 1];
  if (DataType != nullptr) {
    *DataType = TypeOfFormat(Format);
  }
  if (Data != nullptr) {
    *Data = Buffer;
  }

  UINTN Size = 0;
  switch (Format) {
    case OPTION_BYTE:
      Size = 1;
      break;
    case OPTION_WORD:
      Size = 2;
      break;
    case OPTION_DWORD:
      Size = 4;
      break;
    case OPTION_QWORD:
      Size = 8;
      break;
    // The size includes the terminator, so 41 42 00 measures 3.
    case OPTION_STRING: {
      UINTN i = 0;
      while (i < MaxSize && Buffer[i] != 0) {
        ++i;
      }
      if (i == MaxSize) {
        return EFI_INVALID_PARAMETER;  // no terminating 0 within the room left
      }
      Size = i + 1;
      break;
    }
    case OPTION_NAME:
      if (EFI_ERROR(MeasureNameString(Buffer, MaxSize, &Size))) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case OPTION_OBJECT: {
      const AML_OPCODE_INFO *Nested = LookupOpcodeInfo(Buffer, MaxSize);
      if (Nested == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      // A name has no opcode of its own; its first character is looked up as one. Handling it here
      // lets the caller see NAME_STRING instead of CHILD.
      if ((Nested->Flags & OPINFO_NAME_CHAR) != 0) {
        if (DataType != nullptr) {
          *DataType = EFI_ACPI_DATA_TYPE_NAME_STRING;
        }
        if (EFI_ERROR(MeasureNameString(Buffer, MaxSize, &Size))) {
          return EFI_INVALID_PARAMETER;
        }
        break;
      }
      if (Depth >= AML_MAX_NESTING ||
          EFI_ERROR(WalkOptionsAt(Nested, Buffer, MaxSize, WHOLE_OBJECT, nullptr, nullptr, &Size, Depth + 1))) {
        // A failed walk may already have stored the opcode length in Size, so it is cleared to
        // make the test below catch the failure.
        Size = 0;
      }
      if (Size == 0) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }

  *DataSize = Size;
  // This is the bounds check for the fixed widths: a DWORD with 3 bytes left gives 4 > 3 and
  // fails.
  return Size > MaxSize ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// DataSize doubles as the step width while walking and is replaced by the total at the end. For
// example, 70 60 61 has no PkgLength and measures 1 + 1 + 1 = 3 bytes.
EFI_STATUS WalkOptionsAt(const AML_OPCODE_INFO *Info, UINT8 *Buffer, UINTN MaxSize, UINT32 Index,
                         EFI_ACPI_DATA_TYPE *DataType, UINT8 **Data, UINTN *DataSize, UINTN Depth) {
  if (Info == nullptr || Buffer == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Info->Flags & OPINFO_NAME_CHAR) != 0) {
    if (Index != WHOLE_OBJECT) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN Size;
    if (EFI_ERROR(MeasureNameString(Buffer, MaxSize, &Size))) {
      return EFI_INVALID_PARAMETER;
    }
    *DataSize = Size;
    return EFI_SUCCESS;
  }

  if (MaxSize == 0) {
    return EFI_INVALID_PARAMETER;  // not even an opcode byte to look at
  }
  // This is the answer for Index 0. For a later option ReadOptionAt overwrites both values.
  if (Index != WHOLE_OBJECT) {
    if (DataType != nullptr) {
      *DataType = EFI_ACPI_DATA_TYPE_OPCODE;
    }
    if (Data != nullptr) {
      *Data = Buffer;
    }
  }
  UINTN OpLength = Buffer[0] == 0x5B ? 2 : 1;
  *DataSize = OpLength;
  if (Index == 0) {
    return EFI_SUCCESS;
  }
  if (MaxSize < OpLength) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8 *Position = Buffer + OpLength;
  UINTN PkgLength = 0;
  if ((Info->Flags & OPINFO_PKG_LENGTH) != 0) {
    // PkgLength counts its own bytes but not the opcode, hence the OpLength added below. With 10
    // 0A, the object spans 1 + 10 = 11 bytes.
    UINTN Bytes = DecodePkgLength(Position, MaxSize - OpLength, &PkgLength);
    if (Bytes == 0 || PkgLength > MaxSize - OpLength) {
      return EFI_INVALID_PARAMETER;
    }
    // The object's own end bounds everything inside it.
    MaxSize = OpLength + PkgLength;
    Position += Bytes;
  }

  UINT8 *End = Buffer + MaxSize;
  // WHOLE_OBJECT is larger than any OptionCount, so that request never matches i == Index and runs
  // through the options.
  for (UINT32 i = 1; i <= Index && i <= Info->OptionCount && Position < End; ++i) {
    if (EFI_ERROR(ReadOptionAt(Info, Position, (UINTN)(End - Position), i, DataType, Data, DataSize, Depth))) {
      return EFI_INVALID_PARAMETER;
    }
    if (i == Index) {
      return EFI_SUCCESS;
    }
    Position += *DataSize;
  }

  // A PkgLength smaller than its own encoding gets here: 40 00 takes two bytes but declares 0,
  // leaving Position beyond End with the loop skipped.
  if (Position > End) {
    return EFI_INVALID_PARAMETER;
  }
  if (Position == End && Index != WHOLE_OBJECT) {
    return EFI_INVALID_PARAMETER;  // the object ended before the option asked for
  }
  *DataSize = (Info->Flags & OPINFO_PKG_LENGTH) != 0 ? OpLength + PkgLength : (UINTN)(Position - Buffer);
  return EFI_SUCCESS;
}

}  // namespace

// The top two bits of the lead byte give the number of following bytes. Value is left untouched
// when 0 is returned.
UINTN DecodePkgLength(const UINT8 *Buffer, UINTN MaxSize, UINTN *Value) {
  if (MaxSize == 0) {
    return 0;
  }
  UINT8 Lead = Buffer[0];
  UINTN Follow = Lead >> 6;
  if (Follow + 1 > MaxSize) {
    return 0;
  }
  if (Follow == 0) {
    *Value = Lead & 0x3F;
    return 1;
  }
  // The lead byte supplies the low four bits and each following byte eight more: 45 12 gives 5 |
  // 0x12 << 4 = 0x125. Three following bytes make 28 bits at most.
  UINTN Result = Lead & 0x0F;
  for (UINTN i = 1; i <= Follow; ++i) {
    Result |= (UINTN)Buffer[i] << (4 + 8 * (i - 1));
  }
  *Value = Result;
  return Follow + 1;
}

// Measures prefixes, then an optional segment count, then the segments: 5E 5E 5F 53 42 5F is 2 + 4
// = 6 bytes. Size is written only on success.
EFI_STATUS MeasureNameString(const UINT8 *Buffer, UINTN MaxSize, UINTN *Size) {
  if (Buffer == nullptr || Size == nullptr || MaxSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Length = 0;
  if (Buffer[0] == 0x5C) {
    Length = 1;
  } else {
    while (Length < MaxSize && Buffer[Length] == 0x5E) {
      ++Length;
    }
  }
  // A name made of prefixes alone stops here, before Buffer[Length] is read.
  if (Length >= MaxSize) {
    return EFI_INVALID_PARAMETER;
  }

  UINTN Segments;
  switch (Buffer[Length]) {
    case 0x2E:
      Length += 1;
      Segments = 2;
      break;
    case 0x2F:
      if (Length + 1 >= MaxSize) {
        return EFI_INVALID_PARAMETER;
      }
      Segments = Buffer[Length + 1];
      Length += 2;
      break;
    case 0x00:
      // NullName only right after a single RootChar.
      if (Length == 1 && Buffer[0] == 0x5C) {
        *Size = 2;
        return EFI_SUCCESS;
      }
      return EFI_INVALID_PARAMETER;
    default:
      Segments = 1;
      break;
  }
  if (Segments == 0) {
    Segments = 1;
  }

  for (UINTN s = 0; s < Segments; ++s) {
    // Length never exceeds MaxSize at this point, so the unsigned subtraction cannot wrap.
    if (MaxSize - Length < AML_NAME_SEG_SIZE) {
      return EFI_INVALID_PARAMETER;
    }
    const UINT8 *Seg = Buffer + Length;
    if (!IsLeadNameChar(Seg[0]) || !IsNameChar(Seg[1]) || !IsNameChar(Seg[2]) || !IsNameChar(Seg[3])) {
      return EFI_INVALID_PARAMETER;
    }
    Length += AML_NAME_SEG_SIZE;
  }
  *Size = Length;
  return EFI_SUCCESS;
}

// Starts a fresh nesting count, with Buffer at the option; WalkOptions instead expects Buffer at
// the opcode.
EFI_STATUS ReadOption(const AML_OPCODE_INFO *Info, UINT8 *Buffer, UINTN MaxSize, UINT32 Index,
                      EFI_ACPI_DATA_TYPE *DataType, UINT8 **Data, UINTN *DataSize) {
  if (Info == nullptr || Buffer == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return ReadOptionAt(Info, Buffer, MaxSize, Index, DataType, Data, DataSize, 0);
}

EFI_STATUS WalkOptions(const AML_OPCODE_INFO *Info, UINT8 *Buffer, UINTN MaxSize, UINT32 Index,
                       EFI_ACPI_DATA_TYPE *DataType, UINT8 **Data, UINTN *DataSize) {
  return WalkOptionsAt(Info, Buffer, MaxSize, Index, DataType, Data, DataSize, 0);
}

// Locates the last option and steps past it. In 14 08 41 42 43 44 00, the flags byte is at offset
// 6, so the list starts at offset 7. OPINFO_TERM_LIST is not tested here, and an empty list yields
// the object's end, so compare before reading.
EFI_STATUS FindTermListStart(const AML_OPCODE_INFO *Info, UINT8 *Start, UINTN Size, UINT8 **Buffer) {
  if (Info == nullptr || Start == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_ACPI_DATA_TYPE Type = EFI_ACPI_DATA_TYPE_NONE;
  UINT8 *Data = nullptr;
  UINTN DataSize = 0;
  if (EFI_ERROR(WalkOptions(Info, Start, Size, Info->OptionCount, &Type, &Data, &DataSize))) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Position = Data + DataSize;
  // With OptionCount 0 the walk was asked for Index 0 and stopped at the opcode, before any
  // PkgLength. For A1 05 the position moves from 1 to 2.
  if (Type == EFI_ACPI_DATA_TYPE_OPCODE) {
    // No options: the term list follows the PkgLength.
    UINTN Value;
    // A two-byte opcode with Size 1 puts Position past the end; Left then becomes 0 instead of
    // wrapping, and the decode fails.
    UINTN Left = Position <= Start + Size ? (UINTN)(Start + Size - Position) : 0;
    UINTN Bytes = DecodePkgLength(Position, Left, &Value);
    if (Bytes == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Position += Bytes;
  }
  *Buffer = Position;
  return EFI_SUCCESS;
}

}  // namespace AcpiTableDxe

// The device node kinds whose text is a name and a list of fixed fields, shared by the printer
// (DevicePathText.cpp) and the parser (DevicePathFromText.cpp) so that both read one description.
// Kinds with strings, lists or choices of layout have their own code in both files.
#pragma once
#include "Uefi/DevicePath.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

namespace dptext {

enum FIELD_KIND : UINT8 {
  FIELD_NONE = 0,
  FIELD_HEX,        // little-endian number, 0x%X
  FIELD_DEC,        // little-endian number, decimal
  FIELD_NAMED,      // little-endian number, its name when it has one, else 0x%X
  FIELD_EISA,       // compressed EISA id: PNPxxxx for PNP ids, else 0x%08X
  FIELD_BYTES_HEX,  // bytes in stored order as one number: 0x0102030405060708
  FIELD_DASHED,     // bytes in stored order, dash-separated: 01-02-03
  FIELD_HEX_BYTES,  // bytes in stored order, plain hex digits: 010203
  FIELD_GUID,       // EFI_GUID in 8-4-4-4-12 form
  FIELD_ASCII,      // NUL-padded ASCII of the field's size
};

// Field flags.
#define FIELD_FULL_ONLY 0x01  // left out of the display-only text (zero when parsed from it)

struct NAME_LIST {
  const CHAR8 *const *Names;  // indexed by value; NULL for a value without a name
  UINT8 Count;
};

struct FIELD {
  UINT8 Offset;
  UINT8 Size;
  FIELD_KIND Kind;
  UINT8 Flags;
  const NAME_LIST *Names;
};

// Form flags.
#define FORM_EXACT_LENGTH 0x01  // only a node of exactly Length bytes (no data the form would drop)
#define FORM_SHORTCUT 0x02      // printed only when shortcuts are allowed
#define FORM_WHOLE_ARGUMENT 0x04  // one argument that may hold commas (the text between the parentheses)

#define FORM_MAX_FIELDS 5

struct FORM {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length;  // the node's record size; longer nodes print in the form too unless EXACT
  UINT8 Flags;
  const CHAR8 *Name;
  // Bytes the node must hold at FixedOffset for this form (a vendor GUID, a class, an id).
  UINT8 FixedOffset;
  UINT8 FixedSize;
  const UINT8 *Fixed;
  FIELD Fields[FORM_MAX_FIELDS];  // in text order
};

extern const FORM kForms[];
extern const UINTN kFormCount;

// Little-endian value of Size (1..8) bytes, and its store.
UINT64 ReadLe(const UINT8 *Bytes, UINTN Size);
VOID WriteLe(UINT8 *Bytes, UINTN Size, UINT64 Value);

// Names shared with the hand-written kinds.
extern const NAME_LIST kBbsTypes;
extern const NAME_LIST kRestServices;
extern const NAME_LIST kRestAccessModes;

// The generic form's name for a node type (Path for unknown types).
const CHAR8 *GenericName(UINT8 Type);

}  // namespace dptext

KIT_NAMESPACE_END

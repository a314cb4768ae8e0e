// AML byte-code measurement: the opcode table, package lengths, name strings and the walk over an
// object's options. Nothing here interprets AML, allocates memory or keeps state; every function
// is told how many bytes it may look at and never reads beyond them.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"
#include "Protocol/AcpiSdt.h"

namespace AcpiTableDxe {

// AML_OPCODE_INFO.Flags
#define OPINFO_PKG_LENGTH 0x00001U
#define OPINFO_NAME_CHAR 0x00002U
#define OPINFO_TERM_LIST 0x00004U
#define OPINFO_NAMESPACE 0x10000U

// Option formats.
#define OPTION_NONE 0U
#define OPTION_OPCODE 1U
#define OPTION_BYTE 2U
#define OPTION_WORD 3U
#define OPTION_DWORD 4U
#define OPTION_QWORD 5U
#define OPTION_NAME 6U
#define OPTION_STRING 7U
#define OPTION_OBJECT 8U

// Option index asking for the size of the whole object.
#define WHOLE_OBJECT 0xFFFFFFFFU

#define AML_MAX_OPTIONS 6
#define AML_OPCODE_COUNT 143

// Option objects nest through expressions (Add (Add (...))); measuring recurses once per level.
// Byte code nested deeper than this is refused so that hostile tables cannot exhaust the stack.
#define AML_MAX_NESTING 64

struct AML_OPCODE_INFO {
  UINT8 Opcode;
  UINT8 ExtOpcode;
  UINT32 OptionCount;
  UINT32 OptionFormat[AML_MAX_OPTIONS];
  UINT32 Flags;
};

// The opcode table, in ascending byte order.
extern const AML_OPCODE_INFO mAmlOpcodeTable[AML_OPCODE_COUNT];

// The entry for the opcode at Buffer (MaxSize bytes readable), or NULL when there is none.
const AML_OPCODE_INFO *LookupOpcodeInfo(const UINT8 *Buffer, UINTN MaxSize);
// The same answer found by scanning the table in order; LookupOpcodeInfo uses a constant index.
const AML_OPCODE_INFO *ScanOpcodeTable(UINT8 Opcode, UINT8 ExtOpcode);

// Decodes the PkgLength at Buffer; returns the bytes it occupies (1 to 4), or 0 when they do not
// fit in MaxSize.
UINTN DecodePkgLength(const UINT8 *Buffer, UINTN MaxSize, UINTN *Value);

// Size of the NameString at Buffer, which must fit in MaxSize bytes.
EFI_STATUS MeasureNameString(const UINT8 *Buffer, UINTN MaxSize, UINTN *Size);

// Option Index (from 1) of Info's opcode, starting at Buffer with MaxSize bytes left.
EFI_STATUS ReadOption(const AML_OPCODE_INFO *Info, UINT8 *Buffer, UINTN MaxSize, UINT32 Index,
                      EFI_ACPI_DATA_TYPE *DataType, UINT8 **Data, UINTN *DataSize);

// Index 0: the opcode; 1 to OptionCount: that option; WHOLE_OBJECT: the object's size.
EFI_STATUS WalkOptions(const AML_OPCODE_INFO *Info, UINT8 *Buffer, UINTN MaxSize, UINT32 Index,
                       EFI_ACPI_DATA_TYPE *DataType, UINT8 **Data, UINTN *DataSize);

// First byte of the term list of the object (Info, Start, Size).
EFI_STATUS FindTermListStart(const AML_OPCODE_INFO *Info, UINT8 *Start, UINTN Size, UINT8 **Buffer);

}  // namespace AcpiTableDxe

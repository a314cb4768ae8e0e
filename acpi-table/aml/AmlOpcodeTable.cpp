// The opcodes this driver can step over, with the layout of their options. The table describes
// less than the whole AML grammar on purpose: field lists and buffer data are covered by their
// PkgLength only, while package elements and If/Else/While bodies are walked as term lists.
#include "acpi-table/aml/Aml.h"

namespace AcpiTableDxe {

namespace {

constexpr UINT32 N = OPTION_NAME;
constexpr UINT32 O = OPTION_OBJECT;
constexpr UINT32 B = OPTION_BYTE;
constexpr UINT32 W = OPTION_WORD;
constexpr UINT32 D = OPTION_DWORD;
constexpr UINT32 Q = OPTION_QWORD;
constexpr UINT32 S = OPTION_STRING;

constexpr UINT32 NS = OPINFO_NAMESPACE;
constexpr UINT32 PKG = OPINFO_PKG_LENGTH;
constexpr UINT32 TERMS = OPINFO_PKG_LENGTH | OPINFO_TERM_LIST;
constexpr UINT32 SCOPED = OPINFO_NAMESPACE | OPINFO_PKG_LENGTH | OPINFO_TERM_LIST;
constexpr UINT32 NAMECHAR = OPINFO_NAME_CHAR;

}  // namespace

#define E0(Op, Ext, Fl) {Op, Ext, 0, {0, 0, 0, 0, 0, 0}, Fl}
#define E1(Op, Ext, A, Fl) {Op, Ext, 1, {A, 0, 0, 0, 0, 0}, Fl}
#define E2(Op, Ext, A, B2, Fl) {Op, Ext, 2, {A, B2, 0, 0, 0, 0}, Fl}
#define E3(Op, Ext, A, B2, C, Fl) {Op, Ext, 3, {A, B2, C, 0, 0, 0}, Fl}
#define E4(Op, Ext, A, B2, C, D2, Fl) {Op, Ext, 4, {A, B2, C, D2, 0, 0}, Fl}
#define E6(Op, Ext, A, B2, C, D2, E, F, Fl) {Op, Ext, 6, {A, B2, C, D2, E, F}, Fl}

extern const AML_OPCODE_INFO mAmlOpcodeTable[AML_OPCODE_COUNT];
constexpr AML_OPCODE_INFO mAmlOpcodeTable[AML_OPCODE_COUNT] = {
    E0(0x00, 0, 0),                    // ZeroOp
    E0(0x01, 0, 0),                    // OneOp
    E2(0x06, 0, N, N, NS),             // AliasOp
    E2(0x08, 0, N, O, NS),             // NameOp
    E1(0x0A, 0, B, 0),                 // BytePrefix
    E1(0x0B, 0, W, 0),                 // WordPrefix
    E1(0x0C, 0, D, 0),                 // DWordPrefix
    E1(0x0D, 0, S, 0),                 // StringPrefix
    E1(0x0E, 0, Q, 0),                 // QWordPrefix
    E1(0x10, 0, N, SCOPED),            // ScopeOp
    E1(0x11, 0, O, PKG),               // BufferOp
    E1(0x12, 0, B, TERMS),             // PackageOp
    E1(0x13, 0, O, TERMS),             // VarPackageOp
    E2(0x14, 0, N, B, SCOPED),         // MethodOp
    E0(0x2E, 0, NAMECHAR),             // DualNamePrefix
    E0(0x2F, 0, NAMECHAR),             // MultiNamePrefix
    E0(0x41, 0, NAMECHAR), E0(0x42, 0, NAMECHAR), E0(0x43, 0, NAMECHAR), E0(0x44, 0, NAMECHAR),
    E0(0x45, 0, NAMECHAR), E0(0x46, 0, NAMECHAR), E0(0x47, 0, NAMECHAR), E0(0x48, 0, NAMECHAR),
    E0(0x49, 0, NAMECHAR), E0(0x4A, 0, NAMECHAR), E0(0x4B, 0, NAMECHAR), E0(0x4C, 0, NAMECHAR),
    E0(0x4D, 0, NAMECHAR), E0(0x4E, 0, NAMECHAR), E0(0x4F, 0, NAMECHAR), E0(0x50, 0, NAMECHAR),
    E0(0x51, 0, NAMECHAR), E0(0x52, 0, NAMECHAR), E0(0x53, 0, NAMECHAR), E0(0x54, 0, NAMECHAR),
    E0(0x55, 0, NAMECHAR), E0(0x56, 0, NAMECHAR), E0(0x57, 0, NAMECHAR), E0(0x58, 0, NAMECHAR),
    E0(0x59, 0, NAMECHAR), E0(0x5A, 0, NAMECHAR),  // 'A' to 'Z'
    E2(0x5B, 0x01, N, B, NS),          // MutexOp
    E1(0x5B, 0x02, N, NS),             // EventOp
    E2(0x5B, 0x12, O, O, 0),           // CondRefOfOp
    E4(0x5B, 0x13, O, O, O, N, 0),     // CreateFieldOp
    E6(0x5B, 0x1F, O, O, O, O, O, O, 0),  // LoadTableOp
    E2(0x5B, 0x20, N, O, 0),           // LoadOp
    E1(0x5B, 0x21, O, 0),              // StallOp
    E1(0x5B, 0x22, O, 0),              // SleepOp
    E2(0x5B, 0x23, O, W, 0),           // AcquireOp
    E1(0x5B, 0x24, O, 0),              // SignalOp
    E2(0x5B, 0x25, O, O, 0),           // WaitOp
    E1(0x5B, 0x26, O, 0),              // ResetOp
    E1(0x5B, 0x27, O, 0),              // ReleaseOp
    E2(0x5B, 0x28, O, O, 0),           // FromBCDOp
    E2(0x5B, 0x29, O, O, 0),           // ToBCDOp
    E1(0x5B, 0x2A, O, 0),              // UnloadOp
    E0(0x5B, 0x30, 0),                 // RevisionOp
    E0(0x5B, 0x31, 0),                 // DebugOp
    E3(0x5B, 0x32, B, D, O, 0),        // FatalOp
    E0(0x5B, 0x33, 0),                 // TimerOp
    E4(0x5B, 0x80, N, B, O, O, NS),    // OpRegionOp
    E2(0x5B, 0x81, N, B, PKG),         // FieldOp
    E1(0x5B, 0x82, N, SCOPED),         // DeviceOp
    E4(0x5B, 0x83, N, B, D, B, SCOPED),  // ProcessorOp
    E3(0x5B, 0x84, N, B, W, SCOPED),   // PowerResOp
    E1(0x5B, 0x85, N, SCOPED),         // ThermalZoneOp
    E3(0x5B, 0x86, N, N, B, PKG),      // IndexFieldOp
    E4(0x5B, 0x87, N, N, O, B, PKG),   // BankFieldOp
    E4(0x5B, 0x88, N, O, O, O, NS),    // DataRegionOp
    E0(0x5C, 0, NAMECHAR),             // RootChar
    E0(0x5E, 0, NAMECHAR),             // ParentPrefixChar
    E0(0x5F, 0, NAMECHAR),             // '_'
    E0(0x60, 0, 0), E0(0x61, 0, 0), E0(0x62, 0, 0), E0(0x63, 0, 0),
    E0(0x64, 0, 0), E0(0x65, 0, 0), E0(0x66, 0, 0), E0(0x67, 0, 0),  // Local0Op to Local7Op
    E0(0x68, 0, 0), E0(0x69, 0, 0), E0(0x6A, 0, 0), E0(0x6B, 0, 0),
    E0(0x6C, 0, 0), E0(0x6D, 0, 0), E0(0x6E, 0, 0),                  // Arg0Op to Arg6Op
    E2(0x70, 0, O, O, 0),              // StoreOp
    E1(0x71, 0, O, 0),                 // RefOfOp
    E3(0x72, 0, O, O, O, 0),           // AddOp
    E3(0x73, 0, O, O, O, 0),           // ConcatOp
    E3(0x74, 0, O, O, O, 0),           // SubtractOp
    E1(0x75, 0, O, 0),                 // IncrementOp
    E1(0x76, 0, O, 0),                 // DecrementOp
    E3(0x77, 0, O, O, O, 0),           // MultiplyOp
    E4(0x78, 0, O, O, O, O, 0),        // DivideOp
    E3(0x79, 0, O, O, O, 0),           // ShiftLeftOp
    E3(0x7A, 0, O, O, O, 0),           // ShiftRightOp
    E3(0x7B, 0, O, O, O, 0),           // AndOp
    E3(0x7C, 0, O, O, O, 0),           // NandOp
    E3(0x7D, 0, O, O, O, 0),           // OrOp
    E3(0x7E, 0, O, O, O, 0),           // NorOp
    E3(0x7F, 0, O, O, O, 0),           // XorOp
    E2(0x80, 0, O, O, 0),              // NotOp
    E2(0x81, 0, O, O, 0),              // FindSetLeftBitOp
    E2(0x82, 0, O, O, 0),              // FindSetRightBitOp
    E1(0x83, 0, O, 0),                 // DerefOfOp
    E3(0x84, 0, O, O, O, 0),           // ConcatResOp
    E3(0x85, 0, O, O, O, 0),           // ModOp
    E2(0x86, 0, O, O, 0),              // NotifyOp
    E1(0x87, 0, O, 0),                 // SizeOfOp
    E3(0x88, 0, O, O, O, 0),           // IndexOp
    E6(0x89, 0, O, B, O, B, O, O, 0),  // MatchOp
    E3(0x8A, 0, O, O, N, 0),           // CreateDWordFieldOp
    E3(0x8B, 0, O, O, N, 0),           // CreateWordFieldOp
    E3(0x8C, 0, O, O, N, 0),           // CreateByteFieldOp
    E3(0x8D, 0, O, O, N, 0),           // CreateBitFieldOp
    E1(0x8E, 0, O, 0),                 // ObjectTypeOp
    E3(0x8F, 0, O, O, N, 0),           // CreateQWordFieldOp
    E2(0x90, 0, O, O, 0),              // LandOp
    E2(0x91, 0, O, O, 0),              // LorOp
    E1(0x92, 0, O, 0),                 // LnotOp
    E2(0x93, 0, O, O, 0),              // LEqualOp
    E2(0x94, 0, O, O, 0),              // LGreaterOp
    E2(0x95, 0, O, O, 0),              // LLessOp
    E2(0x96, 0, O, O, 0),              // ToBufferOp
    E2(0x97, 0, O, O, 0),              // ToDecimalStringOp
    E2(0x98, 0, O, O, 0),              // ToHexStringOp
    E2(0x99, 0, O, O, 0),              // ToIntegerOp
    E3(0x9C, 0, O, O, O, 0),           // ToStringOp
    E2(0x9D, 0, O, O, 0),              // CopyObjectOp
    E4(0x9E, 0, O, O, O, O, 0),        // MidOp: Source, Index, Length and the Target
    E0(0x9F, 0, 0),                    // ContinueOp
    E1(0xA0, 0, O, TERMS),             // IfOp
    E0(0xA1, 0, TERMS),                // ElseOp
    E1(0xA2, 0, O, TERMS),             // WhileOp
    E0(0xA3, 0, 0),                    // NoopOp
    E1(0xA4, 0, O, 0),                 // ReturnOp
    E0(0xA5, 0, 0),                    // BreakOp
    E0(0xCC, 0, 0),                    // BreakPointOp
    E0(0xFF, 0, 0),                    // OnesOp
};

#undef E0
#undef E1
#undef E2
#undef E3
#undef E4
#undef E6

namespace {

constexpr UINT32 KeyOf(const AML_OPCODE_INFO &Info) { return ((UINT32)Info.Opcode << 8) | Info.ExtOpcode; }

// Every slot filled and in strictly ascending order (an entry left out would leave a zero entry
// at the end and break the order).
constexpr BOOLEAN TableIsOrdered() {
  for (UINTN i = 1; i < AML_OPCODE_COUNT; ++i) {
    if (KeyOf(mAmlOpcodeTable[i - 1]) >= KeyOf(mAmlOpcodeTable[i])) {
      return FALSE;
    }
  }
  return TRUE;
}
static_assert(TableIsOrdered(), "opcode table must hold 143 entries in ascending byte order");

// Constant index from first byte (and second byte after 0x5B) to the table entry, built at compile
// time from the table itself so that it gives exactly the table's answers.
constexpr UINT8 NO_ENTRY = 0xFF;
static_assert(AML_OPCODE_COUNT < NO_ENTRY);

struct AML_OPCODE_INDEX {
  UINT8 Single[256];
  UINT8 Extended[256];
};

constexpr AML_OPCODE_INDEX BuildOpcodeIndex() {
  AML_OPCODE_INDEX Index{};
  for (UINTN i = 0; i < 256; ++i) {
    Index.Single[i] = NO_ENTRY;
    Index.Extended[i] = NO_ENTRY;
  }
  for (UINTN i = AML_OPCODE_COUNT; i > 0; --i) {  // backwards, so the first entry of a key wins
    const AML_OPCODE_INFO &Info = mAmlOpcodeTable[i - 1];
    if (Info.Opcode == 0x5B) {
      Index.Extended[Info.ExtOpcode] = (UINT8)(i - 1);
    } else {
      Index.Single[Info.Opcode] = (UINT8)(i - 1);
    }
  }
  return Index;
}

constexpr AML_OPCODE_INDEX mAmlOpcodeIndex = BuildOpcodeIndex();

}  // namespace

const AML_OPCODE_INFO *ScanOpcodeTable(UINT8 Opcode, UINT8 ExtOpcode) {
  for (UINTN i = 0; i < AML_OPCODE_COUNT; ++i) {
    if (mAmlOpcodeTable[i].Opcode == Opcode && mAmlOpcodeTable[i].ExtOpcode == ExtOpcode) {
      return &mAmlOpcodeTable[i];
    }
  }
  return nullptr;
}

const AML_OPCODE_INFO *LookupOpcodeInfo(const UINT8 *Buffer, UINTN MaxSize) {
  if (Buffer == nullptr || MaxSize == 0) {
    return nullptr;
  }
  UINT8 Slot;
  if (Buffer[0] == 0x5B) {
    if (MaxSize < 2) {
      return nullptr;
    }
    Slot = mAmlOpcodeIndex.Extended[Buffer[1]];
  } else {
    Slot = mAmlOpcodeIndex.Single[Buffer[0]];
  }
  return Slot == NO_ENTRY ? nullptr : &mAmlOpcodeTable[Slot];
}

}  // namespace AcpiTableDxe

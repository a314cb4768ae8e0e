// ACPI table layouts (root pointer, description header, root tables, FADT, FACS) and AML encoding
// constants. Every multi-byte field is little-endian and unaligned, hence the packed records.
#pragma once
#include "Uefi/BaseTypes.h"

// Lays out ACPI tables as packed overlays for the bytes in memory, with the constants needed to
// recognise tables and to read or write AML. A walk starts at the root pointer, goes through
// RsdtAddress or XsdtAddress to a root table, and from its entries to tables that open with the
// shared description header. The FADT found there leads on to the DSDT and the FACS. The
// static_asserts pin sizes and offsets, because the operating system reads the same bytes. The
// signature macros put the first character in the lowest byte, so one little-endian integer
// comparison checks a whole signature.
#define EFI_ACPI_SIGNATURE_16(A, B) ((UINT16)(A) | ((UINT16)(B) << 8))
// The halves are widened before the shift, since a UINT16 would be promoted to signed int and
// could be shifted into the sign bit. 'F','A','C','P' gives 0x4146 and 0x5043, so 0x50434146,
// stored as 46 41 43 50.
#define EFI_ACPI_SIGNATURE_32(A, B, C, D) \
  ((UINT32)EFI_ACPI_SIGNATURE_16(A, B) | ((UINT32)EFI_ACPI_SIGNATURE_16(C, D) << 16))
// Without the cast to UINT64, shifting a 32-bit value by 32 would be undefined.
#define EFI_ACPI_SIGNATURE_64(A, B, C, D, E, F, G, H) \
  ((UINT64)EFI_ACPI_SIGNATURE_32(A, B, C, D) | ((UINT64)EFI_ACPI_SIGNATURE_32(E, F, G, H) << 32))

// ---- Table signatures ----
#define EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER_SIGNATURE EFI_ACPI_SIGNATURE_64('R', 'S', 'D', ' ', 'P', 'T', 'R', ' ')
#define EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_TABLE_SIGNATURE EFI_ACPI_SIGNATURE_32('R', 'S', 'D', 'T')
#define EFI_ACPI_EXTENDED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE EFI_ACPI_SIGNATURE_32('X', 'S', 'D', 'T')
// The FADT's signature is FACP, not its abbreviation; likewise the MADT below is found as APIC.
#define EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE_SIGNATURE EFI_ACPI_SIGNATURE_32('F', 'A', 'C', 'P')
#define EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE_SIGNATURE EFI_ACPI_SIGNATURE_32('F', 'A', 'C', 'S')
#define EFI_ACPI_DIFFERENTIATED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE EFI_ACPI_SIGNATURE_32('D', 'S', 'D', 'T')
#define EFI_ACPI_SECONDARY_SYSTEM_DESCRIPTION_TABLE_SIGNATURE EFI_ACPI_SIGNATURE_32('S', 'S', 'D', 'T')
#define EFI_ACPI_MULTIPLE_APIC_DESCRIPTION_TABLE_SIGNATURE EFI_ACPI_SIGNATURE_32('A', 'P', 'I', 'C')
#define EFI_ACPI_MEMORY_MAPPED_CONFIGURATION_TABLE_SIGNATURE EFI_ACPI_SIGNATURE_32('M', 'C', 'F', 'G')
#define EFI_ACPI_UEFI_TABLE_SIGNATURE EFI_ACPI_SIGNATURE_32('U', 'E', 'F', 'I')

// ---- Root system description pointer ----
struct EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER {
  UINT64 Signature;
  // Chosen so that the first 20 bytes add up to 0 modulo 256, in the longer 2.0 structure too.
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT8 Revision;
  UINT32 RsdtAddress;
} PACKED;
static_assert(sizeof(EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER) == 20);
static_assert(__builtin_offsetof(EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER, Checksum) == 8);
static_assert(__builtin_offsetof(EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER, OemId) == 9);
static_assert(__builtin_offsetof(EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER, Revision) == 15);
static_assert(__builtin_offsetof(EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER, RsdtAddress) == 16);

// Its first 20 bytes match the 1.0 layout, so a reader can check those first and touch Length and
// the fields after it only when Revision is 2 or more.
struct EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER {
  UINT64 Signature;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT8 Revision;
  UINT32 RsdtAddress;
  UINT32 Length;
  UINT64 XsdtAddress;
  // Makes all Length bytes add up to 0 modulo 256. That sum includes Checksum, so Checksum must be
  // set first. If the other bytes add up to 0x3A, this one is 0xC6.
  UINT8 ExtendedChecksum;
  UINT8 Reserved[3];
} PACKED;
static_assert(sizeof(EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER) == 36);
static_assert(__builtin_offsetof(EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER, Length) == 20);
static_assert(__builtin_offsetof(EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER, XsdtAddress) == 24);
static_assert(__builtin_offsetof(EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER, ExtendedChecksum) == 32);
static_assert(__builtin_offsetof(EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER, Reserved) == 33);

#define EFI_ACPI_1_0_RSDP_REVISION 0
#define EFI_ACPI_2_0_RSDP_REVISION 2
#define EFI_ACPI_RSDP_CHECKSUM_LENGTH 20

// ---- Description header shared by every system description table ----
struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  // Bytes in the whole table, these 36 included; it bounds both the checksum and any entries that
  // follow.
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  // Fixed six characters with no terminating NUL, so it must not be handled as a C string.
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
} PACKED;
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, Length) == 4);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, Revision) == 8);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum) == 9);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemId) == 10);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemRevision) == 24);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, CreatorId) == 28);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, CreatorRevision) == 32);

// Equals the offset asserted for Checksum. After any change to a table, this byte has to be
// recomputed so that all Length bytes add up to 0 modulo 256.
#define EFI_ACPI_DESCRIPTION_HEADER_CHECKSUM_OFFSET 9

// RSDT and XSDT: the header followed by 32-bit or 64-bit table addresses. XSDT entries sit at
// offset 36 + 8 * index, so they are never naturally aligned.
struct EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_TABLE {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  // The first of (Length - 36) / 4 entries; a Length of 52 means four. The array bound of 1 makes
  // sizeof 40, so sizeof is not the header size.
  UINT32 Entry[1];
} PACKED;
static_assert(__builtin_offsetof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_TABLE, Entry) == 36);

struct EFI_ACPI_EXTENDED_SYSTEM_DESCRIPTION_TABLE {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  // The count here is (Length - 36) / 8, so a Length of 68 means four entries.
  UINT64 Entry[1];
} PACKED;
static_assert(__builtin_offsetof(EFI_ACPI_EXTENDED_SYSTEM_DESCRIPTION_TABLE, Entry) == 36);

#define EFI_ACPI_RSDT_REVISION 1
#define EFI_ACPI_XSDT_REVISION 1

// ---- Generic address structure ----
struct EFI_ACPI_GENERIC_ADDRESS_STRUCTURE {
  UINT8 AddressSpaceId;
  UINT8 RegisterBitWidth;
  UINT8 RegisterBitOffset;
  // An encoded size, not a byte count: 1 to 4 stand for 1, 2, 4 and 8 bytes, and 0 leaves it
  // undefined.
  UINT8 AccessSize;
  UINT64 Address;
} PACKED;
static_assert(sizeof(EFI_ACPI_GENERIC_ADDRESS_STRUCTURE) == 12);

// ---- Fixed ACPI description table (fields of every revision up to 6.x) ----
struct EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  UINT32 FirmwareCtrl;
  // 32-bit address of the DSDT; XDsdt is its 64-bit counterpart. A DSDT that moves needs both
  // updated where the table is long enough to hold both, and the FADT checksum redone.
  UINT32 Dsdt;
  UINT8 Reserved0;  // INT_MODEL in revision 1
  UINT8 PreferredPmProfile;
  UINT16 SciInt;
  UINT32 SmiCmd;
  UINT8 AcpiEnable;
  UINT8 AcpiDisable;
  UINT8 S4BiosReq;
  UINT8 PstateCnt;
  UINT32 Pm1aEvtBlk;
  UINT32 Pm1bEvtBlk;
  UINT32 Pm1aCntBlk;
  UINT32 Pm1bCntBlk;
  UINT32 Pm2CntBlk;
  UINT32 PmTmrBlk;
  UINT32 Gpe0Blk;
  UINT32 Gpe1Blk;
  UINT8 Pm1EvtLen;
  UINT8 Pm1CntLen;
  UINT8 Pm2CntLen;
  UINT8 PmTmrLen;
  UINT8 Gpe0BlkLen;
  UINT8 Gpe1BlkLen;
  UINT8 Gpe1Base;
  UINT8 CstCnt;
  UINT16 PLvl2Lat;
  UINT16 PLvl3Lat;
  UINT16 FlushSize;
  UINT16 FlushStride;
  UINT8 DutyOffset;
  UINT8 DutyWidth;
  UINT8 DayAlrm;
  UINT8 MonAlrm;
  UINT8 Century;
  UINT16 IaPcBootArch;
  UINT8 Reserved1;
  UINT32 Flags;
  // Starts at offset 116, where a revision 1 table ends. From here on, compare Header.Length with
  // a field's end before reading it: XDsdt, for example, needs a Length of at least 148.
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE ResetReg;
  UINT8 ResetValue;
  UINT16 ArmBootArch;
  UINT8 MinorVersion;
  UINT64 XFirmwareCtrl;
  UINT64 XDsdt;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE XPm1aEvtBlk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE XPm1bEvtBlk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE XPm1aCntBlk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE XPm1bCntBlk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE XPm2CntBlk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE XPmTmrBlk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE XGpe0Blk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE XGpe1Blk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE SleepControlReg;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE SleepStatusReg;
  UINT64 HypervisorVendorIdentity;
} PACKED;
// The size of the longest form. A table from older firmware may be shorter, so copying sizeof
// bytes from it would run past its end.
static_assert(sizeof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE) == 276);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, FirmwareCtrl) == 36);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, Dsdt) == 40);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, SciInt) == 46);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, Pm1aEvtBlk) == 56);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, Pm1EvtLen) == 88);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, PLvl2Lat) == 96);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, IaPcBootArch) == 109);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, Flags) == 112);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, ResetReg) == 116);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, ResetValue) == 128);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, ArmBootArch) == 129);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, MinorVersion) == 131);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, XFirmwareCtrl) == 132);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, XDsdt) == 140);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, XPm1aEvtBlk) == 148);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, XGpe1Blk) == 232);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, SleepControlReg) == 244);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, SleepStatusReg) == 256);
static_assert(__builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, HypervisorVendorIdentity) == 268);

// Lengths of the FADT in its revisions (1.0, 2.0 to 4.0, 5.0, 6.x).
#define EFI_ACPI_1_0_FADT_LENGTH 116
// Each length is the offset of the first field the next layout adds: 244 is SleepControlReg and
// 268 is HypervisorVendorIdentity.
#define EFI_ACPI_2_0_FADT_LENGTH 244
#define EFI_ACPI_5_0_FADT_LENGTH 268
#define EFI_ACPI_6_0_FADT_LENGTH 276

// ---- Firmware ACPI control structure (no checksum) ----
struct EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE {
  UINT32 Signature;
  UINT32 Length;
  // Occupies offsets 8 to 11, where other tables keep Revision and Checksum. Applying the usual
  // checksum update to a FACS would therefore corrupt this value.
  UINT32 HardwareSignature;
  UINT32 FirmwareWakingVector;
  // Shared between the operating system and the firmware while both run, so it must be changed
  // with atomic operations.
  UINT32 GlobalLock;
  UINT32 Flags;
  UINT64 XFirmwareWakingVector;
  UINT8 Version;
  UINT8 Reserved0[3];
  UINT32 OspmFlags;
  UINT8 Reserved1[24];
} PACKED;
static_assert(sizeof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE) == 64);
static_assert(__builtin_offsetof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE, XFirmwareWakingVector) == 24);
static_assert(__builtin_offsetof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE, Version) == 32);
static_assert(__builtin_offsetof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE, OspmFlags) == 36);

// ---- AML encoding ----
#define AML_ZERO_OP 0x00
#define AML_ONE_OP 0x01
#define AML_ALIAS_OP 0x06
#define AML_NAME_OP 0x08
#define AML_BYTE_PREFIX 0x0A
// Prefixed integers are stored low byte first: 0x1234 becomes 0B 34 12.
#define AML_WORD_PREFIX 0x0B
#define AML_DWORD_PREFIX 0x0C
#define AML_STRING_PREFIX 0x0D
#define AML_QWORD_PREFIX 0x0E
#define AML_SCOPE_OP 0x10
#define AML_BUFFER_OP 0x11
#define AML_PACKAGE_OP 0x12
// Takes its element count from a term evaluated at run time, whereas AML_PACKAGE_OP has a fixed
// count byte.
#define AML_VAR_PACKAGE_OP 0x13
#define AML_METHOD_OP 0x14
#define AML_EXTERNAL_OP 0x15
#define AML_DUAL_NAME_PREFIX 0x2E
// A count byte follows, then that many four-byte name segments; the dual prefix has no count and
// is followed by exactly eight bytes.
#define AML_MULTI_NAME_PREFIX 0x2F
#define AML_EXT_OP 0x5B
#define AML_ROOT_CHAR 0x5C
#define AML_PARENT_PREFIX_CHAR 0x5E
// Pads short names to four characters, so PR is stored as PR__.
#define AML_NAME_CHAR__ 0x5F
#define AML_LOCAL0 0x60
// Arguments run from 0x68 to 0x6E, just after the eight locals at 0x60 to 0x67.
#define AML_ARG0 0x68
#define AML_STORE_OP 0x70
#define AML_RETURN_OP 0xA4
#define AML_IF_OP 0xA0
#define AML_ELSE_OP 0xA1
#define AML_WHILE_OP 0xA2
#define AML_NOOP_OP 0xA3
#define AML_ONES_OP 0xFF

// Second bytes after AML_EXT_OP.
#define AML_EXT_MUTEX_OP 0x01
#define AML_EXT_EVENT_OP 0x02
// The same value as AML_VAR_PACKAGE_OP; only a preceding AML_EXT_OP tells them apart, so a byte
// scan must take the prefix into account.
#define AML_EXT_CREATE_FIELD_OP 0x13
#define AML_EXT_REVISION_OP 0x30
#define AML_EXT_REGION_OP 0x80
#define AML_EXT_FIELD_OP 0x81
#define AML_EXT_DEVICE_OP 0x82
#define AML_EXT_PROCESSOR_OP 0x83
#define AML_EXT_POWER_RES_OP 0x84
#define AML_EXT_THERMAL_ZONE_OP 0x85
#define AML_EXT_INDEX_FIELD_OP 0x86
#define AML_EXT_BANK_FIELD_OP 0x87
#define AML_EXT_DATA_REGION_OP 0x88

// A NameSeg is four bytes; a PkgLength takes one to four bytes.
#define AML_NAME_SEG_SIZE 4
// The top two bits of the first byte say how many more follow. Alone it holds up to 63; otherwise
// its low four bits are the lowest part of the length, so 100 becomes 44 06. The length counts its
// own bytes, so growing a package can lengthen this field as well.
#define AML_MAX_PKG_LENGTH_BYTES 4

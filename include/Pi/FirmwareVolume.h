// Firmware volume layout: the volume header with its block map, the attribute bits, and the file
// and section type values found inside a firmware file system.
#pragma once
#include "Uefi/BaseTypes.h"

// File systems a volume header can name.
#define EFI_FIRMWARE_FILE_SYSTEM2_GUID \
  EFI_GUID_VALUE(0x8C8CE578, 0x8A3D, 0x4F1C, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3)
inline constexpr EFI_GUID gEfiFirmwareFileSystem2Guid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
#define EFI_FIRMWARE_FILE_SYSTEM3_GUID \
  EFI_GUID_VALUE(0x5473C07A, 0x3DCB, 0x4DCA, 0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A)
inline constexpr EFI_GUID gEfiFirmwareFileSystem3Guid = EFI_FIRMWARE_FILE_SYSTEM3_GUID;

// Volume attributes as the header and the block protocol carry them.
typedef UINT32 EFI_FVB_ATTRIBUTES_2;
#define EFI_FVB2_READ_DISABLED_CAP 0x00000001U
#define EFI_FVB2_READ_ENABLED_CAP 0x00000002U
#define EFI_FVB2_READ_STATUS 0x00000004U
#define EFI_FVB2_WRITE_DISABLED_CAP 0x00000008U
#define EFI_FVB2_WRITE_ENABLED_CAP 0x00000010U
#define EFI_FVB2_WRITE_STATUS 0x00000020U
#define EFI_FVB2_LOCK_CAP 0x00000040U
#define EFI_FVB2_LOCK_STATUS 0x00000080U
#define EFI_FVB2_STICKY_WRITE 0x00000200U
#define EFI_FVB2_MEMORY_MAPPED 0x00000400U
#define EFI_FVB2_ERASE_POLARITY 0x00000800U
#define EFI_FVB2_READ_LOCK_CAP 0x00001000U
#define EFI_FVB2_READ_LOCK_STATUS 0x00002000U
#define EFI_FVB2_WRITE_LOCK_CAP 0x00004000U
#define EFI_FVB2_WRITE_LOCK_STATUS 0x00008000U
#define EFI_FVB2_ALIGNMENT 0x001F0000U
#define EFI_FVB2_WEAK_ALIGNMENT 0x80000000U
// The alignment field holds log2 of the alignment: EFI_FVB2_ALIGNMENT_1 is 0, EFI_FVB2_ALIGNMENT_2G is 31.
#define EFI_FVB2_ALIGNMENT_SHIFT 16
#define EFI_FVB2_ALIGNMENT_1 0x00000000U
#define EFI_FVB2_ALIGNMENT_8 0x00030000U
#define EFI_FVB2_ALIGNMENT_4K 0x000C0000U
#define EFI_FVB2_ALIGNMENT_64K 0x00100000U
#define EFI_FVB2_ALIGNMENT_2G 0x001F0000U

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);
static_assert(__builtin_offsetof(EFI_FV_BLOCK_MAP_ENTRY, Length) == 4);

// "_FVH" read as a little-endian UINT32.
#define EFI_FVH_SIGNATURE 0x4856465FU
#define EFI_FVH_REVISION 0x02

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  // Block runs follow; the map ends with a { 0, 0 } entry.
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 44);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Reserved) == 54);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);

// Found at ExtHeaderOffset when that is non-zero.
struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize) == 16);

// File types.
typedef UINT8 EFI_FV_FILETYPE;
#define EFI_FV_FILETYPE_ALL 0x00
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_DXE_CORE 0x05
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_APPLICATION 0x09
#define EFI_FV_FILETYPE_MM 0x0A
#define EFI_FV_FILETYPE_SMM EFI_FV_FILETYPE_MM
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE 0x0C
#define EFI_FV_FILETYPE_COMBINED_SMM_DXE EFI_FV_FILETYPE_COMBINED_MM_DXE
#define EFI_FV_FILETYPE_MM_CORE 0x0D
#define EFI_FV_FILETYPE_SMM_CORE EFI_FV_FILETYPE_MM_CORE
#define EFI_FV_FILETYPE_MM_STANDALONE 0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE 0x0F
#define EFI_FV_FILETYPE_OEM_MIN 0xC0
#define EFI_FV_FILETYPE_OEM_MAX 0xDF
#define EFI_FV_FILETYPE_DEBUG_MIN 0xE0
#define EFI_FV_FILETYPE_DEBUG_MAX 0xEF
#define EFI_FV_FILETYPE_FFS_MIN 0xF0
#define EFI_FV_FILETYPE_FFS_MAX 0xFF
#define EFI_FV_FILETYPE_FFS_PAD 0xF0

// File attributes in the file header.
typedef UINT8 EFI_FFS_FILE_ATTRIBUTES;
#define FFS_ATTRIB_LARGE_FILE 0x01
#define FFS_ATTRIB_DATA_ALIGNMENT_2 0x02
#define FFS_ATTRIB_FIXED 0x04
#define FFS_ATTRIB_DATA_ALIGNMENT 0x38
#define FFS_ATTRIB_CHECKSUM 0x40
// The file checksum byte of a file whose attributes leave FFS_ATTRIB_CHECKSUM clear.
#define FFS_FIXED_CHECKSUM 0xAA

// File state bits (written by clearing bits when the erase polarity is 1).
typedef UINT8 EFI_FFS_FILE_STATE;
#define EFI_FILE_HEADER_CONSTRUCTION 0x01
#define EFI_FILE_HEADER_VALID 0x02
#define EFI_FILE_DATA_VALID 0x04
#define EFI_FILE_MARKED_FOR_UPDATE 0x08
#define EFI_FILE_DELETED 0x10
#define EFI_FILE_HEADER_INVALID 0x20

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT16 IntegrityCheck;  // header checksum (low byte) and file checksum (high byte)
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) == 16);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes) == 19);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, State) == 23);

// Section types.
typedef UINT8 EFI_SECTION_TYPE;
#define EFI_SECTION_ALL 0x00
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_DISPOSABLE 0x03
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_COMPATIBILITY16 0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19
#define EFI_SECTION_PEI_DEPEX 0x1B
#define EFI_SECTION_MM_DEPEX 0x1C
#define EFI_SECTION_SMM_DEPEX EFI_SECTION_MM_DEPEX

// Every section starts with this; Size is the whole section, 24 bits.
struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(__builtin_offsetof(EFI_COMMON_SECTION_HEADER, Type) == 3);

// Sections whose fixed part is longer than the common header; the text that follows is UCS-2
// and ends with a NUL.
struct EFI_USER_INTERFACE_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  // CHAR16 FileNameString[] follows.
};
static_assert(sizeof(EFI_USER_INTERFACE_SECTION) == 4);

struct EFI_VERSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT16 BuildNumber;
  // CHAR16 VersionString[] follows.
};
static_assert(sizeof(EFI_VERSION_SECTION) == 6);
static_assert(__builtin_offsetof(EFI_VERSION_SECTION, BuildNumber) == 4);

// On-disk layouts of PE32, PE32+ and TE images, as the PE/COFF and PI specifications define them:
// the parts image inspection and Authenticode hashing read.
#pragma once
#include "Uefi/BaseTypes.h"

namespace ImageSecurityDxe {

// Lays out the image headers byte for byte, so that code can copy them straight out of a file and
// read the fields in place. The structs are packed and pinned by static_asserts on size and
// offset, because one padding byte would shift the fields after it. A reader starts at the DOS
// header, follows e_lfanew to the headers gathered in the union, and goes on to the section
// headers and debug entries. The NT_HEADERS offsets serve code that picks single fields out of raw
// bytes instead of going through a struct.
#define EFI_IMAGE_DOS_SIGNATURE 0x5A4DU            // "MZ"
#define EFI_IMAGE_NT_SIGNATURE 0x00004550U         // "PE\0\0"
#define EFI_TE_IMAGE_HEADER_SIGNATURE 0x5A56U      // "VZ"
// The optional header's Magic alone tells PE32 from PE32+. It sits at the same offset in both
// forms, so it can be read before the form is known.
#define EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC 0x010BU
#define EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC 0x020BU

#define IMAGE_FILE_MACHINE_I386 0x014CU
#define IMAGE_FILE_MACHINE_IA64 0x0200U
#define IMAGE_FILE_MACHINE_EBC 0x0EBCU
#define IMAGE_FILE_MACHINE_X64 0x8664U
#define IMAGE_FILE_MACHINE_ARM64 0xAA64U

#define EFI_IMAGE_FILE_RELOCS_STRIPPED 0x0001U
#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION 10U

// Largest directory count the structs have room for. An image may declare fewer, so an index is
// valid only if it is below the image's NumberOfRvaAndSizes.
#define EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES 16U
// Unlike the other directories, the VirtualAddress of this one is a file offset, since the
// certificate table is not mapped with the image.
#define EFI_IMAGE_DIRECTORY_ENTRY_SECURITY 4U
#define EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC 5U
#define EFI_IMAGE_DIRECTORY_ENTRY_DEBUG 6U
// TE images keep only two directories and number them anew, so the PE indexes must not be used on
// a TE header.
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC 0U
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG 1U

#define EFI_IMAGE_DEBUG_TYPE_CODEVIEW 2U

struct EFI_IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  // File offset of the NT headers. It comes from the image and can hold any 32-bit value, so it
  // needs a bounds check before use.
  UINT32 e_lfanew;
} PACKED;
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C);

struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // The section table starts this many bytes after the file header, which is why a wrong value
  // here would move every section header.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
} PACKED;
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);
static_assert(__builtin_offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);

struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
} PACKED;
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);

struct EFI_IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  // Covers the DOS header, NT headers and section table, rounded up to FileAlignment.
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} PACKED;
// 96 fixed bytes plus 16 directories of 8 bytes make 224.
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, CheckSum) == 64);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);

struct EFI_IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // Eight bytes wide here, taking the place of BaseOfData and the 32-bit ImageBase. The fields
  // from SectionAlignment to DllCharacteristics therefore have the same offsets in both forms; the
  // forms part again at the stack and heap sizes, which add 16 bytes.
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} PACKED;
// 112 fixed bytes plus 16 directories of 8 bytes make 240.
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, CheckSum) == 64);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);

struct EFI_IMAGE_NT_HEADERS32 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
} PACKED;
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248);

struct EFI_IMAGE_NT_HEADERS64 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
} PACKED;
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264);

// Offsets within the NT headers that the Authenticode digest skips or reads.
#define NT_HEADERS_CHECKSUM_OFFSET 88U
// The checksum is 4 bytes long, so hashing resumes at 88 + 4 = 92. Both forms share these two
// offsets.
#define NT_HEADERS_AFTER_CHECKSUM_OFFSET 92U
// 4 bytes of signature, 20 of file header and 92 into the optional header give 116; PE32+ has the
// count at 108, which gives 132.
#define NT_HEADERS32_RVA_COUNT_OFFSET 116U
#define NT_HEADERS64_RVA_COUNT_OFFSET 132U
// The directories follow the 4-byte count and the security entry is number 4: 116 + 4 + 4 * 8 =
// 152, and 132 + 4 + 32 = 168 for PE32+.
#define NT_HEADERS32_SECURITY_DIR_OFFSET 152U
#define NT_HEADERS64_SECURITY_DIR_OFFSET 168U
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.CheckSum) == NT_HEADERS_CHECKSUM_OFFSET);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.CheckSum) == NT_HEADERS_CHECKSUM_OFFSET);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes) ==
              NT_HEADERS32_RVA_COUNT_OFFSET);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes) ==
              NT_HEADERS64_RVA_COUNT_OFFSET);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[4]) ==
              NT_HEADERS32_SECURITY_DIR_OFFSET);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[4]) ==
              NT_HEADERS64_SECURITY_DIR_OFFSET);

// Size of the NT headers up to the end of the optional header's fixed part.
#define NT_HEADERS_FIXED_SIZE 24U
// The optional header without its directories. Adding 8 bytes for each declared directory must
// give SizeOfOptionalHeader.
#define OPTIONAL_HEADER32_FIXED_SIZE 96U
#define OPTIONAL_HEADER64_FIXED_SIZE 112U

struct EFI_IMAGE_SECTION_HEADER {
  UINT8 Name[8];
  // Size in memory, which can exceed SizeOfRawData when the tail of the section is zero-filled and
  // not stored in the file.
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
} PACKED;
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);
static_assert(__builtin_offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);

// Stands in for the DOS and NT headers, which are stripped from a TE image. Offsets elsewhere in
// the image still count from the start of the unstripped file.
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // Bytes removed from the front of the image. As this 40-byte header was put in their place,
  // offsets shift by StrippedSize - 40, not by StrippedSize.
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];
} PACKED;
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(__builtin_offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(__builtin_offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);

struct EFI_IMAGE_DEBUG_DIRECTORY_ENTRY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 RVA;
  // Where the debug data lies in the file. It can be set while RVA is 0, which means that the data
  // is not mapped by a section.
  UINT32 FileOffset;
} PACKED;
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);

// The headers as read at the PE/COFF header offset: enough bytes for the largest form.
union EFI_IMAGE_OPTIONAL_HEADER_UNION {
  // Signature, FileHeader and Magic overlap exactly in the two PE views, so they may be read
  // through Pe32 before the form is known.
  EFI_IMAGE_NT_HEADERS32 Pe32;
  EFI_IMAGE_NT_HEADERS64 Pe32Plus;
  EFI_TE_IMAGE_HEADER Te;
};
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER_UNION) == 264);

}  // namespace ImageSecurityDxe

// On-disk layouts of PE32, PE32+ and TE images as the PE/COFF format and the PI TE format define
// them: headers, section table, base relocations, the resource tree and the debug directory. One
// declaration for the drivers, the emulator's loader and the tests. Every multi-byte field is
// little-endian and may sit unaligned in a file, hence the packed records.
#pragma once
#include "Uefi/BaseTypes.h"

// ---- Signatures and magic numbers ----
#define EFI_IMAGE_DOS_SIGNATURE 0x5A4DU            // "MZ"
// Stored as the bytes 50 45 00 00, so it has to be compared as a full 32-bit value, while the DOS
// and TE signatures are 16-bit fields.
#define EFI_IMAGE_NT_SIGNATURE 0x00004550U         // "PE\0\0"
// A TE image starts with this value and has no DOS header in front. The low half of the PE
// signature is 0x4550, so a 16-bit read at the header offset is enough to tell the two forms
// apart.
#define EFI_TE_IMAGE_HEADER_SIGNATURE 0x5A56U      // "VZ"
// The magic, not Machine, decides which optional header layout applies. Magic sits at offset 0 of
// both layouts, so it can be read through either one before the form is known.
#define EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC 0x010BU
#define EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC 0x020BU

// ---- File header: Machine ----
#define IMAGE_FILE_MACHINE_I386 0x014CU
#define IMAGE_FILE_MACHINE_IA64 0x0200U
// EFI byte code, which an interpreter runs, so this value does not name a host processor.
#define IMAGE_FILE_MACHINE_EBC 0x0EBCU
#define IMAGE_FILE_MACHINE_X64 0x8664U
#define IMAGE_FILE_MACHINE_ARM64 0xAA64U

// ---- File header: Characteristics ----
#define EFI_IMAGE_FILE_RELOCS_STRIPPED 0x0001U
#define EFI_IMAGE_FILE_EXECUTABLE_IMAGE 0x0002U
#define EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE 0x0020U
#define EFI_IMAGE_FILE_DLL 0x2000U

// ---- Optional header: Subsystem ----
#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION 10U
// The subsystem tells a UEFI loader which memory types to use and whether the image outlives boot
// services; runtime drivers do. The values 10 to 12 also fit the one-byte Subsystem of the TE
// header.
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11U
#define EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER 12U

// ---- Optional header: DllCharacteristics ----
#define EFI_IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA 0x0020U
#define EFI_IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE 0x0040U
#define EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT 0x0100U

// ---- Data directory indexes ----
#define EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES 16U
// An index is scaled by the 8-byte entry size: entry 5 lies 40 bytes into DataDirectory. An entry
// exists in a file only when its index is below NumberOfRvaAndSizes.
#define EFI_IMAGE_DIRECTORY_ENTRY_EXPORT 0U
#define EFI_IMAGE_DIRECTORY_ENTRY_IMPORT 1U
#define EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE 2U
#define EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION 3U
// The odd one out: the VirtualAddress of this entry is a plain file offset, because the
// certificates it points to are not mapped with the image.
#define EFI_IMAGE_DIRECTORY_ENTRY_SECURITY 4U
#define EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC 5U
#define EFI_IMAGE_DIRECTORY_ENTRY_DEBUG 6U
// The TE header has a table of its own with two entries, so these indexes are not interchangeable
// with the PE ones. Using 5 on a TE header would read past DataDirectory[2].
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC 0U
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG 1U

// ---- Debug directory: Type ----
#define EFI_IMAGE_DEBUG_TYPE_CODEVIEW 2U

// ---- Base relocation types (bits 15-12 of each 16-bit entry; bits 11-0 are the page offset) ----
#define EFI_IMAGE_REL_BASED_ABSOLUTE 0U
// HIGH and LOW patch a 16-bit field with the upper or the lower half of the load delta. With a
// delta of 0x00120000, HIGH adds 0x0012 and LOW adds 0.
#define EFI_IMAGE_REL_BASED_HIGH 1U
#define EFI_IMAGE_REL_BASED_LOW 2U
// Adds the low 32 bits of the delta to a 32-bit field, the usual type in PE32 images.
#define EFI_IMAGE_REL_BASED_HIGHLOW 3U
// Takes two 16-bit slots: the one after it is a parameter, not an entry, so a walk has to step
// over both.
#define EFI_IMAGE_REL_BASED_HIGHADJ 4U
// Adds the whole 64-bit delta. The entry 0xA008, for example, splits into type 10 and page offset
// 8, and patches the eight bytes that start there.
#define EFI_IMAGE_REL_BASED_DIR64 10U

// ---- Resource tree ----
// In a directory entry, Name with this bit set is the offset of a counted UTF-16 string, else an
// id; OffsetToData with it set is the offset of a subdirectory, else of a data entry. Both
// offsets count from the start of the resource section.
#define EFI_IMAGE_RESOURCE_NAME_IS_STRING 0x80000000U
// Same bit as the string flag, but tested in OffsetToData instead of Name. It has to be masked off
// before use: 0x80000018 means a subdirectory at offset 0x18 of the resource section.
#define EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY 0x80000000U

// ---- DOS header ----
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
  // File offset of the PE signature, and the one field besides e_magic that is needed to find the
  // PE headers. The DOS header ends right after it, at 0x3C + 4 = 64.
  UINT32 e_lfanew;
} PACKED;
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_magic) == 0x00);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_cblp) == 0x02);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_cp) == 0x04);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_crlc) == 0x06);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_cparhdr) == 0x08);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_minalloc) == 0x0A);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_maxalloc) == 0x0C);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_ss) == 0x0E);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_sp) == 0x10);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_csum) == 0x12);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_ip) == 0x14);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_cs) == 0x16);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_lfarlc) == 0x18);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_ovno) == 0x1A);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_res) == 0x1C);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_oemid) == 0x24);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_oeminfo) == 0x26);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_res2) == 0x28);
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C);

// ---- COFF file header ----
struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  // Number of 40-byte EFI_IMAGE_SECTION_HEADER records in the section table that follows the
  // optional header.
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // Locates the section table, which starts at 24 + SizeOfOptionalHeader from the PE signature: 24
  // + 240 = 264 for a PE32+ image with 16 directories. Taking sizeof the optional header instead
  // goes wrong when a file carries fewer directories.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
} PACKED;
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);
static_assert(__builtin_offsetof(EFI_IMAGE_FILE_HEADER, Machine) == 0);
static_assert(__builtin_offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections) == 2);
static_assert(__builtin_offsetof(EFI_IMAGE_FILE_HEADER, TimeDateStamp) == 4);
static_assert(__builtin_offsetof(EFI_IMAGE_FILE_HEADER, PointerToSymbolTable) == 8);
static_assert(__builtin_offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSymbols) == 12);
static_assert(__builtin_offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);
static_assert(__builtin_offsetof(EFI_IMAGE_FILE_HEADER, Characteristics) == 18);

// Locates one table of the image. The address is relative to the image base, apart from the
// security entry, and a zero address or size marks a table that is absent.
struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
} PACKED;
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);
static_assert(__builtin_offsetof(EFI_IMAGE_DATA_DIRECTORY, VirtualAddress) == 0);
static_assert(__builtin_offsetof(EFI_IMAGE_DATA_DIRECTORY, Size) == 4);

// ---- Optional headers ----
struct EFI_IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  // Relative to the image base, like the other addresses in this header, so the loader adds the
  // actual load address and not ImageBase.
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // Exists in PE32 only. Together with the 32-bit ImageBase it fills the same eight bytes as the
  // 64-bit ImageBase of PE32+, which is why the fields from SectionAlignment through
  // DllCharacteristics have equal offsets in both forms.
  UINT32 BaseOfData;
  // The address the image was linked for. Relocations add the difference between the real base and
  // this one: linked at 0x10000000 and loaded at 0x7F000000, the delta is 0x6F000000. A delta of
  // zero leaves nothing to patch.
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
  // Bytes the image takes up in memory, headers included, as a multiple of SectionAlignment. It
  // can be larger than the file, since zero-filled data has no bytes on disk.
  UINT32 SizeOfImage;
  // Bytes of headers and section table at the front of the file, rounded up to FileAlignment. They
  // are mapped at the image base as they are.
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  // These four sizes are 4 bytes wide here and 8 in PE32+. The 16 extra bytes move
  // NumberOfRvaAndSizes from 92 to 108 and the directories from 96 to 112.
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  // Number of directory entries the file really has, which may be below 16. It has to be checked
  // before an entry is read: with a count of 5, indexes 0 to 4 exist and the bytes where entry 5
  // would lie belong to something else.
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} PACKED;
// The fixed part and a full table: 96 + 16 * 8 = 224.
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, Magic) == 0);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, MajorLinkerVersion) == 2);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, MinorLinkerVersion) == 3);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfCode) == 4);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfInitializedData) == 8);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfUninitializedData) == 12);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint) == 16);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, BaseOfCode) == 20);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, BaseOfData) == 24);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment) == 32);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, FileAlignment) == 36);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, MajorOperatingSystemVersion) == 40);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, MinorOperatingSystemVersion) == 42);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, MajorImageVersion) == 44);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, MinorImageVersion) == 46);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, MajorSubsystemVersion) == 48);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, MinorSubsystemVersion) == 50);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, Win32VersionValue) == 52);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) == 60);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, CheckSum) == 64);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DllCharacteristics) == 70);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfStackReserve) == 72);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfStackCommit) == 76);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeapReserve) == 80);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeapCommit) == 84);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, LoaderFlags) == 88);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);

// The PE32+ form. It differs from PE32 in dropping BaseOfData and in widening ImageBase and the
// stack and heap sizes, so code may share the offsets from 32 to 71 but needs the right type for
// ImageBase and for whatever comes after DllCharacteristics.
struct EFI_IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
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
// 112 + 16 * 8 = 240, 16 more than PE32.
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Magic) == 0);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MajorLinkerVersion) == 2);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MinorLinkerVersion) == 3);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfCode) == 4);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfInitializedData) == 8);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfUninitializedData) == 12);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint) == 16);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, BaseOfCode) == 20);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment) == 32);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, FileAlignment) == 36);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MajorOperatingSystemVersion) == 40);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MinorOperatingSystemVersion) == 42);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MajorImageVersion) == 44);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MinorImageVersion) == 46);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MajorSubsystemVersion) == 48);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MinorSubsystemVersion) == 50);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Win32VersionValue) == 52);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, CheckSum) == 64);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DllCharacteristics) == 70);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfStackReserve) == 72);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfStackCommit) == 80);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeapReserve) == 88);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeapCommit) == 96);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, LoaderFlags) == 104);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);

// ---- NT headers: signature, file header, optional header ----
struct EFI_IMAGE_NT_HEADERS32 {
  // Signature and FileHeader take 4 + 20 = 24 bytes in both forms, so the two can be read before
  // Magic tells which structure fits.
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
} PACKED;
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS32, Signature) == 0);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS32, FileHeader) == 4);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader) == 24);

struct EFI_IMAGE_NT_HEADERS64 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
} PACKED;
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, Signature) == 0);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader) == 4);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader) == 24);

// Offsets within the NT headers that the Authenticode digest skips or reads.
#define NT_HEADERS_CHECKSUM_OFFSET 88U
// The digest leaves out the four CheckSum bytes, 88 to 91, and goes on here. The checksum has to
// stay out because it changes when a signature is added to the file.
#define NT_HEADERS_AFTER_CHECKSUM_OFFSET 92U
// 24 bytes before the optional header plus 92. The PE32+ value below is 24 + 108.
#define NT_HEADERS32_RVA_COUNT_OFFSET 116U
#define NT_HEADERS64_RVA_COUNT_OFFSET 132U
// 24 + 96 + 4 * 8 = 152. The digest skips this 8-byte entry too and resumes at 160; for PE32+ the
// entry is at 168 and hashing resumes at 176. Signing fills the entry in, so hashing it would
// change the digest.
#define NT_HEADERS32_SECURITY_DIR_OFFSET 152U
#define NT_HEADERS64_SECURITY_DIR_OFFSET 168U
// The checksum constants are shared by both forms, so they are checked against both structures;
// moving a field in either one stops the build.
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.CheckSum) == NT_HEADERS_CHECKSUM_OFFSET);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.CheckSum) == NT_HEADERS_CHECKSUM_OFFSET);
// Subsystem is the field directly after CheckSum, so its offset proves where hashing has to
// resume.
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.Subsystem) ==
              NT_HEADERS_AFTER_CHECKSUM_OFFSET);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Subsystem) ==
              NT_HEADERS_AFTER_CHECKSUM_OFFSET);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes) ==
              NT_HEADERS32_RVA_COUNT_OFFSET);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes) ==
              NT_HEADERS64_RVA_COUNT_OFFSET);
// The literal 4 is EFI_IMAGE_DIRECTORY_ENTRY_SECURITY, and the two have to stay equal.
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[4]) ==
              NT_HEADERS32_SECURITY_DIR_OFFSET);
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[4]) ==
              NT_HEADERS64_SECURITY_DIR_OFFSET);

// Size of the NT headers up to the end of the optional header's fixed part.
#define NT_HEADERS_FIXED_SIZE 24U
// The smallest optional header that still includes NumberOfRvaAndSizes. The directory table comes
// on top, 8 bytes per entry: a PE32 header with 6 entries takes 96 + 48 = 144 bytes.
#define OPTIONAL_HEADER32_FIXED_SIZE 96U
#define OPTIONAL_HEADER64_FIXED_SIZE 112U
// Checking one form is enough here, since the 24 bytes in front of the optional header are the
// same in both.
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader) == NT_HEADERS_FIXED_SIZE);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == OPTIONAL_HEADER32_FIXED_SIZE);
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == OPTIONAL_HEADER64_FIXED_SIZE);

// ---- Section table ----
#define EFI_IMAGE_SIZEOF_SHORT_NAME 8U

struct EFI_IMAGE_SECTION_HEADER {
  // Padded with zeros, but a name of exactly eight characters has no terminator, so it must be
  // compared by length and not as a C string.
  UINT8 Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
  // Size in memory. Where it exceeds SizeOfRawData the loader fills the rest with zeros: with
  // 0x1234 here and 0x200 raw bytes, the last 0x1034 bytes are zero.
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  // Rounded up to FileAlignment, so it can also be larger than VirtualSize; the surplus is
  // padding.
  UINT32 SizeOfRawData;
  // File offset of the raw data, whereas VirtualAddress is its place in memory. The two usually
  // differ because file and memory alignment differ.
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
} PACKED;
// Record n of the table lies 40 * n bytes after its start.
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);
static_assert(__builtin_offsetof(EFI_IMAGE_SECTION_HEADER, Name) == 0);
static_assert(__builtin_offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(__builtin_offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(__builtin_offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(__builtin_offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(__builtin_offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRelocations) == 24);
static_assert(__builtin_offsetof(EFI_IMAGE_SECTION_HEADER, PointerToLinenumbers) == 28);
static_assert(__builtin_offsetof(EFI_IMAGE_SECTION_HEADER, NumberOfRelocations) == 32);
static_assert(__builtin_offsetof(EFI_IMAGE_SECTION_HEADER, NumberOfLinenumbers) == 34);
static_assert(__builtin_offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics) == 36);

// ---- Base relocations: blocks of 16-bit entries, one block per 4 KiB page ----
struct EFI_IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;  // the page the entries patch
  // The entries number (SizeOfBlock - 8) / 2, so a block of 12 bytes holds two. It is also the
  // step to the next block, so a walk must reject values below 8: they cannot cover the header,
  // and 0 would never advance.
  UINT32 SizeOfBlock;     // this header included
} PACKED;
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8);
static_assert(__builtin_offsetof(EFI_IMAGE_BASE_RELOCATION, VirtualAddress) == 0);
static_assert(__builtin_offsetof(EFI_IMAGE_BASE_RELOCATION, SizeOfBlock) == 4);

// ---- Resource tree: directories of entries leading down to data entries ----
struct EFI_IMAGE_RESOURCE_DIRECTORY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  // Entries with string names come first and those with ids follow, in one array right after this
  // 16-byte header. Its length is the sum of the two counts.
  UINT16 NumberOfNamedEntries;
  UINT16 NumberOfIdEntries;
} PACKED;
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) == 16);
static_assert(__builtin_offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, Characteristics) == 0);
static_assert(__builtin_offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, TimeDateStamp) == 4);
static_assert(__builtin_offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, MajorVersion) == 8);
static_assert(__builtin_offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, MinorVersion) == 10);
static_assert(__builtin_offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries) == 12);
static_assert(__builtin_offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfIdEntries) == 14);

// One step down the tree. The top bits of the two fields are independent: an entry with an id may
// lead to a subdirectory or to data.
struct EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY {
  UINT32 Name;          // EFI_IMAGE_RESOURCE_NAME_IS_STRING, or an id
  UINT32 OffsetToData;  // EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY, or a data entry
} PACKED;
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY) == 8);
static_assert(__builtin_offsetof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY, Name) == 0);
static_assert(__builtin_offsetof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY, OffsetToData) == 4);

struct EFI_IMAGE_RESOURCE_DATA_ENTRY {
  UINT32 OffsetToData;  // an image RVA, not an offset within the resource section
  // Length of the resource in bytes, counted from the address in OffsetToData.
  UINT32 Size;
  UINT32 CodePage;
  UINT32 Reserved;
} PACKED;
static_assert(sizeof(EFI_IMAGE_RESOURCE_DATA_ENTRY) == 16);
static_assert(__builtin_offsetof(EFI_IMAGE_RESOURCE_DATA_ENTRY, OffsetToData) == 0);
static_assert(__builtin_offsetof(EFI_IMAGE_RESOURCE_DATA_ENTRY, Size) == 4);
static_assert(__builtin_offsetof(EFI_IMAGE_RESOURCE_DATA_ENTRY, CodePage) == 8);
static_assert(__builtin_offsetof(EFI_IMAGE_RESOURCE_DATA_ENTRY, Reserved) == 12);

// ---- TE header: the PE headers of an image cut down to what a PI loader needs ----
struct EFI_TE_IMAGE_HEADER {
  // Same width and place as the first half of a PE signature, so it can be tested before the form
  // is known.
  UINT16 Signature;
  UINT16 Machine;
  // One byte, against two in the COFF header, so a TE image has at most 255 sections.
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // Bytes cut from the front of the original PE file. Addresses and file offsets still count from
  // the original start, so each needs StrippedSize - 40 taken off to find it from the TE header.
  // With 456 stripped, 0x1000 lies at 4096 - 456 + 40 = 3680.
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  // Base relocation and debug entries, indexed by the EFI_TE_IMAGE_DIRECTORY_ENTRY values.
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];
} PACKED;
// 24 + 2 * 8 = 40. The section table follows directly, as a TE header has no optional header.
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(__builtin_offsetof(EFI_TE_IMAGE_HEADER, Signature) == 0);
static_assert(__builtin_offsetof(EFI_TE_IMAGE_HEADER, Machine) == 2);
static_assert(__builtin_offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections) == 4);
static_assert(__builtin_offsetof(EFI_TE_IMAGE_HEADER, Subsystem) == 5);
static_assert(__builtin_offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(__builtin_offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint) == 8);
static_assert(__builtin_offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode) == 12);
static_assert(__builtin_offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(__builtin_offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);

// ---- Debug directory ----
struct EFI_IMAGE_DEBUG_DIRECTORY_ENTRY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  // Decides how the data is read; EFI_IMAGE_DEBUG_TYPE_CODEVIEW marks the record that names the
  // symbol file.
  UINT32 Type;
  UINT32 SizeOfData;
  // Address of the data once the image is loaded, or zero if it is not mapped. FileOffset finds
  // the same data in the file.
  UINT32 RVA;
  UINT32 FileOffset;
} PACKED;
// The debug data directory gives a size in bytes, so the number of entries is Size / 28.
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);
static_assert(__builtin_offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Characteristics) == 0);
static_assert(__builtin_offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, TimeDateStamp) == 4);
static_assert(__builtin_offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, MajorVersion) == 8);
static_assert(__builtin_offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, MinorVersion) == 10);
static_assert(__builtin_offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type) == 12);
static_assert(__builtin_offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData) == 16);
static_assert(__builtin_offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA) == 20);
static_assert(__builtin_offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset) == 24);

// The headers as read at the PE/COFF header offset: enough bytes for the largest form.
union EFI_IMAGE_OPTIONAL_HEADER_UNION {
  // The three views share offset 0, so the signature, and for PE the magic, must be checked before
  // a view is trusted.
  EFI_IMAGE_NT_HEADERS32 Pe32;
  EFI_IMAGE_NT_HEADERS64 Pe32Plus;
  EFI_TE_IMAGE_HEADER Te;
};
// Set by the PE32+ view. For a smaller form the tail of such a read is not header data: in a PE32
// image with 16 directories, the bytes from 248 on already belong to the section table.
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER_UNION) == 264);

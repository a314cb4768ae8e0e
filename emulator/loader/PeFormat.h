// On-disk layouts of a PE32+ image as the PE/COFF format defines them: the parts the emulator's
// loader and the image check read. All little-endian, read from byte buffers with memcpy.
#pragma once
#include <cstddef>
#include <cstdint>

namespace emu::pe {

inline constexpr uint16_t kDosMagic = 0x5A4D;         // "MZ"
inline constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
inline constexpr uint16_t kMachineX64 = 0x8664;
inline constexpr uint16_t kMagicPe32Plus = 0x20B;
inline constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
inline constexpr uint16_t kFileRelocsStripped = 0x0001;

inline constexpr uint32_t kDirectoryImport = 1;
inline constexpr uint32_t kDirectoryResource = 2;
inline constexpr uint32_t kDirectoryBaseRelocation = 5;
inline constexpr uint32_t kNumberOfDirectories = 16;

inline constexpr uint16_t kRelocationAbsolute = 0;
inline constexpr uint16_t kRelocationDir64 = 10;

struct DosHeader {
  uint16_t e_magic;
  uint8_t unused[0x3A];
  uint32_t e_lfanew;
};
static_assert(sizeof(DosHeader) == 0x40 && offsetof(DosHeader, e_lfanew) == 0x3C);

struct FileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(FileHeader) == 20 && offsetof(FileHeader, SizeOfOptionalHeader) == 16);

struct DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};
static_assert(sizeof(DataDirectory) == 8);

struct OptionalHeader64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  DataDirectory Directory[kNumberOfDirectories];
};
static_assert(sizeof(OptionalHeader64) == 240);
static_assert(offsetof(OptionalHeader64, AddressOfEntryPoint) == 16 && offsetof(OptionalHeader64, ImageBase) == 24);
static_assert(offsetof(OptionalHeader64, SizeOfImage) == 56 && offsetof(OptionalHeader64, Subsystem) == 68);
static_assert(offsetof(OptionalHeader64, NumberOfRvaAndSizes) == 108 && offsetof(OptionalHeader64, Directory) == 112);

struct SectionHeader {
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40 && offsetof(SectionHeader, PointerToRawData) == 20);

struct BaseRelocationBlock {
  uint32_t PageRva;
  uint32_t SizeOfBlock;  // header included; 16-bit entries follow: type in bits 15-12, offset in 11-0
};
static_assert(sizeof(BaseRelocationBlock) == 8);

struct ResourceDirectory {
  uint32_t Characteristics;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint16_t NumberOfNamedEntries;
  uint16_t NumberOfIdEntries;
};
static_assert(sizeof(ResourceDirectory) == 16);

// Name: bit 31 set = offset of a counted UTF-16 string, else an id. OffsetToData: bit 31 set =
// offset of a subdirectory, else of a data entry. Both offsets count from the resource section.
struct ResourceDirectoryEntry {
  uint32_t Name;
  uint32_t OffsetToData;
};
static_assert(sizeof(ResourceDirectoryEntry) == 8);
inline constexpr uint32_t kResourceHighBit = 0x80000000U;

struct ResourceDataEntry {
  uint32_t DataRva;  // an image RVA, not a section offset
  uint32_t Size;
  uint32_t CodePage;
  uint32_t Reserved;
};
static_assert(sizeof(ResourceDataEntry) == 16);

}  // namespace emu::pe

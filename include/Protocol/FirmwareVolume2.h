// EFI_FIRMWARE_VOLUME2_PROTOCOL: file-level access to a firmware volume.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"
#include "Pi/FirmwareVolume.h"

// Lets callers work with a firmware volume by file name and section type instead of by block.
// GetNextFile walks the files and yields name GUIDs, which ReadFile and ReadSection accept to
// fetch a whole file or one section of it; WriteFile takes an array of file descriptions. The walk
// keeps its position in the caller's Key buffer, whose size comes from KeySize, so that field must
// be read before the first step.
#define EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x220E73B6, 0x6BDB, 0x4413, 0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A)
inline constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;

// Volume attributes as this protocol reports them.
typedef UINT64 EFI_FV_ATTRIBUTES;
// The capability and status bits have the same values as their EFI_FVB2 counterparts in the volume
// header, but this set is 64 bits wide and has no names for the sticky write, memory mapped and
// erase polarity bits.
#define EFI_FV2_READ_DISABLE_CAP 0x0000000000000001ULL
#define EFI_FV2_READ_ENABLE_CAP 0x0000000000000002ULL
#define EFI_FV2_READ_STATUS 0x0000000000000004ULL
#define EFI_FV2_WRITE_DISABLE_CAP 0x0000000000000008ULL
#define EFI_FV2_WRITE_ENABLE_CAP 0x0000000000000010ULL
#define EFI_FV2_WRITE_STATUS 0x0000000000000020ULL
#define EFI_FV2_LOCK_CAP 0x0000000000000040ULL
#define EFI_FV2_LOCK_STATUS 0x0000000000000080ULL
// Bit 8 has no EFI_FVB2 counterpart, so a header's attribute word cannot supply it.
#define EFI_FV2_WRITE_POLICY_RELIABLE 0x0000000000000100ULL
#define EFI_FV2_READ_LOCK_CAP 0x0000000000001000ULL
#define EFI_FV2_READ_LOCK_STATUS 0x0000000000002000ULL
#define EFI_FV2_WRITE_LOCK_CAP 0x0000000000004000ULL
#define EFI_FV2_WRITE_LOCK_STATUS 0x0000000000008000ULL
// Same field as EFI_FVB2_ALIGNMENT, holding log2 of the alignment from bit 16 up: 0x000C0000 >> 16
// is 12, which means 4096 bytes.
#define EFI_FV2_ALIGNMENT 0x00000000001F0000ULL

// File attributes as this protocol reports them.
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
// This field starts at bit 0, so it needs no shift, unlike the volume's. These values also differ
// from the FFS_ATTRIB bits of a file header (fixed is 0x100 here and 0x04 there), so a header's
// attribute byte has to be translated, not copied.
#define EFI_FV_FILE_ATTRIB_ALIGNMENT 0x0000001FU
#define EFI_FV_FILE_ATTRIB_FIXED 0x00000100U
#define EFI_FV_FILE_ATTRIB_MEMORY_MAPPED 0x00000200U

typedef UINT32 EFI_FV_WRITE_POLICY;
#define EFI_FV_UNRELIABLE_WRITE 0x00000000U
#define EFI_FV_RELIABLE_WRITE 0x00000001U

// One element of the array given to WriteFile. Type is followed by 3 bytes of padding and
// BufferSize by 4, which makes the array stride 32 bytes. BufferSize is a UINT32 although ReadFile
// reports sizes as UINTN, so a size carried from one to the other is narrowed.
struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
};
static_assert(sizeof(EFI_FV_WRITE_FILE_DATA) == 32);
static_assert(__builtin_offsetof(EFI_FV_WRITE_FILE_DATA, Type) == 8);
static_assert(__builtin_offsetof(EFI_FV_WRITE_FILE_DATA, FileAttributes) == 12);
static_assert(__builtin_offsetof(EFI_FV_WRITE_FILE_DATA, Buffer) == 16);
static_assert(__builtin_offsetof(EFI_FV_WRITE_FILE_DATA, BufferSize) == 24);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FV_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  EFI_FV_ATTRIBUTES *FvAttributes);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  EFI_FV_ATTRIBUTES *FvAttributes);
// Buffer is a pointer to a pointer, so the implementation can hand back an address as well as fill
// memory the caller supplied; the caller must initialise *Buffer before the call, since its value
// selects between the two.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                             VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                             EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus);
// SectionInstance counts from zero among the sections matching SectionType, so type
// EFI_SECTION_RAW with instance 1 asks for the second raw section.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                                UINTN *BufferSize, UINT32 *AuthenticationStatus);
// FileData must point to at least NumberOfFiles elements.
typedef EFI_STATUS(EFIAPI *EFI_FV_WRITE_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                              EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData);
// Key is KeySize bytes of caller storage, zeroed to start from the first file.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_NEXT_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                                 EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                                 EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            const EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            const EFI_GUID *InformationType, UINTN BufferSize, const VOID *Buffer);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // A property of the implementation, so Key storage cannot be given a fixed size that suits every
  // volume. The field is 4 bytes, and padding brings ParentHandle to offset 56.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetVolumeAttributes) == 8);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile) == 16);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, WriteFile) == 32);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile) == 40);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetInfo) == 64);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72);

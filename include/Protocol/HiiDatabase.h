// EFI_HII_DATABASE_PROTOCOL: registers HII package lists and hands out their HII handles
// (members in specification order).
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"
#include "Uefi/Hii.h"

// Declares the binary interface of the HII database: the GUID to locate it by, the function types
// and the table that holds them. NewPackageList produces an EFI_HII_HANDLE, and the update,
// remove, export and driver lookup calls take that handle back to name the package list. Listeners
// form a second pair, with registration yielding a handle that unregistration needs. Keyboard
// layouts are addressed by GUID instead. The static_asserts pin the layouts, since the table is
// filled in by firmware built separately from its callers.
#define EFI_HII_DATABASE_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xEF9FC172, 0xA1B2, 0x4693, 0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42)
// Gives the GUID an address, which the protocol lookup services need, while inline lets many
// source files include the header without duplicate definitions.
inline constexpr EFI_GUID gEfiHiiDatabaseProtocolGuid = EFI_HII_DATABASE_PROTOCOL_GUID;

typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;
// The four values are separate bits, so they can be told apart with a mask test.
#define EFI_HII_DATABASE_NOTIFY_NEW_PACK 0x00000001ULL
#define EFI_HII_DATABASE_NOTIFY_REMOVE_PACK 0x00000002ULL
#define EFI_HII_DATABASE_NOTIFY_EXPORT_PACK 0x00000004ULL
#define EFI_HII_DATABASE_NOTIFY_ADD_PACK 0x00000008ULL

// Header of a keyboard layout; LayoutLength counts the descriptors that follow it.
struct EFI_HII_KEYBOARD_LAYOUT {
  UINT16 LayoutLength;
  // Starts at byte 2, directly after the 16-bit length, so the GUID may lie at an address that is
  // not a multiple of 4. Copy it out rather than passing its address to code that expects an
  // aligned GUID.
  EFI_GUID Guid;
  UINT32 LayoutDescriptorStringOffset;
  UINT8 DescriptorCount;
  // Followed by DescriptorCount key descriptors and the description strings.
} PACKED;
// The packed sum is 2 + 16 + 4 + 1 = 23, so the data that follows starts at byte 23, right after
// DescriptorCount. Without PACKED, padding would move the later fields.
static_assert(sizeof(EFI_HII_KEYBOARD_LAYOUT) == 23);
static_assert(__builtin_offsetof(EFI_HII_KEYBOARD_LAYOUT, Guid) == 2);
static_assert(__builtin_offsetof(EFI_HII_KEYBOARD_LAYOUT, LayoutDescriptorStringOffset) == 18);
static_assert(__builtin_offsetof(EFI_HII_KEYBOARD_LAYOUT, DescriptorCount) == 22);

// Declared ahead because the function types below take a pointer to the table, while the table's
// members have those function types.
struct EFI_HII_DATABASE_PROTOCOL;

// The callback gets no interface or context pointer, so a listener must tell events apart by the
// package type, the handle and NotifyType.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NOTIFY)(UINT8 PackageType, const EFI_GUID *PackageGuid,
                                                    const EFI_HII_PACKAGE_HEADER *Package, EFI_HII_HANDLE Handle,
                                                    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

// Handle is an output that the caller must keep, because the later calls on this list identify it
// by that value. DriverHandle is the value GetPackageListHandle reports for the list.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NEW_PACK)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                      const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                                      EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REMOVE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                         EFI_HII_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UPDATE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                         const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
// HandleBufferLength is in bytes; EFI_BUFFER_TOO_SMALL returns the length needed.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_LIST_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                        const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                                        EFI_HII_HANDLE *Handle);
// BufferSize is in bytes and works in both directions: capacity going in, size needed or written
// coming out. A NULL Handle asks for every package list in the database.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_EXPORT_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                          UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer);
// NotifyHandle is an output. Keep it, since UnregisterPackageNotify accepts only that value and
// not the callback's address.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REGISTER_NOTIFY)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                             UINT8 PackageType, const EFI_GUID *PackageGuid,
                                                             EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                             EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                                             EFI_HANDLE *NotifyHandle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UNREGISTER_NOTIFY)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                               EFI_HANDLE NotificationHandle);
// The length is a UINT16 count of bytes, unlike the UINTN used by ListPackageLists, so a UINTN
// variable must not be passed by cast. Two GUIDs take 2 * 16 = 32 bytes.
typedef EFI_STATUS(EFIAPI *EFI_HII_FIND_KEYBOARD_LAYOUTS)(EFI_HII_DATABASE_PROTOCOL *This,
                                                          UINT16 *KeyGuidBufferLength, EFI_GUID *KeyGuidBuffer);
// A NULL KeyGuid selects the current layout. The buffer must have room for the variable data
// behind the 23-byte header, not just for the structure itself.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_KEYBOARD_LAYOUT)(EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid,
                                                        UINT16 *KeyboardLayoutLength,
                                                        EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_KEYBOARD_LAYOUT)(EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_GET_PACK_HANDLE)(EFI_HII_DATABASE_PROTOCOL *This,
                                                             EFI_HII_HANDLE PackageListHandle,
                                                             EFI_HANDLE *DriverHandle);

// Callers reach each function by its position, so members must not be reordered, removed or
// inserted.
struct EFI_HII_DATABASE_PROTOCOL {
  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
  EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
  EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
  EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
  EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};
// Eleven pointers of 8 bytes each give 88, which also ties this header to 64-bit builds.
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 88);
static_assert(__builtin_offsetof(EFI_HII_DATABASE_PROTOCOL, RemovePackageList) == 8);
static_assert(__builtin_offsetof(EFI_HII_DATABASE_PROTOCOL, UpdatePackageList) == 16);
static_assert(__builtin_offsetof(EFI_HII_DATABASE_PROTOCOL, ListPackageLists) == 24);
static_assert(__builtin_offsetof(EFI_HII_DATABASE_PROTOCOL, ExportPackageLists) == 32);
static_assert(__builtin_offsetof(EFI_HII_DATABASE_PROTOCOL, RegisterPackageNotify) == 40);
static_assert(__builtin_offsetof(EFI_HII_DATABASE_PROTOCOL, UnregisterPackageNotify) == 48);
static_assert(__builtin_offsetof(EFI_HII_DATABASE_PROTOCOL, FindKeyboardLayouts) == 56);
static_assert(__builtin_offsetof(EFI_HII_DATABASE_PROTOCOL, GetKeyboardLayout) == 64);
static_assert(__builtin_offsetof(EFI_HII_DATABASE_PROTOCOL, SetKeyboardLayout) == 72);
static_assert(__builtin_offsetof(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle) == 80);

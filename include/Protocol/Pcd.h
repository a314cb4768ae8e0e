// Platform configuration database protocol: PCD values by token number (and by token space).
// None of its functions takes an interface pointer.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

// Lays out a table of 31 functions that read, write, watch and enumerate configuration values. The
// getters and setters come in two families: plain ones that take a token number alone, and Ex ones
// that also take the GUID of a token space. Within a family there is one function per data type,
// and the caller must choose the one that fits the token. Callbacks and enumeration use the GUID
// form throughout. The asserts at the end pin each function to its slot.
#define PCD_PROTOCOL_GUID EFI_GUID_VALUE(0x11B34006, 0xD85B, 0x4D0A, 0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7)

// Returns nothing, so the caller gets no direct sign of whether the SKU was accepted.
typedef VOID(EFIAPI *PCD_PROTOCOL_SET_SKU)(UINTN SkuId);

// The getters return the value itself and have no status, so a bad token number cannot be reported
// to the caller. A returned 0 may simply be the stored value.
typedef UINT8(EFIAPI *PCD_PROTOCOL_GET8)(UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PROTOCOL_GET16)(UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PROTOCOL_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PROTOCOL_GET64)(UINTN TokenNumber);
// Yields an address without a length; ask GetSize with the same token for the number of bytes
// behind it.
typedef VOID *(EFIAPI *PCD_PROTOCOL_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PROTOCOL_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PROTOCOL_GET_SIZE)(UINTN TokenNumber);

// Token numbers are unique only within a token space, so the same number under two GUIDs can name
// two different values.
typedef UINT8(EFIAPI *PCD_PROTOCOL_GET_EX_8)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PROTOCOL_GET_EX_16)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PROTOCOL_GET_EX_32)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PROTOCOL_GET_EX_64)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PROTOCOL_GET_EX_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PROTOCOL_GET_EX_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PROTOCOL_GET_EX_SIZE)(const EFI_GUID *Guid, UINTN TokenNumber);

// Unlike the getters, the setters report failure through a status, which should be checked because
// a refused write leaves the old value in place.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET64)(UINTN TokenNumber, UINT64 Value);
// SizeOfBuffer is in/out: on EFI_INVALID_PARAMETER it returns the largest size the token takes.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_POINTER)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_BOOLEAN)(UINTN TokenNumber, BOOLEAN Value);

typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
// SizeOfBuffer is in/out here too, so pass the address of a variable that may be overwritten and
// not that of a shared constant.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer,
                                                        VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);

// Called when a watched token is set. TokenData comes untyped with its size in bytes, so a
// function that watches several tokens must use CallBackGuid and CallBackToken to learn how to
// read it.
typedef VOID(EFIAPI *PCD_PROTOCOL_CALLBACK)(const EFI_GUID *CallBackGuid, UINTN CallBackToken, VOID *TokenData,
                                            UINTN TokenDataSize);
// Registration is per token: watching three tokens takes three calls, even with the same function.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_CALLBACK_ONSET)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                        PCD_PROTOCOL_CALLBACK CallBackFunction);
// No registration handle exists, so cancelling needs the same GUID, token number and function
// pointer that were registered.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_CANCEL_CALLBACK)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                         PCD_PROTOCOL_CALLBACK CallBackFunction);
// TokenNumber is both cursor and result: start with 0, then pass back the number just returned to
// get the one after it.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_GET_NEXT_TOKEN)(const EFI_GUID *Guid, UINTN *TokenNumber);
// The double pointer is the cursor. Start with a NULL GUID pointer; each call replaces the pointer
// itself and does not write into the GUID it refers to.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_GET_NEXT_TOKENSPACE)(const EFI_GUID **Guid);

// The position of a member is its contract with the firmware that supplies the table, so keep the
// groups and the order within them.
struct PCD_PROTOCOL {
  PCD_PROTOCOL_SET_SKU SetSku;

  PCD_PROTOCOL_GET8 Get8;
  PCD_PROTOCOL_GET16 Get16;
  PCD_PROTOCOL_GET32 Get32;
  PCD_PROTOCOL_GET64 Get64;
  PCD_PROTOCOL_GET_POINTER GetPtr;
  PCD_PROTOCOL_GET_BOOLEAN GetBool;
  PCD_PROTOCOL_GET_SIZE GetSize;

  // Each Ex getter sits seven slots after its plain counterpart: Get8 is slot 1 and Get8Ex slot 8.
  PCD_PROTOCOL_GET_EX_8 Get8Ex;
  PCD_PROTOCOL_GET_EX_16 Get16Ex;
  PCD_PROTOCOL_GET_EX_32 Get32Ex;
  PCD_PROTOCOL_GET_EX_64 Get64Ex;
  PCD_PROTOCOL_GET_EX_POINTER GetPtrEx;
  PCD_PROTOCOL_GET_EX_BOOLEAN GetBoolEx;
  PCD_PROTOCOL_GET_EX_SIZE GetSizeEx;

  PCD_PROTOCOL_SET8 Set8;
  PCD_PROTOCOL_SET16 Set16;
  PCD_PROTOCOL_SET32 Set32;
  PCD_PROTOCOL_SET64 Set64;
  PCD_PROTOCOL_SET_POINTER SetPtr;
  PCD_PROTOCOL_SET_BOOLEAN SetBool;

  // There is no size setter, so the distance here is six slots: Set8 is slot 15 and Set8Ex slot
  // 21.
  PCD_PROTOCOL_SET_EX_8 Set8Ex;
  PCD_PROTOCOL_SET_EX_16 Set16Ex;
  PCD_PROTOCOL_SET_EX_32 Set32Ex;
  PCD_PROTOCOL_SET_EX_64 Set64Ex;
  PCD_PROTOCOL_SET_EX_POINTER SetPtrEx;
  PCD_PROTOCOL_SET_EX_BOOLEAN SetBoolEx;

  PCD_PROTOCOL_CALLBACK_ONSET CallbackOnSet;
  PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;
  PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;
  PCD_PROTOCOL_GET_NEXT_TOKENSPACE GetNextTokenSpace;
};
// The groups add up as 1 + 7 + 7 + 6 + 6 + 4 = 31 slots, or 248 bytes.
static_assert(sizeof(PCD_PROTOCOL) == 31 * 8);
// Offsets are written as slot number times pointer size, so a misplaced member can be found by
// counting. Set8, for example, follows 1 + 7 + 7 = 15 entries and must be at 15 * 8 = 120.
static_assert(__builtin_offsetof(PCD_PROTOCOL, SetSku) == 0 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get8) == 1 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get16) == 2 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get32) == 3 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get64) == 4 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, GetPtr) == 5 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, GetBool) == 6 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, GetSize) == 7 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get8Ex) == 8 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get16Ex) == 9 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get32Ex) == 10 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get64Ex) == 11 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, GetPtrEx) == 12 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, GetBoolEx) == 13 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, GetSizeEx) == 14 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set8) == 15 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set16) == 16 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set32) == 17 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set64) == 18 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, SetPtr) == 19 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, SetBool) == 20 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set8Ex) == 21 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set16Ex) == 22 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set32Ex) == 23 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set64Ex) == 24 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, SetPtrEx) == 25 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, SetBoolEx) == 26 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, CallbackOnSet) == 27 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, CancelCallback) == 28 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, GetNextToken) == 29 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, GetNextTokenSpace) == 30 * 8);

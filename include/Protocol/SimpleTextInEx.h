// EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL: the console's key input with shift and toggle state, and
// notifications of chosen keys, on the console-in handle beside EFI_SIMPLE_TEXT_INPUT_PROTOCOL.
#pragma once
#include "Protocol/SimpleTextIn.h"

// The macro form can initialise a GUID member inside a static table, while the constant below is a
// single object shared by all translation units whose address can be passed to calls that take a
// GUID pointer. Both expand from the same value, so a change belongs in the macro.
#define EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xDD9E7534, 0x7762, 0x4698, 0x8C, 0x14, 0xF5, 0x85, 0x17, 0xA6, 0x25, 0xAA)
inline constexpr EFI_GUID gEfiSimpleTextInputExProtocolGuid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;

// KeyShiftState bits; the state means something only with EFI_SHIFT_STATE_VALID set.
#define EFI_SHIFT_STATE_VALID 0x80000000
// Left and right keys have separate bits, so a test for "either control" masks with 0x0C. Left
// shift with right control held reads 0x80000000 | 0x02 | 0x04 = 0x80000006, which is why
// comparing the whole word with one bit fails.
#define EFI_RIGHT_SHIFT_PRESSED 0x00000001
#define EFI_LEFT_SHIFT_PRESSED 0x00000002
#define EFI_RIGHT_CONTROL_PRESSED 0x00000004
#define EFI_LEFT_CONTROL_PRESSED 0x00000008
#define EFI_RIGHT_ALT_PRESSED 0x00000010
#define EFI_LEFT_ALT_PRESSED 0x00000020
#define EFI_RIGHT_LOGO_PRESSED 0x00000040
#define EFI_LEFT_LOGO_PRESSED 0x00000080
#define EFI_MENU_KEY_PRESSED 0x00000100
#define EFI_SYS_REQ_PRESSED 0x00000200

// KeyToggleState bits; likewise only with EFI_TOGGLE_STATE_VALID set.
typedef UINT8 EFI_KEY_TOGGLE_STATE;
#define EFI_TOGGLE_STATE_VALID 0x80
// Not a lock state like the bits below: set through SetState, it asks ReadKeyStrokeEx to report
// partial keystrokes too, where only a modifier changed and Key holds no character.
#define EFI_KEY_STATE_EXPOSED 0x40
#define EFI_SCROLL_LOCK_ACTIVE 0x01
#define EFI_NUM_LOCK_ACTIVE 0x02
#define EFI_CAPS_LOCK_ACTIVE 0x04

// The toggle byte at offset 4 is followed by three bytes of tail padding, giving 8. Compare the
// two fields and not the raw bytes, as padding has no defined value.
struct EFI_KEY_STATE {
  UINT32 KeyShiftState;
  EFI_KEY_TOGGLE_STATE KeyToggleState;
};
static_assert(sizeof(EFI_KEY_STATE) == 8);
static_assert(__builtin_offsetof(EFI_KEY_STATE, KeyToggleState) == 4);

// Key occupies the first 4 bytes, so KeyState lands at 4 and the total is 4 + 8 = 12.
struct EFI_KEY_DATA {
  EFI_INPUT_KEY Key;
  EFI_KEY_STATE KeyState;
};
static_assert(sizeof(EFI_KEY_DATA) == 12);
static_assert(__builtin_offsetof(EFI_KEY_DATA, KeyState) == 4);

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET_EX)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN ExtendedVerification);
// EFI_NOT_READY when no key is waiting.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY_EX)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData);
typedef EFI_STATUS(EFIAPI *EFI_SET_STATE)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                          EFI_KEY_TOGGLE_STATE *KeyToggleState);
// Called, at TPL_CALLBACK or below, when a key matching a registration is typed.
typedef EFI_STATUS(EFIAPI *EFI_KEY_NOTIFY_FUNCTION)(EFI_KEY_DATA *KeyData);
// KeyData is the pattern to match. The handle returned in NotifyHandle is what UnregisterKeyNotify
// takes as NotificationHandle, so the caller has to keep it for as long as the registration lasts.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_KEYSTROKE_NOTIFY)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                                          EFI_KEY_DATA *KeyData,
                                                          EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction,
                                                          VOID **NotifyHandle);
typedef EFI_STATUS(EFIAPI *EFI_UNREGISTER_KEYSTROKE_NOTIFY)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                                            VOID *NotificationHandle);

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL {
  EFI_INPUT_RESET_EX Reset;
  EFI_INPUT_READ_KEY_EX ReadKeyStrokeEx;
  // An event and not a function: wait on it, then fetch the key with ReadKeyStrokeEx.
  EFI_EVENT WaitForKeyEx;
  EFI_SET_STATE SetState;
  EFI_REGISTER_KEYSTROKE_NOTIFY RegisterKeyNotify;
  EFI_UNREGISTER_KEYSTROKE_NOTIFY UnregisterKeyNotify;
};
// Six 8-byte slots make 48, so this holds only where pointers are 64 bits wide.
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL) == 48);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, ReadKeyStrokeEx) == 8);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, WaitForKeyEx) == 16);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, SetState) == 24);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, RegisterKeyNotify) == 32);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, UnregisterKeyNotify) == 40);

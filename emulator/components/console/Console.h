// Console devices: a text input with no keys pending and a text output that keeps what is
// written, each on its own handle, set as the system table's ConIn and ConOut (either may be left
// out, which leaves that pointer NULL). For an application run the input handle also carries the
// extended text input (key state, toggle state, key notifications) over the same keys. The output
// is an 80x25 text screen that keeps each cell's character and attribute as written, cursor moves,
// clears and scrolling included; the text can also go to a host stream, as plain UTF-8 or as a
// terminal would draw the screen (ANSI cursor moves, colours and clears).
#pragma once
#include <deque>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Protocol/SimpleTextIn.h"
#include "Protocol/SimpleTextInEx.h"
#include "Protocol/SimpleTextOut.h"

namespace emu {

class Emulator;

class ConsoleComponent {
 public:
  explicit ConsoleComponent(Emulator &emu);
  ~ConsoleComponent();
  ConsoleComponent(const ConsoleComponent &) = delete;
  ConsoleComponent &operator=(const ConsoleComponent &) = delete;

  // Installs the chosen devices and puts them (or NULL) into the system table.
  void Install(bool withInput, bool withOutput);
  const std::u16string &Output() const { return output_; }
  enum class Echo { Text, Terminal };
  // Also writes every string to `out` (NULL: only kept): as written (Text), or with the cursor
  // moves, attributes and clears as ANSI sequences over a screen of its own (Terminal: cleared
  // first; when the echo ends the cursor goes below the screen and the attributes are reset).
  void EchoTo(std::ostream *out, Echo how = Echo::Text);
  // The screen as it stands, one UTF-8 string of kColumns characters per row.
  std::vector<std::string> ScreenRows() const;
  const SIMPLE_TEXT_OUTPUT_MODE &Mode() const { return mode_; }

  static constexpr INT32 kColumns = 80, kRows = 25;

  // Keys ReadKeyStroke hands out, in order; then none.
  void QueueKeys(const std::deque<EFI_INPUT_KEY> &keys) { keys_.insert(keys_.end(), keys.begin(), keys.end()); }
  // For an application run (after Install with input): WaitForKey becomes a wait event that is
  // ready while a key is queued, and the extended text input is installed on the input handle,
  // its WaitForKeyEx another such event.
  // Nothing will ever press a key once the queue is empty, so `limit` reads in a row finding none
  // halt the platform, and so does looking for one (a read or a check of the wait event) for
  // `idleLimitNs` of virtual time since the first look that found none (0: no such bound). The
  // second catches waits that timers keep waking, which never run out of reads.
  EFI_STATUS EnableKeyWait(size_t limit, uint64_t idleLimitNs = 0);
  const EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL &InputEx() const { return inputEx_; }
  // Every queued key was read and the application has looked for another since.
  bool LookedForKeyAfterTheLast() const { return keys_.empty() && idleSinceNs_.has_value(); }
  // How often each member of the three protocols was called (the output's Reset as "Reset (output)").
  const std::map<std::string_view, size_t> &Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN Extended);
  static EFI_STATUS EFIAPI ReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
  static EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Extended);
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns, UINTN *Rows);
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode);
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
  static VOID EFIAPI CheckKey(EFI_EVENT Event, VOID *Context);
  static EFI_STATUS EFIAPI ResetEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN Extended);
  static EFI_STATUS EFIAPI ReadKeyEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData);
  static EFI_STATUS EFIAPI SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_TOGGLE_STATE *KeyToggleState);
  static EFI_STATUS EFIAPI RegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData,
                                             EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction, VOID **NotifyHandle);
  static EFI_STATUS EFIAPI UnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, VOID *NotificationHandle);
  static VOID EFIAPI KeyTyped(EFI_EVENT Event, VOID *Context);
  static void Called(std::string_view member);
  void Advance(CHAR16 c);
  void NextRow();
  void Clear();
  void Terminal(const std::string &sequence);
  std::string TerminalAttribute() const;
  EFI_STATUS Read(EFI_INPUT_KEY *key);
  void NoKeyLeft();
  // Every look for a key passes here: the key at the head of the queue is typed at the first look
  // that can see it, and the notifications registered for it are then due.
  bool KeyWaiting();
  EFI_INPUT_KEY TakeKey();
  EFI_KEY_DATA WithState(const EFI_INPUT_KEY &key) const;

  Emulator &emu_;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL input_{};
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL inputEx_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL textOut_{};
  EFI_HANDLE inputHandle_ = nullptr;
  EFI_HANDLE outputHandle_ = nullptr;
  std::u16string output_;
  std::ostream *echo_ = nullptr;
  Echo echoHow_ = Echo::Text;
  struct Cell {
    char16_t Char;
    INT32 Attribute;
  };
  std::vector<Cell> screen_;  // kRows rows of kColumns cells
  std::deque<EFI_INPUT_KEY> keys_;
  size_t emptyReads_ = 0, emptyReadLimit_ = 0;
  uint64_t idleLimitNs_ = 0;
  std::optional<uint64_t> idleSinceNs_;  // virtual time of the first look that found no key
  std::string haltWhy_;  // the halt's text lives here: the halt unwinds past every frame
  EFI_KEY_TOGGLE_STATE toggles_ = 0;  // the lock states SetState chose
  struct KeyNotification {
    EFI_KEY_DATA key;
    EFI_KEY_NOTIFY_FUNCTION function;
  };
  std::list<KeyNotification> notifications_;  // an element's address is its handle
  bool headTyped_ = false;                    // the head of the queue has been typed
  std::deque<EFI_KEY_DATA> typed_;            // typed keys whose notifications are still due
  EFI_EVENT keyTyped_ = nullptr;              // calls them at TPL_CALLBACK
  std::vector<EFI_KEY_NOTIFY_FUNCTION> due_;  // the functions of the key being notified
  std::map<std::string_view, size_t> calls_;
  SIMPLE_TEXT_OUTPUT_MODE mode_{1, 0, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK), 0, 0, 1};
};

}  // namespace emu

#include "emulator/components/console/Console.h"

#include <ostream>
#include <string>
#include <vector>

#include "emulator/core/Emulator.h"
#include "emulator/core/GuardedCall.h"

namespace emu {
namespace {
ConsoleComponent *gConsole = nullptr;

void AppendUtf8(std::string &out, char16_t u) {
  if (u < 0x80) {
    out += char(u);
  } else if (u < 0x800) {
    out += char(0xC0 | (u >> 6)), out += char(0x80 | (u & 0x3F));
  } else {
    out += char(0xE0 | (u >> 12)), out += char(0x80 | ((u >> 6) & 0x3F)), out += char(0x80 | (u & 0x3F));
  }
}

// The firmware's colours (blue, green, cyan, red, magenta, brown, light grey, and their bright
// forms) by their ANSI numbers (red, green, yellow, blue, magenta, cyan, white).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
}  // namespace

ConsoleComponent::ConsoleComponent(Emulator &emu) : emu_(emu) {
  input_.Reset = &ConsoleComponent::Reset;
  input_.ReadKeyStroke = &ConsoleComponent::ReadKey;
  inputEx_.Reset = &ConsoleComponent::ResetEx;
  inputEx_.ReadKeyStrokeEx = &ConsoleComponent::ReadKeyEx;
  inputEx_.SetState = &ConsoleComponent::SetState;
  inputEx_.RegisterKeyNotify = &ConsoleComponent::RegisterKeyNotify;
  inputEx_.UnregisterKeyNotify = &ConsoleComponent::UnregisterKeyNotify;
  textOut_.OutputString = &ConsoleComponent::OutputString;
  textOut_.Reset = &ConsoleComponent::OutReset;
  textOut_.TestString = &ConsoleComponent::TestString;
  textOut_.QueryMode = &ConsoleComponent::QueryMode;
  textOut_.SetMode = &ConsoleComponent::SetMode;
  textOut_.SetAttribute = &ConsoleComponent::SetAttribute;
  textOut_.ClearScreen = &ConsoleComponent::ClearScreen;
  textOut_.SetCursorPosition = &ConsoleComponent::SetCursorPosition;
  textOut_.EnableCursor = &ConsoleComponent::EnableCursor;
  textOut_.Mode = &mode_;
  screen_.assign(size_t(kRows) * kColumns, Cell{u' ', mode_.Attribute});
  gConsole = this;
  RegisterGuidName(gEfiSimpleTextInputProtocolGuid, "EFI_SIMPLE_TEXT_INPUT_PROTOCOL");
  RegisterGuidName(gEfiSimpleTextInputExProtocolGuid, "EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL");
  RegisterGuidName(gEfiSimpleTextOutputProtocolGuid, "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL");
}

ConsoleComponent::~ConsoleComponent() {
  // Destroying an older console must not disconnect a newer one that has taken over the pointer.
  if (gConsole == this) gConsole = nullptr;
}

void ConsoleComponent::Install(bool withInput, bool withOutput) {
  if (withInput)
    emu_.InstallProtocolInterface(&inputHandle_, &gEfiSimpleTextInputProtocolGuid, EFI_NATIVE_INTERFACE, &input_);
  if (withOutput)
    emu_.InstallProtocolInterface(&outputHandle_, &gEfiSimpleTextOutputProtocolGuid, EFI_NATIVE_INTERFACE, &textOut_);
  // Comes after the installs because they fill in the handles, which are still null before the
  // first one.
  emu_.SetConsole(withInput ? inputHandle_ : nullptr, withInput ? &input_ : nullptr,
                  withOutput ? outputHandle_ : nullptr, withOutput ? &textOut_ : nullptr);
}

EFI_STATUS EFIAPI ConsoleComponent::Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
  Called("Reset");
  return EFI_SUCCESS;
}

// Sets the limits, then creates the events and installs the extended input one step at a time; the
// first failure skips the remaining steps and is returned. The protocol goes in last, so whoever
// finds it also finds WaitForKeyEx already created.
EFI_STATUS ConsoleComponent::EnableKeyWait(size_t limit, uint64_t idleLimitNs) {
  if (inputHandle_ == nullptr) return EFI_NOT_READY;
  emptyReadLimit_ = limit;
  idleLimitNs_ = idleLimitNs;
  EFI_STATUS status =
      emu_.CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, &ConsoleComponent::CheckKey, nullptr, &input_.WaitForKey);
  if (!EFI_ERROR(status))
    status = emu_.CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, &ConsoleComponent::CheckKey, nullptr, &inputEx_.WaitForKeyEx);
  if (!EFI_ERROR(status))
    status = emu_.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &ConsoleComponent::KeyTyped, nullptr, &keyTyped_);
  if (!EFI_ERROR(status))
    status = emu_.InstallProtocolInterface(&inputHandle_, &gEfiSimpleTextInputExProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &inputEx_);
  return status;
}

// Runs when one of the two wait events is checked or waited on. Signalling the event makes it
// ready; leaving it unsignalled keeps the caller waiting and counts towards the idle limit, though
// not towards the empty read limit.
VOID EFIAPI ConsoleComponent::CheckKey(EFI_EVENT Event, VOID *) {
  if (gConsole == nullptr) return;
  if (gConsole->KeyWaiting())
    gConsole->emu_.SignalEvent(Event);
  else
    gConsole->NoKeyLeft();
}

bool ConsoleComponent::KeyWaiting() {
  if (keys_.empty()) return false;
  // Makes sure a key is announced once, however often it is looked at: a check of the wait event
  // followed by a read gives one notification.
  if (!headTyped_) {
    headTyped_ = true;
    if (!notifications_.empty()) {
      // The lock states are captured at this first look. With no registration in place the key is
      // not recorded here, so a function registered later is not told of it.
      typed_.push_back(WithState(keys_.front()));
      // The event does not exist before EnableKeyWait; until then the key just stays in typed_.
      if (keyTyped_ != nullptr) emu_.SignalEvent(keyTyped_);
    }
  }
  return true;
}

// The queue must not be empty; Read makes sure through KeyWaiting. Clearing headTyped_ lets the
// next key be announced in its turn, and a successful read restarts both the empty read count and
// the idle time.
EFI_INPUT_KEY ConsoleComponent::TakeKey() {
  const EFI_INPUT_KEY key = keys_.front();
  keys_.pop_front();
  headTyped_ = false;
  emptyReads_ = 0;
  idleSinceNs_.reset();
  return key;
}

// No modifier is ever held; the lock states are those SetState chose.
EFI_KEY_DATA ConsoleComponent::WithState(const EFI_INPUT_KEY &key) const {
  return {key, {EFI_SHIFT_STATE_VALID, EFI_KEY_TOGGLE_STATE(EFI_TOGGLE_STATE_VALID | toggles_)}};
}

void ConsoleComponent::NoKeyLeft() {
  const uint64_t now = emu_.NowNs();
  if (!idleSinceNs_) idleSinceNs_ = now;
  // With a limit of 5 s and a first empty look at 2 s, a look at 6.9 s returns and one at 7 s
  // halts. The time only advances the decision when somebody looks, as no timer is set here.
  if (idleLimitNs_ == 0 || now - *idleSinceNs_ < idleLimitNs_) return;
  haltWhy_ = "no key left: the application went on looking for one for " +
             std::to_string((now - *idleSinceNs_) / 1000000000) + " s of virtual time";
  PlatformHalt(haltWhy_.c_str());
}

EFI_STATUS EFIAPI ConsoleComponent::ReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key) {
  Called("ReadKeyStroke");
  if (gConsole == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  return gConsole->Read(Key);
}

// Common path of both read functions. KeyWaiting runs before TakeKey so that a key read without
// any earlier wait still triggers its notifications.
EFI_STATUS ConsoleComponent::Read(EFI_INPUT_KEY *key) {
  if (!KeyWaiting()) {
    // With a limit of 3, two empty reads in a row return EFI_NOT_READY and the third halts; a
    // limit of 0 turns the count off.
    if (emptyReadLimit_ != 0 && ++emptyReads_ >= emptyReadLimit_)
      PlatformHalt("the application polls for a key after the last one");
    NoKeyLeft();
    return EFI_NOT_READY;
  }
  *key = TakeKey();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::ResetEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, BOOLEAN) {
  Called("ResetEx");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::ReadKeyEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_DATA *KeyData) {
  Called("ReadKeyStrokeEx");
  if (gConsole == nullptr || KeyData == nullptr) return EFI_INVALID_PARAMETER;
  EFI_INPUT_KEY key{};
  const EFI_STATUS status = gConsole->Read(&key);
  // The caller's buffer is written only on success. The lock states are those of the moment of
  // reading, which may differ from the ones the notification carried.
  if (status == EFI_SUCCESS) *KeyData = gConsole->WithState(key);
  return status;
}

EFI_STATUS EFIAPI ConsoleComponent::SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_TOGGLE_STATE *KeyToggleState) {
  Called("SetState");
  if (gConsole == nullptr || KeyToggleState == nullptr) return EFI_INVALID_PARAMETER;
  // A state without the valid bit is refused and the old one stays. The bit itself is not stored,
  // since WithState adds it to each key.
  if ((*KeyToggleState & EFI_TOGGLE_STATE_VALID) == 0) return EFI_UNSUPPORTED;
  gConsole->toggles_ = EFI_KEY_TOGGLE_STATE(
      *KeyToggleState & (EFI_SCROLL_LOCK_ACTIVE | EFI_NUM_LOCK_ACTIVE | EFI_CAPS_LOCK_ACTIVE | EFI_KEY_STATE_EXPOSED));
  return EFI_SUCCESS;
}

namespace {
// A registration's key matches a typed one: the same key, and each state the registration marks
// valid the same as well.
bool Matches(const EFI_KEY_DATA &wanted, const EFI_KEY_DATA &typed) {
  if (wanted.Key.ScanCode != typed.Key.ScanCode || wanted.Key.UnicodeChar != typed.Key.UnicodeChar) return false;
  // Typed keys carry the valid bit and no modifier, so a registration that marks its shift state
  // valid and also asks for a modifier matches none of them.
  if ((wanted.KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) &&
      wanted.KeyState.KeyShiftState != typed.KeyState.KeyShiftState)
    return false;
  if ((wanted.KeyState.KeyToggleState & EFI_TOGGLE_STATE_VALID) &&
      wanted.KeyState.KeyToggleState != typed.KeyState.KeyToggleState)
    return false;
  return true;
}
// Stricter than Matches: the states are compared as they are, valid or not, so registrations that
// differ only in state get separate entries.
bool SameKeyData(const EFI_KEY_DATA &a, const EFI_KEY_DATA &b) {
  return a.Key.ScanCode == b.Key.ScanCode && a.Key.UnicodeChar == b.Key.UnicodeChar &&
         a.KeyState.KeyShiftState == b.KeyState.KeyShiftState && a.KeyState.KeyToggleState == b.KeyState.KeyToggleState;
}
}  // namespace

EFI_STATUS EFIAPI ConsoleComponent::RegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_DATA *KeyData,
                                                      EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction,
                                                      VOID **NotifyHandle) {
  Called("RegisterKeyNotify");
  if (gConsole == nullptr || KeyData == nullptr || KeyNotificationFunction == nullptr || NotifyHandle == nullptr)
    return EFI_INVALID_PARAMETER;
  // The same key with the same function again: the registration it already has.
  for (KeyNotification &n : gConsole->notifications_) {
    if (n.function == KeyNotificationFunction && SameKeyData(n.key, *KeyData)) {
      *NotifyHandle = &n;
      return EFI_SUCCESS;
    }
  }
  // The handle is the element's address, which a std::list keeps stable while other entries come
  // and go; a vector could move its elements and break the handles.
  gConsole->notifications_.push_back({*KeyData, KeyNotificationFunction});
  *NotifyHandle = &gConsole->notifications_.back();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::UnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, VOID *NotificationHandle) {
  Called("UnregisterKeyNotify");
  if (gConsole == nullptr || NotificationHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto &list = gConsole->notifications_;
  for (auto it = list.begin(); it != list.end(); ++it) {
    // The handle is only compared, not dereferenced, so an unknown one ends in
    // EFI_INVALID_PARAMETER.
    if (&*it == NotificationHandle) {
      list.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// The notifications of the keys typed since the last call, each with its own copy of the key
// (the function may change it). The functions due are chosen before the first is called, as one
// may unregister itself or another; they are kept in the component, not on this frame, since a
// function that halts or exits unwinds past it.
VOID EFIAPI ConsoleComponent::KeyTyped(EFI_EVENT, VOID *) {
  if (gConsole == nullptr) return;
  while (!gConsole->typed_.empty()) {
    const EFI_KEY_DATA typed = gConsole->typed_.front();
    // Removed before any function runs, so a function that halts does not leave the key to be
    // announced again. Keys typed by a read inside a function are appended and picked up by this
    // same loop.
    gConsole->typed_.pop_front();
    std::vector<EFI_KEY_NOTIFY_FUNCTION> &due = gConsole->due_;
    due.clear();
    for (const KeyNotification &n : gConsole->notifications_)
      if (Matches(n.key, typed)) due.push_back(n.function);
    for (EFI_KEY_NOTIFY_FUNCTION function : due) {
      EFI_KEY_DATA copy = typed;
      function(&copy);
    }
  }
}

EFI_STATUS EFIAPI ConsoleComponent::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String) {
  Called("OutputString");
  if (gConsole == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  ConsoleComponent &c = *gConsole;
  c.output_ += String;
  std::string echo;
  for (const CHAR16 *p = String; *p != 0; ++p) {
    const char16_t u = *p;
    const bool terminal = c.echoHow_ == Echo::Terminal;
    if (terminal && u == u'\n') {
      echo += "\x1b" "D";  // down one row in the same column, scrolling at the bottom
    } else if (terminal && u == u'\r') {
      echo += '\r';
    } else if (terminal && u == u'\b') {
      echo += '\b';
    } else if (u >= 0x20 || !terminal) {
      AppendUtf8(echo, u);
    }
    const bool wraps = u >= 0x20 && c.mode_.CursorColumn == kColumns - 1;
    c.Advance(u);
    // The screen wraps here whatever the host terminal's width.
    if (terminal && wraps) echo += "\r\x1b" "D";
  }
  if (c.echo_ != nullptr) c.echo_->write(echo.data(), std::streamsize(echo.size())).flush();
  return EFI_SUCCESS;
}

// The cursor after one character: CR to the first column, LF one row down (the screen scrolls at
// the last row), backspace one column back, anything else printable into the cell under the
// cursor and one column on, wrapping at the edge.
void ConsoleComponent::Advance(CHAR16 c) {
  if (c == u'\r') {
    mode_.CursorColumn = 0;
  } else if (c == u'\n') {
    NextRow();
  } else if (c == u'\b') {
    if (mode_.CursorColumn > 0) --mode_.CursorColumn;
  } else if (c >= 0x20) {
    screen_[size_t(mode_.CursorRow) * kColumns + size_t(mode_.CursorColumn)] = Cell{c, mode_.Attribute};
    if (++mode_.CursorColumn == kColumns) {
      mode_.CursorColumn = 0;
      NextRow();
    }
  }
}

void ConsoleComponent::NextRow() {
  if (mode_.CursorRow < kRows - 1) {
    ++mode_.CursorRow;
    return;
  }
  screen_.erase(screen_.begin(), screen_.begin() + kColumns);
  screen_.insert(screen_.end(), size_t(kColumns), Cell{u' ', mode_.Attribute});
}

std::vector<std::string> ConsoleComponent::ScreenRows() const {
  std::vector<std::string> rows(kRows);
  for (size_t i = 0; i < screen_.size(); ++i) AppendUtf8(rows[i / kColumns], screen_[i].Char);
  return rows;
}

void ConsoleComponent::EchoTo(std::ostream *out, Echo how) {
  if (out == nullptr && echo_ != nullptr && echoHow_ == Echo::Terminal)
    Terminal("\x1b[0m\x1b[?25h\x1b[r\x1b[" + std::to_string(kRows + 1) + ";1H");
  echo_ = out;
  echoHow_ = how;
  if (out != nullptr && how == Echo::Terminal) {
    // Rows scroll inside the screen's own rows, however tall the host terminal is.
    Terminal("\x1b[1;" + std::to_string(kRows) + "r" + TerminalAttribute() + "\x1b[2J\x1b[H");
    const std::vector<std::string> rows = ScreenRows();
    for (size_t r = 0; r < rows.size(); ++r) Terminal(rows[r] + (r + 1 < rows.size() ? "\r\n" : ""));
    Terminal("\x1b[" + std::to_string(mode_.CursorRow + 1) + ";" + std::to_string(mode_.CursorColumn + 1) + "H");
  }
}

void ConsoleComponent::Terminal(const std::string &sequence) {
  if (echo_ != nullptr && echoHow_ == Echo::Terminal) echo_->write(sequence.data(), std::streamsize(sequence.size())).flush();
}

std::string ConsoleComponent::TerminalAttribute() const {
  const int foreground = mode_.Attribute & 0x0F, background = (mode_.Attribute >> 4) & 0x07;
  return "\x1b[0;" + std::to_string((foreground & 8 ? 90 : 30) + kAnsiColour[foreground & 7]) + ";" +
         std::to_string(40 + kAnsiColour[background]) + "m";
}

EFI_STATUS EFIAPI ConsoleComponent::OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  Called("Reset (output)");
  if (gConsole == nullptr) return EFI_DEVICE_ERROR;
  gConsole->mode_.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  gConsole->Clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String) {
  Called("TestString");
  return String == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode, UINTN *Columns,
                                              UINTN *Rows) {
  Called("QueryMode");
  if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  // Mode 0 is the only one, in line with the mode count of 1 in mode_.
  if (Mode != 0) return EFI_UNSUPPORTED;
  *Columns = kColumns;
  *Rows = kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode) {
  Called("SetMode");
  if (Mode != 0) return EFI_UNSUPPORTED;
  if (gConsole == nullptr) return EFI_DEVICE_ERROR;
  gConsole->Clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Attribute) {
  Called("SetAttribute");
  if (gConsole == nullptr) return EFI_DEVICE_ERROR;
  if (Attribute > 0x7F) return EFI_UNSUPPORTED;
  gConsole->mode_.Attribute = INT32(Attribute);
  gConsole->Terminal(gConsole->TerminalAttribute());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  Called("ClearScreen");
  if (gConsole == nullptr) return EFI_DEVICE_ERROR;
  gConsole->Clear();
  return EFI_SUCCESS;
}

// Clearing fills the screen with the current attribute, as the firmware's ClearScreen does.
void ConsoleComponent::Clear() {
  mode_.CursorColumn = 0;
  mode_.CursorRow = 0;
  screen_.assign(size_t(kRows) * kColumns, Cell{u' ', mode_.Attribute});
  Terminal(TerminalAttribute() + "\x1b[2J\x1b[H");
}

// Callers count before checking their arguments, so refused calls are included. The map keeps the
// view and not the characters, so member has to outlive the component, as string literals do.
void ConsoleComponent::Called(std::string_view member) {
  if (gConsole != nullptr) ++gConsole->calls_[member];
}

EFI_STATUS EFIAPI ConsoleComponent::SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Column, UINTN Row) {
  Called("SetCursorPosition");
  if (gConsole == nullptr) return EFI_DEVICE_ERROR;
  if (Column >= UINTN(kColumns) || Row >= UINTN(kRows)) return EFI_UNSUPPORTED;
  gConsole->mode_.CursorColumn = INT32(Column);
  gConsole->mode_.CursorRow = INT32(Row);
  gConsole->Terminal("\x1b[" + std::to_string(Row + 1) + ";" + std::to_string(Column + 1) + "H");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN Visible) {
  Called("EnableCursor");
  if (gConsole == nullptr) return EFI_DEVICE_ERROR;
  gConsole->mode_.CursorVisible = Visible;
  gConsole->Terminal(Visible ? "\x1b[?25h" : "\x1b[?25l");
  return EFI_SUCCESS;
}

}  // namespace emu

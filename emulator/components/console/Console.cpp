#include "emulator/components/console/Console.h"

#include <ostream>
#include <string>

#include "emulator/core/Emulator.h"
#include "emulator/core/GuardedCall.h"

namespace emu {
namespace {
ConsoleComponent *gConsole = nullptr;
}  // namespace

ConsoleComponent::ConsoleComponent(Emulator &emu) : emu_(emu) {
  input_.Reset = &ConsoleComponent::Reset;
  input_.ReadKeyStroke = &ConsoleComponent::ReadKey;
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
  gConsole = this;
  RegisterGuidName(gEfiSimpleTextInputProtocolGuid, "EFI_SIMPLE_TEXT_INPUT_PROTOCOL");
  RegisterGuidName(gEfiSimpleTextOutputProtocolGuid, "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL");
}

ConsoleComponent::~ConsoleComponent() {
  if (gConsole == this) gConsole = nullptr;
}

void ConsoleComponent::Install(bool withInput, bool withOutput) {
  if (withInput)
    emu_.InstallProtocolInterface(&inputHandle_, &gEfiSimpleTextInputProtocolGuid, EFI_NATIVE_INTERFACE, &input_);
  if (withOutput)
    emu_.InstallProtocolInterface(&outputHandle_, &gEfiSimpleTextOutputProtocolGuid, EFI_NATIVE_INTERFACE, &textOut_);
  emu_.SetConsole(withInput ? inputHandle_ : nullptr, withInput ? &input_ : nullptr,
                  withOutput ? outputHandle_ : nullptr, withOutput ? &textOut_ : nullptr);
}

EFI_STATUS EFIAPI ConsoleComponent::Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS ConsoleComponent::EnableKeyWait(size_t limit, uint64_t idleLimitNs) {
  emptyReadLimit_ = limit;
  idleLimitNs_ = idleLimitNs;
  return emu_.CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, &ConsoleComponent::CheckKey, nullptr, &input_.WaitForKey);
}

VOID EFIAPI ConsoleComponent::CheckKey(EFI_EVENT Event, VOID *) {
  if (gConsole == nullptr) return;
  if (gConsole->keys_.empty())
    gConsole->NoKeyLeft();
  else
    gConsole->emu_.SignalEvent(Event);
}

void ConsoleComponent::NoKeyLeft() {
  const uint64_t now = emu_.NowNs();
  if (!idleSinceNs_) idleSinceNs_ = now;
  if (idleLimitNs_ == 0 || now - *idleSinceNs_ < idleLimitNs_) return;
  haltWhy_ = "no key left: the application went on looking for one for " +
             std::to_string((now - *idleSinceNs_) / 1000000000) + " s of virtual time";
  PlatformHalt(haltWhy_.c_str());
}

EFI_STATUS EFIAPI ConsoleComponent::ReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key) {
  if (gConsole == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  if (gConsole->keys_.empty()) {
    if (gConsole->emptyReadLimit_ != 0 && ++gConsole->emptyReads_ >= gConsole->emptyReadLimit_)
      PlatformHalt("the application polls for a key after the last one");
    gConsole->NoKeyLeft();
    return EFI_NOT_READY;
  }
  gConsole->emptyReads_ = 0;
  gConsole->idleSinceNs_.reset();
  *Key = gConsole->keys_.front();
  gConsole->keys_.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String) {
  if (gConsole == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  gConsole->output_ += String;
  std::string utf8;
  for (const CHAR16 *c = String; *c != 0; ++c) {
    gConsole->Advance(*c);
    const char16_t u = *c;
    if (u < 0x80) {
      utf8 += char(u);
    } else if (u < 0x800) {
      utf8 += char(0xC0 | (u >> 6)), utf8 += char(0x80 | (u & 0x3F));
    } else {
      utf8 += char(0xE0 | (u >> 12)), utf8 += char(0x80 | ((u >> 6) & 0x3F)), utf8 += char(0x80 | (u & 0x3F));
    }
  }
  if (gConsole->echo_ != nullptr) gConsole->echo_->write(utf8.data(), std::streamsize(utf8.size())).flush();
  return EFI_SUCCESS;
}

// The cursor after one character: CR to the first column, LF one row down (the screen scrolls at
// the last row), backspace one column back, anything else one column on, wrapping at the edge.
void ConsoleComponent::Advance(CHAR16 c) {
  if (c == u'\r') {
    mode_.CursorColumn = 0;
  } else if (c == u'\n') {
    if (mode_.CursorRow < kRows - 1) ++mode_.CursorRow;
  } else if (c == u'\b') {
    if (mode_.CursorColumn > 0) --mode_.CursorColumn;
  } else if (++mode_.CursorColumn == kColumns) {
    mode_.CursorColumn = 0;
    if (mode_.CursorRow < kRows - 1) ++mode_.CursorRow;
  }
}

EFI_STATUS EFIAPI ConsoleComponent::OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  if (gConsole == nullptr) return EFI_DEVICE_ERROR;
  gConsole->mode_.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  return ClearScreen(This);
}

EFI_STATUS EFIAPI ConsoleComponent::TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String) {
  return String == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode, UINTN *Columns,
                                              UINTN *Rows) {
  if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  if (Mode != 0) return EFI_UNSUPPORTED;
  *Columns = kColumns;
  *Rows = kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode) {
  if (Mode != 0) return EFI_UNSUPPORTED;
  return ClearScreen(This);
}

EFI_STATUS EFIAPI ConsoleComponent::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Attribute) {
  if (gConsole == nullptr) return EFI_DEVICE_ERROR;
  if (Attribute > 0x7F) return EFI_UNSUPPORTED;
  gConsole->mode_.Attribute = INT32(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  if (gConsole == nullptr) return EFI_DEVICE_ERROR;
  gConsole->mode_.CursorColumn = 0;
  gConsole->mode_.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Column, UINTN Row) {
  if (gConsole == nullptr) return EFI_DEVICE_ERROR;
  if (Column >= UINTN(kColumns) || Row >= UINTN(kRows)) return EFI_UNSUPPORTED;
  gConsole->mode_.CursorColumn = INT32(Column);
  gConsole->mode_.CursorRow = INT32(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleComponent::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN Visible) {
  if (gConsole == nullptr) return EFI_DEVICE_ERROR;
  gConsole->mode_.CursorVisible = Visible;
  return EFI_SUCCESS;
}

}  // namespace emu

// Console devices: a text input with no keys pending and a text output that keeps what is
// written, each on its own handle, set as the system table's ConIn and ConOut (either may be left
// out, which leaves that pointer NULL). The output is an 80x25 text screen: the attribute and the
// cursor follow what is written, and the text can also go, as UTF-8, to a host stream.
#pragma once
#include <deque>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "Protocol/SimpleTextIn.h"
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
  // Also writes every string to `out` (NULL: only kept).
  void EchoTo(std::ostream *out) { echo_ = out; }
  const SIMPLE_TEXT_OUTPUT_MODE &Mode() const { return mode_; }

  static constexpr INT32 kColumns = 80, kRows = 25;

  // Keys ReadKeyStroke hands out, in order; then none.
  void QueueKeys(const std::deque<EFI_INPUT_KEY> &keys) {
    keys_.insert(keys_.end(), keys.begin(), keys.end());
    idleSinceNs_.reset();
  }
  // For an application run: WaitForKey becomes a wait event that is ready while a key is queued.
  // Nothing will ever press a key once the queue is empty, so `limit` reads in a row finding none
  // halt the platform, and so does looking for one (a read or a check of the wait event) for
  // `idleLimitNs` of virtual time since the first look that found none (0: no such bound). The
  // second catches waits that timers keep waking, which never run out of reads.
  EFI_STATUS EnableKeyWait(size_t limit, uint64_t idleLimitNs = 0);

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
  void Advance(CHAR16 c);
  void NoKeyLeft();

  Emulator &emu_;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL input_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL textOut_{};
  EFI_HANDLE inputHandle_ = nullptr;
  EFI_HANDLE outputHandle_ = nullptr;
  std::u16string output_;
  std::ostream *echo_ = nullptr;
  std::deque<EFI_INPUT_KEY> keys_;
  size_t emptyReads_ = 0, emptyReadLimit_ = 0;
  uint64_t idleLimitNs_ = 0;
  std::optional<uint64_t> idleSinceNs_;  // virtual time of the first look that found no key
  std::string haltWhy_;  // the halt's text lives here: the halt unwinds past every frame
  SIMPLE_TEXT_OUTPUT_MODE mode_{1, 0, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK), 0, 0, 1};
};

}  // namespace emu

// Console devices: a text input with no keys pending and a text output that keeps what is
// written, each on its own handle, set as the system table's ConIn and ConOut (either may be left
// out, which leaves that pointer NULL).
#pragma once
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

 private:
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN Extended);
  static EFI_STATUS EFIAPI ReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);

  Emulator &emu_;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL input_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL textOut_{};
  EFI_HANDLE inputHandle_ = nullptr;
  EFI_HANDLE outputHandle_ = nullptr;
  std::u16string output_;
};

}  // namespace emu

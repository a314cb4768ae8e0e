#include "emulator/components/console/Console.h"

#include "emulator/core/Emulator.h"

namespace emu {
namespace {
ConsoleComponent *gConsole = nullptr;
}  // namespace

ConsoleComponent::ConsoleComponent(Emulator &emu) : emu_(emu) {
  input_.Reset = &ConsoleComponent::Reset;
  input_.ReadKeyStroke = &ConsoleComponent::ReadKey;
  textOut_.OutputString = &ConsoleComponent::OutputString;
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

EFI_STATUS EFIAPI ConsoleComponent::ReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *) { return EFI_NOT_READY; }

EFI_STATUS EFIAPI ConsoleComponent::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String) {
  if (gConsole == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  gConsole->output_ += String;
  return EFI_SUCCESS;
}

}  // namespace emu

#include "emulator/components/message-box/MessageBox.h"

#include <cstdio>

#include "emulator/core/Emulator.h"

namespace emu {
namespace {
MessageBoxComponent *gBox = nullptr;
}  // namespace

MessageBoxComponent::MessageBoxComponent(Emulator &emu) : emu_(emu) {
  // Each reserved slot gets a real function, so a call to the wrong slot leaves a trace line and
  // returns an error instead of jumping through a null pointer.
  for (auto &slot : protocol_.Reserved1) slot = &MessageBoxComponent::Unused;
  for (auto &slot : protocol_.Reserved2) slot = &MessageBoxComponent::Unused;
  protocol_.PrepareMessageScreen = &MessageBoxComponent::Prepare;
  protocol_.ShowMessageBox = &MessageBoxComponent::Show;
  gBox = this;
  RegisterGuidName(gMessageBoxProtocolGuid, "MESSAGE_BOX_PROTOCOL");
}

MessageBoxComponent::~MessageBoxComponent() {
  if (gBox == this) gBox = nullptr;
}

EFI_STATUS MessageBoxComponent::Install() {
  return emu_.InstallProtocolInterface(&handle_, &gMessageBoxProtocolGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

// Doubles backslashes so that a literal backslash followed by n stays distinct from an escaped
// line feed. Other control characters become hex, for example a tab becomes \x09.
std::string MessageBoxComponent::Escape(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    if (c == u'\r') out += "\\r";
    else if (c == u'\n') out += "\\n";
    else if (c == u'\\') out += "\\\\";
    else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(c));
      out += hex;
    } else {
      out += ToUtf8(std::u16string_view(&c, 1));
    }
  }
  return out;
}

EFI_STATUS EFIAPI MessageBoxComponent::Unused() {
  if (gBox) gBox->emu_.Trace().Add("message-box", "unexpected slot called");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI MessageBoxComponent::Prepare() {
  if (gBox == nullptr) return EFI_NOT_READY;
  ++gBox->prepared_;
  gBox->emu_.Trace().Add("message-box", "PrepareMessageScreen");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MessageBoxComponent::Show(const CHAR16 *Title, const CHAR16 *Message, UINT32 Type,
                                            UINT8 *Selection) {
  if (gBox == nullptr) return EFI_NOT_READY;
  const EFI_TPL tpl = gBox->emu_.CurrentTpl();
  MessageBoxRecord box{Title ? std::u16string(Title) : u"", Message ? std::u16string(Message) : u"", Type,
                       gBox->prepared_, tpl, tpl <= TPL_APPLICATION};
  gBox->emu_.Trace().Add("message-box", "ShowMessageBox \"" + Escape(box.Title) + "\" \"" + Escape(box.Message) + "\"" +
                                            (box.Waited ? "" : " (did not wait for a key: TPL " + std::to_string(tpl) + ")"),
                         {{"service", std::string("ShowMessageBox")}, {"title", ToUtf8(box.Title)},
                          {"message", ToUtf8(box.Message)}, {"type", uint64_t(Type)}, {"tpl", uint64_t(tpl)},
                          {"waited", box.Waited}});
  gBox->boxes_.push_back(std::move(box));
  if (Selection) *Selection = 0;
  return EFI_SUCCESS;
}

}  // namespace emu

// The platform's message box component: slot 5 (PrepareMessageScreen) is counted, slot 11
// (ShowMessageBox) records the box's title and message. Called at TPL_APPLICATION it returns at
// once, as if the user had pressed a key; above TPL_APPLICATION no key can be waited for (the
// console's wait event cannot be waited on there), so it records that it did not wait and
// returns. Every call is traced as kind "message-box". One component at a time.
#pragma once
#include <string>
#include <vector>

#include "Protocol/MessageBox.h"
#include "Uefi/SystemTable.h"

namespace emu {

class Emulator;

struct MessageBoxRecord {
  std::u16string Title;
  std::u16string Message;
  UINT32 Type;
  size_t PreparedBefore;  // PrepareMessageScreen calls made before this box
  EFI_TPL Tpl;            // the caller's TPL
  bool Waited;            // waited for a key (false: called above TPL_APPLICATION)
};

class MessageBoxComponent {
 public:
  explicit MessageBoxComponent(Emulator &emu);
  ~MessageBoxComponent();
  MessageBoxComponent(const MessageBoxComponent &) = delete;
  MessageBoxComponent &operator=(const MessageBoxComponent &) = delete;

  EFI_STATUS Install();
  const std::vector<MessageBoxRecord> &Boxes() const { return boxes_; }
  size_t PrepareCount() const { return prepared_; }
  // Control characters as escapes (\r, \n, \xNN), the rest as UTF-8.
  static std::string Escape(const std::u16string &text);

 private:
  static EFI_STATUS EFIAPI Prepare();
  static EFI_STATUS EFIAPI Show(const CHAR16 *Title, const CHAR16 *Message, UINT32 Type, UINT8 *Selection);
  static EFI_STATUS EFIAPI Unused();

  Emulator &emu_;
  MESSAGE_BOX_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<MessageBoxRecord> boxes_;
  size_t prepared_ = 0;
};

}  // namespace emu

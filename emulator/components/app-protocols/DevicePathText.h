// Device paths to text and back for applications: EFI_DEVICE_PATH_TO_TEXT_PROTOCOL and
// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL on one handle, over the kit's text routines. Results are
// allocated from the platform's pool on behalf of the caller (which frees them with FreePool; what
// it does not free is its leak in the allocation records).
#pragma once
#include "Protocol/DevicePathToText.h"
#include "emulator/components/app-protocols/CallLog.h"

namespace emu {

class Emulator;

class DevicePathTextComponent {
 public:
  explicit DevicePathTextComponent(Emulator &emu);
  ~DevicePathTextComponent();
  DevicePathTextComponent(const DevicePathTextComponent &) = delete;
  DevicePathTextComponent &operator=(const DevicePathTextComponent &) = delete;

  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText() { return &toText_; }
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText() { return &fromText_; }
  std::map<std::string, size_t> Calls() const;

 private:
  static CHAR16 *EFIAPI NodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                   BOOLEAN AllowShortcuts);
  static CHAR16 *EFIAPI PathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                   BOOLEAN AllowShortcuts);
  static EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToNode(const CHAR16 *TextDeviceNode);
  static EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToPath(const CHAR16 *TextDevicePath);

  Emulator &emu_;
  CallLog log_, fromLog_;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL toText_{};
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL fromText_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace emu

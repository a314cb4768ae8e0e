#include "emulator/components/app-protocols/DevicePathText.h"

#include "emulator/core/Emulator.h"

#define DXE_KIT_NAMESPACE platform_text_kit
#include "kit/DevicePathText.h"
#include "kit/Module.h"

namespace emu {
namespace {
DevicePathTextComponent *gText = nullptr;
CallLog *gLog = nullptr, *gFromLog = nullptr;

// The kit's routines allocate through gBS: here that is the platform's own pool, so the caller
// gets a block FreePool takes and the allocation records show.
EFI_STATUS EFIAPI PlatformAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  Emulator *emu = Emulator::Current();
  return emu != nullptr ? emu->AllocatePool(type, size, buffer) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI PlatformFreePool(VOID *buffer) {
  Emulator *emu = Emulator::Current();
  return emu != nullptr ? emu->FreePool(buffer) : EFI_NOT_READY;
}

// The kit's pool pointer is shared with the platform description's parser, which points it at
// the host heap: it is set again before every call.
void UsePlatformPool() {
  static EFI_BOOT_SERVICES services = [] {
    EFI_BOOT_SERVICES bs{};
    bs.AllocatePool = PlatformAllocatePool;
    bs.FreePool = PlatformFreePool;
    return bs;
  }();
  platform_text_kit::gBS = &services;
}

std::string PointerText(const void *p) {
  if (p == nullptr) return "NULL";
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

std::string Flags(BOOLEAN displayOnly, BOOLEAN allowShortcuts) {
  return std::string(displayOnly ? "display-only" : "full") + (allowShortcuts ? " shortcuts" : "");
}
}  // namespace

DevicePathTextComponent::DevicePathTextComponent(Emulator &emu)
    : emu_(emu),
      log_(emu, "device-path-text", "EFI_DEVICE_PATH_TO_TEXT_PROTOCOL"),
      fromLog_(emu, "device-path-text", "EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL") {
  toText_.ConvertDeviceNodeToText = &NodeToText;
  toText_.ConvertDevicePathToText = &PathToText;
  fromText_.ConvertTextToDeviceNode = &TextToNode;
  fromText_.ConvertTextToDevicePath = &TextToPath;
  gText = this;
  gLog = &log_;
  gFromLog = &fromLog_;
  RegisterGuidName(gEfiDevicePathToTextProtocolGuid, "EFI_DEVICE_PATH_TO_TEXT_PROTOCOL");
  RegisterGuidName(gEfiDevicePathFromTextProtocolGuid, "EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL");
}

DevicePathTextComponent::~DevicePathTextComponent() {
  if (gText == this) gText = nullptr, gLog = nullptr, gFromLog = nullptr;
}

std::map<std::string, size_t> DevicePathTextComponent::Calls() const {
  std::map<std::string, size_t> calls = log_.Calls();
  calls.insert(fromLog_.Calls().begin(), fromLog_.Calls().end());
  return calls;
}

EFI_STATUS DevicePathTextComponent::Install() {
  return emu_.InstallMultipleProtocolInterfaces(
      &handle_, {{&gEfiDevicePathToTextProtocolGuid, &toText_}, {&gEfiDevicePathFromTextProtocolGuid, &fromText_}});
}

CHAR16 *EFIAPI DevicePathTextComponent::NodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                                   BOOLEAN AllowShortcuts) {
  CHAR16 *text = nullptr;
  if (DeviceNode != nullptr) {
    UsePlatformPool();
    text = platform_text_kit::ConvertDeviceNodeToText(DeviceNode, DisplayOnly, AllowShortcuts);
  }
  if (gLog)
    gLog->RecordResult("ConvertDeviceNodeToText", PointerText(DeviceNode) + " " + Flags(DisplayOnly, AllowShortcuts),
                       TraceText(reinterpret_cast<const char16_t *>(text)));
  return text;
}

CHAR16 *EFIAPI DevicePathTextComponent::PathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                                   BOOLEAN AllowShortcuts) {
  CHAR16 *text = nullptr;
  if (DevicePath != nullptr) {
    UsePlatformPool();
    text = platform_text_kit::ConvertDevicePathToText(DevicePath, DisplayOnly, AllowShortcuts);
  }
  if (gLog)
    gLog->RecordResult("ConvertDevicePathToText", PointerText(DevicePath) + " " + Flags(DisplayOnly, AllowShortcuts),
                       TraceText(reinterpret_cast<const char16_t *>(text)));
  return text;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathTextComponent::TextToNode(const CHAR16 *TextDeviceNode) {
  EFI_DEVICE_PATH_PROTOCOL *node = nullptr;
  if (TextDeviceNode != nullptr) {
    UsePlatformPool();
    node = platform_text_kit::ConvertTextToDeviceNode(TextDeviceNode);
  }
  if (gFromLog)
    gFromLog->RecordResult("ConvertTextToDeviceNode", TraceText(reinterpret_cast<const char16_t *>(TextDeviceNode)),
                       PointerText(node));
  return node;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathTextComponent::TextToPath(const CHAR16 *TextDevicePath) {
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  if (TextDevicePath != nullptr) {
    UsePlatformPool();
    path = platform_text_kit::ConvertTextToDevicePath(TextDevicePath);
  }
  if (gFromLog)
    gFromLog->RecordResult("ConvertTextToDevicePath", TraceText(reinterpret_cast<const char16_t *>(TextDevicePath)),
                       PointerText(path));
  return path;
}

}  // namespace emu

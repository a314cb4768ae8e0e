#include "emulator/components/storage/SmartHook.h"

#include <string>
#include <utility>

#include "Guid/PlatformGuids.h"
#include "emulator/core/Emulator.h"

namespace emu {

SMART_CHECK_HOOK_PROTOCOL *UsableSmartHook(Emulator &emu, std::string_view traceKind) {
  VOID *hook = nullptr;
  if (EFI_ERROR(emu.LocateProtocol(&gSmartCheckHookProtocolGuid, nullptr, &hook))) return nullptr;
  auto *protocol = static_cast<SMART_CHECK_HOOK_PROTOCOL *>(hook);
  // What a misloaded driver installed is not called: the bus goes on as without the hook.
  std::string why = emu.RefusedBlock("SMART_CHECK_HOOK_PROTOCOL", protocol, sizeof *protocol);
  if (why.empty() && protocol->HookReady == 1) {
    const std::pair<const char *, const void *> members[] = {
        {"SMART_CHECK_HOOK_PROTOCOL.InstallSmartInterface", reinterpret_cast<const void *>(protocol->InstallSmartInterface)},
        {"SMART_CHECK_HOOK_PROTOCOL.UninstallSmartInterface",
         reinterpret_cast<const void *>(protocol->UninstallSmartInterface)},
        {"SMART_CHECK_HOOK_PROTOCOL.CheckDeviceHealth", reinterpret_cast<const void *>(protocol->CheckDeviceHealth)},
    };
    for (const auto &[name, code] : members)
      if (why.empty()) why = emu.RefusedCall(name, code);
  }
  if (!why.empty()) {
    emu.Trace().Add(std::string(traceKind), "hook not used: " + why);
    return nullptr;
  }
  return protocol;
}

}  // namespace emu

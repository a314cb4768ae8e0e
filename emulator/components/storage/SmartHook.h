// The storage driver's hook as both bus models find it: located, and used only when what a
// (possibly misloaded) driver installed may be read and called.
#pragma once
#include <string_view>

#include "Protocol/SmartCheckHook.h"

namespace emu {

class Emulator;

// The installed SMART_CHECK_HOOK_PROTOCOL, or NULL when there is none or when its block or a
// member of a ready hook may not be used (traced under `traceKind`, "hook not used: why").
SMART_CHECK_HOOK_PROTOCOL *UsableSmartHook(Emulator &emu, std::string_view traceKind);

}  // namespace emu

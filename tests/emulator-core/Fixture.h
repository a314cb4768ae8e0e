// Shared fixture: a fresh emulator per test, services reached through the tables as a driver would.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/core/Emulator.h"

struct EmulatorTest : ::testing::Test {
  emu::Emulator emu;
  EFI_SYSTEM_TABLE* st = emu.SystemTable();
  EFI_BOOT_SERVICES* bs = st->BootServices;
  EFI_RUNTIME_SERVICES* rt = st->RuntimeServices;
};

// Records which notification ran, in order, and at which TPL.
struct NotifyLog {
  std::vector<std::string> order;
  std::vector<EFI_TPL> tpls;
};

struct NamedEvent {
  NotifyLog* log;
  std::string name;
};

inline EFI_TPL CurrentTplOf(EFI_BOOT_SERVICES* bs) {
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(old);
  return old;
}

inline VOID EFIAPI RecordNotify(EFI_EVENT, VOID* context) {
  auto* e = static_cast<NamedEvent*>(context);
  e->log->order.push_back(e->name);
  e->log->tpls.push_back(CurrentTplOf(emu::Emulator::Current()->BootServices()));
}

inline constexpr EFI_GUID kTestProtocolA = EFI_GUID_VALUE(0x1A2B3C4D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
inline constexpr EFI_GUID kTestProtocolB = EFI_GUID_VALUE(0x1A2B3C4D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11);
inline constexpr EFI_GUID kTestProtocolC = EFI_GUID_VALUE(0x1A2B3C4D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12);

// The controllers' security level through their configuration mailbox, with force power driven
// on the port's GPIO pad and a bus number lent to a root port that has none yet; and the
// End-of-DXE measurement of a downgrade to level 0.
#include "IndustryStandard/Tcg.h"
#include "Protocol/Tcg.h"
#include "Protocol/Tcg2.h"
#include "kit/Hardware.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "platform-support/PlatformSupport.h"
#include "thunderbolt/Thunderbolt.h"

namespace ThunderboltPlatformDxe {
namespace {

constexpr EFI_GUID kTcg2Guid = EFI_TCG2_PROTOCOL_GUID;
constexpr EFI_GUID kTcgGuid = EFI_TCG_PROTOCOL_GUID;
constexpr UINT32 kPmTimerMask = 0x00FFFFFF;
constexpr UINT32 kPmTimerBit23 = 0x00800000;
constexpr UINT32 kPassTicks = 1U << 22;
// A running timer moves on by a tick every 280 ns, far sooner than this many port reads take: a
// pass that reads one value this often in a row is on a stopped timer and ends there.
constexpr UINT32 kStoppedTimerReads = 1U << 16;
constexpr UINT32 kProcessorLinkPolls = 16;
constexpr UINT32 kDevicePolls = 500;
constexpr UINT32 kSecurityEventPcr = 7;
constexpr UINTN kMaxEventData = 1024;

constexpr CHAR8 kDowngradeText[] = "Security Level is Downgraded to 0";
constexpr UINT32 kDowngradeTextLength = sizeof(kDowngradeText) - 1;  // no terminating NUL
// Pins the measured length: the text is hashed into a PCR, so a change of even one byte gives a
// different PCR value.
static_assert(kDowngradeTextLength == 33);

// Room for the larger of the two event headers. One is subtracted because EFI_TCG2_EVENT already
// includes the first byte of event data.
constexpr UINTN kEventHeaderRoom =
    sizeof(TCG_PCR_EVENT_HDR) > sizeof(EFI_TCG2_EVENT) - 1 ? sizeof(TCG_PCR_EVENT_HDR) : sizeof(EFI_TCG2_EVENT) - 1;
// Shared by the TCG2 and TCG attempts in LogSecurityDowngrade, so the second one finds the first
// one's bytes in it.
UINT8 SECURITY_DOWNGRADE_EVENT_BUFFER[kEventHeaderRoom + kMaxEventData];

UINTN RootPortRegister(UINTN Device, UINTN Function, UINT32 Register) {
  return PCI_EXPRESS_ADDRESS(0, Device, Function, Register);
}

// Bit is a mask, not a bit number; the other bits are written back as read.
VOID ClearRootPortBit(UINTN Device, UINTN Function, UINT32 Register, UINT8 Bit) {
  const UINTN Address = RootPortRegister(Device, Function, Register);
  PciExpressWrite8(Address, (UINT8)(PciExpressRead8(Address) & ~Bit));
}

VOID SetRootPortBit(UINTN Device, UINTN Function, UINT32 Register, UINT8 Bit) {
  const UINTN Address = RootPortRegister(Device, Function, Register);
  PciExpressWrite8(Address, (UINT8)(PciExpressRead8(Address) | Bit));
}

// Processor root ports need their link brought out of its low-power state before the controller
// behind them answers.
VOID ProcessorRootPortSequence(UINTN Device, UINTN Function) {
  if ((PciExpressRead8(RootPortRegister(Device, Function, 0xB0)) & 0x10) == 0) return;
  ClearRootPortBit(Device, Function, 0xC20, 0x10);
  ClearRootPortBit(Device, Function, 0xC20, 0x20);
  ClearRootPortBit(Device, Function, 0xC38, 0x08);
  ClearRootPortBit(Device, Function, 0xB0, 0x10);
  SetRootPortBit(Device, Function, 0x508, 0x02);
  // Waits at most 16 polls of 2 ms, about 32 ms, and then continues whether or not the bit
  // cleared.
  for (UINT32 Poll = 0; Poll < kProcessorLinkPolls; ++Poll) {
    if ((PciExpressRead8(RootPortRegister(Device, Function, 0x11A)) & 0x02) == 0) break;
    gBS->Stall(2000);
  }
}

VOID DelayPass(UINT32 Ticks) {
  const UINT32 Start = IoRead32(ACPI_PM_TIMER_PORT) & kPmTimerMask;
  const UINT32 Target = Start + Ticks;
  UINT32 Previous = Start;
  UINT32 Unchanged = 0;
  for (;;) {
    const UINT32 Now = IoRead32(ACPI_PM_TIMER_PORT) & kPmTimerMask;
    if (((Target - Now) & kPmTimerBit23) != 0) return;
    Unchanged = Now == Previous ? Unchanged + 1 : 0;
    if (Unchanged >= kStoppedTimerReads) return;
    Previous = Now;
    CpuPause();
  }
}

UINT8 CommandPort(const THUNDERBOLT_PORT_INFO &Port, UINTN DelayMs, UINT8 Level, UINT8 KeepForcePower, BOOLEAN Set,
                  UINT32 WaitForDevice, UINT8 Result) {
  UINTN Device = 0, Function = 0;
  if (EFI_ERROR(GetRootPortDevFunc(Port.RootPortType, (UINTN)Port.RootPortNumber - 1, &Device, &Function))) return Result;
  if (PciExpressRead16(RootPortRegister(Device, Function, PCI_REG_DEVICE_ID)) == 0xFFFF) return Result;

  const UINT8 Secondary = PciExpressRead8(RootPortRegister(Device, Function, PCI_REG_SECONDARY_BUS));
  const UINT8 Subordinate = PciExpressRead8(RootPortRegister(Device, Function, PCI_REG_SUBORDINATE_BUS));
  UINT8 Bus = Secondary;
  BOOLEAN Lent = FALSE;
  if (Bus == 0) {
    PciExpressWrite8(RootPortRegister(Device, Function, PCI_REG_SECONDARY_BUS), TEMP_COMMAND_BUS);
    PciExpressWrite8(RootPortRegister(Device, Function, PCI_REG_SUBORDINATE_BUS), TEMP_COMMAND_BUS);
    Bus = TEMP_COMMAND_BUS;
    Lent = TRUE;
  }

  if (Port.ForcePowerActiveLevel == 0 || Port.ForcePowerActiveLevel == 1) {
    (void)SetPadOutput(Port.ForcePowerPad, Port.ForcePowerActiveLevel);
  }
  gBS->Stall(DelayMs * 1000);

  if (Port.RootPortType == THUNDERBOLT_ROOT_PORT_TYPE_PROCESSOR) ProcessorRootPortSequence(Device, Function);

  UINT16 DeviceId = 0xFFFF;
  if (WaitForDevice != 0) {
    for (UINT32 Poll = 0; Poll < kDevicePolls; ++Poll) {
      DeviceId = PciExpressRead16(PCI_EXPRESS_ADDRESS(Bus, 0, 0, PCI_REG_DEVICE_ID));
      if (DeviceId != 0xFFFF) break;
      gBS->Stall(1000);
    }
  }

  if (IsSupportedControllerId(DeviceId) || WaitForDevice == 0) {
    const UINT32 Status = (UINT32)((UINT32)Bus << 20) + MAILBOX_STATUS_REGISTER;
    const UINTN Command = PCI_EXPRESS_ADDRESS(Bus, 0, 0, MAILBOX_COMMAND_REGISTER);
    UINT32 Value = 0;
    IoWrite16(POST_CODE_PORT, POST_CODE_MAILBOX_START);
    if (!Set) {
      PciExpressWrite32(Command, MAILBOX_GET_SECURITY_LEVEL);
      Result = WaitMailboxDone(Status, TRUE, &Value) ? (UINT8)((Value >> 8) & 0xFF) : 0xFF;
    } else {
      PciExpressWrite32(Command, MAILBOX_SET_SECURITY_LEVEL(Level));
      (void)WaitMailboxDone(Status, TRUE, &Value);
    }
    PciExpressWrite32(Command, 0);
    (void)WaitMailboxDone(Status, FALSE, &Value);
    IoWrite16(POST_CODE_PORT, POST_CODE_MAILBOX_END);
  }

  // The registers get back what they held: a subordinate bus set without a secondary one stays.
  if (Lent) {
    PciExpressWrite8(RootPortRegister(Device, Function, PCI_REG_SECONDARY_BUS), Secondary);
    PciExpressWrite8(RootPortRegister(Device, Function, PCI_REG_SUBORDINATE_BUS), Subordinate);
  }
  if (KeepForcePower == 0) {
    (void)SetPadOutput(Port.ForcePowerPad, Port.ForcePowerActiveLevel == 0 ? 1 : 0);
    gBS->Stall(DelayMs * 1000);
  }
  return Result;
}

}  // namespace

// The remainder is waited first, then the full passes: 0x00C00005 ticks are one pass of 5 and
// three of 2^22.
VOID AcpiTimerDelay(UINT32 Ticks) {
  DelayPass(Ticks % kPassTicks);
  for (UINT32 Pass = 0; Pass < (Ticks >> 22); ++Pass) DelayPass(kPassTicks);
}

// All ones means that the device does not answer, so the wait fails at once instead of using up
// its attempts. Value keeps the last reading in each case.
BOOLEAN WaitMailboxDone(UINT32 ConfigOffset, BOOLEAN WaitForSet, UINT32 *Value) {
  for (UINT32 Attempt = 0; Attempt < MAILBOX_ATTEMPTS; ++Attempt) {
    *Value = PciExpressRead32(PCI_EXPRESS_BASE_ADDRESS + ConfigOffset);
    if (*Value == 0xFFFFFFFF) return FALSE;
    if ((*Value & 1) == (WaitForSet ? 1U : 0U)) return TRUE;
    AcpiTimerDelay(MAILBOX_RETRY_TICKS);
  }
  return FALSE;
}

UINT8 ThunderboltControllerCommand(UINTN DelayMs, UINT8 Level, UINT8 KeepForcePower, const UINT8 PortEnabled[2],
                                   BOOLEAN Set, UINT32 WaitForDevice) {
  UINT8 Result = 0xFF;
  const THUNDERBOLT_INFO_HOB *Hob = FindThunderboltHob();
  if (Hob == nullptr) return 0xFF;
  for (UINTN Port = 0; Port < 2; ++Port) {
    if (PortEnabled[Port] != 1) continue;
    // Passing Result along means the last port that gives a reading decides, while a skipped port
    // doesn't erase an earlier one.
    Result = CommandPort(Hob->Port[Port], DelayMs, Level, KeepForcePower, Set, WaitForDevice, Result);
  }
  return Result;
}

// TCG2 is tried first; if it is missing or its call fails, the older protocol is used and its
// status is returned.
EFI_STATUS LogSecurityDowngrade() {
  VOID *Interface = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&kTcg2Guid, nullptr, &Interface)) && kDowngradeTextLength <= kMaxEventData) {
    EFI_TCG2_PROTOCOL *Tcg2 = (EFI_TCG2_PROTOCOL *)Interface;
    EFI_TCG2_EVENT *Event = (EFI_TCG2_EVENT *)SECURITY_DOWNGRADE_EVENT_BUFFER;
    const UINT32 HeaderEnd = __builtin_offsetof(EFI_TCG2_EVENT, Event);
    // The text starts at offset 18, so Size is 18 + 33 = 51.
    Event->Size = HeaderEnd + kDowngradeTextLength;
    Event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
    Event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
    Event->Header.PCRIndex = kSecurityEventPcr;
    Event->Header.EventType = EV_EFI_ACTION;
    CopyMem(SECURITY_DOWNGRADE_EVENT_BUFFER + HeaderEnd, kDowngradeText, kDowngradeTextLength);
    if (!EFI_ERROR(Tcg2->HashLogExtendEvent(Tcg2, 0, (EFI_PHYSICAL_ADDRESS)(UINTN)kDowngradeText,
                                            kDowngradeTextLength, Event))) {
      return EFI_SUCCESS;
    }
  }

  Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&kTcgGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (kDowngradeTextLength > kMaxEventData) return EFI_BUFFER_TOO_SMALL;
  EFI_TCG_PROTOCOL *Tcg = (EFI_TCG_PROTOCOL *)Interface;
  // Clears the digest field along with what the TCG2 attempt may have left there.
  ZeroMem(SECURITY_DOWNGRADE_EVENT_BUFFER, sizeof(TCG_PCR_EVENT_HDR));
  TCG_PCR_EVENT *Event = (TCG_PCR_EVENT *)SECURITY_DOWNGRADE_EVENT_BUFFER;
  Event->PCRIndex = kSecurityEventPcr;
  Event->EventType = EV_EFI_ACTION;
  Event->EventSize = kDowngradeTextLength;
  CopyMem(SECURITY_DOWNGRADE_EVENT_BUFFER + sizeof(TCG_PCR_EVENT_HDR), kDowngradeText, kDowngradeTextLength);
  UINT32 EventNumber = 0;
  EFI_PHYSICAL_ADDRESS LastEntry = 0;
  return Tcg->HashLogExtendEvent(Tcg, (EFI_PHYSICAL_ADDRESS)(UINTN)kDowngradeText, kDowngradeTextLength, TPM_ALG_SHA,
                                 Event, &EventNumber, &LastEntry);
}

VOID EFIAPI SecurityLevelEndOfDxe(EFI_EVENT Event, VOID *Context) {
  // The context is freed below, so the event goes too: a second signal of the group must not
  // reach it again.
  (void)gBS->CloseEvent(Event);
  if (Context == nullptr) return;
  if (((SECURITY_EVENT_CONTEXT *)Context)->MeasureDowngrade == 1) (void)LogSecurityDowngrade();
  FreePool(Context);
}

}  // namespace ThunderboltPlatformDxe

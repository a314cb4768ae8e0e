// The only way driver code touches hardware. Firmware flavour: each routine is one instruction of
// a fixed encoding (address in RCX, value in EDX/AX, result in EAX), which the emulator's trap
// handler decodes. Host flavour: calls into the emulator's bus through KIT_HARDWARE_HOOK.
#pragma once
#include "Uefi/BaseTypes.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
UINT8 MmioWrite8(UINTN Address, UINT8 Value);
UINT16 MmioWrite16(UINTN Address, UINT16 Value);
UINT32 MmioWrite32(UINTN Address, UINT32 Value);
UINT32 IoRead32(UINTN Port);
UINT16 IoWrite16(UINTN Port, UINT16 Value);
VOID CpuPause();
[[noreturn]] VOID CpuDeadLoop();

// PCI Express configuration space, memory-mapped at this base (256 MiB, buses 0-255).
#define PCI_EXPRESS_BASE_ADDRESS 0xE0000000ULL
#define PCI_EXPRESS_ADDRESS(Bus, Device, Function, Register)                                     \
  (PCI_EXPRESS_BASE_ADDRESS + ((UINTN)(Bus) << 20) + ((UINTN)(Device) << 15) + ((UINTN)(Function) << 12) + \
   (UINTN)(Register))

// Address is the full memory-mapped address, as PCI_EXPRESS_ADDRESS gives it.
UINT8 PciExpressRead8(UINTN Address);
UINT16 PciExpressRead16(UINTN Address);
UINT32 PciExpressRead32(UINTN Address);
UINT8 PciExpressWrite8(UINTN Address, UINT8 Value);
UINT16 PciExpressWrite16(UINTN Address, UINT16 Value);
UINT32 PciExpressWrite32(UINTN Address, UINT32 Value);

KIT_NAMESPACE_END

// PCI Express configuration space through the memory-mapped window: plain MMIO accesses.
#include "kit/Hardware.h"

KIT_NAMESPACE_BEGIN

UINT8 PciExpressRead8(UINTN Address) { return MmioRead8(Address); }
// Address must already be the full mapped address of the register, as no window base is added
// here.
UINT16 PciExpressRead16(UINTN Address) { return MmioRead16(Address); }
UINT32 PciExpressRead32(UINTN Address) { return MmioRead32(Address); }
// The writes hand back Value itself, not a value read again from the device.
UINT8 PciExpressWrite8(UINTN Address, UINT8 Value) { return MmioWrite8(Address, Value); }
UINT16 PciExpressWrite16(UINTN Address, UINT16 Value) { return MmioWrite16(Address, Value); }
UINT32 PciExpressWrite32(UINTN Address, UINT32 Value) { return MmioWrite32(Address, Value); }

KIT_NAMESPACE_END

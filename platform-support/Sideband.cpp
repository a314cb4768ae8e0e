// Sideband messages through the bridge function at PCI 0:31.1.
#include "kit/Hardware.h"
#include "platform-support/PlatformSupport.h"

namespace PLATFORM_SUPPORT_NAMESPACE {
namespace {

// Sends one message to a sideband port through the bridge's registers and waits for the answer.
// SendSidebandMessage waits for an idle bridge, loads address, opcode, routing and data, and sets
// the busy bit last, since that starts the transfer. It then polls until the bit clears and reads
// the result.
UINTN BridgeRegister(UINT32 Register) { return SIDEBAND_BRIDGE_ADDRESS + Register; }

BOOLEAN WaitBridgeIdle() {
  // The wait is bounded by a number of reads, not by time.
  for (UINT32 Poll = 0; Poll < SIDEBAND_MAX_POLLS; ++Poll) {
    if ((MmioRead16(BridgeRegister(SIDEBAND_REG_STATUS)) & SIDEBAND_STATUS_BUSY) == 0) return TRUE;
  }
  return FALSE;
}

BOOLEAN IsKnownOpcode(UINT8 Opcode) {
  switch (Opcode) {
    case 0x00: case 0x01: case 0x04: case 0x05: case 0x06: case 0x07: case 0x13: return TRUE;
    default: return FALSE;
  }
}

}  // namespace

EFI_STATUS SendSidebandMessage(UINT8 Port, UINT32 Offset, UINT32 *Data, UINT8 *Response, UINT8 Opcode) {
  if (!IsKnownOpcode(Opcode) || Data == nullptr || Response == nullptr) return EFI_INVALID_PARAMETER;
  // A PCI function that is absent or hidden reads as all ones, so nothing is written to it.
  if (MmioRead16(BridgeRegister(SIDEBAND_REG_VENDOR_ID)) == 0xFFFF) return EFI_DEVICE_ERROR;
  if (!WaitBridgeIdle()) return EFI_TIMEOUT;

  *Response = 4;
  MmioWrite32(BridgeRegister(SIDEBAND_REG_ADDRESS), ((UINT32)Port << 24) | (Offset & 0xFFFF));
  MmioWrite32(BridgeRegister(SIDEBAND_REG_EXTENDED_OFFSET), Offset & 0xFFFF0000);
  const UINT16 Status = MmioRead16(BridgeRegister(SIDEBAND_REG_STATUS));
  MmioWrite16(BridgeRegister(SIDEBAND_REG_STATUS), (UINT16)((Status & 0x7F) | ((UINT16)Opcode << 8)));
  MmioWrite16(BridgeRegister(SIDEBAND_REG_ROUTING), SIDEBAND_ROUTING_ALL_BYTES);
  MmioWrite32(BridgeRegister(SIDEBAND_REG_DATA), *Data);
  MmioWrite16(BridgeRegister(SIDEBAND_REG_STATUS),
              (UINT16)(MmioRead16(BridgeRegister(SIDEBAND_REG_STATUS)) | SIDEBAND_STATUS_BUSY));

  // On a timeout Response still holds 4, which the two-bit result below, 0 to 3, can never
  // produce.
  if (!WaitBridgeIdle()) return EFI_TIMEOUT;
  *Response = (UINT8)((MmioRead16(BridgeRegister(SIDEBAND_REG_STATUS)) >> 1) & 3);
  return *Response != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

}  // namespace PLATFORM_SUPPORT_NAMESPACE

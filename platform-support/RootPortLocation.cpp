// Chipset PCI Express root ports: six controllers of four ports each. The device number is fixed
// per controller; the function numbers are read from the controller at run time.
#include "kit/Hardware.h"
#include "platform-support/PlatformSupport.h"

namespace PLATFORM_SUPPORT_NAMESPACE {
namespace {

struct ROOT_PORT_CONTROLLER {
  UINT8 Device;
  UINT8 SidebandPort;
};

constexpr ROOT_PORT_CONTROLLER ROOT_PORT_CONTROLLER_TABLE[] = {
    {0x1C, 0x80}, {0x1C, 0x81}, {0x1D, 0x82}, {0x1D, 0x83}, {0x1B, 0x84}, {0x1B, 0x85},
};
constexpr UINTN kPortsPerController = 4;

}  // namespace

EFI_STATUS GetRootPortLocation(UINTN Index, UINTN *Device, UINTN *Function) {
  const UINTN Limit = GetChipsetVariant() == CHIPSET_VARIANT_2 ? 16 : 24;
  if (Index >= Limit || Device == nullptr || Function == nullptr) return EFI_INVALID_PARAMETER;
  const ROOT_PORT_CONTROLLER &Controller = ROOT_PORT_CONTROLLER_TABLE[Index / kPortsPerController];
  const UINT32 Functions = MmioRead32(PrivateConfigAddress(Controller.SidebandPort, 0));
  *Device = Controller.Device;
  *Function = (Functions >> (4 * (Index % kPortsPerController))) & 7;
  return EFI_SUCCESS;
}

}  // namespace PLATFORM_SUPPORT_NAMESPACE

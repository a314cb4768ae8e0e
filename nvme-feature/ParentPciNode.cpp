// The root port above a PCI function, from the function's device path.
#include "kit/DevicePath.h"
#include "nvme-feature/NvmeFeature.h"

namespace NvmeFeatureDxe {
namespace {

// A PCI node long enough to hold its function and device bytes.
BOOLEAN IsPciNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == HARDWARE_DEVICE_PATH && DevicePathSubType(Node) == HW_PCI_DP &&
         DevicePathNodeLength(Node) >= sizeof(PCI_DEVICE_PATH);
}

}  // namespace

EFI_STATUS FindParentPciNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT8 Device, UINT8 Function,
                             UINTN *ParentDevice, UINTN *ParentFunction) {
  if (DevicePath == nullptr || ParentDevice == nullptr || ParentFunction == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The path comes from another driver: walk it only when every node lies within it and it ends.
  if (!IsDevicePathValid(DevicePath, 0)) {
    return EFI_NOT_FOUND;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  if (IsDevicePathEnd(Node)) {
    return EFI_NOT_FOUND;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL *Next = NextDevicePathNode(Node); !IsDevicePathEnd(Next);
       Node = Next, Next = NextDevicePathNode(Next)) {
    if (!IsPciNode(Node) || !IsPciNode(Next)) {
      continue;
    }
    const auto *Child = reinterpret_cast<const PCI_DEVICE_PATH *>(Next);
    if (Child->Device == Device && Child->Function == Function) {
      const auto *Parent = reinterpret_cast<const PCI_DEVICE_PATH *>(Node);
      *ParentDevice = Parent->Device;
      *ParentFunction = Parent->Function;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace NvmeFeatureDxe

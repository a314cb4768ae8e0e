// The root port above a controller, found in the controller's device path; malformed paths from
// another driver are refused without a read outside them.
#include <gtest/gtest.h>

#include <vector>

#include "emulator/components/devices/DevicePathBuilder.h"
#include "kit/DevicePath.h"
#include "nvme-feature/NvmeFeature.h"

namespace nftest {
namespace {

using emu::DevicePathBuilder;

struct ParentCase {
  const char *name;
  std::vector<uint8_t> path;
  UINT8 device, function;
  EFI_STATUS status;
  UINTN parentDevice, parentFunction;
};

// A malformed path followed by filler up to the largest size a path may have: every read a
// bounded walk makes stays inside the bytes, and the filler reads as nodes of 0xFFFF bytes.
std::vector<uint8_t> Padded(std::vector<uint8_t> path) {
  path.resize(MAX_DEVICE_PATH_SIZE + 64, 0xFF);
  return path;
}

std::vector<uint8_t> Slot() { return DevicePathBuilder().PciRoot(0).Pci(0x1C, 4).Pci(0, 0).Build(); }

std::vector<uint8_t> RunningPast() {
  std::vector<uint8_t> path = Slot();
  path[2] = 0xF0;  // the root node claims 0xFFF0 bytes
  path[3] = 0xFF;
  return Padded(path);
}

// A PCI node of the given length (4 or 5: too short for its device byte at 5).
std::vector<uint8_t> ShortPci(uint8_t length) {
  std::vector<uint8_t> node = {HARDWARE_DEVICE_PATH, HW_PCI_DP, length, 0};
  if (length > 4) node.push_back(0);  // function 0
  return node;
}

std::vector<ParentCase> Cases() {
  return {
      {"controller behind a root port", Slot(), 0, 0, EFI_SUCCESS, 0x1C, 4},
      {"a deeper bridge: the nearest parent",
       DevicePathBuilder().PciRoot(0).Pci(0x1D, 0).Pci(0, 0).Pci(3, 1).Build(), 3, 1, EFI_SUCCESS, 0, 0},
      {"the first pair that matches",
       DevicePathBuilder().PciRoot(0).Pci(0x1B, 2).Pci(0, 0).Pci(0, 0).Build(), 0, 0, EFI_SUCCESS, 0x1B, 2},
      {"other function", Slot(), 0, 1, EFI_NOT_FOUND, 0, 0},
      {"other device", Slot(), 1, 0, EFI_NOT_FOUND, 0, 0},
      {"the root port itself has no PCI parent", Slot(), 0x1C, 4, EFI_NOT_FOUND, 0, 0},
      {"on the root bridge", DevicePathBuilder().PciRoot(0).Pci(0x10, 0).Build(), 0x10, 0, EFI_NOT_FOUND, 0, 0},
      {"a non-PCI node between",
       DevicePathBuilder().PciRoot(0).Pci(0x1C, 4).Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, {0, 0, 0, 0})
           .Pci(0, 0).Build(),
       0, 0, EFI_NOT_FOUND, 0, 0},
      {"only an end node", DevicePathBuilder().Build(), 0, 0, EFI_NOT_FOUND, 0, 0},
      {"one node", DevicePathBuilder().Pci(0, 0).Build(), 0, 0, EFI_NOT_FOUND, 0, 0},
      // The end node's type byte (0x7F) lies where a five-byte node's device byte would be.
      {"child PCI node of length 5",
       DevicePathBuilder().PciRoot(0).Pci(0x1C, 4).Raw(ShortPci(5)).Build(), 0x7F, 0, EFI_NOT_FOUND, 0, 0},
      {"child PCI node of length 4",
       DevicePathBuilder().PciRoot(0).Pci(0x1C, 4).Raw(ShortPci(4)).Build(), 0x7F, 0xFF, EFI_NOT_FOUND, 0, 0},
      {"parent PCI node of length 5", DevicePathBuilder().PciRoot(0).Raw(ShortPci(5)).Pci(0, 0).Build(), 0, 0,
       EFI_NOT_FOUND, 0, 0},
      {"parent PCI node of length 4", DevicePathBuilder().PciRoot(0).Raw(ShortPci(4)).Pci(0, 0).Build(), 0, 0,
       EFI_NOT_FOUND, 0, 0},
      {"node shorter than its header",
       Padded(DevicePathBuilder().PciRoot(0).Pci(0x1C, 4).Raw({HARDWARE_DEVICE_PATH, HW_PCI_DP, 3, 0}).Pci(0, 0)
                  .Build()),
       0, 0, EFI_NOT_FOUND, 0, 0},
      {"node running past the path", RunningPast(), 0, 0, EFI_NOT_FOUND, 0, 0},
      {"no end node", Padded(DevicePathBuilder(Slot()).BuildWithoutEnd()), 0, 0, EFI_NOT_FOUND, 0, 0},
  };
}

TEST(ParentPciNode, FindsTheNodeBeforeTheController) {
  for (const auto &c : Cases()) {
    SCOPED_TRACE(c.name);
    UINTN device = 0xAA, function = 0xBB;
    EXPECT_EQ(NvmeFeatureDxe::FindParentPciNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(c.path.data()),
                                                c.device, c.function, &device, &function),
              c.status);
    EXPECT_EQ(device, c.status == EFI_SUCCESS ? c.parentDevice : 0xAA);
    EXPECT_EQ(function, c.status == EFI_SUCCESS ? c.parentFunction : 0xBB);
  }
}

TEST(ParentPciNode, NullArgumentsAreRefused) {
  const std::vector<uint8_t> path = Slot();
  const auto *p = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  UINTN device = 0, function = 0;
  EXPECT_EQ(NvmeFeatureDxe::FindParentPciNode(nullptr, 0, 0, &device, &function), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NvmeFeatureDxe::FindParentPciNode(p, 0, 0, nullptr, &function), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NvmeFeatureDxe::FindParentPciNode(p, 0, 0, &device, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace nftest

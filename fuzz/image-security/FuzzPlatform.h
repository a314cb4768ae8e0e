// A fixed emulated platform with ImageSecurityDxe started, rebuilt every so many inputs so that
// what the driver keeps (deferred images, regions) does not grow without bound.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "emulator/components/connect-policy/ConnectPolicy.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/devices/PlatformDevices.h"
#include "emulator/components/firmware-volume/FirmwareVolumes.h"
#include "emulator/core/Emulator.h"

namespace isdfuzz {

class FuzzPlatform {
 public:
  // regionHob: the raw bytes of the firmware region HOB (empty: the default regions).
  explicit FuzzPlatform(const std::vector<uint8_t>& regionHob = {});
  ~FuzzPlatform();

  emu::Emulator& Emu() { return *emu_; }
  const std::vector<EFI_HANDLE>& Volumes() const { return volumes_; }

 private:
  std::unique_ptr<emu::Emulator> emu_;
  std::unique_ptr<emu::FirmwareVolumes> fvs_;
  std::unique_ptr<emu::PlatformDevices> devices_;
  std::unique_ptr<emu::ConnectPolicyComponent> policy_;
  std::vector<EFI_HANDLE> volumes_;
};

// Device paths from outside have no size of their own; the walk is bounded by the kit at 64 KiB,
// so a fuzz input is laid at the start of a zeroed buffer of that size plus one node header.
inline constexpr size_t kPathBufferSize = 0x10000 + 4;

}  // namespace isdfuzz

// The platform the verification fuzz targets run on: one emulator for the whole run with the
// OpenSSL signature services, a removable disk for image paths, and db/dbx/dbt holding the test
// PKI's certificates when the build made them.
#pragma once
#include <memory>
#include <vector>

#include "emulator/components/devices/PlatformDevices.h"
#include "emulator/components/signature-services/SignatureServices.h"
#include "emulator/core/Emulator.h"

namespace isvfuzz {

class VerifyPlatform {
 public:
  VerifyPlatform();
  emu::Emulator &Emu() { return *emu_; }
  const EFI_DEVICE_PATH_PROTOCOL *ImagePath() const { return path_; }
  // A real signature from the build's signed images (empty when they are not there).
  const std::vector<uint8_t> &SignedData() const { return signedData_; }
  void SetVariable(const char16_t *name, const std::vector<uint8_t> &data);
  // Drops what one input published (execution information and authority tables), so every input
  // starts from the same state and the tables do not grow over the run.
  void ForgetPublished();

 private:
  std::unique_ptr<emu::Emulator> emu_;
  std::unique_ptr<emu::PlatformDevices> devices_;
  std::unique_ptr<emu::SignatureServices> services_;
  const EFI_DEVICE_PATH_PROTOCOL *path_ = nullptr;
  std::vector<uint8_t> signedData_;
};

VerifyPlatform &Platform();

}  // namespace isvfuzz

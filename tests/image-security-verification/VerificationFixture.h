// A fresh emulated platform per test with the components the verification half meets (signature
// services on OpenSSL, the measurement recorder, PCDs, block devices), the variables it reads,
// and readers for what it publishes (image execution information, authority table).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/devices/PlatformDevices.h"
#include "emulator/components/image-measurement/ImageMeasurement.h"
#include "emulator/components/pcd/PcdDatabase.h"
#include "emulator/components/signature-services/SignatureList.h"
#include "emulator/components/signature-services/SignatureServices.h"
#include "emulator/core/Emulator.h"
#include "image-security/verification/Verification.h"

namespace isvtest {

// Files made at build time (PKI, builder images, signed images); a missing one fails the test.
std::string FixturePath(const std::string &relative);
std::vector<uint8_t> LoadFixture(const std::string &relative);
std::vector<uint8_t> Certificate(const std::string &name);  // pki/<name>.der

// Hex text of bytes, lower case.
std::string Hex(const std::vector<uint8_t> &bytes);
std::string Hex(const uint8_t *bytes, size_t size);
// Runs a command and returns its standard output.
std::string Run(const std::string &command);
// The SHA-256 Authenticode digest the outside tools compute: `pesign -h` and, for signed images,
// osslsigncode's "Calculated message digest".
std::string PesignDigest(const std::string &path);
std::string OsslsigncodeDigest(const std::string &path);

// The digest of an image computed by HashImageWithAlgorithm on its own (header checks included).
struct ComputedDigest {
  bool ok = false;
  std::vector<uint8_t> digest;
};

// One decoded entry of the image execution information table.
struct ExecutionEntry {
  uint32_t Action;
  std::u16string Name;
  std::vector<uint8_t> Path;
  std::vector<uint8_t> SignatureList;
};

// Exact-size heap copy of an image, so a read past its end is caught.
class ImageBuffer {
 public:
  explicit ImageBuffer(const std::vector<uint8_t> &bytes);
  VOID *Data() { return data_.get(); }
  UINTN Size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  UINTN size_;
};

class VerificationTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Variables.
  void SetSecureBoot(uint8_t value);
  void SetAuditMode(uint8_t value);
  void SetDatabase(const char16_t *name, const std::vector<uint8_t> &data);
  // VerificationStart as the platform's ready notification runs it.
  void Start();

  // Device paths of image files by origin (the devices are created on first use).
  std::vector<uint8_t> RemovablePath(std::u16string_view file = u"\\EFI\\BOOT\\BOOTX64.EFI");
  std::vector<uint8_t> FixedPath(std::u16string_view file = u"\\EFI\\BOOT\\BOOTX64.EFI");
  std::vector<uint8_t> OptionRomPath();
  std::vector<uint8_t> FirmwarePath();  // an embedded option ROM: origin IMAGE_ORIGIN_FIRMWARE_VOLUME
  std::vector<uint8_t> UnclassifiedPath();

  // Calls SecureBootVerificationHandler with an exact-size copy of the image; an empty path passes NULL.
  EFI_STATUS Verify(const std::vector<uint8_t> &image, const std::vector<uint8_t> &path);
  // GetPeImageInfo with ImageReadBounded over an exact-size copy.
  EFI_STATUS Inspect(const std::vector<uint8_t> &image, ImageSecurityDxe::PE_IMAGE_INFO *info);
  // HashImageWithAlgorithm after the handler's own header preparation.
  ComputedDigest Digest(const std::vector<uint8_t> &image, UINT32 algorithm);

  std::vector<ExecutionEntry> ExecutionInfo();
  std::optional<std::pair<uint32_t, uint32_t>> Authority();

  std::unique_ptr<emu::Emulator> emu_;
  std::unique_ptr<emu::PlatformDevices> devices_;
  std::unique_ptr<emu::SignatureServices> services_;
  std::unique_ptr<emu::PcdDatabase> pcd_;
  std::unique_ptr<emu::ImageMeasurementRecorder> recorder_;
  std::vector<std::unique_ptr<ImageBuffer>> buffers_;
  std::vector<EFI_DEVICE_PATH_PROTOCOL *> placed_;

 private:
  EFI_HANDLE removableDisk_ = nullptr;
  EFI_HANDLE fixedDisk_ = nullptr;
  EFI_HANDLE optionRom_ = nullptr;
  EFI_HANDLE embeddedRom_ = nullptr;
};

// Path bytes placed in the emulator's pool (stays valid for the test).
EFI_DEVICE_PATH_PROTOCOL *Place(emu::Emulator &emu, const std::vector<uint8_t> &path);

}  // namespace isvtest

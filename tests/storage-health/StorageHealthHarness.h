// A platform for StorageHealthDxe (host flavour): HII database and string protocols, message box,
// console, status code recorder, Setup and PlatformLang, and the AHCI and NVMe bus models; the
// driver is started with its package list on the image handle, as the image loader would leave it.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Guid/GlobalVariable.h"
#include "Guid/PlatformGuids.h"
#include "emulator/components/console/Console.h"
#include "emulator/components/hii/HiiDatabase.h"
#include "emulator/components/message-box/MessageBox.h"
#include "emulator/components/status-code/StatusCodeRecorder.h"
#include "emulator/components/storage/AhciBus.h"
#include "emulator/components/storage/NvmeController.h"
#include "emulator/core/Emulator.h"
#include "kit/Module.h"
#include "storage-health/StorageHealth.h"

// The driver's own copy of the kit's module set-up (the tests that call its routines directly).
KIT_DRIVER_MODULE(StorageHealthDxe)

extern const uint8_t kStorageHealthPackageList[];
extern const size_t kStorageHealthPackageListSize;

namespace shtest {

inline constexpr UINT32 kSmartFailureType = 0x80000002U;
inline constexpr UINT32 kSmartFailureValue = 0x02081002U;
inline const std::u16string kWarningBody =
    u"S.M.A.R.T Status is Bad.Please Backup and Replace the device.\r\n\r\n\rPress any key to continue to Boot...";
inline const std::u16string kWarningTitle = u"S.M.A.R.T Test Warning";

std::vector<uint8_t> PackageListBytes();  // the generated list and its zero byte

struct PlatformOptions {
  bool conIn = true;
  bool conOut = true;
  bool messageBox = true;
  bool statusCodes = true;
  bool hiiDatabase = true;
  bool hiiStrings = true;
  bool packageList = true;       // the package list on the image handle
  int smartCheckEnable = 1;      // -1: no Setup variable
  std::string platformLang = "en-US";  // empty: no PlatformLang variable
};

// Starts the host-linked driver on the live emulator; the package list (when given) is put on the
// image handle first.
// `beforeEntry` runs inside the image's call, just before the driver's entry (to arm faults).
EFI_STATUS StartStorageHealthDxe(emu::Emulator &emu, const std::vector<uint8_t> *packageList,
                                 EFI_HANDLE *image = nullptr, std::function<void()> beforeEntry = {});

// A Setup variable of the platform's size with SmartCheckEnable at its offset.
std::vector<uint8_t> SetupWith(uint8_t smartCheckEnable, size_t size = SETUP_VARIABLE_SIZE);

class StorageHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  void TearDown() override;
  // Builds the platform; Start() then runs the driver.
  void Build(const PlatformOptions &options = {});
  EFI_STATUS Start(std::function<void()> beforeEntry = {});
  void BuildAndStart(const PlatformOptions &options = {}) {
    Build(options);
    ASSERT_EQ(Start(), EFI_SUCCESS);
  }
  void SetSmartCheckEnable(uint8_t value);
  void SetPlatformLang(const std::vector<uint8_t> &bytes);
  SMART_CHECK_HOOK_PROTOCOL *Hook();
  SMART_INTERFACE_PROTOCOL *InterfaceOn(EFI_HANDLE handle);
  // Status codes reported with the S.M.A.R.T. failure code.
  size_t FailureReports() const;
  // The commands a drive received, as "FEATURE" names in order (non-data, pio-in and pio-out alike).
  static std::vector<std::string> Features(const emu::AtaDevice &device);
  void InstallTrigger();

  PlatformOptions options_;
  std::unique_ptr<emu::Emulator> emu_;
  std::unique_ptr<emu::HiiDatabaseComponent> hii_;
  std::unique_ptr<emu::MessageBoxComponent> box_;
  std::unique_ptr<emu::ConsoleComponent> console_;
  std::unique_ptr<emu::StatusCodeRecorder> status_;
  std::unique_ptr<emu::AhciBus> ahci_;
  std::unique_ptr<emu::NvmeBus> nvme_;
  std::vector<uint8_t> packageList_;
  EFI_HANDLE image_ = nullptr;
};

// Reads a field of a packed structure by value.
template <typename T>
T Val(T value) {
  return value;
}

}  // namespace shtest

/*
 * Builds the emulated platform component by component, starts the host-linked driver on it and
 * gives tests small lookups for what the driver left behind. Build has to run first, because Start
 * and the protocol lookups work through emu_, which Build creates. Start then hands over to
 * StartStorageHealthDxe, which prepares the image handle and the driver's state before calling its
 * entry. The components are constructed on the emulator, so TearDown drops them ahead of it.
 */
#include "tests/storage-health/StorageHealthHarness.h"

#include "Protocol/HiiPackageList.h"
#include "emulator/components/health-check-trigger/HealthCheckTrigger.h"
namespace shtest {

std::vector<uint8_t> PackageListBytes() {
  return {kStorageHealthPackageList, kStorageHealthPackageList + kStorageHealthPackageListSize};
}

std::vector<uint8_t> SetupWith(uint8_t smartCheckEnable, size_t size) {
  // Every byte but the enable flag is 0x5A, so a read from a wrong offset gives neither 0 nor 1.
  std::vector<uint8_t> setup(size, 0x5A);
  // A size that ends at or before the flag's offset yields a Setup without the flag instead of a
  // write past the vector.
  if (size > StorageHealthDxe::kSmartCheckEnableOffset) setup[StorageHealthDxe::kSmartCheckEnableOffset] = smartCheckEnable;
  return setup;
}

EFI_STATUS StartStorageHealthDxe(emu::Emulator &emu, const std::vector<uint8_t> *packageList, EFI_HANDLE *image,
                                 std::function<void()> beforeEntry) {
  return emu.StartHostDriverCall(
      u"StorageHealthDxe",
      [&emu, packageList, beforeEntry](EFI_HANDLE handle, EFI_SYSTEM_TABLE *st) {
        if (packageList != nullptr) {
          // InstallProtocolInterface takes the handle by address, so it gets a copy and
          // DriverEntry still receives the original.
          EFI_HANDLE h = handle;
          // The interface is the vector's own buffer, not a copy: the caller must keep the vector
          // alive and unresized while the protocol is in use.
          emu.InstallProtocolInterface(&h, &gEfiHiiPackageListProtocolGuid, EFI_NATIVE_INTERFACE,
                                       const_cast<uint8_t *>(packageList->data()));
        }
        // The driver is linked into the test program, so its globals outlive one start. They are
        // reset before beforeEntry runs, so the reset can't undo what that hook arms.
        StorageHealthDxe::ResetStorageHealthState();
        if (beforeEntry) beforeEntry();
        return StorageHealthDxe::RunDriverEntry(StorageHealthDxe::DriverEntry, handle, st);
      },
      image);
}

void StorageHealthTest::TearDown() {
  // Tests that loop over cases call this themselves and gtest calls it again at the end; resetting
  // an empty pointer does nothing.
  nvme_.reset();
  ahci_.reset();
  status_.reset();
  console_.reset();
  box_.reset();
  hii_.reset();
  emu_.reset();
}

void StorageHealthTest::Build(const PlatformOptions &options) {
  options_ = options;
  emu_ = std::make_unique<emu::Emulator>();
  hii_ = std::make_unique<emu::HiiDatabaseComponent>(*emu_);
  // The component objects exist even when their option is off, so a test can still ask box_ for
  // its empty list.
  if (options.hiiDatabase) ASSERT_EQ(hii_->Install(options.hiiStrings), EFI_SUCCESS);
  box_ = std::make_unique<emu::MessageBoxComponent>(*emu_);
  if (options.messageBox) ASSERT_EQ(box_->Install(), EFI_SUCCESS);
  console_ = std::make_unique<emu::ConsoleComponent>(*emu_);
  console_->Install(options.conIn, options.conOut);
  status_ = std::make_unique<emu::StatusCodeRecorder>(*emu_);
  if (options.statusCodes) ASSERT_EQ(status_->Install(), EFI_SUCCESS);
  if (options.smartCheckEnable >= 0) SetSmartCheckEnable(uint8_t(options.smartCheckEnable));
  if (!options.platformLang.empty())
    SetPlatformLang({options.platformLang.begin(), options.platformLang.end() + 0});
  ahci_ = std::make_unique<emu::AhciBus>(*emu_);
  nvme_ = std::make_unique<emu::NvmeBus>(*emu_);
  packageList_ = PackageListBytes();
}

void StorageHealthTest::SetSmartCheckEnable(uint8_t value) {
  emu_->PutVariable(SETUP_VARIABLE_NAME, gSetupVariableGuid,
                    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, SetupWith(value));
}

void StorageHealthTest::SetPlatformLang(const std::vector<uint8_t> &bytes) {
  std::vector<uint8_t> data = bytes;
  // Given as text: stored with its NUL, as the variable normally is.
  if (data.empty() || data.back() != 0) data.push_back(0);
  emu_->PutVariable(u"PlatformLang", gEfiGlobalVariableGuid,
                    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, data);
}

EFI_STATUS StorageHealthTest::Start(std::function<void()> beforeEntry) {
  return StartStorageHealthDxe(*emu_, options_.packageList ? &packageList_ : nullptr, &image_, beforeEntry);
}

SMART_CHECK_HOOK_PROTOCOL *StorageHealthTest::Hook() {
  VOID *hook = nullptr;
  // A missing protocol becomes a null pointer, which lets a test check for absence as well as
  // presence.
  if (EFI_ERROR(emu_->LocateProtocol(&gSmartCheckHookProtocolGuid, nullptr, &hook))) return nullptr;
  return static_cast<SMART_CHECK_HOOK_PROTOCOL *>(hook);
}

SMART_INTERFACE_PROTOCOL *StorageHealthTest::InterfaceOn(EFI_HANDLE handle) {
  VOID *instance = nullptr;
  if (EFI_ERROR(emu_->HandleProtocol(handle, &gSmartInterfaceProtocolGuid, &instance))) return nullptr;
  return static_cast<SMART_INTERFACE_PROTOCOL *>(instance);
}

size_t StorageHealthTest::FailureReports() const {
  size_t n = 0;
  // A report with the right type and value is still left out if it carries a caller id or extra
  // data.
  for (const auto &r : status_->Reports())
    if (r.Type == kSmartFailureType && r.Value == kSmartFailureValue && r.Instance == 0 && !r.CallerId &&
        r.Data.empty())
      ++n;
  return n;
}

std::vector<std::string> StorageHealthTest::Features(const emu::AtaDevice &device) {
  std::vector<std::string> out;
  for (const auto &c : device.Commands()) out.push_back(emu::SmartFeatureName(c.Features));
  return out;
}

void StorageHealthTest::InstallTrigger() { emu::InstallHealthCheckTrigger(*emu_); }

}  // namespace shtest

// The AHCI bus driver model: one AHCI_DEVICE_RECORD per ATA drive (with its name block, its
// port's received-FIS area and the driver's AHCI_COMMAND_FUNCTIONS table), a device handle with a
// SATA device path, and the calls a bus driver makes into SMART_CHECK_HOOK_PROTOCOL when it
// brings a drive up. The record's IDENTIFY copy is taken once, when the drive is added, as a bus
// driver does at enumeration; enabling S.M.A.R.T. later does not refresh it. One bus at a time.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "Protocol/SmartCheckHook.h"
#include "emulator/components/storage/AtaDevice.h"

namespace emu {

class Emulator;

struct AhciDrive {
  AHCI_DEVICE_RECORD Record{};
  STORAGE_DEVICE_NAME_BLOCK NameBlock{};
  std::u16string Name;
  AHCI_RECEIVED_FIS Fis{};
  std::unique_ptr<AtaDevice> Device;
  std::vector<uint8_t> DevicePath;
  EFI_STATUS CheckStatus = EFI_NOT_STARTED;    // CheckDeviceHealth's answer at bring-up
  EFI_STATUS InstallStatus = EFI_NOT_STARTED;  // InstallSmartInterface's answer at bring-up
};

class AhciBus {
 public:
  explicit AhciBus(Emulator &emu);
  ~AhciBus();
  AhciBus(const AhciBus &) = delete;
  AhciBus &operator=(const AhciBus &) = delete;

  // A drive on `port` with a handle carrying its device path. The record's pointers can be
  // changed afterwards (NULL name block, FIS area or command table) through Record.
  AhciDrive &AddDrive(uint8_t port, std::u16string name, AtaDriveConfig config = {});
  // As the bus driver's Start: CheckDeviceHealth, then InstallSmartInterface, through the hook
  // protocol located now. EFI_NOT_FOUND when no hook protocol is installed.
  EFI_STATUS BringUp(AhciDrive &drive);
  void BringUpAll();
  // As the bus driver's Stop: UninstallSmartInterface.
  EFI_STATUS Remove(AhciDrive &drive);
  // Remove, then the drive goes: its handle's device path is uninstalled and the record freed
  // (`drive` is gone afterwards).
  EFI_STATUS Stop(AhciDrive &drive);

  std::vector<std::unique_ptr<AhciDrive>> &Drives() { return drives_; }
  AHCI_COMMAND_FUNCTIONS *Commands() { return &commands_; }
  AhciDrive *FindByRecord(const AHCI_DEVICE_RECORD *record);

 private:
  static EFI_STATUS EFIAPI PioDataIn(AHCI_DEVICE_RECORD *Record, ATA_SMART_COMMAND_BLOCK *Block, UINT32 Reserved);
  static EFI_STATUS EFIAPI PioDataTransfer(AHCI_DEVICE_RECORD *Record, ATA_SMART_COMMAND_BLOCK *Block,
                                           UINT32 Direction);
  static EFI_STATUS EFIAPI NonDataCommand(AHCI_DEVICE_RECORD *Record, ATA_SMART_COMMAND_BLOCK *Block);
  static EFI_STATUS EFIAPI OtherSlot();
  SMART_CHECK_HOOK_PROTOCOL *Hook();

  Emulator &emu_;
  AHCI_COMMAND_FUNCTIONS commands_{};
  std::vector<std::unique_ptr<AhciDrive>> drives_;
};

}  // namespace emu

#include "emulator/components/storage/AhciBus.h"
#include "emulator/components/storage/SmartHook.h"

#include <cstring>

#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/core/Emulator.h"

namespace emu {
namespace {
AhciBus *gAhci = nullptr;
constexpr uint8_t kAhciPciDevice = 0x17;
}  // namespace

AhciBus::AhciBus(Emulator &emu) : emu_(emu) {
  // A call through a slot that is not modelled is traced and answered with EFI_UNSUPPORTED instead
  // of jumping through a null pointer.
  for (auto &slot : commands_.Reserved) slot = &AhciBus::OtherSlot;
  commands_.AtaPioDataIn = &AhciBus::PioDataIn;
  commands_.AtaPioDataTransfer = &AhciBus::PioDataTransfer;
  commands_.AtaNonDataCommand = &AhciBus::NonDataCommand;
  gAhci = this;
  RegisterGuidName(gSmartCheckHookProtocolGuid, "SMART_CHECK_HOOK_PROTOCOL");
  RegisterGuidName(gSmartInterfaceProtocolGuid, "SMART_INTERFACE_PROTOCOL");
}

AhciBus::~AhciBus() {
  // A bus constructed later owns the pointer by then and must not lose it.
  if (gAhci == this) gAhci = nullptr;
}

AhciDrive &AhciBus::AddDrive(uint8_t port, std::u16string name, AtaDriveConfig config) {
  // The drive lives on the heap because its record points into the drive itself (NameBlock, Fis)
  // and the hook is given the record's address. Growing drives_ moves only the unique_ptr, so
  // these addresses stay valid.
  auto drive = std::make_unique<AhciDrive>();
  drive->Device = std::make_unique<AtaDevice>(emu_, config);
  drive->Device->SetLabel("port " + std::to_string(port));
  drive->Name = std::move(name);
  // Taken after the move into drive->Name, so it points at the string the drive owns. Assigning
  // Name later can leave this pointer stale.
  drive->NameBlock.Name = drive->Name.data();
  AHCI_DEVICE_RECORD &r = drive->Record;
  r.PortNumber = port;
  const auto identify = drive->Device->Identify();
  std::memcpy(reinterpret_cast<uint8_t *>(&r) + __builtin_offsetof(AHCI_DEVICE_RECORD, IdentifyData), identify.data(),
              sizeof identify);
  r.NameBlock = &drive->NameBlock;
  r.ReceivedFis = &drive->Fis;
  r.Commands = &commands_;
  drive->DevicePath = DevicePathBuilder().PciRoot(0).Pci(kAhciPciDevice, 0).Sata(port).Build();
  // A null handle asks for a new one, which the record can carry only after the installation.
  EFI_HANDLE handle = nullptr;
  emu_.InstallProtocolInterface(&handle, &kDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, drive->DevicePath.data());
  r.DeviceHandle = handle;
  drives_.push_back(std::move(drive));
  return *drives_.back();
}

SMART_CHECK_HOOK_PROTOCOL *AhciBus::Hook() { return UsableSmartHook(emu_, "ahci"); }

EFI_STATUS AhciBus::BringUp(AhciDrive &drive) {
  SMART_CHECK_HOOK_PROTOCOL *hook = Hook();
  // A HookReady other than 1 counts as no hook, and the drive's two statuses keep their earlier
  // values.
  if (hook == nullptr || hook->HookReady != 1) return EFI_NOT_FOUND;
  const std::string label = "port " + std::to_string(drive.Record.PortNumber);
  drive.CheckStatus = TimedCall(emu_.Timeline(), hook, "SMART_CHECK_HOOK_PROTOCOL.CheckDeviceHealth",
                        [&] { return hook->CheckDeviceHealth(&drive.Record, SMART_DEVICE_ATA); });
  emu_.Trace().Add("ahci", label + ": CheckDeviceHealth -> " + StatusName(drive.CheckStatus));
  // Runs even when the health check failed. The caller gets the health check's status; this one is
  // kept in InstallStatus.
  drive.InstallStatus = TimedCall(emu_.Timeline(), hook, "SMART_CHECK_HOOK_PROTOCOL.InstallSmartInterface",
                        [&] { return hook->InstallSmartInterface(&drive.Record, SMART_DEVICE_ATA); });
  emu_.Trace().Add("ahci", label + ": InstallSmartInterface -> " + StatusName(drive.InstallStatus));
  return drive.CheckStatus;
}

// One drive's failure does not stop the next, and the answers are left in each drive's CheckStatus
// and InstallStatus.
void AhciBus::BringUpAll() {
  for (auto &drive : drives_) BringUp(*drive);
}

// Only the hook is told: the drive stays in drives_ with its handle, and HookReady is not
// consulted here.
EFI_STATUS AhciBus::Remove(AhciDrive &drive) {
  SMART_CHECK_HOOK_PROTOCOL *hook = Hook();
  if (hook == nullptr) return EFI_NOT_FOUND;
  const EFI_STATUS status = TimedCall(emu_.Timeline(), hook, "SMART_CHECK_HOOK_PROTOCOL.UninstallSmartInterface",
                        [&] { return hook->UninstallSmartInterface(&drive.Record, SMART_DEVICE_ATA); });
  emu_.Trace().Add("ahci", "port " + std::to_string(drive.Record.PortNumber) + ": UninstallSmartInterface -> " +
                               StatusName(status));
  return status;
}

EFI_STATUS AhciBus::Stop(AhciDrive &drive) {
  const EFI_STATUS status = Remove(drive);
  emu_.UninstallProtocolInterface(drive.Record.DeviceHandle, &kDevicePathProtocolGuid, drive.DevicePath.data());
  std::erase_if(drives_, [&](const std::unique_ptr<AhciDrive> &d) { return d.get() == &drive; });
  return status;
}

// Matches by address, so a copy of a record is not recognized and the command handlers reject it
// with EFI_INVALID_PARAMETER.
AhciDrive *AhciBus::FindByRecord(const AHCI_DEVICE_RECORD *record) {
  for (auto &drive : drives_)
    if (&drive->Record == record) return drive.get();
  return nullptr;
}

EFI_STATUS EFIAPI AhciBus::PioDataIn(AHCI_DEVICE_RECORD *Record, ATA_SMART_COMMAND_BLOCK *Block, UINT32 Reserved) {
  AhciDrive *drive = gAhci ? gAhci->FindByRecord(Record) : nullptr;
  if (drive == nullptr || Block == nullptr || Reserved != 0) return EFI_INVALID_PARAMETER;
  return drive->Device->PioIn(*Block, 20);
}

EFI_STATUS EFIAPI AhciBus::PioDataTransfer(AHCI_DEVICE_RECORD *Record, ATA_SMART_COMMAND_BLOCK *Block,
                                           UINT32 Direction) {
  AhciDrive *drive = gAhci ? gAhci->FindByRecord(Record) : nullptr;
  if (drive == nullptr || Block == nullptr) return EFI_INVALID_PARAMETER;
  // Both directions are logged under slot 21, which tells a read made here from one made through
  // PioDataIn, logged under slot 20.
  if (Direction == ATA_TRANSFER_READ) return drive->Device->PioIn(*Block, 21);
  if (Direction == ATA_TRANSFER_WRITE) return drive->Device->PioOut(*Block, 21);
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI AhciBus::NonDataCommand(AHCI_DEVICE_RECORD *Record, ATA_SMART_COMMAND_BLOCK *Block) {
  AhciDrive *drive = gAhci ? gAhci->FindByRecord(Record) : nullptr;
  if (drive == nullptr || Block == nullptr) return EFI_INVALID_PARAMETER;
  // The answer goes to the port's own received-FIS area, whatever the record points to now.
  return drive->Device->NonData(*Block, &drive->Fis);
}

EFI_STATUS EFIAPI AhciBus::OtherSlot() {
  if (gAhci) gAhci->emu_.Trace().Add("ahci", "unexpected command slot called");
  return EFI_UNSUPPORTED;
}

}  // namespace emu

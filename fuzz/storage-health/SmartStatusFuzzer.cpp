// ReadSmartStatus over arbitrary device answers: the received-FIS area an ATA drive leaves after
// RETURN STATUS, the NVMe health log a controller returns, and the S.M.A.R.T. data READ DATA
// returns to the per-device interface (self-test progress and polling times). Input: 256 FIS
// bytes, 512 log bytes, 512 data bytes (missing bytes are zero).
#include <cstring>
#include <vector>

#include "fuzz/storage-health/StorageFuzzPlatform.h"
#include "storage-health/StorageHealth.h"

namespace {

std::vector<uint8_t> gFis, gLog, gData;

EFI_STATUS EFIAPI NonData(AHCI_DEVICE_RECORD *, ATA_SMART_COMMAND_BLOCK *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI DataIn(AHCI_DEVICE_RECORD *, ATA_SMART_COMMAND_BLOCK *Block, UINT32) {
  std::memcpy(Block->DataBuffer, gData.data(), std::min<size_t>(Block->ByteCount, gData.size()));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *, UINT32,
                           EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT) {
  std::memcpy(Packet->TransferBuffer, gLog.data(), std::min<size_t>(Packet->TransferLength, gLog.size()));
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 2048) return 0;
  storagefuzz::GetPlatform();
  std::vector<uint8_t> bytes(data, data + size);
  bytes.resize(256 + 512 + 512, 0);
  gFis.assign(bytes.begin(), bytes.begin() + 256);
  gLog.assign(bytes.begin() + 256, bytes.begin() + 768);
  gData.assign(bytes.begin() + 768, bytes.end());

  AHCI_RECEIVED_FIS fis;
  std::memcpy(&fis, gFis.data(), sizeof fis);
  AHCI_COMMAND_FUNCTIONS commands{};
  commands.AtaNonDataCommand = NonData;
  commands.AtaPioDataIn = DataIn;
  AHCI_DEVICE_RECORD record{};
  record.ReceivedFis = &fis;
  record.Commands = &commands;
  BOOLEAN failing = 0x55;
  if (EFI_ERROR(StorageHealthDxe::ReadSmartStatus(&record, SMART_DEVICE_ATA, &failing)) || failing > 1)
    __builtin_trap();

  EFI_NVM_EXPRESS_PASS_THRU_MODE mode{0, 8, 0x00010300};
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL passThru{&mode, PassThru, nullptr, nullptr, nullptr};
  failing = 0x55;
  if (EFI_ERROR(StorageHealthDxe::ReadSmartStatus(&passThru, SMART_DEVICE_NVME, &failing)) || failing > 1)
    __builtin_trap();
  if (failing != ((gLog[0] & 0x1F) != 0)) __builtin_trap();

  // The interface reads READ DATA at installation (polling times) and for the self-test progress.
  storagefuzz::Platform &p = storagefuzz::GetPlatform();
  static UINT8 marker = 0;
  EFI_HANDLE handle = nullptr;
  p.Emu->InstallProtocolInterface(&handle, &gNvmeScanExcludedProtocolGuid, EFI_NATIVE_INTERFACE, &marker);
  record.DeviceHandle = handle;
  record.IdentifyData[ATA_IDENTIFY_COMMAND_SET_SUPPORTED] = ATA_IDENTIFY_SMART_SUPPORTED_BIT;
  record.IdentifyData[ATA_IDENTIFY_COMMAND_SET_EXTENSION] = ATA_IDENTIFY_SMART_SELF_TEST_BIT;
  commands.AtaPioDataTransfer = nullptr;
  if (EFI_ERROR(StorageHealthDxe::InstallSmartInterface(&record, SMART_DEVICE_ATA))) __builtin_trap();
  SMART_INTERFACE_PROTOCOL *si = record.SmartInterface;
  UINT8 percent = 0;
  const EFI_STATUS progress = si->GetSelfTestProgress(si, &percent);
  if (EFI_ERROR(progress) ? percent != 0xFF : (percent > 100 || percent % 10 != 0)) __builtin_trap();
  UINT16 minutes = 0;
  si->StartSelfTest(si, TRUE, &minutes);
  if (EFI_ERROR(StorageHealthDxe::UninstallSmartInterface(&record, SMART_DEVICE_ATA))) __builtin_trap();
  p.Emu->UninstallProtocolInterface(handle, &gNvmeScanExcludedProtocolGuid, &marker);
  return 0;
}

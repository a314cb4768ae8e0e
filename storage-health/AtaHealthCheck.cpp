// The boot-time check a bus driver runs for each device it brings up: S.M.A.R.T. and attribute
// autosave switched on for ATA drives, then the drive's status (or the NVMe health log), and for a
// failing drive a status code and the warning, at once or when the health-check trigger arrives.
#include "IndustryStandard/Nvme.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "kit/StatusCode.h"
#include "storage-health/StorageHealth.h"

namespace StorageHealthDxe {

namespace {

BOOLEAN IdentifyBit(const AHCI_DEVICE_RECORD *Record, UINTN Word, UINT16 Bit) {
  const UINT16 Value = Record->IdentifyData[Word];
  return (Value & Bit) != 0;
}

// Enables the feature set when it is off, then attribute autosave. An error ends the check.
EFI_STATUS EnableSmart(AHCI_DEVICE_RECORD *Record) {
  if (!IdentifyBit(Record, ATA_IDENTIFY_COMMAND_SET_SUPPORTED, ATA_IDENTIFY_SMART_SUPPORTED_BIT)) {
    return EFI_SUCCESS;
  }
  if (!IdentifyBit(Record, ATA_IDENTIFY_COMMAND_SET_ENABLED, ATA_IDENTIFY_SMART_ENABLED_BIT)) {
    const ATA_SMART_COMMAND_BLOCK Enable = SmartCommandBlock(ATA_SMART_ENABLE_OPERATIONS);
    const EFI_STATUS Status = ExecuteNonDataCommand(Record, &Enable);
    // An error is the drive's answer; a warning means it did not quite take, so no autosave.
    if (Status != EFI_SUCCESS) {
      return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
    }
  }
  ATA_SMART_COMMAND_BLOCK Autosave = SmartCommandBlock(ATA_SMART_ATTRIBUTE_AUTOSAVE);
  Autosave.SectorCount = ATA_SMART_AUTOSAVE_ENABLE;
  const EFI_STATUS Status = ExecuteNonDataCommand(Record, &Autosave);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

EFI_STATUS DeferWarning(INT32 Kind, VOID *Device) {
  VOID *Block = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, sizeof(DEFERRED_WARNING_CONTEXT), &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Context = static_cast<DEFERRED_WARNING_CONTEXT *>(Block);
  ZeroMem(Context, sizeof *Context);
  Context->Kind = static_cast<UINT32>(Kind);
  Context->Device = Device;
  EFI_EVENT Event = nullptr;
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SmartCheckDeferred, Context, &Event);
  if (EFI_ERROR(Status)) {
    FreePool(Context);
    return Status;
  }
  VOID *Registration = nullptr;
  Status = gBS->RegisterProtocolNotify(&gHealthCheckTriggerProtocolGuid, Event, &Registration);
  if (EFI_ERROR(Status)) {
    // Nothing would ever signal the event: release it with its context.
    gBS->CloseEvent(Event);
    FreePool(Context);
    return Status;
  }
  return EFI_SUCCESS;
}

}  // namespace

ATA_SMART_COMMAND_BLOCK SmartCommandBlock(UINT8 Feature) {
  ATA_SMART_COMMAND_BLOCK Block;
  ZeroMem(&Block, sizeof Block);
  Block.Features = Feature;
  Block.CylinderLow = ATA_SMART_LBA_MID;
  Block.CylinderHigh = ATA_SMART_LBA_HIGH;
  Block.Command = ATA_CMD_SMART;
  return Block;
}

EFI_STATUS ExecuteNonDataCommand(AHCI_DEVICE_RECORD *Record, const ATA_SMART_COMMAND_BLOCK *Block) {
  if (Record == nullptr || Record->Commands == nullptr || Record->Commands->AtaNonDataCommand == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ATA_SMART_COMMAND_BLOCK Copy = *Block;
  return Record->Commands->AtaNonDataCommand(Record, &Copy);
}

EFI_STATUS AtaPioDataIn(AHCI_DEVICE_RECORD *Record, const ATA_SMART_COMMAND_BLOCK *Block) {
  if (Record == nullptr || Record->Commands == nullptr || Record->Commands->AtaPioDataIn == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ATA_SMART_COMMAND_BLOCK Copy = *Block;
  return Record->Commands->AtaPioDataIn(Record, &Copy, 0);
}

EFI_STATUS AtaPioDataTransfer(AHCI_DEVICE_RECORD *Record, const ATA_SMART_COMMAND_BLOCK *Block, UINT32 Direction) {
  if (Record == nullptr || Record->Commands == nullptr || Record->Commands->AtaPioDataTransfer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ATA_SMART_COMMAND_BLOCK Copy = *Block;
  return Record->Commands->AtaPioDataTransfer(Record, &Copy, Direction);
}

VOID ReportSmartFailure() {
  (VOID) ReportStatusCodeWithData(kSmartFailureStatusType, kSmartFailureStatusValue, 0, nullptr, nullptr);
}

EFI_STATUS EFIAPI CheckDeviceHealth(VOID *Device, INT32 Kind) {
  if ((Kind == SMART_DEVICE_ATA || Kind == SMART_DEVICE_NVME) && Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  AHCI_DEVICE_RECORD *Record = nullptr;
  if (Kind == SMART_DEVICE_ATA) {
    Record = static_cast<AHCI_DEVICE_RECORD *>(Device);
  } else if (Kind == SMART_DEVICE_NVME) {
    Device = static_cast<NVME_DEVICE_RECORD *>(Device)->PassThru;
  }
  if (Kind > SMART_DEVICE_NVME) {
    return EFI_SUCCESS;
  }
  if (Record != nullptr) {
    if (Record->SkipSmart != 0) {
      return EFI_SUCCESS;
    }
    const EFI_STATUS Status = EnableSmart(Record);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (ReadSmartCheckEnable() == 0) {
    return EFI_SUCCESS;
  }
  BOOLEAN Failing = FALSE;
  const EFI_STATUS Status = ReadSmartStatus(Device, Kind, &Failing);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!Failing) {
    return EFI_SUCCESS;
  }
  ReportSmartFailure();
  if (gST->ConIn != nullptr) {
    ShowSmartWarning(Kind, Device);
    return EFI_SUCCESS;
  }
  return DeferWarning(Kind, Device);
}

EFI_STATUS ReadSmartStatus(VOID *Device, INT32 Kind, BOOLEAN *Failing) {
  if (Kind > SMART_DEVICE_ATA) {
    if (Device == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    alignas(8) UINT8 Log[NVME_SMART_HEALTH_INFO_LOG_SIZE];
    ZeroMem(Log, sizeof Log);
    if (EFI_ERROR(NvmeGetLogPage(static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(Device),
                                 NVME_LOG_SMART_HEALTH_INFO, Log, sizeof Log / 4))) {
      return EFI_DEVICE_ERROR;
    }
    *Failing = (Log[0] & kNvmeFailingWarningMask) != 0;
    return EFI_SUCCESS;
  }
  if (Kind != SMART_DEVICE_ATA) {
    return EFI_UNSUPPORTED;
  }
  auto *Record = static_cast<AHCI_DEVICE_RECORD *>(Device);
  // Without a received-FIS area the answer could not be read: refuse before sending anything.
  if (Record == nullptr || Record->ReceivedFis == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const ATA_SMART_COMMAND_BLOCK ReturnStatus = SmartCommandBlock(ATA_SMART_RETURN_STATUS);
  const EFI_STATUS Status = ExecuteNonDataCommand(Record, &ReturnStatus);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const SATA_FIS_REGISTER_D2H &Fis = Record->ReceivedFis->RegisterFis;
  const UINT16 Signature = static_cast<UINT16>((Fis.LbaHigh << 8) | Fis.LbaMid);
  // Only the threshold-not-exceeded signature is healthy; no register FIS counts as healthy too.
  *Failing = Fis.FisType == SATA_FIS_TYPE_REGISTER_D2H && Signature != ATA_SMART_STATUS_HEALTHY;
  return EFI_SUCCESS;
}

VOID EFIAPI SmartCheckDeferred(EFI_EVENT Event, VOID *Context) {
  auto *Deferred = static_cast<DEFERRED_WARNING_CONTEXT *>(Context);
  ShowSmartWarning(static_cast<INT32>(Deferred->Kind), Deferred->Device);
  FreePool(Deferred);
  gBS->CloseEvent(Event);
}

}  // namespace StorageHealthDxe

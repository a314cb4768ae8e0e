// The boot-time check a bus driver runs for each device it brings up: S.M.A.R.T. and attribute
// autosave switched on for ATA drives, then the drive's status (or the NVMe health log), and for a
// failing drive a status code and the warning, at once or when the health-check trigger arrives.
#include "IndustryStandard/Nvme.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "kit/StatusCode.h"
#include "kit/String.h"
#include "storage-health/StorageHealth.h"

namespace StorageHealthDxe {

SMART_ENABLE_STATE *mSmartEnableStates = nullptr;
UINTN mSmartEnableStateCount = 0;
UINTN mSmartEnableStateCapacity = 0;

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
    // The per-device interface must see the feature set on from now on.
    RememberSmartEnabled(Record, TRUE);
  }
  ATA_SMART_COMMAND_BLOCK Autosave = SmartCommandBlock(ATA_SMART_ATTRIBUTE_AUTOSAVE);
  Autosave.SectorCount = ATA_SMART_AUTOSAVE_ENABLE;
  const EFI_STATUS Status = ExecuteNonDataCommand(Record, &Autosave);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

CHAR16 *DeferredName(DEFERRED_WARNING_CONTEXT *Context) { return reinterpret_cast<CHAR16 *>(Context + 1); }

// The warning keeps copies of what it shows, never the bus driver's record.
EFI_STATUS DeferWarning(INT32 Kind, VOID *Device) {
  const CHAR16 *Name = SmartDeviceName(Kind, Device);
  if (Name == nullptr) {
    Name = u"";
  }
  const UINTN NameSize = StrSize(Name);
  VOID *Block = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, sizeof(DEFERRED_WARNING_CONTEXT) + NameSize, &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Context = static_cast<DEFERRED_WARNING_CONTEXT *>(Block);
  ZeroMem(Context, sizeof *Context);
  Context->Kind = static_cast<UINT32>(Kind);
  Context->PortNumber = SmartDevicePort(Kind, Device);
  CopyMem(DeferredName(Context), Name, NameSize);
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

SMART_ENABLE_STATE *FindSmartEnableState(const AHCI_DEVICE_RECORD *Record) {
  for (UINTN i = 0; i < mSmartEnableStateCount; ++i) {
    SMART_ENABLE_STATE &State = mSmartEnableStates[i];
    if (State.Record == Record && State.DeviceHandle == Record->DeviceHandle) {
      return &State;
    }
  }
  return nullptr;
}

// Room for one more entry: the array grows by a few entries (allocate larger, copy, free the old).
BOOLEAN GrowSmartEnableStates() {
  if (mSmartEnableStateCount < mSmartEnableStateCapacity) {
    return TRUE;
  }
  const UINTN Capacity = mSmartEnableStateCapacity + kSmartEnableStateGrowth;
  auto *States = static_cast<SMART_ENABLE_STATE *>(AllocateZeroPool(Capacity * sizeof(SMART_ENABLE_STATE)));
  if (States == nullptr) {
    return FALSE;
  }
  if (mSmartEnableStates != nullptr) {
    CopyMem(States, mSmartEnableStates, mSmartEnableStateCount * sizeof(SMART_ENABLE_STATE));
    FreePool(mSmartEnableStates);
  }
  mSmartEnableStates = States;
  mSmartEnableStateCapacity = Capacity;
  return TRUE;
}

}  // namespace

BOOLEAN SmartEnabledNow(const AHCI_DEVICE_RECORD *Record) {
  const SMART_ENABLE_STATE *State = FindSmartEnableState(Record);
  if (State != nullptr) {
    return State->Enabled;
  }
  return IdentifyBit(Record, ATA_IDENTIFY_COMMAND_SET_ENABLED, ATA_IDENTIFY_SMART_ENABLED_BIT);
}

VOID RememberSmartEnabled(AHCI_DEVICE_RECORD *Record, BOOLEAN Enabled) {
  // A drive that stands as its IDENTIFY copy says needs no entry.
  if (Enabled == IdentifyBit(Record, ATA_IDENTIFY_COMMAND_SET_ENABLED, ATA_IDENTIFY_SMART_ENABLED_BIT)) {
    ForgetSmartEnabled(Record);
    return;
  }
  SMART_ENABLE_STATE *State = FindSmartEnableState(Record);
  if (State == nullptr) {
    if (!GrowSmartEnableStates()) {
      return;
    }
    State = &mSmartEnableStates[mSmartEnableStateCount++];
    State->Record = Record;
    State->DeviceHandle = Record->DeviceHandle;
  }
  State->Enabled = Enabled;
}

VOID ForgetSmartEnabled(const AHCI_DEVICE_RECORD *Record) {
  SMART_ENABLE_STATE *State = FindSmartEnableState(Record);
  if (State == nullptr) {
    return;
  }
  *State = mSmartEnableStates[--mSmartEnableStateCount];
  // The last entry gone, so is the array: nothing stays allocated for drives that are gone.
  if (mSmartEnableStateCount == 0) {
    FreePool(mSmartEnableStates);
    mSmartEnableStates = nullptr;
    mSmartEnableStateCapacity = 0;
  }
}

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
    UINT8 Log[NVME_SMART_HEALTH_INFO_LOG_SIZE];
    ZeroMem(Log, sizeof Log);
    if (EFI_ERROR(ReadNvmeHealthLog(static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(Device), Log))) {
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

EFI_STATUS ReadNvmeHealthLog(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, VOID *Out) {
  VOID *Allocation = nullptr;
  UINT8 *Log = AllocateNvmeTransferBuffer(This, NVME_SMART_HEALTH_INFO_LOG_SIZE, &Allocation);
  if (Log == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_STATUS Status =
      NvmeGetLogPage(This, NVME_LOG_SMART_HEALTH_INFO, Log, NVME_SMART_HEALTH_INFO_LOG_SIZE / 4);
  if (!EFI_ERROR(Status)) {
    CopyMem(Out, Log, NVME_SMART_HEALTH_INFO_LOG_SIZE);
  }
  FreePool(Allocation);
  return Status;
}

VOID EFIAPI SmartCheckDeferred(EFI_EVENT Event, VOID *Context) {
  auto *Deferred = static_cast<DEFERRED_WARNING_CONTEXT *>(Context);
  ShowDeviceWarning(static_cast<INT32>(Deferred->Kind), Deferred->PortNumber, DeferredName(Deferred));
  FreePool(Deferred);
  gBS->CloseEvent(Event);
}

}  // namespace StorageHealthDxe

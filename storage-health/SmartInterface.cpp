// SMART_INTERFACE_PROTOCOL: one instance per drive on the drive's handle, installed and removed
// by the bus drivers through the hook; ATA drives get S.M.A.R.T. commands through the AHCI
// driver's command functions, NVMe controllers only the status and the health log.
#include "IndustryStandard/Nvme.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "storage-health/StorageHealth.h"

namespace StorageHealthDxe {

namespace {

// The low four bits of the status byte can hold up to 15, but only 0 to 10 make sense as tenths.
// Without this limit a value of 12 would give (10 - 12) * 10 = -20, which a UINT8 stores as 236.
inline constexpr UINT8 kSelfTestDoneOrRunningMax = 10;  // remaining work is counted in tenths

// Declared ahead because FillInstance takes the addresses of these functions before their bodies
// appear, and StartSelfTest calls SendSmartCommand, which is defined after it.
EFI_STATUS EFIAPI StartSelfTest(SMART_INTERFACE_PROTOCOL *This, BOOLEAN Extended, UINT16 *PollingMinutes);
EFI_STATUS EFIAPI GetSelfTestProgress(SMART_INTERFACE_PROTOCOL *This, UINT8 *Percent);
EFI_STATUS EFIAPI GetSmartStatus(SMART_INTERFACE_PROTOCOL *This, BOOLEAN *Failing);
EFI_STATUS EFIAPI SendSmartCommand(SMART_INTERFACE_PROTOCOL *This, UINT8 Feature, UINT8 Value, UINT8 Subroutine);
EFI_STATUS EFIAPI ReadSmartLog(SMART_INTERFACE_PROTOCOL *This, UINT8 Feature, VOID *Buffer, UINT8 LogAddress,
                               UINT8 Count);
EFI_STATUS EFIAPI WriteSmartLog(SMART_INTERFACE_PROTOCOL *This, UINT8 Feature, VOID *Buffer, UINT8 LogAddress,
                                UINT8 Count);
EFI_STATUS EFIAPI AbortSelfTest(SMART_INTERFACE_PROTOCOL *This);
EFI_STATUS EFIAPI ReadSmartData(SMART_INTERFACE_PROTOCOL *This, VOID **Buffer);

// The cast is unchecked. This->Device is an AHCI record only in an ATA instance, so the methods
// rule out NVMe with IsNvme before they use the result.
AHCI_DEVICE_RECORD *AtaRecord(SMART_INTERFACE_PROTOCOL *This) { return static_cast<AHCI_DEVICE_RECORD *>(This->Device); }
// In an NVMe instance This->Device is the pass-through protocol that InstallSmartInterface took
// from the bus driver's record, not the record itself.
EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThruOf(SMART_INTERFACE_PROTOCOL *This) {
  return static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(This->Device);
}
BOOLEAN IsNvme(const SMART_INTERFACE_PROTOCOL *This) { return This->Kind == SMART_DEVICE_NVME; }

// Buffer must have room for ATA_SMART_DATA_SIZE bytes. The helper works on the record rather than
// the protocol, so InstallSmartInterface can read the drive before an instance exists.
EFI_STATUS ReadDataInto(AHCI_DEVICE_RECORD *Record, VOID *Buffer) {
  ATA_SMART_COMMAND_BLOCK Block = SmartCommandBlock(ATA_SMART_READ_DATA);
  Block.DataBuffer = Buffer;
  Block.ByteCount = ATA_SMART_DATA_SIZE;
  return AtaPioDataIn(Record, &Block);
}

// Both bits are required: S.M.A.R.T. support and the self-test extension. InstallSmartInterface
// reads the polling times only when this holds.
BOOLEAN SupportsSelfTest(const AHCI_DEVICE_RECORD *Record) {
  const UINT16 Supported = Record->IdentifyData[ATA_IDENTIFY_COMMAND_SET_SUPPORTED];
  const UINT16 Extension = Record->IdentifyData[ATA_IDENTIFY_COMMAND_SET_EXTENSION];
  return (Supported & ATA_IDENTIFY_SMART_SUPPORTED_BIT) != 0 && (Extension & ATA_IDENTIFY_SMART_SELF_TEST_BIT) != 0;
}

// Gives the handle that carries the protocol. A null device and an unknown Kind both yield
// nullptr, which InstallSmartInterface reports as EFI_NOT_FOUND and UninstallSmartInterface takes
// as nothing to do.
EFI_HANDLE DeviceHandle(VOID *Device, INT32 Kind) {
  if (Device == nullptr) {
    return nullptr;
  }
  if (Kind == SMART_DEVICE_ATA) {
    return static_cast<AHCI_DEVICE_RECORD *>(Device)->DeviceHandle;
  }
  if (Kind == SMART_DEVICE_NVME) {
    return static_cast<NVME_DEVICE_RECORD *>(Device)->ControllerHandle;
  }
  return nullptr;
}

// SmartData may be null; both polling times then stay zero from the clearing. Kind and Device are
// also left zero here, so the caller must set them before the instance is installed.
VOID FillInstance(SMART_INTERFACE_PROTOCOL *Instance, const UINT8 *SmartData) {
  ZeroMem(Instance, sizeof *Instance);
  Instance->Revision = SMART_INTERFACE_REVISION;
  Instance->Signature = SMART_INTERFACE_SIGNATURE;
  Instance->StartSelfTest = StartSelfTest;
  Instance->GetSelfTestProgress = GetSelfTestProgress;
  Instance->GetSmartStatus = GetSmartStatus;
  Instance->SendSmartCommand = SendSmartCommand;
  Instance->ReadSmartLog = ReadSmartLog;
  Instance->WriteSmartLog = WriteSmartLog;
  Instance->AbortSelfTest = AbortSelfTest;
  Instance->ReadSmartData = ReadSmartData;
  if (SmartData != nullptr) {
    Instance->ShortPollingMinutes = SmartData[ATA_SMART_DATA_SHORT_POLLING];
    // One byte cannot hold more than 255 minutes, so a marker value in it sends the reader to a
    // separate word, stored low byte first. Word bytes 0x2C and 0x01 give 0x012C, which is 300
    // minutes; any other byte value is the time itself.
    const UINT8 Extended = SmartData[ATA_SMART_DATA_EXTENDED_POLLING];
    Instance->ExtendedPollingMinutes =
        Extended == ATA_SMART_EXTENDED_POLLING_IN_WORD
            ? static_cast<UINT16>(SmartData[ATA_SMART_DATA_EXTENDED_POLLING_WORD + 1] << 8 |
                                  SmartData[ATA_SMART_DATA_EXTENDED_POLLING_WORD])
            : Extended;
  }
}

EFI_STATUS EFIAPI StartSelfTest(SMART_INTERFACE_PROTOCOL *This, BOOLEAN Extended, UINT16 *PollingMinutes) {
  if (IsNvme(This)) {
    return EFI_UNSUPPORTED;
  }
  if (PollingMinutes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // SendSmartCommand supplies the remaining checks: a null device, or a drive with S.M.A.R.T. off,
  // comes back as its error. The test kind travels as the subroutine. The minutes come from the
  // instance, as read at installation, and are stored whatever the status is.
  const EFI_STATUS Status = SendSmartCommand(This, ATA_SMART_EXECUTE_OFFLINE_IMMEDIATE, 0,
                                             Extended ? ATA_SMART_EXTENDED_SELF_TEST : ATA_SMART_SHORT_SELF_TEST);
  *PollingMinutes = Extended ? This->ExtendedPollingMinutes : This->ShortPollingMinutes;
  return Status;
}

EFI_STATUS EFIAPI GetSelfTestProgress(SMART_INTERFACE_PROTOCOL *This, UINT8 *Percent) {
  if (IsNvme(This)) {
    return EFI_UNSUPPORTED;
  }
  if (Percent == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The whole data structure has to be read to get at one status byte, so a temporary pool buffer
  // is used and freed on the single exit below.
  auto *Data = static_cast<UINT8 *>(AllocatePool(ATA_SMART_DATA_SIZE));
  if (Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Failure is assumed first. A failed read, a state other than done or running, and a remainder
  // above ten all leave EFI_DEVICE_ERROR and 0xFF, which cannot be mistaken for a percentage.
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  *Percent = 0xFF;
  if (!EFI_ERROR(ReadDataInto(AtaRecord(This), Data))) {
    // The high four bits hold the state and the low four the tenths still to do. A low part of 3
    // gives (10 - 3) * 10 = 70 percent, and 0 gives 100.
    const UINT8 SelfTest = Data[ATA_SMART_DATA_SELF_TEST_STATUS];
    const UINT8 State = SelfTest >> 4;
    const UINT8 Remaining = SelfTest & 0x0F;
    // Remaining work above ten tenths has no percentage: treat it as a bad answer.
    if ((State == ATA_SELF_TEST_DONE || State == ATA_SELF_TEST_RUNNING) && Remaining <= kSelfTestDoneOrRunningMax) {
      *Percent = static_cast<UINT8>((kSelfTestDoneOrRunningMax - Remaining) * 10);
      Status = EFI_SUCCESS;
    }
  }
  FreePool(Data);
  return Status;
}

EFI_STATUS EFIAPI GetSmartStatus(SMART_INTERFACE_PROTOCOL *This, BOOLEAN *Failing) {
  if (Failing == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // There is no NVMe refusal here because ReadSmartStatus is told the Kind. For NVMe the Device it
  // receives is the pass-through protocol.
  return ReadSmartStatus(This->Device, static_cast<INT32>(This->Kind), Failing);
}

EFI_STATUS EFIAPI SendSmartCommand(SMART_INTERFACE_PROTOCOL *This, UINT8 Feature, UINT8 Value, UINT8 Subroutine) {
  if (IsNvme(This)) {
    return EFI_UNSUPPORTED;
  }
  AHCI_DEVICE_RECORD *Record = AtaRecord(This);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // As the drive now stands, not as the IDENTIFY copy taken at bring-up says: enabling an enabled
  // feature set, or anything else while it is off, is refused.
  const BOOLEAN Enabled = SmartEnabledNow(Record);
  if (Enabled == (Feature == ATA_SMART_ENABLE_OPERATIONS)) {
    return EFI_UNSUPPORTED;
  }
  ATA_SMART_COMMAND_BLOCK Block = SmartCommandBlock(Feature);
  if (Feature == ATA_SMART_ATTRIBUTE_AUTOSAVE) {
    Block.SectorCount = Value;
  }
  if (Feature == ATA_SMART_EXECUTE_OFFLINE_IMMEDIATE) {
    Block.SectorNumber = Subroutine;
  }
  const EFI_STATUS Status = ExecuteNonDataCommand(Record, &Block);
  if (Status == EFI_SUCCESS && (Feature == ATA_SMART_ENABLE_OPERATIONS || Feature == ATA_SMART_DISABLE_OPERATIONS)) {
    RememberSmartEnabled(Record, Feature == ATA_SMART_ENABLE_OPERATIONS);
  }
  return Status;
}

// Count has two units: for NVMe it is passed on as a number of dwords, for ATA it is a number of
// log sectors. The buffer must be sized to match.
EFI_STATUS EFIAPI ReadSmartLog(SMART_INTERFACE_PROTOCOL *This, UINT8 Feature, VOID *Buffer, UINT8 LogAddress,
                               UINT8 Count) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (IsNvme(This)) {
    if (Feature != NVME_LOG_SMART_HEALTH_INFO) {
      return EFI_UNSUPPORTED;
    }
    return NvmeGetLogPage(PassThruOf(This), LogAddress, Buffer, Count);
  }
  ATA_SMART_COMMAND_BLOCK Block = SmartCommandBlock(Feature);
  Block.DataBuffer = Buffer;
  if (Feature == ATA_SMART_READ_LOG) {
    // A zero Count is read as one sector, so the buffer needs room for at least one. The register
    // and the byte count both use the adjusted number and so agree.
    const UINT8 Sectors = Count != 0 ? Count : 1;
    Block.SectorCount = Sectors;
    Block.ByteCount = ATA_SMART_LOG_SECTOR_SIZE * Sectors;
    Block.SectorNumber = LogAddress;
  } else {
    // Features other than the log read transfer one sector, and Count and LogAddress have no
    // effect on them.
    Block.ByteCount = ATA_SMART_LOG_SECTOR_SIZE;
  }
  return AtaPioDataTransfer(AtaRecord(This), &Block, ATA_TRANSFER_READ);
}

EFI_STATUS EFIAPI WriteSmartLog(SMART_INTERFACE_PROTOCOL *This, UINT8 Feature, VOID *Buffer, UINT8 LogAddress,
                                UINT8 Count) {
  if (IsNvme(This)) {
    return EFI_UNSUPPORTED;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ATA_SMART_COMMAND_BLOCK Block = SmartCommandBlock(Feature);
  Block.DataBuffer = Buffer;
  // Buffer must supply Count whole sectors. The byte count and the sector register are both
  // derived from Count and have to change together.
  Block.ByteCount = ATA_SMART_LOG_SECTOR_SIZE * Count;
  Block.SectorCount = Count;
  Block.SectorNumber = LogAddress;
  return AtaPioDataTransfer(AtaRecord(This), &Block, ATA_TRANSFER_WRITE);
}

EFI_STATUS EFIAPI AbortSelfTest(SMART_INTERFACE_PROTOCOL *This) {
  if (IsNvme(This)) {
    return EFI_UNSUPPORTED;
  }
  // The abort is a subroutine of the same command that starts a test. It is sent directly, so the
  // enabled check in SendSmartCommand does not apply to it.
  ATA_SMART_COMMAND_BLOCK Block = SmartCommandBlock(ATA_SMART_EXECUTE_OFFLINE_IMMEDIATE);
  Block.SectorNumber = ATA_SMART_ABORT_SELF_TEST;
  return ExecuteNonDataCommand(AtaRecord(This), &Block);
}

EFI_STATUS EFIAPI ReadSmartData(SMART_INTERFACE_PROTOCOL *This, VOID **Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = AllocatePool(ATA_SMART_DATA_SIZE);
  if (*Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (IsNvme(This)) {
    // The caller's block is pool, which need not meet the controller's alignment.
    return ReadNvmeHealthLog(PassThruOf(This), *Buffer);
  }
  return ReadDataInto(AtaRecord(This), *Buffer);
}

}  // namespace

// Handles ATA and NVMe alike. Any other Kind has already failed at the handle lookup, so the later
// two-way choices on Kind may take "not ATA" to mean NVMe.
EFI_STATUS EFIAPI InstallSmartInterface(VOID *Device, INT32 Kind) {
  EFI_HANDLE Handle = DeviceHandle(Device, Kind);
  if (Handle == nullptr) {
    return EFI_NOT_FOUND;
  }
  // A test open only asks whether the handle has the protocol and records no user, so nothing has
  // to be closed. Success means the device was set up before.
  if (!EFI_ERROR(gBS->OpenProtocol(Handle, &gSmartInterfaceProtocolGuid, nullptr, gImageHandle, nullptr,
                                   EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }
  // Stays null for NVMe and for ATA drives without self-test support; their polling times are then
  // zero.
  UINT8 *SmartData = nullptr;
  if (Kind == SMART_DEVICE_ATA) {
    auto *Record = static_cast<AHCI_DEVICE_RECORD *>(Device);
    if (Record->SkipSmart != 0) {
      return EFI_UNSUPPORTED;
    }
    if (SupportsSelfTest(Record)) {
      SmartData = static_cast<UINT8 *>(AllocatePool(ATA_SMART_DATA_SIZE));
      if (SmartData == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      // A drive that claims self-test support but fails this read gets no interface, and the
      // read's status goes back to the caller.
      const EFI_STATUS Status = ReadDataInto(Record, SmartData);
      if (EFI_ERROR(Status)) {
        FreePool(SmartData);
        return Status;
      }
    }
  }
  // The instance must outlive this call, since the handle database and the bus driver's record
  // both point to it. UninstallSmartInterface frees it.
  VOID *Block = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, sizeof(SMART_INTERFACE_PROTOCOL), &Block);
  if (EFI_ERROR(Status)) {
    FreePool(SmartData);
    return Status;
  }
  auto *Instance = static_cast<SMART_INTERFACE_PROTOCOL *>(Block);
  FillInstance(Instance, SmartData);
  Instance->Kind = static_cast<UINT32>(Kind);
  // The methods get different objects by Kind: the AHCI record itself for ATA, the pass-through
  // protocol for NVMe. AtaRecord and PassThruOf rely on this choice.
  Instance->Device = Kind == SMART_DEVICE_ATA ? Device : static_cast<NVME_DEVICE_RECORD *>(Device)->PassThru;

  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gSmartInterfaceProtocolGuid, Instance, nullptr);
  if (EFI_ERROR(Status)) {
    FreePool(Instance);
  } else if (Kind == SMART_DEVICE_ATA) {
    // The record learns of the instance only once it is really installed.
    static_cast<AHCI_DEVICE_RECORD *>(Device)->SmartInterface = Instance;
  } else {
    static_cast<NVME_DEVICE_RECORD *>(Device)->SmartInterface = Instance;
  }
  // FillInstance has copied the polling times by value, so the instance keeps no pointer into this
  // buffer.
  FreePool(SmartData);
  return Status;
}

EFI_STATUS EFIAPI UninstallSmartInterface(VOID *Device, INT32 Kind) {
  EFI_HANDLE Handle = DeviceHandle(Device, Kind);
  if (Handle == nullptr) {
    return EFI_SUCCESS;
  }
  auto *AtaDevice = static_cast<AHCI_DEVICE_RECORD *>(Device);
  auto *NvmeDevice = static_cast<NVME_DEVICE_RECORD *>(Device);
  if (Kind == SMART_DEVICE_ATA) {
    ForgetSmartEnabled(AtaDevice);
  }
  SMART_INTERFACE_PROTOCOL *Instance = Kind == SMART_DEVICE_ATA ? AtaDevice->SmartInterface : NvmeDevice->SmartInterface;
  if (Instance == nullptr) {
    return EFI_SUCCESS;
  }
  const EFI_STATUS Status =
      gBS->UninstallMultipleProtocolInterfaces(Handle, &gSmartInterfaceProtocolGuid, Instance, nullptr);
  if (!EFI_ERROR(Status)) {
    // No dangling pointer is left in the bus driver's record.
    if (Kind == SMART_DEVICE_ATA) {
      AtaDevice->SmartInterface = nullptr;
    } else {
      NvmeDevice->SmartInterface = nullptr;
    }
    FreePool(Instance);
  }
  return Status;
}

}  // namespace StorageHealthDxe

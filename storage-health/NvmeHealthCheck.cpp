// NVMe health: Identify Controller and the SMART / health information log through the pass-thru
// protocol, and the scan of every NVMe controller each time the health-check trigger is installed.
#include "IndustryStandard/Nvme.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "storage-health/StorageHealth.h"

namespace StorageHealthDxe {

// Reads NVMe controller health with admin commands. ScanNvmeControllers walks the controllers and
// their namespaces, has NvmeGetLogPage fetch the health log, and reports a failure when the log's
// first byte has a bit of the warning mask set. The scan steers NvmeGetLogPage through shared
// globals: while CaptureModelName is 1, it first identifies the controller under ScanNamespaceId
// and stores the model name. ReadSmartStatus calls the same function without raising the flag.
UINT8 CaptureModelName = 0;
// The extra element holds the terminator; the text stays until the next capture overwrites it.
CHAR16 NvmeModelName[kNvmeModelNameLength + 1] = {};
// Serves both as the enumeration cursor of the scan and as the namespace for the commands sent in
// between, so changing it inside the loop would derail the enumeration.
UINT32 ScanNamespaceId = 0;

namespace {

struct NvmeCommand {
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet;
  EFI_NVM_EXPRESS_COMMAND Command;
  EFI_NVM_EXPRESS_COMPLETION Completion;
};

VOID InitCommand(NvmeCommand &Cmd, UINT8 Opcode, VOID *Buffer, UINT32 Length) {
  // Everything is wiped first, so callers set Nsid, the command dwords and Flags only after this
  // call.
  ZeroMem(&Cmd, sizeof Cmd);
  Cmd.Command.Cdw0 = NvmeCdw0(Opcode, NORMAL_CMD);
  Cmd.Packet.CommandTimeout = kNvmeCommandTimeout;
  Cmd.Packet.TransferBuffer = Buffer;
  Cmd.Packet.TransferLength = Length;
  Cmd.Packet.QueueType = NVME_ADMIN_QUEUE;
  // These pointers refer to Cmd itself; a copy of the structure would still point at the original.
  Cmd.Packet.NvmeCmd = &Cmd.Command;
  Cmd.Packet.NvmeCompletion = &Cmd.Completion;
}

// The scan's health log, in a buffer of the controller's alignment.
using HealthLog = UINT8[NVME_SMART_HEALTH_INFO_LOG_SIZE];

}  // namespace

UINT8 *AllocateNvmeTransferBuffer(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINTN Size, VOID **Allocation) {
  UINTN Align = This->Mode->IoAlign;
  if (Align == 0) {
    Align = 1;
  }
  *Allocation = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Align + Size, Allocation))) {
    *Allocation = nullptr;
    return nullptr;
  }
  ZeroMem(*Allocation, Align + Size);
  // The next multiple of the alignment past the start: inside the allocation for any address.
  return reinterpret_cast<UINT8 *>(reinterpret_cast<UINTN>(*Allocation) / Align * Align + Align);
}

EFI_STATUS NvmeIdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId, VOID *Buffer,
                                  UINT64 *Size) {
  VOID *Allocation = nullptr;
  UINT8 *Transfer = AllocateNvmeTransferBuffer(This, NVME_IDENTIFY_DATA_SIZE, &Allocation);
  if (Transfer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  NvmeCommand Cmd;
  InitCommand(Cmd, NVME_ADMIN_IDENTIFY_CMD, Transfer, NVME_IDENTIFY_DATA_SIZE);
  Cmd.Command.Cdw10 = NVME_IDENTIFY_CNS_CONTROLLER;
  Cmd.Command.Flags = CDW10_VALID;
  EFI_STATUS Status = This->PassThru(This, NamespaceId, &Cmd.Packet, nullptr);
  if (EFI_ERROR(Status)) {
    FreePool(Allocation);
    return Status;
  }
  if (Buffer != nullptr) {
    if (*Size >= NVME_IDENTIFY_DATA_SIZE) {
      CopyMem(Buffer, Transfer, NVME_IDENTIFY_DATA_SIZE);
      *Size = Cmd.Packet.TransferLength;
    } else {
      Status = EFI_BAD_BUFFER_SIZE;
    }
  }
  FreePool(Allocation);
  return Status;
}

EFI_STATUS NvmeGetLogPage(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT8 LogId, VOID *Buffer, UINT32 NumDwords) {
  // No buffer, or a count of 0 that would ask for the largest log into no transfer at all.
  if (This == nullptr || Buffer == nullptr || NumDwords == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 NamespaceId = 0;
  if (CaptureModelName == 1) {
    // The scan wants the controller's health, whatever namespace it is at: a controller without
    // per-namespace logs refuses log 02h for any one namespace.
    NamespaceId = NVME_ALL_NAMESPACES;
    VOID *Identify = nullptr;
    EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, NVME_IDENTIFY_DATA_SIZE, &Identify);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT64 Size = NVME_IDENTIFY_DATA_SIZE;
    Status = NvmeIdentifyController(This, ScanNamespaceId, Identify, &Size);
    if (EFI_ERROR(Status)) {
      FreePool(Identify);
      return Status;
    }
    const auto *Data = static_cast<const NVME_ADMIN_CONTROLLER_DATA *>(Identify);
    for (UINTN i = 0; i < kNvmeModelNameLength; ++i) {
      NvmeModelName[i] = Data->Mn[i];
    }
    NvmeModelName[kNvmeModelNameLength] = 0;
    FreePool(Identify);
  }

  NvmeCommand Cmd;
  InitCommand(Cmd, NVME_ADMIN_GET_LOG_PAGE_CMD, Buffer, NumDwords * 4);
  Cmd.Command.Nsid = NVME_ALL_NAMESPACES;
  Cmd.Command.Cdw10 = NvmeGetLogPageCdw10(LogId, NumDwords);
  Cmd.Command.Flags = This->Mode->NvmeVersion < kNvmeFlagsAllDwordsFrom
                          ? CDW10_VALID
                          : (CDW10_VALID | CDW11_VALID | CDW12_VALID | CDW13_VALID);
  return This->PassThru(This, NamespaceId, &Cmd.Packet, nullptr);
}

VOID EFIAPI ScanNvmeControllers(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiNvmExpressPassThruProtocolGuid, nullptr, &Count, &Handles))) {
    return;
  }
  for (UINTN i = 0; i < Count; ++i) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Handles[i], &gNvmeScanExcludedProtocolGuid, &Interface))) {
      continue;
    }
    if (EFI_ERROR(gBS->HandleProtocol(Handles[i], &gEfiNvmExpressPassThruProtocolGuid, &Interface))) {
      continue;
    }
    auto *PassThru = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(Interface);
    VOID *Allocation = nullptr;
    UINT8 *Aligned = AllocateNvmeTransferBuffer(PassThru, sizeof(HealthLog), &Allocation);
    if (Aligned == nullptr) {
      continue;
    }
    HealthLog &Log = *reinterpret_cast<HealthLog *>(Aligned);
    ZeroMem(Log, sizeof Log);
    ScanNamespaceId = NVME_ALL_NAMESPACES;
    // Namespace ids come in rising order; one that does not rise would walk the list again and
    // keep the scan at TPL_CALLBACK for ever.
    UINT32 PreviousNamespaceId = 0;
    while (!EFI_ERROR(PassThru->GetNextNamespace(PassThru, &ScanNamespaceId)) &&
           ScanNamespaceId > PreviousNamespaceId) {
      PreviousNamespaceId = ScanNamespaceId;
      if (ReadSmartCheckEnable() != 0) {
        CaptureModelName = 1;
        const EFI_STATUS Status = NvmeGetLogPage(PassThru, NVME_LOG_SMART_HEALTH_INFO, Log, sizeof Log / 4);
        CaptureModelName = 0;
        if (!EFI_ERROR(Status) && (Log[0] & kNvmeFailingWarningMask) != 0) {
          ReportSmartFailure();
          if (gST->ConIn != nullptr) {
            ShowSmartWarning(SMART_DEVICE_NVME_SCANNED, PassThru);
          }
        }
      }
      ZeroMem(Log, sizeof Log);
    }
    FreePool(Allocation);
  }
  // The handle buffer is the scan's own: released after every scan.
  FreePool(Handles);
}

}  // namespace StorageHealthDxe

// Get Features and Set Features of the vendor feature through the pass-thru protocol.
#include "IndustryStandard/Nvme.h"
#include "kit/Memory.h"
#include "nvme-feature/NvmeFeature.h"

namespace NvmeFeatureDxe {
namespace {

// Reads and writes one vendor feature with admin commands sent through the pass-thru protocol.
// Both public functions keep a FeatureCommand on their own stack and let SendFeatureCommand fill
// and send it. The completion stays in that block, so they can inspect its dwords once the call is
// back. ConfigureNvmeController reads first and writes only when bit 0 differs from the wanted
// value.
struct FeatureCommand {
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet;
  EFI_NVM_EXPRESS_COMMAND Command;
  EFI_NVM_EXPRESS_COMPLETION Completion;
};

// An admin command without data or metadata, to namespace 0.
EFI_STATUS SendFeatureCommand(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, FeatureCommand &Cmd, UINT8 Opcode,
                              UINT8 Flags, UINT32 Cdw10, UINT32 Cdw11) {
  ZeroMem(&Cmd, sizeof Cmd);
  Cmd.Command.Cdw0 = NvmeCdw0(Opcode, NORMAL_CMD);
  Cmd.Command.Flags = Flags;
  Cmd.Command.Nsid = 0;
  Cmd.Command.Cdw10 = Cdw10;
  Cmd.Command.Cdw11 = Cdw11;
  Cmd.Packet.CommandTimeout = kNvmeFeatureCommandTimeout;
  Cmd.Packet.QueueType = NVME_ADMIN_QUEUE;
  // The packet points back into the caller's block, so Cmd must stay where it is until the call
  // returns.
  Cmd.Packet.NvmeCmd = &Cmd.Command;
  Cmd.Packet.NvmeCompletion = &Cmd.Completion;
  // The null event asks for a blocking call, so the completion is already filled in on return.
  return PassThru->PassThru(PassThru, 0, &Cmd.Packet, nullptr);
}

}  // namespace

EFI_STATUS GetVendorFeature(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT32 *Current) {
  if (PassThru == nullptr || Current == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FeatureCommand Cmd;
  const EFI_STATUS Status =
      SendFeatureCommand(PassThru, Cmd, NVME_ADMIN_GET_FEATURES_CMD, CDW10_VALID,
                         NvmeGetFeaturesCdw10(kNvmeVendorFeatureId, NVME_FEATURE_SELECT_CURRENT), 0);
  // Current is written only on success; after an error the caller's value is unchanged.
  if (!EFI_ERROR(Status)) {
    *Current = Cmd.Completion.DW0;
  }
  return Status;
}

EFI_STATUS SetVendorFeature(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT8 Wanted) {
  if (PassThru == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 Bit = Wanted & 1U;
  FeatureCommand Cmd;
  const EFI_STATUS Status = SendFeatureCommand(PassThru, Cmd, NVME_ADMIN_SET_FEATURES_CMD, CDW10_VALID | CDW11_VALID,
                                               NvmeSetFeaturesCdw10(kNvmeVendorFeatureId, TRUE), Bit);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A drive can complete the command without taking the value, so DW0 must echo the requested bit:
  // Bit 1 answered by DW0 = 0 gives EFI_UNSUPPORTED.
  if (NvmeCompletionFailed(Cmd.Completion.DW3) || (Cmd.Completion.DW0 & 1U) != Bit) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

}  // namespace NvmeFeatureDxe

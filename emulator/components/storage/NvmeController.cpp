#include "emulator/components/storage/NvmeController.h"
#include "emulator/components/storage/SmartHook.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "IndustryStandard/Nvme.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/core/Emulator.h"

namespace emu {
namespace {

NvmeBus *gNvme = nullptr;
// Only its address is used, as a non-null interface for the protocol that marks a controller as
// excluded.
UINT8 gExcludedMarker = 0;

// Completion dword 3: status code in bits 24:17, status code type in bits 27:25.
constexpr uint32_t Status(uint32_t type, uint32_t code) { return (type << 25) | (code << 17); }
constexpr uint32_t kStatusInvalidOpcode = Status(0, 0x01);
constexpr uint32_t kStatusInvalidField = Status(0, 0x02);
constexpr uint32_t kStatusInvalidNamespace = Status(0, 0x0B);
constexpr uint32_t kStatusFeatureNotSaveable = Status(1, 0x0D);

// The features every controller of the model supports, and whether each can be saved.
struct FeatureTraits {
  uint8_t Id;
  bool Saveable;
};
constexpr FeatureTraits kKnownFeatures[] = {
    {0x01, true}, {0x02, true}, {0x04, true},  {0x05, true}, {0x07, false},
    {0x08, true}, {0x09, true}, {0x0A, true},  {0x0B, true}, {0xD8, true},
};

// The feature's traits, or nothing for an id the controller does not support.
std::optional<FeatureTraits> Feature(const NvmeController &c, uint8_t id) {
  for (const FeatureTraits &t : kKnownFeatures)
    if (t.Id == id) return t;
  if (c.Config.Features.count(id)) return FeatureTraits{id, true};
  return std::nullopt;
}

// The command as the controller receives it: the dwords the caller did not mark valid are 0.
EFI_NVM_EXPRESS_COMMAND Submitted(const EFI_NVM_EXPRESS_COMMAND &given) {
  EFI_NVM_EXPRESS_COMMAND cmd = given;
  const struct {
    uint8_t flag;
    UINT32 EFI_NVM_EXPRESS_COMMAND::*dword;
  } dwords[] = {{CDW2_VALID, &EFI_NVM_EXPRESS_COMMAND::Cdw2},   {CDW3_VALID, &EFI_NVM_EXPRESS_COMMAND::Cdw3},
                {CDW10_VALID, &EFI_NVM_EXPRESS_COMMAND::Cdw10}, {CDW11_VALID, &EFI_NVM_EXPRESS_COMMAND::Cdw11},
                {CDW12_VALID, &EFI_NVM_EXPRESS_COMMAND::Cdw12}, {CDW13_VALID, &EFI_NVM_EXPRESS_COMMAND::Cdw13},
                {CDW14_VALID, &EFI_NVM_EXPRESS_COMMAND::Cdw14}, {CDW15_VALID, &EFI_NVM_EXPRESS_COMMAND::Cdw15}};
  for (const auto &d : dwords)
    if ((given.Flags & d.flag) == 0) cmd.*d.dword = 0;
  return cmd;
}

// Identify strings are padded with spaces and carry no terminator: "AB" in a four-byte field
// becomes "AB" and two spaces. Longer text is cut at the field's size.
void PutAscii(uint8_t *field, size_t size, const std::string &text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

std::string Describe(const NvmeCommandRecord &r) {
  char text[200];
  std::snprintf(text, sizeof text,
                "opcode 0x%02X nsid-arg 0x%08X nsid 0x%08X cdw10 0x%08X cdw11-13 0x%X/0x%X/0x%X flags 0x%02X "
                "length %u timeout %llu%s -> ",
                r.Opcode, r.NamespaceIdArgument, r.Nsid, r.Cdw10, r.Cdw11, r.Cdw12, r.Cdw13, r.Flags,
                r.TransferLength, static_cast<unsigned long long>(r.Timeout), r.Aligned ? "" : " (unaligned)");
  return text + StatusName(r.Status);
}

}  // namespace

NvmeBus::NvmeBus(Emulator &emu) : emu_(emu) {
  gNvme = this;
  RegisterGuidName(gEfiNvmExpressPassThruProtocolGuid, "EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL");
  RegisterGuidName(gEfiPciIoProtocolGuid, "EFI_PCI_IO_PROTOCOL");
  RegisterGuidName(gNvmeScanExcludedProtocolGuid, "NVME_SCAN_EXCLUDED_PROTOCOL");
  RegisterGuidName(gSmartCheckHookProtocolGuid, "SMART_CHECK_HOOK_PROTOCOL");
  RegisterGuidName(gSmartInterfaceProtocolGuid, "SMART_INTERFACE_PROTOCOL");
}

NvmeBus::~NvmeBus() {
  // Leaves the pointer alone when a newer bus has replaced this one.
  if (gNvme == this) gNvme = nullptr;
}

NvmeController &NvmeBus::AddController(NvmeControllerConfig config) {
  // Allocated on the heap because the installed interfaces, the name block and the mode pointer
  // refer to memory inside the controller, which must not move when controllers_ grows.
  auto c = std::make_unique<NvmeController>();
  c->Config = std::move(config);
  c->Label = "nvme " + std::to_string(controllers_.size());
  // These are working copies: SET FEATURES changes Features and leaves the configured values as
  // they were, and later edits to Config do not reach them.
  c->Features = c->Config.Features;
  c->GetFeaturesAnswer = c->Config.GetFeatures;
  c->SetFeaturesAnswer = c->Config.SetFeatures;
  c->Mode.Attributes = EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM;
  c->Mode.IoAlign = c->Config.IoAlign;
  c->Mode.NvmeVersion = c->Config.Version;
  c->Instance.PassThru.Mode = &c->Mode;
  c->Instance.PassThru.PassThru = &NvmeBus::PassThru;
  c->Instance.PassThru.GetNextNamespace = &NvmeBus::GetNextNamespace;
  c->Instance.PassThru.BuildDevicePath = &NvmeBus::BuildDevicePath;
  c->Instance.PassThru.GetNamespace = &NvmeBus::GetNamespace;
  c->Instance.Controller = &c->Private;
  c->Name = c->Config.Name;
  // Points into the controller's own Name, so it has to follow the assignment above, and replacing
  // Name later can leave it stale.
  c->NameBlock.Name = c->Name.data();
  c->Private.NameBlock = &c->NameBlock;
  c->PciIo.GetLocation = &NvmeBus::GetLocation;
  // A RootPortDevice of 0xFF means that the controller sits directly on the root bus.
  const bool behindPort = c->Config.RootPortDevice != 0xFF;
  // A PciDevice of 0xFF asks for an automatic address. Behind a root port that is device 0, with
  // the function left as configured.
  if (c->Config.PciDevice == 0xFF && behindPort) {
    c->Config.PciDevice = 0;
  } else if (c->Config.PciDevice == 0xFF) {
    // Eight functions fill a device before the next one is used: with nine controllers already
    // present, the new one gets device 0x11, function 1.
    c->Config.PciDevice = uint8_t(0x10 + controllers_.size() / 8);
    c->Config.PciFunction = uint8_t(controllers_.size() % 8);
  }
  // Without a port the device path has no bridge node, so the bus that GetLocation reports must be
  // 0 to agree with it.
  if (!behindPort) c->Config.Bus = 0;
  DevicePathBuilder path;
  path.PciRoot(0);
  if (behindPort) path.Pci(c->Config.RootPortDevice, c->Config.RootPortFunction);
  c->DevicePath = path.Pci(c->Config.PciDevice, c->Config.PciFunction).Build();
  std::vector<std::pair<const EFI_GUID *, VOID *>> protocols = {
      {&kDevicePathProtocolGuid, c->DevicePath.data()},
      {&gEfiPciIoProtocolGuid, &c->PciIo},
      {&gEfiNvmExpressPassThruProtocolGuid, &c->Instance.PassThru}};
  if (c->Config.Excluded) protocols.push_back({&gNvmeScanExcludedProtocolGuid, &gExcludedMarker});
  // On the bus before its protocols appear: a driver notified of them calls into it at once.
  controllers_.push_back(std::move(c));
  // c is empty after the move, so the rest works on the stored controller.
  NvmeController &added = *controllers_.back();
  added.Record.PassThru = &added.Instance.PassThru;
  emu_.InstallMultipleProtocolInterfaces(&added.Handle, protocols);
  // The handle is known only once the installation has returned, unlike the pass-through pointer,
  // which is set before it.
  added.Record.ControllerHandle = added.Handle;
  return added;
}

SMART_CHECK_HOOK_PROTOCOL *NvmeBus::Hook() { return UsableSmartHook(emu_, "nvme-bus"); }

EFI_STATUS NvmeBus::BringUp(NvmeController &c) {
  SMART_CHECK_HOOK_PROTOCOL *hook = Hook();
  // A hook that is absent or not ready leaves both statuses of the controller as they were.
  if (hook == nullptr || hook->HookReady != 1) return EFI_NOT_FOUND;
  c.CheckStatus = TimedCall(emu_.Timeline(), hook, "SMART_CHECK_HOOK_PROTOCOL.CheckDeviceHealth",
                        [&] { return hook->CheckDeviceHealth(&c.Record, SMART_DEVICE_NVME); });
  emu_.Trace().Add("nvme-bus", c.Label + ": CheckDeviceHealth -> " + StatusName(c.CheckStatus));
  // The interface is installed even after a failed health check, whose status is still the one
  // returned.
  c.InstallStatus = TimedCall(emu_.Timeline(), hook, "SMART_CHECK_HOOK_PROTOCOL.InstallSmartInterface",
                        [&] { return hook->InstallSmartInterface(&c.Record, SMART_DEVICE_NVME); });
  emu_.Trace().Add("nvme-bus", c.Label + ": InstallSmartInterface -> " + StatusName(c.InstallStatus));
  return c.CheckStatus;
}

// Tells the hook only. The controller stays in controllers_ with its protocols installed, so its
// pass-through functions keep answering.
EFI_STATUS NvmeBus::Remove(NvmeController &c) {
  SMART_CHECK_HOOK_PROTOCOL *hook = Hook();
  if (hook == nullptr) return EFI_NOT_FOUND;
  const EFI_STATUS status = TimedCall(emu_.Timeline(), hook, "SMART_CHECK_HOOK_PROTOCOL.UninstallSmartInterface",
                        [&] { return hook->UninstallSmartInterface(&c.Record, SMART_DEVICE_NVME); });
  emu_.Trace().Add("nvme-bus", c.Label + ": UninstallSmartInterface -> " + StatusName(status));
  return status;
}

EFI_STATUS NvmeBus::Stop(NvmeController &c) {
  const EFI_STATUS status = Remove(c);
  std::vector<std::pair<const EFI_GUID *, VOID *>> protocols = {{&kDevicePathProtocolGuid, c.DevicePath.data()},
                                                                {&gEfiPciIoProtocolGuid, &c.PciIo},
                                                                {&gEfiNvmExpressPassThruProtocolGuid, &c.Instance.PassThru}};
  if (c.Config.Excluded) protocols.push_back({&gNvmeScanExcludedProtocolGuid, &gExcludedMarker});
  emu_.UninstallMultipleProtocolInterfaces(c.Handle, protocols);
  std::erase_if(controllers_, [&](const std::unique_ptr<NvmeController> &p) { return p.get() == &c; });
  return status;
}

NvmeController *NvmeBus::FindByPassThru(const EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru) {
  for (auto &c : controllers_)
    if (&c->Instance.PassThru == passThru) return c.get();
  return nullptr;
}

EFI_STATUS NvmeBus::Execute(NvmeController &c, UINT32 namespaceId, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET &packet) {
  const EFI_NVM_EXPRESS_COMMAND cmd = Submitted(*packet.NvmeCmd);
  const uint8_t opcode = NvmeCdw0Opcode(cmd.Cdw0);
  auto *buffer = static_cast<uint8_t *>(packet.TransferBuffer);
  auto complete = [&](uint32_t dw0, uint32_t dw3) {
    if (packet.NvmeCompletion) *packet.NvmeCompletion = {dw0, 0, 0, dw3};
    c.Commands.back().Dw0 = dw0;
    c.Commands.back().Dw3 = dw3;
  };
  // The controller aborts the command: its status in the completion, a device error for the caller.
  auto abort = [&](uint32_t dw3) {
    complete(0, dw3);
    return EFI_DEVICE_ERROR;
  };
  if (EFI_ERROR(c.FailCommands)) return c.FailCommands;
  if (packet.QueueType != NVME_ADMIN_QUEUE) return EFI_UNSUPPORTED;
  switch (opcode) {
    case NVME_ADMIN_IDENTIFY_CMD: {
      if (EFI_ERROR(c.FailIdentify)) return c.FailIdentify;
      if ((cmd.Cdw10 & 0xFF) != NVME_IDENTIFY_CNS_CONTROLLER || packet.TransferLength != NVME_IDENTIFY_DATA_SIZE ||
          buffer == nullptr)
        return abort(kStatusInvalidField);
      NVME_ADMIN_CONTROLLER_DATA data{};
      data.Vid = 0x1B36;
      data.Ssvid = 0x1AF4;
      PutAscii(data.Sn, sizeof data.Sn, c.Config.Serial);
      PutAscii(data.Mn, sizeof data.Mn, c.Config.Model);
      PutAscii(data.Fr, sizeof data.Fr, "1.0");
      data.Ver = c.Config.Version;
      data.Lpa = c.Config.PerNamespaceSmartLog ? NVME_LPA_SMART_PER_NAMESPACE : 0;
      data.Nn = c.Config.Namespaces.empty()
                    ? 0
                    : *std::max_element(c.Config.Namespaces.begin(), c.Config.Namespaces.end());
      data.Oncs = c.Config.SaveSupported ? NVME_ONCS_SAVE_AND_SELECT : 0;
      std::memcpy(buffer, &data, sizeof data);
      complete(0, 0);
      return EFI_SUCCESS;
    }
    case NVME_ADMIN_GET_LOG_PAGE_CMD: {
      const uint8_t logId = uint8_t(cmd.Cdw10 & 0xFF);
      const uint32_t dwords = (cmd.Cdw10 >> 16) + 1;
      // The dword count the command asks for must be what the buffer holds.
      if (uint64_t(dwords) * 4 != packet.TransferLength || buffer == nullptr) return EFI_INVALID_PARAMETER;
      std::vector<uint8_t> page;
      if (logId == NVME_LOG_SMART_HEALTH_INFO) {
        // 0 and 0xFFFFFFFF ask for the controller's log; one namespace's only where LPA bit 0 says so.
        if (namespaceId != 0 && namespaceId != NVME_ALL_NAMESPACES) {
          if (!c.Config.PerNamespaceSmartLog) return abort(kStatusInvalidField);
          const auto &list = c.Config.Namespaces;
          if (std::find(list.begin(), list.end(), namespaceId) == list.end()) return abort(kStatusInvalidNamespace);
        }
        NVME_SMART_HEALTH_INFO_LOG log{};
        log.CriticalWarning = c.Config.CriticalWarning;
        log.CompositeTemp = 310;
        log.AvailableSpare = 100;
        log.AvailableSpareThreshold = 10;
        log.PercentageUsed = 3;
        page.assign(reinterpret_cast<uint8_t *>(&log), reinterpret_cast<uint8_t *>(&log) + sizeof log);
      } else if (logId == NVME_LOG_ERROR_INFO || logId == NVME_LOG_FIRMWARE_SLOT_INFO) {
        page.assign(512, 0);
      } else {
        return abort(kStatusInvalidField);
      }
      std::memset(buffer, 0, packet.TransferLength);
      std::memcpy(buffer, page.data(), std::min<size_t>(page.size(), packet.TransferLength));
      complete(0, 0);
      return EFI_SUCCESS;
    }
    case NVME_ADMIN_GET_FEATURES_CMD: {
      const NvmeFeatureAnswer &a = c.GetFeaturesAnswer;
      if (EFI_ERROR(a.Status)) return a.Status;
      const uint8_t id = uint8_t(cmd.Cdw10 & 0xFF);
      const uint32_t select = (cmd.Cdw10 >> 8) & 0x7;
      const std::optional<FeatureTraits> feature = Feature(c, id);
      if (!feature || select > NVME_FEATURE_SELECT_SUPPORTED ||
          (select != NVME_FEATURE_SELECT_CURRENT && !c.Config.SaveSupported))
        return abort(kStatusInvalidField);
      const auto value = [](const std::map<uint8_t, uint32_t> &values, uint8_t key) -> std::optional<uint32_t> {
        const auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional<uint32_t>(it->second);
      };
      const uint32_t byDefault = value(c.Config.Features, id).value_or(0);
      uint32_t answer = 0;
      switch (select) {
        case NVME_FEATURE_SELECT_CURRENT: answer = value(c.Features, id).value_or(byDefault); break;
        case NVME_FEATURE_SELECT_DEFAULT: answer = byDefault; break;
        case NVME_FEATURE_SELECT_SAVED: answer = value(c.SavedFeatures, id).value_or(byDefault); break;
        default: answer = (feature->Saveable ? 0x1u : 0u) | 0x4u;  // saveable, changeable
      }
      complete(a.OverrideDw0 ? a.Dw0 : answer, a.Dw3);
      return EFI_SUCCESS;
    }
    case NVME_ADMIN_SET_FEATURES_CMD: {
      const NvmeFeatureAnswer &a = c.SetFeaturesAnswer;
      if (EFI_ERROR(a.Status)) return a.Status;
      const uint8_t id = uint8_t(cmd.Cdw10 & 0xFF);
      const bool save = (cmd.Cdw10 & NVME_SET_FEATURES_SAVE) != 0;
      const std::optional<FeatureTraits> feature = Feature(c, id);
      if (!feature) return abort(kStatusInvalidField);
      if (save && (!c.Config.SaveSupported || !feature->Saveable)) return abort(kStatusFeatureNotSaveable);
      const bool answeredFailing = NvmeCompletionFailed(a.Dw3);
      if (!answeredFailing) {
        c.Features[id] = cmd.Cdw11;
        if (save) c.SavedFeatures[id] = cmd.Cdw11;
      }
      const uint32_t dw0 = answeredFailing || !c.Config.EchoSetFeaturesValue ? 0 : cmd.Cdw11;
      complete(a.OverrideDw0 ? a.Dw0 : dw0, a.Dw3);
      return EFI_SUCCESS;
    }
    default:
      return abort(kStatusInvalidOpcode);
  }
}

EFI_STATUS EFIAPI NvmeBus::PassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                                    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT Event) {
  NvmeController *c = gNvme ? gNvme->FindByPassThru(This) : nullptr;
  if (c == nullptr || Packet == nullptr || Packet->NvmeCmd == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_NVM_EXPRESS_COMMAND &cmd = *Packet->NvmeCmd;
  NvmeCommandRecord r{NamespaceId, NvmeCdw0Opcode(cmd.Cdw0), cmd.Flags, cmd.Nsid, cmd.Cdw10, cmd.Cdw11, cmd.Cdw12,
                      cmd.Cdw13, Packet->TransferLength, Packet->CommandTimeout, Packet->QueueType, true,
                      EFI_SUCCESS, gNvme->emu_.CurrentTpl()};
  r.Cdw0 = cmd.Cdw0.OpcodeAndFlags;
  r.Cdw2 = cmd.Cdw2;
  r.Cdw3 = cmd.Cdw3;
  r.Cdw14 = cmd.Cdw14;
  r.Cdw15 = cmd.Cdw15;
  r.TransferBuffer = Packet->TransferBuffer != nullptr;
  r.MetadataBuffer = Packet->MetadataBuffer != nullptr;
  r.MetadataLength = Packet->MetadataLength;
  r.Completion = Packet->NvmeCompletion != nullptr;
  r.Event = Event != nullptr;
  const uint32_t align = c->Mode.IoAlign;
  r.Aligned = align <= 1 || reinterpret_cast<uintptr_t>(Packet->TransferBuffer) % align == 0;
  c->Commands.push_back(r);
  // Without non-blocking I/O in the mode's attributes the Event is ignored: the call blocks.
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  if (r.Aligned) status = gNvme->Execute(*c, NamespaceId, *Packet);
  c->Commands.back().Status = status;
  gNvme->emu_.Trace().Add("nvme", c->Label + ": " + Describe(c->Commands.back()));
  return status;
}

EFI_STATUS EFIAPI NvmeBus::GetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 *NamespaceId) {
  NvmeController *c = gNvme ? gNvme->FindByPassThru(This) : nullptr;
  if (c == nullptr || NamespaceId == nullptr) return EFI_INVALID_PARAMETER;
  // In rising order, as a driver walking the controller's namespace ids finds them.
  std::vector<uint32_t> list = c->Config.Namespaces;
  std::sort(list.begin(), list.end());
  if (*NamespaceId == NVME_ALL_NAMESPACES) {
    if (list.empty()) return EFI_NOT_FOUND;
    *NamespaceId = list.front();
    return EFI_SUCCESS;
  }
  auto it = std::find(list.begin(), list.end(), *NamespaceId);
  if (it == list.end()) return EFI_INVALID_PARAMETER;
  if (++it == list.end()) {
    if (c->NamespaceWrapsDone >= c->Config.NamespaceWraps) return EFI_NOT_FOUND;
    ++c->NamespaceWrapsDone;
    it = list.begin();
  }
  *NamespaceId = *it;
  return EFI_SUCCESS;
}

// Device paths for namespaces are not modelled in either direction, and the output arguments stay
// untouched.
EFI_STATUS EFIAPI NvmeBus::BuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *, UINT32, EFI_DEVICE_PATH_PROTOCOL **) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI NvmeBus::GetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, UINT32 *) {
  return EFI_UNSUPPORTED;
}

// Reports the address AddController settled on, after its defaults were filled in, so it matches
// the installed device path. The outputs are written only once the controller is found.
EFI_STATUS EFIAPI NvmeBus::GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                                       UINTN *Function) {
  if (gNvme == nullptr || !Segment || !Bus || !Device || !Function) return EFI_INVALID_PARAMETER;
  for (auto &c : gNvme->controllers_) {
    if (&c->PciIo != This) continue;
    *Segment = 0;
    *Bus = c->Config.Bus;
    *Device = c->Config.PciDevice;
    *Function = c->Config.PciFunction;
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

}  // namespace emu

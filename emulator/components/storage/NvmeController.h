// The NVMe bus driver model: per controller an NVME_DEVICE_RECORD, the pass-thru instance inside
// the driver's controller block (with the name pointer chain), EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL
// (Identify Controller, Get Log Page 2 and the error and firmware logs, Get/Set Features,
// GetNextNamespace), EFI_PCI_IO_PROTOCOL and a PCI device path on the controller handle, and
// optionally NVME_SCAN_EXCLUDED_PROTOCOL. PassThru refuses a transfer buffer not aligned to
// IoAlign and a dword count in CDW10 that does not match TransferLength, as a controller's driver
// would. Every command is recorded (with PassThru's NamespaceId apart from the command's NSID)
// and traced as kind "nvme". One model at a time. A controller may sit behind a PCI Express root
// port (its device path then holds the port's PCI node before its own, and GetLocation gives the
// port's secondary bus), and Get/Set Features can be made to fail or to answer other values.
// The controller sees a command as a driver would submit it: PassThru's NamespaceId is the NSID it
// acts on (the packet's Nsid is only recorded), a command dword whose valid flag is clear reads as
// 0, and a non-NULL Event is ignored (no non-blocking I/O is advertised), so every call blocks.
// Commands the controller aborts come back as EFI_DEVICE_ERROR with the status in completion DW3.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/PciIo.h"
#include "Protocol/SmartCheckHook.h"
#include "Protocol/StorageBusRecords.h"

namespace emu {

class Emulator;

// How the model answers Get Features or Set Features: PassThru fails with Status (no completion
// written), or succeeds with completion DW3 = Dw3 (status code in bits 24..17, type in 27..25) and
// DW0 = Dw0 when given (else the feature's value: the current one for Get, the new one for Set).
// A Set Features answered with a non-zero status changes nothing.
struct NvmeFeatureAnswer {
  EFI_STATUS Status = EFI_SUCCESS;
  uint32_t Dw3 = 0;
  bool OverrideDw0 = false;
  uint32_t Dw0 = 0;
};

struct NvmeControllerConfig {
  std::string Model = "EMU NVMe SSD";  // padded with spaces to 40 bytes (longer is cut)
  std::string Serial = "EMU0001";
  std::u16string Name = u"NVMe Controller";
  uint32_t Version = 0x00010400;
  uint32_t IoAlign = 4;
  std::vector<uint32_t> Namespaces = {1};  // active namespaces; GetNextNamespace gives them in rising order
  // A faulty GetNextNamespace: after the highest id it starts again at the lowest, this many times
  // (then EFI_NOT_FOUND, so that a driver that follows it for ever still ends).
  uint32_t NamespaceWraps = 0;
  uint8_t CriticalWarning = 0;
  bool Excluded = false;  // the handle carries NVME_SCAN_EXCLUDED_PROTOCOL
  // Identify LPA bit 0: the SMART / health log can be read for one namespace. Clear, only the
  // controller-wide log exists (NSID 0 or 0xFFFFFFFF) and a read for one namespace is aborted with
  // Invalid Field in Command. Set, a read for a namespace not in `Namespaces` is aborted with
  // Invalid Namespace or Format.
  bool PerNamespaceSmartLog = false;
  // 0xFF: chosen by the bus from the controller's index, so every device path differs.
  uint8_t PciDevice = 0xFF, PciFunction = 0;
  // Behind a root port: PciRoot(0)/Pci(RootPortDevice,RootPortFunction)/Pci(PciDevice,PciFunction)
  // on bus `Bus`. RootPortDevice 0xFF: on the root bridge itself (bus 0). PciDevice 0xFF then
  // means device 0.
  uint8_t RootPortDevice = 0xFF, RootPortFunction = 0, Bus = 1;
  // Feature values and Get/Set Features answers the controller starts with (a driver waiting for
  // the pass-thru protocol acts as soon as AddController installs it). A value given here is also
  // the feature's default; a feature id given here is supported (and saveable) besides the
  // standard ones the model knows (arbitration, power management, temperature threshold, error recovery, number of
  // queues, interrupt coalescing and vector configuration, write atomicity, asynchronous events)
  // and the vendor feature 0xD8. Any other id is aborted with Invalid Field in Command.
  std::map<uint8_t, uint32_t> Features;
  NvmeFeatureAnswer GetFeatures, SetFeatures;
  // Identify ONCS bit 4: Set Features may save (bit 31 of CDW10) a saveable feature (every one the
  // model knows but the number of queues), and Get Features takes a Select (CDW10 bits 10:8):
  // current, default, saved (the default when nothing was saved) or the supported capabilities
  // (bit 0 saveable, bit 2 changeable). Clear, a save is aborted with Feature Identifier Not
  // Saveable, and a Select other than current with Invalid Field in Command.
  bool SaveSupported = true;
  // The drive this platform carries echoes the value set in Set Features DW0; false: DW0 is 0, as
  // it is for most features.
  bool EchoSetFeaturesValue = true;
};


struct NvmeCommandRecord {
  uint32_t NamespaceIdArgument;  // PassThru's NamespaceId
  uint8_t Opcode;
  uint8_t Flags;
  uint32_t Nsid;
  uint32_t Cdw10, Cdw11, Cdw12, Cdw13;
  uint32_t TransferLength;
  uint64_t Timeout;
  uint8_t QueueType;
  bool Aligned;
  EFI_STATUS Status;
  EFI_TPL Tpl;  // the caller's TPL
  // The rest of the packet as the caller gave it.
  uint32_t Cdw0 = 0;  // opcode, fused operation and the rest of the dword
  uint32_t Cdw2 = 0, Cdw3 = 0, Cdw14 = 0, Cdw15 = 0;
  bool TransferBuffer = false, MetadataBuffer = false, Completion = false, Event = false;
  uint32_t MetadataLength = 0;
  // The completion the model wrote (zero when none).
  uint32_t Dw0 = 0, Dw3 = 0;
};

struct NvmeController {
  NvmeControllerConfig Config;
  NVME_DEVICE_RECORD Record{};
  NVME_PASS_THRU_INSTANCE Instance{};
  EFI_NVM_EXPRESS_PASS_THRU_MODE Mode{};
  NVME_CONTROLLER_PRIVATE Private{};
  STORAGE_DEVICE_NAME_BLOCK NameBlock{};
  std::u16string Name;
  EFI_PCI_IO_PROTOCOL PciIo{};
  std::vector<uint8_t> DevicePath;
  EFI_HANDLE Handle = nullptr;
  std::map<uint8_t, uint32_t> Features;       // current values by feature id (Get Features answers these)
  std::map<uint8_t, uint32_t> SavedFeatures;  // values a Set Features with the save bit kept
  NvmeFeatureAnswer GetFeaturesAnswer, SetFeaturesAnswer;  // knobs (default: plain answers)
  std::vector<NvmeCommandRecord> Commands;
  uint32_t NamespaceWrapsDone = 0;
  EFI_STATUS CheckStatus = EFI_NOT_STARTED;
  EFI_STATUS InstallStatus = EFI_NOT_STARTED;
  // Knob: PassThru fails every command with this status (EFI_SUCCESS: no fault).
  EFI_STATUS FailCommands = EFI_SUCCESS;
  // Knob: Identify Controller fails with this status.
  EFI_STATUS FailIdentify = EFI_SUCCESS;
  // Label for the trace ("nvme 0").
  std::string Label;
};

class NvmeBus {
 public:
  explicit NvmeBus(Emulator &emu);
  ~NvmeBus();
  NvmeBus(const NvmeBus &) = delete;
  NvmeBus &operator=(const NvmeBus &) = delete;

  NvmeController &AddController(NvmeControllerConfig config = {});
  // As the bus driver's Start: CheckDeviceHealth, then InstallSmartInterface (kind 2).
  EFI_STATUS BringUp(NvmeController &controller);
  EFI_STATUS Remove(NvmeController &controller);
  // Remove, then the controller goes: its handle's protocols are uninstalled and its records freed
  // (`controller` is gone afterwards).
  EFI_STATUS Stop(NvmeController &controller);
  std::vector<std::unique_ptr<NvmeController>> &Controllers() { return controllers_; }
  NvmeController *FindByPassThru(const EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru);

 private:
  static EFI_STATUS EFIAPI PassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                                    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT Event);
  static EFI_STATUS EFIAPI GetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 *NamespaceId);
  static EFI_STATUS EFIAPI BuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                                           EFI_DEVICE_PATH_PROTOCOL **DevicePath);
  static EFI_STATUS EFIAPI GetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                        UINT32 *NamespaceId);
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                                       UINTN *Function);
  EFI_STATUS Execute(NvmeController &c, UINT32 namespaceId, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET &packet);
  SMART_CHECK_HOOK_PROTOCOL *Hook();

  Emulator &emu_;
  std::vector<std::unique_ptr<NvmeController>> controllers_;
};

}  // namespace emu

// The NVMe bus driver model: per controller an NVME_DEVICE_RECORD, the pass-thru instance inside
// the driver's controller block (with the name pointer chain), EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL
// (Identify Controller, Get Log Page 2 and the error and firmware logs, Get/Set Features,
// GetNextNamespace), EFI_PCI_IO_PROTOCOL and a PCI device path on the controller handle, and
// optionally NVME_SCAN_EXCLUDED_PROTOCOL. PassThru refuses a transfer buffer not aligned to
// IoAlign and a dword count in CDW10 that does not match TransferLength, as a controller's driver
// would. Every command is recorded (with PassThru's NamespaceId apart from the command's NSID)
// and traced as kind "nvme". One model at a time.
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

struct NvmeControllerConfig {
  std::string Model = "EMU NVMe SSD";  // padded with spaces to 40 bytes (longer is cut)
  std::string Serial = "EMU0001";
  std::u16string Name = u"NVMe Controller";
  uint32_t Version = 0x00010400;
  uint32_t IoAlign = 4;
  std::vector<uint32_t> Namespaces = {1};
  uint8_t CriticalWarning = 0;
  bool Excluded = false;  // the handle carries NVME_SCAN_EXCLUDED_PROTOCOL
  // 0xFF: chosen by the bus from the controller's index, so every device path differs.
  uint8_t PciDevice = 0xFF, PciFunction = 0;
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
  std::map<uint8_t, uint32_t> Features;  // Set Features values by feature id
  std::vector<NvmeCommandRecord> Commands;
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

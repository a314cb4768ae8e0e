#include "emulator/board/StoragePlatform.h"
#include "emulator/report/Report.h"
#include "emulator/report/ReportModel.h"

#include <cstdio>
#include <algorithm>
#include <memory>
#include <span>
#include <ostream>

#include "IndustryStandard/Nvme.h"
#include "Protocol/SmartInterface.h"
#include "emulator/components/console/Console.h"
#include "emulator/components/health-check-trigger/HealthCheckTrigger.h"
#include "emulator/components/hii/HiiDatabase.h"
#include "emulator/components/message-box/MessageBox.h"
#include "emulator/components/status-code/StatusCodeRecorder.h"
#include "emulator/components/storage/AhciBus.h"
#include "emulator/components/storage/NvmeController.h"

namespace dxe_emu {
namespace {

struct StoragePlatform {
  explicit StoragePlatform(emu::Emulator &emu) : hii(emu), box(emu), console(emu), ahci(emu), nvme(emu) {}
  emu::HiiDatabaseComponent hii;
  emu::MessageBoxComponent box;
  emu::ConsoleComponent console;
  emu::AhciBus ahci;
  emu::NvmeBus nvme;
  // Commands each device had received when the trigger was installed.
  std::vector<size_t> ataBeforeTrigger, nvmeBeforeTrigger;
  size_t boxesBeforeTrigger = 0;
  bool triggered = false;
  // The bus's first controllers are the storage drives; later ones belong to other pieces.
  size_t storageControllers = 0;
  std::span<const std::unique_ptr<emu::NvmeController>> StorageControllers() {
    return std::span(nvme.Controllers()).first(std::min(storageControllers, nvme.Controllers().size()));
  }
};

std::unique_ptr<StoragePlatform> gStorage;

std::string Hex(unsigned value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", width, value);
  return text;
}

std::string NvmeOpcodeName(uint8_t opcode) {
  switch (opcode) {
    case NVME_ADMIN_IDENTIFY_CMD: return "Identify";
    case NVME_ADMIN_GET_LOG_PAGE_CMD: return "Get Log Page";
    case NVME_ADMIN_GET_FEATURES_CMD: return "Get Features";
    case NVME_ADMIN_SET_FEATURES_CMD: return "Set Features";
    default: return "opcode " + Hex(opcode, 2);
  }
}

std::string AtaLine(const emu::AtaCommand &c) {
  return "slot " + std::to_string(c.Slot) + " " + c.Protocol + " " + emu::SmartFeatureName(c.Features) + " (" + Hex(c.Features, 2) + ") count " +
         Hex(c.SectorCount, 2) + " lba " + Hex(unsigned(c.CylinderHigh) << 16 | unsigned(c.CylinderLow) << 8 |
                                             c.SectorNumber, 6) +
         " bytes " + std::to_string(c.ByteCount) + " -> " + emu::StatusName(c.Status);
}

std::string NvmeLine(const emu::NvmeCommandRecord &r) {
  return NvmeOpcodeName(r.Opcode) + " namespace-arg " + Hex(r.NamespaceIdArgument, 8) + " nsid " + Hex(r.Nsid, 8) +
         " cdw10 " + Hex(r.Cdw10, 8) + " flags " + Hex(r.Flags, 2) + " length " + std::to_string(r.TransferLength) +
         " -> " + emu::StatusName(r.Status);
}

}  // namespace

void InstallStoragePlatform(BootContext &ctx) {
  gStorage = std::make_unique<StoragePlatform>(ctx.emu);
  gStorage->hii.Install();
  gStorage->box.Install();
  gStorage->console.Install(PlatformOf(ctx).storage.consoleInput, true);
}

void BringUpStorageDevices(BootContext &ctx) {
  StoragePlatform &p = *gStorage;
  const StorageDescription &storage = PlatformOf(ctx).storage;
  for (const AtaDriveDescription &d : storage.ataDrives) p.ahci.AddDrive(d.port, d.name, d.config);
  p.ahci.BringUpAll();

  for (const emu::NvmeControllerConfig &config : storage.nvmeControllers) p.nvme.BringUp(p.nvme.AddController(config));
  p.storageControllers = p.nvme.Controllers().size();
}

emu::NvmeBus &PlatformNvmeBus() { return gStorage->nvme; }

std::vector<std::string> MessageBoxMessages() {
  std::vector<std::string> messages;
  if (gStorage)
    for (const auto &b : gStorage->box.Boxes()) messages.push_back(emu::ToUtf8(b.Message));
  return messages;
}

void InstallHealthCheckTriggerStep(BootContext &ctx) {
  StoragePlatform &p = *gStorage;
  for (const auto &d : p.ahci.Drives()) p.ataBeforeTrigger.push_back(d->Device->Commands().size());
  for (const auto &c : p.StorageControllers()) p.nvmeBeforeTrigger.push_back(c->Commands.size());
  p.boxesBeforeTrigger = p.box.Boxes().size();
  p.triggered = true;
  emu::InstallHealthCheckTrigger(ctx.emu);
}

void WriteStorageHealthReport(const BootContext &ctx, BootReport &report) {
  if (!gStorage) return;
  StoragePlatform &p = *gStorage;
  emu::Emulator &emu = ctx.emu;
  auto atTrigger = [&](const std::vector<size_t> &before, size_t device, size_t index) {
    return p.triggered && device < before.size() && index >= before[device];
  };
  auto phase = [](bool trigger) { return trigger ? " (at the trigger)" : ""; };

  const auto controllers = p.StorageControllers();
  ReportSection &calls = report.Section("storage_health_bus_driver_calls", "storage health: bus driver calls", 2 * (p.ahci.Drives().size() + controllers.size()));
  auto call = [&](const std::string &who, const char *name, EFI_STATUS status) {
    calls.Add(who + ": " + name + " " + emu::StatusName(status))
        .Key(who)
        .Field("device", who)
        .Field("call", name)
        .Field("status", emu::StatusName(status));
  };
  for (const auto &d : p.ahci.Drives()) {
    const std::string who = "ahci port " + std::to_string(d->Record.PortNumber) + " \"" + emu::ToUtf8(d->Name) + "\"";
    call(who, "CheckDeviceHealth", d->CheckStatus);
    call(who, "InstallSmartInterface", d->InstallStatus);
  }
  for (const auto &c : controllers) {
    const std::string who = c->Label + " \"" + emu::ToUtf8(c->Name) + "\"";
    call(who, "CheckDeviceHealth", c->CheckStatus);
    call(who, "InstallSmartInterface", c->InstallStatus);
  }

  size_t ataCount = 0, nvmeCount = 0;
  for (const auto &d : p.ahci.Drives()) ataCount += d->Device->Commands().size();
  for (const auto &c : controllers) nvmeCount += c->Commands.size();
  ReportSection &ata = report.Section("storage_health_ata_commands", "storage health: ATA commands", ataCount);
  for (size_t i = 0; i < p.ahci.Drives().size(); ++i) {
    const auto &d = *p.ahci.Drives()[i];
    const auto &commands = d.Device->Commands();
    const std::string who = "port " + std::to_string(int(d.Record.PortNumber)) + " \"" + emu::ToUtf8(d.Name) + "\"";
    for (size_t k = 0; k < commands.size(); ++k) {
      const bool trigger = atTrigger(p.ataBeforeTrigger, i, k);
      ata.Add(who + ": " + AtaLine(commands[k]) + phase(trigger))
          .Key(who)
          .Field("device", who)
          .Field("command", AtaLine(commands[k]))
          .Field("at_trigger", trigger);
    }
  }
  ReportSection &nvme = report.Section("storage_health_nvme_commands", "storage health: NVMe commands", nvmeCount);
  for (size_t i = 0; i < controllers.size(); ++i) {
    const auto &c = *controllers[i];
    const std::string who = c.Label + " \"" + emu::ToUtf8(c.Name) + "\"";
    for (size_t k = 0; k < c.Commands.size(); ++k) {
      const bool trigger = atTrigger(p.nvmeBeforeTrigger, i, k);
      nvme.Add(who + (c.Config.Excluded ? " (scan-excluded)" : "") + ": " + NvmeLine(c.Commands[k]) + phase(trigger))
          .Key(who)
          .Field("device", who)
          .Field("scan_excluded", c.Config.Excluded)
          .Field("command", NvmeLine(c.Commands[k]))
          .Field("at_trigger", trigger);
    }
  }

  const auto codes = emu.Trace().Find(emu::kind::StatusCode, "value=" + Hex(kSmartOverThresholdStatusValue, 8));
  ReportSection &codeList = report.Section("storage_health_status_codes", "storage health: status codes", codes.size());
  for (const auto &e : codes) codeList.Add(e.Text).fields = TraceFieldsJson(e);

  ReportSection &boxes = report.Section("storage_health_message_boxes", "storage health: message boxes", p.box.Boxes().size());
  for (size_t i = 0; i < p.box.Boxes().size(); ++i) {
    const auto &b = p.box.Boxes()[i];
    const std::string title = emu::MessageBoxComponent::Escape(b.Title);
    const std::string message = emu::MessageBoxComponent::Escape(b.Message);
    const bool trigger = p.triggered && i >= p.boxesBeforeTrigger;
    boxes.Add("title \"" + title + "\" message \"" + message + "\"" + phase(trigger) +
              (b.Waited ? "" : " (did not wait for a key)"))
        .Field("title", emu::ToUtf8(b.Title))  // the text as the driver gave it; JSON escapes it
        .Field("message", emu::ToUtf8(b.Message))
        .Field("at_trigger", trigger)
        .Field("waited", b.Waited);
  }

  ReportSection &interfaces = report.Section("storage_health_smart_interfaces", "storage health: SMART_INTERFACE_PROTOCOL instances");
  for (EFI_HANDLE handle : emu.Handles()) {
    VOID *instance = nullptr;
    if (EFI_ERROR(emu.HandleProtocol(handle, &gSmartInterfaceProtocolGuid, &instance))) continue;
    const auto *si = static_cast<const SMART_INTERFACE_PROTOCOL *>(instance);
    std::string device = "?";
    for (const auto &d : p.ahci.Drives())
      if (si->Device == &d->Record) device = "ahci port " + std::to_string(d->Record.PortNumber);
    for (const auto &c : controllers)
      if (si->Device == &c->Instance.PassThru) device = c->Label;
    const UINT16 extended = si->ExtendedPollingMinutes;
    const UINT16 shortPolling = si->ShortPollingMinutes;
    const UINT32 kind = si->Kind;
    const UINT32 signature = si->Signature;
    const UINT32 revision = si->Revision;
    interfaces
        .Add("#" + std::to_string(emu.HandleNumber(handle)) + " " + device + ": revision " + std::to_string(revision) +
             ", signature " + Hex(signature, 8) + ", kind " + std::to_string(kind) + ", polling " +
             std::to_string(shortPolling) + "/" + std::to_string(extended) + " minutes")
        .Key(device)
        .Field("handle", emu.HandleNumber(handle))
        .Field("device", device)
        .Field("revision", revision)
        .Field("signature", signature)
        .Field("kind", kind)
        .Field("short_polling_minutes", shortPolling)
        .Field("extended_polling_minutes", extended);
  }
  interfaces.count = interfaces.items.size();
}

}  // namespace dxe_emu

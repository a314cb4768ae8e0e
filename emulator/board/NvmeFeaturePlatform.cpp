#include "emulator/board/NvmeFeaturePlatform.h"
#include "emulator/report/ReportModel.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "Guid/PlatformGuids.h"
#include "IndustryStandard/Nvme.h"
#include "emulator/board/AcpiPlatform.h"
#include "emulator/board/StoragePlatform.h"
#include "emulator/board/ThunderboltPlatform.h"
#include "emulator/components/chipset/Chipset.h"
#include "emulator/components/pcd/PcdDatabase.h"
#include "emulator/components/storage/NvmeController.h"

namespace dxe_emu {
namespace {

// PCD tokens the driver reads: the slot's root port and the two pads.
constexpr UINTN kPcdNvmeSlotRootPort = 394, kPcdNvmeFeatureOffPad = 370, kPcdNvmeFeatureOnPad = 349;
constexpr uint8_t kVendorFeature = 0xD8;

struct NvmeFeaturePlatform {
  std::vector<emu::NvmeController *> controllers;
  std::vector<std::string> where;  // the root port each sits behind, as the report names it
  emu::Chipset *chipset = nullptr;
  uint32_t offPad = 0, onPad = 0;
};
NvmeFeaturePlatform gFeature;

std::string Hex(uint64_t value, int width) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

void InstallNvmeFeatureDevices(BootContext &ctx) {
  gFeature = {};
  emu::Chipset *chipset = PlatformChipset();
  emu::PcdDatabase *pcd = PlatformPcd();
  const std::optional<NvmeFeatureDescription> &f = PlatformOf(ctx).nvmeFeature;
  if (chipset == nullptr || pcd == nullptr || !f) return;
  gFeature.offPad = chipset->PadId(f->offPadGroup, f->offPad);
  gFeature.onPad = chipset->PadId(f->onPadGroup, f->onPad);
  gFeature.chipset = chipset;
  pcd->Set8(kPcdNvmeSlotRootPort, f->slotRootPort);
  pcd->Set32(kPcdNvmeFeatureOffPad, gFeature.offPad);
  pcd->Set32(kPcdNvmeFeatureOnPad, gFeature.onPad);
  // Both pads low to begin with; the on-pad's output is locked, as firmware leaves it.
  chipset->SetPadConfig(gFeature.offPad, chipset->PadConfig(gFeature.offPad) & ~1u);
  chipset->SetPadConfig(gFeature.onPad, chipset->PadConfig(gFeature.onPad) & ~1u);
  chipset->SetOutputLock(gFeature.onPad, true);

  // The switch set in Setup late in DXE (the rest of the variable as it stands, or zero).
  if (!f->setup.empty()) {
    std::vector<uint8_t> setup(SETUP_VARIABLE_SIZE, 0);
    UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    if (const auto existing = ctx.emu.FindVariable(SETUP_VARIABLE_NAME, gSetupVariableGuid)) {
      setup = existing->Data;
      attributes = existing->Attributes;
      setup.resize(std::max<size_t>(setup.size(), SETUP_VARIABLE_SIZE), 0);
    }
    for (const SetupField &field : f->setup)
      for (size_t i = 0; i < field.width; ++i) setup[field.offset + i] = uint8_t(field.value >> (8 * i));
    ctx.emu.PutVariable(SETUP_VARIABLE_NAME, gSetupVariableGuid, attributes, setup);
  }

  emu::NvmeBus &bus = PlatformNvmeBus();
  auto add = [&](const NvmeFeatureDrive &d) {
    chipset->AddChipsetRootPort(d.rootPortIndex, d.rootPortFunction);
    emu::NvmeControllerConfig config;
    config.Model = d.model;
    config.Name = d.name;
    config.RootPortDevice = d.rootPortDevice;
    config.RootPortFunction = d.rootPortFunction;
    config.Bus = d.bus;
    config.Features[kVendorFeature] = d.feature;
    config.SaveSupported = d.saveSupported;
    config.EchoSetFeaturesValue = d.echoesSetValue;
    gFeature.controllers.push_back(&bus.AddController(config));
    gFeature.where.push_back("root port index " + std::to_string(d.rootPortIndex));
  };
  // NvmeFeatureDxe (TRUE expression) was dispatched with the first drivers, so it sees the drives
  // appear, in the platform's order.
  for (const NvmeFeatureDrive &d : f->drives) add(d);
}

void WriteNvmeFeatureReport(const BootContext &ctx, BootReport &report) {
  if (gFeature.controllers.empty() || PlatformChipset() != gFeature.chipset) return;
  ReportSection &controllers = report.Section("nvme_feature_controllers", "nvme feature: controllers", gFeature.controllers.size());
  for (size_t i = 0; i < gFeature.controllers.size(); ++i) {
    const emu::NvmeController &c = *gFeature.controllers[i];
    const auto saved = c.SavedFeatures.find(kVendorFeature);
    const bool wasSaved = saved != c.SavedFeatures.end();
    controllers
        .Add(c.Label + " \"" + c.Config.Model + "\" at bus " + std::to_string(int(c.Config.Bus)) + " behind Pci(" +
             Hex(c.Config.RootPortDevice, 2) + "," + Hex(c.Config.RootPortFunction, 1) + ") (" + gFeature.where[i] +
             "): feature 0xD8 " + Hex(c.Features.at(kVendorFeature), 8) + ", saved " +
             (wasSaved ? Hex(saved->second, 8) : std::string("none")))
        .Key(c.Label)
        .Field("controller", c.Label)
        .Field("model", c.Config.Model)
        .Field("bus", int(c.Config.Bus))
        .Field("root_port", {int(c.Config.RootPortDevice), int(c.Config.RootPortFunction)})
        .Field("feature", c.Features.at(kVendorFeature))
        .Field("saved", wasSaved ? ReportJson(saved->second) : ReportJson(nullptr));
  }
  std::vector<std::string> lines;
  std::vector<ReportJson> lineFields;
  for (const emu::NvmeController *c : gFeature.controllers)
    for (const emu::NvmeCommandRecord &r : c->Commands) {
      if (r.Opcode != NVME_ADMIN_GET_FEATURES_CMD && r.Opcode != NVME_ADMIN_SET_FEATURES_CMD) continue;
      lineFields.push_back({{"controller", c->Label},
                            {"command", r.Opcode == NVME_ADMIN_GET_FEATURES_CMD ? "Get Features" : "Set Features"},
                            {"namespace_arg", r.NamespaceIdArgument},
                            {"nsid", r.Nsid},
                            {"flags", r.Flags},
                            {"cdw10", r.Cdw10},
                            {"cdw11", r.Cdw11},
                            {"timeout", r.Timeout},
                            {"status", emu::StatusName(r.Status)},
                            {"dw0", r.Dw0},
                            {"dw3", r.Dw3}});
      lines.push_back(c->Label + ": " + (r.Opcode == NVME_ADMIN_GET_FEATURES_CMD ? "Get" : "Set") +
                      " Features namespace-arg " + Hex(r.NamespaceIdArgument, 8) + " nsid " + Hex(r.Nsid, 8) +
                      " flags " + Hex(r.Flags, 2) + " cdw10 " + Hex(r.Cdw10, 8) + " cdw11 " + Hex(r.Cdw11, 8) +
                      " timeout " + std::to_string(r.Timeout) + " -> " + emu::StatusName(r.Status) + ", dw0 " +
                      Hex(r.Dw0, 8) + " dw3 " + Hex(r.Dw3, 8));
    }
  ReportSection &exchanges = report.Section("nvme_feature_exchanges", "nvme feature: Get/Set Features exchanges", lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    exchanges.Add(lines[i]).Key(lineFields[i]["controller"].get<std::string>()).fields = lineFields[i];

  // The pads: what the chipset saw happen to them, and where they ended.
  std::vector<std::string> pads;
  const std::string offName = "pad " + Hex(gFeature.offPad, 8), onName = "pad " + Hex(gFeature.onPad, 8);
  for (const emu::TraceEntry &e : ctx.emu.Trace().Filter("gpio"))
    if (e.Text.starts_with(offName) || e.Text.starts_with(onName) || e.Text.find("output lock") != std::string::npos)
      pads.push_back(e.Text);
  ReportSection &driven = report.Section("nvme_feature_pads_driven", "nvme feature: pads driven", pads.size());
  for (const std::string &line : pads) driven.Add(line);
  // The last line is the pads' end state, after the changes counted above.
  const auto offLevel = gFeature.chipset->PadLevel(gFeature.offPad), onLevel = gFeature.chipset->PadLevel(gFeature.onPad);
  driven
      .Add("off-pad (PCD 370) " + offName + " level " + std::to_string(offLevel) + ", on-pad (PCD 349) " + onName +
           " level " + std::to_string(onLevel))
      .Key("end_state")
      .Field("off_pad", {{"pad", gFeature.offPad}, {"level", offLevel}})
      .Field("on_pad", {{"pad", gFeature.onPad}, {"level", onLevel}});
}

}  // namespace dxe_emu

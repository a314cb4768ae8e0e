// Every allocation of the dispatch half failed in turn: the outcomes stay those of a platform
// without memory to spare (refused and not queued, not recorded), nothing leaks, nothing crashes.
#include <set>
#include <string>

#include "tests/image-security-dispatch/DispatchHarness.h"
#include "emulator/bus/HardwareHook.h"
#include "kit/Module.h"

// The driver's own copy of the kit's module set-up.
KIT_DRIVER_MODULE(ImageSecurityDxe)

namespace isdtest {
namespace {

// Components shared by the set-up and the scenario, which the sweep calls separately. Reset drops
// them in reverse order of creation.
struct Platform {
  std::unique_ptr<emu::FirmwareVolumes> volumes;
  std::unique_ptr<emu::PlatformDevices> devices;
  std::unique_ptr<emu::StatusCodeRecorder> statusCodes;
  std::unique_ptr<emu::BootManager> bootManager;
  void Reset() {
    bootManager.reset();
    statusCodes.reset();
    devices.reset();
    volumes.reset();
  }
};

Platform gPlatform;
std::vector<std::string> gProblems;

// Collects a message instead of failing at once, so a run goes on to its leak check and its status
// can report the outcome.
void Expect(bool condition, const std::string& what) {
  if (!condition) gProblems.push_back(what);
}

void SetUpPlatform(emu::Emulator& e) {
  // Components from the previous run are dropped before new ones are attached to e.
  gPlatform.Reset();
  ImageSecurityDxe::ResetDispatchState();
  ImageSecurityDxe::ModuleSetup(nullptr, e.SystemTable());
  gPlatform.volumes = std::make_unique<emu::FirmwareVolumes>(e);
  // A volume extracted from the trusted one: judging it searches the volumes by name.
  EFI_PHYSICAL_ADDRESS extracted = gPlatform.volumes->PlaceHeader(0x40000);
  emu::HobBuilder hobs;
  hobs.AddRaw(emu::BuildFirmwareRegionHob({{kTrustedFvName, 0xFF000000, 0x200000, REGION_ATTRIBUTE_TRUSTED}}));
  hobs.AddFv3(extracted, 0x40000, 0, true, kTrustedFvName, kFileName);
  e.InstallHobList(hobs);
  gPlatform.devices = std::make_unique<emu::PlatformDevices>(e);
  gPlatform.statusCodes = std::make_unique<emu::StatusCodeRecorder>(e);
  gPlatform.statusCodes->Install();
  gPlatform.bootManager = std::make_unique<emu::BootManager>(e);
  emu::FirmwareVolumeSpec spec;
  spec.DevicePath = FvPath(kTrustedFvName);
  gPlatform.volumes->Install(spec);
  spec.DevicePath = FvPath(kExtractedFvName);
  // Address and length repeat those in the FV3 HOB above, which is how the driver ties this volume
  // to its trusted parent.
  spec.Address = extracted;
  spec.Length = 0x40000;
  gPlatform.volumes->Install(spec);
  gPlatform.devices->AddBlockDevice(UsbDiskPath(), true);
  gPlatform.devices->AddBlockDevice(SataDiskPath(), false);
}

// Every outstanding allocation the driver made must be one its state still points at.
std::set<uint64_t> ReferencedByDriver(emu::Emulator& e) {
  std::set<uint64_t> referenced;
  auto add = [&](const void* p) {
    if (p != nullptr) referenced.insert(reinterpret_cast<uint64_t>(p));
  };
  UINT32 count32 = 0;
  add(ImageSecurityDxe::SecurityHandlerEntries(&count32, nullptr));
  UINTN count = 0;
  const ImageSecurityDxe::DEFERRED_IMAGE_ENTRY* deferred = ImageSecurityDxe::DeferredImageEntries(&count);
  add(deferred);
  // Each queued entry points at a path held apart from the array, so both addresses count.
  for (UINTN i = 0; i < count; i++) add(deferred[i].DevicePath);
  add(ImageSecurityDxe::TrustedFvHandles(&count));
  UINT32 size = 0;
  add(ImageSecurityDxe::FirstRegionDescriptor(&size, &count));
  // The published region table was handed to the system but is still reachable, so it is not a
  // leak.
  add(e.FindConfigurationTable(kFirmwareRegionGuid));
  return referenced;
}

EFI_STATUS Scenario(emu::Emulator& e) {
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = e.StartHostDriverCall(
      u"ImageSecurityDxe",
      [](EFI_HANDLE h, EFI_SYSTEM_TABLE* st) {
        return ImageSecurityDxe::RunDriverEntry(ImageSecurityDxe::DriverEntry, h, st);
      },
      &image);
  // Start-up has to succeed even when the failed allocation falls inside the driver's entry.
  Expect(status == EFI_SUCCESS, "entry did not return EFI_SUCCESS");
  std::vector<uint8_t> usb = WithFile(UsbDiskPath()), sata = WithFile(SataDiskPath());
  std::vector<uint8_t> fvFile = WithFvFile(FvPath(kTrustedFvName));
  {
    // Calls into the driver are charged to it, as if it were running.
    emu::Emulator::OwnerScope owner(e, image);
    emu::BootManager& bm = *gPlatform.bootManager;
    Expect(bm.LoadImage(usb, SomeImage()) == EFI_ACCESS_DENIED, "external image allowed before End of DXE");
    Expect(bm.LoadImage(sata, SomeImage()) == EFI_ACCESS_DENIED, "external image allowed before End of DXE");
    // Same path as the first load: it is refused again and must not take a second place in the
    // queue.
    Expect(bm.LoadImage(usb, SomeImage()) == EFI_ACCESS_DENIED, "queued image allowed before End of DXE");
    EFI_STATUS fv = bm.LoadImage(fvFile, SomeImage());
    // Without room to record the volume its files are external; with it they load.
    Expect(fv == EFI_SUCCESS || fv == EFI_ACCESS_DENIED, "firmware volume image gave an odd status");
    EFI_STATUS inner = bm.LoadImage(WithFvFile(FvPath(kExtractedFvName)), SomeImage());
    Expect(inner == EFI_SUCCESS || inner == EFI_ACCESS_DENIED, "extracted volume image gave an odd status");
    // Until an allocation has failed, both volumes are trusted.
    Expect(e.AllocationFaultHit() || (fv == EFI_SUCCESS && inner == EFI_SUCCESS),
           "firmware volume image refused with every allocation granted");
    UINTN queued = 0;
    ImageSecurityDxe::DeferredImageEntries(&queued);
    // Five loads were made with four distinct paths: USB, SATA and one file in each volume. The
    // queue holds fewer when the volumes are trusted or an allocation failed.
    Expect(queued <= 4, "an image was queued twice");
    e.SignalEndOfDxe();
    bm.RetryDeferredImages();
    Expect(bm.LoadImage(sata, SomeImage()) == EFI_SUCCESS, "external image refused after End of DXE");
    Expect(bm.Connect(usb) == EFI_SUCCESS, "connect refused");
  }
  std::set<uint64_t> referenced = ReferencedByDriver(e);
  for (const emu::AllocationRecord& a : e.AllocationsOf(image)) {
    // Matched by exact start address and for pool only; page allocations are passed over.
    if (a.Kind == emu::AllocationKind::Pool && !referenced.count(a.Address)) {
      gProblems.push_back("unreferenced allocation of " + std::to_string(a.Size) + " bytes");
    }
  }
  // Turns collected problems into a run status, which the test checks for each run.
  return gProblems.empty() ? EFI_SUCCESS : EFI_ABORTED;
}

TEST(ImageSecurityFaultSweep, EveryAllocationFailureKeepsTheOutcomesAndLeaksNothing) {
  emu::AttachKitHardwareHook();
  emu::SweepOptions options;
  options.Setup = SetUpPlatform;
  emu::SweepReport report = emu::Emulator::SweepAllocationFailures(
      [](emu::Emulator& e) {
        // Messages are cleared per run, so one run's problem does not fail the following ones.
        gProblems.clear();
        EFI_STATUS status = Scenario(e);
        for (const std::string& p : gProblems) ADD_FAILURE() << p;
        return status;
      },
      options);
  // The last run's components are still held globally after the sweep, so they are dropped here.
  gPlatform.Reset();
  ImageSecurityDxe::ResetDispatchState();
  emu::DetachKitHardwareHook();
  EXPECT_TRUE(report.Completed);
  // Guards against a sweep that ends early with hardly an allocation failed.
  EXPECT_GT(report.Runs.size(), 5u);
  for (const emu::SweepRun& run : report.Runs) {
    EXPECT_EQ(run.Status, EFI_SUCCESS) << "failing allocation " << run.FailAt;
    // Checked beside the status, since a scenario that crashed would not have returned one.
    EXPECT_EQ(run.Exit, emu::GuardExit::Returned) << "failing allocation " << run.FailAt;
  }
}

}  // namespace
}  // namespace isdtest

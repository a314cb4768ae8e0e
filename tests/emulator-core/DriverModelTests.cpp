// ConnectController and DisconnectController with driver-binding drivers, and what reinstalling
// an interface or opening it exclusively does to the driver that holds it BY_DRIVER.
#include "Fixture.h"
#include "Protocol/DriverBinding.h"

namespace {

// A bus driver made for the tests: it manages controllers carrying kTestProtocolA (opened
// BY_DRIVER) and, when asked to, makes one child carrying kTestProtocolC.
struct TestDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first: Supported/Start/Stop get back to the driver from This
  std::string Name;
  // Points at the fixture's log, which the drivers share, so entries from different drivers keep
  // their call order.
  std::vector<std::string>* Log;
  bool MakesChild = false;
  bool RefusesToStop = false;
  // Supported and Start open this protocol BY_DRIVER. The child record in Start and Stop names
  // kTestProtocolA directly, so a driver with MakesChild set has to leave this at its default.
  const EFI_GUID* Manages = &kTestProtocolA;
  VOID* Held = nullptr;  // the interface it got in Start
  EFI_HANDLE StartedAs = nullptr;  // the image the platform ran Start as
  // Null while there is no child. Stop clears it once the child's interface is uninstalled.
  EFI_HANDLE Child = nullptr;
  // Only the address matters: it is the kTestProtocolC interface that a driver on the child
  // receives.
  int ChildInterface = 0;
};

// The cast holds only while Binding sits at offset 0, where its address is also the address of the
// TestDriver.
TestDriver* From(EFI_DRIVER_BINDING_PROTOCOL* This) { return reinterpret_cast<TestDriver*>(This); }
EFI_BOOT_SERVICES* Bs() { return emu::Emulator::Current()->BootServices(); }

// Probes by making the same BY_DRIVER open that Start will make, so a missing protocol and an
// interface held by another driver are both reported through the platform's own error status.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* i = nullptr;
  const EFI_GUID* g = From(This)->Manages;
  EFI_STATUS s = Bs()->OpenProtocol(controller, g, &i, This->DriverBindingHandle, controller,
                                    EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // The probe must be released before returning, or the driver would already hold the interface
  // when Start tries to open it.
  Bs()->CloseProtocol(controller, g, This->DriverBindingHandle, controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  TestDriver* d = From(This);
  EFI_STATUS s = Bs()->OpenProtocol(controller, d->Manages, &d->Held, This->DriverBindingHandle, controller,
                                    EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // Sampled inside the call because the owner is the driver's image only while Start runs; after
  // connecting, the tests expect it to be null again.
  d->StartedAs = emu::Emulator::Current()->CurrentOwner();
  d->Log->push_back(d->Name + " start");
  if (d->MakesChild) {
    // A null handle makes InstallProtocolInterface create a new one. A stale value from an earlier
    // start would be taken as an existing handle.
    d->Child = nullptr;
    Bs()->InstallProtocolInterface(&d->Child, &kTestProtocolC, EFI_NATIVE_INTERFACE, &d->ChildInterface);
    VOID* i = nullptr;
    // Records the child as a user of the controller's interface. The platform finds children
    // through such records, and this is how the child gets into the list passed to Stop.
    Bs()->OpenProtocol(controller, &kTestProtocolA, &i, This->DriverBindingHandle, d->Child,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  return EFI_SUCCESS;
}

// Works in two phases: a call with children removes just those, and a call with zero children lets
// go of the controller itself. A bus driver with one child therefore logs "stop 1" and then "stop
// 0".
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, UINTN children, EFI_HANDLE* list) {
  TestDriver* d = From(This);
  d->Log->push_back(d->Name + " stop " + std::to_string(children));
  // Refuses after logging but before changing anything, so the attempt is visible while Held and
  // the open records stay as they were.
  if (d->RefusesToStop) return EFI_DEVICE_ERROR;
  for (UINTN k = 0; k < children; ++k) {
    // The child's record is closed while its handle still exists; uninstalling kTestProtocolC, the
    // only protocol installed on it here, makes the handle invalid.
    Bs()->CloseProtocol(controller, &kTestProtocolA, This->DriverBindingHandle, list[k]);
    Bs()->UninstallProtocolInterface(list[k], &kTestProtocolC, &d->ChildInterface);
    d->Child = nullptr;
  }
  if (children == 0) {
    Bs()->CloseProtocol(controller, d->Manages, This->DriverBindingHandle, controller);
    d->Held = nullptr;
  }
  return EFI_SUCCESS;
}

struct DriverModel : EmulatorTest {
  std::vector<std::string> log;
  // Held by pointer so that a growing vector doesn't move the drivers: the platform keeps the
  // address of each Binding, and tests keep references from AddDriver.
  std::vector<std::unique_ptr<TestDriver>> drivers;
  // Two distinct addresses, so a test can tell which interface is installed or held.
  int interfaceA = 1, interfaceB = 2;
  EFI_HANDLE controller = nullptr;

  void SetUp() override {
    ASSERT_EQ(bs->InstallProtocolInterface(&controller, &kTestProtocolA, EFI_NATIVE_INTERFACE, &interfaceA),
              EFI_SUCCESS);
  }
  // Registers a driver under its own image handle, which serves as both ImageHandle and
  // DriverBindingHandle. Connecting is left to the test, so flags such as MakesChild can be set on
  // the returned reference first.
  TestDriver& AddDriver(const char* name, UINT32 version) {
    auto d = std::make_unique<TestDriver>();
    d->Binding = EFI_DRIVER_BINDING_PROTOCOL{Supported, Start, Stop, version, nullptr, nullptr};
    d->Name = name;
    d->Log = &log;
    EFI_HANDLE image = emu.CreateImageHandle(emu::ToUtf16(name).c_str());
    d->Binding.ImageHandle = image;
    d->Binding.DriverBindingHandle = image;
    EXPECT_EQ(bs->InstallProtocolInterface(&image, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &d->Binding),
              EFI_SUCCESS);
    drivers.push_back(std::move(d));
    return *drivers.back();
  }
  // Copies the open records into a vector so that the pool buffer allocated by the platform can be
  // freed here.
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens(EFI_HANDLE h, const EFI_GUID& g) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    EXPECT_EQ(bs->OpenProtocolInformation(h, &g, &entries, &count), EFI_SUCCESS);
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> out(entries, entries + count);
    bs->FreePool(entries);
    return out;
  }
};

TEST_F(DriverModel, ConnectStartsTheHighestVersionDriverThatSupportsTheController) {
  AddDriver("low", 0x10);
  AddDriver("high", 0x20);
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"high start"}));  // "low" finds the interface taken
  EXPECT_EQ(drivers[1]->Held, &interfaceA);
  // The interface is still held by "high", so Supported fails for both drivers and nothing is
  // started.
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(DriverModel, RecursiveConnectStartsDriversOnTheChildrenAsTheirImages) {
  TestDriver& bus = AddDriver("bus", 1);
  bus.MakesChild = true;
  TestDriver& device = AddDriver("device", 1);
  device.Manages = &kTestProtocolC;
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"bus start", "device start"}));
  // The device driver opened kTestProtocolC on the child, so it holds the interface that the bus
  // driver installed there.
  EXPECT_EQ(device.Held, &bus.ChildInterface);
  EXPECT_EQ(bus.StartedAs, bus.Binding.ImageHandle);
  EXPECT_EQ(device.StartedAs, device.Binding.ImageHandle);
  EXPECT_EQ(emu.CurrentOwner(), nullptr);
}

TEST_F(DriverModel, NonRecursiveConnectLeavesTheChildren) {
  TestDriver& bus = AddDriver("bus", 1);
  bus.MakesChild = true;
  // This driver would support the child, so its absence from the log shows that the child was not
  // connected.
  AddDriver("device", 1).Manages = &kTestProtocolC;
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"bus start"}));
}

TEST_F(DriverModel, ConnectTriesTheCallersDriversFirst) {
  TestDriver& low = AddDriver("low", 0x10);
  AddDriver("high", 0x20);
  // The list ends with a null handle. Being named here puts version 0x10 ahead of 0x20.
  EFI_HANDLE order[] = {low.Binding.DriverBindingHandle, nullptr};
  EXPECT_EQ(bs->ConnectController(controller, order, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"low start"}));
}

TEST_F(DriverModel, ConnectWithoutASupportingDriverFindsNothing) {
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&other, &kTestProtocolB, EFI_NATIVE_INTERFACE, &interfaceB), EFI_SUCCESS);
  AddDriver("a-only", 1);
  EXPECT_EQ(bs->ConnectController(other, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(bs->ConnectController(nullptr, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
}

TEST_F(DriverModel, DisconnectStopsTheChildrenThenTheDriver) {
  TestDriver& bus = AddDriver("bus", 1);
  bus.MakesChild = true;
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_NE(bus.Child, nullptr);
  EXPECT_EQ(bs->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"bus start", "bus stop 1", "bus stop 0"}));
  EXPECT_EQ(bus.Child, nullptr);
  // Neither the driver's BY_DRIVER record nor the child's BY_CHILD_CONTROLLER record may remain.
  EXPECT_TRUE(Opens(controller, kTestProtocolA).empty());
}

TEST_F(DriverModel, DisconnectOfTheLastChildStopsTheDriverToo) {
  TestDriver& bus = AddDriver("bus", 1);
  bus.MakesChild = true;
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(bs->DisconnectController(controller, bus.Binding.ImageHandle, bus.Child), EFI_SUCCESS);
  // That was its only child: the driver stops too.
  EXPECT_EQ(log, (std::vector<std::string>{"bus start", "bus stop 1", "bus stop 0"}));
}

TEST_F(DriverModel, DisconnectReportsADriverThatWillNotStop) {
  TestDriver& d = AddDriver("stubborn", 1);
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  d.RefusesToStop = true;
  EXPECT_EQ(bs->DisconnectController(controller, nullptr, nullptr), EFI_DEVICE_ERROR);
  // The address of the log is non-null but is no handle, so it is rejected as a driver image.
  EXPECT_EQ(bs->DisconnectController(controller, reinterpret_cast<EFI_HANDLE>(&log), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DriverModel, ReinstallStopsTheDriverAndStartsItOnTheNewInterface) {
  TestDriver& d = AddDriver("user", 1);
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Stop releases interfaceA, the interfaces are swapped, and the driver is connected again, so
  // its second Start picks up interfaceB.
  EXPECT_EQ(bs->ReinstallProtocolInterface(controller, &kTestProtocolA, &interfaceA, &interfaceB), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"user start", "user stop 0", "user start"}));
  EXPECT_EQ(d.Held, &interfaceB);
}

TEST_F(DriverModel, ReinstallIsDeniedWhileADriverWillNotLetGo) {
  TestDriver& d = AddDriver("stubborn", 1);
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  d.RefusesToStop = true;
  EXPECT_EQ(bs->ReinstallProtocolInterface(controller, &kTestProtocolA, &interfaceA, &interfaceB),
            EFI_ACCESS_DENIED);
  VOID* now = nullptr;
  EXPECT_EQ(bs->HandleProtocol(controller, &kTestProtocolA, &now), EFI_SUCCESS);
  EXPECT_EQ(now, &interfaceA);
  // Stop returned before clearing Held, so the driver's view still matches what is installed.
  EXPECT_EQ(d.Held, &interfaceA);
}

TEST_F(DriverModel, UninstallStopsTheDriverFirst) {
  TestDriver& bus = AddDriver("bus", 1);
  bus.MakesChild = true;
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kTestProtocolA, &interfaceA), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"bus start", "bus stop 1", "bus stop 0"}));
  // kTestProtocolA was the only protocol on the controller, so removing it also ends the handle.
  EXPECT_FALSE(emu.IsHandle(controller));
}

TEST_F(DriverModel, UninstallIsDeniedWhileADriverWillNotLetGo) {
  TestDriver& d = AddDriver("stubborn", 1);
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  d.RefusesToStop = true;
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kTestProtocolA, &interfaceA), EFI_ACCESS_DENIED);
  EXPECT_EQ(log, (std::vector<std::string>{"stubborn start", "stubborn stop 0"}));
  // The one record left is the driver's own BY_DRIVER open, which the refused stop did not close.
  ASSERT_EQ(Opens(controller, kTestProtocolA).size(), 1u);
  EXPECT_EQ(d.Held, &interfaceA);
}

struct ExclusiveCase {
  // Also becomes the driver's name, and so the prefix of the expected log entry.
  const char* name;
  UINT32 attributes;
  bool refuses;
  EFI_STATUS status;
};

TEST_F(DriverModel, ExclusiveOpenAsksTheDriverToStopFirst) {
  const ExclusiveCase cases[] = {
      {"EXCLUSIVE", EFI_OPEN_PROTOCOL_EXCLUSIVE, false, EFI_SUCCESS},
      {"BY_DRIVER | EXCLUSIVE", EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, false, EFI_SUCCESS},
      {"EXCLUSIVE, driver refuses", EFI_OPEN_PROTOCOL_EXCLUSIVE, true, EFI_ACCESS_DENIED},
      {"BY_DRIVER | EXCLUSIVE, driver refuses", EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, true,
       EFI_ACCESS_DENIED},
  };
  // A separate agent, so its open conflicts with the driver's instead of repeating it.
  EFI_HANDLE tool = emu.CreateImageHandle(u"tool");
  for (const ExclusiveCase& c : cases) {
    TestDriver& d = AddDriver(c.name, 1);
    ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS) << c.name;
    d.RefusesToStop = c.refuses;
    // Drops the "start" entry, leaving only what the exclusive open causes.
    log.clear();
    VOID* i = nullptr;
    EXPECT_EQ(bs->OpenProtocol(controller, &kTestProtocolA, &i, tool, controller, c.attributes), c.status) << c.name;
    EXPECT_EQ(log, (std::vector<std::string>{std::string(c.name) + " stop 0"})) << c.name;
    // A denied open must leave the caller's pointer null.
    EXPECT_EQ(i, c.status == EFI_SUCCESS ? &interfaceA : nullptr) << c.name;
    // Clean up for the next case: the tool lets go, the driver is told to stop for good.
    bs->CloseProtocol(controller, &kTestProtocolA, tool, controller);
    // Has to come before the disconnect: a driver that still refused would keep the interface, and
    // the next case's driver could not start.
    d.RefusesToStop = false;
    bs->DisconnectController(controller, nullptr, nullptr);
    // Removed last, since the platform needs the binding to call Stop. Left installed, this driver
    // would compete with the next case's driver, which has the same version.
    bs->UninstallProtocolInterface(d.Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid, &d.Binding);
  }
}

}  // namespace

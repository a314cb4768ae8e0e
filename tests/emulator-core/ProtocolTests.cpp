// The handle database: installation, notification queues, rollback, device-path lookup, open/close.
#include <cstring>

#include "Fixture.h"

namespace {

// Exercises the protocol handle database through the boot services table, from installation to
// lookup, opening and removal. Tests install interfaces on handles, then check which handle or
// interface each lookup returns and in which order. Registrations act as queues: an install adds
// its handle, and each lookup with the registration takes one out until nothing is left. Small
// context structures carry results out of event notifications. Several tests also make an
// operation fail halfway and check that the database looks as it did before.
struct EmulatorProtocolTests : EmulatorTest {
  // Stand for protocol interfaces. The tests compare their addresses and never read the values, so
  // distinct variables are all that is needed.
  int a = 1, b = 2, c = 3, other = 4;

  // The handle is passed by value: with null a new handle is created and returned, otherwise the
  // caller's own handle comes back. Failures use EXPECT_EQ because ASSERT_EQ cannot be used in a
  // function that returns a value.
  EFI_HANDLE Install(EFI_HANDLE h, const EFI_GUID& g, void* iface) {
    EXPECT_EQ(bs->InstallProtocolInterface(&h, &g, EFI_NATIVE_INTERFACE, iface), EFI_SUCCESS);
    return h;
  }
  // One LocateHandle (ByRegisterNotify) call.
  EFI_STATUS Next(void* registration, EFI_HANDLE* out) {
    // Room for exactly one handle, set anew on each call because LocateHandle may change it.
    UINTN size = sizeof(EFI_HANDLE);
    return bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, out);
  }
};

struct NotifyCounter {
  int calls = 0;
};
// Takes nothing from the registration's queue, so tests can count signals and walk the queue
// independently.
VOID EFIAPI CountNotify(EFI_EVENT, VOID* context) { ++static_cast<NotifyCounter*>(context)->calls; }

// Walks one registration through four stages: handles that existed before it, a new install, a
// reinstall, and an install withdrawn before it was read. Each stage empties the queue, so the
// next one starts from EFI_NOT_FOUND.
TEST_F(EmulatorProtocolTests, RegistrationHandsOutEarlierHandlesInInstallOrderThenLaterInstalls) {
  // h1 is created first, but A reaches h2 first: installation order is what counts.
  EFI_HANDLE h1 = Install(nullptr, kTestProtocolB, &other);
  EFI_HANDLE h2 = Install(nullptr, kTestProtocolB, &other);
  Install(h2, kTestProtocolA, &a);
  Install(h1, kTestProtocolA, &b);
  Install(nullptr, kTestProtocolC, &c);  // a handle without A is never handed out

  NotifyCounter counter;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &counter, &event), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kTestProtocolA, event, &registration), EFI_SUCCESS);
  // Registering does not signal the event for handles that already carry the protocol; they just
  // wait in the queue.
  EXPECT_EQ(counter.calls, 0);

  EFI_HANDLE got = nullptr;
  // A was put on h2 before h1, so h2 comes out first even though h1 is the older handle.
  ASSERT_EQ(Next(registration, &got), EFI_SUCCESS);
  EXPECT_EQ(got, h2);
  ASSERT_EQ(Next(registration, &got), EFI_SUCCESS);
  EXPECT_EQ(got, h1);
  EXPECT_EQ(Next(registration, &got), EFI_NOT_FOUND);

  EFI_HANDLE h3 = Install(nullptr, kTestProtocolA, &c);
  EXPECT_EQ(counter.calls, 1);
  // A reinstall counts as a new arrival: it signals the event again and puts h2, already handed
  // out once, back in the queue behind h3.
  ASSERT_EQ(bs->ReinstallProtocolInterface(h2, &kTestProtocolA, &a, &other), EFI_SUCCESS);
  EXPECT_EQ(counter.calls, 2);
  ASSERT_EQ(Next(registration, &got), EFI_SUCCESS);
  EXPECT_EQ(got, h3);
  ASSERT_EQ(Next(registration, &got), EFI_SUCCESS);
  EXPECT_EQ(got, h2);
  EXPECT_EQ(Next(registration, &got), EFI_NOT_FOUND);

  // Installed, then uninstalled before anyone asked: never handed out.
  EFI_HANDLE gone = Install(nullptr, kTestProtocolA, &a);
  EFI_HANDLE kept = Install(nullptr, kTestProtocolA, &b);
  // Takes the handle out of the queue as well, so the next lookup skips it and returns the one
  // installed after it.
  ASSERT_EQ(bs->UninstallProtocolInterface(gone, &kTestProtocolA, &a), EFI_SUCCESS);
  ASSERT_EQ(Next(registration, &got), EFI_SUCCESS);
  EXPECT_EQ(got, kept);
  EXPECT_EQ(Next(registration, &got), EFI_NOT_FOUND);
}

// What a driver's notification does: take every handle of its registration, one per call.
struct Drain {
  // Filled in by RegisterProtocolNotify after the event has been created. The event must not be
  // signalled before that, as the notification looks handles up with it.
  void* registration = nullptr;
  std::vector<EFI_HANDLE> seen;
  int calls = 0;
};
// Loops until the lookup fails, because one signal may stand for several waiting handles. The
// failure that ends the loop is the normal way out.
VOID EFIAPI DrainNotify(EFI_EVENT, VOID* context) {
  auto* d = static_cast<Drain*>(context);
  ++d->calls;
  EFI_BOOT_SERVICES* bs = emu::Emulator::Current()->BootServices();
  for (;;) {
    UINTN n = 0;
    EFI_HANDLE* handles = nullptr;
    if (bs->LocateHandleBuffer(ByRegisterNotify, nullptr, d->registration, &n, &handles) != EFI_SUCCESS) return;
    // A lookup by registration yields a single handle however many are waiting, which is why the
    // loop is needed.
    EXPECT_EQ(n, 1u);
    d->seen.push_back(handles[0]);
    // The buffer is allocated for the caller on each successful lookup, so it is freed on each
    // pass.
    bs->FreePool(handles);
  }
}

// Shows the usual driver pattern: register, signal the event once by hand to pick up what is
// already installed, then rely on the automatic signals.
TEST_F(EmulatorProtocolTests, SignalOnceAtCreationSeesEarlierInstancesThenEachLaterOne) {
  EFI_HANDLE early1 = Install(nullptr, kTestProtocolA, &a);
  EFI_HANDLE early2 = Install(nullptr, kTestProtocolA, &b);
  Drain drain;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DrainNotify, &drain, &event), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&kTestProtocolA, event, &drain.registration), EFI_SUCCESS);
  // Needed because registering alone does not signal; without it early1 and early2 would wait
  // until the next install.
  ASSERT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(drain.seen, (std::vector<EFI_HANDLE>{early1, early2}));
  // Installed at TPL_NOTIFY: the notification waits for the TPL to drop.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  // The event's level, TPL_CALLBACK (8), is below TPL_NOTIFY (16), so the install signals it but
  // the notification stays pending and seen still holds two handles.
  EFI_HANDLE late = Install(nullptr, kTestProtocolA, &c);
  EXPECT_EQ(drain.seen.size(), 2u);
  bs->RestoreTPL(old);
  EXPECT_EQ(drain.seen, (std::vector<EFI_HANDLE>{early1, early2, late}));
  // One call for the manual signal, which took two handles, and one for the late install.
  EXPECT_EQ(drain.calls, 2);
}

// One interface is installed before the registration and one after it, and LocateProtocol must
// return them in that order, one per call, before it reports EFI_NOT_FOUND.
TEST_F(EmulatorProtocolTests, LocateProtocolWithRegistrationWalksTheSameQueue) {
  Install(nullptr, kTestProtocolA, &a);
  EFI_EVENT event = nullptr;
  NotifyCounter counter;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &counter, &event);
  void* registration = nullptr;
  bs->RegisterProtocolNotify(&kTestProtocolA, event, &registration);
  Install(nullptr, kTestProtocolA, &b);
  void* iface = nullptr;
  ASSERT_EQ(bs->LocateProtocol(&kTestProtocolA, registration, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &a);
  ASSERT_EQ(bs->LocateProtocol(&kTestProtocolA, registration, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &b);
  EXPECT_EQ(bs->LocateProtocol(&kTestProtocolA, registration, &iface), EFI_NOT_FOUND);
  // Without a registration the search looks at the database itself, so it finds the first instance
  // again although the queue is used up.
  ASSERT_EQ(bs->LocateProtocol(&kTestProtocolA, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &a);
}

TEST_F(EmulatorProtocolTests, ClosingTheEventEndsItsRegistration) {
  EFI_EVENT event = nullptr;
  NotifyCounter counter;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &counter, &event);
  void* registration = nullptr;
  bs->RegisterProtocolNotify(&kTestProtocolA, event, &registration);
  // Closed before the install, so the install has no event left to signal and the count stays 0.
  bs->CloseEvent(event);
  Install(nullptr, kTestProtocolA, &a);
  EFI_HANDLE got;
  // The registration value itself has become invalid, which is a different answer from the
  // EFI_NOT_FOUND of a valid but empty queue.
  EXPECT_EQ(Next(registration, &got), EFI_INVALID_PARAMETER);
  EXPECT_EQ(counter.calls, 0);
}

// Protocols are installed in argument order, so A goes in, B collides with the one already on the
// handle, and A has to be taken off again. The handle, the original B and A's registration must
// look untouched.
TEST_F(EmulatorProtocolTests, InstallMultipleUndoesEverythingWhenOneGuidIsAlreadyThere) {
  EFI_HANDLE h = Install(nullptr, kTestProtocolB, &other);
  NotifyCounter counter;
  EFI_EVENT event = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &counter, &event);
  void* registration = nullptr;
  bs->RegisterProtocolNotify(&kTestProtocolA, event, &registration);

  // A copy, because the call takes the handle by address; comparing it with h afterwards shows
  // that the failure did not change it.
  EFI_HANDLE target = h;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&target, &kTestProtocolA, &a, &kTestProtocolB, &b, &kTestProtocolC,
                                                  &c, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(target, h);
  void* iface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(h, &kTestProtocolA, &iface), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->HandleProtocol(h, &kTestProtocolC, &iface), EFI_UNSUPPORTED);
  ASSERT_EQ(bs->HandleProtocol(h, &kTestProtocolB, &iface), EFI_SUCCESS);
  // Still the first interface: the refused B did not replace it.
  EXPECT_EQ(iface, &other);
  EFI_HANDLE got;
  EXPECT_EQ(Next(registration, &got), EFI_NOT_FOUND);  // the rolled-back A is not handed out

  // On a new handle, a duplicate within the call leaves no handle behind.
  EFI_HANDLE fresh = nullptr;
  const size_t before = emu.Handles().size();
  // The first pair would create the handle and the second fails on the same GUID. Both the
  // caller's variable and the number of handles must return to their former state.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&fresh, &kTestProtocolC, &c, &kTestProtocolC, &a, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(emu.Handles().size(), before);
}

// The registration is for B, the second pair, and must be signalled once by the combined install.
// The same handle then serves for the uninstall checks.
TEST_F(EmulatorProtocolTests, InstallMultipleInstallsAllThenNotifies) {
  NotifyCounter counter;
  EFI_EVENT event = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &counter, &event);
  void* registration = nullptr;
  bs->RegisterProtocolNotify(&kTestProtocolB, event, &registration);
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kTestProtocolA, &a, &kTestProtocolB, &b, nullptr), EFI_SUCCESS);
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(emu.ProtocolsOn(h).size(), 2u);
  // Uninstalling with one pair that does not match puts the others back.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kTestProtocolA, &a, &kTestProtocolB, &c, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(emu.ProtocolsOn(h).size(), 2u);
  ASSERT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kTestProtocolA, &a, &kTestProtocolB, &b, nullptr),
            EFI_SUCCESS);
  // Removing the last protocol destroys the handle. Looking it up then fails as an invalid
  // parameter, not as an unsupported protocol.
  EXPECT_FALSE(emu.IsHandle(h));
  void* iface;
  EXPECT_EQ(bs->HandleProtocol(h, &kTestProtocolA, &iface), EFI_INVALID_PARAMETER);
}

// Device paths built node by node.
std::vector<uint8_t> Path(std::initializer_list<std::pair<uint8_t, uint8_t>> pciNodes, bool withHd = false) {
  std::vector<uint8_t> p = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
  // Pairs are given as device, function, but a PCI node stores the function first, so the two are
  // swapped here. The third and fourth bytes of a node are its length, low byte first.
  for (auto [dev, fn] : pciNodes) p.insert(p.end(), {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, fn, dev});
  if (withHd) {
    p.insert(p.end(), {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 42, 0});
    // The node's length of 42 includes its 4-byte header, which leaves 38 bytes of payload. They
    // are filler, since no test here looks inside them.
    p.resize(p.size() + 38, 0x11);
  }
  p.insert(p.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return p;
}

TEST_F(EmulatorProtocolTests, LocateDevicePathPicksLongestPrefixAndAdvancesThePath) {
  // The installs below use pointers into these vectors as device path interfaces, so the vectors
  // must not be resized or destroyed while lookups run.
  auto root1 = Path({{1, 0}}), child = Path({{1, 0}, {0, 0}}), root2 = Path({{2, 0}}),
       deeper = Path({{1, 0}, {0, 0}, {3, 0}});
  EFI_HANDLE hRoot1 = nullptr, hChild = nullptr, hRoot2 = nullptr, hDeeper = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&hRoot1, &emu::kDevicePathProtocolGuid, root1.data(),
                                                  &kTestProtocolA, &a, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&hChild, &emu::kDevicePathProtocolGuid, child.data(),
                                                  &kTestProtocolA, &b, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&hRoot2, &emu::kDevicePathProtocolGuid, root2.data(),
                                                  &kTestProtocolA, &c, nullptr),
            EFI_SUCCESS);
  // The longest match of all, but without the protocol asked for.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&hDeeper, &emu::kDevicePathProtocolGuid, deeper.data(), nullptr),
            EFI_SUCCESS);

  struct Case {
    std::vector<uint8_t> query;
    EFI_HANDLE expected;
    // Bytes of the query that the match uses up, which is how far LocateDevicePath must advance
    // the path pointer.
    size_t remainderOffset;
    EFI_STATUS status;
  } cases[] = {
      {Path({{1, 0}, {0, 0}, {3, 0}}, true), hChild, 24, EFI_SUCCESS},
      {Path({{1, 0}, {0, 0}}), hChild, 24, EFI_SUCCESS},
      {Path({{1, 0}, {5, 0}}), hRoot1, 18, EFI_SUCCESS},
      {Path({{2, 0}}, true), hRoot2, 18, EFI_SUCCESS},
      {Path({{7, 0}}), nullptr, 0, EFI_NOT_FOUND},
  };
  // In the first case the query has PCI nodes 1, 0 and 3. The deepest handle matches all three but
  // lacks protocol A, so hChild wins with two nodes, 12 + 6 + 6 = 24 bytes, and the path is left
  // at node 3. For nodes 1 and 5 only the root matches, at 12 + 6 = 18.
  for (auto& k : cases) {
    // A separate pointer for each case, because the call moves it; the start of the query stays
    // available for measuring the distance.
    auto* dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(k.query.data());
    EFI_HANDLE found = nullptr;
    ASSERT_EQ(bs->LocateDevicePath(&kTestProtocolA, &dp, &found), k.status);
    // Without a match there is no handle or remainder to compare, so the expected values in that
    // row are not used.
    if (k.status != EFI_SUCCESS) continue;
    EXPECT_EQ(found, k.expected);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(dp) - k.query.data(), static_cast<ptrdiff_t>(k.remainderOffset));
  }
  // A second handle with exactly the same device path is refused.
  auto same = Path({{2, 0}});
  // The vector above is a different buffer with the same bytes as root2, so the refusal rests on
  // comparing contents, not addresses.
  EFI_HANDLE dup = nullptr;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&dup, &emu::kDevicePathProtocolGuid, same.data(), nullptr),
            EFI_ALREADY_STARTED);
}

TEST_F(EmulatorProtocolTests, InvalidHandlesAreRejected) {
  int notAHandle = 0;
  // The address of a local variable: non-null and readable, but never given out as a handle, so it
  // has to be recognised by looking it up in the database.
  EFI_HANDLE bad = &notAHandle;
  void* iface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(bad, &kTestProtocolA, &iface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->HandleProtocol(nullptr, &kTestProtocolA, &iface), EFI_INVALID_PARAMETER);
  // Null would be a request for a new handle here, which is why only the non-null bad handle is
  // tried.
  EXPECT_EQ(bs->InstallProtocolInterface(&bad, &kTestProtocolA, EFI_NATIVE_INTERFACE, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->UninstallProtocolInterface(bad, &kTestProtocolA, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->OpenProtocol(bad, &kTestProtocolA, &iface, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  EFI_GUID** guids;
  UINTN count;
  EXPECT_EQ(bs->ProtocolsPerHandle(bad, &guids, &count), EFI_INVALID_PARAMETER);
}

// Covers the usual two-step lookup: too small a size, then the reported size, followed by the
// variant that allocates the buffer itself.
TEST_F(EmulatorProtocolTests, LocateHandleReportsTheSizeItNeeds) {
  EFI_HANDLE h1 = Install(nullptr, kTestProtocolA, &a);
  EFI_HANDLE h2 = Install(nullptr, kTestProtocolA, &b);
  // Claims room for one handle although the buffer holds four: the size passed in is what counts,
  // not the real buffer.
  UINTN size = sizeof(EFI_HANDLE);
  EFI_HANDLE buffer[4] = {};
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kTestProtocolA, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  // Reuses the size written by the failed call, as a caller would, and gets the handles in the
  // order they were installed.
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &kTestProtocolA, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], h1);
  EXPECT_EQ(buffer[1], h2);
  // No match is an error of its own, not a success with a size of zero.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kTestProtocolC, nullptr, &size, buffer), EFI_NOT_FOUND);

  UINTN n = 0;
  EFI_HANDLE* all = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, &all), EFI_SUCCESS);
  // Only h1 and h2 exist in this test, so the fixture must not create handles of its own or this
  // count changes.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(bs->FreePool(all), EFI_SUCCESS);
}

// The driver handles need no special protocol; they serve as agents whose identity decides the
// answer to a second open.
TEST_F(EmulatorProtocolTests, OpenByDriverIsExclusivePerAgentAndBlocksUninstall) {
  EFI_HANDLE controller = Install(nullptr, kTestProtocolA, &a);
  EFI_HANDLE driver1 = Install(nullptr, kTestProtocolB, &b);
  EFI_HANDLE driver2 = Install(nullptr, kTestProtocolB, &c);
  void* iface = nullptr;
  ASSERT_EQ(bs->OpenProtocol(controller, &kTestProtocolA, &iface, driver1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(iface, &a);
  // The same agent and controller asking again learns that it already has the protocol open; a
  // different agent, tried next, is denied access.
  EXPECT_EQ(bs->OpenProtocol(controller, &kTestProtocolA, &iface, driver1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(bs->OpenProtocol(controller, &kTestProtocolA, &iface, driver2, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  // A test open asks only whether the protocol is present, so it works with null interface and
  // agent while a driver holds the protocol, and it leaves no record: the count below is still 1.
  EXPECT_EQ(bs->OpenProtocol(controller, &kTestProtocolA, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(bs->OpenProtocol(controller, &kTestProtocolB, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_UNSUPPORTED);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(controller, &kTestProtocolA, &info, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(info[0].AgentHandle, driver1);
  EXPECT_EQ(info[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  bs->FreePool(info);

  // The open by driver1 keeps the interface in place; the same call succeeds once that open has
  // been closed.
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kTestProtocolA, &a), EFI_ACCESS_DENIED);
  // Agent and controller must be those of the open, since together they identify the record.
  // Closing a second time finds none.
  ASSERT_EQ(bs->CloseProtocol(controller, &kTestProtocolA, driver1, controller), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseProtocol(controller, &kTestProtocolA, driver1, controller), EFI_NOT_FOUND);
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kTestProtocolA, &a), EFI_SUCCESS);
}

// C is installed before A, so a list sorted by name would fail this test.
TEST_F(EmulatorProtocolTests, ProtocolsPerHandleListsInstallationOrder) {
  EFI_HANDLE h = Install(nullptr, kTestProtocolC, &c);
  Install(h, kTestProtocolA, &a);
  EFI_GUID** guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_TRUE(emu::GuidEqual(*guids[0], kTestProtocolC));
  EXPECT_TRUE(emu::GuidEqual(*guids[1], kTestProtocolA));
  // One free releases the array; the GUIDs it points to are not freed separately.
  bs->FreePool(guids);
}

}  // namespace

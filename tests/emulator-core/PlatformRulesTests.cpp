// The platform as strict as firmware: what ExitBootServices takes away, the TPL each service allows,
// memory left alone in ExitBootServices notifications, known breaches, the clock that moves with
// every call, event types, variables after ExitBootServices and HandleProtocol's open record.
#include <cstring>

#include "Fixture.h"
#include "Protocol/SimpleTextIn.h"
#include "Protocol/SimpleTextOut.h"
#include "tests/support/StrictPlatform.h"

namespace {

// Checks that the emulated firmware enforces UEFI rules and reports breaches as text instead of
// failing the offending call. Fixture tests drive the boot and runtime service tables, then
// compare returned statuses, recorded violations, the system table or the virtual clock with what
// is expected. Rule-by-rule checks are tables of cases: a small function makes one service call
// and the loop compares the violation list afterwards. Tests that leave boot services must first
// fetch a current memory map key, and that step cannot be undone within one emulator.
struct PlatformRules : EmulatorTest {
  UINTN MapKey() {
    // The size starts at 0, so the first GetMemoryMap call fails and reports how many bytes the
    // map needs; the second call fills a buffer of that size and yields the key.
    UINTN size = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    // The buffer comes from the host's heap, not from AllocatePool, so making it does not itself
    // change the map being measured.
    std::vector<uint8_t> map(size);
    EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize,
                               &version),
              EFI_SUCCESS);
    return key;
  }
  // The key is fetched as part of the call, leaving no room for an allocation that would make it
  // stale. ASSERT_EQ returns from this helper alone, so a test carries on after a failure here.
  void ExitBootServices() { ASSERT_EQ(bs->ExitBootServices(nullptr, MapKey()), EFI_SUCCESS); }
};

// ---- ExitBootServices ----

TEST_F(PlatformRules, ExitBootServicesLeavesNoBootServicesOrConsolesInTheSystemTable) {
  // The two protocol structures stay zeroed because no console function is called; the test needs
  // non-null pointers that ExitBootServices can clear.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL conIn{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conOut{};
  EFI_HANDLE console = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&console, &kTestProtocolA, EFI_NATIVE_INTERFACE, &conIn), EFI_SUCCESS);
  // Fills the console fields first, so the null checks below prove that they were cleared and not
  // merely never set.
  emu.SetConsole(console, &conIn, console, &conOut);
  ExitBootServices();
  EXPECT_EQ(st->ConsoleInHandle, nullptr);
  EXPECT_EQ(st->ConIn, nullptr);
  EXPECT_EQ(st->ConsoleOutHandle, nullptr);
  EXPECT_EQ(st->ConOut, nullptr);
  EXPECT_EQ(st->StandardErrorHandle, nullptr);
  EXPECT_EQ(st->StdErr, nullptr);
  EXPECT_EQ(st->BootServices, nullptr);
  EXPECT_EQ(st->RuntimeServices, rt);  // the runtime services stay
  // The header checksum is defined over the table with its own CRC32 field set to zero. The sum is
  // therefore recomputed on a copy, which shows that the emulator refreshed it after clearing the
  // pointers.
  EFI_SYSTEM_TABLE copy = *st;
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(emu::Crc32(&copy, st->Hdr.HeaderSize), st->Hdr.CRC32);
  EXPECT_TRUE(emu.BootServicesExited());
}

// The late calls still work and return success; the breach shows up in the violation list, one
// entry per call and in call order. The text ends in "(in platform)" because no image is running.
TEST_F(PlatformRules, BootServiceCalledAfterExitBootServicesIsAViolation) {
  ExitBootServices();
  // Declared after the legitimate exit and before the first forbidden call, so that it is in scope
  // when the violations are recorded.
  dxetest::ExpectViolations expected;
  VOID* buffer = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_SUCCESS);  // through a pointer kept from before
  bs->FreePool(buffer);
  EXPECT_EQ(emu.Violations(), (std::vector<std::string>{"AllocatePool called after ExitBootServices (in platform)",
                                                        "FreePool called after ExitBootServices (in platform)"}));
}

// ---- memory in ExitBootServices notifications ----

struct ExitNotifyCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. Memory
  // allocated before the exit has to reach them through the parameters.
  void (*act)(EFI_BOOT_SERVICES* bs, void* earlier, EFI_PHYSICAL_ADDRESS pages);
  const char* violation;  // empty: none
};

// Carries one case and its earlier allocations through the single context pointer of an event. It
// must outlive the ExitBootServices call, during which the notification reads it.
struct ExitNotifyContext {
  const ExitNotifyCase* c;
  void* earlier;
  EFI_PHYSICAL_ADDRESS pages;
};

// A notification receives no system table, so the boot services are taken from the current
// emulator.
VOID EFIAPI ExitNotify(EFI_EVENT, VOID* context) {
  auto* x = static_cast<ExitNotifyContext*>(context);
  x->c->act(emu::Emulator::Current()->BootServices(), x->earlier, x->pages);
}

// Does the same two-step query as the fixture's MapKey, but for a given boot services table,
// because the test below creates its own emulators instead of using the fixture.
UINTN MapKeyOf(EFI_BOOT_SERVICES* bs) {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
  std::vector<uint8_t> map(size);
  EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize,
                             &version),
            EFI_SUCCESS);
  return key;
}

// Runs each case through a whole exit. A memory service called in the notification must give one
// violation that names the image owning the event, while the exit itself still completes.
TEST(PlatformRulesAtExit, MemoryChangedInAnExitBootServicesNotificationIsAViolationOfTheImage) {
  const ExitNotifyCase cases[] = {
      {"AllocatePool",
       [](EFI_BOOT_SERVICES* b, void*, EFI_PHYSICAL_ADDRESS) {
         VOID* p = nullptr;
         b->AllocatePool(EfiBootServicesData, 16, &p);
       },
       "AllocatePool changes the memory map in an ExitBootServices notification (in OsHelper)"},
      {"FreePool", [](EFI_BOOT_SERVICES* b, void* earlier, EFI_PHYSICAL_ADDRESS) { b->FreePool(earlier); },
       "FreePool changes the memory map in an ExitBootServices notification (in OsHelper)"},
      {"AllocatePages",
       [](EFI_BOOT_SERVICES* b, void*, EFI_PHYSICAL_ADDRESS) {
         // Only an output here: with AllocateAnyPages the starting value does not choose the
         // address.
         EFI_PHYSICAL_ADDRESS a = 0;
         b->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a);
       },
       "AllocatePages changes the memory map in an ExitBootServices notification (in OsHelper)"},
      {"FreePages", [](EFI_BOOT_SERVICES* b, void*, EFI_PHYSICAL_ADDRESS pages) { b->FreePages(pages, 1); },
       "FreePages changes the memory map in an ExitBootServices notification (in OsHelper)"},
      {"LocateHandleBuffer",
       [](EFI_BOOT_SERVICES* b, void*, EFI_PHYSICAL_ADDRESS) {
         // LocateHandleBuffer allocates its result for the caller, so the expected violation names
         // AllocatePool, the service that changes the map, and not the call the notification made.
         UINTN n = 0;
         EFI_HANDLE* handles = nullptr;
         b->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, &handles);
       },
       "AllocatePool changes the memory map in an ExitBootServices notification (in OsHelper)"},
      {"no memory service",
       [](EFI_BOOT_SERVICES* b, void*, EFI_PHYSICAL_ADDRESS) {
         // The control case: a boot service that leaves memory alone is still permitted in the
         // notification and must record nothing.
         UINT64 count = 0;
         b->GetNextMonotonicCount(&count);
       },
       ""},
  };
  for (const ExitNotifyCase& c : cases) {
    // ExitBootServices ends boot services for an emulator, so each case needs a new one; this also
    // starts its violation list empty.
    emu::Emulator emu;
    EFI_BOOT_SERVICES* bs = emu.BootServices();
    ExitNotifyContext context{&c, nullptr, 0};
    // The pool block and the page are allocated before the exit, giving the FreePool and FreePages
    // cases something valid to free. Their only breach is then the moment at which they free it.
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 32, &context.earlier), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &context.pages), EFI_SUCCESS);
    // The event belongs to an image: the violation names it.
    EFI_EVENT event = nullptr;
    // Creating the event inside a host driver call makes OsHelper its owner. The lambda returns
    // the CreateEvent status as the driver's own, and the null check below catches a failure.
    emu.StartHostDriverCall(u"OsHelper", [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
      return st->BootServices->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, ExitNotify, &context, &event);
    });
    ASSERT_NE(event, nullptr);
    std::vector<std::string> heard;
    // Collects what the handler is told, to compare it with the recorded list. The former handler
    // is kept and put back right after the exit, before the checks, so later cases and tests do
    // not write to this local vector.
    auto previous = emu::Emulator::SetViolationHandler([&](const std::string& t) { heard.push_back(t); });
    // Succeeds even in the cases that allocate or free during the notification, after the key was
    // taken: the change is reported as a violation, not as a failed exit.
    EXPECT_EQ(bs->ExitBootServices(nullptr, MapKeyOf(bs)), EFI_SUCCESS) << c.name;
    emu::Emulator::SetViolationHandler(std::move(previous));
    const std::vector<std::string> expected =
        *c.violation ? std::vector<std::string>{c.violation} : std::vector<std::string>{};
    EXPECT_EQ(emu.Violations(), expected) << c.name;
    EXPECT_EQ(heard, expected) << c.name;  // the run fails
    EXPECT_TRUE(emu.BootServicesExited()) << c.name;
  }
}

// ---- TPL limits ----

struct TplCase {
  const char* name;
  // The level the loop raises to before the call. Calls that must do some setup at a lower level
  // use TPL_APPLICATION here and raise the level themselves.
  EFI_TPL tpl;
  void (*call)(EFI_SYSTEM_TABLE* st);
  const char* violation;  // empty: allowed there
};

void Pool(EFI_SYSTEM_TABLE* st) {
  VOID* p = nullptr;
  st->BootServices->AllocatePool(EfiBootServicesData, 8, &p);  // the emulator frees it at the end
}
// The status is ignored, as in the other small callers here: the table judges whether the call was
// allowed at its level, not what it returned. The known-breach test uses this function too.
void ReadVariable(EFI_SYSTEM_TABLE* st) {
  UINTN size = 0;
  st->RuntimeServices->GetVariable(u"Nothing", &kTestProtocolA, nullptr, &size, nullptr);
}
void WriteVariable(EFI_SYSTEM_TABLE* st) {
  UINT8 b = 1;
  st->RuntimeServices->SetVariable(u"Something", &kTestProtocolA, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &b);
}
void NextVariable(EFI_SYSTEM_TABLE* st) {
  CHAR16 name[64] = {};
  UINTN size = sizeof name;
  EFI_GUID guid{};
  st->RuntimeServices->GetNextVariableName(&size, name, &guid);
}
void Time(EFI_SYSTEM_TABLE* st) {
  EFI_TIME t{};
  st->RuntimeServices->GetTime(&t, nullptr);
}
void Locate(EFI_SYSTEM_TABLE* st) {
  VOID* i = nullptr;
  st->BootServices->LocateProtocol(&kTestProtocolA, nullptr, &i);
}
// Takes the console input handle as its controller, so the test must have set the console before
// this runs.
void Connect(EFI_SYSTEM_TABLE* st) { st->BootServices->ConnectController(st->ConsoleInHandle, nullptr, nullptr, FALSE); }
void Load(EFI_SYSTEM_TABLE* st) {
  EFI_HANDLE image = nullptr;
  // Four bytes are too few for a real image, so nothing gets loaded; the level check is what
  // counts.
  UINT8 bytes[4] = {};
  st->BootServices->LoadImage(FALSE, st->ConsoleInHandle, nullptr, bytes, sizeof bytes, &image);
}
void NewEvent(EFI_SYSTEM_TABLE* st) {
  EFI_EVENT e = nullptr;
  st->BootServices->CreateEvent(0, 0, nullptr, nullptr, &e);
}
void Signal(EFI_SYSTEM_TABLE* st) {
  EFI_EVENT e = nullptr;
  // The event is created before the level is raised, because CreateEvent is itself limited to TPL
  // 16 and would add a violation of its own at TPL 31.
  st->BootServices->CreateEvent(0, 0, nullptr, nullptr, &e);
  const EFI_TPL old = st->BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  st->BootServices->SignalEvent(e);
  // Cancelling needs no running timer; the call is made to show that SetTimer has no level limit
  // below TPL 31.
  st->BootServices->SetTimer(e, TimerCancel, 0);
  st->BootServices->Stall(1);
  st->BootServices->RestoreTPL(old);
}
void Check(EFI_SYSTEM_TABLE* st) {
  EFI_EVENT e = nullptr;
  // Created at the row's TPL_APPLICATION for the same reason as in Signal, so that CheckEvent is
  // the one call breaking its limit.
  st->BootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &e);
  const EFI_TPL old = st->BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  st->BootServices->CheckEvent(e);
  st->BootServices->RestoreTPL(old);
}

// TPL_CALLBACK is 8, TPL_NOTIFY 16 and TPL_HIGH_LEVEL 31, the numbers seen in the messages. A call
// at exactly its limit is allowed: AllocatePool passes at 16 and is reported at 31, GetVariable
// passes at 8 and is reported at 16.
TEST_F(PlatformRules, EachServiceIsAllowedUpToItsTpl) {
  const TplCase cases[] = {
      {"pool at TPL_NOTIFY", TPL_NOTIFY, Pool, ""},
      {"pool at TPL_HIGH_LEVEL", TPL_HIGH_LEVEL, Pool, "AllocatePool called at TPL 31 (allowed up to 16)"},
      {"GetVariable at TPL_CALLBACK", TPL_CALLBACK, ReadVariable, ""},
      {"GetVariable at TPL_NOTIFY", TPL_NOTIFY, ReadVariable, "GetVariable called at TPL 16 (allowed up to 8)"},
      {"SetVariable at TPL_NOTIFY", TPL_NOTIFY, WriteVariable, "SetVariable called at TPL 16 (allowed up to 8)"},
      {"GetNextVariableName at TPL_NOTIFY", TPL_NOTIFY, NextVariable,
       "GetNextVariableName called at TPL 16 (allowed up to 8)"},
      {"GetTime at TPL_NOTIFY", TPL_NOTIFY, Time, "GetTime called at TPL 16 (allowed up to 8)"},
      {"LocateProtocol at TPL_NOTIFY", TPL_NOTIFY, Locate, ""},
      {"LocateProtocol at TPL_HIGH_LEVEL", TPL_HIGH_LEVEL, Locate, "LocateProtocol called at TPL 31 (allowed up to 16)"},
      {"ConnectController at TPL_HIGH_LEVEL", TPL_HIGH_LEVEL, Connect,
       "ConnectController called at TPL 31 (allowed up to 16)"},
      {"LoadImage at TPL_CALLBACK", TPL_CALLBACK, Load, ""},
      {"LoadImage at TPL_NOTIFY", TPL_NOTIFY, Load, "LoadImage called at TPL 16 (allowed up to 8)"},
      {"CreateEvent at TPL_HIGH_LEVEL", TPL_HIGH_LEVEL, NewEvent, "CreateEvent called at TPL 31 (allowed up to 16)"},
      {"SignalEvent, SetTimer and Stall at TPL_HIGH_LEVEL", TPL_APPLICATION, Signal, ""},
      {"CheckEvent at TPL_HIGH_LEVEL", TPL_APPLICATION, Check, "CheckEvent called at TPL 31 (allowed up to 16)"},
  };
  EFI_HANDLE console = nullptr;
  // Installing on a null handle creates one. The protocol and its null interface do not matter,
  // since only the handle is used.
  ASSERT_EQ(bs->InstallProtocolInterface(&console, &kTestProtocolB, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  emu.SetConsole(console, nullptr, nullptr, nullptr);  // a handle for the calls that need one
  dxetest::ExpectViolations expected;
  // Violations pile up over the whole loop, so each row is judged by growth: one more entry than
  // before, or none. Updating this count at the end of a row keeps one row's breach from being
  // charged to the next.
  size_t seen = 0;
  for (const TplCase& c : cases) {
    const EFI_TPL old = bs->RaiseTPL(c.tpl);
    c.call(st);
    bs->RestoreTPL(old);
    const auto& all = emu.Violations();
    // A missing violation stops the test through ASSERT_EQ, which also protects the back() call
    // below from an empty list.
    if (*c.violation) {
      ASSERT_EQ(all.size(), seen + 1) << c.name;
      EXPECT_EQ(all.back(), std::string(c.violation) + " (in platform)") << c.name;
    } else {
      EXPECT_EQ(all.size(), seen) << c.name << ": " << (all.empty() ? "" : all.back());
    }
    seen = all.size();
  }
}

TEST_F(PlatformRules, KnownBreachIsRecordedAndFailsNothing) {
  // The acceptance is tied to a service and an image name together. Its reason reappears in the
  // recorded text, after "known:".
  emu.AcceptKnownBreach("GetVariable", "BootDeviceCheck", "reads BootCurrent at TPL_NOTIFY by design");
  std::vector<std::string> heard;
  auto previous = emu::Emulator::SetViolationHandler([&](const std::string& t) { heard.push_back(t); });
  // Both drivers commit the same breach. BootDeviceCheck goes to the known list, while Other,
  // which has no acceptance, still counts as a violation.
  for (const char16_t* name : {u"BootDeviceCheck", u"Other"})
    emu.StartHostDriverCall(name, [](EFI_HANDLE, EFI_SYSTEM_TABLE* table) {
      const EFI_TPL old = table->BootServices->RaiseTPL(TPL_NOTIFY);
      ReadVariable(table);
      table->BootServices->RestoreTPL(old);
      return EFI_SUCCESS;
    });
  emu::Emulator::SetViolationHandler(std::move(previous));
  EXPECT_EQ(emu.KnownBreaches(),
            (std::vector<std::string>{"GetVariable called at TPL 16 (allowed up to 8) (in BootDeviceCheck) [known: "
                                      "reads BootCurrent at TPL_NOTIFY by design]"}));
  EXPECT_EQ(emu.Violations(), (std::vector<std::string>{"GetVariable called at TPL 16 (allowed up to 8) (in Other)"}));
  // The handler heard about Other alone, so an accepted breach does not reach it.
  EXPECT_EQ(heard, emu.Violations());
}

// Notifications run as the image that made the event: what they allocate and break is theirs.
VOID EFIAPI AllocateInNotify(EFI_EVENT, VOID* context) {
  emu::Emulator::Current()->BootServices()->AllocatePool(EfiBootServicesData, 24, static_cast<VOID**>(context));
}

// The signal is raised from test code after the driver's call has returned, so the owner of the
// block can only come from the event. Afterwards the current owner must be back to none.
TEST_F(PlatformRules, NotificationsRunAsTheImageThatCreatedTheEvent) {
  EFI_EVENT event = nullptr;
  VOID* block = nullptr;
  EFI_HANDLE driver = nullptr;
  emu.StartHostDriverCall(
      u"Notifier",
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE* table) {
        return table->BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AllocateInNotify, &block, &event);
      },
      &driver);
  // The test runs below TPL_CALLBACK, so the notification has finished by the time SignalEvent
  // returns, and block can be checked at once.
  ASSERT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(emu.FindAllocation(block)->Owner, driver);
  EXPECT_EQ(emu.CurrentOwner(), nullptr);
  bs->FreePool(block);
}

// ---- the clock ----

TEST_F(PlatformRules, PollingCheckEventEndsOnTheVirtualClock) {
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  // Timer units are 100 ns: 10000 units are 1,000,000 ns.
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 10000), EFI_SUCCESS);  // 1 ms
  // Starts at 1 because the final, successful check leaves the loop without being counted. The
  // bound of 100000 ends the test if the clock should stand still.
  size_t polls = 1;
  while (bs->CheckEvent(timer) == EFI_NOT_READY && polls < 100000) ++polls;
  EXPECT_EQ(polls, 1000000 / emu::kServiceCallNs);  // each poll is one call's worth of time
}

// Written by the notification and read by the timer test, which resets it before arming the timer.
uint64_t gFiredAt = 0;
VOID EFIAPI RecordTime(EFI_EVENT, VOID*) { gFiredAt = emu::Emulator::Current()->NowNs(); }

TEST_F(PlatformRules, TimersFireAtTheirExactDeadlineWhileServicesAreCalled) {
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordTime, nullptr, &timer), EFI_SUCCESS);
  gFiredAt = 0;
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 25), EFI_SUCCESS);  // 2.5 us: between two calls
  // Taken after SetTimer has returned, so that call's own cost is already in the clock; 25 units
  // of 100 ns give the 2500 ns.
  const uint64_t deadline = emu.NowNs() + 2500;
  UINT64 count = 0;
  for (int i = 0; i < 5; ++i) bs->GetNextMonotonicCount(&count);
  // The notification must read the deadline itself, not the end of the service call during which
  // the timer expired. The check after it shows that firing the timer adds no time beyond the five
  // calls.
  EXPECT_EQ(gFiredAt, deadline);
  EXPECT_EQ(emu.NowNs(), deadline - 2500 + 5 * emu::kServiceCallNs);
}

// Calling the emulator object directly leaves the clock alone, while going through the service
// table costs one call, even for a stall of zero microseconds.
TEST_F(PlatformRules, HostCodeCallsCostNoTime) {
  const uint64_t before = emu.NowNs();
  VOID* p = nullptr;
  ASSERT_EQ(emu.AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  emu.FreePool(p);
  EXPECT_EQ(emu.NowNs(), before);
  bs->Stall(0);
  EXPECT_EQ(emu.NowNs(), before + emu::kServiceCallNs);
}

// ---- event types ----

TEST_F(PlatformRules, UndefinedEventTypeBitsAreRefused) {
  // Some of these bits occur inside valid types: EVT_SIGNAL_EXIT_BOOT_SERVICES is 0x201 and
  // EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE is 0x60000202. Alone, or with other flags added, they are
  // refused, so those two types are accepted as whole values and not bit by bit.
  for (const UINT32 type : {0x1U, 0x2U, 0x20000000U, 0x400U, EVT_TIMER | 0x1U, EVT_RUNTIME | 0x20000000U,
                            EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_TIMER, 0x00010000U}) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEvent(type, TPL_CALLBACK, RecordTime, nullptr, &e), EFI_INVALID_PARAMETER) << std::hex << type;
  }
  // Type 0 is valid too, and the callback passed with it does no harm, although such an event has
  // no notification type.
  for (const UINT32 type : {0U, EVT_TIMER, EVT_TIMER | EVT_NOTIFY_WAIT, EVT_RUNTIME | EVT_NOTIFY_SIGNAL,
                            EVT_SIGNAL_EXIT_BOOT_SERVICES, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE}) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEvent(type, TPL_CALLBACK, RecordTime, nullptr, &e), EFI_SUCCESS) << std::hex << type;
  }
}

// ---- HandleProtocol ----

TEST_F(PlatformRules, HandleProtocolOpensByHandleProtocolForTheCore) {
  EFI_HANDLE core = emu.CreateImageHandle(u"DxeCore");
  // HandleProtocol has no agent parameter, so its open record is booked on this handle.
  emu.SetCoreImageHandle(core);
  int interface = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kTestProtocolA, EFI_NATIVE_INTERFACE, &interface), EFI_SUCCESS);
  VOID* found = nullptr;
  ASSERT_EQ(bs->HandleProtocol(h, &kTestProtocolA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interface);
  ASSERT_EQ(bs->HandleProtocol(h, &kTestProtocolA, &found), EFI_SUCCESS);
  EXPECT_EQ(bs->HandleProtocol(h, &kTestProtocolB, &found), EFI_UNSUPPORTED);
  // The failed lookup must clear the pointer left over from the successful one before it.
  EXPECT_EQ(found, nullptr);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(h, &kTestProtocolA, &entries, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].AgentHandle, core);
  EXPECT_EQ(entries[0].ControllerHandle, nullptr);
  EXPECT_EQ(entries[0].Attributes, static_cast<UINT32>(EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL));
  // Two successful calls share one record with a count of 2; the failed lookup of another protocol
  // adds nothing to it.
  EXPECT_EQ(entries[0].OpenCount, 2u);
  bs->FreePool(entries);
  // The record does not keep the interface from being uninstalled.
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kTestProtocolA, &interface), EFI_SUCCESS);
}

// ---- variables ----

constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Adds runtime access to the boot-only set; this bit decides whether a variable stays visible
// after ExitBootServices.
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

// A size of 0 asks for deletion. Attributes that include an access bit must equal the stored ones,
// while a value without access bits deletes regardless, as the bare EFI_VARIABLE_NON_VOLATILE row
// shows.
TEST_F(PlatformRules, DeletingNeedsTheStoredAttributesOrNoAccessAttributes) {
  struct Case {
    const char* name;
    UINT32 attributes;
    EFI_STATUS status;
    bool deleted;
  } cases[] = {
      {"same attributes", kNvBs, EFI_SUCCESS, true},
      {"no attributes", 0, EFI_SUCCESS, true},
      {"no access attributes", EFI_VARIABLE_NON_VOLATILE, EFI_SUCCESS, true},
      {"fewer attributes", EFI_VARIABLE_BOOTSERVICE_ACCESS, EFI_INVALID_PARAMETER, false},
      {"more attributes", kNvBsRt, EFI_INVALID_PARAMETER, false},
  };
  const UINT8 value = 7;
  for (const Case& c : cases) {
    // Writes the variable anew for each row. After a refused deletion the old one is still there,
    // and writing it again with the same attributes succeeds.
    ASSERT_EQ(rt->SetVariable(u"Victim", &kTestProtocolA, kNvBs, 1, &value), EFI_SUCCESS) << c.name;
    EXPECT_EQ(rt->SetVariable(u"Victim", &kTestProtocolA, c.attributes, 0, nullptr), c.status) << c.name;
    EXPECT_EQ(!emu.FindVariable(u"Victim", kTestProtocolA).has_value(), c.deleted) << c.name;
  }
}

// Looks at the same variables through reading, listing, writing and deleting. All three are stored
// before the exit, since a boot-only variable can no longer be created after it.
TEST_F(PlatformRules, OnlyRuntimeVariablesRemainAfterExitBootServices) {
  const UINT8 value = 1;
  ASSERT_EQ(rt->SetVariable(u"BootOnly", &kTestProtocolA, kNvBs, 1, &value), EFI_SUCCESS);
  ASSERT_EQ(rt->SetVariable(u"Runtime", &kTestProtocolA, kNvBsRt, 1, &value), EFI_SUCCESS);
  ASSERT_EQ(rt->SetVariable(u"Volatile", &kTestProtocolA, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                            1, &value),
            EFI_SUCCESS);
  ExitBootServices();

  UINT8 buffer[4];
  UINTN size = sizeof buffer;
  EXPECT_EQ(rt->GetVariable(u"BootOnly", &kTestProtocolA, nullptr, &size, buffer), EFI_NOT_FOUND);
  // GetVariable uses the size for output too, so it is set again before the next read.
  size = sizeof buffer;
  EXPECT_EQ(rt->GetVariable(u"Runtime", &kTestProtocolA, nullptr, &size, buffer), EFI_SUCCESS);

  std::vector<std::u16string> names;
  CHAR16 name[64] = {};
  EFI_GUID guid{};
  for (;;) {
    // Reset on every pass because the service overwrites it with the length of the name found. The
    // name and GUID are kept, since they tell the service where to continue.
    UINTN nameSize = sizeof name;
    if (rt->GetNextVariableName(&nameSize, name, &guid) != EFI_SUCCESS) break;
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Runtime", u"Volatile"}));

  EXPECT_EQ(rt->SetVariable(u"BootOnly", &kTestProtocolA, kNvBs, 1, &value), EFI_INVALID_PARAMETER);
  // Deleting the hidden variable reports it as not found, whereas writing it with boot-only
  // attributes is an invalid parameter.
  EXPECT_EQ(rt->SetVariable(u"BootOnly", &kTestProtocolA, 0, 0, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(rt->SetVariable(u"NewBootOnly", &kTestProtocolA, kNvBs, 1, &value), EFI_INVALID_PARAMETER);
  // The volatile variable can still be read and listed at runtime but no longer changed; the
  // non-volatile ones below can be created and deleted.
  EXPECT_EQ(rt->SetVariable(u"Volatile", &kTestProtocolA, 0, 0, nullptr), EFI_WRITE_PROTECTED);
  EXPECT_EQ(rt->SetVariable(u"NewRuntime", &kTestProtocolA, kNvBsRt, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(rt->SetVariable(u"Runtime", &kTestProtocolA, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(emu.FindVariable(u"BootOnly", kTestProtocolA).has_value());  // still stored, only hidden
  EXPECT_FALSE(emu.FindVariable(u"NewBootOnly", kTestProtocolA).has_value());
}

}  // namespace

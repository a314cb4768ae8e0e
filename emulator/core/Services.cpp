// The EFIAPI entries of the boot and runtime services tables. Each forwards to the live emulator;
// the entries hold no objects with destructors (see State.h).
#include <cstring>

#include "emulator/core/State.h"

namespace emu {
namespace {

// Gives drivers C-callable entries for the UEFI boot and runtime services and puts them into the
// two tables. An entry first charges time through Tick, which may run pending notifications, and
// then either forwards to a method of the current emulator or works directly on the live state.
// Forwarders use E, or Rt where a runtime service has a TPL limit. The entries share the live
// state's clock, TPL, log, map key and monotonic counter. ExitBootServices is the turning point:
// after it succeeds, the system table no longer leads to the boot services.
constexpr size_t kMaxVariadicPairs = 256;
using Pair = std::pair<const EFI_GUID*, VOID*>;

// Every call through the tables costs a little virtual time, so a loop that polls a service sees
// time pass. Timers that fall due meanwhile are dispatched here, before the service itself runs (no
// core frame is live yet), as a timer interrupt just before the call would be.
Emulator::State& Tick() {
  auto& s = Live();
  s.Self->AdvanceClock(kServiceCallNs);  // a timer due meanwhile is dispatched at its deadline
  s.DispatchAboveCurrent();              // and what trapped hardware accesses left queued
  return s;
}

// The tick comes before the emulator method starts, so notifications that were due have finished
// before the method opens its own log entry or looks at its arguments.
Emulator& E() {
  Tick();
  return *Emulator::Current();
}

// The runtime services' TPL rules (the variable, time and capsule services up to TPL_CALLBACK);
// they stay usable after ExitBootServices.
Emulator& Rt(std::string_view service, EFI_TPL limit = TPL_CALLBACK) {
  // The TPL is checked after the tick and before the service does its work. The callers below
  // leave the limit at its default, so TPL_CALLBACK applies to them.
  Tick().CheckTplOnly(service, limit);
  return *Emulator::Current();
}

// ---- boot services ----

EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL t) { return E().RaiseTPL(t); }
VOID EFIAPI BsRestoreTpl(EFI_TPL t) { E().RestoreTPL(t); }
// Notes where an allocation was asked for, for the fault filter, while the call lasts.
class TableCall {
 public:
  // Saving the old value makes this nest. The entry sets its caller before E ticks, and a
  // notification run by that tick may allocate through the table too; its own TableCall then puts
  // the outer address back, so the outer allocation is still matched against the right caller.
  explicit TableCall(void* returnAddress) : s_(Live()), saved_(s_.TableCaller) {
    s_.TableCaller = reinterpret_cast<uint64_t>(returnAddress);
  }
  ~TableCall() { s_.TableCaller = saved_; }
  // A copy would restore the saved address a second time, possibly after another call had set its
  // own.
  TableCall(const TableCall&) = delete;
  TableCall& operator=(const TableCall&) = delete;

 private:
  Emulator::State& s_;
  uint64_t saved_;
};

EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n, EFI_PHYSICAL_ADDRESS* a) {
  // The address has to be taken in the entry itself: in a helper, level 0 would be a place in this
  // code instead of the driver's call site. InjectAllocationFault hands it to the fault filter and
  // stores it in the fault record.
  TableCall call(__builtin_return_address(0));
  return E().AllocatePages(t, m, n, a);
}
EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS a, UINTN n) { return E().FreePages(a, n); }
EFI_STATUS EFIAPI BsGetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* dsize, UINT32* dver) {
  return E().GetMemoryMap(size, map, key, dsize, dver);
}
EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE t, UINTN n, VOID** b) {
  TableCall call(__builtin_return_address(0));
  return E().AllocatePool(t, n, b);
}
EFI_STATUS EFIAPI BsFreePool(VOID* b) { return E().FreePool(b); }
EFI_STATUS EFIAPI BsCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx, EFI_EVENT* ev) {
  return E().CreateEvent(type, tpl, fn, ctx, ev);
}
EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT ev, EFI_TIMER_DELAY type, UINT64 time) { return E().SetTimer(ev, type, time); }
EFI_STATUS EFIAPI BsWaitForEvent(UINTN n, EFI_EVENT* ev, UINTN* index) { return E().WaitForEvent(n, ev, index); }
EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT ev) { return E().SignalEvent(ev); }
EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT ev) { return E().CloseEvent(ev); }
EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT ev) { return E().CheckEvent(ev); }
EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE* h, const EFI_GUID* g, EFI_INTERFACE_TYPE t, VOID* i) {
  return E().InstallProtocolInterface(h, g, t, i);
}
EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE h, const EFI_GUID* g, VOID* o, VOID* n) {
  return E().ReinstallProtocolInterface(h, g, o, n);
}
EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE h, const EFI_GUID* g, VOID* i) {
  return E().UninstallProtocolInterface(h, g, i);
}
EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE h, const EFI_GUID* g, VOID** i) { return E().HandleProtocol(h, g, i); }
EFI_STATUS EFIAPI BsRegisterProtocolNotify(const EFI_GUID* g, EFI_EVENT ev, VOID** r) {
  return E().RegisterProtocolNotify(g, ev, r);
}
EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID* g, VOID* k, UINTN* size, EFI_HANDLE* b) {
  return E().LocateHandle(t, g, k, size, b);
}
EFI_STATUS EFIAPI BsLocateDevicePath(const EFI_GUID* g, EFI_DEVICE_PATH_PROTOCOL** dp, EFI_HANDLE* d) {
  return E().LocateDevicePath(g, dp, d);
}
EFI_STATUS EFIAPI BsInstallConfigurationTable(const EFI_GUID* g, VOID* t) {
  return E().InstallConfigurationTable(g, t);
}

EFI_STATUS EFIAPI BsLoadImage(BOOLEAN policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* dp, VOID* src, UINTN size,
                              EFI_HANDLE* image) {
  auto& s = Tick();
  // The index from Begin is dropped, so no status is logged from here; the same holds for the
  // other three image services. The work itself is done by a hook in Images, and an unset hook
  // gives EFI_UNSUPPORTED.
  s.Begin("LoadImage", std::to_string(size) + " bytes");
  s.CheckTpl("LoadImage", TPL_CALLBACK);
  if (!s.Images.LoadImage) return EFI_UNSUPPORTED;
  return s.Images.LoadImage(policy, parent, dp, src, size, image);
}
EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE image, UINTN* exitSize, CHAR16** exitData) {
  auto& s = Tick();
  s.Begin("StartImage", s.H(image));
  s.CheckTpl("StartImage", TPL_CALLBACK);
  if (!s.Images.StartImage) return EFI_UNSUPPORTED;
  return s.Images.StartImage(image, exitSize, exitData);
}
EFI_STATUS EFIAPI BsExit(EFI_HANDLE image, EFI_STATUS status, UINTN exitSize, CHAR16* exitData) {
  auto& s = Tick();
  s.Begin("Exit", s.H(image) + " " + StatusName(status));
  s.CheckTpl("Exit", TPL_CALLBACK);
  if (!s.Images.Exit) return EFI_UNSUPPORTED;
  return s.Images.Exit(image, status, exitSize, exitData);
}
EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE image) {
  auto& s = Tick();
  s.Begin("UnloadImage", s.H(image));
  s.CheckTpl("UnloadImage", TPL_CALLBACK);
  if (!s.Images.UnloadImage) return EFI_UNSUPPORTED;
  return s.Images.UnloadImage(image);
}

EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE image, UINTN mapKey) {
  auto& s = Tick();
  EFI_STATUS status = EFI_SUCCESS;
  {
    size_t t = s.Begin("ExitBootServices", s.H(image) + " key=" + std::to_string(mapKey));
    if (mapKey != s.MapKey) status = EFI_INVALID_PARAMETER;
    s.End(t, status);
  }
  if (EFI_ERROR(status)) return status;
  s.Log.Add(kind::Event, "signal group ExitBootServices", {{"event", std::string("signal group")}, {"group", std::string("ExitBootServices")}});
  s.SignalGroupMembers(kExitBootServicesEventGroupGuid);
  s.InExitNotify = true;
  s.DispatchAboveCurrent();
  s.InExitNotify = false;
  s.Exited = true;
  // The boot services and the consoles they carry are gone: code that still reaches for them
  // through the system table faults, as on a real platform.
  s.St.ConsoleInHandle = nullptr;
  s.St.ConIn = nullptr;
  s.St.ConsoleOutHandle = nullptr;
  s.St.ConOut = nullptr;
  s.St.StandardErrorHandle = nullptr;
  s.St.StdErr = nullptr;
  s.St.BootServices = nullptr;
  s.UpdateCrc();
  if (s.AfterExit) s.AfterExit();
  return EFI_SUCCESS;
}

// The counter is raised before it is stored, so each call gives a higher value than the one
// before. It is shared with RtGetNextHighMonotonicCount: after that sets it to 0x100000000, the
// next value here is 0x100000001.
EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64* count) {
  auto& s = Tick();
  s.Begin("GetNextMonotonicCount", "");
  if (!count) return EFI_INVALID_PARAMETER;
  *count = ++s.Monotonic;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsStall(UINTN microseconds) {
  auto& s = Tick();
  s.Begin("Stall", std::to_string(microseconds));
  // TPL_HIGH_LEVEL is the highest TPL, so a stall is accepted at any level.
  s.CheckTpl("Stall", TPL_HIGH_LEVEL);
  // Read after the tick, so the timeline span covers the stall without the cost of the service
  // call.
  const uint64_t start = s.NowNs;
  // No real time is spent: the virtual clock moves on by the stall in nanoseconds, 50 us being
  // 50000 ns. Timers that fall due on the way are handled by AdvanceClock.
  s.Self->AdvanceClock(static_cast<uint64_t>(microseconds) * 1000);
  if (s.Timeline.Enabled())
    s.Timeline.Add(s.Timeline.Running(s.Owner), "Stall " + std::to_string(microseconds) + " us", timeline::Stall, start,
                   s.NowNs);
  return EFI_SUCCESS;
}

// The request is logged and accepted, but no timer is armed; the watchdog data is ignored.
EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN timeout, UINT64 code, UINTN, CHAR16*) {
  auto& s = Tick();
  s.Begin("SetWatchdogTimer", std::to_string(timeout) + " " + Hex(code));
  s.CheckTpl("SetWatchdogTimer", TPL_CALLBACK);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE c, EFI_HANDLE* d, EFI_DEVICE_PATH_PROTOCOL* r, BOOLEAN rec) {
  return E().ConnectController(c, d, r, rec);
}
EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE c, EFI_HANDLE d, EFI_HANDLE ch) {
  return E().DisconnectController(c, d, ch);
}
EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE h, const EFI_GUID* g, VOID** i, EFI_HANDLE a, EFI_HANDLE c, UINT32 attr) {
  return E().OpenProtocol(h, g, i, a, c, attr);
}
EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE h, const EFI_GUID* g, EFI_HANDLE a, EFI_HANDLE c) {
  return E().CloseProtocol(h, g, a, c);
}
EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE h, const EFI_GUID* g, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** b,
                                            UINTN* n) {
  return E().OpenProtocolInformation(h, g, b, n);
}
EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE h, EFI_GUID*** b, UINTN* n) {
  return E().ProtocolsPerHandle(h, b, n);
}
EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID* g, VOID* k, UINTN* n,
                                       EFI_HANDLE** b) {
  return E().LocateHandleBuffer(t, g, k, n, b);
}
EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID* g, VOID* r, VOID** i) { return E().LocateProtocol(g, r, i); }

// Collects the (GUID, interface) pairs up to the NULL GUID into a fixed array (no destructor, so a
// halt in a notification cannot leak it). Returns false when there are too many.
bool CollectPairs(__builtin_ms_va_list& args, Pair* pairs, size_t& count) {
  count = 0;
  for (;;) {
    const EFI_GUID* g = __builtin_va_arg(args, const EFI_GUID*);
    if (!g) return true;
    // Read after the NULL test because the terminator has no interface next to it.
    VOID* i = __builtin_va_arg(args, VOID*);
    // Checked after the terminator test, so exactly 256 pairs followed by NULL still fit, and a
    // 257th GUID is refused before it could be written past the array.
    if (count == kMaxVariadicPairs) return false;
    pairs[count++] = Pair{g, i};
  }
}

EFI_STATUS InstallMultipleRun(EFI_HANDLE* handle, const Pair* pairs, size_t count) {
  auto& s = Tick();
  EFI_STATUS status;
  EFI_TPL old;
  {
    std::string args = handle ? s.H(*handle) : "NULL";
    for (size_t k = 0; k < count; ++k) args += " " + s.G(pairs[k].first);
    size_t t = s.Begin("InstallMultipleProtocolInterfaces", std::move(args));
    s.CheckTpl("InstallMultipleProtocolInterfaces", TPL_NOTIFY);
    // The caller's level is kept for the Dispatch call at the end.
    old = s.Tpl;
    // Raised like the DXE core does, so notifications run once everything is in place.
    s.Tpl = std::max<EFI_TPL>(old, TPL_NOTIFY);
    // The pairs go in while the TPL is at least TPL_NOTIFY. A caller at TPL_APPLICATION (4) is
    // raised to 16, and one already higher is not lowered.
    status = s.InstallMultiple(handle, pairs, count);
    // The entry is closed before Dispatch, so the result stands in the log ahead of anything the
    // notifications add.
    s.End(t, status, status == EFI_SUCCESS ? "on " + s.H(*handle) : "");
  }
  // Given the caller's level, this lets the held notifications run; without it the TPL would stay
  // raised. The block above has ended, so its strings are already destroyed if a notification
  // halts the run.
  s.Dispatch(old);
  return status;
}

EFI_STATUS UninstallMultipleRun(EFI_HANDLE handle, const Pair* pairs, size_t count) {
  auto& s = Tick();
  size_t t;
  {
    // The string lives in this inner block so that it is gone before any Stop function runs; just
    // the log index outlives it. Unlike the install path, the TPL is not raised here.
    std::string args = s.H(handle);
    for (size_t k = 0; k < count; ++k) args += " " + s.G(pairs[k].first);
    t = s.Begin("UninstallMultipleProtocolInterfaces", std::move(args));
  }
  s.CheckTpl("UninstallMultipleProtocolInterfaces", TPL_NOTIFY);
  // May call drivers' Stop functions (no core object with a destructor is alive here).
  EFI_STATUS status = s.UninstallMultiple(handle, pairs, count);
  s.End(t, status);
  return status;
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
  Pair pairs[kMaxVariadicPairs];
  size_t count = 0;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  // The arguments can be opened only in the variadic function itself, so both entries collect the
  // pairs into a local array and pass it on to a plain function.
  const bool fits = CollectPairs(args, pairs, count);
  __builtin_ms_va_end(args);
  // Too many pairs are refused before the tick, so such a call costs no virtual time and leaves no
  // log entry.
  if (!fits) return EFI_INVALID_PARAMETER;
  return InstallMultipleRun(handle, pairs, count);
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  Pair pairs[kMaxVariadicPairs];
  size_t count = 0;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  const bool fits = CollectPairs(args, pairs, count);
  __builtin_ms_va_end(args);
  if (!fits) return EFI_INVALID_PARAMETER;
  return UninstallMultipleRun(handle, pairs, count);
}

EFI_STATUS EFIAPI BsCalculateCrc32(VOID* data, UINTN size, UINT32* crc) {
  auto& s = Tick();
  s.Begin("CalculateCrc32", std::to_string(size));
  // An empty range is refused as well as a null pointer. The sum is complete before it is stored,
  // so crc may point into the data, as with a table header's own CRC field; the old value there is
  // then part of the sum.
  if (!data || !crc || size == 0) return EFI_INVALID_PARAMETER;
  *crc = Crc32(data, size);
  return EFI_SUCCESS;
}

VOID EFIAPI BsCopyMem(VOID* dst, VOID* src, UINTN n) {
  Tick().Begin("CopyMem", std::to_string(n));
  // The UEFI service allows the two buffers to overlap, which memcpy would not. A zero length
  // skips the call, so null pointers are accepted with it.
  if (n) std::memmove(dst, src, n);
}

VOID EFIAPI BsSetMem(VOID* buffer, UINTN n, UINT8 value) {
  Tick().Begin("SetMem", std::to_string(n));
  // The service takes the size before the value, the reverse of memset.
  if (n) std::memset(buffer, value, n);
}

EFI_STATUS EFIAPI BsCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx, const EFI_GUID* g,
                                  EFI_EVENT* ev) {
  return E().CreateEventEx(type, tpl, fn, ctx, g, ev);
}

// ---- runtime services ----

constexpr int64_t kEpochDays = 19723;  // 2024-01-01, where the virtual clock starts

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March, so a
// leap day falls at the end of its year. For 2024-01-01, y becomes 2023, era 5, yoe 23, doy 306
// and doe 8706, and 5 * 146097 + 8706 - 719468 = 19723, the value of kEpochDays.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Shifting negative years by 399 makes the division round down: year -1 gives era -1 and not 0,
  // which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Five months from March on have 153 days, and the division spreads them as 31, 30, 31, 30, 31.
  // March gives 0, April 31 and May 61 days before the month. Adding -3 wraps in unsigned
  // arithmetic and still comes out right for months 3 to 12.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same March-based year. 19723 gives era 5, doe 8706, yoe
// 23, doy 306 and mp 10, which is day 1 of month 1; the last line then moves the year from 2023 to
// 2024.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days so that dividing by 365 gives the year. The last one
  // matters on the final day of the 400-year cycle: for 146096 the sum is 145999, giving year 399,
  // where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

EFI_TIME TimeOf(const Emulator::State& s) {
  const int64_t seconds = static_cast<int64_t>(s.NowNs / 1000000000ULL) + s.TimeOffsetSeconds;
  const int64_t days = kEpochDays + seconds / 86400;
  const int64_t inDay = seconds % 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  return EFI_TIME{static_cast<UINT16>(year), static_cast<UINT8>(month), static_cast<UINT8>(day),
                   static_cast<UINT8>(inDay / 3600), static_cast<UINT8>(inDay / 60 % 60), static_cast<UINT8>(inDay % 60),
                   0, static_cast<UINT32>(s.NowNs % 1000000000ULL), 0x07FF, 0, 0};
}

EFI_STATUS EFIAPI RtGetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* caps) {
  Rt("GetTime");
  auto& s = Live();
  s.Log.Add(kind::Runtime, "GetTime", {{"service", std::string("GetTime")}});
  if (!time) return EFI_INVALID_PARAMETER;
  *time = TimeOf(s);
  if (caps) *caps = EFI_TIME_CAPABILITIES{1, 50000000, FALSE};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtSetTime(EFI_TIME* time) {
  Rt("SetTime");
  auto& s = Live();
  s.Log.Add(kind::Runtime, "SetTime", {{"service", std::string("SetTime")}});
  if (!time || time->Year < 1900 || time->Year > 9999 || time->Month < 1 || time->Month > 12 || time->Day < 1 ||
      time->Day > 31 || time->Hour > 23 || time->Minute > 59 || time->Second > 59 || time->Nanosecond > 999999999)
    return EFI_INVALID_PARAMETER;
  const int64_t wanted =
      (DaysFromCivil(time->Year, time->Month, time->Day) - kEpochDays) * 86400 + time->Hour * 3600 + time->Minute * 60 +
      time->Second;
  s.TimeOffsetSeconds = wanted - static_cast<int64_t>(s.NowNs / 1000000000ULL);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) {
  Rt("GetWakeupTime");
  Live().Log.Add(kind::Runtime, "GetWakeupTime", {{"service", std::string("GetWakeupTime")}});
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN, EFI_TIME*) {
  Rt("SetWakeupTime");
  Live().Log.Add(kind::Runtime, "SetWakeupTime", {{"service", std::string("SetWakeupTime")}});
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  Tick().Log.Add(kind::Runtime, "SetVirtualAddressMap", {{"service", std::string("SetVirtualAddressMap")}});
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID**) {
  Tick().Log.Add(kind::Runtime, "ConvertPointer", {{"service", std::string("ConvertPointer")}});
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RtGetVariable(const CHAR16* n, const EFI_GUID* g, UINT32* a, UINTN* size, VOID* d) {
  return Rt("GetVariable").GetVariable(n, g, a, size, d);
}
EFI_STATUS EFIAPI RtGetNextVariableName(UINTN* size, CHAR16* n, EFI_GUID* g) {
  return Rt("GetNextVariableName").GetNextVariableName(size, n, g);
}
EFI_STATUS EFIAPI RtSetVariable(const CHAR16* n, const EFI_GUID* g, UINT32 a, UINTN size, const VOID* d) {
  return Rt("SetVariable").SetVariable(n, g, a, size, d);
}
EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32* high) {
  auto& s = Tick();
  s.Log.Add(kind::Runtime, "GetNextHighMonotonicCount", {{"service", std::string("GetNextHighMonotonicCount")}});
  if (!high) return EFI_INVALID_PARAMETER;
  s.Monotonic = ((s.Monotonic >> 32) + 1) << 32;
  *high = static_cast<UINT32>(s.Monotonic >> 32);
  return EFI_SUCCESS;
}

void RecordReset(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize) {
  static const char* const names[] = {"EfiResetCold", "EfiResetWarm", "EfiResetShutdown", "EfiResetPlatformSpecific"};
  auto& s = Live();
  const std::string typeName = type <= EfiResetPlatformSpecific ? names[type] : "?";
  s.Log.Add(kind::Reset, "ResetSystem " + typeName + " " + StatusName(status) + " data=" + std::to_string(dataSize),
            {{"service", std::string("ResetSystem")},
             {"reset_type", typeName},
             {"status", StatusName(status)},
             {"data_size", uint64_t(dataSize)}});
  s.LastReset = type;
}

VOID EFIAPI RtResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, VOID*) {
  Tick();
  RecordReset(type, status, dataSize);
  // Comes last, so the log and LastReset already hold the reset when control leaves this entry.
  UnwindGuard(GuardExit::Reset);
}

EFI_STATUS EFIAPI RtUpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) {
  Rt("UpdateCapsule");
  Live().Log.Add(kind::Runtime, "UpdateCapsule", {{"service", std::string("UpdateCapsule")}});
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RtQueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  Rt("QueryCapsuleCapabilities");
  Live().Log.Add(kind::Runtime, "QueryCapsuleCapabilities", {{"service", std::string("QueryCapsuleCapabilities")}});
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32 a, UINT64* max, UINT64* remaining, UINT64* maxVar) {
  return Rt("QueryVariableInfo").QueryVariableInfo(a, max, remaining, maxVar);
}

}  // namespace

// Sets the service pointers and leaves the table header alone, so a CRC over the table has to be
// computed after this call. A new service needs both its entry above and a line here.
void FillBootServices(EFI_BOOT_SERVICES& bs) {
  bs.RaiseTPL = BsRaiseTpl;
  bs.RestoreTPL = BsRestoreTpl;
  bs.AllocatePages = BsAllocatePages;
  bs.FreePages = BsFreePages;
  bs.GetMemoryMap = BsGetMemoryMap;
  bs.AllocatePool = BsAllocatePool;
  bs.FreePool = BsFreePool;
  bs.CreateEvent = BsCreateEvent;
  bs.SetTimer = BsSetTimer;
  bs.WaitForEvent = BsWaitForEvent;
  bs.SignalEvent = BsSignalEvent;
  bs.CloseEvent = BsCloseEvent;
  bs.CheckEvent = BsCheckEvent;
  bs.InstallProtocolInterface = BsInstallProtocolInterface;
  bs.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs.HandleProtocol = BsHandleProtocol;
  // The UEFI table has a reserved slot at this place, which holds no service.
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = BsRegisterProtocolNotify;
  bs.LocateHandle = BsLocateHandle;
  bs.LocateDevicePath = BsLocateDevicePath;
  bs.InstallConfigurationTable = BsInstallConfigurationTable;
  bs.LoadImage = BsLoadImage;
  bs.StartImage = BsStartImage;
  bs.Exit = BsExit;
  bs.UnloadImage = BsUnloadImage;
  bs.ExitBootServices = BsExitBootServices;
  bs.GetNextMonotonicCount = BsGetNextMonotonicCount;
  bs.Stall = BsStall;
  bs.SetWatchdogTimer = BsSetWatchdogTimer;
  bs.ConnectController = BsConnectController;
  bs.DisconnectController = BsDisconnectController;
  bs.OpenProtocol = BsOpenProtocol;
  bs.CloseProtocol = BsCloseProtocol;
  bs.OpenProtocolInformation = BsOpenProtocolInformation;
  bs.ProtocolsPerHandle = BsProtocolsPerHandle;
  bs.LocateHandleBuffer = BsLocateHandleBuffer;
  bs.LocateProtocol = BsLocateProtocol;
  bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = BsCalculateCrc32;
  bs.CopyMem = BsCopyMem;
  bs.SetMem = BsSetMem;
  bs.CreateEventEx = BsCreateEventEx;
}

// As with the boot services, just the pointers are set. Services that are not supported still get
// an entry, so a caller receives EFI_UNSUPPORTED instead of jumping through an unset pointer.
void FillRuntimeServices(EFI_RUNTIME_SERVICES& rt) {
  rt.GetTime = RtGetTime;
  rt.SetTime = RtSetTime;
  rt.GetWakeupTime = RtGetWakeupTime;
  rt.SetWakeupTime = RtSetWakeupTime;
  rt.SetVirtualAddressMap = RtSetVirtualAddressMap;
  rt.ConvertPointer = RtConvertPointer;
  rt.GetVariable = RtGetVariable;
  rt.GetNextVariableName = RtGetNextVariableName;
  rt.SetVariable = RtSetVariable;
  rt.GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  rt.ResetSystem = RtResetSystem;
  rt.UpdateCapsule = RtUpdateCapsule;
  rt.QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  rt.QueryVariableInfo = RtQueryVariableInfo;
}

EFI_TIME Emulator::TimeOfDay() const { return TimeOf(*s_); }

}  // namespace emu

// Internal state of the emulator core (not a public header).
//
// A rule for all core code that can call out into image code (notify functions, hooks): at the
// point of the call no local object with a destructor may be alive in a core frame, because a halt
// inside the image unwinds with siglongjmp and would skip it. Work is done in inner scopes first,
// dispatching comes last.
#pragma once
#include <array>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "emulator/core/Emulator.h"

namespace emu {

struct EventObj;
struct HandleObj;

struct ProtocolEntry {
  EFI_GUID Guid;  // stable: ProtocolsPerHandle hands out pointers to it
  std::vector<struct Registration*> Registrations;
};

struct Registration {
  ProtocolEntry* Entry;
  EventObj* Event;
  std::deque<HandleObj*> Queue;
  bool Alive = true;
};

struct OpenEntry {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 Count;
};

struct InterfaceObj {
  ProtocolEntry* Entry;
  VOID* Interface;
  uint64_t InstallSequence;  // of the last install or reinstall
  std::vector<OpenEntry> Opens;
  EFI_HANDLE Installer = nullptr;  // the image whose code installed it (NULL: the platform)
};

struct HandleObj {
  uint64_t Number;
  bool Alive = true;
  std::vector<std::unique_ptr<InterfaceObj>> Protocols;  // installation order
  InterfaceObj* Find(const EFI_GUID& guid) const {
    for (auto& p : Protocols)
      if (GuidEqual(p->Entry->Guid, guid)) return p.get();
    return nullptr;
  }
};

struct EventObj {
  uint64_t Number;
  bool Alive = true;
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY Notify;
  VOID* Context;
  bool HasGroup = false;
  EFI_GUID Group{};
  bool Signaled = false;
  bool Queued = false;
  bool TimerArmed = false;
  uint64_t DeadlineNs = 0;
  uint64_t PeriodNs = 0;  // 0: one-shot
  EFI_HANDLE Owner = nullptr;  // the image that created it: its notifications run as that image
};

struct VariableFault {
  std::u16string Name;
  std::optional<EFI_GUID> Guid;
  EFI_STATUS Status;
};

#if __has_include("Protocol/LoadedImage.h")
#include "Protocol/LoadedImage.h"
using LoadedImageBlock = EFI_LOADED_IMAGE_PROTOCOL;
#else
// Minimal loaded-image block in the specification's layout.
struct LoadedImageBlock {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID* Unload;
};
#endif
static_assert(sizeof(LoadedImageBlock) == 96);
static_assert(__builtin_offsetof(LoadedImageBlock, ImageBase) == 64);
static_assert(__builtin_offsetof(LoadedImageBlock, Unload) == 88);

inline constexpr uint64_t kTimerTickNs = 1000000;  // 1 ms, the period of a "every tick" timer
inline constexpr uint64_t kMaxPoolSize = 512ULL << 20;
inline constexpr size_t kNoTrace = static_cast<size_t>(-1);
// Fixed bounds of the driver-model walks (they call into drivers, so they keep no heap objects).
inline constexpr size_t kMaxDriverAgents = 64;
inline constexpr size_t kMaxDriverBindings = 128;
inline constexpr size_t kMaxChildren = 256;

struct Emulator::State {
  explicit State(Emulator* self) : Self(self) {}
  Emulator* Self;

  EFI_SYSTEM_TABLE St{};
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rt{};
  std::u16string Vendor = u"DXE Emulator";
  EFI_CONFIGURATION_TABLE* Config = nullptr;  // malloc'ed, exactly NumberOfTableEntries long
  TraceLog Log;
  TimelineLog Timeline;

  // Clock
  uint64_t NowNs = 0;
  int64_t TimeOffsetSeconds = 0;
  std::map<int, std::function<void(uint64_t)>> ClockObservers;
  std::map<int, std::function<void(const PlacedImage&)>> ImageObservers;
  std::function<std::string(std::string_view, const void*)> CallCheck;
  std::function<std::string(std::string_view, const void*, size_t)> BlockCheck;
  std::string RefusedCall;  // the halt's text lives here: the halt unwinds past every frame
  int NextObserver = 1;

  // TPL and events
  EFI_TPL Tpl = TPL_APPLICATION;
  std::array<std::deque<EventObj*>, TPL_HIGH_LEVEL + 1> Queues;
  std::vector<std::unique_ptr<EventObj>> Events;  // every event ever made; closed ones stay (not Alive)
  std::unordered_set<const void*> EventSet;
  uint64_t NextEventNumber = 1;

  // Handles and protocols
  std::vector<std::unique_ptr<HandleObj>> HandleList;  // creation order; dead ones stay
  std::unordered_set<const void*> HandleSet;
  std::map<EFI_GUID, std::unique_ptr<ProtocolEntry>, GuidCompare> ProtocolDb;
  std::vector<std::unique_ptr<Registration>> Registrations;
  std::unordered_set<const void*> RegistrationSet;
  uint64_t InstallSequence = 0;

  // Memory
  bool ArenaMapped = false;
  std::map<uint64_t, AllocationRecord> Pool;
  std::map<uint64_t, AllocationRecord> Pages;  // by start address; pool blocks' pages too (Kind Pool)
  uint64_t AnyCursor = UINT64_MAX;             // AllocateAnyPages and pool: below the last one handed out
  uint64_t AllocationSequence = 0;
  UINTN MapKey = 1;
  EFI_HANDLE Owner = nullptr;
  std::unordered_map<EFI_HANDLE, std::string> OwnerNames;

  // Variables
  std::vector<VariableRecord> Vars;
  std::vector<std::pair<std::u16string, EFI_GUID>> ReadOnlyVars;
  uint64_t MaxVarStorage = 1ULL << 20;
  uint64_t MaxVarSize = 64ULL << 10;

  // Faults
  uint64_t AllocFailAt = 0;
  AllocationKind AllocFailKind = AllocationKind::Any;
  EFI_STATUS AllocFailStatus = EFI_OUT_OF_RESOURCES;
  uint64_t AllocCounted = 0;
  bool AllocFaultHit = false;
  // Where the allocation being made was called from through the boot services table (0: host code
  // called the emulator directly), the filter that picks the allocations counted, and the one failed.
  uint64_t TableCaller = 0;
  std::function<bool(uint64_t caller)> AllocFaultFilter;
  std::optional<InjectedAllocationFault> AllocFault;
  std::vector<VariableFault> ReadFaults, WriteFaults;
  uint64_t ConfigFailAt = 0;
  uint64_t ConfigCounted = 0;
  EFI_STATUS ConfigFailStatus = EFI_OUT_OF_RESOURCES;

  // Images
  ImageServices Images;
  EFI_HANDLE CoreImage = nullptr;
  std::vector<std::unique_ptr<LoadedImageBlock>> LoadedImages;
  std::vector<std::unique_ptr<std::u16string>> ImageNames;

  VOID* HobListPtr = nullptr;
  uint64_t HobListPages = 0;
  bool Exited = false;
  bool InExitNotify = false;  // the ExitBootServices event group is being dispatched
  std::function<void()> AfterExit;
  std::function<void(uint64_t, uint64_t)> MemoryFreed;

  // Service rules
  struct KnownBreach {
    std::string Service, Image, Reason;
    std::optional<std::vector<std::string>> Digests;  // when set, the image's SHA-256 must be one of them
  };
  std::unordered_map<EFI_HANDLE, std::string> OwnerDigests;  // SHA-256 of each loaded image's file
  std::vector<KnownBreach> KnownRules;
  std::vector<std::string> Broken;  // violations no known breach covers
  std::vector<std::string> Known;   // the ones it does
  uint64_t Monotonic = 0;
  uint64_t Halts = 0;
  std::optional<EFI_RESET_TYPE> LastReset;

  // ---- tracing helpers ----
  size_t Begin(std::string_view name, std::string args);
  void End(size_t index, EFI_STATUS status, std::string_view extra = {});
  // Records that `service` broke a rule (`what` says how), naming the running image.
  void Violation(std::string_view service, std::string_view what);
  // A boot service: allowed up to `limit` and only before ExitBootServices.
  void CheckTpl(std::string_view service, EFI_TPL limit);
  // A runtime service (or WaitForEvent's exact level when `exact`): the TPL rule only.
  void CheckTplOnly(std::string_view service, EFI_TPL limit, bool exact = false);
  // A memory-map change (allocation or free) by `service`: forbidden in ExitBootServices notifications.
  void CheckMemoryChange(std::string_view service);
  // Moves the clock by `ns`, signalling the timers that fall due at their exact deadlines; dispatches
  // nothing (a trapped access may call this from the signal handler).
  void PassTime(uint64_t ns);
  std::string H(EFI_HANDLE h) const;
  std::string G(const EFI_GUID* g) const;

  // ---- events ----
  EventObj* FindEvent(EFI_EVENT e) const;
  void Queue(EventObj* e);
  void SignalOne(EventObj* e);
  void SignalGroupMembers(const EFI_GUID& group);
  void SignalInternal(EventObj* e);  // group-aware, no dispatch
  void Dispatch(EFI_TPL newTpl);     // runs queued notifications above newTpl, then sets the TPL to newTpl
  void DispatchAboveCurrent() { Dispatch(Tpl); }
  void RemoveFromQueue(EventObj* e);
  EFI_STATUS CheckEventInternal(EventObj* e);
  EventObj* NextTimer() const;

  // ---- handles ----
  HandleObj* FindHandle(EFI_HANDLE h) const;
  HandleObj* NewHandle();
  ProtocolEntry* Entry(const EFI_GUID& g);
  Registration* FindRegistration(const void* r) const;
  std::vector<HandleObj*> HandlesWith(const EFI_GUID& g) const;  // by install sequence
  void NotifyInstalled(HandleObj* h, InterfaceObj* i);           // queue + signal, no dispatch
  void DropFromQueues(HandleObj* h, const EFI_GUID& g);
  void KillIfEmpty(HandleObj* h);
  EFI_STATUS InstallOne(EFI_HANDLE* handle, const EFI_GUID* protocol, VOID* interface);
  EFI_STATUS UninstallOne(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface, bool keepHandle);
  EFI_STATUS InstallMultiple(EFI_HANDLE* handle, const std::pair<const EFI_GUID*, VOID*>* pairs, size_t count);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const std::pair<const EFI_GUID*, VOID*>* pairs, size_t count);
  EFI_STATUS CollectHandles(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key,
                            std::vector<HandleObj*>& out, Registration** reg);
  EFI_STATUS OpenInternal(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface, EFI_HANDLE agentHandle,
                          EFI_HANDLE controllerHandle, UINT32 attributes);
  // ---- driver model (DriverModel.cpp) ----
  EFI_STATUS ConnectInternal(EFI_HANDLE controller, EFI_HANDLE* drivers, EFI_DEVICE_PATH_PROTOCOL* remaining,
                             bool recursive);
  EFI_STATUS DisconnectInternal(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
  size_t DisconnectHolders(EFI_HANDLE handle, const EFI_GUID& protocol);
  bool HeldByDriver(EFI_HANDLE handle, const EFI_GUID& protocol) const;
  EFI_STATUS LocateDevicePathInternal(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath,
                                      EFI_HANDLE* device);

  // ---- memory ----
  bool MapArena();
  void UnmapArena();
  bool InjectAllocationFault(AllocationKind kind, uint64_t size, EFI_MEMORY_TYPE type, EFI_STATUS* status);
  EFI_STATUS AllocatePagesInternal(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                   EFI_PHYSICAL_ADDRESS* memory, bool counted);
  EFI_STATUS FreePagesInternal(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS AllocatePoolInternal(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  void FreePoolInternal(VOID* buffer);
  std::optional<uint64_t> FindFreeRange(uint64_t size, uint64_t limitExclusive) const;
  std::optional<uint64_t> TakeAnyRange(uint64_t size);
  bool RangeFree(uint64_t start, uint64_t size) const;

  // ---- configuration tables ----
  EFI_STATUS InstallConfigInternal(const EFI_GUID* guid, VOID* table);
  void UpdateCrc();

  // ---- variables ----
  VariableRecord* FindVar(std::u16string_view name, const EFI_GUID& guid);
  const VariableFault* MatchFault(const std::vector<VariableFault>& faults, std::u16string_view name,
                                  const EFI_GUID& guid) const;
  uint64_t VarStorageUsed() const;
  bool VarVisible(const VariableRecord& v) const;

  void InstallTables();
  void FreeEverything();
};

// The state of the live emulator (aborts when none is live).
Emulator::State& Live();
// Called by GuardedCall after an unwind: puts the TPL and owner back as they were at the guard.
void RestoreAfterUnwind(EFI_TPL tpl, EFI_HANDLE owner, GuardExit why);
// The table entries (Services.cpp).
void FillBootServices(EFI_BOOT_SERVICES& bs);
void FillRuntimeServices(EFI_RUNTIME_SERVICES& rt);

std::string Hex(uint64_t v);
std::string MemoryTypeName(UINT32 type);
size_t BoundedStrLen16(const CHAR16* s, size_t max);

}  // namespace emu

// The DXE environment of the emulator: system table, boot services, runtime services, the handle
// and event databases, memory, variables, configuration tables, the virtual clock, the trace and
// fault injection. One Emulator is live at a time (Emulator::Current()); constructing it builds a
// fresh platform, destroying it frees everything the platform and the images allocated.
//
// Drivers reach all of it only through the tables (SystemTable()->BootServices->...), whose
// functions are EFIAPI (ms_abi). The public member functions below are the same services for host
// code (tests, device models, the loader, dxe-emu); they are traced and fault-injected the same way.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/DevicePath.h"
#include "Uefi/SystemTable.h"
#include "emulator/core/GuardedCall.h"
#include "emulator/core/HobBuilder.h"
#include "emulator/core/Timeline.h"
#include "emulator/core/Trace.h"

namespace emu {

// ---- GUIDs and small helpers ----------------------------------------------------------------
bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b);
bool GuidLess(const EFI_GUID& a, const EFI_GUID& b);
struct GuidCompare {
  bool operator()(const EFI_GUID& a, const EFI_GUID& b) const { return GuidLess(a, b); }
};
// 8-4-4-4-12, upper-case hex.
std::string GuidToString(const EFI_GUID& guid);
// A readable name for traces and reports ("EFI_ACPI_TABLE_PROTOCOL"); GuidName falls back to the text form.
void RegisterGuidName(const EFI_GUID& guid, std::string name);
std::string GuidName(const EFI_GUID& guid);
// "EFI_SUCCESS", "EFI_NOT_FOUND", ... or "0x..." for values without a name.
std::string StatusName(EFI_STATUS status);
std::string ToUtf8(const CHAR16* text);
std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);
// Standard CRC-32 (reflected, polynomial 0xEDB88320), as CalculateCrc32 returns it.
UINT32 Crc32(const void* data, size_t size);

inline constexpr EFI_GUID kEndOfDxeEventGroupGuid =
    EFI_GUID_VALUE(0x02CE967A, 0xDD7E, 0x4FFC, 0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80);
inline constexpr EFI_GUID kReadyToBootEventGroupGuid =
    EFI_GUID_VALUE(0x7CE88FB3, 0x4BD7, 0x4679, 0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B);
inline constexpr EFI_GUID kExitBootServicesEventGroupGuid =
    EFI_GUID_VALUE(0x27ABF055, 0xB1B8, 0x4C26, 0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF);
inline constexpr EFI_GUID kVirtualAddressChangeEventGroupGuid =
    EFI_GUID_VALUE(0x13FA7698, 0xC831, 0x49C7, 0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96);
inline constexpr EFI_GUID kHobListGuid =
    EFI_GUID_VALUE(0x7739F24C, 0x93D7, 0x11D4, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);
inline constexpr EFI_GUID kLoadedImageProtocolGuid =
    EFI_GUID_VALUE(0x5B1B31A1, 0x9562, 0x11D2, 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
inline constexpr EFI_GUID kDevicePathProtocolGuid =
    EFI_GUID_VALUE(0x09576E91, 0x6D3F, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);

// ---- Memory ---------------------------------------------------------------------------------
// The page arena: every page and pool allocation and every loaded image lies here, in two
// identity-mapped ranges as on a platform with memory below and above 4 GiB. The low range lies
// below 2 GiB, clear of ASan's low shadow (from 0x7fff8000; ASan maps it from the page below) and
// of valgrind's own image (at 0x58000000); the high range lies in ASan's high application range
// (from 0x10007fff8000), which valgrind leaves to its client as well. AllocateAnyPages and pool
// take the high range first. Pages not handed out are inaccessible (PROT_NONE), so a stray access
// faults. Fresh pages and pool read as kFreshMemoryByte, never as zero: firmware does not clear them.
inline constexpr uint64_t kArenaLowBase = 0x60000000ULL;
inline constexpr uint64_t kArenaLowEnd = 0x7fff7000ULL;  // exclusive
inline constexpr uint64_t kArenaHighBase = 0x100100000000ULL;
inline constexpr uint64_t kArenaHighEnd = kArenaHighBase + (16ULL << 30);  // exclusive
inline constexpr uint8_t kFreshMemoryByte = 0xAF;
// GetMemoryMap's descriptor size (larger than the structure, as firmware is allowed to make it).
inline constexpr UINTN kMemoryDescriptorSize = 48;

enum class AllocationKind { Pool, Pages, Any };

struct AllocationRecord {
  AllocationKind Kind;  // Pool or Pages
  uint64_t Address;
  uint64_t Size;  // bytes (pages: Pages * 4096)
  EFI_MEMORY_TYPE Type;
  EFI_HANDLE Owner;   // the image running when it was made (NULL: platform/test code)
  uint64_t Sequence;  // 1, 2, ... over all allocations of this emulator, in order
};

// ---- Host-side hooks ------------------------------------------------------------------------
// Image services: the loader fills them; until then each returns EFI_UNSUPPORTED.
struct ImageServices {
  std::function<EFI_STATUS(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                           VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle)>
      LoadImage;
  std::function<EFI_STATUS(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData)> StartImage;
  std::function<EFI_STATUS(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData)> Exit;
  std::function<EFI_STATUS(EFI_HANDLE ImageHandle)> UnloadImage;
};

// An image the image services have placed in memory, with the file it came from (the buffer
// FileAuthentication judged): what a component that recorded the file needs to say where it lies.
struct PlacedImage {
  const void* File;
  uint64_t FileSize;
  EFI_HANDLE Handle;  // the new image handle
  uint64_t Base;      // load address
  uint64_t Size;      // SizeOfImage: the bytes the image spans in memory
};

// What one boot-service call or one trapped hardware access costs on the virtual clock, so a loop
// that polls without Stall still sees time pass; timers fire exactly at their deadlines.
inline constexpr uint64_t kServiceCallNs = 1000;
inline constexpr uint64_t kHardwareAccessNs = 1000;

// A violation: a service used against its rules (above the TPL it allows, memory changed in an
// ExitBootServices notification, a boot service called after ExitBootServices, ...).
using ViolationHandler = std::function<void(const std::string& text)>;

// One run of a fault sweep.
struct SweepRun {
  uint64_t FailAt;      // the n-th allocation (from arming) made to fail
  bool Injected;        // whether the scenario reached that allocation
  EFI_STATUS Status;    // the scenario's result (EFI_ABORTED when it was unwound)
  GuardExit Exit;       // how the scenario ended
  std::vector<AllocationRecord> Outstanding;  // allocations made during the scenario and never freed
  std::string LeakReport;                     // Outstanding, per owner, as text
};
struct SweepReport {
  std::vector<SweepRun> Runs;  // the failing runs (FailAt 1, 2, ...), then the clean run last
  bool Completed = false;      // a run finished without reaching the injected failure
  uint64_t AllocationsInCleanRun = 0;
};
struct SweepOptions {
  AllocationKind Kind = AllocationKind::Any;
  EFI_STATUS FailStatus = EFI_OUT_OF_RESOURCES;
  size_t MaxRuns = 10000;
  // Runs on each fresh emulator before arming (platform set-up; not failed).
  std::function<void(class Emulator&)> Setup;
};

// The allocation an armed fault failed.
struct InjectedAllocationFault {
  uint64_t Number;  // its place among the allocations counted since arming (1-based)
  AllocationKind Kind;
  uint64_t Size;  // bytes asked for (pages: Pages * 4096)
  EFI_MEMORY_TYPE Type;
  uint64_t Caller;  // return address of the boot-services table call (0: host code called directly)
};

struct VariableRecord {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<uint8_t> Data;
};

class Emulator {
 public:
  Emulator();
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // The live instance; NULL when none. Constructing a second one while one lives throws.
  static Emulator* Current();

  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();
  EFI_RUNTIME_SERVICES* RuntimeServices();
  TraceLog& Trace();
  // Spans of virtual time per image (off until enabled; Timeline.h).
  TimelineLog& Timeline();

  // Console pointers of the system table (NULL by default); the header CRC is updated.
  void SetConsole(EFI_HANDLE conInHandle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL* conIn, EFI_HANDLE conOutHandle,
                  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* conOut);
  // Recomputes the system table header CRC (after editing the table from host code).
  void UpdateSystemTableCrc();

  // ---- Owners: allocations are charged to the image currently running ----
  void SetCurrentOwner(EFI_HANDLE image);
  EFI_HANDLE CurrentOwner() const;
  void SetOwnerName(EFI_HANDLE image, std::string name);
  std::string OwnerName(EFI_HANDLE image) const;  // "platform" for NULL, "#<n>" when unnamed
  class OwnerScope {
   public:
    OwnerScope(Emulator& emu, EFI_HANDLE image);
    ~OwnerScope();
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;

   private:
    Emulator& emu_;
    EFI_HANDLE saved_;
  };

  // ---- Virtual clock ----
  uint64_t NowNs() const;
  // Moves the clock forward, firing due timers in deadline order (each dispatched at once when its
  // TPL is above the current one, as a timer interrupt would).
  void AdvanceClock(uint64_t ns);
  // Moves the clock as AdvanceClock does but dispatches nothing (safe in the trap handler): timers
  // that fall due are signalled, and their notifications run at the next service call.
  void PassTime(uint64_t ns);
  // The deadline of the timer due first (none armed: nothing), read without side effects (the
  // trap handler's HLT asks it).
  std::optional<uint64_t> NextTimerDeadlineNs() const;
  // The platform's wall-clock time now, as GetTime answers it (without recording a call).
  EFI_TIME TimeOfDay() const;
  // Called after every advance with the new time; returns an id for RemoveClockObserver.
  int AddClockObserver(std::function<void(uint64_t nowNs)> observer);
  void RemoveClockObserver(int id);

  // ---- TPL and events ----
  EFI_TPL RaiseTPL(EFI_TPL newTpl);
  void RestoreTPL(EFI_TPL oldTpl);
  EFI_TPL CurrentTpl() const;
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, VOID* notifyContext,
                         EFI_EVENT* event);
  EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, const VOID* notifyContext,
                           const EFI_GUID* eventGroup, EFI_EVENT* event);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);
  EFI_STATUS WaitForEvent(UINTN numberOfEvents, EFI_EVENT* events, UINTN* index);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event);
  // Signals every member of a group as the platform does (End of DXE, ready to boot, ...),
  // dispatching what is above the current TPL; recorded as kind::Event.
  void SignalEventGroup(const EFI_GUID& group);
  void SignalEndOfDxe() { SignalEventGroup(kEndOfDxeEventGroupGuid); }
  void SignalReadyToBoot() { SignalEventGroup(kReadyToBootEventGroupGuid); }
  bool IsEvent(EFI_EVENT event) const;
  size_t PendingNotifications() const;

  // ---- Handle database ----
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE interfaceType,
                                      VOID* interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* oldInterface,
                                        VOID* newInterface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, VOID* searchKey,
                          UINTN* bufferSize, EFI_HANDLE* buffer);
  EFI_STATUS LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath, EFI_HANDLE* device);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface, EFI_HANDLE agentHandle,
                          EFI_HANDLE controllerHandle, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agentHandle,
                           EFI_HANDLE controllerHandle);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entryBuffer, UINTN* entryCount);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** protocolBuffer, UINTN* protocolBufferCount);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, VOID* searchKey,
                                UINTN* noHandles, EFI_HANDLE** buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface);
  // The variadic forms with their pairs already collected (the table entries are the variadic ones).
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE* handle,
                                               const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs);
  EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE handle,
                                                 const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs);
  EFI_STATUS ConnectController(EFI_HANDLE controllerHandle, EFI_HANDLE* driverImageHandle,
                               EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath, BOOLEAN recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE controllerHandle, EFI_HANDLE driverImageHandle, EFI_HANDLE childHandle);
  // Host-side views: live handles in creation order, and a handle's protocols in installation order.
  std::vector<EFI_HANDLE> Handles() const;
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE handle) const;
  bool IsHandle(EFI_HANDLE handle) const;
  // 1, 2, ... in creation order (stable, also for trace texts "#n"); 0 for an unknown handle.
  uint64_t HandleNumber(EFI_HANDLE handle) const;

  // ---- Memory ----
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS GetMemoryMap(UINTN* memoryMapSize, EFI_MEMORY_DESCRIPTOR* memoryMap, UINTN* mapKey,
                          UINTN* descriptorSize, UINT32* descriptorVersion);
  // Outstanding allocations (all, or of one owner), in allocation order.
  std::vector<AllocationRecord> Allocations() const;
  std::vector<AllocationRecord> AllocationsOf(EFI_HANDLE owner) const;
  // The allocation containing the address, if any.
  std::optional<AllocationRecord> FindAllocation(uint64_t address) const;
  std::optional<AllocationRecord> FindAllocation(const void* address) const {
    return FindAllocation(reinterpret_cast<uint64_t>(address));
  }
  // Outstanding allocations per owner as text ("AcpiTableDxe: 3 pool (120 bytes), 1 pages (4096 bytes)" and
  // one line per allocation); empty when nothing is outstanding. With `since`, only allocations whose
  // Sequence is above it.
  std::string LeakReport(uint64_t since = 0) const;
  uint64_t AllocationCount() const;  // allocations made so far (Sequence of the last one)
  // Told of every range of pages handed back (FreePages, and the pages of a freed pool block),
  // after they were made inaccessible; empty: nobody is told.
  void SetMemoryFreedObserver(std::function<void(uint64_t start, uint64_t size)> observer);

  // ---- Configuration tables ----
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, VOID* table);
  VOID* FindConfigurationTable(const EFI_GUID& guid) const;

  // ---- HOB list ----
  // Places the list in EfiBootServicesData pages and publishes it as the HOB list configuration
  // table (replacing an earlier one). Returns its address.
  VOID* InstallHobList(const HobBuilder& builder);
  VOID* HobList() const;

  // ---- Variables (runtime services, also for host code) ----
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data);
  EFI_STATUS GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                         const VOID* data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maximumVariableStorageSize,
                               UINT64* remainingVariableStorageSize, UINT64* maximumVariableSize);
  // Platform set-up: store a variable without the service's checks (authenticated variables such
  // as db, read-only ones such as SecureBoot). Traced as kind::Variable "put ...".
  void PutVariable(std::u16string_view name, const EFI_GUID& guid, UINT32 attributes, std::vector<uint8_t> data);
  // SetVariable of this variable returns EFI_WRITE_PROTECTED.
  void SetVariableReadOnly(std::u16string_view name, const EFI_GUID& guid, bool readOnly = true);
  std::optional<VariableRecord> FindVariable(std::u16string_view name, const EFI_GUID& guid) const;
  std::vector<VariableRecord> Variables() const;  // in creation order
  // Storage limits QueryVariableInfo reports and SetVariable enforces (default 1 MiB, 64 KiB).
  void SetVariableLimits(uint64_t maximumStorage, uint64_t maximumVariableSize);

  // ---- Images and drivers ----
  void SetImageServices(ImageServices services);
  // Told of every image the image services place (after its handle is published); returns an id
  // for RemoveImageObserver. The services call ImagePlaced.
  int AddImageObserver(std::function<void(const PlacedImage&)> observer);
  // Checks a function an image handed the platform (an event's notify function) before the
  // platform calls it: empty when it may be called, else why not, and the platform halts with that
  // instead. The image loader sets its pointer rules here; none set: every function is called.
  void SetCallCheck(std::function<std::string(std::string_view what, const void* code)> check);
  // The same rules for the platform's components, before they call or read what a driver
  // installed: empty when `code` may be called (or `block`, `size` bytes, read), else why not.
  void SetBlockCheck(std::function<std::string(std::string_view what, const void* block, size_t size)> check);
  std::string RefusedCall(std::string_view what, const void* code) const;
  std::string RefusedBlock(std::string_view what, const void* block, size_t size) const;
  void RemoveImageObserver(int id);
  void ImagePlaced(const PlacedImage& image);
  // The DXE core's own image handle: the agent of the opens HandleProtocol makes (NULL until set).
  void SetCoreImageHandle(EFI_HANDLE image);
  // Runs a host-linked driver entry as the DXE dispatcher would: a new image handle carrying
  // EFI_LOADED_IMAGE_PROTOCOL (and named `name` for reports), the owner set to it, and the entry called
  // inside GuardedCall. Returns the entry's status, or EFI_ABORTED when the call ended in a halt,
  // reset or exit (then *exit tells which).
  EFI_STATUS StartHostDriver(const char16_t* name, EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE* imageHandle = nullptr,
                             GuardExit* exit = nullptr);
  // Same with any callable (e.g. a lambda calling the kit's RunDriverEntry).
  EFI_STATUS StartHostDriverCall(const char16_t* name,
                                 const std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE*)>& entry,
                                 EFI_HANDLE* imageHandle = nullptr, GuardExit* exit = nullptr);
  // A fresh image handle with EFI_LOADED_IMAGE_PROTOCOL filled from the arguments (the loader may use
  // it or make its own). The protocol block belongs to the emulator.
  EFI_HANDLE CreateImageHandle(const char16_t* name, EFI_HANDLE parentImage = nullptr, void* imageBase = nullptr,
                               uint64_t imageSize = 0, EFI_DEVICE_PATH_PROTOCOL* filePath = nullptr,
                               EFI_HANDLE deviceHandle = nullptr);

  // ---- Fault injection (deterministic; counting starts when armed) ----
  // The n-th (1-based) allocation of `kind` from now fails with `status` (once); 0 disarms.
  void FailNthAllocation(uint64_t n, AllocationKind kind = AllocationKind::Any,
                         EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  bool AllocationFaultHit() const;        // the armed failure happened
  uint64_t AllocationsSinceArming() const;  // allocations of the armed kind counted so far
  // Counts (and so fails) only the allocations the filter accepts; it gets the return address of
  // the boot-services table call (0 when host code called the emulator directly) and is asked about
  // every allocation while a failure is armed, also after it happened. Empty: all.
  void SetAllocationFaultFilter(std::function<bool(uint64_t caller)> filter);
  std::optional<InjectedAllocationFault> InjectedAllocation() const;  // the one failed, once it was
  // Reads of this variable (any vendor GUID when guid is NULL) return `status` and touch nothing.
  void FailVariableRead(std::u16string_view name, EFI_STATUS status, const EFI_GUID* guid = nullptr);
  // Writes (SetVariable) of this variable return `status` and change nothing.
  void FailVariableWrite(std::u16string_view name, EFI_STATUS status, const EFI_GUID* guid = nullptr);
  void ClearVariableFaults();
  // The n-th InstallConfigurationTable from now fails with `status` (once); 0 disarms.
  void FailNthConfigurationTableInstall(uint64_t n, EFI_STATUS status = EFI_OUT_OF_RESOURCES);

  // Re-runs `scenario` on a fresh emulator each time, failing allocation 1, 2, 3, ... in turn,
  // until a run completes without reaching the failure. Needs no emulator to be live.
  static SweepReport SweepAllocationFailures(const std::function<EFI_STATUS(Emulator&)>& scenario,
                                             const SweepOptions& options = {});

  // ---- Service rules ----
  // Every violation is traced (kind::Violation) with the service and the image that broke the rule.
  // One that no known breach covers is kept in Violations() and handed to the process-wide handler
  // (test programs fail the running test there; dxe-emu boot fails).
  const std::vector<std::string>& Violations() const;
  // A breach a driver keeps on purpose: violations by `service` while `image` (an owner name) runs
  // are recorded in KnownBreaches() ("<text> [known: <reason>]") and fail nothing.
  void AcceptKnownBreach(std::string service, std::string image, std::string reason);
  // The same, for the image only when the SHA-256 of its file (SetOwnerDigest) is one of `digests`:
  // a name is what any volume can give its file; the digest is the image the build made.
  void AcceptKnownBreach(std::string service, std::string image, std::string reason, std::vector<std::string> digests);
  // The SHA-256 (lower-case hex) of the file an image was loaded from; the loader sets it.
  void SetOwnerDigest(EFI_HANDLE image, std::string sha256);
  const std::vector<std::string>& KnownBreaches() const;
  // Replaces the process-wide handler; returns the one before (empty: violations are only kept).
  static ViolationHandler SetViolationHandler(ViolationHandler handler);

  // ---- Status ----
  bool BootServicesExited() const;
  // Called when ExitBootServices has succeeded (notifications run, tables cleared), before it
  // returns to its caller; empty: it returns as usual.
  void SetAfterExitBootServices(std::function<void()> hook);
  // Number of guarded calls that ended in a halt / the last reset type requested (if any).
  uint64_t HaltCount() const;
  std::optional<EFI_RESET_TYPE> LastReset() const;

  struct State;  // internal

 private:
  std::unique_ptr<State> s_;
  friend struct State;
  friend State& Live();
};

}  // namespace emu

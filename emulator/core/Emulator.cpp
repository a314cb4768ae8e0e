// The emulator object: construction of the tables, owners, configuration tables, the HOB list,
// images, fault arming and the sweep.
#include "emulator/core/Emulator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "emulator/core/State.h"


namespace emu {
namespace {
Emulator* gCurrent = nullptr;
ViolationHandler gViolationHandler;
}

Emulator::State& Live() {
  if (!gCurrent) {
    std::fprintf(stderr, "emulator: a UEFI service was called with no emulator live\n");
    std::abort();
  }
  return *gCurrent->s_;
}

Emulator* Emulator::Current() { return gCurrent; }

Emulator::Emulator() {
  if (gCurrent) throw std::logic_error("only one emulator may be live at a time");
  s_ = std::make_unique<State>(this);
  s_->Log.SetClock(&s_->NowNs);
  s_->Log.SetDriverSource([s = s_.get()] { return s->Owner ? s->Self->OwnerName(s->Owner) : std::string(); });
  s_->Timeline.SetClock(&s_->NowNs);
  s_->Timeline.SetInstallerLookup([state = s_.get()](const void* interface, EFI_HANDLE* installer) {
    for (const auto& h : state->HandleList) {
      if (!h->Alive) continue;
      for (const auto& p : h->Protocols)
        if (p->Interface == interface) {
          *installer = p->Installer;
          return true;
        }
    }
    return false;
  });
  if (!s_->MapArena()) throw std::runtime_error("cannot map the page arena");
  s_->InstallTables();
  gCurrent = this;
}

Emulator::~Emulator() {
  s_->FreeEverything();
  gCurrent = nullptr;
}

void Emulator::State::InstallTables() {
  // The tables' CRCs cover every byte, padding too: none may be left as the heap had it.
  std::memset(&St, 0, sizeof St);
  std::memset(&Bs, 0, sizeof Bs);
  std::memset(&Rt, 0, sizeof Rt);
  FillBootServices(Bs);
  Bs.Hdr = EFI_TABLE_HEADER{EFI_BOOT_SERVICES_SIGNATURE, EFI_SYSTEM_TABLE_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  Bs.Hdr.CRC32 = Crc32(&Bs, sizeof Bs);
  FillRuntimeServices(Rt);
  Rt.Hdr =
      EFI_TABLE_HEADER{EFI_RUNTIME_SERVICES_SIGNATURE, EFI_SYSTEM_TABLE_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  Rt.Hdr.CRC32 = Crc32(&Rt, sizeof Rt);
  St.Hdr = EFI_TABLE_HEADER{EFI_SYSTEM_TABLE_SIGNATURE, EFI_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  St.FirmwareVendor = Vendor.data();
  St.FirmwareRevision = 0x00010000;
  St.RuntimeServices = &Rt;
  St.BootServices = &Bs;
  St.NumberOfTableEntries = 0;
  St.ConfigurationTable = nullptr;
  UpdateCrc();
}

void Emulator::State::UpdateCrc() {
  St.Hdr.CRC32 = 0;
  St.Hdr.CRC32 = Crc32(&St, St.Hdr.HeaderSize);
}

void Emulator::State::FreeEverything() {
  UnmapArena();  // pool lies in the arena
  Pool.clear();
  Pages.clear();
  std::free(Config);
  Config = nullptr;
}

EFI_SYSTEM_TABLE* Emulator::SystemTable() { return &s_->St; }
EFI_BOOT_SERVICES* Emulator::BootServices() { return &s_->Bs; }
EFI_RUNTIME_SERVICES* Emulator::RuntimeServices() { return &s_->Rt; }
TraceLog& Emulator::Trace() { return s_->Log; }
TimelineLog& Emulator::Timeline() { return s_->Timeline; }

void Emulator::SetConsole(EFI_HANDLE conInHandle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL* conIn, EFI_HANDLE conOutHandle,
                          EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* conOut) {
  s_->St.ConsoleInHandle = conInHandle;
  s_->St.ConIn = conIn;
  s_->St.ConsoleOutHandle = conOutHandle;
  s_->St.ConOut = conOut;
  s_->St.StandardErrorHandle = conOutHandle;
  s_->St.StdErr = conOut;
  s_->UpdateCrc();
}

void Emulator::UpdateSystemTableCrc() { s_->UpdateCrc(); }

// ---- tracing helpers ----

size_t Emulator::State::Begin(std::string_view name, std::string args) {
  if (!Log.Enabled()) return kNoTrace;
  std::string text(name);
  std::vector<TraceField> fields{{"service", std::string(name)}};
  if (!args.empty()) {
    text += ' ';
    text += args;
    fields.push_back({"arguments", std::move(args)});
  }
  Log.Add(kind::Boot, std::move(text), std::move(fields));
  return Log.Entries().size() - 1;
}

void Emulator::State::End(size_t index, EFI_STATUS status, std::string_view extra) {
  if (index == kNoTrace || index >= Log.Entries().size()) return;
  TraceEntry& entry = *Log.At(index);
  entry.Text += " -> ";
  entry.Text += StatusName(status);
  entry.Set("status", StatusName(status));
  if (!extra.empty()) {
    entry.Text += ' ';
    entry.Text += extra;
    entry.Set("result", std::string(extra));
  }
}

void Emulator::State::Violation(std::string_view service, std::string_view what) {
  const std::string image = Self->OwnerName(Owner);
  std::string text = std::string(service) + " " + std::string(what) + " (in " + image + ")";
  const auto digest = OwnerDigests.find(Owner);
  auto digestAccepted = [&](const KnownBreach& known) {
    return !known.Digests || (digest != OwnerDigests.end() && std::find(known.Digests->begin(), known.Digests->end(),
                                                                          digest->second) != known.Digests->end());
  };
  for (const KnownBreach& known : KnownRules)
    if (known.Service == service && known.Image == image && digestAccepted(known)) {
      text += " [known: " + known.Reason + "]";
      Log.Add(kind::Violation, text);
      Known.push_back(std::move(text));
      return;
    }
  Log.Add(kind::Violation, text);
  Broken.push_back(text);
  if (gViolationHandler) gViolationHandler(text);
}

void Emulator::State::CheckTplOnly(std::string_view service, EFI_TPL limit, bool exact) {
  if (exact ? Tpl != limit : Tpl > limit)
    Violation(service, "called at TPL " + std::to_string(Tpl) + (exact ? " (allowed only at " : " (allowed up to ") +
                           std::to_string(limit) + ")");
}

void Emulator::State::CheckTpl(std::string_view service, EFI_TPL limit) {
  CheckTplOnly(service, limit);
  if (Exited) Violation(service, "called after ExitBootServices");
}

void Emulator::State::CheckMemoryChange(std::string_view service) {
  // The memory map the OS loader passed to ExitBootServices must still hold when it returns.
  if (InExitNotify) Violation(service, "changes the memory map in an ExitBootServices notification");
}

const std::vector<std::string>& Emulator::Violations() const { return s_->Broken; }
const std::vector<std::string>& Emulator::KnownBreaches() const { return s_->Known; }
void Emulator::AcceptKnownBreach(std::string service, std::string image, std::string reason) {
  s_->KnownRules.push_back(State::KnownBreach{std::move(service), std::move(image), std::move(reason), std::nullopt});
}
void Emulator::AcceptKnownBreach(std::string service, std::string image, std::string reason,
                                 std::vector<std::string> digests) {
  s_->KnownRules.push_back(
      State::KnownBreach{std::move(service), std::move(image), std::move(reason), std::move(digests)});
}
void Emulator::SetOwnerDigest(EFI_HANDLE image, std::string sha256) { s_->OwnerDigests[image] = std::move(sha256); }
ViolationHandler Emulator::SetViolationHandler(ViolationHandler handler) {
  ViolationHandler previous = std::move(gViolationHandler);
  gViolationHandler = std::move(handler);
  return previous;
}

std::string Emulator::State::H(EFI_HANDLE h) const {
  if (!h) return "NULL";
  if (HandleSet.count(h)) return "#" + std::to_string(static_cast<HandleObj*>(h)->Number);
  return "bad-handle(" + Hex(reinterpret_cast<uint64_t>(h)) + ")";
}

std::string Emulator::State::G(const EFI_GUID* g) const { return g ? GuidName(*g) : "NULL"; }

// ---- owners ----

void Emulator::SetCurrentOwner(EFI_HANDLE image) { s_->Owner = image; }
EFI_HANDLE Emulator::CurrentOwner() const { return s_->Owner; }
void Emulator::SetOwnerName(EFI_HANDLE image, std::string name) { s_->OwnerNames[image] = std::move(name); }
std::string Emulator::OwnerName(EFI_HANDLE image) const {
  if (!image) return "platform";
  auto it = s_->OwnerNames.find(image);
  if (it != s_->OwnerNames.end()) return it->second;
  return s_->H(image);
}

Emulator::OwnerScope::OwnerScope(Emulator& emu, EFI_HANDLE image) : emu_(emu), saved_(emu.CurrentOwner()) {
  emu_.SetCurrentOwner(image);
}
Emulator::OwnerScope::~OwnerScope() { emu_.SetCurrentOwner(saved_); }

void RestoreAfterUnwind(EFI_TPL tpl, EFI_HANDLE owner, GuardExit why) {
  auto& s = Live();
  s.Tpl = tpl;
  s.Owner = owner;
  s.InExitNotify = false;
  if (why == GuardExit::Halt) ++s.Halts;
}

// ---- configuration tables ----

EFI_STATUS Emulator::InstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  auto& s = *s_;
  size_t t = s.Begin("InstallConfigurationTable", s.G(guid) + " " + Hex(reinterpret_cast<uint64_t>(table)));
  s.CheckTpl("InstallConfigurationTable", TPL_NOTIFY);
  EFI_STATUS status;
  if (!guid) {
    status = EFI_INVALID_PARAMETER;
  } else if (s.ConfigFailAt && ++s.ConfigCounted == s.ConfigFailAt) {
    s.ConfigFailAt = 0;
    status = s.ConfigFailStatus;
    s.Log.Add(kind::Fault, "InstallConfigurationTable " + GuidName(*guid) + " failed with " + StatusName(status));
  } else {
    status = s.InstallConfigInternal(guid, table);
  }
  s.End(t, status);
  if (status == EFI_SUCCESS) {
    // Installing a table signals the event group of its GUID.
    s.SignalGroupMembers(*guid);
    s.DispatchAboveCurrent();
  }
  return status;
}

EFI_STATUS Emulator::State::InstallConfigInternal(const EFI_GUID* guid, VOID* table) {
  size_t count = St.NumberOfTableEntries;
  size_t index = count;
  for (size_t i = 0; i < count; ++i)
    if (GuidEqual(Config[i].VendorGuid, *guid)) index = i;
  if (!table) {
    if (index == count) return EFI_NOT_FOUND;
    std::memmove(&Config[index], &Config[index + 1], (count - index - 1) * sizeof(EFI_CONFIGURATION_TABLE));
    --St.NumberOfTableEntries;
    Log.Add(kind::ConfigTable, "delete " + GuidName(*guid));
  } else if (index < count) {
    Config[index].VendorTable = table;
    Log.Add(kind::ConfigTable, "replace " + GuidName(*guid) + " " + Hex(reinterpret_cast<uint64_t>(table)));
  } else {
    // The array always moves when it grows, so a caller holding the old pointer is caught.
    auto* grown = static_cast<EFI_CONFIGURATION_TABLE*>(std::malloc((count + 1) * sizeof(EFI_CONFIGURATION_TABLE)));
    if (!grown) return EFI_OUT_OF_RESOURCES;
    if (count) std::memcpy(grown, Config, count * sizeof(EFI_CONFIGURATION_TABLE));
    grown[count] = EFI_CONFIGURATION_TABLE{*guid, table};
    std::free(Config);
    Config = grown;
    St.NumberOfTableEntries = count + 1;
    Log.Add(kind::ConfigTable, "add " + GuidName(*guid) + " " + Hex(reinterpret_cast<uint64_t>(table)));
  }
  St.ConfigurationTable = St.NumberOfTableEntries ? Config : nullptr;
  UpdateCrc();
  return EFI_SUCCESS;
}

VOID* Emulator::FindConfigurationTable(const EFI_GUID& guid) const {
  for (size_t i = 0; i < s_->St.NumberOfTableEntries; ++i)
    if (GuidEqual(s_->Config[i].VendorGuid, guid)) return s_->Config[i].VendorTable;
  return nullptr;
}

// ---- HOB list ----

VOID* Emulator::InstallHobList(const HobBuilder& builder) {
  auto& s = *s_;
  if (s.HobListPtr) {
    s.FreePagesInternal(reinterpret_cast<uint64_t>(s.HobListPtr), s.HobListPages);
    s.HobListPtr = nullptr;
  }
  const size_t size = builder.Size();
  const uint64_t pages = EFI_SIZE_TO_PAGES(size ? size : 1);
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_HANDLE savedOwner = s.Owner;
  s.Owner = nullptr;
  EFI_STATUS status = s.AllocatePagesInternal(AllocateAnyPages, EfiBootServicesData, pages, &address, false);
  s.Owner = savedOwner;
  if (EFI_ERROR(status)) throw std::runtime_error("no room for the HOB list");
  std::vector<uint8_t> bytes = builder.Build(address, kArenaLowBase, kArenaLowEnd);
  std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
  s.HobListPtr = reinterpret_cast<VOID*>(address);
  s.HobListPages = pages;
  s.InstallConfigInternal(&kHobListGuid, s.HobListPtr);
  return s.HobListPtr;
}

VOID* Emulator::HobList() const { return s_->HobListPtr; }

// ---- images ----

void Emulator::SetImageServices(ImageServices services) { s_->Images = std::move(services); }

int Emulator::AddImageObserver(std::function<void(const PlacedImage&)> observer) {
  const int id = s_->NextObserver++;
  s_->ImageObservers[id] = std::move(observer);
  return id;
}
void Emulator::RemoveImageObserver(int id) { s_->ImageObservers.erase(id); }

void Emulator::SetCallCheck(std::function<std::string(std::string_view, const void*)> check) {
  s_->CallCheck = std::move(check);
}

void Emulator::SetBlockCheck(std::function<std::string(std::string_view, const void*, size_t)> check) {
  s_->BlockCheck = std::move(check);
}

std::string Emulator::RefusedCall(std::string_view what, const void* code) const {
  if (s_->CallCheck) return s_->CallCheck(what, code);
  return code == nullptr ? std::string(what) + " is NULL" : std::string();
}

std::string Emulator::RefusedBlock(std::string_view what, const void* block, size_t size) const {
  if (s_->BlockCheck) return s_->BlockCheck(what, block, size);
  return block == nullptr ? std::string(what) + " is NULL" : std::string();
}
void Emulator::ImagePlaced(const PlacedImage& image) {
  const auto observers = s_->ImageObservers;  // an observer may remove itself
  for (const auto& [id, observer] : observers) observer(image);
}
void Emulator::SetCoreImageHandle(EFI_HANDLE image) { s_->CoreImage = image; }

EFI_HANDLE Emulator::CreateImageHandle(const char16_t* name, EFI_HANDLE parentImage, void* imageBase,
                                       uint64_t imageSize, EFI_DEVICE_PATH_PROTOCOL* filePath,
                                       EFI_HANDLE deviceHandle) {
  auto& s = *s_;
  auto block = std::make_unique<LoadedImageBlock>();
  *block = LoadedImageBlock{0x1000, parentImage, &s.St, deviceHandle, filePath, nullptr, 0, nullptr,
                            imageBase, imageSize, EfiBootServicesCode, EfiBootServicesData, nullptr};
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = s.InstallOne(&handle, &kLoadedImageProtocolGuid, block.get());
  if (EFI_ERROR(status)) return nullptr;
  s.LoadedImages.push_back(std::move(block));
  s.OwnerNames[handle] = name ? ToUtf8(name) : s.H(handle);
  s.DispatchAboveCurrent();
  return handle;
}

EFI_STATUS Emulator::StartHostDriver(const char16_t* name, EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE* imageHandle,
                                     GuardExit* exit) {
  return StartHostDriverCall(
      name, [entry](EFI_HANDLE h, EFI_SYSTEM_TABLE* st) { return entry(h, st); }, imageHandle, exit);
}

EFI_STATUS Emulator::StartHostDriverCall(const char16_t* name,
                                         const std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE*)>& entry,
                                         EFI_HANDLE* imageHandle, GuardExit* exit) {
  EFI_HANDLE handle = CreateImageHandle(name);
  if (imageHandle) *imageHandle = handle;
  if (!handle) return EFI_OUT_OF_RESOURCES;
  const std::string label = OwnerName(handle);
  s_->Log.Add(kind::Image, "start " + label + " " + s_->H(handle));
  EFI_STATUS status = EFI_ABORTED;
  GuardExit how;
  const size_t span = s_->Timeline.Begin(handle, "entry " + label, timeline::Entry);
  {
    OwnerScope owner(*this, handle);
    EFI_SYSTEM_TABLE* st = &s_->St;
    how = GuardedCallEx([&status, &entry, handle, st] { status = entry(handle, st); });
  }
  s_->Timeline.End(span);
  if (how != GuardExit::Returned) status = EFI_ABORTED;
  if (exit) *exit = how;
  s_->Log.Add(kind::Image, "end " + label + " -> " +
                               (how == GuardExit::Returned ? StatusName(status)
                                : how == GuardExit::Halt   ? std::string("halt")
                                : how == GuardExit::Reset  ? std::string("reset")
                                                           : std::string("exit")));
  return status;
}

// ---- fault arming ----

void Emulator::FailNthAllocation(uint64_t n, AllocationKind kind, EFI_STATUS status) {
  s_->AllocFailAt = n;
  s_->AllocFailKind = kind;
  s_->AllocFailStatus = status;
  s_->AllocCounted = 0;
  s_->AllocFaultHit = false;
  s_->AllocFault.reset();
}
void Emulator::SetAllocationFaultFilter(std::function<bool(uint64_t caller)> filter) {
  s_->AllocFaultFilter = std::move(filter);
}
std::optional<InjectedAllocationFault> Emulator::InjectedAllocation() const { return s_->AllocFault; }
bool Emulator::AllocationFaultHit() const { return s_->AllocFaultHit; }
uint64_t Emulator::AllocationsSinceArming() const { return s_->AllocCounted; }

void Emulator::FailVariableRead(std::u16string_view name, EFI_STATUS status, const EFI_GUID* guid) {
  s_->ReadFaults.push_back(
      VariableFault{std::u16string(name), guid ? std::optional<EFI_GUID>(*guid) : std::nullopt, status});
}
void Emulator::FailVariableWrite(std::u16string_view name, EFI_STATUS status, const EFI_GUID* guid) {
  s_->WriteFaults.push_back(
      VariableFault{std::u16string(name), guid ? std::optional<EFI_GUID>(*guid) : std::nullopt, status});
}
void Emulator::ClearVariableFaults() {
  s_->ReadFaults.clear();
  s_->WriteFaults.clear();
}
void Emulator::FailNthConfigurationTableInstall(uint64_t n, EFI_STATUS status) {
  s_->ConfigFailAt = n;
  s_->ConfigCounted = 0;
  s_->ConfigFailStatus = status;
}

SweepReport Emulator::SweepAllocationFailures(const std::function<EFI_STATUS(Emulator&)>& scenario,
                                              const SweepOptions& options) {
  if (gCurrent) throw std::logic_error("SweepAllocationFailures needs no emulator to be live");
  SweepReport report;
  for (uint64_t n = 1; n <= options.MaxRuns; ++n) {
    SweepRun run{n, false, EFI_ABORTED, GuardExit::Returned, {}, {}};
    {
      Emulator emu;
      if (options.Setup) options.Setup(emu);
      const uint64_t base = emu.AllocationCount();
      emu.FailNthAllocation(n, options.Kind, options.FailStatus);
      EFI_STATUS status = EFI_ABORTED;
      run.Exit = GuardedCallEx([&status, &scenario, &emu] { status = scenario(emu); });
      run.Status = run.Exit == GuardExit::Returned ? status : EFI_ABORTED;
      run.Injected = emu.AllocationFaultHit();
      for (auto& record : emu.Allocations())
        if (record.Sequence > base) run.Outstanding.push_back(record);
      run.LeakReport = emu.LeakReport(base);
      if (!run.Injected) report.AllocationsInCleanRun = emu.AllocationsSinceArming();
    }
    const bool clean = !run.Injected;
    report.Runs.push_back(std::move(run));
    if (clean) {
      report.Completed = true;
      break;
    }
  }
  return report;
}

// ---- status ----

bool Emulator::BootServicesExited() const { return s_->Exited; }
void Emulator::SetAfterExitBootServices(std::function<void()> hook) { s_->AfterExit = std::move(hook); }
uint64_t Emulator::HaltCount() const { return s_->Halts; }
std::optional<EFI_RESET_TYPE> Emulator::LastReset() const { return s_->LastReset; }

}  // namespace emu

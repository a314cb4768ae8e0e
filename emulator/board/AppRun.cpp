#include "emulator/board/AppRun.h"

#include <filesystem>
#include <ostream>
#include <sstream>

#include "Protocol/LoadedImage.h"
#include "emulator/board/LegacyPlatform.h"
#include "emulator/board/SecureBootPlatform.h"
#include "emulator/board/ThunderboltPlatform.h"
#include "emulator/bus/Bus.h"
#include "emulator/components/console/Console.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/esp/Esp.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/ImageLoader.h"
#include "emulator/loader/Trap.h"

namespace dxe_emu {
namespace {

constexpr std::string_view kLastBootStep = "end-of-dxe";
// Reads in a row that find no key before the run counts the application as stuck waiting for one.
constexpr size_t kEmptyKeyReads = 100000;
// The size of the pool block that starts at `data`; none when it is not one.
std::optional<uint64_t> PoolBlockSize(emu::Emulator &emu, const VOID *data) {
  for (const emu::AllocationRecord &r : emu.Allocations())
    if (r.Kind == emu::AllocationKind::Pool && r.Address == reinterpret_cast<uint64_t>(data)) return r.Size;
  return {};
}

// The text at the head of the exit data (a string, binary data may follow), read no further than
// the size given and the pool block the application allocated for it.
std::string ExitDataText(const CHAR16 *data, UINTN size, uint64_t blockSize) {
  std::string text;
  for (UINTN i = 0; i + 1 < std::min<uint64_t>(size, blockSize) && data[i / 2] != 0; i += 2)
    text += data[i / 2] < 0x80 ? char(data[i / 2]) : '?';
  return text;
}

}  // namespace

std::optional<AppRunOutcome> RunApplicationOnPlatform(const AppRunRequest &req, std::ostream &screen,
                                                      std::string *problem, int *status) {
  emu::Emulator emu;
  emu::Bus bus;
  emu::ImageLoader loader(emu);
  BootContext ctx{req.options, emu, bus, loader, {}, false, {}, {}, {}, {}, {}};
  // The Thunderbolt platform refers to the emulator: let it go first, on every way out.
  struct ThunderboltRelease {
    ~ThunderboltRelease() { ReleaseThunderboltPlatform(); }
  } thunderboltRelease;
  struct ApplicationProtocolsRelease {
    ~ApplicationProtocolsRelease() { ReleaseApplicationProtocols(); }
  } applicationProtocolsRelease;
  for (const BootStep &step : BootSteps()) {
    if (RunBootStep(ctx, step) != emu::GuardExit::Returned) ctx.halted = true;
    if (ctx.halted || step.name == kLastBootStep) break;
  }
  if (!ctx.refusedFile.empty() || !ctx.missingVerifier.empty()) {
    *problem = !ctx.refusedFile.empty() ? ctx.refusedFile : ctx.missingVerifier;
    *status = 2;
    return std::nullopt;
  }
  if (ctx.halted) {
    *problem = "the platform halted before the application could start";
    *status = 1;
    return std::nullopt;
  }

  if (req.initrd && !InstallInitrd(*req.initrd)) {
    *problem = "--initrd: the platform's LoadFile2 handle could not be installed";
    *status = 1;
    return std::nullopt;
  }

  std::shared_ptr<void> verification;
  if (req.secureBoot) {
    verification = EnableImageVerification(emu, *req.secureBoot, req.db, req.dbx, req.dbt, req.auditMode);
    if (const std::string missing = MissingImageVerifier(emu); !missing.empty()) {
      *problem = "--secure-boot turns image verification on, but " + missing;
      *status = 2;
      return std::nullopt;
    }
  }

  // The application's console: the text goes out as it is written.
  emu::ConsoleComponent console(emu);
  console.Install(true, true);
  console.EchoTo(&screen, req.terminal ? emu::ConsoleComponent::Echo::Terminal : emu::ConsoleComponent::Echo::Text);
  console.QueueKeys(req.keys);
  if (console.EnableKeyWait(kEmptyKeyReads, req.keyWaitLimitS * 1000000000) != EFI_SUCCESS) {
    *problem = "no key event";
    *status = 1;
    return std::nullopt;
  }

  emu::EspComponent esp(emu, req.espWritable);
  if (!req.espDir.empty()) {
    if (!esp.Install(req.espDir, problem)) {
      *status = 2;
      return std::nullopt;
    }
  }
  // An image inside the ESP is loaded from it: its file path is its place there.
  std::u16string filePath;
  bool onEsp = false;
  if (!req.espDir.empty()) {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(req.espDir, ec);
    const std::filesystem::path file = std::filesystem::canonical(req.image, ec);
    const std::filesystem::path rel = ec ? std::filesystem::path() : file.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") {
      onEsp = true;
      for (const auto &part : rel) {
        const std::string text = part.string();
        filePath += u'\\';
        filePath.append(text.begin(), text.end());
      }
    }
  }
  if (!onEsp) {
    const std::string fileName = std::filesystem::path(req.image).filename().string();
    filePath = u"\\" + std::u16string(fileName.begin(), fileName.end());
  }
  const std::vector<uint8_t> path =
      onEsp ? emu::DevicePathBuilder(esp.DevicePath()).FilePath(filePath).Build()
            : emu::DevicePathBuilder().PciRoot().Pci(0x1F, 2).Sata(0).HardDrive(1, 2048, 0x100000).FilePath(filePath).Build();
  const size_t traceStart = emu.Trace().Entries().size();
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> copy = req.bytes;
  const EFI_STATUS loaded =
      loader.LoadImage(FALSE, loader.CoreImageHandle(),
                       reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(path.data())), copy.data(),
                       copy.size(), &handle);
  std::u16string optionsBuffer = req.loadOptions;
  EFI_STATUS started = EFI_NOT_STARTED;
  std::string seenOptions, seenDevice, espFile, optionsText;
  std::optional<UINT32> optionsSize;
  emu::GuardExit exit = emu::GuardExit::Returned;
  UINTN exitDataSize = 0;
  CHAR16 *exitData = nullptr;
  if (!EFI_ERROR(loaded)) {
    VOID *interface = nullptr;
    if (!req.loadOptions.empty() && emu.HandleProtocol(handle, &gEfiLoadedImageProtocolGuid, &interface) == EFI_SUCCESS) {
      auto *li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);
      li->LoadOptions = optionsBuffer.data();
      li->LoadOptionsSize = UINT32((optionsBuffer.size() + 1) * sizeof(char16_t));
    }
    // What the application will find, read back from its LoadedImage protocol.
    if (emu.HandleProtocol(handle, &gEfiLoadedImageProtocolGuid, &interface) == EFI_SUCCESS) {
      const auto *li = static_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(interface);
      const auto *text = static_cast<const char16_t *>(li->LoadOptions);
      if (onEsp && li->DeviceHandle == esp.Handle()) {
        const auto *node = reinterpret_cast<const uint8_t *>(li->FilePath);
        std::string name;
        if (node != nullptr && node[0] == 4 && node[1] == 4)
          for (const char16_t *c = reinterpret_cast<const char16_t *>(node + 4); *c != 0; ++c)
            name += *c < 0x80 ? char(*c) : '?';
        seenDevice = "loaded from the ESP: " + name;
        espFile = name;
      }
      optionsSize = li->LoadOptionsSize;
      for (UINT32 i = 0; text != nullptr && i + 1 < li->LoadOptionsSize / 2 && text[i] != 0; ++i)
        optionsText += text[i] < 0x80 ? char(text[i]) : '?';
      seenOptions = "load options (" + std::to_string(li->LoadOptionsSize) + " bytes):" + optionsText;
    }
    // The run cannot follow the application past a successful ExitBootServices (an operating
    // system would take the machine over there): it ends at that point.
    emu.SetAfterExitBootServices([] { emu::UnwindGuard(emu::GuardExit::ExitBootServices); });
    exit = emu::GuardedCallEx([&] { started = loader.StartImage(handle, &exitDataSize, &exitData); });
    emu.SetAfterExitBootServices(nullptr);
    if (exit == emu::GuardExit::Returned) exit = loader.LastExit();
  }
  console.EchoTo(nullptr);


  AppRunOutcome o;
  o.image = req.image;
  o.loaded = loaded;
  if (EFI_ERROR(loaded)) o.loadError = loader.LastError();
  o.seenDevice = seenDevice;
  o.seenOptions = seenOptions;
  o.espFile = espFile;
  o.loadOptionsSize = optionsSize;
  o.loadOptionsText = optionsText;
  for (size_t i = traceStart; i < emu.Trace().Entries().size(); ++i) {
    const emu::TraceEntry &e = emu.Trace().Entries()[i];
    if (e.Kind == emu::kind::Halt && o.halt.empty()) o.halt = e.Text;
    if (e.Kind == emu::kind::Reset) o.reset = e.Text;
    o.trace.push_back(e);
  }
  if (o.halt.starts_with("halt: ")) o.halt.erase(0, 6);
  o.exit = exit;
  o.started = started;
  if (exit != emu::GuardExit::Returned && exit != emu::GuardExit::ImageExit && loader.EndedInNested())
    o.endedInNested = loader.EndedIn();
  // An interactive application ends so: it read every key it was given and waits for the next.
  o.keyWaitEnd = exit == emu::GuardExit::Halt && console.LookedForKeyAfterTheLast() &&
                 (o.halt.starts_with("no key left") || o.halt.starts_with("the application polls for a key") ||
                  o.halt.starts_with("WaitForEvent on events that can never be signalled"));
  if (exit == emu::GuardExit::ImageExit && exitData != nullptr) {
    o.exitDataSize = exitDataSize;
    if (const auto blockSize = PoolBlockSize(emu, exitData)) {
      o.exitDataText = ExitDataText(exitData, exitDataSize, *blockSize);
      emu.FreePool(exitData);  // the caller's, as StartImage hands it over
    }
  }
  o.violations = emu.Violations();
  if (req.options.printPcrs) {
    BootReport pcrs;
    WritePcrReport(pcrs);
    o.pcrSections = std::move(pcrs.sections);
  }
  for (const auto &[member, count] : console.Calls()) o.consoleCalls[std::string(member)] = count;
  for (const auto &[member, count] : esp.Calls()) o.fileCalls[std::string(member)] = count;
  o.serialOutput = PlatformSerialLines();
  o.cursorColumn = console.Mode().CursorColumn;
  o.cursorRow = console.Mode().CursorRow;
  o.screen = console.ScreenRows();
  o.protocols = ApplicationProtocolsSeen();
  o.initrdFile = req.initrd ? req.initrdFile : std::string();
  return o;
}

}  // namespace dxe_emu

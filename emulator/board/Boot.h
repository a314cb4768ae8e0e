// `dxe-emu boot`: an emulated platform boot as a list of steps. Each step adds a piece of the
// platform or a phase of DXE; later pieces join the step table in Boot.cpp. The drivers come from
// a firmware volume (VolumeBoot.cpp) and start when their dependency expressions hold: a driver
// joins the volume's list in emulator/components/firmware-volume/DriverList.cpp (and, for
// --host-drivers, the registry in HostDrivers.cpp).
#pragma once
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/bus/Bus.h"
#include "emulator/board/PlatformDescription.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/ImageLoader.h"

namespace dxe_emu {

struct BootReport;  // ReportModel.h

enum class ReportFormat { Text, Json };  // --report text|json

struct BootOptions {
  std::filesystem::path driversDir;  // where <Name>.efi files are searched (recursively)
  bool driversGiven = false;         // --drivers: the volume is made from the images below driversDir
  bool hostDrivers = false;          // run the host-linked drivers for the volume's files (VolumeBoot.cpp)
  bool printTrace = false;           // append the whole trace to the report
  ReportFormat report = ReportFormat::Text;
  std::filesystem::path traceFile;   // --trace FILE: every trace entry as a JSON line (Report.cpp)
  // The platform booted (--platform FILE or --scenario NAME); none: the built-in default.
  std::shared_ptr<const PlatformDescription> platform;
  std::filesystem::path fvFile;      // --fv: the driver volume (default: the build's DxeDrivers.fv)
  std::vector<std::filesystem::path> acpiFiles;  // --acpi: tables installed instead of the built-in set
  std::filesystem::path acpiDump;                // --acpi-dump: where the published tables are written
  std::optional<uint64_t> failAllocation;  // the drivers' allocation to fail (0: count them only)
  std::filesystem::path tpmLog;    // --tpm-log: the TPM event log is written there (BootOutputs.h)
  std::filesystem::path tpmState;  // --tpm-state: the TPM's NV state is kept there (empty: in memory)
  std::string tpm;                 // --tpm swtpm:...: the running swtpm that is the platform's TPM
  bool printPcrs = false;          // --pcrs: the report lists every active bank's PCRs
  std::filesystem::path timeline;  // --timeline: the boot timeline is written there (BootOutputs.h)
  std::optional<uint64_t> rngSeed;  // --rng-seed: the RNG protocol's seed (none: the default one)
};

// One thing the platform file expects of the boot and whether the boot showed it (Expectations.h).
struct ExpectationOutcome {
  std::string name;      // the expectation: its JSON pointer in the platform file, or what the boot requires
  std::string expected;  // what it states
  std::string seen;      // what the boot showed
  bool met = false;
};

// Everything a step may use or add to. The emulator, bus and loader live for the whole boot.
struct BootContext {
  const BootOptions &options;
  emu::Emulator &emu;
  emu::Bus &bus;
  emu::ImageLoader &loader;
  std::vector<std::string> driverLines;  // one line per dispatched driver, for the report
  bool halted = false;                   // a driver or event halted the platform; later steps are skipped
  // Why a driver image could not be read or packed (exit 2); one line per problem (SayLines).
  std::string refusedFile;
  std::shared_ptr<struct AllocationFaultRecord> allocationFault;  // with failAllocation (AllocationFault.h)
  std::string currentStep;                        // the step running
  std::string missingVerifier;  // the platform turns Secure Boot on and nothing verifies images (exit 2)
  std::vector<ExpectationOutcome> expectations;      // after the steps: what the platform file expected (Expectations.h)
};

struct BootStep {
  const char *name;
  const char *what;
  void (*run)(BootContext &);
};

std::span<const BootStep> BootSteps();
// The steps in the order this platform runs them: the table's, with its event steps (end-of-dxe,
// health-check-trigger, smm-ready-to-lock, ready-to-boot) taken in the platform's event order.
std::vector<BootStep> PlatformBootSteps(const PlatformDescription &platform);
// The platform a boot runs: the options' description, else the built-in default.
const PlatformDescription &PlatformOf(const BootContext &ctx);

// Runs one step, then dispatches the volume's drivers that the step made ready; how it ended.
emu::GuardExit RunBootStep(BootContext &ctx, const BootStep &step);

// Runs every step in order and writes the report; returns the process exit code: 0; 1 when the
// platform halted or a service was used against its rules (a known breach aside); 2 when a driver
// image was refused (too large or not a regular file) or the Secure Boot step found no verifier
// (said on err).
int RunBoot(const BootOptions &options, std::ostream &out, std::ostream &err);
// Each line of `text` on err after "dxe-emu COMMAND: ".
void SayLines(std::ostream &err, std::string_view command, std::string_view text);

// Pieces of the default platform (Platform.cpp) and the dispatcher (Drivers.cpp).
void BuildHobList(BootContext &ctx);
void SeedVariables(BootContext &ctx);
// Boot#### variables for these options (Platform.cpp).
void PutBootOptions(emu::Emulator &emu, const std::vector<BootOptionDescription> &options);
void DispatchDrivers(BootContext &ctx);
// The driver volume (VolumeBoot.cpp): placed in memory with its HOBs, published and dispatched
// from in the drivers step, dispatched from again after each later step, reported.
void PlaceDriverVolume(BootContext &ctx, emu::HobBuilder &hobs);
void DispatchFromVolume(BootContext &ctx);
void DispatchReadyDrivers(BootContext &ctx);
void WriteVolumeReport(const BootContext &ctx, BootReport &report);
// After the boot: what is missing when the volume was read but no driver of it was dispatched
// (empty when some was, or when the volume was never read: that has its own error), with the exit
// status it gives: 2 for a volume without a driver file, 1 when none of its drivers became ready.
std::string NoDriverDispatched(const BootContext &ctx, int *status);
// Each driver the volume's dispatcher started, in start order.
struct DriverOutcome {
  std::string name;
  std::string outcome;   // its entry status's name, "halted the platform" or "reset the platform"
  bool refused = false;  // image security refused its image (LoadImage EFI_ACCESS_DENIED or EFI_SECURITY_VIOLATION)
};
std::vector<DriverOutcome> VolumeDriverOutcomes();


// The image of the driver `name` below dir (searched recursively): the one entry named <name>.efi,
// its letters in any case (a copy from a FAT volume keeps no case). Nothing found: no bytes and no
// problem. Refused, with *problem naming the entries: two or more of them, one that is no regular
// file (a folder, FIFO, socket or device, a link to one, a dangling link) or an empty file. *found
// is the entry when there is exactly one.
std::optional<std::vector<uint8_t>> ReadDriverImage(const std::filesystem::path &dir, std::string_view name,
                                                    std::optional<std::filesystem::path> *found, std::string *problem);
// For each command's --drivers DIR: a message naming DIR when it is no folder (empty: it is one).
std::string DriversFolderProblem(const std::filesystem::path &dir);

// The SHA-256 of each firmware image the build made that a rule breach is accepted from (empty
// when the image was not built), generated at build time (cmake/KnownImageDigests.cmake).
struct BuiltImageDigest {
  const char *image, *sha256;
};
extern const BuiltImageDigest kBuiltImageDigests[];
extern const size_t kBuiltImageDigestCount;

// One driver started as the dispatcher starts it: its .efi below driversDir, or with hostDrivers
// the host-linked build loaded the same way (same path, security call, image handle and trace).
// Problem is set, and nothing was run, when the driver could not be found or its image file not
// read (FileRefused; Problem names the file).
struct DriverStart {
  emu::StartResult Result;
  std::string Problem;
  bool FileRefused = false;
  std::optional<std::filesystem::path> Image;  // the .efi found, if any
};
DriverStart StartDriver(emu::ImageLoader &loader, const std::filesystem::path &driversDir, bool hostDrivers,
                        std::string_view name);

// The device path the dispatcher gives a driver image: Fv(platform volume)/FvFile(<per-name GUID>).
std::vector<uint8_t> DriverDevicePath(std::string_view name);
inline constexpr EFI_GUID kPlatformFvGuid =
    EFI_GUID_VALUE(0x5C60F367, 0xA505, 0x419A, 0x85, 0x9E, 0x2A, 0x43, 0x10, 0x1E, 0x8C, 0x39);

}  // namespace dxe_emu

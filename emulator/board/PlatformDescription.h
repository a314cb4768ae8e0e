// The platform `dxe-emu boot` emulates, as data: what the platform pieces (Platform.cpp and the
// *Platform.cpp files) build, read from a JSON platform file (docs/platform.md) or from one of the
// built-in examples (examples/*.json, embedded at build time). Device paths are kept in their
// binary form (parsed from the UEFI text form), files as absolute paths.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Uefi/BaseTypes.h"
#include "emulator/components/storage/AtaDevice.h"
#include "emulator/components/storage/NvmeController.h"
#include "emulator/components/thunderbolt/ThunderboltController.h"

namespace dxe_emu {

struct FirmwareVolumeHob {
  uint64_t base = 0, size = 0;
  std::optional<EFI_GUID> name, file;  // both set: an FV2 HOB follows the FV HOB
};

struct RegionDescription {
  EFI_GUID volume{};
  uint64_t base = 0;
  uint32_t size = 0;
  bool trusted = false;
};

struct ExtractedVolumeDescription {
  EFI_GUID name{}, parent{}, file{};
  uint64_t size = 0;
};

struct VolumeHandleDescription {
  bool extracted = false;  // the extracted volume, at the address it was placed at
  EFI_GUID name{};
  uint64_t size = 0;
};

struct DeviceDescription {
  enum class Kind { Block, Pci, PathOnly } kind = Kind::PathOnly;
  std::vector<uint8_t> path;
  bool removable = false;
  enum class Protocols { BlockIo, BlockIo2, Both } protocols = Protocols::BlockIo;
  std::optional<std::filesystem::path> image;  // block only: the raw disk image (none: no medium)
  bool writable = false;                       // the image takes writes
  uint64_t attributes = 0;
  uint8_t bus = 0, device = 0, function = 0;
};

// One load through the boot manager: a firmware-volume file (no connect, no boot policy, its
// trust reported) or an external image (connected first, loaded with boot policy).
struct ImageLoadDescription {
  std::string label, expectedOrigin;
  uint8_t expectedOriginValue = 0;  // the number expectedOrigin starts with (0-4)
  std::vector<uint8_t> path;
  std::optional<std::filesystem::path> file;  // none: 512 bytes of 0x5A
  bool external = false;
  bool afterEndOfDxe = false;  // between End of DXE and SMM ready-to-lock
};

struct BootOptionDescription {
  uint16_t number = 0;
  std::u16string description;
  std::vector<uint8_t> path;
};

// One entry of db, dbx or dbt.
struct SignatureEntry {
  enum class Kind { Argument, ImageSha256, CertificateSha256 } kind = Kind::Argument;
  std::string argument;          // Argument: as verify-image reads it (files made absolute)
  std::filesystem::path file;    // ImageSha256: the image; CertificateSha256: the certificate
  uint16_t year = 0;             // CertificateSha256: the revocation time
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string pointer;  // where it stands in the platform file
};

struct SetupField {
  size_t offset, width;
  uint32_t value;
};

struct VariablesDescription {
  std::optional<std::string> platformLangCodes, platformLang;
  std::optional<uint16_t> timeout, bootCurrent;
  std::optional<std::vector<uint16_t>> bootOrder;
  std::vector<BootOptionDescription> bootOptions;
  std::optional<std::vector<SetupField>> setup, saSetup;  // none: the variable is not set
  uint8_t secureBoot = 0;
  std::optional<uint8_t> auditMode;
  std::vector<SignatureEntry> db, dbx, dbt;
};

struct PcdDescription {
  uint32_t token = 0;
  enum class Type { U8, U16, U32, U64, Bool, Ptr } type = Type::U8;
  uint64_t value = 0;
  std::string bytes;  // Ptr
};

struct SecureBootLoader {
  std::string label, expected;
  std::optional<bool> expectedAllowed;  // the word expected starts with; none: "" (no check)
  std::vector<uint8_t> path;
  std::filesystem::path file;
};

struct SecureBootDescription {
  std::string summary;
  std::vector<uint8_t> disk;
  std::optional<std::filesystem::path> diskImage;  // the disk's raw image (none: no medium)
  bool diskWritable = false;
  std::vector<SecureBootLoader> loaders;
  bool fromBuild = false;  // files from the build's signed fixtures: skipped when not built
};

struct ThunderboltPortDescription {
  uint8_t enabled = 1, rootPortType = 1, rootPortNumber = 1, forcePowerActiveLevel = 1, renameMethod = 0, aslData3 = 0;
  uint32_t forcePowerPad = 0, aslData1 = 0, methodName = 0, aslData2 = 0;
};

struct RootPortDescription {
  bool processor = false;
  uint8_t index = 0, function = 0, secondaryBus = 0, subordinateBus = 0;
  bool bit4Set = true;
  uint32_t linkBusyReads = 0;
};

struct ThunderboltControllerDescription {
  std::string name;
  size_t rootPortIndex = 0;               // in ThunderboltDescription::rootPorts
  uint8_t device = 0, function = 0;  // that root port's address on bus 0
  emu::ThunderboltControllerConfig config;  // the model's defaults where the file says nothing
  // Gated behind force power: present only while this pad's output is at forcePowerLevel.
  std::optional<uint32_t> forcePowerPad;
  uint8_t forcePowerLevel = 1;
};

// The platform's TPM: its PCR banks (TPM algorithm IDs, in the order the event log lists them),
// and the interfaces installed in front of it. EFI_TCG_PROTOCOL is there only when asked for: a
// platform with the TPM 1.2 interface too (tcg), or one whose TCG2 refuses every event with
// tcg2Refusal (the drivers then fall back to TCG).
struct TpmDescription {
  std::vector<uint16_t> banks = {0x000B, 0x0004};  // SHA-256, SHA-1
  bool tcg = false;
  std::optional<EFI_STATUS> tcg2Refusal;
};

struct ThunderboltDescription {
  TpmDescription tpm;
  uint8_t keepForcePower = 0, securityLevel = 0, port1RenameInhibit = 0;
  uint16_t forcePowerDelay = 0;
  std::vector<ThunderboltPortDescription> ports;
  std::vector<RootPortDescription> rootPorts;
  std::vector<ThunderboltControllerDescription> controllers;
  std::vector<BootOptionDescription> bootOptions;
};

// The chipset model: its LPC device ID (which selects the variant) and the sideband bridge.
struct ChipsetDescription {
  uint16_t lpcDeviceId = 0xA304;
  enum class Bridge { Present, Hidden } bridge = Bridge::Present;
  uint8_t bridgeResponse = 0;
};

struct AtaDriveDescription {
  uint8_t port = 0;
  std::u16string name;
  emu::AtaDriveConfig config;  // the model's defaults where the file says nothing
};

// Model, serial, name, version, namespaces, critical warning and exclusion come from the file;
// the rest of the model's configuration keeps its defaults.
using NvmeControllerDescription = emu::NvmeControllerConfig;

struct StorageDescription {
  bool consoleInput = true;
  std::vector<AtaDriveDescription> ataDrives;
  std::vector<NvmeControllerDescription> nvmeControllers;
};

struct NvmeFeatureDrive {
  std::string model;
  std::u16string name = u"NVMe feature drive";
  uint8_t rootPortIndex = 0, rootPortDevice = 0, rootPortFunction = 0, bus = 1;
  uint32_t feature = 0;
  bool saveSupported = true, echoesSetValue = true;  // the model's SaveSupported, EchoSetFeaturesValue
};

struct NvmeFeatureDescription {
  uint8_t slotRootPort = 0;
  uint8_t offPadGroup = 0, offPad = 0, onPadGroup = 0, onPad = 0;
  std::vector<SetupField> setup;  // Setup offsets set when the step starts (the switch)
  std::vector<NvmeFeatureDrive> drives;
};

// What the boot must show (the optional top-level "expect"): each field given is checked after the
// boot, and one that does not hold makes it exit 1.
struct ExpectDescription {
  std::vector<std::pair<std::string, std::string>> drivers;  // driver name, its entry status or "not dispatched"
  std::optional<std::vector<std::string>> denials;           // labels of the loads refused, driver names
  std::optional<bool> halt;
  std::optional<uint8_t> thunderboltLevelAfter;  // Setup's SecurityLevel after the boot
  std::optional<std::vector<std::string>> warnings;  // the message boxes' messages, in order
};

struct PlatformDescription {
  std::string label;  // how messages name it: the file, or "examples/NAME.json (built in)"
  std::vector<FirmwareVolumeHob> firmwareVolumes;
  std::vector<RegionDescription> regions;
  ExtractedVolumeDescription extractedVolume;
  std::vector<VolumeHandleDescription> volumeHandles;
  bool defaultDriverVolume = false;  // regions and handles left out: the default platform's trusted ones
  std::vector<DeviceDescription> devices;
  std::vector<ImageLoadDescription> images;
  VariablesDescription variables;
  std::vector<PcdDescription> pcds;
  std::vector<std::filesystem::path> acpiTables;
  SecureBootDescription secureBoot;
  ChipsetDescription chipset;
  ThunderboltDescription thunderbolt;
  StorageDescription storage;
  std::optional<NvmeFeatureDescription> nvmeFeature;
  // The four platform events in the order they happen.
  std::vector<std::string> events;
  ExpectDescription expect;
};

// The names the events are given in a platform file, which are also their boot steps' names.
inline constexpr std::string_view kPlatformEvents[] = {"end-of-dxe", "health-check-trigger", "smm-ready-to-lock",
                                                       "ready-to-boot"};

// Reads a platform description from `text`; `label` names it in messages and `base` is the folder
// that relative paths inside it start from. On failure returns nothing and sets *problem to one
// line: "LABEL: /json/pointer: what was expected".
std::shared_ptr<const PlatformDescription> ParsePlatformDescription(std::string_view text, const std::string &label,
                                                                    const std::filesystem::path &base,
                                                                    std::string *problem);
// A platform file, read and parsed (its folder is the base of its relative paths).
std::shared_ptr<const PlatformDescription> LoadPlatformFile(const std::filesystem::path &file, std::string *problem);
// A built-in example by name ("default", ...); nothing when there is none of that name.
std::shared_ptr<const PlatformDescription> LoadBuiltInPlatform(std::string_view name, std::string *problem);
// The names of the built-in examples, and the text of one (empty when unknown).
std::vector<std::string> BuiltInPlatformNames();
std::string_view BuiltInPlatformText(std::string_view name);
// The built-in default platform (examples/default.json), parsed once.
const PlatformDescription &DefaultPlatform();

}  // namespace dxe_emu

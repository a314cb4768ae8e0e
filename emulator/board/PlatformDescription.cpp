// Reading a platform file: every field is checked (its type, its range, device paths through the
// kit's text parser, files for existence) before anything runs, and the first problem found is
// reported with the JSON pointer of the value that caused it.
#define DXE_KIT_NAMESPACE platform_text_kit
#include "kit/DevicePathText.h"
#include "kit/Module.h"
#undef DXE_KIT_NAMESPACE

#include "emulator/board/PlatformDescription.h"
#include "emulator/board/Resources.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <unordered_set>

#include "emulator/board/TextFields.h"
#include "emulator/board/UserFile.h"
#include "emulator/components/chipset/Chipset.h"

namespace dxe_emu {

// The built-in examples (generated from examples/*.json at build time).
struct EmbeddedPlatform {
  const char *name;
  const char *text;
  size_t size;
};
extern const EmbeddedPlatform kEmbeddedPlatforms[];
extern const size_t kEmbeddedPlatformCount;

namespace {

using json = nlohmann::json;

// Deeper nesting than any platform file needs is refused before it can exhaust the stack.
constexpr size_t kMaxDepth = 32;

struct Failure {
  std::string pointer, expected;
};

std::string Escape(const std::string &key) {
  std::string out;
  for (char c : key) out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
  return out;
}

// The kit's text parser allocates from pool: plain heap blocks here.
EFI_STATUS EFIAPI HeapAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  *buffer = std::malloc(size ? size : 1);
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI HeapFreePool(VOID *buffer) {
  std::free(buffer);
  return EFI_SUCCESS;
}

std::optional<std::vector<uint8_t>> DevicePathFromText(const std::u16string &text) {
  static EFI_BOOT_SERVICES services = [] {
    EFI_BOOT_SERVICES bs{};
    bs.AllocatePool = HeapAllocatePool;
    bs.FreePool = HeapFreePool;
    return bs;
  }();
  platform_text_kit::gBS = &services;
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  if (platform_text_kit::DevicePathFromText(reinterpret_cast<const CHAR16 *>(text.c_str()), &path) != EFI_SUCCESS ||
      path == nullptr)
    return std::nullopt;
  // The parser ends the path with an end-of-entire-path node.
  const auto *bytes = reinterpret_cast<const uint8_t *>(path);
  size_t size = 0;
  for (;;) {
    const size_t length = bytes[size + 2] | bytes[size + 3] << 8;
    const bool end = bytes[size] == 0x7F && bytes[size + 1] == 0xFF;
    size += length;
    if (end || length < 4) break;
  }
  std::vector<uint8_t> out(bytes, bytes + size);
  std::free(path);
  return out;
}

// UTF-8 (as JSON strings hold it) to UCS-2; nothing for text outside the basic plane.
std::optional<std::u16string> Ucs2(const std::string &text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    uint32_t code;
    size_t more;
    if (c < 0x80) code = c, more = 0;
    else if ((c & 0xE0) == 0xC0) code = c & 0x1F, more = 1;
    else if ((c & 0xF0) == 0xE0) code = c & 0x0F, more = 2;
    else return std::nullopt;
    if (more != 0 && i + more >= text.size()) return std::nullopt;
    for (size_t k = 1; k <= more; ++k) {
      if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
      code = code << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    }
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    out.push_back(static_cast<char16_t>(code));
    i += more + 1;
  }
  return out;
}

class Reader;

// One JSON value and where it sits.
struct Node {
  const json &value;
  std::string pointer;
  [[noreturn]] void Fail(const std::string &expected) const { throw Failure{pointer.empty() ? "/" : pointer, expected}; }
};

// An object whose fields are all known; a field not in `allowed` is refused.
class Object {
 public:
  Object(const Node &node, std::initializer_list<const char *> allowed) : node_(node) {
    if (!node.value.is_object()) node.Fail("an object");
    for (const auto &item : node.value.items()) {
      const std::string &key = item.key();
      const json &value = item.value();
      if (std::none_of(allowed.begin(), allowed.end(), [&](const char *k) { return key == k; })) {
        std::string names;
        for (const char *k : allowed) names += (names.empty() ? "" : ", ") + std::string(k);
        Node{value, node.pointer + "/" + Escape(key)}.Fail("no field of this name (known fields: " + names + ")");
      }
    }
  }
  bool Has(const char *key) const { return node_.value.contains(key); }
  Node Get(const char *key) const {
    if (!Has(key)) Node{node_.value, node_.pointer + "/" + Escape(key)}.Fail("a value (this field is required)");
    return Node{node_.value.at(key), node_.pointer + "/" + Escape(key)};
  }
  const Node &Self() const { return node_; }

 private:
  Node node_;
};

uint64_t Uint(const Node &n, uint64_t max) {
  uint64_t value = 0;
  if (n.value.is_number_unsigned()) {
    value = n.value.get<uint64_t>();
  } else if (n.value.is_number_integer()) {
    n.Fail("an integer from 0 to " + std::to_string(max));
  } else if (n.value.is_string()) {
    const std::string text = n.value.get<std::string>();
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const bool valid = !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](char c) {
                         return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
                       });
    if (!valid) n.Fail("an integer (a number, or a string of decimal digits or of 0x and hex digits)");
    errno = 0;
    value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE) n.Fail("an integer from 0 to " + std::to_string(max));
  } else {
    n.Fail("an integer (a number, or a string of decimal digits or of 0x and hex digits)");
  }
  if (value > max) n.Fail("an integer from 0 to " + std::to_string(max));
  return value;
}

std::string String(const Node &n) {
  if (!n.value.is_string()) n.Fail("a string");
  return n.value.get<std::string>();
}

std::u16string Text16(const Node &n) {
  auto text = Ucs2(String(n));
  if (!text) n.Fail("a string of characters from the basic multilingual plane, with no NUL");
  return *text;
}

bool Bool(const Node &n) {
  if (!n.value.is_boolean()) n.Fail("true or false");
  return n.value.get<bool>();
}

const json &Array(const Node &n) {
  if (!n.value.is_array()) n.Fail("an array");
  return n.value;
}

// Every list is bounded, so that a file cannot make the platform build without end; the lists
// whose entries cost the models most have bounds of their own.
constexpr size_t kMaxListEntries = 1024;
constexpr size_t kMaxNvmeControllers = 16;
constexpr size_t kMaxNamespaces = 256;

template <typename F>
void Each(const Node &n, F &&f, size_t max = kMaxListEntries) {
  const json &array = Array(n);
  if (array.size() > max) n.Fail("an array of at most " + std::to_string(max) + " entries");
  for (size_t i = 0; i < array.size(); ++i) f(Node{array[i], n.pointer + "/" + std::to_string(i)});
}

template <typename T>
T UintField(const Object &o, const char *key, T fallback, uint64_t max = std::numeric_limits<T>::max()) {
  return o.Has(key) ? static_cast<T>(Uint(o.Get(key), max)) : fallback;
}
bool BoolField(const Object &o, const char *key, bool fallback) { return o.Has(key) ? Bool(o.Get(key)) : fallback; }

EFI_GUID Guid(const Node &n) {
  const auto guid = ParseGuidText(String(n));
  if (!guid) n.Fail("a GUID such as \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\"");
  return *guid;
}

std::vector<uint8_t> DevicePath(const Node &n) {
  const std::string text = String(n);
  auto wide = Ucs2(text);
  std::optional<std::vector<uint8_t>> path;
  if (wide && !wide->empty()) path = DevicePathFromText(*wide);
  if (!path) n.Fail("a device path in UEFI text form, such as \"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)\"");
  return *path;
}

// One of a few words.
size_t Choice(const Node &n, std::initializer_list<const char *> words) {
  const std::string text = n.value.is_string() ? n.value.get<std::string>() : std::string();
  size_t i = 0;
  for (const char *w : words) {
    if (n.value.is_string() && text == w) return i;
    ++i;
  }
  std::string list;
  for (const char *w : words) list += (list.empty() ? "\"" : ", \"") + std::string(w) + "\"";
  n.Fail("one of " + list);
}

// Named offsets of the Setup and SaSetup variables (width 1 unless given).
struct NamedOffset {
  const char *name;
  size_t offset, width;
};
constexpr NamedOffset kSetupOffsets[] = {
    {"ProbeEnable", 0x014, 1},        {"PadLevel", 0x014, 1},          {"ProbeCondition1", 0x426, 1},
    {"ProbeCondition2", 0x4A0, 1},    {"ProbeCondition3", 0x521, 1},   {"ProbeCondition4", 0x66D, 1},
    {"BootCheckEqualsOne", 0x4A3, 1}, {"BootCheckNonZero", 0x4A4, 1},  {"OptionBit6", 0x4AB, 1},
    {"OptionBits9To10", 0x4B4, 1},    {"WaitForDevice", 0x4C8, 1},     {"OptionWord6", 0x51F, 2},
    {"OptionWord4", 0x523, 2},        {"SecurityLevel", 0x534, 1},     {"DowngradeMeasured", 0x536, 1},
    {"NvmeFeatureEnable", 1647, 1},   {"SmartCheckEnable", 0x72E, 1},
};
constexpr NamedOffset kSaSetupOffsets[] = {{"DowngradeArm", 0xF9, 1}};

template <size_t N>
std::vector<SetupField> SetupFields(const Node &n, const NamedOffset (&names)[N]) {
  if (!n.value.is_object()) n.Fail("an object of named offsets");
  std::vector<SetupField> fields;
  for (const auto &item : n.value.items()) {
    const std::string &key = item.key();
    const Node field{item.value(), n.pointer + "/" + Escape(key)};
    const NamedOffset *named = nullptr;
    for (const NamedOffset &o : names)
      if (key == o.name) named = &o;
    if (!named) {
      std::string list;
      for (const NamedOffset &o : names) list += (list.empty() ? "" : ", ") + std::string(o.name);
      field.Fail("no offset of this name (known offsets: " + list + ")");
    }
    fields.push_back({named->offset, named->width, static_cast<uint32_t>(Uint(field, named->width == 1 ? 0xFF : 0xFFFF))});
  }
  return fields;
}

// The root tables' OEM ID (a pointer to its 6 bytes).
constexpr uint32_t kOemIdPcdToken = 347;

class Reader {
 public:
  Reader(const std::filesystem::path &base) : base_(base) {}

  // A file named in the platform file: relative to the platform file's folder; {signed-fixtures}/
  // and {acpi-fixtures}/ name the folders of the files the build makes for the default platform.
  std::filesystem::path File(const Node &n, bool *fromBuild = nullptr) {
    const std::string text = String(n);
    if (text.empty()) n.Fail("a file name");
    std::filesystem::path path;
    bool signedFixture = false, acpiFixture = false;
    if (text.starts_with("{signed-fixtures}/")) {
      path = SignedFixturesDir() / text.substr(18);
      signedFixture = true;
    } else if (text.starts_with("{acpi-fixtures}/")) {
      path = AcpiFixturesDir() / text.substr(16);
      acpiFixture = true;
    } else {
      path = base_ / text;
    }
    if (fromBuild) *fromBuild = *fromBuild || signedFixture;
    // The build's own files may not be made (the signed images come with the tests, the tables
    // need iasl): the part that uses them says so in the report instead.
    if (signedFixture || acpiFixture) return path;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
      n.Fail("an existing file (" + path.string() + " does not exist)");
    if (!std::filesystem::is_regular_file(status) || std::filesystem::file_size(path, ec) > kMaxUserFileBytes || ec)
      n.Fail(std::string("a regular file of at most ") + kMaxUserFileText + " (" + path.string() + " is not)");
    return path;
  }

  // A raw disk image: a regular file (not a link) of whole 512-byte blocks, of any size, read in
  // place; {disk-fixtures}/ names the folder of the image the build makes for the default platform.
  std::filesystem::path DiskImage(const Node &n) {
    const std::string text = String(n);
    if (text.empty()) n.Fail("a file name");
    if (text.starts_with("{disk-fixtures}/")) return DiskFixturesDir() / text.substr(16);
    const std::filesystem::path path = base_ / text;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status)) n.Fail("an existing file (" + path.string() + " does not exist)");
    if (!std::filesystem::is_regular_file(status)) n.Fail("a regular file, not a link (" + path.string() + " is not)");
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || size % 512 != 0)
      n.Fail("a disk image of whole 512-byte blocks (" + path.string() + " is " + std::to_string(size) + " bytes)");
    return path;
  }

  std::vector<BootOptionDescription> BootOptions(const Node &n) {
    std::vector<BootOptionDescription> options;
    Each(n, [&](const Node &e) {
      Object o(e, {"number", "description", "path"});
      BootOptionDescription b;
      b.number = static_cast<uint16_t>(Uint(o.Get("number"), 0xFFFF));
      b.description = Text16(o.Get("description"));
      b.path = DevicePath(o.Get("path"));
      options.push_back(std::move(b));
    });
    return options;
  }

  std::vector<SignatureEntry> Database(const Node &n, bool *fromBuild) {
    std::vector<SignatureEntry> entries;
    Each(n, [&](const Node &e) {
      SignatureEntry d;
      if (e.value.is_string()) {
        const std::string text = String(e);
        const bool literal = text.starts_with("sha256:") || text.starts_with("sha384:") || text.starts_with("sha512:") ||
                             text.starts_with("x509-sha");
        d.argument = literal ? text : File(e, fromBuild).string();
      } else {
        Object o(e, {"imageSha256", "certificateSha256", "revokedAt"});
        if (o.Has("imageSha256") == o.Has("certificateSha256"))
          e.Fail("a string, or an object with one of imageSha256 and certificateSha256");
        if (o.Has("imageSha256")) {
          if (o.Has("revokedAt")) o.Get("revokedAt").Fail("no revokedAt with imageSha256");
          d.kind = SignatureEntry::Kind::ImageSha256;
          d.file = File(o.Get("imageSha256"), fromBuild);
        } else {
          d.kind = SignatureEntry::Kind::CertificateSha256;
          d.file = File(o.Get("certificateSha256"), fromBuild);
          const Node time = o.Get("revokedAt");
          const auto when = ParseTimeText(String(time));
          if (!when) time.Fail(std::string("a time as \"YYYY-MM-DDTHH:MM:SS\" (") + kTimeTextRange + ")");
          d.year = when->year, d.month = when->month, d.day = when->day;
          d.hour = when->hour, d.minute = when->minute, d.second = when->second;
        }
      }
      d.pointer = e.pointer;
      entries.push_back(std::move(d));
    });
    return entries;
  }

  void Variables(const Node &n, PlatformDescription &p) {
    Object o(n, {"PlatformLangCodes", "PlatformLang", "Timeout", "BootOrder", "bootOptions", "BootCurrent", "Setup",
                 "SaSetup", "SecureBoot", "AuditMode", "db", "dbx", "dbt"});
    VariablesDescription &v = p.variables;
    if (o.Has("PlatformLangCodes")) v.platformLangCodes = Ascii(o.Get("PlatformLangCodes"));
    if (o.Has("PlatformLang")) v.platformLang = Ascii(o.Get("PlatformLang"));
    if (o.Has("Timeout")) v.timeout = static_cast<uint16_t>(Uint(o.Get("Timeout"), 0xFFFF));
    if (o.Has("BootCurrent")) v.bootCurrent = static_cast<uint16_t>(Uint(o.Get("BootCurrent"), 0xFFFF));
    if (o.Has("BootOrder")) {
      v.bootOrder.emplace();
      Each(o.Get("BootOrder"), [&](const Node &e) { v.bootOrder->push_back(static_cast<uint16_t>(Uint(e, 0xFFFF))); });
    }
    if (o.Has("bootOptions")) v.bootOptions = BootOptions(o.Get("bootOptions"));
    if (o.Has("Setup")) v.setup = SetupFields(o.Get("Setup"), kSetupOffsets);
    if (o.Has("SaSetup")) v.saSetup = SetupFields(o.Get("SaSetup"), kSaSetupOffsets);
    v.secureBoot = UintField<uint8_t>(o, "SecureBoot", 0, 1);
    if (o.Has("AuditMode")) v.auditMode = static_cast<uint8_t>(Uint(o.Get("AuditMode"), 1));
    if (o.Has("db")) v.db = Database(o.Get("db"), &p.secureBoot.fromBuild);
    if (o.Has("dbx")) v.dbx = Database(o.Get("dbx"), &p.secureBoot.fromBuild);
    if (o.Has("dbt")) v.dbt = Database(o.Get("dbt"), &p.secureBoot.fromBuild);
  }

  static std::string Ascii(const Node &n) {
    const std::string text = String(n);
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
      n.Fail("printable ASCII text");
    return text;
  }

  void Parse(const json &root, PlatformDescription &p) {
    const Node top{root, ""};
    Object o(top, {"firmwareVolumes", "firmwareRegions", "extractedVolume", "volumeHandles", "devices", "images",
                   "variables", "pcds", "acpiTables", "secureBoot", "chipset", "thunderbolt", "storage", "nvmeFeature",
                   "events", "expect"});
    if (o.Has("firmwareVolumes"))
      Each(o.Get("firmwareVolumes"), [&](const Node &e) {
        Object v(e, {"base", "size", "name", "file"});
        FirmwareVolumeHob h;
        h.base = Uint(v.Get("base"), UINT64_MAX);
        h.size = Uint(v.Get("size"), UINT64_MAX - h.base);
        if (v.Has("name") != v.Has("file")) e.Fail("both name and file (an FV2 HOB), or neither");
        if (v.Has("name")) h.name = Guid(v.Get("name")), h.file = Guid(v.Get("file"));
        p.firmwareVolumes.push_back(h);
      });
    if (o.Has("firmwareRegions"))
      Each(o.Get("firmwareRegions"), [&](const Node &e) {
        Object r(e, {"volume", "base", "size", "trusted"});
        RegionDescription d;
        d.volume = Guid(r.Get("volume"));
        d.base = Uint(r.Get("base"), UINT64_MAX);
        d.size = static_cast<uint32_t>(Uint(r.Get("size"), std::min<uint64_t>(UINT32_MAX, UINT64_MAX - d.base)));
        d.trusted = BoolField(r, "trusted", false);
        p.regions.push_back(d);
      });
    if (o.Has("extractedVolume")) {
      Object x(o.Get("extractedVolume"), {"name", "size", "parent", "file"});
      p.extractedVolume.name = Guid(x.Get("name"));
      p.extractedVolume.size = Uint(x.Get("size"), 0xFFFFFFFF);
      if (p.extractedVolume.size < 0x48) x.Get("size").Fail("an integer from 72 (a volume header) to 4294967295");
      p.extractedVolume.parent = Guid(x.Get("parent"));
      p.extractedVolume.file = Guid(x.Get("file"));
    }
    const bool hasExtracted = o.Has("extractedVolume");
    if (o.Has("volumeHandles"))
      Each(o.Get("volumeHandles"), [&](const Node &e) {
        Object v(e, {"name", "size", "extracted"});
        VolumeHandleDescription d;
        d.extracted = BoolField(v, "extracted", false);
        if (d.extracted) {
          if (!hasExtracted) v.Get("extracted").Fail("false: the platform has no extractedVolume");
          if (v.Has("name") || v.Has("size")) e.Fail("no name or size with extracted (the extracted volume's are used)");
        } else {
          d.name = Guid(v.Get("name"));
          d.size = Uint(v.Get("size"), UINT64_MAX);
        }
        p.volumeHandles.push_back(d);
      });
    DriverVolumeTrust(o, p);
    if (o.Has("devices"))
      Each(o.Get("devices"), [&](const Node &e) {
        Object d(e, {"kind", "path", "removable", "blockProtocols", "image", "writable", "attributes", "bus", "device",
                     "function"});
        DeviceDescription dev;
        dev.kind = static_cast<DeviceDescription::Kind>(Choice(d.Get("kind"), {"block", "pci", "path"}));
        dev.path = DevicePath(d.Get("path"));
        const bool block = dev.kind == DeviceDescription::Kind::Block, pci = dev.kind == DeviceDescription::Kind::Pci;
        for (const char *k : {"removable", "blockProtocols", "image", "writable"})
          if (!block && d.Has(k)) d.Get(k).Fail(std::string("no ") + k + " but on a block device");
        for (const char *k : {"attributes", "bus", "device", "function"})
          if (!pci && d.Has(k)) d.Get(k).Fail(std::string("no ") + k + " but on a pci device");
        dev.removable = BoolField(d, "removable", false);
        if (d.Has("image")) dev.image = DiskImage(d.Get("image"));
        if (d.Has("writable") && !dev.image) d.Get("writable").Fail("no writable without an image");
        dev.writable = BoolField(d, "writable", false);
        if (d.Has("blockProtocols"))
          dev.protocols = static_cast<DeviceDescription::Protocols>(
              Choice(d.Get("blockProtocols"), {"BlockIo", "BlockIo2", "both"}));
        dev.attributes = UintField<uint64_t>(d, "attributes", 0);
        dev.bus = UintField<uint8_t>(d, "bus", 0);
        dev.device = UintField<uint8_t>(d, "device", 0, 31);
        dev.function = UintField<uint8_t>(d, "function", 0, 7);
        p.devices.push_back(std::move(dev));
      });
    if (o.Has("images"))
      Each(o.Get("images"), [&](const Node &e) {
        Object i(e, {"label", "expectedOrigin", "kind", "path", "file", "when"});
        ImageLoadDescription load;
        load.label = String(i.Get("label"));
        load.expectedOrigin = String(i.Get("expectedOrigin"));
        load.expectedOriginValue = ExpectedOrigin(i.Get("expectedOrigin"));
        load.external = Choice(i.Get("kind"), {"volume", "external"}) == 1;
        load.path = DevicePath(i.Get("path"));
        if (i.Has("file")) load.file = File(i.Get("file"));
        if (i.Has("when")) {
          load.afterEndOfDxe = Choice(i.Get("when"), {"before-end-of-dxe", "after-end-of-dxe"}) == 1;
          if (load.afterEndOfDxe && !load.external) i.Get("when").Fail("\"before-end-of-dxe\" for a volume file");
        }
        p.images.push_back(std::move(load));
      });
    if (o.Has("variables")) Variables(o.Get("variables"), p);
    std::unordered_set<uint32_t> tokens;
    if (o.Has("pcds"))
      Each(o.Get("pcds"), [&](const Node &e) {
        Object c(e, {"token", "type", "value"});
        PcdDescription pcd;
        pcd.token = static_cast<uint32_t>(Uint(c.Get("token"), 0xFFFFFFFF));
        if (pcd.token == 0) c.Get("token").Fail("a token number from 1 to 4294967295");
        pcd.type = static_cast<PcdDescription::Type>(Choice(c.Get("type"), {"uint8", "uint16", "uint32", "uint64", "bool", "ptr"}));
        const Node value = c.Get("value");
        switch (pcd.type) {
          case PcdDescription::Type::U8: pcd.value = Uint(value, 0xFF); break;
          case PcdDescription::Type::U16: pcd.value = Uint(value, 0xFFFF); break;
          case PcdDescription::Type::U32: pcd.value = Uint(value, 0xFFFFFFFF); break;
          case PcdDescription::Type::U64: pcd.value = Uint(value, UINT64_MAX); break;
          case PcdDescription::Type::Bool: pcd.value = Bool(value); break;
          case PcdDescription::Type::Ptr: pcd.bytes = String(value); break;
        }
        // The table driver copies exactly six bytes of the OEM ID: fewer would be read past, more
        // dropped without a word.
        if (pcd.token == kOemIdPcdToken && pcd.type == PcdDescription::Type::Ptr && pcd.bytes.size() != 6)
          value.Fail("an OEM ID of exactly 6 characters (token 347)");
        if (!tokens.insert(pcd.token).second) c.Get("token").Fail("a token not given before");
        p.pcds.push_back(std::move(pcd));
      });
    if (o.Has("acpiTables")) Each(o.Get("acpiTables"), [&](const Node &e) { p.acpiTables.push_back(File(e)); });
    if (o.Has("secureBoot")) {
      Object s(o.Get("secureBoot"), {"summary", "disk", "diskImage", "diskWritable", "loaders"});
      p.secureBoot.summary = s.Has("summary") ? String(s.Get("summary")) : "";
      p.secureBoot.disk = DevicePath(s.Get("disk"));
      if (s.Has("diskImage")) p.secureBoot.diskImage = DiskImage(s.Get("diskImage"));
      if (s.Has("diskWritable") && !p.secureBoot.diskImage) s.Get("diskWritable").Fail("no diskWritable without a diskImage");
      p.secureBoot.diskWritable = BoolField(s, "diskWritable", false);
      if (s.Has("loaders"))
        Each(s.Get("loaders"), [&](const Node &e) {
          Object l(e, {"label", "expected", "path", "file"});
          SecureBootLoader loader;
          loader.label = String(l.Get("label"));
          loader.expected = l.Has("expected") ? String(l.Get("expected")) : "";
          if (!loader.expected.empty()) loader.expectedAllowed = ExpectedDecision(l.Get("expected"));
          loader.path = DevicePath(l.Get("path"));
          loader.file = File(l.Get("file"), &p.secureBoot.fromBuild);
          p.secureBoot.loaders.push_back(std::move(loader));
        });
    }
    if (o.Has("chipset")) Chipset(o.Get("chipset"), p.chipset);  // before the pads that depend on its variant
    if (o.Has("thunderbolt")) Thunderbolt(o.Get("thunderbolt"), p.thunderbolt, p.chipset);
    if (o.Has("storage")) Storage(o.Get("storage"), p.storage);
    if (o.Has("nvmeFeature")) NvmeFeature(o.Get("nvmeFeature"), p);
    if (o.Has("events")) {
      const Node events = o.Get("events");
      Each(events, [&](const Node &e) {
        const std::string name(kPlatformEvents[Choice(e, {"end-of-dxe", "health-check-trigger", "smm-ready-to-lock",
                                                          "ready-to-boot"})]);
        if (std::find(p.events.begin(), p.events.end(), name) != p.events.end()) e.Fail("an event not given before");
        p.events.push_back(name);
      });
      if (p.events.size() != std::size(kPlatformEvents))
        events.Fail("each of \"end-of-dxe\", \"health-check-trigger\", \"smm-ready-to-lock\" and \"ready-to-boot\" once");
    } else {
      p.events.assign(std::begin(kPlatformEvents), std::end(kPlatformEvents));
    }
    if (o.Has("expect")) Expect(o.Get("expect"), p.expect);
  }

  // The drivers' volume is trusted through a trusted region and the handle of its volume: a file
  // that leaves both lists out gets the default platform's; one alone, or a handle of a volume no
  // region holds, would leave the drivers refused by FileAuthentication without a word.
  static void DriverVolumeTrust(const Object &o, PlatformDescription &p) {
    if (o.Has("firmwareRegions") != o.Has("volumeHandles")) {
      const char *given = o.Has("firmwareRegions") ? "firmwareRegions" : "volumeHandles";
      o.Get(given).Fail(std::string("firmwareRegions and volumeHandles together (or neither, for the default "
                                    "platform's trusted driver volume)"));
    }
    if (!o.Has("firmwareRegions")) {
      const PlatformDescription &d = DefaultPlatform();
      for (const RegionDescription &r : d.regions)
        if (r.trusted) p.regions.push_back(r);
      for (const VolumeHandleDescription &v : d.volumeHandles)
        for (const RegionDescription &r : p.regions)
          if (!v.extracted && std::memcmp(&v.name, &r.volume, sizeof r.volume) == 0) p.volumeHandles.push_back(v);
      p.defaultDriverVolume = true;
      return;
    }
    const Node handles = o.Get("volumeHandles");
    for (size_t i = 0; i < p.volumeHandles.size(); ++i) {
      const VolumeHandleDescription &v = p.volumeHandles[i];
      if (v.extracted) continue;
      const bool inRegion = std::any_of(p.regions.begin(), p.regions.end(), [&](const RegionDescription &r) {
        return std::memcmp(&v.name, &r.volume, sizeof r.volume) == 0;
      });
      if (!inRegion)
        Node{handles.value.at(i).at("name"), handles.pointer + "/" + std::to_string(i) + "/name"}.Fail(
            "the volume of one of firmwareRegions (no region holds this one)");
    }
  }

  // "N (what)": the origin value 0-4 first, then anything.
  static uint8_t ExpectedOrigin(const Node &n) {
    const std::string text = String(n);
    if (text.empty() || text[0] < '0' || text[0] > '4' || (text.size() > 1 && text[1] != ' '))
      n.Fail("an origin value 0-4, alone or followed by a space and a note, such as \"3 (removable media)\"");
    return static_cast<uint8_t>(text[0] - '0');
  }

  // "allowed" or "denied", alone or followed by ":" and a note.
  static bool ExpectedDecision(const Node &n) {
    const std::string text = String(n);
    for (const char *word : {"allowed", "denied"}) {
      const size_t length = std::strlen(word);
      if (text.compare(0, length, word) == 0 && (text.size() == length || text[length] == ':'))
        return word[0] == 'a';
    }
    n.Fail("\"allowed\" or \"denied\", alone or followed by \":\" and a note (or \"\": no check)");
  }

  static std::vector<std::string> Strings(const Node &n) {
    std::vector<std::string> list;
    Each(n, [&](const Node &e) { list.push_back(String(e)); });
    return list;
  }

  static void Expect(const Node &n, ExpectDescription &x) {
    Object o(n, {"drivers", "denials", "halt", "thunderboltLevelAfter", "warnings"});
    if (o.Has("drivers")) {
      const Node drivers = o.Get("drivers");
      if (!drivers.value.is_object()) drivers.Fail("an object of driver names and entry statuses");
      for (const auto &item : drivers.value.items()) {
        const Node status{item.value(), drivers.pointer + "/" + Escape(item.key())};
        const std::string text = String(status);
        if (text != "not dispatched" && text != "halted the platform" && text != "reset the platform" &&
            !text.starts_with("EFI_"))
          status.Fail("an entry status such as \"EFI_SUCCESS\", \"halted the platform\", \"reset the platform\" "
                      "or \"not dispatched\"");
        x.drivers.emplace_back(item.key(), text);
      }
    }
    if (o.Has("denials")) x.denials = Strings(o.Get("denials"));
    if (o.Has("halt")) x.halt = Bool(o.Get("halt"));
    if (o.Has("thunderboltLevelAfter"))
      x.thunderboltLevelAfter = static_cast<uint8_t>(Uint(o.Get("thunderboltLevelAfter"), 0xFF));
    if (o.Has("warnings")) x.warnings = Strings(o.Get("warnings"));
  }

  void Chipset(const Node &n, ChipsetDescription &c) {
    Object o(n, {"lpcDeviceId", "bridge", "bridgeResponse"});
    c.lpcDeviceId = UintField<uint16_t>(o, "lpcDeviceId", c.lpcDeviceId);
    if (o.Has("bridge"))
      c.bridge = static_cast<ChipsetDescription::Bridge>(Choice(o.Get("bridge"), {"present", "hidden"}));
    c.bridgeResponse = UintField<uint8_t>(o, "bridgeResponse", 0, 3);
    if (c.bridge != ChipsetDescription::Bridge::Present && o.Has("bridgeResponse"))
      o.Get("bridgeResponse").Fail("no bridgeResponse but with the bridge \"present\"");
  }

  // A PAD_ID of the chipset's variant: its chip id, a group of the variant, a pad of the group.
  static uint32_t Pad(const Node &n, const ChipsetDescription &chipset) {
    const int variant = emu::Chipset::VariantOf(chipset.lpcDeviceId);
    const auto &groups = emu::GpioGroups(variant);
    const uint32_t chip = variant == 2 ? 4 : 3;
    const auto pad = static_cast<uint32_t>(Uint(n, 0xFFFFFFFF));
    const uint32_t group = (pad >> 16) & 0xFF, number = pad & 0xFFFF;
    if ((pad >> 24) != chip || group >= groups.size() || number >= groups[group].padCount)
      n.Fail("a PAD_ID of the chipset's variant " + std::to_string(variant) + " (chip id " + std::to_string(chip) +
             " in bits 31-24, group 0-" + std::to_string(groups.size() - 1) + " in bits 23-16, a pad of that group)");
    return pad;
  }

  void Thunderbolt(const Node &n, ThunderboltDescription &t, const ChipsetDescription &chipset) {
    Object o(n, {"tpm", "hob", "rootPorts", "controllers", "bootOptions"});
    if (o.Has("tpm")) Tpm(o.Get("tpm"), t.tpm);
    if (o.Has("hob")) {
      Object h(o.Get("hob"), {"keepForcePower", "forcePowerDelay", "port1RenameInhibit", "securityLevel", "ports"});
      t.keepForcePower = UintField<uint8_t>(h, "keepForcePower", 0);
      t.forcePowerDelay = UintField<uint16_t>(h, "forcePowerDelay", 0);
      t.port1RenameInhibit = UintField<uint8_t>(h, "port1RenameInhibit", 0);
      t.securityLevel = UintField<uint8_t>(h, "securityLevel", 0);
      if (h.Has("ports")) {
        const Node ports = h.Get("ports");
        if (Array(ports).size() > 2) ports.Fail("at most 2 ports (the HOB has room for two)");
        Each(ports, [&](const Node &e) {
          Object p(e, {"enabled", "rootPortType", "rootPortNumber", "forcePowerPad", "forcePowerActiveLevel", "aslData1",
                       "methodName", "renameMethod", "aslData2", "aslData3"});
          ThunderboltPortDescription d;
          d.enabled = UintField<uint8_t>(p, "enabled", 1);
          if (p.Has("rootPortType"))
            d.rootPortType = static_cast<uint8_t>(1 + Choice(p.Get("rootPortType"), {"chipset", "processor"}));
          d.rootPortNumber = UintField<uint8_t>(p, "rootPortNumber", 1);
          d.forcePowerPad = UintField<uint32_t>(p, "forcePowerPad", 0);
          d.forcePowerActiveLevel = UintField<uint8_t>(p, "forcePowerActiveLevel", 1);
          d.aslData1 = UintField<uint32_t>(p, "aslData1", 0);
          if (p.Has("methodName")) {
            const Node m = p.Get("methodName");
            const std::string name = String(m);
            if (name.size() != 4 || !std::all_of(name.begin(), name.end(), [](char c) {
                  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                }))
              m.Fail("four ACPI name characters (A-Z, 0-9, _)");
            std::memcpy(&d.methodName, name.data(), 4);
          }
          d.renameMethod = BoolField(p, "renameMethod", false) ? 1 : 0;
          d.aslData2 = UintField<uint32_t>(p, "aslData2", 0);
          d.aslData3 = UintField<uint8_t>(p, "aslData3", 0);
          t.ports.push_back(d);
        });
      }
    }
    std::unordered_set<uint16_t> addresses;
    if (o.Has("rootPorts"))
      Each(o.Get("rootPorts"), [&](const Node &e) {
        Object r(e, {"kind", "index", "function", "bit4Set", "linkBusyReads", "secondaryBus", "subordinateBus"});
        RootPortDescription d;
        d.processor = Choice(r.Get("kind"), {"chipset", "processor"}) == 1;
        if (d.processor) {
          if (r.Has("index")) r.Get("index").Fail("no index for a processor root port (it is 0:1.function)");
          d.function = UintField<uint8_t>(r, "function", 0, 7);
          d.bit4Set = BoolField(r, "bit4Set", true);
          d.linkBusyReads = UintField<uint32_t>(r, "linkBusyReads", 0, 1000000);
        } else {
          for (const char *k : {"bit4Set", "linkBusyReads"})
            if (r.Has(k)) r.Get(k).Fail(std::string("no ") + k + " for a chipset root port");
          d.index = static_cast<uint8_t>(Uint(r.Get("index"), 23));
          d.function = UintField<uint8_t>(r, "function", 0, 7);
        }
        d.secondaryBus = UintField<uint8_t>(r, "secondaryBus", 0);
        d.subordinateBus = UintField<uint8_t>(r, "subordinateBus", 0);
        if (!addresses.insert(RootPortAddress(d)).second) e.Fail("a root port at an address not given before");
        t.rootPorts.push_back(d);
      });
    std::unordered_set<size_t> taken;
    if (o.Has("controllers"))
      Each(o.Get("controllers"), [&](const Node &e) {
        Object c(e, {"name", "rootPort", "deviceId", "securityLevel", "answerAfterPolls", "neverAnswers", "unreachable",
                     "forcePowerPad", "forcePowerLevel"});
        ThunderboltControllerDescription d;
        d.name = c.Has("name") ? String(c.Get("name")) : "port " + std::to_string(t.controllers.size());
        const Node at = c.Get("rootPort");
        if (t.rootPorts.empty()) at.Fail("the number of one of thunderbolt/rootPorts (there are none)");
        const size_t index = Uint(at, t.rootPorts.size() - 1);
        if (!taken.insert(index).second) at.Fail("a root port no other controller sits behind");
        d.rootPortIndex = index;
        const uint16_t address = RootPortAddress(t.rootPorts[index]);
        d.device = static_cast<uint8_t>(address >> 8), d.function = static_cast<uint8_t>(address);
        emu::ThunderboltControllerConfig &m = d.config;
        m.deviceId = UintField<uint16_t>(c, "deviceId", m.deviceId);
        m.securityLevel = UintField<uint8_t>(c, "securityLevel", m.securityLevel);
        m.answerAfterPolls = UintField<uint32_t>(c, "answerAfterPolls", m.answerAfterPolls, 1000000);
        m.neverAnswers = BoolField(c, "neverAnswers", m.neverAnswers);
        m.unreachable = BoolField(c, "unreachable", m.unreachable);
        if (c.Has("forcePowerPad")) d.forcePowerPad = Pad(c.Get("forcePowerPad"), chipset);
        d.forcePowerLevel = UintField<uint8_t>(c, "forcePowerLevel", 1, 1);
        if (!d.forcePowerPad && c.Has("forcePowerLevel"))
          c.Get("forcePowerLevel").Fail("no forcePowerLevel without forcePowerPad");
        t.controllers.push_back(std::move(d));
      });
    if (o.Has("bootOptions")) t.bootOptions = BootOptions(o.Get("bootOptions"));
  }

  static void Tpm(const Node &n, TpmDescription &t) {
    Object o(n, {"banks", "tcg", "tcg2Refusal"});
    if (o.Has("banks")) {
      static constexpr uint16_t kAlgs[] = {0x0004, 0x000B, 0x000C};  // TPM_ALG_SHA1, SHA256, SHA384
      const Node banks = o.Get("banks");
      if (Array(banks).empty()) banks.Fail("at least one bank");
      t.banks.clear();
      Each(banks, [&](const Node &e) {
        const uint16_t alg = kAlgs[Choice(e, {"sha1", "sha256", "sha384"})];
        if (std::count(t.banks.begin(), t.banks.end(), alg)) e.Fail("a bank not named before");
        t.banks.push_back(alg);
      });
    }
    t.tcg = BoolField(o, "tcg", false);
    if (o.Has("tcg2Refusal")) {
      static constexpr EFI_STATUS kStatuses[] = {EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES, EFI_VOLUME_FULL};
      t.tcg2Refusal = kStatuses[Choice(o.Get("tcg2Refusal"),
                                       {"EFI_DEVICE_ERROR", "EFI_UNSUPPORTED", "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_FULL"})];
    }
  }

  // Device and function of a root port on bus 0: chipset root ports sit at 0x1C (indexes 0-7),
  // 0x1D (8-15) and 0x1B (16-23), processor ones at 0x01.
  static uint16_t RootPortAddress(const RootPortDescription &r) {
    static constexpr uint8_t kDevices[6] = {0x1C, 0x1C, 0x1D, 0x1D, 0x1B, 0x1B};
    return static_cast<uint16_t>((r.processor ? 0x01 : kDevices[r.index / 4]) << 8 | r.function);
  }

  void Storage(const Node &n, StorageDescription &s) {
    Object o(n, {"consoleInput", "ataDrives", "nvmeControllers"});
    s.consoleInput = BoolField(o, "consoleInput", true);
    std::unordered_set<uint8_t> ports;
    if (o.Has("ataDrives"))
      Each(o.Get("ataDrives"), [&](const Node &e) {
        Object a(e, {"port", "name", "smartSupported", "smartEnabled", "selfTestSupported", "failing", "shortPolling",
                     "extendedPolling", "extendedPollingWord"});
        AtaDriveDescription d;
        d.port = static_cast<uint8_t>(Uint(a.Get("port"), 31));
        if (!ports.insert(d.port).second) a.Get("port").Fail("a port no other drive is on");
        d.name = Text16(a.Get("name"));
        emu::AtaDriveConfig &m = d.config;
        m.SmartSupported = BoolField(a, "smartSupported", m.SmartSupported);
        m.SmartEnabled = BoolField(a, "smartEnabled", m.SmartEnabled);
        m.SelfTestSupported = BoolField(a, "selfTestSupported", m.SelfTestSupported);
        m.Failing = BoolField(a, "failing", m.Failing);
        m.ShortPolling = UintField<uint8_t>(a, "shortPolling", m.ShortPolling);
        m.ExtendedPolling = UintField<uint8_t>(a, "extendedPolling", m.ExtendedPolling);
        m.ExtendedPollingWord = UintField<uint16_t>(a, "extendedPollingWord", m.ExtendedPollingWord);
        s.ataDrives.push_back(std::move(d));
      });
    if (o.Has("nvmeControllers"))
      Each(o.Get("nvmeControllers"), [&](const Node &e) {
        Object c(e, {"model", "serial", "name", "version", "namespaces", "criticalWarning", "excluded"});
        NvmeControllerDescription d;
        if (c.Has("model")) d.Model = Identify(c.Get("model"), 40);
        if (c.Has("serial")) d.Serial = Identify(c.Get("serial"), 20);
        if (c.Has("name")) d.Name = Text16(c.Get("name"));
        d.Version = UintField<uint32_t>(c, "version", d.Version);
        if (c.Has("namespaces")) {
          d.Namespaces.clear();
          std::unordered_set<uint32_t> ids;
          Each(c.Get("namespaces"), [&](const Node &ns) {
            const auto id = static_cast<uint32_t>(Uint(ns, 0xFFFFFFFE));
            if (id == 0) ns.Fail("a namespace ID from 1 to 4294967294");
            if (!ids.insert(id).second) ns.Fail("a namespace ID not given before");
            d.Namespaces.push_back(id);
          }, kMaxNamespaces);
        }
        d.CriticalWarning = UintField<uint8_t>(c, "criticalWarning", d.CriticalWarning);
        d.Excluded = BoolField(c, "excluded", d.Excluded);
        s.nvmeControllers.push_back(std::move(d));
      }, kMaxNvmeControllers);
  }

  // Text for an identify-data field: printable ASCII of at most `size` bytes.
  static std::string Identify(const Node &n, size_t size) {
    const std::string text = Ascii(n);
    if (text.size() > size) n.Fail("printable ASCII text of at most " + std::to_string(size) + " characters");
    return text;
  }

  void NvmeFeature(const Node &n, PlatformDescription &p) {
    Object o(n, {"slotRootPort", "offPad", "onPad", "setup", "drives"});
    NvmeFeatureDescription f;
    if (o.Has("setup")) f.setup = SetupFields(o.Get("setup"), kSetupOffsets);
    f.slotRootPort = static_cast<uint8_t>(Uint(o.Get("slotRootPort"), 0xFF));
    auto pad = [&](const char *key, uint8_t *group, uint8_t *number) {
      Object pd(o.Get(key), {"group", "pad"});
      const auto &groups = emu::GpioGroups(emu::Chipset::VariantOf(p.chipset.lpcDeviceId));
      *group = static_cast<uint8_t>(Uint(pd.Get("group"), groups.size() - 1));
      *number = static_cast<uint8_t>(Uint(pd.Get("pad"), 255));
      if (*number >= groups[*group].padCount)
        pd.Get("pad").Fail("a pad from 0 to " + std::to_string(groups[*group].padCount - 1) + " of group " +
                           std::to_string(*group));
    };
    pad("offPad", &f.offPadGroup, &f.offPad);
    pad("onPad", &f.onPadGroup, &f.onPad);
    std::unordered_set<uint8_t> indexes;
    std::unordered_set<uint16_t> thunderboltPorts;
    for (const RootPortDescription &r : p.thunderbolt.rootPorts) thunderboltPorts.insert(RootPortAddress(r));
    if (o.Has("drives"))
      Each(o.Get("drives"), [&](const Node &e) {
        Object d(e, {"model", "name", "rootPortIndex", "rootPortFunction", "bus", "feature", "saveSupported",
                     "echoesSetValue"});
        NvmeFeatureDrive drive;
        drive.model = Identify(d.Get("model"), 40);
        if (d.Has("name")) drive.name = Text16(d.Get("name"));
        drive.rootPortIndex = static_cast<uint8_t>(Uint(d.Get("rootPortIndex"), 23));
        drive.rootPortFunction = UintField<uint8_t>(d, "rootPortFunction", 0, 7);
        RootPortDescription port;
        port.index = drive.rootPortIndex;
        drive.rootPortDevice = static_cast<uint8_t>(RootPortAddress(port) >> 8);
        drive.bus = UintField<uint8_t>(d, "bus", 1);
        if (drive.bus == 0) d.Get("bus").Fail("a bus from 1 to 255 (behind a root port)");
        drive.feature = UintField<uint32_t>(d, "feature", 0);
        drive.saveSupported = BoolField(d, "saveSupported", drive.saveSupported);
        drive.echoesSetValue = BoolField(d, "echoesSetValue", drive.echoesSetValue);
        if (!indexes.insert(drive.rootPortIndex).second) d.Get("rootPortIndex").Fail("a root port no other drive is behind");
        port.function = drive.rootPortFunction;
        if (thunderboltPorts.count(RootPortAddress(port)))
          d.Get("rootPortIndex").Fail("a root port other than those of thunderbolt/rootPorts");
        f.drives.push_back(std::move(drive));
      });
    p.nvmeFeature = std::move(f);
  }

 private:
  std::filesystem::path base_;
};

// The document is built by the library's own DOM builder (linear, unlike its callback form, which
// rescans a parent after each object), watched on the way: nesting deeper than any platform file
// needs ends the parse before it can exhaust the stack, and a second field of one name (which the
// builder would let win) is refused by its pointer, kept for the values open so far.
class CheckedDom : public nlohmann::detail::json_sax_dom_parser<json> {
  using Dom = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  explicit CheckedDom(json &root) : Dom(root, true) {}
  bool null() { return Element(), Dom::null(); }
  bool boolean(bool v) { return Element(), Dom::boolean(v); }
  bool number_integer(json::number_integer_t v) { return Element(), Dom::number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Element(), Dom::number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t &text) { return Element(), Dom::number_float(v, text); }
  bool string(json::string_t &v) { return Element(), Dom::string(v); }
  bool binary(json::binary_t &v) { return Element(), Dom::binary(v); }
  bool start_object(std::size_t size) { return Begin(true), Dom::start_object(size); }
  bool start_array(std::size_t size) { return Begin(false), Dom::start_array(size); }
  bool end_object() { return open_.pop_back(), Dom::end_object(); }
  bool end_array() { return open_.pop_back(), Dom::end_array(); }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string &token, const Exception &e) {
    return Dom::parse_error(at, token, e);
  }
  bool key(json::string_t &key) {
    Frame &object = open_.back();
    object.key = key;
    if (!object.keys.insert(key).second) throw Failure{Pointer(), "each field once (this one is given more than once)"};
    return Dom::key(key);
  }

 private:
  struct Frame {
    bool object;
    std::unordered_set<std::string> keys;
    std::string key;  // an object's field being read
    size_t elements;  // an array's elements begun
  };
  // A value starts (at the depth of the values open around it): in an array it is the next element.
  void Element() {
    const size_t depth = open_.size();
    if (depth > kMaxDepth) throw Failure{"/", "values nested at most " + std::to_string(kMaxDepth) + " deep"};
    if (!open_.empty() && !open_.back().object) open_.back().elements++;
  }
  void Begin(bool object) {
    Element();
    open_.push_back({object, {}, {}, 0});
  }
  std::string Pointer() const {
    std::string pointer;
    for (const Frame &o : open_) pointer += "/" + (o.object ? Escape(o.key) : std::to_string(o.elements - 1));
    return pointer;
  }
  std::vector<Frame> open_;
};

// Messages are one line: control characters of a key or a file name are shown as JSON string
// escapes.
std::string OneLine(const std::string &text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Message(const std::string &label, const Failure &f) {
  return OneLine(label) + ": " + OneLine(f.pointer) + ": expected " + OneLine(f.expected);
}

}  // namespace

std::shared_ptr<const PlatformDescription> ParsePlatformDescription(std::string_view text, const std::string &label,
                                                                    const std::filesystem::path &base,
                                                                    std::string *problem) {
  json root;
  try {
    CheckedDom dom(root);
    json::sax_parse(text.begin(), text.end(), &dom);
  } catch (const Failure &f) {
    *problem = Message(label, f);
    return nullptr;
  } catch (const json::exception &e) {  // a syntax error, or a number too large for any field
    *problem = OneLine(label + ": /: expected JSON (" + std::string(e.what()) + ")");
    return nullptr;
  }
  auto description = std::make_shared<PlatformDescription>();
  description->label = label;
  try {
    Reader(base).Parse(root, *description);
  } catch (const Failure &f) {
    *problem = Message(label, f);
    return nullptr;
  }
  return description;
}

std::shared_ptr<const PlatformDescription> LoadPlatformFile(const std::filesystem::path &file, std::string *problem) {
  const auto bytes = ReadUserFile(file, problem);
  if (!bytes) return nullptr;
  const std::string text(bytes->begin(), bytes->end());
  return ParsePlatformDescription(text, file.string(), file.parent_path(), problem);
}

std::vector<std::string> BuiltInPlatformNames() {
  std::vector<std::string> names;
  for (size_t i = 0; i < kEmbeddedPlatformCount; ++i) names.emplace_back(kEmbeddedPlatforms[i].name);
  return names;
}

std::string_view BuiltInPlatformText(std::string_view name) {
  for (size_t i = 0; i < kEmbeddedPlatformCount; ++i)
    if (name == kEmbeddedPlatforms[i].name) return {kEmbeddedPlatforms[i].text, kEmbeddedPlatforms[i].size};
  return {};
}

std::shared_ptr<const PlatformDescription> LoadBuiltInPlatform(std::string_view name, std::string *problem) {
  const std::string_view text = BuiltInPlatformText(name);
  if (text.empty()) {
    *problem = "no built-in platform " + std::string(name);
    return nullptr;
  }
  // Relative paths start from the examples folder (of the source tree, or installed), as for the file itself.
  return ParsePlatformDescription(text, "examples/" + std::string(name) + ".json (built in)",
                                  ExamplesDir(), problem);
}

const PlatformDescription &DefaultPlatform() {
  static const std::shared_ptr<const PlatformDescription> platform = [] {
    std::string problem;
    auto p = LoadBuiltInPlatform("default", &problem);
    if (!p) throw std::runtime_error(problem);
    return p;
  }();
  return *platform;
}

}  // namespace dxe_emu

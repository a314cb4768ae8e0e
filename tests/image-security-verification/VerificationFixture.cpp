/*
 * The image verification code runs here against an emulated platform, and its results are turned
 * into plain values that tests can compare. SetUp clears the module's global state, then builds
 * the emulator and installs the services on it; TearDown undoes this in reverse. Between them a
 * test sets variables, calls Start, passes images through Verify and reads the published tables
 * back. Inspect and Digest bypass the handler and write the shared VerificationContext directly.
 * Independent digests come from command-line tools run through a shell.
 */
#include "tests/image-security-verification/VerificationFixture.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include "Guid/ImageAuthorityTable.h"
#include "kit/Module.h"
#include "image-security/dispatch/Dispatch.h"
#include "tests/fixtures/images/ImageBuilder.h"

// The driver's own copy of the kit's module set-up.
KIT_DRIVER_MODULE(ImageSecurityDxe)

namespace isvtest {

namespace {
constexpr uint64_t kEmbeddedRom = 0x4000;
// SetDatabase adds the time-based authentication attribute to these; the mode variables do not use
// them and are written as volatile.
constexpr UINT32 kVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS;
}  // namespace

std::string FixturePath(const std::string &relative) { return std::string(ISV_FIXTURES) + "/" + relative; }

std::vector<uint8_t> LoadFixture(const std::string &relative) {
  const std::string path = FixturePath(relative);
  // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with an empty
  // vector.
  if (!std::filesystem::exists(path)) {
    ADD_FAILURE() << "fixture " << path
                  << " is missing (firmware-flavour images come from DXE_FIRMWARE_DIR; build the firmware preset first)";
    return {};
  }
  return fixtures::ReadFile(path);
}

std::vector<uint8_t> Certificate(const std::string &name) { return LoadFixture("pki/" + name + ".der"); }

// The high half of each byte comes first, so 0x3A gives 3a. Lower case matches the text returned
// by the two tool digests.
std::string Hex(const uint8_t *bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; i++) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}
std::string Hex(const std::vector<uint8_t> &bytes) { return Hex(bytes.data(), bytes.size()); }

// Error output is merged into the returned text, which lets the digest helpers show why a tool
// failed. The exit status is not reported, and a pipe that cannot be opened gives an empty string.
std::string Run(const std::string &command) {
  std::string output;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    output.append(chunk.data(), n);
  }
  pclose(pipe);
  return output;
}

std::string PesignDigest(const std::string &path) {
  std::smatch match;
  std::string out = Run("pesign -h -i '" + path + "'");
  static const std::regex kHash("hash: ([0-9a-f]{64})");
  // On no match the tool's output is returned behind a prefix. That text can never equal a
  // 64-digit hash, so a comparison fails and prints the reason.
  return std::regex_search(out, match, kHash) ? match[1].str() : "pesign: " + out;
}

std::string OsslsigncodeDigest(const std::string &path) {
  std::smatch match;
  std::string out = Run("osslsigncode verify -in '" + path + "'");
  static const std::regex kHash("Calculated message digest *: *([0-9A-F]+)");
  if (!std::regex_search(out, match, kHash)) {
    return "osslsigncode: " + out;
  }
  std::string digest = match[1].str();
  for (char &c : digest) {
    // The tool prints upper case, while Hex and pesign use lower case. The cast to unsigned char
    // is needed because tolower is undefined for negative values other than EOF.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digest;
}

// An empty image still gets a one-byte allocation so that Data() is a real pointer, while Size()
// stays 0. The copy is skipped then, as the source pointer may be null.
ImageBuffer::ImageBuffer(const std::vector<uint8_t> &bytes)
    : data_(new uint8_t[bytes.empty() ? 1 : bytes.size()]), size_(bytes.size()) {
  if (!bytes.empty()) {
    std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
}

EFI_DEVICE_PATH_PROTOCOL *Place(emu::Emulator &emu, const std::vector<uint8_t> &path) {
  return emu::PlaceDevicePath(emu, path);
}

// The emulator must exist before the module set-up, which takes its system table, and before the
// components, which are constructed on it. State is reset first so that nothing from an earlier
// test in the same process remains.
void VerificationTest::SetUp() {
  ImageSecurityDxe::ResetDispatchState();
  ImageSecurityDxe::ResetVerificationState();
  emu_ = std::make_unique<emu::Emulator>();
  ImageSecurityDxe::ModuleSetup(nullptr, emu_->SystemTable());
  devices_ = std::make_unique<emu::PlatformDevices>(*emu_);
  services_ = std::make_unique<emu::SignatureServices>(*emu_);
  ASSERT_EQ(services_->Install(), EFI_SUCCESS);
  pcd_ = std::make_unique<emu::PcdDatabase>(*emu_);
  ASSERT_EQ(pcd_->Install(), EFI_SUCCESS);
  recorder_ = std::make_unique<emu::ImageMeasurementRecorder>(*emu_);
  ASSERT_EQ(recorder_->Install(), EFI_SUCCESS);
}

// Components go in reverse order of creation and the emulator last, since each was constructed
// with a reference to it. The module's globals are cleared afterwards so that they do not carry
// over into the next test.
void VerificationTest::TearDown() {
  buffers_.clear();
  recorder_.reset();
  pcd_.reset();
  services_.reset();
  devices_.reset();
  emu_.reset();
  ImageSecurityDxe::ResetVerificationState();
  ImageSecurityDxe::ResetDispatchState();
}

void VerificationTest::SetSecureBoot(uint8_t value) {
  emu_->PutVariable(u"SecureBoot", emu::siglist::kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS |
                    EFI_VARIABLE_RUNTIME_ACCESS, {value});
}
void VerificationTest::SetAuditMode(uint8_t value) {
  emu_->PutVariable(u"AuditMode", emu::siglist::kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS |
                    EFI_VARIABLE_RUNTIME_ACCESS, {value});
}
// The name selects the database within the image security GUID, for example u"db" or u"dbx"; data
// is passed on unchanged.
void VerificationTest::SetDatabase(const char16_t *name, const std::vector<uint8_t> &data) {
  emu_->PutVariable(name, emu::siglist::kImageSecurityDatabaseGuid,
                    kVariableAttributes | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, data);
}

void VerificationTest::Start() { ImageSecurityDxe::VerificationStart(nullptr, nullptr); }

std::vector<uint8_t> VerificationTest::RemovablePath(std::u16string_view file) {
  auto disk = emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(1, 0).Build();
  // The device is added once and its handle kept, so repeated calls within a test build new paths
  // to the same disk.
  if (removableDisk_ == nullptr) {
    removableDisk_ = devices_->AddBlockDevice(disk, true);
  }
  return emu::DevicePathBuilder(disk).HardDrive(1, 0x800, 0x100000).FilePath(file).Build();
}

// Differs from RemovablePath in the SATA node and in the false passed to AddBlockDevice.
std::vector<uint8_t> VerificationTest::FixedPath(std::u16string_view file) {
  auto disk = emu::DevicePathBuilder().PciRoot().Pci(0x17, 0).Sata(0).Build();
  if (fixedDisk_ == nullptr) {
    fixedDisk_ = devices_->AddBlockDevice(disk, false);
  }
  return emu::DevicePathBuilder(disk).HardDrive(1, 0x800, 0x100000).FilePath(file).Build();
}

// The path ends in an offset range instead of a partition and file name, as the image is read from
// the card's ROM.
std::vector<uint8_t> VerificationTest::OptionRomPath() {
  auto card = emu::DevicePathBuilder().PciRoot().Pci(0x1C, 0).Pci(0, 0).Build();
  if (optionRom_ == nullptr) {
    optionRom_ = devices_->AddPciDevice(card, 0, 1, 0, 0);
  }
  return emu::DevicePathBuilder(card).OffsetRange(0x0, 0xFFFF).Build();
}

// The path has the same offset range ending as OptionRomPath. What sets the device apart is its
// registration: kEmbeddedRom is passed where the other card passes 0, and the numbers after it
// differ too.
std::vector<uint8_t> VerificationTest::FirmwarePath() {
  auto device = emu::DevicePathBuilder().PciRoot().Pci(0x02, 0).Build();
  if (embeddedRom_ == nullptr) {
    embeddedRom_ = devices_->AddPciDevice(device, kEmbeddedRom, 0, 2, 0);
  }
  return emu::DevicePathBuilder(device).OffsetRange(0x0, 0xFFFF).Build();
}

// No device is registered for this path and it has no file or offset node, so it offers neither of
// the hints the other paths carry.
std::vector<uint8_t> VerificationTest::UnclassifiedPath() {
  return emu::DevicePathBuilder().PciRoot().Pci(0x1F, 3).Build();
}

EFI_STATUS VerificationTest::Verify(const std::vector<uint8_t> &image, const std::vector<uint8_t> &path) {
  // The copy stays in buffers_ until TearDown, so pointers into the image that outlive the call
  // remain valid for the rest of the test.
  buffers_.push_back(std::make_unique<ImageBuffer>(image));
  ImageBuffer &buffer = *buffers_.back();
  const EFI_DEVICE_PATH_PROTOCOL *file = path.empty() ? nullptr : Place(*emu_, path);
  // An empty image is passed as a null pointer with size 0, not as the one-byte allocation
  // ImageBuffer holds for it.
  return ImageSecurityDxe::SecureBootVerificationHandler(0, file, image.empty() ? nullptr : buffer.Data(),
                                                         buffer.Size(), FALSE);
}

EFI_STATUS VerificationTest::Inspect(const std::vector<uint8_t> &image, ImageSecurityDxe::PE_IMAGE_INFO *info) {
  buffers_.push_back(std::make_unique<ImageBuffer>(image));
  ImageBuffer &buffer = *buffers_.back();
  // Base and size have to describe the same copy as info->Handle, and be set before GetPeImageInfo
  // starts reading. They stay set after the return, which Digest relies on.
  ImageSecurityDxe::VerificationContext.ImageBase = static_cast<UINT8 *>(buffer.Data());
  ImageSecurityDxe::VerificationContext.ImageSize = buffer.Size();
  // Clearing the structure first means that fields a failed call leaves alone read as zero instead
  // of stack garbage.
  std::memset(info, 0, sizeof(*info));
  info->Handle = buffer.Data();
  info->ImageRead = ImageSecurityDxe::ImageReadBounded;
  return ImageSecurityDxe::GetPeImageInfo(info);
}

ComputedDigest VerificationTest::Digest(const std::vector<uint8_t> &image, UINT32 algorithm) {
  ComputedDigest result;
  ImageSecurityDxe::PE_IMAGE_INFO info;
  // An image whose headers are rejected gives ok false and an empty digest, without reaching the
  // hash.
  if (EFI_ERROR(Inspect(image, &info))) {
    return result;
  }
  auto &c = ImageSecurityDxe::VerificationContext;
  // Calling the hash directly skips the handler, so the header position and the signature services
  // are filled in here. Start need not have run before.
  c.PeHeaderOffset = fixtures::NtHeadersOffset(image);
  c.NtHeaders = c.ImageBase + c.PeHeaderOffset;
  ImageSecurityDxe::SignatureServices = services_->Protocol();
  result.ok = ImageSecurityDxe::HashImageWithAlgorithm(algorithm);
  // The digest is copied out because the context is shared and a later image would overwrite it.
  result.digest.assign(c.Digest, c.Digest + c.DigestSize);
  return result;
}

// The table is a UINTN count followed by packed entries: Action, entry size, a zero-terminated
// UTF-16 name, a device path, then the signature list. No table gives an empty vector, the same
// result as a table with count 0.
std::vector<ExecutionEntry> VerificationTest::ExecutionInfo() {
  static const EFI_GUID guid = emu::siglist::kImageSecurityDatabaseGuid;
  std::vector<ExecutionEntry> entries;
  auto *table = static_cast<const uint8_t *>(emu_->FindConfigurationTable(guid));
  if (table == nullptr) {
    return entries;
  }
  auto record = emu_->FindAllocation(table);
  EXPECT_TRUE(record && record->Type == EfiRuntimeServicesData) << "table must be runtime services data";
  UINTN count;
  std::memcpy(&count, table, sizeof(count));
  size_t at = sizeof(UINTN);
  for (UINTN i = 0; i < count; i++) {
    ExecutionEntry e;
    uint32_t infoSize;
    // Entries have variable lengths, so a later one may start at any address; memcpy avoids
    // unaligned reads.
    std::memcpy(&e.Action, table + at, 4);
    std::memcpy(&infoSize, table + at + 4, 4);
    const uint8_t *p = table + at + 8;
    // The entry size counts its own 8 leading bytes, so end is measured from the entry's start.
    // With an 8-byte UINTN, a first entry of size 40 spans bytes 8 to 47 and the next begins at
    // 48.
    const uint8_t *end = table + at + infoSize;
    while (p + 1 < end && (p[0] | p[1]) != 0) {
      // Characters are stored low byte first, so 0x41 0x00 gives the letter A.
      e.Name.push_back(static_cast<char16_t>(p[0] | (p[1] << 8)));
      p += 2;
    }
    // Steps over the two zero bytes that end the name; an empty name consists of these alone.
    p += 2;
    // The path carries no length field of its own in the entry, so its size is found by walking
    // its nodes, with the entry's remaining bytes as the limit.
    size_t pathSize = emu::DevicePathSize(p, static_cast<size_t>(end - p));
    e.Path.assign(p, p + pathSize);
    p += pathSize;
    // Whatever is left up to the entry's end is the signature list, which is empty when the path
    // fills the entry.
    e.SignatureList.assign(p, end);
    entries.push_back(std::move(e));
    at += infoSize;
  }
  return entries;
}

// An empty optional means no table was published, which differs from a published table whose
// offset and size are both 0.
std::optional<std::pair<uint32_t, uint32_t>> VerificationTest::Authority() {
  static const EFI_GUID guid = IMAGE_AUTHORITY_TABLE_GUID;
  auto *table = static_cast<const IMAGE_AUTHORITY_TABLE *>(emu_->FindConfigurationTable(guid));
  if (table == nullptr) {
    return std::nullopt;
  }
  return std::make_pair(table->Offset, table->Size);
}

}  // namespace isvtest

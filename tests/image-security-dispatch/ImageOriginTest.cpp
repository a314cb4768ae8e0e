// Origin classification: each rule with its failure cases, and malformed paths.
#include <algorithm>
#include <cstring>
#include <functional>

#include "Protocol/LoadFile.h"
#include "Protocol/PciIo.h"
#include "tests/image-security-dispatch/DispatchHarness.h"

namespace isdtest {
namespace {

// Stands in wherever a GUID must not match the platform one: as a foreign vendor node, as a volume
// name and as a file name. TwiceNestedVolumePath gives a volume of this name a handle, but only
// below two other volumes, so directly under the outer one it has none.
constexpr EFI_GUID kOtherVendorGuid = EFI_GUID_VALUE(0x55555555, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5);
// Falls inside the first region of SetUp's HOB, which runs from 0xFF000000 to 0xFF1FFFFF and
// carries REGION_ATTRIBUTE_TRUSTED. Moving it past 0xFF1FFFFF would put the mapped volume outside
// that region.
constexpr uint64_t kMappedBase = 0xFF010000;

// The end address is inclusive, so the volume covers 0xFF010000 to 0xFF01FFFF, 64 KiB. Its path
// carries no volume name, just the address range.
std::vector<uint8_t> MappedVolumePath() {
  return emu::DevicePathBuilder().MemoryMapped(EfiMemoryMappedIO, kMappedBase, kMappedBase + 0xFFFF).Build();
}
// A volume found inside another one: its own path is the outer volume node followed by its name.
// The region HOB lists the outer name but not this one.
std::vector<uint8_t> NestedVolumePath() {
  return emu::DevicePathBuilder().Fv(kTrustedFvName).Fv(kExtractedFvName).Build();
}
std::vector<uint8_t> TwiceNestedVolumePath() {
  return emu::DevicePathBuilder(NestedVolumePath()).Fv(kOtherVendorGuid).Build();
}
// A vendor media node of 24 bytes that starts with the platform GUID.
std::vector<uint8_t> LongVendorNodePath() {
  // Twenty data bytes after the 4-byte header make 24, where a plain vendor node with its GUID has
  // 20. The GUID fills the first 16 and the last four stay zero, so length alone sets this node
  // apart from a valid one.
  std::vector<uint8_t> data(20, 0);
  std::memcpy(data.data(), &kPlatformLoadFileGuid, 16);
  return emu::DevicePathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, data).Build();
}
std::vector<uint8_t> AddInCardPath() { return PciDevicePath(); }
std::vector<uint8_t> EmbeddedRomPath() { return emu::DevicePathBuilder().PciRoot().Pci(0x02, 0).Build(); }
// Registered with the same attribute value as EmbeddedRomPath but with an error status, so the
// failure alone accounts for the different expected origin.
std::vector<uint8_t> BrokenPciPath() { return emu::DevicePathBuilder().PciRoot().Pci(0x03, 0).Build(); }
std::vector<uint8_t> Block2OnlyPath() { return NvmeDiskPath(); }
// Has each attribute bit set except the embedded-ROM one. Expecting an add-in card here shows that
// the rule tests that single bit, not whether the attributes are zero.
std::vector<uint8_t> OtherAttributesPath() { return emu::DevicePathBuilder().PciRoot().Pci(0x04, 0).Build(); }
// Disks whose two block protocols disagree about the media.
std::vector<uint8_t> RemovableThenFixedPath() { return emu::DevicePathBuilder().PciRoot().Pci(0x14, 1).Build(); }
std::vector<uint8_t> FixedThenRemovablePath() { return emu::DevicePathBuilder().PciRoot().Pci(0x14, 2).Build(); }
// Has a handle but no block protocol. It also serves as a prefix that pushes a vendor node out of
// first place.
std::vector<uint8_t> NoBlockPath() { return emu::DevicePathBuilder().PciRoot().Pci(0x15, 0).Build(); }
std::vector<uint8_t> LoadFilePath() { return emu::DevicePathBuilder().VendorMedia(kPlatformLoadFileGuid).Build(); }
// A load-file device whose own path already holds a file node after the platform vendor node.
std::vector<uint8_t> LoadFileWithFilePath() {
  // Since SetUp registers a device at this complete path, the deepest match uses up the file node
  // too and leaves nothing behind the device. That is why it gets 0, while a file below plain
  // LoadFilePath gets 1.
  return emu::DevicePathBuilder(LoadFilePath()).FvFile(kOtherVendorGuid).Build();
}
// Appends the offset node that names a ROM image within its PCI device. The argument may be any
// path, which lets the cases put the node behind a disk or a bridge-like extra node.
std::vector<uint8_t> OptionRom(const std::vector<uint8_t>& pci) {
  return emu::DevicePathBuilder(pci).OffsetRange(0x0, 0xFFFF).Build();
}
// A ROM image named by its memory-mapped location behind the PCI device.
std::vector<uint8_t> MappedRom(const std::vector<uint8_t>& pci) {
  return emu::DevicePathBuilder(pci).MemoryMapped(EfiMemoryMappedIO, 0xC0000, 0xCFFFF).Build();
}

// Builds one fixed world of volumes and devices that the origin cases share. A new case whose path
// needs a handle must get its device here, otherwise it tests a failed lookup instead of the rule.
class ImageOriginTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    emu::HobBuilder hobs;
    // The two regions adjoin: 0xFF000000 plus 0x200000 is 0xFF200000, where the second starts.
    // They differ in attribute, so a file's expected origin follows from the region its volume
    // belongs to.
    hobs.AddRaw(emu::BuildFirmwareRegionHob({
        {kTrustedFvName, 0xFF000000, 0x200000, REGION_ATTRIBUTE_TRUSTED},
        {kUntrustedFvName, 0xFF200000, 0x100000, 0},
    }));
    InstallHobs(hobs);
    trusted_ = InstallVolume(FvPath(kTrustedFvName));
    untrusted_ = InstallVolume(FvPath(kUntrustedFvName));
    // Each level of nesting needs its own handle. With it, the deepest volume is found and just
    // the file node remains; without it, the remaining path would start at a volume node.
    InstallVolume(NestedVolumePath());
    InstallVolume(TwiceNestedVolumePath());
    InstallVolume(MappedVolumePath());
    devices_->AddPciDevice(AddInCardPath(), 0);
    devices_->AddPciDevice(EmbeddedRomPath(), 0x4000);
    devices_->AddPciDevice(BrokenPciPath(), 0x4000, 0, 3, 0, EFI_DEVICE_ERROR);
    devices_->AddPciDevice(OtherAttributesPath(), ~UINT64{EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM});
    // The two disks disagree in opposite directions, so the pair shows which protocol is believed.
    // One disk alone could not tell "Block I/O wins" from "removable wins".
    devices_->AddDualMediaBlockDevice(RemovableThenFixedPath(), /*blockIoRemovable=*/true, /*blockIo2Removable=*/false);
    devices_->AddDualMediaBlockDevice(FixedThenRemovablePath(), false, true);
    devices_->AddBlockDevice(UsbDiskPath(), true);
    devices_->AddBlockDevice(SataDiskPath(), false);
    devices_->AddBlockDevice(Block2OnlyPath(), false, emu::BlockProtocols::BlockIo2);
    devices_->AddPathOnly(NoBlockPath());
    devices_->AddLoadFileDevice(LoadFilePath());
    devices_->AddLoadFileDevice(LoadFileWithFilePath());
    // Load-file devices whose vendor node fails one check each: found, they would count.
    devices_->AddLoadFileDevice(emu::DevicePathBuilder(NoBlockPath()).VendorMedia(kPlatformLoadFileGuid).Build());
    devices_->AddLoadFileDevice(LongVendorNodePath());
    devices_->AddLoadFileDevice(emu::DevicePathBuilder().VendorMedia(kOtherVendorGuid).Build());
    // Comes last, so the driver starts with the HOBs, volumes and devices in place. A failure here
    // is fatal, and GoogleTest then skips the test body.
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  }
  // Kept so that a test can look for these exact handles in the driver's list.
  EFI_HANDLE trusted_ = nullptr;
  EFI_HANDLE untrusted_ = nullptr;
};

// The path is a function, so it is built inside the running test and not when the case list is
// made. Origins are plain numbers: 0 unclassified, 1 firmware volume, 2 add-in option ROM, 3
// removable media or network, 4 fixed disk.
struct OriginCase {
  const char* name;
  std::function<std::vector<uint8_t>()> path;
  UINT32 origin;
};

class OriginRuleTest : public ImageOriginTest, public ::testing::WithParamInterface<OriginCase> {};

// Nodes are taken in order, and the first one that has a rule settles the answer, even when its
// rule fails. For a network path, the MAC node comes before the file path node, so the result is 3
// and the file path is not consulted.
TEST_P(OriginRuleTest, ClassifiesByTheFirstNodeWithARule) { EXPECT_EQ(Origin(GetParam().path()), GetParam().origin); }

// Lets a case add nodes through a generic lambda. What the lambda returns is dropped, so its calls
// have to change the builder it gets by reference.
std::vector<uint8_t> Build(std::function<void(emu::DevicePathBuilder&)> f) {
  emu::DevicePathBuilder b;
  f(b);
  return b.Build();
}

// Most rules appear with a matching case and near misses that change one thing, so a wrong result
// points to one check. The last argument turns each name into a test name suffix, which GoogleTest
// requires to be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, OriginRuleTest,
    ::testing::Values(
        OriginCase{"FileOfTrustedVolume", [] { return WithFvFile(FvPath(kTrustedFvName)); }, 1},
        OriginCase{"FileOfUntrustedVolume", [] { return WithFvFile(FvPath(kUntrustedFvName)); }, 0},
        OriginCase{"RunOfVolumeNodesIsSkipped",
                   [] { return WithFvFile(NestedVolumePath()); }, 1},
        OriginCase{"LongerRunOfVolumeNodesIsSkipped", [] { return WithFvFile(TwiceNestedVolumePath()); }, 1},
        // The volume named second has no handle: the remaining path starts there, not at the file.
        OriginCase{"FileBehindAVolumeNodeWithoutHandle",
                   [] { return Build([](auto& b) { b.Fv(kTrustedFvName).Fv(kOtherVendorGuid).FvFile(kFileName); }); },
                   0},
        OriginCase{"VolumeWithoutFileNode", [] { return FvPath(kTrustedFvName); }, 0},
        OriginCase{"VolumeFileWithTrailingNode",
                   [] { return Build([](auto& b) { b.Fv(kTrustedFvName).FvFile(kFileName).FvFile(kFileName); }); }, 0},
        OriginCase{"UnknownVolume", [] { return WithFvFile(FvPath(kFileName)); }, 0},
        OriginCase{"FileOfMemoryMappedTrustedVolume", [] { return WithFvFile(MappedVolumePath()); }, 1},
        OriginCase{"AddInCardOptionRom", [] { return OptionRom(AddInCardPath()); }, 2},
        OriginCase{"EmbeddedOptionRom", [] { return OptionRom(EmbeddedRomPath()); }, 1},
        OriginCase{"OptionRomWhoseAttributesFail", [] { return OptionRom(BrokenPciPath()); }, 0},
        OriginCase{"OptionRomWithEveryAttributeButEmbedded", [] { return OptionRom(OtherAttributesPath()); }, 2},
        OriginCase{"OptionRomWithExtraNodeDecidesAlone",
                   [] {
                     // Without the file node this path gives 2. An offset node has to be the last
                     // one before the end node, so the trailing node makes its rule fail.
                     return emu::DevicePathBuilder(OptionRom(AddInCardPath())).FilePath(u"\\a.efi").Build();
                   },
                   0},
        OriginCase{"OptionRomOffsetOnNonPciDevice", [] { return OptionRom(NoBlockPath()); }, 0},
        // The PCI device found lies a node before the offset: the ROM is not its own.
        OriginCase{"OptionRomBehindANodeBelowThePciDevice",
                   [] { return OptionRom(emu::DevicePathBuilder(AddInCardPath()).Pci(5, 0).Build()); }, 0},
        // The offset node decides and fails; the file path after it, on a removable disk, is not asked.
        OriginCase{"FailedRuleDecidesOverALaterMatchingNode",
                   [] { return WithFile(OptionRom(UsbDiskPath())); }, 0},
        OriginCase{"MemoryMappedRomOfAddInCard", [] { return MappedRom(AddInCardPath()); }, 2},
        OriginCase{"MemoryMappedRomEmbeddedInFirmware", [] { return MappedRom(EmbeddedRomPath()); }, 1},
        OriginCase{"FileOnRemovableDisk", [] { return WithFile(UsbDiskPath()); }, 3},
        OriginCase{"FileOnFixedDisk", [] { return WithFile(SataDiskPath()); }, 4},
        OriginCase{"FileOnBlockIo2OnlyDisk", [] { return WithFile(Block2OnlyPath()); }, 4},
        OriginCase{"FileOnDeviceWithoutBlockProtocol", [] { return WithFile(NoBlockPath()); }, 0},
        // Block I/O is asked first; Block I/O 2's media is not looked at then.
        OriginCase{"BlockIoRemovableBlockIo2Fixed", [] { return WithFile(RemovableThenFixedPath()); }, 3},
        OriginCase{"BlockIoFixedBlockIo2Removable", [] { return WithFile(FixedThenRemovablePath()); }, 4},
        OriginCase{"MacBeforeAnyFilePath",
                   [] { return emu::DevicePathBuilder(NicPath()).IPv4().FilePath(u"boot.efi").Build(); }, 3},
        OriginCase{"PlatformLoadFileAlone", [] { return LoadFilePath(); }, 1},
        OriginCase{"PlatformLoadFileWithFvFile", [] { return WithFvFile(LoadFilePath()); }, 1},
        OriginCase{"PlatformLoadFileDeviceWhosePathHoldsTheFile", [] { return LoadFileWithFilePath(); }, 0},
        OriginCase{"PlatformLoadFileWithOtherNode",
                   [] { return emu::DevicePathBuilder(LoadFilePath()).FilePath(u"x").Build(); }, 0},
        OriginCase{"PlatformVendorNodeNotFirst",
                   [] { return emu::DevicePathBuilder(NoBlockPath()).VendorMedia(kPlatformLoadFileGuid).Build(); }, 0},
        OriginCase{"OtherVendorGuid", [] { return emu::DevicePathBuilder().VendorMedia(kOtherVendorGuid).Build(); },
                   0},
        OriginCase{"VendorNodeOfWrongLength", [] { return LongVendorNodePath(); }, 0},
        OriginCase{"EndNodeOnly", [] { return emu::DevicePathBuilder().Build(); }, 0},
        OriginCase{"EndOfInstanceDoesNotEndTheWalk",
                   [] { return emu::DevicePathBuilder().PciRoot().EndInstance().Mac(kMac).Build(); }, 3},
        OriginCase{"NoNodeWithARule", [] { return UsbDiskPath(); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Malformed paths lie at the start of a zeroed buffer larger than any path may be, so every read
// the walk could make stays inside it.
struct MalformedCase {
  const char* name;
  // Raw bytes rather than a builder function, because these paths break the format. They are built
  // when the cases are listed, and copied into a large buffer before use.
  std::vector<uint8_t> bytes;
};

class MalformedPathTest : public ImageOriginTest, public ::testing::WithParamInterface<MalformedCase> {
 protected:
  // Returns a pointer into a buffer that stays in keep_, so it remains usable after the call. The
  // temporary bytes themselves would be too short for a walk that runs off their end.
  const EFI_DEVICE_PATH_PROTOCOL* Place(const std::vector<uint8_t>& bytes) {
    // Node lengths are 16 bits wide. A first node claiming 0xFFF0 bytes puts the next header at
    // offset 65520, still within these 65600 bytes. The zeros there read as a length of 0, below
    // the 4-byte header.
    keep_.push_back(std::vector<uint8_t>(0x10000 + 64, 0));
    std::copy(bytes.begin(), bytes.end(), keep_.back().begin());
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(keep_.back().data());
  }
};

std::vector<uint8_t> ShortNodeBeforeFile() {
  // The length bytes 3, 0 mean three, one less than the header itself. Stepping ahead by that much
  // would land inside the same node.
  return emu::DevicePathBuilder().Raw({MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 3, 0}).Build();
}
std::vector<uint8_t> NodeRunningPastThePath() {
  std::vector<uint8_t> path = WithFvFile(FvPath(kTrustedFvName));
  // The length sits in bytes 2 and 3 of the header, low byte first.
  path[2] = 0xF0;  // the volume node claims 0xFFF0 bytes
  path[3] = 0xFF;
  return path;
}
// The nodes are those of a file that would otherwise get origin 1, so the missing end node is the
// one reason for refusal. The buffer's zeros follow the file node.
std::vector<uint8_t> NoEndNode() { return emu::DevicePathBuilder(WithFvFile(FvPath(kTrustedFvName))).BuildWithoutEnd(); }

INSTANTIATE_TEST_SUITE_P(Cases, MalformedPathTest,
                         ::testing::Values(MalformedCase{"NodeShorterThanHeader", ShortNodeBeforeFile()},
                                           MalformedCase{"NodeRunningPastThePath", NodeRunningPastThePath()},
                                           MalformedCase{"NoEndNode", NoEndNode()}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fixture does not signal End of DXE, so this covers the early phase, in which
// FileAuthentication can answer EFI_ACCESS_DENIED and defer an image.
TEST_P(MalformedPathTest, HasNoOriginAndIsRefusedBeforeEndOfDxe) {
  const EFI_DEVICE_PATH_PROTOCOL* path = Place(GetParam().bytes);
  EXPECT_EQ(ImageSecurityDxe::GetImageOrigin(path), IMAGE_ORIGIN_UNCLASSIFIED);
  std::vector<uint8_t> image = SomeImage();
  EXPECT_EQ(ImageSecurityDxe::FileAuthentication(nullptr, path, image.data(), image.size(), FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(DeferredCount(), 0u);  // an invalid path cannot be copied, so it is not queued
}

// A device at the platform vendor node counts only while it carries the load-file protocol.
TEST_F(DispatchTest, PlatformVendorNodeNeedsTheLoadFileProtocol) {
  static constexpr EFI_GUID kLoadFileGuid = EFI_LOAD_FILE_PROTOCOL_GUID;
  // Uses the plain DispatchTest fixture because ImageOriginTest already registers a load-file
  // device at this very path, which would hide the missing protocol.
  std::vector<uint8_t> vendor = emu::DevicePathBuilder().VendorMedia(kPlatformLoadFileGuid).Build();
  // The block device gives the path a handle, so the lookup succeeds and the load-file protocol is
  // the one thing lacking.
  EFI_HANDLE device = devices_->AddBlockDevice(vendor, /*removableMedia=*/false);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(Origin(vendor), IMAGE_ORIGIN_UNCLASSIFIED);
  EXPECT_EQ(Origin(WithFvFile(vendor)), IMAGE_ORIGIN_UNCLASSIFIED);
  // An empty interface is enough: its function pointer is null, so classification may look for the
  // protocol but must not call it.
  EFI_LOAD_FILE_PROTOCOL loadFile{};
  // Installed after the driver started, on the existing handle. The changed origin shows that the
  // protocol is looked up at each query and not remembered from startup.
  ASSERT_EQ(emu_->InstallProtocolInterface(&device, &kLoadFileGuid, EFI_NATIVE_INTERFACE, &loadFile), EFI_SUCCESS);
  EXPECT_EQ(Origin(vendor), IMAGE_ORIGIN_FIRMWARE_VOLUME);
  EXPECT_EQ(Origin(WithFvFile(vendor)), IMAGE_ORIGIN_FIRMWARE_VOLUME);
  // The interface is a local variable, so it has to leave the handle database before the test
  // returns, or the database would keep a dangling pointer.
  ASSERT_EQ(emu_->UninstallProtocolInterface(device, &kLoadFileGuid, &loadFile), EFI_SUCCESS);
}

TEST_F(ImageOriginTest, VolumeInTheTrustedListDecidesNotItsName) {
  // The same file path, once the handle behind it is not trusted, is unclassified.
  EXPECT_EQ(Origin(WithFvFile(FvPath(kTrustedFvName))), IMAGE_ORIGIN_FIRMWARE_VOLUME);
  // The list holds handles, so membership is checked against the ones SetUp kept, not against
  // volume names.
  std::vector<EFI_HANDLE> trusted = TrustedList();
  EXPECT_NE(std::find(trusted.begin(), trusted.end(), trusted_), trusted.end());
  // This volume has a handle and a HOB entry as well, but its attribute is 0, which keeps it off
  // the list.
  EXPECT_EQ(std::find(trusted.begin(), trusted.end(), untrusted_), trusted.end());
}

}  // namespace
}  // namespace isdtest

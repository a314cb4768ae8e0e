// Which volumes are trusted: by region, by extraction, by parent handle, and never after ready to
// boot; and the region table's set-up from the HOB or the configuration table.
#include <algorithm>
#include <cstring>
#include <functional>

#include "Pi/FirmwareVolume.h"
#include "Pi/Hob.h"
#include "kit/DevicePath.h"
#include "tests/image-security-dispatch/DispatchHarness.h"

namespace isdtest {
namespace {

constexpr EFI_GUID kOtherName = EFI_GUID_VALUE(0x66666666, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6);
constexpr uint64_t kTrustedBase = 0xFF000000, kTrustedSize = 0x200000;
constexpr uint64_t kUntrustedBase = 0xFF200000, kUntrustedSize = 0x100000;
// An extraction HOB counts only when it carries the volume's address and this length; the cases
// vary it by one byte either way and by a factor of two.
constexpr uint64_t kFvLength = 0x40000;

std::vector<emu::FirmwareRegion> DefaultRegions() {
  // The untrusted region's attributes are nonzero, so a driver that took any set bit for trust
  // would fail the cases that expect it to be refused.
  return {{kTrustedFvName, kTrustedBase, kTrustedSize, REGION_ATTRIBUTE_TRUSTED | 0x1},
          {kUntrustedFvName, kUntrustedBase, kUntrustedSize, 0x100}};
}

std::vector<uint8_t> Mapped(uint64_t start) {
  // The range is inclusive and 64 KiB long. Mapped(0xFEFFFFFF) runs to 0xFF00FFFE and so reaches
  // into the trusted region, yet its case expects no trust: the start address decides.
  return emu::DevicePathBuilder().MemoryMapped(EfiMemoryMappedIO, start, start + 0xFFFF).Build();
}

// A malformed path followed by filler up to the largest size a path may have, so that every read
// a bounded walk could make stays inside the bytes handed over. The filler reads as nodes of
// 0xFFFF bytes: a walk without a bound jumps out of the buffer (and is caught) instead of spinning.
std::vector<uint8_t> Padded(std::vector<uint8_t> path) {
  path.resize(MAX_DEVICE_PATH_SIZE + 64, 0xFF);
  return path;
}
std::vector<uint8_t> WithoutEnd(const std::vector<uint8_t>& path) {
  return Padded(emu::DevicePathBuilder(path).BuildWithoutEnd());
}
// The path with its first node's length raised far past the path's end.
std::vector<uint8_t> NodeRunningPast(std::vector<uint8_t> path) {
  // Bytes 2 and 3 of a node header hold its length, low byte first, so this makes it 0xFFF0, or
  // 65520 bytes.
  path[2] = 0xF0;
  path[3] = 0xFF;
  return Padded(path);
}

// Raw HOB bytes, with lengths as given (so malformed ones can be built too).
std::vector<uint8_t> RawHob(uint16_t type, uint16_t length) {
  // The length has to be at least 8, because the whole generic header is copied in below; the
  // cases use 16, 12 and 10.
  std::vector<uint8_t> bytes(length, 0);
  EFI_HOB_GENERIC_HEADER header{type, length, 0};
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}
std::vector<uint8_t> Fv3Hob(EFI_PHYSICAL_ADDRESS address, uint64_t length, const EFI_GUID& parent, uint16_t hobLength) {
  EFI_HOB_FIRMWARE_VOLUME3 hob{};
  hob.Header = {EFI_HOB_TYPE_FV3, hobLength, 0};
  hob.BaseAddress = address;
  hob.Length = length;
  hob.ExtractedFv = TRUE;
  hob.FvName = parent;
  // The buffer is made large enough for the whole structure, filled, and then cut or left
  // zero-extended to the declared length. With 56 the 64-byte structure loses its last 8 bytes;
  // with 72 it is followed by 8 zeros.
  std::vector<uint8_t> bytes(std::max<size_t>(hobLength, sizeof hob), 0);
  std::memcpy(bytes.data(), &hob, sizeof hob);
  bytes.resize(hobLength);
  return bytes;
}

// Adds to the harness what the trust rules need: a look-up in the driver's trusted list, and
// volumes placed at an address the test's HOBs can name. Region and volume HOBs gather in hobs_
// and take effect once InstallHobs publishes them.
class TrustTest : public DispatchTest {
 protected:
  bool IsTrusted(EFI_HANDLE volume) {
    std::vector<EFI_HANDLE> list = TrustedList();
    return std::find(list.begin(), list.end(), volume) != list.end();
  }
  // A volume whose own path names no region, at a fresh address, for the HOB-based rules.
  EFI_HANDLE ExtractedVolume(const EFI_GUID& name, EFI_PHYSICAL_ADDRESS address, EFI_HANDLE parent = nullptr) {
    emu::FirmwareVolumeSpec spec;
    spec.DevicePath = FvPath(name);
    // Address and length are set here because the driver matches HOBs on both; InstallVolume sets
    // no address and defaults to a length of 0x20000.
    spec.Address = address;
    spec.Length = kFvLength;
    spec.ParentHandle = parent;
    return volumes_->Install(spec);
  }
  emu::HobBuilder hobs_;
};

struct PathTrustCase {
  const char* name;
  std::vector<uint8_t> path;
  bool trusted;
};

class PathTrustTest : public TrustTest, public ::testing::WithParamInterface<PathTrustCase> {};

// No parent handle and no volume HOB exist here, so the path is the sole evidence. The volume
// arrives after the driver started and is judged as it is installed.
TEST_P(PathTrustTest, JudgesTheVolumesOwnPath) {
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  InstallHobs(hobs_);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EFI_HANDLE volume = InstallVolume(GetParam().path);
  EXPECT_EQ(IsTrusted(volume), GetParam().trusted);
}

// A trusted name anywhere in a well-formed path is enough, even after an untrusted node: the walk
// goes on past a region that is not trusted. A malformed path gets no trust although it begins
// with the trusted name, as in InvalidPath, where a whole trusted node is followed by one
// declaring length 1, less than its own 4-byte header.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathTrustTest,
    ::testing::Values(
        PathTrustCase{"MemoryMappedInTrustedRegion", Mapped(kTrustedBase + 0x1000), true},
        PathTrustCase{"MemoryMappedAtTrustedRegionStart", Mapped(kTrustedBase), true},
        PathTrustCase{"MemoryMappedJustBelowTrustedRegion", Mapped(kTrustedBase - 1), false},
        PathTrustCase{"MemoryMappedAtTrustedRegionEnd", Mapped(kTrustedBase + kTrustedSize), true},
        PathTrustCase{"MemoryMappedInUntrustedRegion", Mapped(kUntrustedBase + 0x1000), false},
        PathTrustCase{"MemoryMappedOutsideEveryRegion", Mapped(0x80000000), false},
        PathTrustCase{"VolumeNodeNamingTrustedRegion", FvPath(kTrustedFvName), true},
        PathTrustCase{"TrustedVolumeNodeFollowedByMore",
                      emu::DevicePathBuilder().Fv(kTrustedFvName).Fv(kOtherName).Build(), true},
        PathTrustCase{"UntrustedNodeBeforeTrustedOne",
                      emu::DevicePathBuilder().Fv(kUntrustedFvName).Fv(kTrustedFvName).Build(), true},
        PathTrustCase{"VolumeNodeNamingUntrustedRegion", FvPath(kUntrustedFvName), false},
        PathTrustCase{"ShortVolumeNode",
                      emu::DevicePathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {1, 2, 3}).Build(), false},
        PathTrustCase{"InvalidPath", emu::DevicePathBuilder(FvPath(kTrustedFvName)).Raw({4, 7, 1, 0}).BuildWithoutEnd(),
                      false},
        PathTrustCase{"NodeShorterThanHeader",
                      emu::DevicePathBuilder().Raw({MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 3, 0}).Build(), false},
        PathTrustCase{"NodeRunningPastThePath", NodeRunningPast(FvPath(kTrustedFvName)), false},
        PathTrustCase{"NoEndNode", WithoutEnd(FvPath(kTrustedFvName)), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrustTest, UntrustedRegionAtTheEndMeansParentsAreNotAsked) {
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  InstallHobs(hobs_);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EFI_HANDLE parent = InstallVolume(FvPath(kTrustedFvName));
  // The child's mapped address lies in the untrusted region, which settles the question at its
  // last node; the trusted parent handle would otherwise have made it trusted.
  EFI_HANDLE child = InstallVolume(Mapped(kUntrustedBase + 0x1000), parent);
  EXPECT_TRUE(IsTrusted(parent));
  EXPECT_FALSE(IsTrusted(child));
}

TEST_F(TrustTest, ParentHandleAloneDecides) {
  EFI_PHYSICAL_ADDRESS address = volumes_->PlaceHeader(kFvLength);
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  // A HOB that would trust the volume through the trusted parent is not looked at.
  hobs_.AddFv3(address, kFvLength, 0, true, kTrustedFvName, kFileName);
  InstallHobs(hobs_);
  EFI_HANDLE trusted = InstallVolume(FvPath(kTrustedFvName));
  EFI_HANDLE untrusted = InstallVolume(FvPath(kUntrustedFvName));
  // This address has no HOB and the path names no region, leaving the parent handle as the one
  // reason for trust.
  EFI_HANDLE viaTrusted = ExtractedVolume(kOtherName, volumes_->PlaceHeader(kFvLength), trusted);
  EFI_HANDLE viaUntrusted = ExtractedVolume(kExtractedFvName, address, untrusted);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);  // volumes from before the start are judged at once
  EXPECT_TRUE(IsTrusted(viaTrusted));
  EXPECT_FALSE(IsTrusted(viaUntrusted));
}

// One FV2 or FV3 HOB describing the extracted volume and naming the volume it came from.
struct ExtractionHob {
  bool fv3;
  bool extracted;  // FV3 only
  EFI_GUID parent;
};

struct ExtractionCase {
  const char* name;
  std::vector<ExtractionHob> hobs;  // in HOB-list order
  bool trusted;
};

class ExtractionTest : public TrustTest, public ::testing::WithParamInterface<ExtractionCase> {};

// The address is reserved first because the HOBs must contain it before the list is published.
// Both possible parents are installed before the extracted volume, since a HOB's parent is looked
// up by name among existing volumes; kOtherName is left without one and stands for an unknown
// parent.
TEST_P(ExtractionTest, TrustsAVolumeExtractedFromATrustedOne) {
  const ExtractionCase& c = GetParam();
  EFI_PHYSICAL_ADDRESS address = volumes_->PlaceHeader(kFvLength);
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  // A HOB for another address, and one with the wrong length, never count.
  hobs_.AddFv3(address + 0x1000, kFvLength, 0, true, kTrustedFvName, kFileName);
  hobs_.AddFv2(address, kFvLength + 1, kTrustedFvName, kFileName);
  for (const ExtractionHob& hob : c.hobs) {
    if (hob.fv3) {
      hobs_.AddFv3(address, kFvLength, 0, hob.extracted, hob.parent, kFileName);
    } else {
      hobs_.AddFv2(address, kFvLength, hob.parent, kFileName);
    }
  }
  InstallHobs(hobs_);
  InstallVolume(FvPath(kTrustedFvName));
  InstallVolume(FvPath(kUntrustedFvName));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(IsTrusted(ExtractedVolume(kExtractedFvName, address)), c.trusted);
}

constexpr ExtractionHob Fv3(const EFI_GUID& parent, bool extracted = true) { return {true, extracted, parent}; }
constexpr ExtractionHob Fv2(const EFI_GUID& parent) { return {false, false, parent}; }

// The order of judgement shows in the pairs. FV2 naming the trusted volume followed by FV3 naming
// the untrusted one gives false, because FV3 HOBs are asked first wherever they stand in the list.
// FV3 not extracted followed by a trusted FV2 gives true: a clear flag makes the FV3 HOB not
// count, it does not refuse the volume.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractionTest,
    ::testing::Values(ExtractionCase{"Fv3Extracted", {Fv3(kTrustedFvName)}, true},
                      ExtractionCase{"Fv3NotExtracted", {Fv3(kTrustedFvName, false)}, false},
                      ExtractionCase{"Fv3NotExtractedButFv2", {Fv3(kTrustedFvName, false), Fv2(kTrustedFvName)}, true},
                      ExtractionCase{"Fv2Only", {Fv2(kTrustedFvName)}, true},
                      ExtractionCase{"NoHob", {}, false},
                      // A HOB whose parent has no volume handle is passed over for the next one.
                      ExtractionCase{"Fv3NamingNoVolumeThenTrustedOne", {Fv3(kOtherName), Fv3(kTrustedFvName)}, true},
                      ExtractionCase{"Fv3NamingNoVolumeThenFv2", {Fv3(kOtherName), Fv2(kTrustedFvName)}, true},
                      // The first HOB that names a known volume decides, FV3 before FV2.
                      ExtractionCase{"Fv3NamingUntrustedDecidesBeforeFv2",
                                     {Fv2(kTrustedFvName), Fv3(kUntrustedFvName)}, false},
                      ExtractionCase{"FirstFv3NamingAKnownVolumeDecides",
                                     {Fv3(kUntrustedFvName), Fv3(kTrustedFvName)}, false},
                      ExtractionCase{"Fv2NamingNoVolume", {Fv2(kOtherName)}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// HOBs that each differ from one that would trust the extracted volume in a single field. The
// extracted volume's own path names no region, so only the HOBs can trust it.
std::vector<uint8_t> Fv3Bytes(uint16_t type, EFI_PHYSICAL_ADDRESS address, uint64_t length, bool extracted,
                              const EFI_GUID& parent, uint16_t hobLength = sizeof(EFI_HOB_FIRMWARE_VOLUME3)) {
  // Fv3Hob writes the usual type and a set flag; both are overwritten afterwards, which lets a
  // case change one of them and keep the rest.
  std::vector<uint8_t> bytes = Fv3Hob(address, length, parent, hobLength);
  std::memcpy(bytes.data(), &type, sizeof type);
  bytes[__builtin_offsetof(EFI_HOB_FIRMWARE_VOLUME3, ExtractedFv)] = extracted ? TRUE : FALSE;
  return bytes;
}
std::vector<uint8_t> Fv2Bytes(uint16_t type, EFI_PHYSICAL_ADDRESS address, uint64_t length, const EFI_GUID& parent,
                              uint16_t hobLength = sizeof(EFI_HOB_FIRMWARE_VOLUME2)) {
  EFI_HOB_FIRMWARE_VOLUME2 hob{};
  hob.Header = {type, hobLength, 0};
  hob.BaseAddress = address;
  hob.Length = length;
  hob.FvName = parent;
  // Same order as in Fv3Hob: full-size buffer, copy, cut. The short case uses 48, still a multiple
  // of 8, so the list itself goes on and it is the HOB's size that rules it out.
  std::vector<uint8_t> bytes(std::max<size_t>(hobLength, sizeof hob), 0);
  std::memcpy(bytes.data(), &hob, sizeof hob);
  bytes.resize(hobLength);
  return bytes;
}
// A region HOB that trusts the extracted volume by name, under the given type and name.
std::vector<uint8_t> RegionBytes(uint16_t type, const EFI_GUID& name) {
  std::vector<uint8_t> bytes =
      emu::BuildFirmwareRegionHob({{kExtractedFvName, 0xFE000000, 0x10000, REGION_ATTRIBUTE_TRUSTED}});
  // The type is the first field of a HOB, so it goes at offset 0; the name is replaced by its
  // offset. The region data stays intact, so a case that is refused is refused for its type or
  // name.
  std::memcpy(bytes.data(), &type, sizeof type);
  std::memcpy(bytes.data() + __builtin_offsetof(FIRMWARE_REGION_HOB, Name), &name, sizeof name);
  return bytes;
}

struct DecoyCase {
  const char* name;
  // A function, not bytes, because the address is known only once the fixture has placed the
  // volume's header.
  std::function<std::vector<uint8_t>(EFI_PHYSICAL_ADDRESS)> hob;
  bool beforeRegionHob;  // placed ahead of the platform's own region HOB
  bool trusted;
};

class DecoyHobTest : public TrustTest, public ::testing::WithParamInterface<DecoyCase> {};

TEST_P(DecoyHobTest, OnlyAHobRightInEveryFieldCounts) {
  const DecoyCase& c = GetParam();
  EFI_PHYSICAL_ADDRESS address = volumes_->PlaceHeader(kFvLength);
  // A region HOB placed ahead takes the place of the platform's own table when it is accepted;
  // when it is skipped, the platform's table applies and has no entry for the extracted volume.
  if (c.beforeRegionHob) hobs_.AddRaw(c.hob(address));
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  if (!c.beforeRegionHob) hobs_.AddRaw(c.hob(address));
  InstallHobs(hobs_);
  InstallVolume(FvPath(kTrustedFvName));
  InstallVolume(FvPath(kUntrustedFvName));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(IsTrusted(ExtractedVolume(kExtractedFvName, address)), c.trusted);
}

constexpr uint16_t kFv3 = EFI_HOB_TYPE_FV3, kFv2 = EFI_HOB_TYPE_FV2, kFv = EFI_HOB_TYPE_FV;
constexpr uint16_t kGuidHob = EFI_HOB_TYPE_GUID_EXTENSION;

// Fv3, Fv2 and RegionHob are the controls that do give trust; the decoys around each change one
// thing and must not. Without a passing control, a refusal could come from a mistake in the bytes
// and prove nothing about the field.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecoyHobTest,
    ::testing::Values(
        DecoyCase{"Fv3", [](auto a) { return Fv3Bytes(kFv3, a, kFvLength, true, kTrustedFvName); }, false, true},
        DecoyCase{"Fv3AtAnotherAddress",
                  [](auto a) { return Fv3Bytes(kFv3, a + 0x1000, kFvLength, true, kTrustedFvName); }, false, false},
        DecoyCase{"Fv3OfAnotherLength",
                  [](auto a) { return Fv3Bytes(kFv3, a, kFvLength * 2, true, kTrustedFvName); }, false, false},
        DecoyCase{"Fv3NotExtracted", [](auto a) { return Fv3Bytes(kFv3, a, kFvLength, false, kTrustedFvName); },
                  false, false},
        DecoyCase{"Fv3NamingAnUntrustedVolume",
                  [](auto a) { return Fv3Bytes(kFv3, a, kFvLength, true, kUntrustedFvName); }, false, false},
        DecoyCase{"Fv3NamingNoVolume", [](auto a) { return Fv3Bytes(kFv3, a, kFvLength, true, kOtherName); }, false,
                  false},
        DecoyCase{"Fv3LayoutUnderTheFvType", [](auto a) { return Fv3Bytes(kFv, a, kFvLength, true, kTrustedFvName); },
                  false, false},
        DecoyCase{"Fv3ShorterThanItsLayout",
                  [](auto a) { return Fv3Bytes(kFv3, a, kFvLength, true, kTrustedFvName, 56); }, false, false},
        DecoyCase{"Fv2", [](auto a) { return Fv2Bytes(kFv2, a, kFvLength, kTrustedFvName); }, false, true},
        DecoyCase{"Fv2AtAnotherAddress", [](auto a) { return Fv2Bytes(kFv2, a + 0x1000, kFvLength, kTrustedFvName); },
                  false, false},
        DecoyCase{"Fv2OfAnotherLength", [](auto a) { return Fv2Bytes(kFv2, a, kFvLength - 1, kTrustedFvName); },
                  false, false},
        DecoyCase{"Fv2NamingAnUntrustedVolume", [](auto a) { return Fv2Bytes(kFv2, a, kFvLength, kUntrustedFvName); },
                  false, false},
        DecoyCase{"Fv2NamingNoVolume", [](auto a) { return Fv2Bytes(kFv2, a, kFvLength, kOtherName); }, false, false},
        DecoyCase{"Fv2LayoutUnderTheFvType", [](auto a) { return Fv2Bytes(kFv, a, kFvLength, kTrustedFvName); },
                  false, false},
        DecoyCase{"Fv2ShorterThanItsLayout", [](auto a) { return Fv2Bytes(kFv2, a, kFvLength, kTrustedFvName, 48); },
                  false, false},
        DecoyCase{"RegionHob", [](auto) { return RegionBytes(kGuidHob, kFirmwareRegionGuid); }, true, true},
        DecoyCase{"RegionHobUnderAnotherName", [](auto) { return RegionBytes(kGuidHob, kOtherName); }, true, false},
        DecoyCase{"RegionHobUnderAnotherType",
                  [](auto) { return RegionBytes(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, kFirmwareRegionGuid); }, true,
                  false},
        // Only the first region HOB is read.
        DecoyCase{"SecondRegionHob", [](auto) { return RegionBytes(kGuidHob, kFirmwareRegionGuid); }, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The volume a HOB names is found by the last node of its own path; a volume whose path only
// starts with that name is another one.
TEST_F(TrustTest, ParentIsFoundByTheLastNodeOfATwoNodePath) {
  constexpr EFI_GUID kParentName = EFI_GUID_VALUE(0x77777777, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7);
  EFI_PHYSICAL_ADDRESS address = volumes_->PlaceHeader(kFvLength);
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  hobs_.AddFv3(address, kFvLength, 0, true, kParentName, kFileName);
  InstallHobs(hobs_);
  // Starts with the sought name but ends in another, and is installed first, so a search comparing
  // first nodes would return it.
  EFI_HANDLE decoy = InstallVolume(emu::DevicePathBuilder().Fv(kParentName).Fv(kUntrustedFvName).Build());
  // Trusted through its first node and found through its last, so the HOB's parent is both known
  // and vouched for.
  EFI_HANDLE parent = InstallVolume(emu::DevicePathBuilder().Fv(kTrustedFvName).Fv(kParentName).Build());
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_FALSE(IsTrusted(decoy));
  EXPECT_TRUE(IsTrusted(parent));
  EXPECT_EQ(ImageSecurityDxe::FindFvHandleByName(&kParentName), parent);
  EXPECT_TRUE(IsTrusted(ExtractedVolume(kExtractedFvName, address)));
}

// The volume's own path leaves the question open unless its last node has a region: then the
// extraction HOB (naming the trusted volume) decides.
struct FallThroughCase {
  const char* name;
  std::vector<uint8_t> path;
  bool trusted;
};

class FallThroughTest : public TrustTest, public ::testing::WithParamInterface<FallThroughCase> {};

// Every case has the same HOB pointing at the trusted parent, so true means the judgement got as
// far as the HOB and false that the path had already settled it.
TEST_P(FallThroughTest, OnlyARegionAtTheLastNodeStopsTheJudgementAtThePath) {
  EFI_PHYSICAL_ADDRESS address = volumes_->PlaceHeader(kFvLength);
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  hobs_.AddFv3(address, kFvLength, 0, true, kTrustedFvName, kFileName);
  InstallHobs(hobs_);
  InstallVolume(FvPath(kTrustedFvName));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  emu::FirmwareVolumeSpec spec;
  spec.DevicePath = GetParam().path;
  spec.Address = address;
  spec.Length = kFvLength;
  EXPECT_EQ(IsTrusted(volumes_->Install(spec)), GetParam().trusted);
}

// The order of nodes makes the difference: untrusted then extracted name leaves the last node
// without a region, so the HOB gives trust; extracted then untrusted name ends in a region and is
// refused. An address outside both regions, or a path of nothing but an end node, also leaves the
// matter open.
INSTANTIATE_TEST_SUITE_P(
    Cases, FallThroughTest,
    ::testing::Values(
        FallThroughCase{"NoRegionAnywhere", FvPath(kExtractedFvName), true},
        FallThroughCase{"UntrustedRegionBeforeALastNodeWithout",
                        emu::DevicePathBuilder().Fv(kUntrustedFvName).Fv(kExtractedFvName).Build(), true},
        FallThroughCase{"UntrustedRegionAtTheLastNode",
                        emu::DevicePathBuilder().Fv(kExtractedFvName).Fv(kUntrustedFvName).Build(), false},
        FallThroughCase{"MemoryMappedInUntrustedRegion", Mapped(kUntrustedBase + 0x1000), false},
        FallThroughCase{"MemoryMappedOutsideEveryRegion", Mapped(0x80000000), true},
        FallThroughCase{"EmptyPath", emu::DevicePathBuilder().Build(), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrustTest, TrustedListGrowsByTenKeepingEveryVolumeInOrder) {
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  InstallHobs(hobs_);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  std::vector<EFI_HANDLE> installed;
  const EFI_HANDLE* list = nullptr;
  // Twenty-one volumes cross two growth steps: the 11th and the 21st need a new array.
  for (int i = 0; i < 21; i++) {
    installed.push_back(InstallVolume(FvPath(kTrustedFvName)));
    UINTN count = 0, capacity = 0;
    const EFI_HANDLE* current = ImageSecurityDxe::TrustedFvHandles(&count, &capacity);
    // Rounds up to the next ten: 10 volumes give 19 / 10 * 10 = 10, and 11 give 20 / 10 * 10 = 20.
    EXPECT_EQ(capacity, (count + 9) / 10 * 10) << "after " << count << " volumes";
    // A changed pointer means the list moved, and the old array must then be gone from the
    // emulator's records. The first pass has no old list to look up.
    if (current != list && list != nullptr) {
      EXPECT_FALSE(emu_->FindAllocation(list).has_value()) << "the list of " << count - 1 << " was not freed";
    }
    list = current;
  }
  // All paths are identical, so this also shows that volumes are recorded by handle, without
  // merging equal paths.
  EXPECT_EQ(TrustedList(), installed);
}

TEST_F(TrustTest, VolumeThatCannotBeRecordedStillVouchesForItsChildren) {
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  InstallHobs(hobs_);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // Ten volumes fill the first array, so the next one needs growth, which is the step made to
  // fail.
  for (int i = 0; i < 10; i++) InstallVolume(FvPath(kTrustedFvName));
  // The header page of the new volume is not pool; the list's growth is the next pool allocation.
  emu_->FailNthAllocation(1, emu::AllocationKind::Pool);
  EFI_HANDLE parent = InstallVolume(FvPath(kTrustedFvName));
  ASSERT_TRUE(emu_->AllocationFaultHit());
  EXPECT_FALSE(IsTrusted(parent));
  EXPECT_EQ(Origin(WithFvFile(FvPath(kTrustedFvName))), IMAGE_ORIGIN_FIRMWARE_VOLUME);  // an earlier volume
  // The parent is missing from the list, so the child's trust must come from judging the parent's
  // path afresh, not from a look-up among recorded volumes.
  EFI_HANDLE child = ExtractedVolume(kExtractedFvName, volumes_->PlaceHeader(kFvLength), parent);
  EXPECT_TRUE(IsTrusted(child));
  // Ten from the start plus the child; the growth that failed for the parent succeeds this time,
  // and the parent is not added later.
  EXPECT_EQ(TrustedList().size(), 11u);
}

TEST_F(TrustTest, MalformedVolumePathsArePassedOverInTheSearchByName) {
  EFI_PHYSICAL_ADDRESS address = volumes_->PlaceHeader(kFvLength);
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  hobs_.AddFv3(address, kFvLength, 0, true, kTrustedFvName, kFileName);
  InstallHobs(hobs_);
  // Read past their ends, these would name the trusted volume; found, they would not vouch.
  InstallVolume(WithoutEnd(FvPath(kTrustedFvName)));
  InstallVolume(NodeRunningPast(FvPath(kTrustedFvName)));
  InstallVolume(emu::DevicePathBuilder().Build());
  EFI_HANDLE trusted = InstallVolume(FvPath(kTrustedFvName));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // Stops here unless the well-formed volume alone is trusted, since otherwise the last check
  // could pass through a malformed parent.
  ASSERT_EQ(TrustedList(), std::vector<EFI_HANDLE>{trusted});
  EXPECT_TRUE(IsTrusted(ExtractedVolume(kExtractedFvName, address)));
}

TEST_F(TrustTest, ExtractionFromAnUntrustedVolumeIsNotTrusted) {
  EFI_PHYSICAL_ADDRESS address = volumes_->PlaceHeader(kFvLength);
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  hobs_.AddFv3(address, kFvLength, 0, true, kUntrustedFvName, kFileName);
  InstallHobs(hobs_);
  InstallVolume(FvPath(kUntrustedFvName));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_FALSE(IsTrusted(ExtractedVolume(kExtractedFvName, address)));
}

TEST_F(TrustTest, ParentHandleCycleEndsUntrusted) {
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  InstallHobs(hobs_);
  EFI_HANDLE a = ExtractedVolume(kExtractedFvName, volumes_->PlaceHeader(kFvLength));
  EFI_HANDLE b = ExtractedVolume(kOtherName, volumes_->PlaceHeader(kFvLength), a);
  // Closes the loop from a to b and back, which needs both handles to exist; self is a loop of
  // length one. None of the paths names a region, so the judgement follows the parents and has to
  // stop by itself for StartDriver to return.
  volumes_->SetParentHandle(a, b);
  EFI_HANDLE self = ExtractedVolume(kOtherName, volumes_->PlaceHeader(kFvLength));
  volumes_->SetParentHandle(self, self);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_FALSE(IsTrusted(a));
  EXPECT_FALSE(IsTrusted(b));
  EXPECT_FALSE(IsTrusted(self));
}

TEST_F(TrustTest, HobsNamingEachOtherEndUntrusted) {
  EFI_PHYSICAL_ADDRESS x = volumes_->PlaceHeader(kFvLength);
  EFI_PHYSICAL_ADDRESS y = volumes_->PlaceHeader(kFvLength);
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  // The HOB for x names vy's volume and the HOB for y names vx's, so each is vouched for only by
  // the other. The search must end, and end without trust.
  hobs_.AddFv3(x, kFvLength, 0, true, kOtherName, kFileName);
  hobs_.AddFv3(y, kFvLength, 0, true, kExtractedFvName, kFileName);
  InstallHobs(hobs_);
  EFI_HANDLE vx = ExtractedVolume(kExtractedFvName, x);
  EFI_HANDLE vy = ExtractedVolume(kOtherName, y);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_FALSE(IsTrusted(vx));
  EXPECT_FALSE(IsTrusted(vy));
}

TEST_F(TrustTest, VolumeAfterReadyToBootIsNeverTrusted) {
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  InstallHobs(hobs_);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EFI_HANDLE before = InstallVolume(FvPath(kTrustedFvName));
  emu_->SignalReadyToBoot();
  // This path would be trusted before ready to boot, as its first node names the trusted region.
  // It differs from the earlier volume's path, so the origin query below cannot be answered by
  // that recorded volume.
  EFI_HANDLE after = InstallVolume(emu::DevicePathBuilder().Fv(kTrustedFvName).Fv(kOtherName).Build());
  EXPECT_TRUE(IsTrusted(before));
  EXPECT_FALSE(IsTrusted(after));
  EXPECT_EQ(Origin(WithFvFile(emu::DevicePathBuilder().Fv(kTrustedFvName).Fv(kOtherName).Build())),
            IMAGE_ORIGIN_UNCLASSIFIED);
}

TEST_F(TrustTest, NoRegionSourceTrustsNothing) {
  // Neither a HOB list nor a region configuration table was installed. Start-up still succeeds,
  // and with no regions known even the trusted name and address give nothing.
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_FALSE(IsTrusted(InstallVolume(FvPath(kTrustedFvName))));
  EXPECT_FALSE(IsTrusted(InstallVolume(Mapped(kTrustedBase))));
}

// HOB lengths are multiples of 8, so every HOB starts 8-byte aligned: a HOB whose length breaks
// that ends the list there, and what lies behind it is not read.
struct HobLengthCase {
  const char* name;
  uint16_t before;  // length of an unused HOB ahead of the FV3 HOB; 0: none
  uint16_t fv3;     // the FV3 HOB's own length
  bool trusted;
};

class HobLengthTest : public TrustTest, public ::testing::WithParamInterface<HobLengthCase> {};

TEST_P(HobLengthTest, HobWhoseLengthIsNotAMultipleOfEightEndsTheList) {
  const HobLengthCase& c = GetParam();
  EFI_PHYSICAL_ADDRESS address = volumes_->PlaceHeader(kFvLength);
  // The region HOB goes first, so the table and the parent's trust stand even when the list ends
  // early; what changes is whether the FV3 HOB is reached.
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  if (c.before != 0) hobs_.AddRaw(RawHob(EFI_HOB_TYPE_UNUSED, c.before));
  hobs_.AddRaw(Fv3Hob(address, kFvLength, kTrustedFvName, c.fv3));
  InstallHobs(hobs_);
  InstallVolume(FvPath(kTrustedFvName));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(IsTrusted(ExtractedVolume(kExtractedFvName, address)), c.trusted);
}

// 12 and 10 leave remainders of 4 and 2, so the FV3 HOB behind is not read; 68 leaves 4 and spoils
// the FV3 HOB itself. 72 is nine eights and longer than the 64-byte layout, which is accepted.
INSTANTIATE_TEST_SUITE_P(Cases, HobLengthTest,
                         ::testing::Values(HobLengthCase{"WholeEights", 16, 64, true},
                                           HobLengthCase{"LongerFv3InWholeEights", 0, 72, true},
                                           HobLengthCase{"HobBeforeOfTwelveBytes", 12, 64, false},
                                           HobLengthCase{"HobBeforeOfTenBytes", 10, 64, false},
                                           HobLengthCase{"Fv3OfSixtyEightBytes", 0, 68, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A list or a volume header that lies at an odd address (the earlier phase should not do that, but
// the bytes are not ours) is still read correctly and without a misaligned access.
TEST_F(TrustTest, ReadsHobsAndVolumeHeaderAtAnyAlignment) {
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(emu_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  // The header starts one byte into the first page; the list gets the second page, 4 bytes in, off
  // the 8-byte boundary its fields would want.
  EFI_PHYSICAL_ADDRESS header = pages + 1;
  std::vector<uint8_t> fvHeader(sizeof(EFI_FIRMWARE_VOLUME_HEADER), 0);
  // A valid header is borrowed from one the emulator placed and copied bytewise, since an
  // EFI_FIRMWARE_VOLUME_HEADER must not be accessed as a structure at an odd address.
  std::memcpy(fvHeader.data(), reinterpret_cast<const void*>(volumes_->PlaceHeader(kFvLength)), fvHeader.size());
  std::memcpy(reinterpret_cast<void*>(header), fvHeader.data(), fvHeader.size());
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  hobs_.AddFv2(header + 0x1000, kFvLength, kTrustedFvName, kFileName);
  hobs_.AddFv3(header, kFvLength, 0, true, kTrustedFvName, kFileName);
  EFI_PHYSICAL_ADDRESS list = pages + 0x1000 + 4;
  // Built for the address it will be copied to, and installed by hand because InstallHobs takes no
  // address.
  std::vector<uint8_t> bytes = hobs_.Build(list);
  ASSERT_LE(bytes.size(), 0x1000u - 4);
  std::memcpy(reinterpret_cast<void*>(list), bytes.data(), bytes.size());
  static constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
  ASSERT_EQ(emu_->InstallConfigurationTable(&kHobListGuid, reinterpret_cast<VOID*>(list)), EFI_SUCCESS);
  InstallVolume(FvPath(kTrustedFvName));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  UINT32 size = 0;
  UINTN count = 0;
  ImageSecurityDxe::FirstRegionDescriptor(&size, &count);
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(IsTrusted(ExtractedVolume(kExtractedFvName, header)));
}

// ---- Region table set-up ----

class RegionTableTest : public TrustTest {
 protected:
  size_t RecordCount() {
    UINT32 size = 0;
    UINTN count = 0;
    ImageSecurityDxe::FirstRegionDescriptor(&size, &count);
    return count;
  }
  // Walks from the first record; an index past the last one gives null, so callers check
  // RecordCount first.
  const FIRMWARE_REGION_DESCRIPTOR* Region(size_t index) {
    UINT32 size = 0;
    UINTN count = 0;
    const VOID* d = ImageSecurityDxe::FirstRegionDescriptor(&size, &count);
    for (size_t i = 0; i < index && d != nullptr; i++) d = ImageSecurityDxe::NextRegionDescriptor(d);
    return static_cast<const FIRMWARE_REGION_DESCRIPTOR*>(d);
  }
};

TEST_F(RegionTableTest, HobIsCopiedRecordByRecordAndPublished) {
  emu::FirmwareRegionHobLayout layout;
  // The stride of 64 is wider than the 48-byte descriptor, so stepping by descriptor size would
  // land inside a record. The 40 extra bytes are less than one stride and must not count as a
  // third record.
  layout.DescriptorSize = 48;
  layout.RecordStride = 64;
  layout.ExtraBytes = 40;  // a partial record after the last whole one
  std::vector<uint8_t> hob = emu::BuildFirmwareRegionHob(DefaultRegions(), layout);
  hobs_.AddRaw(hob);
  InstallHobs(hobs_);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  ASSERT_EQ(RecordCount(), 2u);
  EXPECT_TRUE(emu::GuidEqual(Region(0)->RegionName, kTrustedFvName));
  EXPECT_EQ(Region(1)->BaseAddress, kUntrustedBase);
  EXPECT_EQ(Region(1)->RegionSize, kUntrustedSize);
  EXPECT_EQ(ImageSecurityDxe::NextRegionDescriptor(Region(1)), nullptr);
  EXPECT_EQ(ImageSecurityDxe::NextRegionDescriptor(nullptr), nullptr);
  // A pointer from the HOB is not one into the driver's own copy, so it yields null like the end
  // of the table does.
  EXPECT_EQ(ImageSecurityDxe::NextRegionDescriptor(hob.data()), nullptr);
  auto* published = static_cast<const uint8_t*>(emu_->FindConfigurationTable(kFirmwareRegionGuid));
  ASSERT_NE(published, nullptr);
  // The published copy matches the HOB byte for byte, partial record included. Runtime services
  // data stays available after ExitBootServices, unlike boot services memory.
  EXPECT_EQ(std::vector<uint8_t>(published, published + hob.size()), hob);
  EXPECT_EQ(emu_->FindAllocation(published)->Type, EfiRuntimeServicesData);
}

TEST_F(RegionTableTest, ConfigurationTableComesFirstAndIsNotPublishedAgain) {
  std::vector<uint8_t> table = emu::BuildFirmwareRegionHob({{kOtherName, 0x1000, 0x1000, REGION_ATTRIBUTE_TRUSTED}});
  VOID* copy = nullptr;
  ASSERT_EQ(emu_->AllocatePool(EfiRuntimeServicesData, table.size(), &copy), EFI_SUCCESS);
  std::memcpy(copy, table.data(), table.size());
  ASSERT_EQ(emu_->InstallConfigurationTable(&kFirmwareRegionGuid, copy), EFI_SUCCESS);
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  InstallHobs(hobs_);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  ASSERT_EQ(RecordCount(), 1u);
  // The table lists kOtherName alone, so the record shows which source was read; the pointer check
  // then shows the existing table was left in place.
  EXPECT_TRUE(emu::GuidEqual(Region(0)->RegionName, kOtherName));
  EXPECT_EQ(emu_->FindConfigurationTable(kFirmwareRegionGuid), copy);
}

TEST_F(RegionTableTest, CopyIsFreedWhenItCannotBePublished) {
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions()));
  InstallHobs(hobs_);
  // Makes the driver's attempt to publish fail after it has made its copy, which it then has to
  // give back.
  emu_->FailNthConfigurationTableInstall(1);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(RecordCount(), 2u);  // the driver's own table does not depend on publishing
  EXPECT_EQ(emu_->FindConfigurationTable(kFirmwareRegionGuid), nullptr);
  // The published copy is allocated as runtime services data, so an allocation of that type still
  // owned by the driver would be the lost copy.
  for (const emu::AllocationRecord& a : emu_->AllocationsOf(image_)) {
    EXPECT_NE(a.Type, EfiRuntimeServicesData) << a.Size << " bytes left over";
  }
}

struct BadHobCase {
  const char* name;
  emu::FirmwareRegionHobLayout layout;
};

class BadRegionHobTest : public RegionTableTest, public ::testing::WithParamInterface<BadHobCase> {};

emu::FirmwareRegionHobLayout Layout(uint32_t descriptorSize, uint32_t stride, std::optional<uint16_t> length = {},
                                    bool sizeToLength = true) {
  emu::FirmwareRegionHobLayout layout;
  layout.DescriptorSize = descriptorSize;
  layout.RecordStride = stride;
  layout.HobLength = length;
  layout.SizeToHobLength = sizeToLength;
  return layout;
}

TEST_P(BadRegionHobTest, LeavesTheTableAbsent) {
  hobs_.AddRaw(emu::BuildFirmwareRegionHob(DefaultRegions(), GetParam().layout));
  InstallHobs(hobs_);
  // A bad region HOB does not fail start-up; it leaves no records, nothing published, and so no
  // trust for the trusted name.
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(RecordCount(), 0u);
  EXPECT_EQ(emu_->FindConfigurationTable(kFirmwareRegionGuid), nullptr);
  EXPECT_FALSE(IsTrusted(InstallVolume(FvPath(kTrustedFvName))));
}

// A stride of zero would keep a walk on the same record. Layout(40, 40) leaves no room beside the
// descriptor within a record. The lengths given outright, 136, 32 and 0x8000, are multiples of 8,
// so these HOBs are not ruled out by the alignment rule alone.
INSTANTIATE_TEST_SUITE_P(Cases, BadRegionHobTest,
                         ::testing::Values(BadHobCase{"StrideZero", Layout(40, 0, 136)},
                                           BadHobCase{"StrideBelowDescriptorPlusPrefix", Layout(40, 40)},
                                           BadHobCase{"DescriptorTooSmall", Layout(32, 48)},
                                           BadHobCase{"LengthBelowHeader", Layout(40, 48, 32)},
                                           BadHobCase{"LengthPastTheList", Layout(40, 48, 0x8000, false)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isdtest

/*
 * Builds device paths as raw bytes, copies them into exact-size heap blocks and runs the kit's
 * helpers over them. Good paths are measured, copied, walked and joined, with results compared
 * byte for byte. Malformed ones must be refused, first under a bound given by the caller, then by
 * helpers that take none and rely on node lengths and MAX_DEVICE_PATH_SIZE. The fake firmware
 * under the fixture can make an allocation fail, and results that succeed go back through
 * FreePool.
 */
#include <cstring>
#include <memory>

#include "FakeFirmware.h"
#include "kit/DevicePath.h"
#include "kit/DevicePathText.h"
#include "kit/Pool.h"

namespace {

// Exact-size heap copy: ASan reports any read past the path's bytes.
struct HeapPath {
  explicit HeapPath(const std::vector<uint8_t> &Bytes) : size(Bytes.size()), bytes(new uint8_t[Bytes.size()]) {
    std::memcpy(bytes.get(), Bytes.data(), Bytes.size());
  }
  const EFI_DEVICE_PATH_PROTOCOL *Path() const { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.get()); }
  size_t size;
  std::unique_ptr<uint8_t[]> bytes;
};

std::vector<uint8_t> BytesOf(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Size) {
  auto *p = reinterpret_cast<const uint8_t *>(Path);
  return std::vector<uint8_t>(p, p + Size);
}

// Type, subtype, then a two-byte length, low byte first, that counts the four header bytes too:
// 0x0C is 4 + 8. The payload is two 32-bit values, 0x0A0341D0 and 0.
const std::vector<uint8_t> kPciRoot = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00};
// Function is stored before device: 02 then 1F is device 0x1F, function 2.
const std::vector<uint8_t> kPci1F2 = {0x01, 0x01, 0x06, 0x00, 0x02, 0x1F};
const std::vector<uint8_t> kEnd = {0x7F, 0xFF, 0x04, 0x00};

class DevicePathTest : public FakeFirmware {};

TEST_F(DevicePathTest, MeasuresAndCopiesValidPath) {
  HeapPath path(PathBuilder().Raw(kPciRoot).Raw(kPci1F2).End());
  EXPECT_TRUE(IsDevicePathValid(path.Path(), path.size));
  EXPECT_EQ(GetDevicePathSize(path.Path()), path.size);

  EFI_DEVICE_PATH_PROTOCOL *copy = DuplicateDevicePath(path.Path());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(BytesOf(copy, path.size), BytesOf(path.Path(), path.size));
  EXPECT_EQ(pools_[copy].Type, EfiBootServicesData);
  FreePool(copy);

  const EFI_DEVICE_PATH_PROTOCOL *second = NextDevicePathNode(path.Path());
  EXPECT_EQ(DevicePathType(second), HARDWARE_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(second), HW_PCI_DP);
  EXPECT_EQ(DevicePathNodeLength(second), 6u);
  EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(second)));
}

TEST_F(DevicePathTest, AppendKeepsOneEndNode) {
  HeapPath first(PathBuilder().Raw(kPciRoot).End());
  HeapPath second(PathBuilder().Raw(kPci1F2).End());
  EFI_DEVICE_PATH_PROTOCOL *joined = AppendDevicePath(first.Path(), second.Path());
  ASSERT_NE(joined, nullptr);
  // 12 + 6 + 4 = 22 bytes: the end node of first is gone and the one from second remains. A
  // leftover would make GetDevicePathSize stop at 16.
  std::vector<uint8_t> expected = PathBuilder().Raw(kPciRoot).Raw(kPci1F2).End();
  ASSERT_EQ(GetDevicePathSize(joined), expected.size());
  EXPECT_EQ(BytesOf(joined, expected.size()), expected);
  FreePool(joined);

  // The node is passed as six bare bytes with no end node after it, so only its own length can
  // bound the copy.
  EFI_DEVICE_PATH_PROTOCOL *withNode =
      AppendDevicePathNode(first.Path(), reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(kPci1F2.data()));
  ASSERT_NE(withNode, nullptr);
  EXPECT_EQ(BytesOf(withNode, expected.size()), expected);
  FreePool(withNode);

  // Either side may be missing; both missing gives an empty path.
  EFI_DEVICE_PATH_PROTOCOL *onlySecond = AppendDevicePath(nullptr, second.Path());
  ASSERT_NE(onlySecond, nullptr);
  EXPECT_EQ(BytesOf(onlySecond, second.size), BytesOf(second.Path(), second.size));
  FreePool(onlySecond);
  EFI_DEVICE_PATH_PROTOCOL *empty = AppendDevicePath(nullptr, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(BytesOf(empty, 4), kEnd);
  FreePool(empty);
}

TEST_F(DevicePathTest, MultiInstanceSizeCountsSeparators) {
  HeapPath path(PathBuilder().Raw(kPciRoot).EndInstance().Raw(kPciRoot).End());
  EXPECT_EQ(GetDevicePathSize(path.Path()), path.size);
  EXPECT_TRUE(IsDevicePathEndInstance(NextDevicePathNode(path.Path())));
  // A separator shares the type of a final end node but not its subtype, so a walk that stopped on
  // the type alone would lose the second instance.
  EXPECT_TRUE(IsDevicePathEndType(NextDevicePathNode(path.Path())));
  EXPECT_FALSE(IsDevicePathEnd(NextDevicePathNode(path.Path())));
}

TEST_F(DevicePathTest, AllocationFailureGivesNull) {
  HeapPath path(PathBuilder().Raw(kPciRoot).End());
  FailAllocation(1);
  EXPECT_EQ(DuplicateDevicePath(path.Path()), nullptr);
  FailAllocation(1);
  EXPECT_EQ(AppendDevicePath(path.Path(), path.Path()), nullptr);
  FailAllocation(1);
  EXPECT_EQ(ConvertDevicePathToText(path.Path(), FALSE, TRUE), nullptr);
}

struct MalformedCase {
  const char *name;
  std::vector<uint8_t> bytes;
  size_t maxSize;  // the bound given to IsDevicePathValid; 0 = the buffer's size
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MalformedCase.
void PrintTo(const MalformedCase &Case, std::ostream *Out) { *Out << Case.name; }


// Each buffer is exactly as long as its bytes, and the bound is the buffer: a check that read
// beyond it would be caught by ASan.
const MalformedCase kMalformed[] = {
    {"NodeLengthZero", PathBuilder().Raw(kPciRoot).Raw({0x01, 0x01, 0x00, 0x00}).Raw(kEnd).Bytes(), 0},
    {"NodeLengthThree", PathBuilder().Raw(kPciRoot).Raw({0x01, 0x01, 0x03, 0x00}).Raw(kEnd).Bytes(), 0},
    {"EndNodeLengthThree", PathBuilder().Raw(kPciRoot).Raw({0x7F, 0xFF, 0x03, 0x00}).Bytes(), 0},
    {"NodeRunsPastMaximum", PathBuilder().Raw(kPciRoot).Raw({0x01, 0x01, 0x40, 0x00, 0x02, 0x1F}).Raw(kEnd).Bytes(),
     0},
    {"PathLongerThanMaximum", PathBuilder().Raw(kPciRoot).Raw(kPci1F2).End(), 16},
    {"NoEndNode", PathBuilder().Raw(kPciRoot).Raw(kPci1F2).Bytes(), 0},
    {"InstanceEndOnly", PathBuilder().Raw(kPciRoot).EndInstance().Bytes(), 0},
    {"HeaderCutShort", PathBuilder().Raw(kPciRoot).Raw({0x7F, 0xFF}).Bytes(), 0},
};

class MalformedPathTest : public DevicePathTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedPathTest, IsInvalidWithinItsBound) {
  HeapPath path(GetParam().bytes);
  // Zero must be replaced here, because IsDevicePathValid takes it as the default maximum and
  // could then run past these small buffers. The explicit 16 cuts through the second node of
  // PathLongerThanMaximum, which covers bytes 12 to 17.
  size_t bound = GetParam().maxSize != 0 ? GetParam().maxSize : path.size;
  EXPECT_FALSE(IsDevicePathValid(path.Path(), bound));
}

INSTANTIATE_TEST_SUITE_P(Kit, MalformedPathTest, testing::ValuesIn(kMalformed),
                         [](const testing::TestParamInfo<MalformedCase> &info) { return info.param.name; });

// Malformations inside the buffer stop the unbounded helpers before they read past it.
TEST_F(DevicePathTest, HelpersRefuseShortNodes) {
  // Both are below the four-byte header: 0 would keep a walk on the same node forever, and 3 would
  // drop it inside the header it has just read.
  for (uint8_t length : {0, 3}) {
    HeapPath path(PathBuilder().Raw(kPciRoot).Raw({0x01, 0x01, length, 0x00}).Raw(kEnd).Bytes());
    SCOPED_TRACE(static_cast<int>(length));
    EXPECT_EQ(GetDevicePathSize(path.Path()), 0u);
    EXPECT_EQ(DuplicateDevicePath(path.Path()), nullptr);
    EXPECT_EQ(AppendDevicePath(path.Path(), path.Path()), nullptr);
    // Read as a single node, the second argument is a sound 12-byte node, so the refusal has to
    // come from the broken node in the base path.
    EXPECT_EQ(AppendDevicePathNode(path.Path(), path.Path()), nullptr);
    EXPECT_EQ(ConvertDevicePathToText(path.Path(), FALSE, TRUE), nullptr);
    EXPECT_EQ(ConvertDeviceNodeToText(NextDevicePathNode(path.Path()), FALSE, TRUE), nullptr);
  }
  EXPECT_FALSE(IsDevicePathValid(nullptr, 0));
  EXPECT_EQ(GetDevicePathSize(nullptr), 0u);
  EXPECT_EQ(DuplicateDevicePath(nullptr), nullptr);
}

// Without a caller's bound the limit is MAX_DEVICE_PATH_SIZE: a buffer of exactly that size
// holding no end node, or whose last node crosses the limit, is refused without a read past it.
TEST_F(DevicePathTest, DefaultMaximumBoundsUnterminatedPath) {
  const size_t nodeSize = 0x1000;
  std::vector<uint8_t> vendorData(nodeSize - 4, 0x11);
  PathBuilder noEnd;
  for (size_t i = 0; i < MAX_DEVICE_PATH_SIZE / nodeSize; ++i) {
    noEnd.Node(0x01, 0x04, vendorData);
  }
  // Holds only if nodeSize divides the limit; otherwise the loop rounds down and the buffer ends
  // before the limit that the helpers may read up to.
  ASSERT_EQ(noEnd.Bytes().size(), MAX_DEVICE_PATH_SIZE);

  // The same nodes, the last one claiming 0x1004 bytes where 0x1000 remain before the limit.
  std::vector<uint8_t> crossing = noEnd.Bytes();
  // Bytes 2 and 3 of the last node are its length, low byte first: 04 10 reads as 0x1004.
  crossing[MAX_DEVICE_PATH_SIZE - nodeSize + 2] = 0x04;
  crossing[MAX_DEVICE_PATH_SIZE - nodeSize + 3] = 0x10;

  for (const auto &bytes : {noEnd.Bytes(), crossing}) {
    HeapPath path(bytes);
    EXPECT_FALSE(IsDevicePathValid(path.Path(), 0));
    EXPECT_EQ(GetDevicePathSize(path.Path()), 0u);
    EXPECT_EQ(DuplicateDevicePath(path.Path()), nullptr);
    EXPECT_EQ(ConvertDevicePathToText(path.Path(), FALSE, TRUE), nullptr);
  }
}

TEST_F(DevicePathTest, EndNodeAtMaximumIsValid) {
  // One node of MAX_DEVICE_PATH_SIZE - 4 bytes plus the end node fills the limit exactly, so the
  // limit is inclusive.
  std::vector<uint8_t> bytes(MAX_DEVICE_PATH_SIZE - 4);
  bytes[0] = 0x01;
  bytes[1] = 0x04;
  // The length is taken before the end node is appended, since bytes.size() then grows by 4. The
  // field has two bytes, so the node must stay within 0xFFFF.
  bytes[2] = static_cast<uint8_t>(bytes.size());
  bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
  bytes.insert(bytes.end(), kEnd.begin(), kEnd.end());
  HeapPath path(bytes);
  EXPECT_TRUE(IsDevicePathValid(path.Path(), 0));
  EXPECT_EQ(GetDevicePathSize(path.Path()), MAX_DEVICE_PATH_SIZE);
}

}  // namespace

/*
 * Checks the kit's HOB walkers on lists assembled byte by byte: well-formed ones, ones with a bad
 * length in the middle, and bare buffers walked with explicit bounds. HobBuilder gathers the bytes
 * and the offset of each HOB; Place copies them to the heap, and At then gives the addresses to
 * compare with what the walkers return. Install publishes a placed list as a configuration table,
 * where GetHobList finds it. The builder owns the block, so it must outlive the walks over it.
 */
#include <cstring>
#include <memory>

#include "FakeFirmware.h"
#include "kit/Hob.h"
#include "kit/Module.h"

namespace {

const EFI_GUID kGuidA = EFI_GUID_VALUE(0xAAAAAAAA, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00);
const EFI_GUID kGuidB = EFI_GUID_VALUE(0xBBBBBBBB, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00);

// HOB list bytes; lengths are written as given so malformed lists can be built too.
class HobBuilder {
 public:
  HobBuilder &Handoff() {
    // Remembered because the handoff HOB holds the address of the end HOB, which is known only
    // once Place has allocated the block.
    handoff_ = bytes_.size();
    return Hob(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), std::vector<uint8_t>(48, 0));
  }
  HobBuilder &Hob(uint16_t Type, uint16_t Length, std::vector<uint8_t> Body) {
    // At indexes HOBs in the order of these calls; bytes added by Raw get no index. Length is not
    // checked against the 8 header bytes plus Body.
    offsets_.push_back(bytes_.size());
    std::vector<uint8_t> header = Cat({Le(Type, 2), Le(Length, 2), Le(0, 4)});
    bytes_.insert(bytes_.end(), header.begin(), header.end());
    bytes_.insert(bytes_.end(), Body.begin(), Body.end());
    return *this;
  }
  HobBuilder &Guid(const EFI_GUID &Name, std::vector<uint8_t> Data) {
    // 24 is the 8-byte header plus the 16-byte GUID, so 8 data bytes give a length of 32. Data
    // must be a multiple of 8 bytes to keep the next HOB aligned.
    return Hob(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(24 + Data.size()), Cat({GuidBytes(Name), Data}));
  }
  HobBuilder &Raw(std::vector<uint8_t> Bytes) {
    bytes_.insert(bytes_.end(), Bytes.begin(), Bytes.end());
    return *this;
  }
  HobBuilder &End() {
    end_ = bytes_.size();
    return Hob(EFI_HOB_TYPE_END_OF_HOB_LIST, 8, {});
  }

  // Places the list in an exact-size heap block and points the handoff HOB at its end HOB.
  uint8_t *Place() {
    // Placing again frees the previous block, so pointers from an earlier Place or At become
    // invalid.
    block_.reset(new uint8_t[bytes_.size()]);
    std::memcpy(block_.get(), bytes_.data(), bytes_.size());
    // SIZE_MAX means the HOB was never added; lists lacking either one are placed unpatched.
    if (handoff_ != SIZE_MAX && end_ != SIZE_MAX) {
      uint64_t endAddress = reinterpret_cast<uint64_t>(block_.get() + end_);
      std::memcpy(block_.get() + handoff_ + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList),
                  &endAddress, sizeof(endAddress));
    }
    return block_.get();
  }
  // Valid only after Place, as the offsets are relative to the heap block.
  uint8_t *At(size_t Index) const { return block_.get() + offsets_[Index]; }
  size_t Size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> offsets_;
  size_t handoff_ = SIZE_MAX;
  size_t end_ = SIZE_MAX;
  std::unique_ptr<uint8_t[]> block_;
};

class HobTest : public FakeFirmware {
 protected:
  void Install(uint8_t *List) {
    static const EFI_GUID hobListGuid = EFI_HOB_LIST_GUID;
    AddConfigurationTable(hobListGuid, List);
  }
};

TEST_F(HobTest, FindsHobsInConfiguredList) {
  HobBuilder hobs;
  hobs.Handoff()
      .Guid(kGuidA, {1, 2, 3, 4, 5, 6, 7, 8})
      .Hob(EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2), std::vector<uint8_t>(48, 0))
      .Guid(kGuidB, {9, 9, 9, 9, 9, 9, 9, 9})
      .Guid(kGuidA, {})
      .End();
  uint8_t *list = hobs.Place();
  EXPECT_EQ(GetHobList(), nullptr);
  // Makes the next GetHobList search the tables again, whatever the lookup before installation
  // left behind.
  ResetHobListCache();
  Install(list);
  EXPECT_EQ(GetHobList(), list);

  // The indexes are 0 handoff, 1 first kGuidA, 2 FV2, 3 kGuidB, 4 the empty kGuidA and 5 the end
  // HOB.
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_FV2), hobs.At(2));
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_FV3), nullptr);
  void *a = GetFirstGuidHob(&kGuidA);
  ASSERT_EQ(a, hobs.At(1));
  EXPECT_EQ(GetGuidHobDataSize(a), 8u);
  EXPECT_EQ(static_cast<uint8_t *>(GetGuidHobData(a))[7], 8);
  // Stepping to the following node first keeps the match already found out of the second search.
  const EFI_HOB_GENERIC_HEADER *next = GetNextHobNode(static_cast<EFI_HOB_GENERIC_HEADER *>(a));
  EXPECT_EQ(GetNextGuidHob(&kGuidA, next), hobs.At(4));
  // A HOB of just 24 bytes is valid and carries no data: 24 - 24 = 0.
  EXPECT_EQ(GetGuidHobDataSize(hobs.At(4)), 0u);
  EXPECT_EQ(GetFirstGuidHob(&kGuidB), hobs.At(3));
  EXPECT_EQ(GetNextHobNode(reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(hobs.At(5))), nullptr);
}

TEST_F(HobTest, ModuleSetupForgetsPreviousPlatformsList) {
  HobBuilder first, second;
  first.Handoff().End();
  second.Handoff().End();
  Install(first.Place());
  EXPECT_EQ(GetHobList(), first.At(0));

  EFI_CONFIGURATION_TABLE table = {EFI_HOB_LIST_GUID, second.Place()};
  // Only the copy is redirected, so st_ still describes the first list and can be restored below.
  EFI_SYSTEM_TABLE other = st_;
  other.ConfigurationTable = &table;
  other.NumberOfTableEntries = 1;
  ModuleSetup(gImageHandle, &other);
  // A list pointer kept across ModuleSetup would still give the first list here.
  EXPECT_EQ(GetHobList(), second.At(0));
  // Points the module back at the fixture's table, because other and table go out of scope here.
  ModuleSetup(gImageHandle, &st_);
}

struct MalformedHobCase {
  const char *name;
  // Builds the list; the HOB of kGuidB is placed after the fault and must not be found.
  std::function<void(HobBuilder &)> build;
};
// GoogleTest picks this up to show a parameter by name; otherwise it would dump the struct's
// bytes.
void PrintTo(const MalformedHobCase &Case, std::ostream *Out) { *Out << Case.name; }


// Each case puts the HOB of kGuidA at index 1, ahead of the fault, so the same checks fit them
// all. In the last case the faulty HOB claims 0x40 = 64 bytes, but only 16 + 8 + 24 = 48 remain in
// the block, so following it would leave the buffer.
const MalformedHobCase kMalformed[] = {
    {"LengthZero",
     [](HobBuilder &h) {
       // A walker that adds a length of 0 would stay on this HOB forever.
       h.Handoff().Guid(kGuidA, {}).Hob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0, Le(0, 8)).Guid(kGuidB, {}).End();
     }},
    {"LengthShorterThanHeader",
     [](HobBuilder &h) {
       // A step of 4 would land inside this HOB's own 8-byte header and read its reserved field as
       // a new HOB.
       h.Handoff().Guid(kGuidA, {}).Hob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 4, Le(0, 8)).Guid(kGuidB, {}).End();
     }},
    {"LengthNotAMultipleOfEight",
     [](HobBuilder &h) {
       // Every HOB starts 8-byte aligned; one that breaks that is taken as the end of the list.
       h.Handoff().Guid(kGuidA, {}).Hob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 12, Le(0, 4)).Guid(kGuidB, {}).End();
     }},
    {"LengthRunsPastEndOfList",
     [](HobBuilder &h) {
       // EfiEndOfHobList marks the end HOB; this HOB claims to run beyond it.
       h.Handoff().Guid(kGuidA, {}).Hob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0x40, Le(0, 8)).End().Guid(kGuidB, {});
     }},
};

class MalformedHobTest : public HobTest, public testing::WithParamInterface<MalformedHobCase> {};

TEST_P(MalformedHobTest, StopsTheWalk) {
  HobBuilder hobs;
  GetParam().build(hobs);
  Install(hobs.Place());
  EXPECT_EQ(GetFirstGuidHob(&kGuidA), hobs.At(1));
  EXPECT_EQ(GetFirstGuidHob(&kGuidB), nullptr);
  // The end HOB lies behind the fault, so a walk that stops there cannot report it.
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_END_OF_HOB_LIST), nullptr);
  // The faulty HOB itself is not handed out either.
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kit, MalformedHobTest, testing::ValuesIn(kMalformed),
                         [](const testing::TestParamInfo<MalformedHobCase> &info) { return info.param.name; });

// Explicit bounds: the buffer is exactly ListSize bytes, so ASan catches a read past it.
TEST_F(HobTest, BoundedWalkStaysInsideList) {
  struct Case {
    const char *name;
    std::function<void(HobBuilder &)> build;
  };
  // None of these lists has a handoff or end HOB, so only the size can end the walk. The sizes are
  // 24 + 24 = 48, 24 + 16 = 40 with a last HOB claiming 0x800, and 24 + 4 = 28, where half a
  // header is left.
  const Case cases[] = {
      {"NoEndHob", [](HobBuilder &h) { h.Guid(kGuidA, {}).Guid(kGuidA, {}); }},
      {"LastHobRunsPastList", [](HobBuilder &h) { h.Guid(kGuidA, {}).Hob(EFI_HOB_TYPE_FV, 0x800, Le(0, 8)); }},
      {"HeaderCutShort", [](HobBuilder &h) { h.Guid(kGuidA, {}).Raw({0x05, 0x00, 0x08, 0x00}); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HobBuilder hobs;
    c.build(hobs);
    uint8_t *list = hobs.Place();
    size_t size = hobs.Size();
    // With a null start the search begins at the list itself, whose first HOB already matches.
    EXPECT_EQ(GetNextGuidHobBounded(&kGuidA, nullptr, list, size), list);
    EXPECT_EQ(GetNextGuidHobBounded(&kGuidB, nullptr, list, size), nullptr);
    // LastHobRunsPastList does contain a HOB of this type, but its length exceeds the list, so it
    // must not be returned.
    EXPECT_EQ(GetNextHobBounded(EFI_HOB_TYPE_FV, list, list, size), nullptr);
    // A start outside the list is refused outright.
    EXPECT_EQ(GetNextHobBounded(EFI_HOB_TYPE_GUID_EXTENSION, list + size, list, size), nullptr);
  }
}

}  // namespace

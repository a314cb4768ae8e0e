// Ready to boot: BootCurrent and the Boot#### option it names, walked for a PCI node of one of the
// Thunderbolt root ports. The option data comes from the operating system: malformed ones too.
#include "emulator/components/devices/DevicePathBuilder.h"
#include "tests/thunderbolt/ThunderboltHarness.h"

namespace tbtest {
namespace {

using emu::DevicePathBuilder;

// Port 0 behind chipset root port 5 (0:1C.4), port 1 behind processor port 0:1.1.
class BootCheckTest : public ThunderboltTest {
 protected:
  // Setup level 0 matches the HOB level these tests run with, so entry sends no mailbox command
  // and the boot check is exercised alone.
  BootCheckTest() {
    // Root port numbers count from 1 while PCI functions count from 0: number 5 is function 4 of
    // device 0x1C, and number 2 below is function 1 of device 1. The emulated port's function on
    // the next line has to follow this number.
    hob.Data.Port[0].RootPortNumber = 5;
    ports[0].function = 4;
    hob.Data.Port[1].RootPortNumber = 2;
    setup.Set(emu::setup::SecurityLevel, 0);
  }
  // Writes nothing itself: it stores a callback that puts the two variables in place before the
  // driver starts, so call it before Start(). An empty bootCurrent means "derive the bytes from
  // current", so a zero-length BootCurrent cannot be asked for here.
  void Boot(uint16_t current, const std::vector<uint8_t> &option, std::vector<uint8_t> bootCurrent = {}) {
    // BootCurrent is a little-endian UINT16: 0x00B3 is stored as B3 00.
    if (bootCurrent.empty()) bootCurrent = {uint8_t(current), uint8_t(current >> 8)};
    // Captured by value because the callback runs after Boot() has returned, when references to
    // its parameters would dangle.
    beforeDriver = [=](emu::Emulator &emu) {
      char16_t name[9];
      const char *hex = "0123456789ABCDEF";
      std::u16string n = u"Boot";
      // Takes the nibbles from the highest down, so leading zeros stay: 0x00B3 gives 0, 0, B, 3
      // and the name Boot00B3.
      for (int shift = 12; shift >= 0; shift -= 4) n += char16_t(hex[(current >> shift) & 0xF]);
      (void)name;
      emu.PutVariable(n, kGlobalGuid, kNvBsRt, option);
      emu.PutVariable(u"BootCurrent", kGlobalGuid, kBsRt, bootCurrent);
    };
  }
};

// One Boot#### option and the value BootDeviceOnThunderbolt must have after ready to boot. The
// name also becomes the test's name, so it must be unique and alphanumeric.
struct OptionCase {
  const char *name;
  uint16_t bootCurrent;
  std::vector<uint8_t> option;
  uint8_t expected;
};

// Each pair is device, then function, in the order the nodes are walked. The encoded PCI node has
// them the other way round, which is why the hand-written nodes below end in 4, 0x1C for device
// 0x1C function 4.
std::vector<uint8_t> Path(std::initializer_list<std::pair<uint8_t, uint8_t>> pci) {
  DevicePathBuilder b;
  b.PciRoot(0);
  for (auto [d, f] : pci) b.Pci(d, f);
  b.Nvme(1);
  return b.Build();
}

// Takes the first vector by value and appends to that copy, so the shared header and kEnd can be
// reused in several cases.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The node that ends an entire device path: type 0x7F, subtype 0xFF, and a length of 4 that counts
// only its own header.
const std::vector<uint8_t> kEnd = {0x7F, 0xFF, 4, 0};

// Hand-written nodes are type, subtype, 16-bit little-endian length, then data. A complete PCI
// node is 6 bytes, so one of length 4 or 5 cannot match, but the walk still steps over a length of
// 5 and finds the match behind it. A length of 3 would not even cover the node header and ends the
// walk.
std::vector<OptionCase> Cases() {
  // The path length field stays 0 even in cases that expect a match, so the walk has to be bounded
  // by the size of the variable.
  const std::vector<uint8_t> header = {1, 0, 0, 0, 0, 0};  // attributes, path length (not trusted)
  const std::vector<uint8_t> desc = {'D', 0, 0, 0};       // "D" and its NUL
  return {
      {"Match", 1, emu::LoadOption(u"Disk", Path({{0x1C, 4}, {0, 0}})), 1},
      {"Boot000A", 0x000A, emu::LoadOption(u"Disk", Path({{0x1C, 4}})), 1},
      {"ProcessorPort", 0x00B3, emu::LoadOption(u"Disk", Path({{0x01, 1}})), 1},
      {"DeepNode", 2, emu::LoadOption(u"Disk", Path({{0x1D, 0}, {0x00, 0}, {0x1C, 4}})), 1},
      {"OtherFunction", 3, emu::LoadOption(u"Disk", Path({{0x1C, 3}, {0x01, 0}})), 0},
      {"EmptyDescription", 4, emu::LoadOption(u"", Path({{0x1C, 4}})), 1},
      {"NoPciNode", 5, emu::LoadOption(u"Shell", DevicePathBuilder().FilePath(u"x").Build()), 0},
      {"ShorterThanHeader", 6, {1, 0, 0, 0, 0}, 0},
      {"OnlyHeader", 7, header, 0},
      {"DescriptionWithoutNul", 8, Cat(header, {'A', 0, 'B', 0, 0x01, 0x01}), 0},
      {"DescriptionOddTail", 9, Cat(header, {'A', 0, 0}), 0},
      {"NodeLengthBelow4", 0x10, Cat(Cat(header, desc), {0x01, 0x01, 3, 0, 4, 0x1C, 0x7F, 0xFF, 4, 0}), 0},
      {"NodeRunsPastData", 0x11, Cat(Cat(header, desc), {0x02, 0x01, 40, 0, 0, 0, 0, 0, 0x01, 0x01, 6, 0, 4, 0x1C}), 0},
      {"NoEndNode", 0x12, Cat(Cat(header, desc), {0x02, 0x01, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
      {"NoEndNodeButMatch", 0x13, Cat(Cat(header, desc), {0x01, 0x01, 6, 0, 4, 0x1C}), 1},
      {"FourBytePciNodeAtEnd", 0x14, Cat(Cat(header, desc), {0x01, 0x01, 4, 0}), 0},
      {"FiveBytePciNodeAtEnd", 0x15, Cat(Cat(header, desc), {0x01, 0x01, 5, 0, 4}), 0},
      {"ShortPciNodeThenMatch", 0x16, Cat(Cat(header, desc), Cat({0x01, 0x01, 5, 0, 4, 0x01, 0x01, 6, 0, 4, 0x1C}, kEnd)), 1},
      {"AfterEndNotWalked", 0x17, Cat(Cat(Cat(header, desc), kEnd), {0x01, 0x01, 6, 0, 4, 0x1C}), 0},
      {"DeviceFunctionSwapped", 0x18, emu::LoadOption(u"Disk", Path({{4, 0x1C}})), 0},
      {"OtherSubtype", 0x19, Cat(Cat(header, desc), Cat({0x01, 0x02, 6, 0, 4, 0x1C}, kEnd)), 0},
      {"OtherType", 0x1A, Cat(Cat(header, desc), Cat({0x02, 0x01, 6, 0, 4, 0x1C}, kEnd)), 0},
  };
}

class BootOptionTest : public BootCheckTest, public ::testing::WithParamInterface<OptionCase> {};

// A malformed option must neither fail the boot nor set the byte; it ends as 0, the same as a
// well-formed path that names another device.
TEST_P(BootOptionTest, MarksBootDeviceBehindAThunderboltRootPort) {
  Boot(GetParam().bootCurrent, GetParam().option);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Counted after entry and before the event, so what the driver keeps from its entry is on both
  // sides of the comparison and only the boot check's own buffers can change the number.
  const size_t outstanding = emu_->Allocations().size();
  ReadyToBoot();
  EXPECT_EQ(Nvs()->BootDeviceOnThunderbolt, GetParam().expected);
  EXPECT_EQ(emu_->Allocations().size(), outstanding);  // the option buffer is freed
}

INSTANTIATE_TEST_SUITE_P(Options, BootOptionTest, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Four letter digits make the case visible. Variable names are compared case-sensitively, so a
// lower-case name would not find the option and the byte would stay 0.
TEST_F(BootCheckTest, FormatsOptionNameInUpperCaseHex) {
  Boot(0xBEEF, emu::LoadOption(u"Disk", Path({{0x1C, 4}})));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ReadyToBoot();
  EXPECT_EQ(Nvs()->BootDeviceOnThunderbolt, 1);
  EXPECT_TRUE(emu_->Trace().Contains(emu::kind::Variable, "GetVariable BootBEEF"));
}

struct BootCurrentCase {
  std::vector<uint8_t> bytes;
  uint8_t expected;
};

class BootCurrentSizeTest : public BootCheckTest, public ::testing::WithParamInterface<BootCurrentCase> {};

// The option itself matches a root port, so an expected 0 can come only from the size of
// BootCurrent. Both 1 byte and 3 bytes are refused, although their first byte is right.
TEST_P(BootCurrentSizeTest, BootCurrentOfTheWrongSizeIsIgnored) {
  Boot(0x0001, emu::LoadOption(u"Disk", Path({{0x1C, 4}})), GetParam().bytes);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ReadyToBoot();
  EXPECT_EQ(Nvs()->BootDeviceOnThunderbolt, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BootCurrentSizeTest,
                         ::testing::Values(BootCurrentCase{{0x01, 0x00}, 1}, BootCurrentCase{{0x01}, 0},
                                           BootCurrentCase{{0x01, 0x00, 0x00}, 0}));

TEST_F(BootCheckTest, SecondReadyToBootKeepsTheByteAtOne) {
  Boot(1, emu::LoadOption(u"Disk", Path({{0x1C, 4}})));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ReadyToBoot();
  ASSERT_EQ(Nvs()->BootDeviceOnThunderbolt, 1);
  // Replaces the matching option with a path through 0:2.0, which is not one of the root ports.
  // The second signal must not take the byte back to 0.
  emu_->PutVariable(u"Boot0001", kGlobalGuid, kNvBsRt, emu::LoadOption(u"Net", Path({{0x02, 0}})));
  ReadyToBoot();
  EXPECT_EQ(Nvs()->BootDeviceOnThunderbolt, 1);
}

TEST_F(BootCheckTest, NoEnabledPortOrUnresolvedPortsDoNotMatch) {
  // The path passes through both root ports of the fixture, so the byte would become 1 if either
  // of them still got into the list.
  Boot(1, emu::LoadOption(u"Disk", Path({{0x1C, 4}, {0x01, 1}})));
  hob.Data.Port[0].RootPortNumber = 0;   // unresolved
  hob.Data.Port[1].RootPortNumber = 4;   // processor port 4 refused
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ReadyToBoot();
  EXPECT_EQ(Nvs()->BootDeviceOnThunderbolt, 0);
}

TEST_F(BootCheckTest, PortWhoseEnabledIsNotOneIsNoRootPortOfTheList) {
  // Port 1 stays enabled, so the check is still armed; the list just lacks 0:1C.4. With no enabled
  // port at all the event would not be created.
  hob.Data.Port[0].Enabled = 2;
  Boot(1, emu::LoadOption(u"Disk", Path({{0x1C, 4}})));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ReadyToBoot();
  EXPECT_EQ(Nvs()->BootDeviceOnThunderbolt, 0);
}

struct ArmCase {
  uint8_t nonZero, equalsOne;
  bool armed;
};

class BootCheckArmingTest : public BootCheckTest, public ::testing::WithParamInterface<ArmCase> {};

// The two bytes are tested differently: for the first anything but 0 arms the check, such as 0x80,
// while the second must be exactly 1, so 2 and 0xFF do not arm it.
TEST_P(BootCheckArmingTest, ArmedBySetupBytes4A4Or4A3) {
  setup.Set(emu::setup::BootCheckNonZero, GetParam().nonZero).Set(emu::setup::BootCheckEqualsOne, GetParam().equalsOne);
  Boot(1, emu::LoadOption(u"Disk", Path({{0x1C, 4}})));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ReadyToBoot();
  EXPECT_EQ(Nvs()->BootDeviceOnThunderbolt, GetParam().armed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Bytes, BootCheckArmingTest,
                         ::testing::Values(ArmCase{0, 0, false}, ArmCase{1, 0, true}, ArmCase{0x80, 0, true},
                                           ArmCase{0, 1, true}, ArmCase{0, 2, false}, ArmCase{0, 0xFF, false}));

// The check runs at TPL_NOTIFY and reads variables there (a known breach of the TPL rule for
// GetVariable, kept on purpose).
TEST_F(BootCheckTest, RunsAtTplNotify) {
  Boot(1, emu::LoadOption(u"Disk", Path({{0x1C, 4}})));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // TPL_NOTIFY is 16. The count is taken before the event is signalled, so it shows the creation
  // of one event at that level.
  EXPECT_EQ(emu_->Trace().Count(emu::kind::Boot, "tpl=16"), 1u);
  ReadyToBoot();
  EXPECT_EQ(Nvs()->BootDeviceOnThunderbolt, 1);
  // BootCurrent, then Boot0001 for its size and its data, all at TPL_NOTIFY: known breaches, and no
  // other violation.
  const std::string breach = std::string("GetVariable called at TPL 16 (allowed up to 8) (in ThunderboltPlatformDxe) [known: ") +
                             kBootCheckBreach + "]";
  EXPECT_EQ(emu_->KnownBreaches(), std::vector<std::string>(3, breach));
  EXPECT_TRUE(emu_->Violations().empty());
}

TEST(BootOptionWalk, EveryPrefixOfAnOptionStaysInsideIt) {
  // Each row is device, then function, unlike the byte order inside the PCI node.
  const UINTN ports[1][2] = {{0x1C, 4}};
  const std::vector<uint8_t> option = emu::LoadOption(u"Disk", Path({{0x1C, 4}}));
  // Starts at 0 and includes the full size, so every possible cut is tried, in the header, the
  // description and each node.
  for (size_t size = 0; size <= option.size(); ++size) {
    // An exact-size heap copy: ASan reports any read past it.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    std::copy(option.begin(), option.begin() + size, copy.get());
    const BOOLEAN match = tb::BootOptionMatchesRootPort(copy.get(), size, ports, 1);
    // 6 bytes of header, 10 for "Disk" with its NUL, 12 for the PCI root node and 6 for the PCI
    // node make 34. At 33 the PCI node is cut and must not match; from 34 on it does, even though
    // the nodes behind it are still missing.
    EXPECT_EQ(match, size >= 6 + 10 + 12 + 6 ? TRUE : FALSE) << size;
  }
}

}  // namespace
}  // namespace tbtest

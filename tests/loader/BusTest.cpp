// The bus: region and port dispatch, PCI Express configuration cycles, the private configuration
// window, unclaimed accesses, POST codes in the trace and the kit's host-flavour hook.
#include <gtest/gtest.h>

#include <stdexcept>

#include "emulator/bus/Bus.h"
#include "emulator/core/Emulator.h"
#include "kit/Hardware.h"

namespace {

using emu::Bus;
using emu::BusAccess;

TEST(Bus, DispatchesToTheClaimingRegionWithItsOffset) {
  Bus bus;
  std::vector<std::pair<uint64_t, uint32_t>> writes;
  bus.AddRegion(
      "dev", 0xFED00000, 0x1000, [](uint64_t off, uint32_t w) { return uint32_t(off * 0x10 + w); },
      [&](uint64_t off, uint32_t, uint32_t v) {
        writes.push_back({off, v});
      });
  // The handler sees offset 0x10 and width 4: 0x10 * 0x10 + 4 = 0x104.
  EXPECT_EQ(bus.MmioRead(0xFED00010, 4), 0x104u);
  EXPECT_EQ(bus.MmioRead(0xFED00FFF, 1), 0xFF1u & 0xFF);  // result cut to the access width
  // The value is cut to the two-byte width before the handler gets it, leaving 0x5678.
  bus.MmioWrite(0xFED00020, 2, 0x12345678);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (std::pair<uint64_t, uint32_t>{0x20, 0x5678}));
  EXPECT_TRUE(bus.Unclaimed().empty());
}

TEST(Bus, RefusesOverlappingRegions) {
  Bus bus;
  bus.AddRegion("a", 0xFED00000, 0x1000, nullptr, nullptr);
  // Starts on the last byte of region a, so a single shared byte is enough to be refused.
  EXPECT_THROW(bus.AddRegion("b", 0xFED00FFF, 0x10, nullptr, nullptr), std::invalid_argument);
  // Begins below region a but ends at 0xFED00010, inside it.
  EXPECT_THROW(bus.AddRegion("c", 0xFECFFFF0, 0x20, nullptr, nullptr), std::invalid_argument);
  // Far from region a: this range clashes with one the bus holds by itself, without an AddRegion
  // call.
  EXPECT_THROW(bus.AddRegion("pci", 0xE0100000, 0x1000, nullptr, nullptr), std::invalid_argument);
  // Starts exactly where region a ends, and touching is not overlapping.
  EXPECT_NO_THROW(bus.AddRegion("d", 0xFED01000, 0x1000, nullptr, nullptr));
}

TEST(Bus, UnclaimedAccessesReadAllOnesAndAreRecorded) {
  Bus bus;
  EXPECT_EQ(bus.MmioRead(0xFEB00000, 1), 0xFFu);
  EXPECT_EQ(bus.MmioRead(0xFEB00000, 2), 0xFFFFu);
  bus.MmioWrite(0xFEB00004, 4, 7);
  EXPECT_EQ(bus.IoRead(0x1234, 4), 0xFFFFFFFFu);
  // An unclaimed sideband port of the private configuration window counts too.
  EXPECT_EQ(bus.MmioRead(Bus::kPrivateConfigBase + emu::PrivateConfig::Offset(0x6E, 0x600), 4), 0xFFFFFFFFu);
  const auto &u = bus.Unclaimed();
  // Reads, writes and port accesses share one list in the order they were made, which the indexes
  // below rely on.
  ASSERT_EQ(u.size(), 5u);
  EXPECT_EQ(u[2].kind, BusAccess::Kind::MmioWrite);
  EXPECT_EQ(u[2].address, 0xFEB00004u);
  EXPECT_EQ(u[3].kind, BusAccess::Kind::IoRead);
  EXPECT_EQ(u[4].address, 0xFD6E0600u);
}

TEST(Bus, PciFunctionsAbsentReadAllOnesAndHooksRunPerRegister) {
  Bus bus;
  auto &dev = bus.Pci().Attach({0, 31, 1}, 0x8086, 0xA3A1);
  int statusReads = 0;
  // The read hook counts its own calls, so the values 1 and 2 below prove one run per read. The
  // write hook sets bit 15 to show that it decides what is stored.
  dev.Hook(
      0xD8, 2, [&](emu::PciDevice &, uint32_t, uint32_t) { return uint32_t(++statusReads); },
      [](emu::PciDevice &d, uint32_t off, uint32_t w, uint32_t v) { d.Set(off, w, v | 0x8000); });
  // With null handlers a read still returns the stored value, while a write is dropped.
  dev.Hook(0x00, 4, nullptr, nullptr);  // identification is read-only
  const uint64_t base = Bus::kPciExpressBase + emu::PciExpress::Offset({0, 31, 1}, 0);
  EXPECT_EQ(bus.MmioRead(base, 2), 0x8086u);
  EXPECT_EQ(bus.MmioRead(base + 2, 2), 0xA3A1u);
  bus.MmioWrite(base, 4, 0);
  // The vendor is the low half and the device the high half of the register.
  EXPECT_EQ(bus.MmioRead(base, 4), 0xA3A18086u);
  EXPECT_EQ(bus.MmioRead(base + 0xD8, 2), 1u);
  EXPECT_EQ(bus.MmioRead(base + 0xD8, 2), 2u);
  bus.MmioWrite(base + 0xD8, 2, 0x0101);
  // Get returns the stored value, 0x0101 | 0x8000, without running the read hook, which would have
  // given 3.
  EXPECT_EQ(dev.Get(0xD8, 2), 0x8101u);
  bus.MmioWrite(base + 0x100, 4, 0xCAFEF00D);  // plain register: stored
  EXPECT_EQ(bus.MmioRead(base + 0x100, 4), 0xCAFEF00Du);
  // Function 2 of the same device and another bus are absent.
  EXPECT_EQ(bus.MmioRead(Bus::kPciExpressBase + emu::PciExpress::Offset({0, 31, 2}, 0), 4), 0xFFFFFFFFu);
  EXPECT_EQ(bus.MmioRead(Bus::kPciExpressBase + emu::PciExpress::Offset({1, 31, 1}, 0), 2), 0xFFFFu);
  // Reads of absent functions return all ones but are not recorded as unclaimed, unlike a read
  // outside every window.
  EXPECT_TRUE(bus.Unclaimed().empty());
}

TEST(Bus, PrivateConfigPortsSeeTheirRegisterOffset) {
  Bus bus;
  std::vector<std::pair<uint16_t, uint32_t>> seen;
  bus.Private().ClaimPort(
      0x6D, [](uint16_t off, uint32_t) { return uint32_t(0x6D0000 | off); },
      [&](uint16_t off, uint32_t, uint32_t v) {
        seen.push_back({off, v});
      });
  // Address bits 16 to 23 select the port, here 0x6D, and the low 16 bits are the offset, 0x790.
  EXPECT_EQ(bus.MmioRead(0xFD6D0790, 4), 0x6D0790u);
  // 0xFFFC is the last aligned four-byte register of the port, so the offset must arrive with all
  // 16 bits.
  bus.MmioWrite(0xFD6DFFFC, 4, 9);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<uint16_t, uint32_t>{0xFFFC, 9}));
  EXPECT_TRUE(bus.Unclaimed().empty());
}

TEST(Bus, PortWritesAreTracedWithPostCodesMarked) {
  emu::Emulator emu;
  Bus bus;
  bus.IoWrite(0x80, 2, 0x0A01);
  bus.IoWrite(0x1808, 4, 0x11);  // unclaimed port: recorded and traced all the same
  bus.IoWrite(0x80, 2, 0x0AFF);
  EXPECT_EQ(bus.PostCodes(), (std::vector<uint32_t>{0x0A01, 0x0AFF}));
  const auto ports = emu.Trace().Filter(emu::kind::PortWrite);
  ASSERT_EQ(ports.size(), 3u);
  // The value is printed with two hex digits per byte of the access width, four here and eight for
  // the next write.
  EXPECT_EQ(ports[0].Text, "0x0080 <- 0x0A01 POST code");
  EXPECT_EQ(ports[1].Text, "0x1808 <- 0x00000011");
  // Only 0x1808 is counted; the POST port needs no AddPorts to be claimed.
  EXPECT_EQ(bus.Unclaimed().size(), 1u);
}

TEST(Bus, HostFlavourKitAccessesCostVirtualTime) {
  emu::Emulator emu;
  Bus bus;
  // Taken after both objects exist, so the difference covers just the three accesses. Each costs
  // the same, whether a read or a write, memory or port, and even where no device answers.
  const uint64_t before = emu.NowNs();
  (void)IoRead32(0x1808);
  MmioWrite8(PCI_EXPRESS_ADDRESS(0, 16, 0, 0x52), 0x5A);
  IoWrite16(0x80, 0x55);
  EXPECT_EQ(emu.NowNs() - before, 3 * emu::kHardwareAccessNs);
}

// The kit's functions take no bus argument, so these calls show that they reach the Bus object
// alive in the test.
TEST(Bus, HostFlavourKitReachesTheActiveBus) {
  emu::Emulator emu;
  Bus bus;
  auto &dev = bus.Pci().Attach({0, 16, 0}, 0x1234, 0x5678);
  bus.AddPorts(
      "in", 0x510, 4, [](uint64_t off, uint32_t) { return uint32_t(0xAB00 + off); }, nullptr);
  EXPECT_EQ(PciExpressRead16(PCI_EXPRESS_ADDRESS(0, 16, 0, 0)), 0x1234);
  MmioWrite8(PCI_EXPRESS_ADDRESS(0, 16, 0, 0x52), 0x5A);
  EXPECT_EQ(dev.Get(0x52, 1), 0x5Au);
  // Port 0x511 is offset 1 in the range starting at 0x510, giving 0xAB00 + 1.
  EXPECT_EQ(IoRead32(0x511), 0xAB01u);
  IoWrite16(0x80, 0x55);
  EXPECT_EQ(bus.PostCodes(), (std::vector<uint32_t>{0x55}));
  // CpuDeadLoop is a platform halt that ends the guarded call.
  EXPECT_EQ(emu::GuardedCallEx([] { CpuDeadLoop(); }), emu::GuardExit::Halt);
  EXPECT_TRUE(emu.Trace().Contains(emu::kind::Halt, "CpuDeadLoop"));
}

}  // namespace

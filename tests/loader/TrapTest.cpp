// The trap handler on small code stubs: each kit encoding, run from a registered image range
// against the bus, with the register effects the instruction has on real hardware.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "emulator/bus/Bus.h"
#include "emulator/core/Emulator.h"
#include "emulator/core/GuardedCall.h"
#include "emulator/loader/ImageLoader.h"
#include "emulator/loader/Trap.h"

namespace {

using emu::trap::Op;

TEST(TrapDecode, RecognisesExactlyTheKitEncodings) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool known;
    Op op;
    uint8_t length;
  } cases[] = {
      {{0x0F, 0xB6, 0x01}, true, Op::MmioRead8, 3},
      {{0x0F, 0xB7, 0x01}, true, Op::MmioRead16, 3},
      {{0x8B, 0x01}, true, Op::MmioRead32, 2},
      {{0x88, 0x11}, true, Op::MmioWrite8, 2},
      {{0x66, 0x89, 0x11}, true, Op::MmioWrite16, 3},
      {{0x89, 0x11}, true, Op::MmioWrite32, 2},
      {{0x66, 0xEF}, true, Op::IoWrite16, 2},
      {{0xED}, true, Op::IoRead32, 1},
      {{0xF4}, true, Op::Halt, 1},
      // Same opcodes with other registers or operand sizes, and plain code.
      {{0x8B, 0x02}, false, {}, 0},
      {{0x0F, 0xB6, 0x02}, false, {}, 0},
      {{0x48, 0x8B, 0x01}, false, {}, 0},
      {{0x89, 0x01}, false, {}, 0},
      {{0xEF}, false, {}, 0},
      {{0xEC}, false, {}, 0},
      {{0x66, 0x89, 0x01}, false, {}, 0},
      {{0xC3}, false, {}, 0},
  };
  for (const Case &c : cases) {
    const auto insn = emu::trap::Decode(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(insn.has_value(), c.known) << int(c.bytes[0]);
    if (c.known) {
      EXPECT_EQ(insn->op, c.op);
      EXPECT_EQ(insn->length, c.length);
    }
  }
  // An encoding cut off by the end of the image is not one.
  const uint8_t read8[] = {0x0F, 0xB6, 0x01};
  EXPECT_FALSE(emu::trap::Decode(read8, 2).has_value());
}

// A page of RWX code holding one stub, registered as an image while the fixture lives.
class TrapStub : public ::testing::Test {
 protected:
  typedef uint64_t(__attribute__((ms_abi)) * Stub)(uint64_t rcx, uint64_t rdx);

  void SetUp() override {
    page_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page_, MAP_FAILED);
    emu::trap::RegisterImage(reinterpret_cast<uintptr_t>(page_), 4096);
  }
  void TearDown() override {
    emu::trap::UnregisterImage(reinterpret_cast<uintptr_t>(page_));
    munmap(page_, 4096);
  }
  // mov rax, -1 (so zero-extension shows), then the code, then ret.
  Stub Load(std::vector<uint8_t> code) {
    std::vector<uint8_t> bytes = {0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF};
    bytes.insert(bytes.end(), code.begin(), code.end());
    bytes.push_back(0xC3);
    std::memcpy(page_, bytes.data(), bytes.size());
    return reinterpret_cast<Stub>(page_);
  }

  emu::Emulator emu_;
  emu::Bus bus_;
  void *page_ = nullptr;
};

TEST_F(TrapStub, EachTrappedAccessCostsVirtualTime) {
  bus_.AddPorts(
      "in", 0x510, 4, [](uint64_t, uint32_t) { return 1u; }, [](uint64_t, uint32_t, uint32_t) {});
  const uint64_t before = emu_.NowNs();
  Stub in = Load({0x48, 0x89, 0xCA, 0xED, 0xED});  // mov rdx, rcx; in eax, dx; in eax, dx
  in(0x510, 0);
  EXPECT_EQ(emu_.NowNs() - before, 2 * emu::kHardwareAccessNs);
}

TEST_F(TrapStub, EmulatesEachAccessOnTheBus) {
  std::vector<emu::BusAccess> seen;
  bus_.AddObserver([&](const emu::BusAccess &a) { seen.push_back(a); });
  bus_.AddRegion(
      "dev", 0xFED40000, 0x1000, [](uint64_t off, uint32_t) { return uint32_t(0x89ABCDEF + off); },
      [](uint64_t, uint32_t, uint32_t) {});
  bus_.AddPorts(
      "in", 0x510, 4, [](uint64_t, uint32_t) { return 0x87654321u; }, [](uint64_t, uint32_t, uint32_t) {});
  using Kind = emu::BusAccess::Kind;
  struct Case {
    const char *name;
    std::vector<uint8_t> code;
    uint64_t rcx, rdx;
    uint64_t result;  // RAX after the stub
    Kind kind;
    uint64_t address;
    uint32_t width, value;
  } cases[] = {
      {"read8", {0x0F, 0xB6, 0x01}, 0xFED40001, 0, 0xF0, Kind::MmioRead, 0xFED40001, 1, 0xF0},
      {"read16", {0x0F, 0xB7, 0x01}, 0xFED40002, 0, 0xCDF1, Kind::MmioRead, 0xFED40002, 2, 0xCDF1},
      {"read32", {0x8B, 0x01}, 0xFED40000, 0, 0x89ABCDEF, Kind::MmioRead, 0xFED40000, 4, 0x89ABCDEF},
      {"write8", {0x88, 0x11}, 0xFED40010, 0x1234, ~0ULL, Kind::MmioWrite, 0xFED40010, 1, 0x34},
      {"write16", {0x66, 0x89, 0x11}, 0xFED40010, 0x123456, ~0ULL, Kind::MmioWrite, 0xFED40010, 2, 0x3456},
      {"write32", {0x89, 0x11}, 0xFED40010, 0xAA12345678, ~0ULL, Kind::MmioWrite, 0xFED40010, 4, 0x12345678},
      // mov rax, rdx; mov rdx, rcx; out dx, ax   /   mov rdx, rcx; in eax, dx
      {"out16",
       {0x48, 0x89, 0xD0, 0x48, 0x89, 0xCA, 0x66, 0xEF},
       0x80,
       0x99A0B,
       0x99A0B,
       Kind::IoWrite,
       0x80,
       2,
       0x9A0B},
      {"in32", {0x48, 0x89, 0xCA, 0xED}, 0x510, 0, 0x87654321, Kind::IoRead, 0x510, 4, 0x87654321},
      // An unclaimed address in the MMIO hole still is hardware: all-ones.
      {"unclaimed", {0x8B, 0x01}, 0xFEB00000, 0, 0xFFFFFFFF, Kind::MmioRead, 0xFEB00000, 4, 0xFFFFFFFF},
  };
  for (const Case &c : cases) {
    seen.clear();
    const uint64_t rax = Load(c.code)(c.rcx, c.rdx);
    EXPECT_EQ(rax, c.result) << c.name;
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].kind, c.kind) << c.name;
    EXPECT_EQ(seen[0].address, c.address) << c.name;
    EXPECT_EQ(seen[0].width, c.width) << c.name;
    EXPECT_EQ(seen[0].value, c.value) << c.name;
  }
}

TEST_F(TrapStub, HltEndsTheGuardedCallAsAPlatformHalt) {
  Stub stub = Load({0xF4});
  uint64_t after = 0;
  EXPECT_EQ(emu::GuardedCallEx([&] { after = stub(0, 0) + 1; }), emu::GuardExit::Halt);
  EXPECT_EQ(after, 0u);  // nothing after the hlt ran
  EXPECT_TRUE(emu_.Trace().Contains(emu::kind::Halt, "hlt"));
}

sigjmp_buf gForeignJump;
int gForeignFaults = 0;
void ForeignHandler(int, siginfo_t *, void *) {
  ++gForeignFaults;
  siglongjmp(gForeignJump, 1);
}

// Faults that are not a kit instruction in an image go to whoever handled SIGSEGV before: an
// access from host code, and an ordinary load of a non-hardware address from an image.
TEST(TrapChain, PassesOtherFaultsToThePreviousHandler) {
  struct sigaction mine {
  }, saved{};
  mine.sa_sigaction = ForeignHandler;
  mine.sa_flags = SA_SIGINFO;
  sigemptyset(&mine.sa_mask);
  sigaction(SIGSEGV, &mine, &saved);
  {
    emu::Emulator emu;
    emu::Bus bus;
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    const uint8_t load[] = {0x8B, 0x01, 0xC3};  // mov eax, [rcx]; ret
    std::memcpy(page, load, sizeof load);
    emu::trap::RegisterImage(reinterpret_cast<uintptr_t>(page), 4096);
    ASSERT_TRUE(emu::trap::Installed());
    auto stub = reinterpret_cast<uint64_t(__attribute__((ms_abi)) *)(uint64_t)>(page);

    gForeignFaults = 0;
    if (sigsetjmp(gForeignJump, 1) == 0) stub(0x10);  // a NULL-page load is a bug, not MMIO
    EXPECT_EQ(gForeignFaults, 1);
    if (sigsetjmp(gForeignJump, 1) == 0) (void)*reinterpret_cast<volatile uint32_t *>(0xE0000000ULL);
    EXPECT_EQ(gForeignFaults, 2);
    EXPECT_TRUE(bus.Unclaimed().empty());

    emu::trap::UnregisterImage(reinterpret_cast<uintptr_t>(page));
    EXPECT_FALSE(emu::trap::Installed());
    munmap(page, 4096);
  }
  struct sigaction now {};
  sigaction(SIGSEGV, nullptr, &now);
  EXPECT_EQ(now.sa_sigaction, &ForeignHandler);  // the previous handler is back
  sigaction(SIGSEGV, &saved, nullptr);
}

// An event whose notify function points nowhere (a misloaded driver's): the platform checks it
// before the call and halts instead of calling it; a function of the program's own is called.
TEST(TrapChain, AnEventWhoseNotifyFunctionPointsNowhereHaltsThePlatform) {
  emu::Emulator emu;
  emu::ImageLoader loader(emu);
  EFI_EVENT bad = nullptr, good = nullptr;
  ASSERT_EQ(emu.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, reinterpret_cast<EFI_EVENT_NOTIFY>(0x41414141), nullptr, &bad),
            EFI_SUCCESS);
  static int called = 0;
  ASSERT_EQ(emu.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) __attribute__((ms_abi)) { ++called; },
                            nullptr, &good),
            EFI_SUCCESS);
  EXPECT_EQ(emu::GuardedCallEx([&] { emu.SignalEvent(good); }), emu::GuardExit::Returned);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(emu::GuardedCallEx([&] { emu.SignalEvent(bad); }), emu::GuardExit::Halt);
  EXPECT_TRUE(emu.Trace().Contains(emu::kind::Halt, "'s notify function at 0x41414141 lies in no loaded image"));
}

// Outside a guarded call (no platform to halt) an image's undefined opcode, breakpoint and division
// by zero go to the handler each signal had before, named on the way; SIGSEGV's is left alone.
TEST(TrapChain, PassesEachSignalToItsOwnPreviousHandler) {
  const struct {
    int sig;
    std::vector<uint8_t> code;
    const char *said;
  } cases[] = {
      {SIGILL, {0x0F, 0x0B}, "emulator: Faulty faulted at +0x0 (invalid instruction)"},
      {SIGTRAP, {0xCC, 0xC3}, "emulator: Faulty faulted at +0x0 (breakpoint)"},
      {SIGFPE, {0x31, 0xC0, 0x31, 0xD2, 0xF7, 0xF1, 0xC3}, "emulator: Faulty faulted at +0x4 (division by zero)"},
  };
  for (const auto &c : cases) {
    struct sigaction mine {}, saved{};
    mine.sa_sigaction = ForeignHandler;
    mine.sa_flags = SA_SIGINFO;
    sigemptyset(&mine.sa_mask);
    sigaction(c.sig, &mine, &saved);
    {
      emu::Emulator emu;
      emu::Bus bus;
      void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(page, MAP_FAILED);
      std::memcpy(page, c.code.data(), c.code.size());
      emu::trap::RegisterImage(reinterpret_cast<uintptr_t>(page), 4096, "Faulty");
      auto stub = reinterpret_cast<uint64_t(__attribute__((ms_abi)) *)(uint64_t)>(page);
      gForeignFaults = 0;
      ::testing::internal::CaptureStderr();
      if (sigsetjmp(gForeignJump, 1) == 0) stub(0);  // ecx 0: the divisor
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(gForeignFaults, 1) << c.said;
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      emu::trap::UnregisterImage(reinterpret_cast<uintptr_t>(page));
      munmap(page, 4096);
    }
    struct sigaction now {};
    sigaction(c.sig, nullptr, &now);
    EXPECT_EQ(now.sa_sigaction, &ForeignHandler);  // the previous handler is back
    sigaction(c.sig, &saved, nullptr);
  }
}

// A real fault inside an image (a NULL table pointer after ExitBootServices, say) names the image
// and the offset before the previous handler takes it.
TEST(TrapChain, NamesTheImageOfAFault) {
  struct sigaction mine {
  }, saved{};
  mine.sa_sigaction = ForeignHandler;
  mine.sa_flags = SA_SIGINFO;
  sigemptyset(&mine.sa_mask);
  sigaction(SIGSEGV, &mine, &saved);
  {
    emu::Emulator emu;
    emu::Bus bus;
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    const uint8_t code[] = {0x90, 0x90, 0x48, 0x8B, 0x41, 0x60, 0xC3};  // nop; nop; mov rax, [rcx+0x60]; ret
    std::memcpy(page, code, sizeof code);
    emu::trap::RegisterImage(reinterpret_cast<uintptr_t>(page), 4096, "LateCaller");
    auto stub = reinterpret_cast<uint64_t(__attribute__((ms_abi)) *)(uint64_t)>(page);
    gForeignFaults = 0;
    ::testing::internal::CaptureStderr();
    if (sigsetjmp(gForeignJump, 1) == 0) stub(0);  // BootServices->... through a NULL table
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(gForeignFaults, 1);
    EXPECT_NE(said.find("emulator: LateCaller faulted at +0x2 (address 0x60)"), std::string::npos) << said;
    emu::trap::UnregisterImage(reinterpret_cast<uintptr_t>(page));
    munmap(page, 4096);
  }
  sigaction(SIGSEGV, &saved, nullptr);
}

}  // namespace

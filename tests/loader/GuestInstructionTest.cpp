// The decoder and executor of the privileged instructions guest code may run: each encoding's
// form, and what carrying it out does to the registers, the bus and the guest processor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/bus/Bus.h"
#include "emulator/components/cpu/GuestCpu.h"
#include "emulator/loader/GuestInstruction.h"

namespace {

using emu::trap::DecodeGuest;
using emu::trap::ExecuteGuest;
using emu::trap::GuestOp;
using emu::trap::GuestPlatform;
using emu::trap::GuestRegisters;
using emu::trap::GuestResult;

TEST(GuestDecode, TellsEachFormOfThePrivilegedInstructions) {
  struct Case {
    std::vector<uint8_t> bytes;
    GuestOp op;
    uint8_t length, width;
    bool portInDx;
    uint8_t port;
    bool rep;
    uint8_t addressWidth;
  } cases[] = {
      {{0xE4, 0x71}, GuestOp::In, 2, 1, false, 0x71, false, 64},          // in al, 0x71
      {{0x66, 0xE5, 0xE4}, GuestOp::In, 3, 2, false, 0xE4, false, 64},    // in ax, 0xE4
      {{0xE5, 0xE4}, GuestOp::In, 2, 4, false, 0xE4, false, 64},          // in eax, 0xE4
      {{0xEC}, GuestOp::In, 1, 1, true, 0, false, 64},                    // in al, dx
      {{0x66, 0xED}, GuestOp::In, 2, 2, true, 0, false, 64},              // in ax, dx
      {{0xED}, GuestOp::In, 1, 4, true, 0, false, 64},                    // in eax, dx
      {{0xE6, 0x70}, GuestOp::Out, 2, 1, false, 0x70, false, 64},         // out 0x70, al
      {{0x66, 0xE7, 0xE4}, GuestOp::Out, 3, 2, false, 0xE4, false, 64},   // out 0xE4, ax
      {{0xE7, 0xE4}, GuestOp::Out, 2, 4, false, 0xE4, false, 64},         // out 0xE4, eax
      {{0xEE}, GuestOp::Out, 1, 1, true, 0, false, 64},                   // out dx, al
      {{0x66, 0xEF}, GuestOp::Out, 2, 2, true, 0, false, 64},             // out dx, ax
      {{0xEF}, GuestOp::Out, 1, 4, true, 0, false, 64},                   // out dx, eax
      {{0x6C}, GuestOp::Ins, 1, 1, false, 0, false, 64},                  // insb
      {{0xF3, 0x66, 0x6D}, GuestOp::Ins, 3, 2, false, 0, true, 64},       // rep insw
      {{0x67, 0xF3, 0x6D}, GuestOp::Ins, 3, 4, false, 0, true, 32},       // addr32 rep insd
      {{0xF3, 0x6E}, GuestOp::Outs, 2, 1, false, 0, true, 64},            // rep outsb
      {{0x66, 0x6F}, GuestOp::Outs, 2, 2, false, 0, false, 64},           // outsw
      {{0x6F}, GuestOp::Outs, 1, 4, false, 0, false, 64},                 // outsd
  };
  for (const Case &c : cases) {
    const auto insn = DecodeGuest(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(insn) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->op, c.op) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->width, c.width) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->portInDx, c.portInDx) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->port, c.port) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->rep, c.rep) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->addressWidth, c.addressWidth) << testing::PrintToString(c.bytes);
  }
}

TEST(GuestDecode, TellsControlRegistersMsrsAndTheRest) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<GuestOp> op;
    uint8_t length, cr, gpr;
  } cases[] = {
      {{0x0F, 0x20, 0xC0}, GuestOp::ReadCr, 3, 0, 0},        // mov rax, cr0
      {{0x0F, 0x20, 0xDB}, GuestOp::ReadCr, 3, 3, 3},        // mov rbx, cr3
      {{0x41, 0x0F, 0x20, 0xE1}, GuestOp::ReadCr, 4, 4, 9},  // mov r9, cr4
      {{0x44, 0x0F, 0x20, 0xC0}, GuestOp::ReadCr, 4, 8, 0},  // mov rax, cr8
      {{0x0F, 0x22, 0xD9}, GuestOp::WriteCr, 3, 3, 1},       // mov cr3, rcx
      {{0x44, 0x0F, 0x22, 0xC2}, GuestOp::WriteCr, 4, 8, 2},  // mov cr8, rdx
      {{0x0F, 0x32}, GuestOp::Rdmsr, 2, 0, 0},
      {{0x0F, 0x30}, GuestOp::Wrmsr, 2, 0, 0},
      {{0xFA}, GuestOp::Cli, 1, 0, 0},
      {{0xFB}, GuestOp::Sti, 1, 0, 0},
      {{0xF4}, GuestOp::Hlt, 1, 0, 0},
      {{0x0F, 0x01, 0x39}, GuestOp::Invlpg, 3, 0, 0},  // invlpg [rcx]
      {{0x0F, 0x09}, GuestOp::Wbinvd, 2, 0, 0},
      // Not the platform's to carry out: a debug register, plain moves, a cut-off instruction.
      {{0x0F, 0x21, 0xF8}, std::nullopt, 0, 0, 0},
      {{0x48, 0x89, 0xC8}, std::nullopt, 0, 0, 0},
      {{0x0F, 0x01, 0x10}, std::nullopt, 0, 0, 0},  // lgdt
      {{0x0F, 0x20}, std::nullopt, 0, 0, 0},
  };
  for (const Case &c : cases) {
    const auto insn = DecodeGuest(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(insn.has_value(), c.op.has_value()) << testing::PrintToString(c.bytes);
    if (!insn) continue;
    EXPECT_EQ(insn->op, *c.op) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->cr, c.cr) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->gpr, c.gpr) << testing::PrintToString(c.bytes);
  }
}

// A port that answers 0xA5 per byte and records what is written to it.
struct Machine {
  emu::Bus bus;
  emu::GuestCpu cpu;
  std::vector<std::pair<uint32_t, uint32_t>> written;  // width, value
  uint32_t reads = 0;
  static inline uint8_t memory[64];
  Machine() {
    bus.AddPorts(
        "probe", 0x500, 4, [this](uint64_t, uint32_t w) { return ++reads, 0xA5A5A5A5U & emu::AllOnes(w); },
        [this](uint64_t, uint32_t w, uint32_t v) { written.push_back({w, v}); });
  }
  static bool InMemory(uint64_t address, uint64_t size) {
    const auto base = reinterpret_cast<uint64_t>(memory);
    return address >= base && address + size <= base + sizeof memory;
  }
  GuestResult Run(std::vector<uint8_t> bytes, GuestRegisters &regs, std::string *why = nullptr) {
    const auto insn = DecodeGuest(bytes.data(), bytes.size());
    EXPECT_TRUE(insn) << testing::PrintToString(bytes);
    if (!insn) return GuestResult::Refused;
    char text[160] = "";
    const GuestResult result = ExecuteGuest(*insn, regs, GuestPlatform{&bus, &cpu, InMemory}, text, sizeof text);
    if (why) *why = text;
    return result;
  }
};

GuestRegisters Regs() {
  GuestRegisters r{};
  for (uint64_t &g : r.gpr) g = 0x1111111111111111ULL;
  r.gpr[2] = 0x500;  // DX: the probe port
  r.rip = 0x1000;
  return r;
}

TEST(GuestExecute, InWritesOnlyItsWidthAndAWholeEaxClearsTheTop) {
  Machine m;
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t rax;
  } cases[] = {
      {{0xEC}, 0x11111111111111A5ULL},
      {{0x66, 0xED}, 0x111111111111A5A5ULL},
      {{0xED}, 0x00000000A5A5A5A5ULL},
  };
  for (const Case &c : cases) {
    GuestRegisters r = Regs();
    ASSERT_EQ(m.Run(c.bytes, r), GuestResult::Done);
    EXPECT_EQ(r.gpr[0], c.rax) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.rip, 0x1000 + c.bytes.size());
  }
}

TEST(GuestExecute, OutSendsItsWidth) {
  Machine m;
  GuestRegisters r = Regs();
  r.gpr[0] = 0x8877665544332211ULL;
  ASSERT_EQ(m.Run({0xEE}, r), GuestResult::Done);
  ASSERT_EQ(m.Run({0x66, 0xEF}, r), GuestResult::Done);
  ASSERT_EQ(m.Run({0xEF}, r), GuestResult::Done);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{1, 0x11}, {2, 0x2211}, {4, 0x44332211}};
  EXPECT_EQ(m.written, expected);
}

TEST(GuestExecute, RepStringFormsFollowCountDirectionAndAddressSize) {
  Machine m;
  const auto base = reinterpret_cast<uint64_t>(Machine::memory);
  std::memset(Machine::memory, 0, sizeof Machine::memory);
  // rep outsb: RCX bytes from RSI upwards, RCX ends at zero.
  for (int i = 0; i < 4; ++i) Machine::memory[i] = uint8_t(0x40 + i);
  GuestRegisters r = Regs();
  r.gpr[6] = base;
  r.gpr[1] = 4;
  ASSERT_EQ(m.Run({0xF3, 0x6E}, r), GuestResult::Done);
  EXPECT_EQ(m.written.size(), 4u);
  EXPECT_EQ(m.written.back().second, 0x43u);
  EXPECT_EQ(r.gpr[6], base + 4);
  EXPECT_EQ(r.gpr[1], 0u);
  // std; rep insw: downwards from RDI.
  r = Regs();
  r.rflags = 1ULL << 10;
  r.gpr[7] = base + 16;
  r.gpr[1] = 3;
  ASSERT_EQ(m.Run({0xF3, 0x66, 0x6D}, r), GuestResult::Done);
  EXPECT_EQ(r.gpr[7], base + 10);
  EXPECT_EQ(Machine::memory[12], 0xA5);
  EXPECT_EQ(Machine::memory[17], 0xA5);
  EXPECT_EQ(Machine::memory[11], 0);
  // Without REP one element, RCX untouched.
  r = Regs();
  r.gpr[7] = base + 32;
  ASSERT_EQ(m.Run({0x6D}, r), GuestResult::Done);
  EXPECT_EQ(r.gpr[7], base + 36);
  EXPECT_EQ(r.gpr[1], 0x1111111111111111ULL);
  // A string that runs out of guest memory stops there, refused, with the elements done kept.
  r = Regs();
  r.gpr[7] = base + 60;
  r.gpr[1] = 2;
  std::string why;
  EXPECT_EQ(m.Run({0xF3, 0x6D}, r, &why), GuestResult::Refused);
  EXPECT_EQ(r.gpr[1], 1u);
  EXPECT_NE(why.find("ins writes 0x"), std::string::npos) << why;
  EXPECT_NE(why.find("outside the guest's memory"), std::string::npos) << why;
  // The address-size prefix counts in ECX and moves EDI only (the top half cleared).
  r = Regs();
  r.gpr[7] = 0xFFFFFFFFFFFFFFFFULL;
  r.gpr[1] = 0xFFFFFFFF00000000ULL;  // ECX 0: nothing at all
  ASSERT_EQ(m.Run({0x67, 0xF3, 0x6C}, r), GuestResult::Done);
  EXPECT_EQ(r.gpr[7], 0xFFFFFFFFFFFFFFFFULL);
  // An FS or GS override names a base that is the host thread's.
  r = Regs();
  r.gpr[6] = base;
  EXPECT_EQ(m.Run({0x64, 0x6E}, r, &why), GuestResult::Refused);
  EXPECT_NE(why.find("FS or GS override"), std::string::npos) << why;
}

TEST(GuestExecute, ControlRegistersAcceptOnlyWhatLeavesPagingAndTheModeAlone) {
  Machine m;
  struct Case {
    std::vector<uint8_t> bytes;  // mov crN, rcx
    uint64_t value;
    bool accepted;
    std::string why;
  } cases[] = {
      {{0x0F, 0x22, 0xC1}, emu::GuestCpu::kCr0, true, ""},
      {{0x0F, 0x22, 0xC1}, emu::GuestCpu::kCr0 | emu::GuestCpu::kCr0Ts, true, ""},
      {{0x0F, 0x22, 0xC1}, emu::GuestCpu::kCr0 & ~(1ULL << 31), false, "writes CR0 = 0x10033 over 0x"},
      {{0x0F, 0x22, 0xC1}, emu::GuestCpu::kCr0 & ~(1ULL << 16), false, "which would change paging or the mode"},
      {{0x0F, 0x22, 0xD9}, 0x123000, false, "writes CR3 = 0x123000 over 0x0, which would change paging"},
      {{0x0F, 0x22, 0xE1}, 0, false, "writes CR4 = 0x0 over 0x"},
      {{0x44, 0x0F, 0x22, 0xC1}, 5, true, ""},
      {{0x0F, 0x22, 0xD1}, 0x1000, false, "writes CR2, which the platform does not give guest code"},
  };
  for (const Case &c : cases) {
    GuestRegisters r = Regs();
    r.gpr[1] = c.value;
    std::string why;
    EXPECT_EQ(m.Run(c.bytes, r, &why) == GuestResult::Done, c.accepted) << testing::PrintToString(c.bytes) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  GuestRegisters r = Regs();
  ASSERT_EQ(m.Run({0x44, 0x0F, 0x20, 0xC0}, r), GuestResult::Done);  // mov rax, cr8
  EXPECT_EQ(r.gpr[0], 5u);
  ASSERT_EQ(m.Run({0x0F, 0x20, 0xC0}, r), GuestResult::Done);  // mov rax, cr0: TS as written
  EXPECT_EQ(r.gpr[0], emu::GuestCpu::kCr0 | emu::GuestCpu::kCr0Ts);
  // CR4 takes its own value with PGE toggled (a flush of the global translations).
  ASSERT_EQ(m.Run({0x0F, 0x20, 0xE1}, r), GuestResult::Done);  // mov rcx, cr4
  EXPECT_EQ(r.gpr[1] & emu::GuestCpu::kCr4, emu::GuestCpu::kCr4);
  r.gpr[1] ^= emu::GuestCpu::kCr4Pge;
  EXPECT_EQ(m.Run({0x0F, 0x22, 0xE1}, r), GuestResult::Done);
  std::string why;
  EXPECT_EQ(m.Run({0x0F, 0x20, 0xD8}, r, &why), GuestResult::Refused);  // CR3 without page tables
  EXPECT_NE(why.find("reads CR3"), std::string::npos) << why;
}

TEST(GuestExecute, MsrsComeFromTheTableAndAnUnknownOneIsNamed) {
  Machine m;
  struct Case {
    uint32_t msr;
    bool write;
    uint64_t value;
    bool accepted;
    std::string why;
  } cases[] = {
      {emu::GuestCpu::kEfer, false, 0xD00, true, ""},
      {emu::GuestCpu::kApicBase, false, 0xFEE00900, true, ""},
      {emu::GuestCpu::kEfer, true, 0xD00, true, ""},
      {emu::GuestCpu::kEfer, true, 0x500, false, "writes IA32_EFER = 0x500 over 0xD00, which the platform does not allow"},
      {emu::GuestCpu::kPat, true, 0x0606060606060606ULL, true, ""},
      {emu::GuestCpu::kPat, false, 0x0606060606060606ULL, true, ""},
      {emu::GuestCpu::kFsBase, false, 0, true, ""},
      {emu::GuestCpu::kFsBase, true, 0, true, ""},
      {emu::GuestCpu::kFsBase, true, 0x7000, false, "writes IA32_FS_BASE = 0x7000"},
      {0x12345678, false, 0, false, "reads MSR 0x12345678, which this platform does not have"},
      {0x12345678, true, 1, false, "writes MSR 0x12345678 = 0x1, which this platform does not have"},
  };
  for (const Case &c : cases) {
    GuestRegisters r = Regs();
    r.gpr[1] = c.msr;
    r.gpr[0] = c.write ? (c.value & 0xFFFFFFFFULL) : 0x1111111111111111ULL;
    r.gpr[2] = c.write ? c.value >> 32 : 0x1111111111111111ULL;
    std::string why;
    const GuestResult result = m.Run(c.write ? std::vector<uint8_t>{0x0F, 0x30} : std::vector<uint8_t>{0x0F, 0x32}, r, &why);
    EXPECT_EQ(result == GuestResult::Done, c.accepted) << std::hex << c.msr << " " << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    if (!c.write && c.accepted) {
      EXPECT_EQ(r.gpr[0], c.value & 0xFFFFFFFFULL) << std::hex << c.msr;
      EXPECT_EQ(r.gpr[2], c.value >> 32) << std::hex << c.msr;
    }
  }
}

TEST(GuestExecute, CliAndStiKeepThePlatformsFlagAndHltIsLeftToTheCaller) {
  Machine m;
  GuestRegisters r = Regs();
  ASSERT_EQ(m.Run({0xFA}, r), GuestResult::Done);
  EXPECT_FALSE(m.cpu.InterruptsOn());
  ASSERT_EQ(m.Run({0xFB}, r), GuestResult::Done);
  EXPECT_TRUE(m.cpu.InterruptsOn());
  EXPECT_EQ(r.rip, 0x1002u);
  EXPECT_EQ(m.Run({0xF4}, r), GuestResult::Idle);
  EXPECT_EQ(r.rip, 0x1002u);
  // Without a processor there is nothing to carry them out on.
  const auto cli = DecodeGuest(std::vector<uint8_t>{0xFA}.data(), 1);
  char why[160] = "";
  EXPECT_EQ(ExecuteGuest(*cli, r, GuestPlatform{&m.bus, nullptr, Machine::InMemory}, why, sizeof why),
            GuestResult::Refused);
}

}  // namespace

namespace {

using emu::trap::DecodeGuestMmio;
using emu::trap::ExecuteGuestMmio;

TEST(GuestDecode, TellsTheMovesToAndFromMemoryMappedHardware) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<GuestOp> op;
    uint8_t width, gpr, registerWidth;
    bool immediate;
    uint64_t value;
  } cases[] = {
      {{0x41, 0x8B, 0x00}, GuestOp::MmioRead, 4, 0, 4, false, 0},                    // mov eax, [r8]
      {{0x49, 0x8B, 0x18}, GuestOp::MmioRead, 8, 3, 8, false, 0},                    // mov rbx, [r8]
      {{0x41, 0x0F, 0xB7, 0x08}, GuestOp::MmioRead, 2, 1, 4, false, 0},              // movzx ecx, word [r8]
      {{0x45, 0x8A, 0x08}, GuestOp::MmioRead, 1, 9, 1, false, 0},                    // mov r9b, [r8]
      {{0x40, 0x8A, 0x30}, GuestOp::MmioRead, 1, 6, 1, false, 0},                    // mov sil, [rax]
      {{0x66, 0x41, 0x89, 0x10}, GuestOp::MmioWrite, 2, 2, 2, false, 0},             // mov [r8], dx
      {{0x41, 0xC7, 0x00, 0x78, 0x56, 0x34, 0x12}, GuestOp::MmioWrite, 4, 0, 0, true, 0x12345678},  // mov dword [r8], imm
      {{0xC6, 0x40, 0x10, 0x5A}, GuestOp::MmioWrite, 1, 0, 0, true, 0x5A},           // mov byte [rax+0x10], 0x5A
      // Not carried out: a high byte register, arithmetic on memory, a sign extension, FS.
      {{0x8A, 0x20}, std::nullopt, 0, 0, 0, false, 0},                               // mov ah, [rax]
      {{0x03, 0x00}, std::nullopt, 0, 0, 0, false, 0},                               // add eax, [rax]
      {{0x0F, 0xBF, 0x00}, std::nullopt, 0, 0, 0, false, 0},                         // movsx eax, word [rax]
      {{0x64, 0x8B, 0x00}, std::nullopt, 0, 0, 0, false, 0},                         // mov eax, fs:[rax]
  };
  for (const Case &c : cases) {
    const auto insn = DecodeGuestMmio(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(insn.has_value(), c.op.has_value()) << testing::PrintToString(c.bytes);
    if (!insn) continue;
    EXPECT_EQ(insn->op, *c.op) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->length, c.bytes.size()) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->width, c.width) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->immediate, c.immediate) << testing::PrintToString(c.bytes);
    if (c.immediate)
      EXPECT_EQ(insn->value, c.value) << testing::PrintToString(c.bytes);
    else
      EXPECT_EQ(std::pair(insn->gpr, insn->registerWidth), std::pair(c.gpr, c.registerWidth))
          << testing::PrintToString(c.bytes);
  }
}

TEST(GuestExecute, MemoryMappedMovesReachTheBusAtTheFaultAddress) {
  emu::Bus bus;
  std::vector<std::pair<uint32_t, uint32_t>> written;  // offset, value
  bus.AddRegion(
      "probe", 0xC1000000, 0x1000, [](uint64_t off, uint32_t) { return uint32_t(0xA0B0C0D0 + off); },
      [&](uint64_t off, uint32_t, uint32_t v) { written.push_back({uint32_t(off), v}); });
  struct Case {
    std::vector<uint8_t> bytes;
    unsigned gpr;
    uint64_t after;
  } reads[] = {
      {{0x41, 0x8B, 0x00}, 0, 0x00000000A0B0C0D0ULL},        // mov eax: the top half cleared
      {{0x49, 0x8B, 0x18}, 3, 0xA0B0C0D4A0B0C0D0ULL},        // mov rbx: two halves, low first
      {{0x41, 0x0F, 0xB7, 0x08}, 1, 0x000000000000C0D0ULL},  // movzx ecx, word
      {{0x45, 0x8A, 0x08}, 9, 0x11111111111111D0ULL},        // mov r9b: the rest kept
  };
  for (const Case &c : reads) {
    GuestRegisters r{};
    for (uint64_t &g : r.gpr) g = 0x1111111111111111ULL;
    r.rip = 0x2000;
    const auto insn = DecodeGuestMmio(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(insn);
    ExecuteGuestMmio(*insn, r, bus, 0xC1000000);
    EXPECT_EQ(r.gpr[c.gpr], c.after) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.rip, 0x2000 + c.bytes.size());
  }
  GuestRegisters r{};
  r.gpr[2] = 0x99998888BEEFULL;
  const std::vector<uint8_t> store16 = {0x66, 0x41, 0x89, 0x10}, storeImm = {0x41, 0xC7, 0x00, 0x78, 0x56, 0x34, 0x12};
  ExecuteGuestMmio(*DecodeGuestMmio(store16.data(), store16.size()), r, bus, 0xC1000010);
  ExecuteGuestMmio(*DecodeGuestMmio(storeImm.data(), storeImm.size()), r, bus, 0xC1000020);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x10, 0x8888BEEF & 0xFFFF}, {0x20, 0x12345678}};
  EXPECT_EQ(written, expected);
}

}  // namespace

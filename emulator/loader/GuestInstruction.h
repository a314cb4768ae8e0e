// The instructions guest code (an image, or code in emulated memory) may execute on this
// platform although user mode faults on them: port I/O in every form, the control registers, the
// MSRs of the processor's table, CLI/STI, HLT, INVLPG and WBINVD. Decoded with a decoder library
// (which allocates nothing, so this runs in the trap handler) and carried out against the bus and
// the guest processor; the kit's fixed encodings keep their own fast path in Trap.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace emu {
class Bus;
class GuestCpu;
}  // namespace emu

namespace emu::trap {

enum class GuestOp { In, Out, Ins, Outs, ReadCr, WriteCr, Rdmsr, Wrmsr, Cli, Sti, Hlt, Invlpg, Wbinvd, MmioRead, MmioWrite };

struct GuestInstruction {
  GuestOp op;
  uint8_t length;
  uint8_t width = 0;         // port accesses: 1, 2 or 4 bytes
  uint8_t addressWidth = 64;  // string forms: 32 with the address-size prefix
  bool rep = false;
  bool portInDx = false;     // else `port` is the immediate
  uint8_t port = 0;
  bool foreignSegment = false;  // an FS or GS override: those bases are the host thread's
  uint8_t cr = 0;            // mov to/from CRn
  uint8_t gpr = 0;           // its general register, 0 (RAX) ... 15 (R15); MMIO: the register read or written
  uint8_t registerWidth = 0;  // MMIO: that register's bytes (a MOVZX reads fewer than it writes)
  bool immediate = false;    // MMIO write of an immediate
  uint64_t value = 0;        // that immediate
};

// One of those instructions at the start of bytes (at most `available` readable), else nothing.
std::optional<GuestInstruction> DecodeGuest(const uint8_t *bytes, size_t available);

// A MOV or MOVZX between a general register (or an immediate) and memory, for a page fault at a
// hardware address: `width` is the memory operand's size (1, 2, 4 or 8 bytes). Else nothing.
std::optional<GuestInstruction> DecodeGuestMmio(const uint8_t *bytes, size_t available);

// The general registers in encoding order (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8 ... R15).
struct GuestRegisters {
  uint64_t gpr[16];
  uint64_t rip;
  uint64_t rflags;
};

struct GuestPlatform {
  Bus *bus;
  GuestCpu *cpu;  // NULL: no processor state, so CR, MSR, CLI and STI are refused
  // Whether [address, address + size) is guest memory a string instruction may read or write.
  bool (*memory)(uint64_t address, uint64_t size);
};

enum class GuestResult {
  Done,    // carried out, RIP past it
  Refused,  // not allowed: `why` says what the instruction tried
  Idle,    // HLT: the caller decides whether time passes or the platform halts
};

GuestResult ExecuteGuest(const GuestInstruction &insn, GuestRegisters &regs, const GuestPlatform &platform, char *why,
                         size_t size);
// The MMIO access at `address` (where the page fault was) on the bus; RIP moves past it.
void ExecuteGuestMmio(const GuestInstruction &insn, GuestRegisters &regs, Bus &bus, uint64_t address);

}  // namespace emu::trap

#include "emulator/loader/Trap.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/bus/Bus.h"
#include "emulator/components/cpu/GuestCpu.h"
#include "emulator/core/Emulator.h"
#include "emulator/core/GuardedCall.h"
#include "emulator/loader/GuestInstruction.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define DXE_EMU_HAVE_MEMCHECK 1
#endif

namespace emu::trap {
namespace {

struct Encoding {
  uint8_t bytes[3];
  uint8_t length;
  Op op;
};
// Exactly the kit's encodings; no other instruction of an image is ever emulated.
constexpr Encoding kEncodings[] = {
    {{0x0F, 0xB6, 0x01}, 3, Op::MmioRead8},
    {{0x0F, 0xB7, 0x01}, 3, Op::MmioRead16},
    {{0x8B, 0x01}, 2, Op::MmioRead32},
    {{0x88, 0x11}, 2, Op::MmioWrite8},
    {{0x66, 0x89, 0x11}, 3, Op::MmioWrite16},
    {{0x89, 0x11}, 2, Op::MmioWrite32},
    {{0x66, 0xEF}, 2, Op::IoWrite16},
    {{0xED}, 1, Op::IoRead32},
    {{0xF4}, 1, Op::Halt},
};

struct ImageRange {
  uintptr_t base;
  size_t size;
  std::string name;
};

// Touched only outside the handler, on the thread that runs the images; the handler only reads.
std::vector<ImageRange> gImages;
// The faults an image's own instruction can raise: SIGSEGV (a page fault, a privileged instruction,
// hlt, in/out), SIGILL (ud2, an undefined opcode), SIGFPE (a division by zero or overflow), SIGTRAP
// (int3) and SIGBUS (a misaligned access with alignment checking on). Each keeps the handler that
// was installed before it.
constexpr int kSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGBUS};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction gPrevious[kSignalCount];
stack_t gPreviousStack;
void *gStack = nullptr;
bool gFaultsHalt = false;
bool (*gProtectedMemoryHook)(uintptr_t, bool) = nullptr;
constexpr size_t kStackSize = 256 * 1024;

// The 32-bit MMIO hole: a faulting kit access here is hardware even if no model claims it (it is
// then recorded as unclaimed); anywhere else only addresses a bus region claims count.
constexpr uint64_t kMmioHoleBase = 0xC0000000ULL;
constexpr uint64_t kMmioHoleEnd = 0x100000000ULL;

bool IsHardwareAddress(Bus &bus, uint64_t address) {
  return (address >= kMmioHoleBase && address < kMmioHoleEnd) || bus.Claims(address);
}

const ImageRange *ImageAt(uintptr_t address) {
  for (const ImageRange &r : gImages)
    if (address - r.base < r.size) return &r;
  return nullptr;
}

// Inside one of the emulator's allocations (pool or pages), where only guest code and data live.
bool InEmulatedMemory(uintptr_t address) {
  // The arena's bounds first: host code never lies there, and its allocation records are not read
  // for a fault of the platform's own code.
  const bool inArena = (address >= kArenaLowBase && address < kArenaLowEnd) ||
                       (address >= kArenaHighBase && address < kArenaHighEnd);
  const Emulator *emu = Emulator::Current();
  return inArena && emu && emu->FindAllocation(uint64_t{address}).has_value();
}

// Bytes readable at address when it lies inside a registered image.
size_t ImageBytesAt(uintptr_t address) {
  const ImageRange *r = ImageAt(address);
  return r ? r->base + r->size - address : 0;
}

// Bytes of guest code readable at address: to the end of its image, or of the allocation of
// emulated memory it lies in.
size_t GuestBytesAt(uintptr_t address) {
  if (const size_t inImage = ImageBytesAt(address)) return inImage;
  if (!InEmulatedMemory(address)) return 0;
  const auto record = Emulator::Current()->FindAllocation(uint64_t{address});
  return record->Address + record->Size - address;
}

// The stack of the thread that runs the images (guests run on it), taken when the handler is
// installed: the handler itself must not ask for it.
uintptr_t gGuestStackLow = 0, gGuestStackHigh = 0;

void NoteGuestStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void *low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0) {
    gGuestStackLow = reinterpret_cast<uintptr_t>(low);
    gGuestStackHigh = gGuestStackLow + size;
  }
  pthread_attr_destroy(&attr);
}

// Memory a string instruction of guest code may read or write: inside one image, one allocation,
// or the stack the guest runs on.
bool GuestMemory(uint64_t address, uint64_t size) {
  if (size == 0 || address + size < address) return false;
  const uint64_t last = address + size - 1;
  if (address >= gGuestStackLow && last < gGuestStackHigh) return true;
  if (const ImageRange *r = ImageAt(address)) return last - r->base < r->size;
  if (!InEmulatedMemory(address)) return false;
  const auto record = Emulator::Current()->FindAllocation(address);
  return last < record->Address + record->Size;
}

// Where guest code at rip lies, for a halt: "<image> at +0x<rva>" or "code at 0x<address> in
// emulated memory".
void DescribePlace(uintptr_t rip, char *text, size_t size) {
  if (const ImageRange *image = ImageAt(rip))
    std::snprintf(text, size, "%s at +0x%zX", image->name.c_str(), size_t(rip - image->base));
  else
    std::snprintf(text, size, "code at 0x%llX in emulated memory", static_cast<unsigned long long>(rip));
}

// Consecutive HLTs that found nothing else happening between them (no trace entry): an idle loop
// that nothing ends, which halts after this many timer events instead of running on forever.
constexpr unsigned kIdleHltLimit = 10000;
uintptr_t gIdleRip = 0;
size_t gIdleTraceSize = 0;
unsigned gIdleHlts = 0;

// HLT: with the platform's interrupts on (the flag set, TPL below TPL_HIGH_LEVEL) and a timer
// armed, the virtual clock moves to its deadline and the due timers are signalled, as the timer
// interrupt would wake the processor (their notifications run at the next service call: none can
// run inside the handler); otherwise nothing can ever wake it and the platform halts.
void Hlt(uintptr_t rip, uint8_t length, greg_t *gregs) {
  Emulator *emu = Emulator::Current();
  const GuestCpu *cpu = ActiveCpu();
  const auto deadline = emu ? emu->NextTimerDeadlineNs() : std::nullopt;
  // Why nothing can wake it, when a timer is armed (without one, a plain "hlt in ...").
  const char *asleep = "";
  if (deadline && cpu && !cpu->InterruptsOn()) {
    asleep = " (interrupts off)";
  } else if (deadline && cpu && emu->CurrentTpl() >= TPL_HIGH_LEVEL) {
    asleep = " (at TPL_HIGH_LEVEL)";
  } else if (deadline && cpu) {
    const size_t traced = emu->Trace().Entries().size();
    gIdleHlts = rip == gIdleRip && traced == gIdleTraceSize ? gIdleHlts + 1 : 0;
    gIdleRip = rip;
    gIdleTraceSize = traced;
    if (gIdleHlts < kIdleHltLimit) {
      emu->PassTime(*deadline > emu->NowNs() ? *deadline - emu->NowNs() : 0);
      gregs[REG_RIP] = static_cast<greg_t>(rip + length);
      return;
    }
    asleep = " (woken by timers over and over with nothing else happening)";
  }
  // A stack buffer: nothing with a destructor may live across the unwinding.
  char place[160];
  DescribePlace(rip, place, sizeof place);
  char why[256];
  std::snprintf(why, sizeof why, "hlt %s %s%s", ImageAt(rip) ? "in" : "of", place, asleep);
  PlatformHalt(why);  // unwinds to the guard of the image call
}

// The general registers of the signal context in encoding order.
constexpr int kGregOf[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                             REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// A privileged instruction of guest code, decoded and carried out; false when it is none the
// platform knows (the fault then goes its usual way).
bool CarryOut(uintptr_t rip, size_t available, greg_t *gregs, Bus &bus) {
  const auto insn = DecodeGuest(reinterpret_cast<const uint8_t *>(rip), available);
  if (!insn) return false;
  if (insn->op == GuestOp::Hlt) {
    Hlt(rip, insn->length, gregs);
    return true;
  }
  GuestRegisters regs{};
  for (int i = 0; i < 16; ++i) regs.gpr[i] = static_cast<uint64_t>(gregs[kGregOf[i]]);
  regs.rip = rip;
  regs.rflags = static_cast<uint64_t>(gregs[REG_EFL]);
  if (Emulator *emu = Emulator::Current()) emu->PassTime(kHardwareAccessNs);
  char why[160];
  const GuestPlatform platform{&bus, ActiveCpu(), GuestMemory};
  if (ExecuteGuest(*insn, regs, platform, why, sizeof why) != GuestResult::Done) {
    char place[160];
    DescribePlace(rip, place, sizeof place);
    char text[336];
    std::snprintf(text, sizeof text, "%s %s", place, why);
    PlatformHalt(text);
  }
  for (int i = 0; i < 16; ++i) gregs[kGregOf[i]] = static_cast<greg_t>(regs.gpr[i]);
  gregs[REG_RIP] = static_cast<greg_t>(regs.rip);
  return true;
}

size_t SignalIndex(int sig) {
  for (size_t i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return 0;
}

void Chain(int sig, siginfo_t *info, void *context) {
  const struct sigaction &previous = gPrevious[SignalIndex(sig)];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) return previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    return previous.sa_handler(sig);
  }
  // Nobody else wants it: back to the default action, which the re-executed fault then takes.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
}

// The fault must be what the instruction itself causes: a page fault at RCX for MMIO, a general
// protection fault (SI_KERNEL) for a privileged port or hlt instruction.
bool FaultMatches(const Instruction &insn, const siginfo_t *info, uint64_t rcx, Bus &bus) {
  if (IsMmio(insn.op))
    return info->si_code != SI_KERNEL && reinterpret_cast<uint64_t>(info->si_addr) == rcx &&
           IsHardwareAddress(bus, rcx);
  return info->si_code == SI_KERNEL;
}

// Where the instruction that raised `sig` starts: int3 reports the address after itself.
uintptr_t FaultingInstruction(int sig, uintptr_t rip) {
  if (sig == SIGTRAP && rip > 0 && ImageAt(rip - 1) && *reinterpret_cast<const uint8_t *>(rip - 1) == 0xCC)
    return rip - 1;
  if (sig == SIGTRAP && rip > 1 && ImageAt(rip - 2) && reinterpret_cast<const uint8_t *>(rip - 2)[0] == 0xCD)
    return rip - 2;  // int n
  return rip;
}

// What the fault was, for the halt: the signal, and for a page fault the address it touched.
void DescribeFault(int sig, const siginfo_t *info, char *text, size_t size) {
  const auto address = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info->si_addr));
  switch (sig) {
    case SIGILL: std::snprintf(text, size, "invalid instruction"); break;
    case SIGFPE:
      std::snprintf(text, size, "%s", info->si_code == FPE_INTDIV   ? "division by zero"
                                      : info->si_code == FPE_INTOVF ? "division overflow"
                                                                    : "arithmetic fault");
      break;
    case SIGTRAP: std::snprintf(text, size, "breakpoint"); break;
    case SIGBUS:
      // An alignment check fault carries no address.
      if (info->si_code == BUS_ADRALN)
        std::snprintf(text, size, "misaligned access");
      else
        std::snprintf(text, size, "bus error at address 0x%llX", address);
      break;
    default:
      if (info->si_code == SI_KERNEL)
        std::snprintf(text, size, "general protection");
      else
        std::snprintf(text, size, "address 0x%llX", address);
  }
}

void Handler(int sig, siginfo_t *info, void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
  greg_t *gregs = uc->uc_mcontext.gregs;
  const auto rip = FaultingInstruction(sig, static_cast<uintptr_t>(gregs[REG_RIP]));
  if (sig == SIGSEGV && info->si_code == SEGV_ACCERR && gProtectedMemoryHook != nullptr &&
      gProtectedMemoryHook(reinterpret_cast<uintptr_t>(info->si_addr), ImageAt(rip) != nullptr || InEmulatedMemory(rip)))
    return;
  Bus *bus = ActiveBus();
  const size_t inImage = sig == SIGSEGV ? ImageBytesAt(rip) : 0;
  if (bus && inImage) {
    const auto insn = Decode(reinterpret_cast<const uint8_t *>(rip), inImage);
    if (insn && FaultMatches(*insn, info, static_cast<uint64_t>(gregs[REG_RCX]), *bus)) {
      if (insn->op == Op::Halt) return Hlt(rip, insn->length, gregs);
      Registers regs{static_cast<uint64_t>(gregs[REG_RAX]), static_cast<uint64_t>(gregs[REG_RCX]),
                     static_cast<uint64_t>(gregs[REG_RDX]), rip};
      if (Emulator *emu = Emulator::Current()) emu->PassTime(kHardwareAccessNs);
      Execute(*insn, regs, *bus);
      gregs[REG_RAX] = static_cast<greg_t>(regs.rax);
      gregs[REG_RIP] = static_cast<greg_t>(regs.rip);
      return;
    }
  }
  // A page fault at a hardware address by any other move of guest code: that access on the bus.
  if (bus && sig == SIGSEGV && info->si_code != SI_KERNEL) {
    const auto address = reinterpret_cast<uint64_t>(info->si_addr);
    const size_t available = GuestBytesAt(rip);
    const auto insn = available && IsHardwareAddress(*bus, address)
                          ? DecodeGuestMmio(reinterpret_cast<const uint8_t *>(rip), available)
                          : std::nullopt;
    if (insn) {
      GuestRegisters regs{};
      for (int i = 0; i < 16; ++i) regs.gpr[i] = static_cast<uint64_t>(gregs[kGregOf[i]]);
      regs.rip = rip;
      if (Emulator *emu = Emulator::Current()) emu->PassTime(kHardwareAccessNs);
      ExecuteGuestMmio(*insn, regs, *bus, address);
      for (int i = 0; i < 16; ++i) gregs[kGregOf[i]] = static_cast<greg_t>(regs.gpr[i]);
      gregs[REG_RIP] = static_cast<greg_t>(regs.rip);
      return;
    }
  }
  // Any other instruction user mode may not execute (a general protection fault) in guest code:
  // decoded, and carried out as the platform lets firmware.
  if (bus && sig == SIGSEGV && info->si_code == SI_KERNEL) {
    const size_t available = GuestBytesAt(rip);
    if (available && CarryOut(rip, available, gregs, *bus)) return;
  }
  if (gFaultsHalt && GuardDepth() > 0 && sig == SIGSEGV && !ImageAt(rip) && info->si_code != SI_KERNEL &&
      reinterpret_cast<uintptr_t>(info->si_addr) == rip) {
    // A call through a pointer to nowhere (a protocol member left NULL, say): the return address
    // the call just pushed names the image that made it. Images run on the host thread's stack,
    // so the slot at RSP is readable.
    const auto rsp = static_cast<uintptr_t>(gregs[REG_RSP]);
    const uintptr_t from = rsp != 0 && rsp % 8 == 0 ? *reinterpret_cast<const uintptr_t *>(rsp) : 0;
    if (const ImageRange *caller = ImageAt(from)) {
      char why[192];
      std::snprintf(why, sizeof why, "%s called address 0x%llX from +0x%zX", caller->name.c_str(),
                    static_cast<unsigned long long>(rip), size_t(from - caller->base));
      PlatformHalt(why);
    }
  }
  if (gFaultsHalt && GuardDepth() > 0 && !ImageAt(rip) && InEmulatedMemory(rip)) {
    // Code running in emulated memory outside every image: a driver jumped into pool or page data
    // (through a pointer it installed itself, say). Guest memory all the same: the platform halts.
    char what[64];
    DescribeFault(sig, info, what, sizeof what);
    char why[192];
    std::snprintf(why, sizeof why, "code at 0x%llX, in emulated memory outside every image, faulted (%s)",
                  static_cast<unsigned long long>(rip), what);
    PlatformHalt(why);
  }
  if (const ImageRange *image = ImageAt(rip)) {
    // A real fault in an image (a NULL table pointer after ExitBootServices, an undefined opcode, a
    // division by zero): name the image before the previous handler reports it, or halt the
    // platform with it. snprintf and write only: this is a signal handler.
    const size_t offset = rip - image->base, shown = std::min<size_t>(ImageBytesAt(rip), 4);
    const auto *code = reinterpret_cast<const uint8_t *>(rip);
    char bytes[16] = "";
    for (size_t i = 0; i < shown; ++i) std::snprintf(bytes + 3 * i, sizeof bytes - 3 * i, " %02X", code[i]);
    char what[64];
    DescribeFault(sig, info, what, sizeof what);
    char text[192];
    const int n = std::snprintf(text, sizeof text, "emulator: %s faulted at +0x%zX (%s)\n", image->name.c_str(), offset,
                                what);
    if (n > 0) (void)!write(STDERR_FILENO, text, std::min<size_t>(size_t(n), sizeof text - 1));
    if (gFaultsHalt && GuardDepth() > 0) {
      // The instruction's first bytes name what it tried.
      char why[192];
      std::snprintf(why, sizeof why, "%s faulted at +0x%zX (%s, instruction%s)", image->name.c_str(), offset, what,
                    bytes);
      PlatformHalt(why);  // unwinds to the guard of the image call
    }
  }
  Chain(sig, info, context);
}

// The handler's first instructions: a misaligned access under alignment checking leaves EFLAGS.AC
// set when the handler starts (the kernel clears only DF, RF and TF), and the handler's own code
// would then fault again and again; cleared before any of it runs, it also stays clear in the
// platform code the halt unwinds to.
__attribute__((naked)) void HandlerEntry(int, siginfo_t *, void *) {
  asm volatile("pushfq\n\tandq $~0x40000, (%%rsp)\n\tpopfq\n\tjmp %P0" ::"i"(&Handler));
}

void Install() {
  NoteGuestStack();
  // Our own signal stack: the device models behind the bus may need more than a small one, and a
  // stack overflow in an image must still reach the previous handler.
  gStack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (gStack != MAP_FAILED) {
    stack_t ours{};
    ours.ss_sp = gStack;
    ours.ss_size = kStackSize;
    sigaltstack(&ours, &gPreviousStack);
  } else {
    gStack = nullptr;
  }
  // SA_NODEFER: a fault inside a device model called from the handler reaches the previous
  // handler (ASan's report) instead of killing the process silently.
  struct sigaction action {};
  action.sa_sigaction = HandlerEntry;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i], &action, &gPrevious[i]);
    struct sigaction now {};
    sigaction(kSignals[i], nullptr, &now);
    if (!(now.sa_flags & SA_SIGINFO) || now.sa_sigaction != HandlerEntry)
      std::fprintf(stderr,
                   "emulator: the %s handler for image faults was not installed; under ASan set "
                   "ASAN_OPTIONS=allow_user_segv_handler=1\n",
                   sigabbrev_np(kSignals[i]));
  }
}

void Uninstall() {
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &gPrevious[i], nullptr);
  if (gStack) {
    sigaltstack(&gPreviousStack, nullptr);
    munmap(gStack, kStackSize);
    gStack = nullptr;
  }
}

}  // namespace

std::optional<Instruction> Decode(const uint8_t *bytes, size_t available) {
  for (const Encoding &e : kEncodings)
    if (e.length <= available && std::memcmp(bytes, e.bytes, e.length) == 0) return Instruction{e.op, e.length};
  return std::nullopt;
}

bool IsMmio(Op op) { return op != Op::IoWrite16 && op != Op::IoRead32 && op != Op::Halt; }

void Execute(const Instruction &insn, Registers &regs, Bus &bus) {
  const uint64_t address = regs.rcx;
  const auto value = static_cast<uint32_t>(regs.rdx);
  switch (insn.op) {
    case Op::MmioRead8: regs.rax = bus.MmioRead(address, 1); break;
    case Op::MmioRead16: regs.rax = bus.MmioRead(address, 2); break;
    case Op::MmioRead32: regs.rax = bus.MmioRead(address, 4); break;
    case Op::MmioWrite8: bus.MmioWrite(address, 1, value & 0xFF); break;
    case Op::MmioWrite16: bus.MmioWrite(address, 2, value & 0xFFFF); break;
    case Op::MmioWrite32: bus.MmioWrite(address, 4, value); break;
    case Op::IoWrite16: bus.IoWrite(static_cast<uint16_t>(regs.rdx), 2, regs.rax & 0xFFFF); break;
    case Op::IoRead32: regs.rax = bus.IoRead(static_cast<uint16_t>(regs.rdx), 4); break;
    case Op::Halt: return;  // the handler halts the platform instead
  }
  regs.rip += insn.length;
}

void RegisterImage(uintptr_t base, size_t size, std::string name) {
  ReserveHardwareWindows();
  if (gImages.empty()) Install();
  gImages.push_back({base, size, std::move(name)});
}

void UnregisterImage(uintptr_t base) {
  auto it = std::find_if(gImages.begin(), gImages.end(), [&](const ImageRange &r) { return r.base == base; });
  if (it == gImages.end()) return;
  gImages.erase(it);
  if (gImages.empty()) Uninstall();
}

bool InsideImage(uintptr_t address) { return ImageBytesAt(address) != 0; }
void SetFaultsHalt(bool halt) { gFaultsHalt = halt; }
void SetProtectedMemoryHook(bool (*hook)(uintptr_t, bool)) { gProtectedMemoryHook = hook; }
bool Installed() { return !gImages.empty(); }

namespace {

// In the program that holds this function: dxe-emu itself (or a test program), with the host-linked
// drivers in it.
bool InThisProgram(const void *address) {
  Dl_info self{}, other{};
  return dladdr(reinterpret_cast<const void *>(&InThisProgram), &self) != 0 && dladdr(address, &other) != 0 &&
         self.dli_fbase == other.dli_fbase;
}

bool InArena(uint64_t address) {
  return (address >= kArenaLowBase && address < kArenaLowEnd) || (address >= kArenaHighBase && address < kArenaHighEnd);
}

// Host memory the process can read: asked of the kernel, which answers EFAULT instead of faulting.
bool HostReadable(const void *block, size_t size) {
  std::vector<uint8_t> copy(size);
  iovec local{copy.data(), size}, remote{const_cast<void *>(block), size};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

std::string Hex(const void *p) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

}  // namespace

std::string RefusedMember(std::string_view member, const void *code) {
  if (code == nullptr) return std::string(member) + " is NULL";
  if (InsideImage(reinterpret_cast<uintptr_t>(code)) || InThisProgram(code)) return {};
  return std::string(member) + " at " + Hex(code) + " lies in no loaded image";
}

std::string RefusedInterface(std::string_view protocol, const void *block, size_t size) {
  const auto address = reinterpret_cast<uint64_t>(block);
  if (block == nullptr) return std::string(protocol) + " is installed as NULL";
  bool readable;
  if (InArena(address)) {
    const Emulator *emu = Emulator::Current();
    const auto record = emu ? emu->FindAllocation(address) : std::nullopt;
    readable = record && address + size >= address && address + size <= record->Address + record->Size;
  } else {
    readable = address + size >= address && HostReadable(block, size);
  }
  if (readable) return {};
  return std::string(protocol) + " at " + Hex(block) + " lies outside the platform's memory";
}

void ReserveHardwareWindows() {
  static bool done = false;
  if (done) return;
  done = true;
  for (auto [base, size] : {std::pair{Bus::kPciExpressBase, Bus::kPciExpressSize},
                            std::pair{Bus::kPrivateConfigBase, Bus::kPrivateConfigSize}}) {
    void *want = reinterpret_cast<void *>(base);
    void *got = mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // EEXIST: already held (ASan's shadow gap, which is inaccessible too). A kernel that treats the
    // address as a hint only may place it elsewhere: give that back.
    if (got != MAP_FAILED && got != want) munmap(got, size);
#ifdef DXE_EMU_HAVE_MEMCHECK
    // Under memcheck: the accesses are still trapped (the pages stay inaccessible), but they are
    // the hardware the images drive, not errors of the program.
    if (got == want) (void)VALGRIND_MAKE_MEM_DEFINED(want, size);
#endif
  }
}

}  // namespace emu::trap

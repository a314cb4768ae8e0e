#include "emulator/loader/Trap.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/bus/Bus.h"
#include "emulator/core/Emulator.h"
#include "emulator/core/GuardedCall.h"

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
struct sigaction gPrevious;
stack_t gPreviousStack;
void *gStack = nullptr;
bool gFaultsHalt = false;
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

// Bytes readable at address when it lies inside a registered image.
size_t ImageBytesAt(uintptr_t address) {
  const ImageRange *r = ImageAt(address);
  return r ? r->base + r->size - address : 0;
}

void Chain(int sig, siginfo_t *info, void *context) {
  if (gPrevious.sa_flags & SA_SIGINFO) {
    if (gPrevious.sa_sigaction) return gPrevious.sa_sigaction(sig, info, context);
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    return gPrevious.sa_handler(sig);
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

void Handler(int sig, siginfo_t *info, void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
  greg_t *gregs = uc->uc_mcontext.gregs;
  const auto rip = static_cast<uintptr_t>(gregs[REG_RIP]);
  Bus *bus = ActiveBus();
  const size_t available = ImageBytesAt(rip);
  if (bus && available) {
    const auto insn = Decode(reinterpret_cast<const uint8_t *>(rip), available);
    if (insn && FaultMatches(*insn, info, static_cast<uint64_t>(gregs[REG_RCX]), *bus)) {
      if (insn->op == Op::Halt) {
        // A stack buffer: nothing with a destructor may live across the unwinding.
        const ImageRange *image = ImageAt(rip);
        char why[128];
        std::snprintf(why, sizeof why, "hlt in %s at +0x%zX", image->name.c_str(), size_t(rip - image->base));
        PlatformHalt(why);  // unwinds to the guard of the image call
      }
      Registers regs{static_cast<uint64_t>(gregs[REG_RAX]), static_cast<uint64_t>(gregs[REG_RCX]),
                     static_cast<uint64_t>(gregs[REG_RDX]), rip};
      if (Emulator *emu = Emulator::Current()) emu->PassTime(kHardwareAccessNs);
      Execute(*insn, regs, *bus);
      gregs[REG_RAX] = static_cast<greg_t>(regs.rax);
      gregs[REG_RIP] = static_cast<greg_t>(regs.rip);
      return;
    }
  }
  if (gFaultsHalt && GuardDepth() > 0 && !ImageAt(rip) && info->si_code != SI_KERNEL &&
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
  if (const ImageRange *image = ImageAt(rip)) {
    // A real fault in an image (a NULL table pointer after ExitBootServices, say): name the image
    // before the previous handler reports it. snprintf and write only: this is a signal handler.
    char text[192];
    const int n = std::snprintf(text, sizeof text, "emulator: %s faulted at +0x%zX (address 0x%llX)\n",
                                image->name.c_str(), size_t(rip - image->base),
                                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info->si_addr)));
    if (n > 0) (void)!write(STDERR_FILENO, text, std::min<size_t>(size_t(n), sizeof text - 1));
    if (gFaultsHalt && GuardDepth() > 0) {
      // The instruction's first bytes name what it tried (a privileged instruction arrives as a
      // general protection fault, with no address).
      const size_t offset = rip - image->base, shown = std::min<size_t>(ImageBytesAt(rip), 4);
      const auto *code = reinterpret_cast<const uint8_t *>(rip);
      char bytes[16] = "";
      for (size_t i = 0; i < shown; ++i) std::snprintf(bytes + 3 * i, sizeof bytes - 3 * i, " %02X", code[i]);
      char why[192];
      if (info->si_code == SI_KERNEL)
        std::snprintf(why, sizeof why, "%s faulted at +0x%zX (general protection, instruction%s)", image->name.c_str(),
                      offset, bytes);
      else
        std::snprintf(why, sizeof why, "%s faulted at +0x%zX (address 0x%llX, instruction%s)", image->name.c_str(),
                      offset, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info->si_addr)), bytes);
      PlatformHalt(why);  // unwinds to the guard of the image call
    }
  }
  Chain(sig, info, context);
}

void Install() {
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
  action.sa_sigaction = Handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &gPrevious);
  struct sigaction now {};
  sigaction(SIGSEGV, nullptr, &now);
  if (!(now.sa_flags & SA_SIGINFO) || now.sa_sigaction != Handler)
    std::fprintf(stderr,
                 "emulator: the SIGSEGV handler for hardware traps was not installed; under ASan set "
                 "ASAN_OPTIONS=allow_user_segv_handler=1\n");
}

void Uninstall() {
  sigaction(SIGSEGV, &gPrevious, nullptr);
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
bool Installed() { return !gImages.empty(); }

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

// Hardware access from loaded firmware images. The MMIO windows are never mapped, and user-mode
// in/out/hlt fault, so every hardware instruction of an image arrives as SIGSEGV. The handler
// emulates exactly the kit's fixed encodings, at an RIP inside a registered image, against the
// active bus; a hlt ends the image's call as a platform halt. Anything else goes to the handler
// that was installed before (or halts the platform, see SetFaultsHalt).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace emu {
class Bus;
}

namespace emu::trap {

enum class Op {
  MmioRead8,    // 0F B6 01  movzx eax, byte [rcx]
  MmioRead16,   // 0F B7 01  movzx eax, word [rcx]
  MmioRead32,   // 8B 01     mov eax, [rcx]
  MmioWrite8,   // 88 11     mov [rcx], dl
  MmioWrite16,  // 66 89 11  mov [rcx], dx
  MmioWrite32,  // 89 11     mov [rcx], edx
  IoWrite16,    // 66 EF     out dx, ax
  IoRead32,     // ED        in eax, dx
  Halt,         // F4        hlt
};

struct Instruction {
  Op op;
  uint8_t length;
};

// Recognises one of the kit's encodings at the start of bytes (at most `available` readable).
std::optional<Instruction> Decode(const uint8_t *bytes, size_t available);
bool IsMmio(Op op);

// The registers an emulated instruction reads and writes.
struct Registers {
  uint64_t rax;
  uint64_t rcx;
  uint64_t rdx;
  uint64_t rip;
};

// Carries out a decoded non-halt instruction on the bus: reads zero-extend into RAX (as writing
// EAX does), RIP moves past the instruction.
void Execute(const Instruction &insn, Registers &regs, Bus &bus);

// Code ranges the handler accepts as RIP (the loaded images). Registering the first range installs
// the handler, unregistering the last removes it again and restores the previous one.
// The name only labels the halt in the trace ("hlt in <name> at +0x<rva>").
void RegisterImage(uintptr_t base, size_t size, std::string name = "image");
void UnregisterImage(uintptr_t base);
bool InsideImage(uintptr_t address);
// When on, any other fault of an image's own instruction (a NULL pointer, a privileged
// instruction; SIGILL, SIGFPE, SIGTRAP and SIGBUS as well as SIGSEGV) under a guarded call halts
// the platform, named with the image, offset and instruction bytes, instead of going to the
// previous handler, and so does code faulting in emulated memory outside every image; so that no
// image can end the program. dxe-emu turns it on for every image; off by default, so that test
// programs still fail loudly.
void SetFaultsHalt(bool halt);
bool Installed();

// Pointers a driver installed, checked before the platform calls through them (a misloaded driver
// may leave anything there). A member may be called when it lies in a loaded image or in this
// program's own code (a host-linked driver), never when NULL. An interface block may be read when
// it lies inside one allocation of the emulator (its pool, pages and images), or outside the
// emulator's memory in host memory that can be read (a host-linked driver's or a test's block).
// Each returns empty when the pointer may be used, else why not, naming it:
// "EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication at 0x41414141 lies in no loaded image".
std::string RefusedMember(std::string_view member, const void *code);
std::string RefusedInterface(std::string_view protocol, const void *block, size_t size);

// Memory whose access a guest narrowed (read-only, no execute, no access at all): a page fault
// there is offered to `hook` first, with the address and whether guest code (an image, or code in
// emulated memory) made the access. It answers true when it has given the access back (the
// platform's own code reaching that memory, which a guest's attributes must not break); the
// instruction then runs again. A guest's own access is never given back: it faults as any other.
void SetProtectedMemoryHook(bool (*hook)(uintptr_t address, bool byGuest));

// Keeps the hardware windows unmapped for the life of the process: reserves them inaccessible
// unless something (ASan's shadow gap) already holds them inaccessible.
void ReserveHardwareWindows();

}  // namespace emu::trap

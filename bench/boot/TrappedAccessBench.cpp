// One hardware access as a firmware image makes it (the kit's `in eax, dx`, trapped and emulated
// on the bus) against the same port read made by host code through the bus, and a stub that
// touches no hardware (the call itself).
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "emulator/bus/Bus.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/Trap.h"

namespace {

typedef uint64_t(__attribute__((ms_abi)) * Stub)(uint64_t rcx, uint64_t rdx);

constexpr uint16_t kPort = 0x510;

// A page of code registered as an image, holding `code` followed by ret.
class StubImage {
 public:
  explicit StubImage(std::vector<uint8_t> code) {
    page_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    code.push_back(0xC3);
    std::memcpy(page_, code.data(), code.size());
    emu::trap::RegisterImage(reinterpret_cast<uintptr_t>(page_), 4096, "TrappedAccessBench");
  }
  ~StubImage() {
    emu::trap::UnregisterImage(reinterpret_cast<uintptr_t>(page_));
    munmap(page_, 4096);
  }
  Stub stub() const { return reinterpret_cast<Stub>(page_); }

 private:
  void *page_;
};

struct Platform {
  emu::Emulator emu;
  emu::Bus bus;
  Platform() {
    bus.AddPorts(
        "bench", kPort, 4, [](uint64_t, uint32_t) { return 1u; }, [](uint64_t, uint32_t, uint32_t) {});
  }
};

void TrappedPortRead(benchmark::State &state) {
  Platform platform;
  StubImage image({0x48, 0x89, 0xCA, 0xED});  // mov rdx, rcx; in eax, dx
  const Stub in = image.stub();
  for (auto _ : state) benchmark::DoNotOptimize(in(kPort, 0));
}
BENCHMARK(TrappedPortRead);

void StubWithoutAccess(benchmark::State &state) {
  Platform platform;
  StubImage image({0x48, 0x89, 0xC8});  // mov rax, rcx
  const Stub call = image.stub();
  for (auto _ : state) benchmark::DoNotOptimize(call(kPort, 0));
}
BENCHMARK(StubWithoutAccess);

void HostPortRead(benchmark::State &state) {
  Platform platform;
  for (auto _ : state) benchmark::DoNotOptimize(platform.bus.IoRead(kPort, 4));
}
BENCHMARK(HostPortRead);

}  // namespace

BENCHMARK_MAIN();

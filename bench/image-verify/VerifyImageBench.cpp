// Verifying a 64 MiB db-signed image in process (the Secure Boot handler with the OpenSSL
// signature services) against raw OpenSSL digests over the same bytes:
//   under a dbx of SHA-256 hashes and X.509 certificates (as operating system vendors ship it) the
//   handler needs the signature's SHA-256 digest only: against one raw SHA-256 pass;
//   under a dbx with lists of all three digest types it needs all three: against raw SHA-256 +
//   SHA-384 + SHA-512;
//   and, for comparison, the first case with every digest computed as audit mode does.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/devices/PlatformDevices.h"
#include "emulator/components/signature-services/SignatureList.h"
#include "emulator/components/signature-services/SignatureServices.h"
#include "emulator/core/Emulator.h"
#include "image-security/dispatch/Dispatch.h"
#include "image-security/verification/Verification.h"
#include "kit/Module.h"

// The driver's own copy of the kit's module set-up.
KIT_DRIVER_MODULE(ImageSecurityDxe)

namespace {

// Times the Secure Boot handler and plain OpenSSL digests over the same image held in memory. Get
// builds one emulated platform at first use, with db, SecureBoot and a device path for the image,
// and all benchmarks share it. Verify then writes its dbx, sets the digest switch and calls the
// handler in the timed loop, while Raw only hashes. Read turns a file that cannot be opened into
// an empty vector, which Verify and Raw report as an image that was not built.
std::vector<uint8_t> Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) : std::vector<uint8_t>();
}

// The emulator is declared first because the devices and services are built on it: members are
// destroyed in reverse order, so it goes last.
struct Platform {
  std::unique_ptr<emu::Emulator> emu;
  std::unique_ptr<emu::PlatformDevices> devices;
  std::unique_ptr<emu::SignatureServices> services;
  const EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  std::vector<uint8_t> image;
  // Holds the value of the latest iteration, not a sum.
  uint64_t hashedPerRun = 0;
};

// A set emu marks the platform as built, so the variables, services and disk are made once and
// keep their state from one benchmark to the next.
Platform &Get() {
  static Platform p;
  if (p.emu) return p;
  p.image = Read(IMAGE_VERIFY_BENCH_IMAGE);
  ImageSecurityDxe::ResetDispatchState();
  ImageSecurityDxe::ResetVerificationState();
  p.emu = std::make_unique<emu::Emulator>();
  p.emu->Trace().SetEnabled(false);
  // The driver code is linked into this program and called directly, so its set-up is done here by
  // hand with the emulator's system table, before any handler runs.
  ImageSecurityDxe::ModuleSetup(nullptr, p.emu->SystemTable());
  p.services = std::make_unique<emu::SignatureServices>(*p.emu);
  p.services->SetTracing(false);
  p.services->Install();
  p.devices = std::make_unique<emu::PlatformDevices>(*p.emu);
  auto disk = emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(1, 0).Build();
  p.devices->AddBlockDevice(disk, true);
  // The image path is the disk's path with a file node added, so it begins with the path of the
  // block device registered just above.
  p.path = emu::PlaceDevicePath(*p.emu, emu::DevicePathBuilder(disk).FilePath(u"\\BIG.EFI").Build());
  using namespace emu::siglist;
  const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  p.emu->PutVariable(u"db", kImageSecurityDatabaseGuid, attributes, X509List({Read(IMAGE_VERIFY_BENCH_ROOT)}));
  p.emu->PutVariable(u"SecureBoot", kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  // Called last, when the services, the disk, db and SecureBoot are all in place.
  ImageSecurityDxe::VerificationStart(nullptr, nullptr);
  return p;
}

// dbx contents of the two cases.
std::vector<uint8_t> VendorDbx() {
  using namespace emu::siglist;
  // Neither entry may match the image: a match would refuse it and end the benchmark with an
  // error. The lists are there for the work they cause.
  return Concat({DigestList(kCertSha256Guid, {std::vector<uint8_t>(32, 1)}), X509List({Read(IMAGE_VERIFY_BENCH_UNRELATED)})});
}
std::vector<uint8_t> AllTypesDbx() {
  using namespace emu::siglist;
  // The entries are 32, 48 and 64 bytes long, the digest sizes of SHA-256, SHA-384 and SHA-512.
  return Concat({DigestList(kCertSha256Guid, {std::vector<uint8_t>(32, 1)}),
                 DigestList(kCertSha384Guid, {std::vector<uint8_t>(48, 2)}),
                 DigestList(kCertSha512Guid, {std::vector<uint8_t>(64, 3)})});
}

void Verify(benchmark::State &state, const std::vector<uint8_t> &dbx, bool everyDigest) {
  Platform &p = Get();
  if (p.image.empty()) {
    state.SkipWithError("the signed 64 MiB image was not built");
    return;
  }
  const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // Replaces the dbx left by the benchmark before, since the variable store is shared. It is
  // written outside the timed loop.
  p.emu->PutVariable(u"dbx", emu::siglist::kImageSecurityDatabaseGuid, attributes, dbx);
  ImageSecurityDxe::SetEveryDigestComputed(everyDigest ? TRUE : FALSE);
  for (auto _ : state) {
    // HashedBytes is a running total, so the work of one call is the difference around it.
    const uint64_t before = p.services->HashedBytes();
    EFI_STATUS status =
        ImageSecurityDxe::SecureBootVerificationHandler(0, p.path, p.image.data(), p.image.size(), FALSE);
    // Only an allowed image gives a useful time; a refusal could return before the same work was
    // done.
    if (status != EFI_SUCCESS) {
      state.SkipWithError("the image was not allowed");
      return;
    }
    p.hashedPerRun = p.services->HashedBytes() - before;
  }
  // The switch belongs to the driver module and outlives this call, so it is put back for the next
  // benchmark.
  ImageSecurityDxe::SetEveryDigestComputed(FALSE);
  // Dividing by 1 << 20 turns bytes into MiB: 67108864 bytes show as 64.
  state.counters["hashed_MiB_per_run"] = static_cast<double>(p.hashedPerRun) / (1 << 20);
  // Counts the image once per iteration however many digests were taken. Raw does the same, so the
  // throughput figures of both can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.image.size()));
}

void VerifyUnderVendorDbx(benchmark::State &state) { Verify(state, VendorDbx(), false); }
void VerifyUnderVendorDbxEveryDigest(benchmark::State &state) { Verify(state, VendorDbx(), true); }
void VerifyUnderAllTypesDbx(benchmark::State &state) { Verify(state, AllTypesDbx(), false); }

void Raw(benchmark::State &state, std::initializer_list<const EVP_MD *> digests) {
  Platform &p = Get();
  if (p.image.empty()) {
    state.SkipWithError("the signed 64 MiB image was not built");
    return;
  }
  // 64 bytes hold the largest digest used here, SHA-512.
  uint8_t digest[64];
  for (auto _ : state) {
    // Each digest makes its own full pass over the image, one after the other, so three digests
    // cost the sum of three passes.
    for (const EVP_MD *md : digests) {
      unsigned int length = 0;
      EVP_Digest(p.image.data(), p.image.size(), digest, &length, md, nullptr);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.image.size()));
}

void RawSha256(benchmark::State &state) { Raw(state, {EVP_sha256()}); }
void RawSha256384512(benchmark::State &state) { Raw(state, {EVP_sha256(), EVP_sha384(), EVP_sha512()}); }

}  // namespace

// Each dbx case is registered next to its raw counterpart, and the audit-style run comes last. An
// iteration covers a whole 64 MiB image, so the minimum time of three seconds gathers more
// iterations for a steadier mean.
BENCHMARK(VerifyUnderVendorDbx)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(RawSha256)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(VerifyUnderAllTypesDbx)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(RawSha256384512)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(VerifyUnderVendorDbxEveryDigest)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_MAIN();

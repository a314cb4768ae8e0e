#include "emulator/components/tpm/Tpm2Device.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include "IndustryStandard/Tcg.h"
#include "Protocol/Tcg2.h"
// After the UEFI headers: libtpms' own TRUE and FALSE give way to theirs.
#include <libtpms/tpm_error.h>
#include <libtpms/tpm_library.h>

namespace emu {
namespace {

constexpr TpmBank kBanks[] = {
    {TPM_ALG_SHA1, SHA1_DIGEST_SIZE, "SHA1", "sha1", EFI_TCG2_BOOT_HASH_ALG_SHA1},
    {TPM_ALG_SHA256, SHA256_DIGEST_SIZE, "SHA256", "sha256", EFI_TCG2_BOOT_HASH_ALG_SHA256},
    {TPM_ALG_SHA384, SHA384_DIGEST_SIZE, "SHA384", "sha384", EFI_TCG2_BOOT_HASH_ALG_SHA384},
};

// ---- TPM 2.0 command bytes (big-endian) ----

constexpr uint16_t kStNoSessions = 0x8001, kStSessions = 0x8002;
constexpr uint32_t kCcPcrAllocate = 0x12B, kCcStartup = 0x144, kCcShutdown = 0x145, kCcGetCapability = 0x17A,
                   kCcPcrRead = 0x17E, kCcPcrExtend = 0x182;
constexpr uint16_t kSuClear = 0x0000;
constexpr uint32_t kRhPlatform = 0x4000000C, kRsPw = 0x40000009;
constexpr uint32_t kCapPcrs = 5, kCapTpmProperties = 6;
constexpr uint32_t kPtManufacturer = 0x105, kPtMaxCommandSize = 0x11E, kPtMaxResponseSize = 0x11F;
constexpr uint32_t kPcrCount = 24;
constexpr uint8_t kPcrSelectSize = 3;  // 24 PCRs, one bit each
constexpr size_t kHeaderSize = 10;

class Writer {
 public:
  Writer(uint16_t tag, uint32_t code) { U16(tag).U32(0).U32(code); }
  Writer &U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Writer &U16(uint16_t v) { return U8(uint8_t(v >> 8)).U8(uint8_t(v)); }
  Writer &U32(uint32_t v) { return U16(uint16_t(v >> 16)).U16(uint16_t(v)); }
  Writer &Bytes(std::span<const uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // The empty password session of an authorised handle (platform hierarchy, no auth value).
  Writer &PasswordSession() { return U32(9).U32(kRsPw).U16(0).U8(0).U16(0); }
  // TPML_PCR_SELECTION: each bank with `select` PCRs chosen (0: none of them).
  Writer &Selection(const std::vector<uint16_t> &algs, uint32_t select) {
    U32(uint32_t(algs.size()));
    for (uint16_t alg : algs) U16(alg).U8(kPcrSelectSize).U8(uint8_t(select)).U8(uint8_t(select >> 8)).U8(uint8_t(select >> 16));
    return *this;
  }
  std::vector<uint8_t> Done() {
    const auto size = uint32_t(bytes_.size());
    for (int i = 0; i < 4; ++i) bytes_[2 + i] = uint8_t(size >> (24 - 8 * i));
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool Ok() const { return ok_; }
  uint8_t U8() { return Take(1) ? bytes_[at_ - 1] : 0; }
  uint16_t U16() { return uint16_t(U8() << 8 | U8()); }
  uint32_t U32() { return uint32_t(U16()) << 16 | U16(); }
  std::vector<uint8_t> Bytes(size_t n) {
    if (!Take(n)) return {};
    return {bytes_.begin() + long(at_ - n), bytes_.begin() + long(at_)};
  }

 private:
  bool Take(size_t n) {
    if (!ok_ || bytes_.size() - at_ < n) return ok_ = false;
    at_ += n;
    return true;
  }
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

uint32_t ResponseCode(const std::vector<uint8_t> &response) {
  Reader r(response);
  r.U16();
  r.U32();
  const uint32_t rc = r.U32();
  return r.Ok() ? rc : ~0u;
}

// ---- NV state: files of this folder, or memory ----

// libtpms' state blobs by name; nothing else is ever read or written.
constexpr const char *kStateNames[] = {"permall", "volatilestate", "savestate"};
// A state file: this magic, the blob's length (little-endian 32 bits), its SHA-256, the blob. A
// file that is cut short or changed fails the check before libtpms sees it.
constexpr char kStateMagic[8] = {'D', 'X', 'E', 'T', 'P', 'M', '2', 0};
constexpr size_t kStateHead = sizeof kStateMagic + 4 + SHA256_DIGEST_LENGTH;
constexpr uint64_t kMaxStateFile = 1 << 20;

struct StateStore {
  std::filesystem::path dir;  // empty: memory
  std::map<std::string, std::vector<uint8_t>> memory;
  bool manufactured = false;  // a load found no permanent state: libtpms made a new TPM
  std::string problem;        // why a load or store failed
};
StateStore *gStore = nullptr;
Tpm2Device *gDevice = nullptr;

bool KnownName(const char *name) {
  return std::any_of(std::begin(kStateNames), std::end(kStateNames), [&](const char *k) { return std::strcmp(k, name) == 0; });
}

std::filesystem::path StateFile(const std::filesystem::path &dir, const std::string &name) {
  return dir / ("tpm2-" + name + ".state");
}

// The blob a state file holds; none with *problem empty when there is no file.
std::optional<std::vector<uint8_t>> ReadStateFile(const std::filesystem::path &file, std::string *problem) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(file, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  const std::string name = file.string();
  if (status.type() != std::filesystem::file_type::regular) {
    *problem = "the TPM state file " + name + " is not a regular file";
    return std::nullopt;
  }
  const uint64_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxStateFile) {
    *problem = "the TPM state file " + name + " cannot be read or is larger than any TPM state";
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes(size);
  if (!in.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(size))) {
    *problem = "the TPM state file " + name + " cannot be read";
    return std::nullopt;
  }
  uint32_t length = 0;
  if (size >= kStateHead) std::memcpy(&length, bytes.data() + sizeof kStateMagic, 4);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  if (size < kStateHead || std::memcmp(bytes.data(), kStateMagic, sizeof kStateMagic) != 0 ||
      length != size - kStateHead ||
      (SHA256(bytes.data() + kStateHead, length, digest),
       std::memcmp(digest, bytes.data() + sizeof kStateMagic + 4, sizeof digest) != 0)) {
    *problem = "the TPM state file " + name + " is damaged (cut short, changed or not written by dxe-emu); " +
               "remove it to start with a new TPM";
    return std::nullopt;
  }
  return std::vector<uint8_t>(bytes.begin() + kStateHead, bytes.end());
}

// Written beside its place and renamed over it, so that a boot that stops half-way leaves the
// previous state whole.
bool WriteStateFile(const std::filesystem::path &file, std::span<const uint8_t> blob, std::string *problem) {
  std::vector<uint8_t> bytes(kStateMagic, kStateMagic + sizeof kStateMagic);
  const auto length = uint32_t(blob.size());
  bytes.insert(bytes.end(), reinterpret_cast<const uint8_t *>(&length), reinterpret_cast<const uint8_t *>(&length) + 4);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), blob.size(), digest);
  bytes.insert(bytes.end(), digest, digest + sizeof digest);
  bytes.insert(bytes.end(), blob.begin(), blob.end());
  std::filesystem::path temporary = file;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out.flush()) {
      *problem = "cannot write the TPM state file " + temporary.string();
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, file, ec);
  if (ec) *problem = "cannot write the TPM state file " + file.string() + " (" + ec.message() + ")";
  return !ec;
}

TPM_RESULT NvInit() { return TPM_SUCCESS; }

TPM_RESULT NvLoad(unsigned char **data, uint32_t *length, uint32_t, const char *name) {
  StateStore *s = gStore;
  if (!s || !KnownName(name)) return TPM_FAIL;
  std::optional<std::vector<uint8_t>> blob;
  if (s->dir.empty()) {
    if (auto it = s->memory.find(name); it != s->memory.end()) blob = it->second;
  } else {
    blob = ReadStateFile(StateFile(s->dir, name), &s->problem);
    if (!s->problem.empty()) return TPM_FAIL;
  }
  if (!blob) {
    // None yet: libtpms starts without it (for permall: it manufactures a new TPM).
    if (std::strcmp(name, "permall") == 0) s->manufactured = true;
    return TPM_RETRY;
  }
  *data = static_cast<unsigned char *>(std::malloc(std::max<size_t>(blob->size(), 1)));
  if (!*data) return TPM_FAIL;
  std::memcpy(*data, blob->data(), blob->size());
  *length = uint32_t(blob->size());
  return TPM_SUCCESS;
}

TPM_RESULT NvStore(const unsigned char *data, uint32_t length, uint32_t, const char *name) {
  StateStore *s = gStore;
  if (!s || !KnownName(name)) return TPM_FAIL;
  if (s->dir.empty()) {
    s->memory[name].assign(data, data + length);
    return TPM_SUCCESS;
  }
  return WriteStateFile(StateFile(s->dir, name), {data, length}, &s->problem) ? TPM_SUCCESS : TPM_FAIL;
}

TPM_RESULT NvDelete(uint32_t, const char *name, TPM_BOOL mustExist) {
  StateStore *s = gStore;
  if (!s || !KnownName(name)) return TPM_FAIL;
  bool existed;
  if (s->dir.empty()) {
    existed = s->memory.erase(name) != 0;
  } else {
    std::error_code ec;
    existed = std::filesystem::remove(StateFile(s->dir, name), ec);
  }
  return existed || !mustExist ? TPM_SUCCESS : TPM_FAIL;
}

TPM_RESULT IoInit() { return TPM_SUCCESS; }
TPM_RESULT Locality(TPM_MODIFIER_INDICATOR *locality, uint32_t) {
  *locality = 0;
  return TPM_SUCCESS;
}
TPM_RESULT PhysicalPresence(TPM_BOOL *present, uint32_t) {
  *present = 0;
  return TPM_SUCCESS;
}

// Every callback is ours: libtpms' own defaults would keep files wherever its environment says.
libtpms_callbacks gCallbacks = {sizeof(libtpms_callbacks), NvInit, NvLoad, NvStore, NvDelete, IoInit, Locality,
                                PhysicalPresence};

// The store of the one device, kept across its power cycles.
StateStore gStoreOfDevice;

// libtpms in this process, its NV state in gStoreOfDevice.
class LibtpmsBackend : public Tpm2Backend {
 public:
  explicit LibtpmsBackend(const std::filesystem::path &stateDir) {
    gStoreOfDevice = StateStore{stateDir, {}, false, {}};
    gStore = &gStoreOfDevice;
  }
  ~LibtpmsBackend() override {
    std::free(response_);
    gStore = nullptr;
    gStoreOfDevice = StateStore{};
  }
  bool PowerOn(std::string *problem) override {
    gStoreOfDevice.problem.clear();
    if (TPMLIB_ChooseTPMVersion(TPMLIB_TPM_VERSION_2) != TPM_SUCCESS ||
        TPMLIB_RegisterCallbacks(&gCallbacks) != TPM_SUCCESS || TPMLIB_MainInit() != TPM_SUCCESS) {
      TPMLIB_Terminate();
      *problem = !gStoreOfDevice.problem.empty() ? gStoreOfDevice.problem : "the TPM does not start with its state";
      return false;
    }
    return true;
  }
  void PowerOff() override { TPMLIB_Terminate(); }
  std::vector<uint8_t> Process(std::span<const uint8_t> command) override {
    std::vector<uint8_t> copy(command.begin(), command.end());
    uint32_t size = 0;
    if (TPMLIB_Process(&response_, &size, &responseCapacity_, copy.data(), uint32_t(copy.size())) != TPM_SUCCESS ||
        size > responseCapacity_)
      return {};
    return {response_, response_ + size};
  }
  bool Manufactured() const override { return gStoreOfDevice.manufactured; }
  std::string Where() const override {
    return gStoreOfDevice.dir.empty() ? "in memory" : "kept in " + gStoreOfDevice.dir.string();
  }

 private:
  unsigned char *response_ = nullptr;  // libtpms' response buffer, kept between commands
  uint32_t responseCapacity_ = 0;
};

}  // namespace

std::span<const TpmBank> TpmBanks() { return kBanks; }

const TpmBank *FindTpmBank(uint16_t alg) {
  for (const TpmBank &b : kBanks)
    if (b.alg == alg) return &b;
  return nullptr;
}

const TpmBank *FindTpmBank(std::string_view name) {
  for (const TpmBank &b : kBanks)
    if (name == b.name) return &b;
  return nullptr;
}

std::vector<uint8_t> TpmDigest(const TpmBank &bank, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> digest(bank.size);
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_get_digestbyname(bank.evp), nullptr) != 1 ||
      size != bank.size)
    return {};
  return digest;
}

std::string Tpm2Device::StateProblem(const std::filesystem::path &stateDir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(stateDir, ec)) return "--tpm-state " + stateDir.string() + " is not a folder";
  for (const char *name : kStateNames) {
    std::string problem;
    (void)ReadStateFile(StateFile(stateDir, name), &problem);
    if (!problem.empty()) return problem;
  }
  return {};
}

std::unique_ptr<Tpm2Device> Tpm2Device::PowerOn(const std::filesystem::path &stateDir,
                                               const std::vector<uint16_t> &banks, std::string *problem) {
  if (gDevice) {
    *problem = "one TPM at a time";
    return nullptr;
  }
  if (banks.empty() || std::any_of(banks.begin(), banks.end(), [](uint16_t alg) { return !FindTpmBank(alg); })) {
    *problem = "no PCR bank, or one the platform does not keep";
    return nullptr;
  }
  if (!stateDir.empty()) {
    if (std::string p = StateProblem(stateDir); !p.empty()) {
      *problem = p;
      return nullptr;
    }
  }
  return PowerOn(std::make_unique<LibtpmsBackend>(stateDir), banks, problem);
}

std::unique_ptr<Tpm2Device> Tpm2Device::PowerOn(std::unique_ptr<Tpm2Backend> backend, const std::vector<uint16_t> &banks,
                                               std::string *problem) {
  if (gDevice) {
    *problem = "one TPM at a time";
    return nullptr;
  }
  std::unique_ptr<Tpm2Device> device(new Tpm2Device(std::move(backend)));
  gDevice = device.get();
  if (!device->Start(problem)) return nullptr;
  device->manufactured_ = device->backend_->Manufactured();
  std::vector<uint16_t> wanted = banks;
  std::sort(wanted.begin(), wanted.end());
  if (device->allocated_ != wanted) {
    // Every implemented bank named, the unwanted ones with no PCR: that is the whole allocation.
    Writer allocate(kStSessions, kCcPcrAllocate);
    allocate.U32(kRhPlatform).PasswordSession().U32(uint32_t(device->implemented_.size()));
    for (uint16_t alg : device->implemented_) {
      const uint32_t select = std::count(wanted.begin(), wanted.end(), alg) ? 0xFFFFFF : 0;
      allocate.U16(alg).U8(kPcrSelectSize).U8(uint8_t(select)).U8(uint8_t(select >> 8)).U8(uint8_t(select >> 16));
    }
    const std::vector<uint8_t> response = device->Execute(allocate.Done());
    Reader r(response);
    r.Bytes(kHeaderSize);
    r.U32();  // parameter size
    const bool allocated = r.U8() == 1;
    if (ResponseCode(response) != kTpmRcSuccess || !r.Ok() || !allocated) {
      *problem = "the TPM refused the PCR allocation";
      return nullptr;
    }
    device->Stop();
    if (!device->Start(problem)) return nullptr;
    device->reallocated_ = true;
    if (device->allocated_ != wanted) {
      *problem = "the TPM did not take the PCR allocation";
      return nullptr;
    }
  }
  return device;
}

bool Tpm2Device::Start(std::string *problem) {
  if (!backend_->PowerOn(problem)) return false;
  running_ = true;
  if (ResponseCode(Execute(Writer(kStNoSessions, kCcStartup).U16(kSuClear).Done())) != kTpmRcSuccess) {
    *problem = "the TPM refused TPM2_Startup(CLEAR)";
    return false;
  }
  return ReadCapabilities(problem);
}

void Tpm2Device::Stop() {
  if (!running_) return;
  (void)Execute(Writer(kStNoSessions, kCcShutdown).U16(kSuClear).Done());
  backend_->PowerOff();
  running_ = false;
}

bool Tpm2Device::ReadCapabilities(std::string *problem) {
  implemented_.clear();
  allocated_.clear();
  const std::vector<uint8_t> pcrs =
      Execute(Writer(kStNoSessions, kCcGetCapability).U32(kCapPcrs).U32(0).U32(1).Done());
  Reader r(pcrs);
  r.Bytes(kHeaderSize);
  r.U8();   // more data
  r.U32();  // capability
  const uint32_t count = r.U32();
  for (uint32_t i = 0; i < count && i < 16 && r.Ok(); ++i) {
    const uint16_t alg = r.U16();
    const std::vector<uint8_t> select = r.Bytes(r.U8());
    implemented_.push_back(alg);
    if (std::any_of(select.begin(), select.end(), [](uint8_t b) { return b != 0; })) allocated_.push_back(alg);
  }
  std::sort(allocated_.begin(), allocated_.end());
  const std::vector<uint8_t> properties =
      Execute(Writer(kStNoSessions, kCcGetCapability).U32(kCapTpmProperties).U32(kPtManufacturer).U32(32).Done());
  Reader p(properties);
  p.Bytes(kHeaderSize);
  p.U8();
  p.U32();
  const uint32_t listed = p.U32();
  for (uint32_t i = 0; i < listed && i < 64 && p.Ok(); ++i) {
    const uint32_t property = p.U32(), value = p.U32();
    if (property == kPtManufacturer) manufacturer_ = value;
    if (property == kPtMaxCommandSize) maxCommand_ = value;
    if (property == kPtMaxResponseSize) maxResponse_ = value;
  }
  if (ResponseCode(pcrs) != kTpmRcSuccess || ResponseCode(properties) != kTpmRcSuccess || !r.Ok() || !p.Ok() ||
      maxCommand_ == 0 || maxResponse_ == 0) {
    *problem = "the TPM does not tell its PCR banks and sizes";
    return false;
  }
  return true;
}

Tpm2Device::~Tpm2Device() {
  Stop();
  backend_.reset();
  gDevice = nullptr;
}

std::vector<uint8_t> Tpm2Device::Execute(std::span<const uint8_t> command) {
  if (!running_) return {};
  return backend_->Process(command);
}

uint32_t Tpm2Device::Extend(uint32_t pcr, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> &digests) {
  Writer w(kStSessions, kCcPcrExtend);
  w.U32(pcr).PasswordSession().U32(uint32_t(digests.size()));
  for (const auto &[alg, digest] : digests) w.U16(alg).Bytes(digest);
  return ResponseCode(Execute(w.Done()));
}

std::vector<uint8_t> Tpm2Device::ReadPcr(uint16_t alg, uint32_t pcr) {
  if (pcr >= kPcrCount) return {};
  const std::vector<uint8_t> response = Execute(Writer(kStNoSessions, kCcPcrRead).Selection({alg}, 1u << pcr).Done());
  Reader r(response);
  r.Bytes(kHeaderSize);
  r.U32();  // update counter
  const uint32_t selections = r.U32();
  for (uint32_t i = 0; i < selections && i < 16 && r.Ok(); ++i) {
    r.U16();
    r.Bytes(r.U8());
  }
  if (r.U32() != 1) return {};  // the digest count: none when the bank is not allocated
  std::vector<uint8_t> digest = r.Bytes(r.U16());
  if (ResponseCode(response) != kTpmRcSuccess || !r.Ok()) return {};
  return digest;
}

}  // namespace emu

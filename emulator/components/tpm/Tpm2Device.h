// One TPM 2.0: libtpms in this process, or a swtpm the user runs (Swtpm.cpp), behind one command
// interface. libtpms keeps its state in the process, so there is one device at a time. Powering
// it on restores the state from its store (a folder, or memory only; a swtpm keeps its own),
// manufactures a new TPM where there is none, allocates the PCR banks asked for (a new allocation
// takes effect at the next power-on, so the device cycles power once more) and sends
// TPM2_Startup(CLEAR). Powering off sends TPM2_Shutdown(CLEAR).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu {

// A PCR bank the platform can keep: the TPM algorithm, its digest size, the EVP name OpenSSL
// knows it by, the word the platform file and the reports use, and its EFI_TCG2 bitmap bit.
struct TpmBank {
  uint16_t alg;
  uint32_t size;
  const char *evp;
  const char *name;
  uint32_t bit;
};
std::span<const TpmBank> TpmBanks();
const TpmBank *FindTpmBank(uint16_t alg);
const TpmBank *FindTpmBank(std::string_view name);
// A digest of the bank's algorithm over `bytes`.
std::vector<uint8_t> TpmDigest(const TpmBank &bank, std::span<const uint8_t> bytes);

// Response codes the device's callers look at.
inline constexpr uint32_t kTpmRcSuccess = 0;

// Where a device's commands go: libtpms in this process (Tpm2Device.cpp), or a TPM the user runs
// (Swtpm.cpp).
class Tpm2Backend {
 public:
  virtual ~Tpm2Backend() = default;
  // The TPM's power-on (_TPM_Init): it starts again from its NV state.
  virtual bool PowerOn(std::string *problem) = 0;
  virtual void PowerOff() = 0;
  // One command; its response (empty when none came).
  virtual std::vector<uint8_t> Process(std::span<const uint8_t> command) = 0;
  // Whether the last power-on made a new TPM (as far as the backend can tell).
  virtual bool Manufactured() const = 0;
  // How the trace names it.
  virtual std::string Where() const = 0;
};

// A running swtpm's socket interface: the data port and the control port (TCP).
struct SwtpmAddress {
  std::string host = "127.0.0.1";
  uint16_t port = 0, ctrlPort = 0;
};
// "swtpm:port=P[,host=H][,ctrl=Q]" (the control port defaults to P + 1); none with *problem set.
std::optional<SwtpmAddress> ParseSwtpmAddress(const std::string &text, std::string *problem);
// Both connections opened, kept until the backend goes; NULL with *problem set.
std::unique_ptr<Tpm2Backend> ConnectSwtpm(const SwtpmAddress &address, std::string *problem);

class Tpm2Device {
 public:
  // The device powered on with its NV state in `stateDir` (empty: in memory, a new TPM each time)
  // and exactly the banks `banks` (TPM algorithm IDs) allocated. NULL with *problem set when the
  // state cannot be read or is damaged, or the TPM refuses to start.
  static std::unique_ptr<Tpm2Device> PowerOn(const std::filesystem::path &stateDir, const std::vector<uint16_t> &banks,
                                             std::string *problem);
  // The same in front of another backend (a running swtpm).
  static std::unique_ptr<Tpm2Device> PowerOn(std::unique_ptr<Tpm2Backend> backend, const std::vector<uint16_t> &banks,
                                             std::string *problem);
  // What is wrong with the state kept in `stateDir` (empty: nothing; no state yet is fine).
  static std::string StateProblem(const std::filesystem::path &stateDir);
  ~Tpm2Device();
  Tpm2Device(const Tpm2Device &) = delete;
  Tpm2Device &operator=(const Tpm2Device &) = delete;

  // One command, its response as the TPM gives it (a TPM error response on a malformed command).
  std::vector<uint8_t> Execute(std::span<const uint8_t> command);

  bool Manufactured() const { return manufactured_; }  // this power-on made a new TPM
  std::string Where() const { return backend_->Where(); }
  bool Reallocated() const { return reallocated_; }    // this power-on changed the PCR allocation
  uint32_t ManufacturerId() const { return manufacturer_; }
  uint32_t MaxCommandSize() const { return maxCommand_; }
  uint32_t MaxResponseSize() const { return maxResponse_; }
  // The algorithms the TPM can keep PCR banks of (TPM_CAP_PCRS), and those allocated now.
  const std::vector<uint16_t> &ImplementedBanks() const { return implemented_; }
  const std::vector<uint16_t> &AllocatedBanks() const { return allocated_; }

  // TPM2_PCR_Extend of `pcr` with one digest per bank (algorithm, digest); the response code.
  uint32_t Extend(uint32_t pcr, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> &digests);
  // TPM2_PCR_Read of one PCR of one bank (empty when the bank is not allocated or the read fails).
  std::vector<uint8_t> ReadPcr(uint16_t alg, uint32_t pcr);

 private:
  explicit Tpm2Device(std::unique_ptr<Tpm2Backend> backend) : backend_(std::move(backend)) {}
  bool Start(std::string *problem);
  void Stop();
  bool ReadCapabilities(std::string *problem);

  bool running_ = false;
  bool manufactured_ = false, reallocated_ = false;
  uint32_t manufacturer_ = 0, maxCommand_ = 0, maxResponse_ = 0;
  std::vector<uint16_t> implemented_, allocated_;
  std::unique_ptr<Tpm2Backend> backend_;
};

}  // namespace emu

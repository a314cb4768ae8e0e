// A TPM the user already runs: swtpm's socket interface, a data connection that carries TPM
// commands and responses as they are, and a control connection whose CMD_INIT is the TPM's
// power-on. Both are opened when the platform is set up and kept for the whole boot; the TPM is
// left running at the end, so that tools read the PCRs the boot left.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "emulator/components/tpm/Tpm2Device.h"

namespace emu {
namespace {

constexpr uint32_t kCmdInit = 0x00000002;
constexpr size_t kHeaderSize = 10;
constexpr uint32_t kMaxResponse = 1 << 20;
constexpr int kTimeoutSeconds = 10;  // a TPM that answers nothing in this time is gone

int Connect(const std::string &host, uint16_t port, std::string *problem) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const std::string where = host + ":" + std::to_string(port);
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    *problem = "swtpm: no address " + where;
    return -1;
  }
  int fd = -1;
  for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *problem = "swtpm: cannot connect to " + where + " (" + std::strerror(errno) + ")";
    return -1;
  }
  timeval timeout{kTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, const uint8_t *bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= size_t(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t *bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, bytes, size, 0);
    if (n <= 0) return false;
    bytes += n;
    size -= size_t(n);
  }
  return true;
}

uint32_t BigEndian32(const uint8_t *b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

class SwtpmBackend : public Tpm2Backend {
 public:
  SwtpmBackend(SwtpmAddress address, int data, int control) : address_(std::move(address)), data_(data), control_(control) {}
  ~SwtpmBackend() override {
    close(data_);
    close(control_);
  }
  bool PowerOn(std::string *problem) override {
    const uint8_t init[8] = {uint8_t(kCmdInit >> 24), uint8_t(kCmdInit >> 16), uint8_t(kCmdInit >> 8), uint8_t(kCmdInit),
                             0, 0, 0, 0};
    uint8_t result[4];
    if (!WriteAll(control_, init, sizeof init) || !ReadAll(control_, result, sizeof result)) {
      *problem = "swtpm: no answer to CMD_INIT on " + Control();
      return false;
    }
    if (BigEndian32(result) != 0) {
      *problem = "swtpm: CMD_INIT on " + Control() + " failed with TPM result 0x" + Hex(BigEndian32(result));
      return false;
    }
    return true;
  }
  // The TPM keeps running: its PCRs are the boot's for whoever reads them next.
  void PowerOff() override {}
  std::vector<uint8_t> Process(std::span<const uint8_t> command) override {
    std::vector<uint8_t> response(kHeaderSize);
    if (!WriteAll(data_, command.data(), command.size()) || !ReadAll(data_, response.data(), kHeaderSize)) return {};
    const uint32_t size = BigEndian32(response.data() + 2);
    if (size < kHeaderSize || size > kMaxResponse) return {};
    response.resize(size);
    if (!ReadAll(data_, response.data() + kHeaderSize, size - kHeaderSize)) return {};
    return response;
  }
  bool Manufactured() const override { return false; }
  std::string Where() const override {
    return "swtpm at " + address_.host + ":" + std::to_string(address_.port) + " (control " + Control() + ")";
  }

 private:
  std::string Control() const { return address_.host + ":" + std::to_string(address_.ctrlPort); }
  static std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
  }
  SwtpmAddress address_;
  int data_, control_;
};

}  // namespace

std::optional<SwtpmAddress> ParseSwtpmAddress(const std::string &text, std::string *problem) {
  const std::string prefix = "swtpm:";
  if (text.rfind(prefix, 0) != 0) {
    *problem = "--tpm takes swtpm:port=P[,host=H][,ctrl=Q], not '" + text + "'";
    return std::nullopt;
  }
  SwtpmAddress a;
  bool ctrlGiven = false;
  std::string rest = text.substr(prefix.size());
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq), value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    const bool number = !value.empty() && value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos;
    if (key == "host" && !value.empty()) {
      a.host = value;
    } else if ((key == "port" || key == "ctrl") && number && std::stoul(value) >= 1 && std::stoul(value) <= 65535) {
      (key == "port" ? a.port : a.ctrlPort) = uint16_t(std::stoul(value));
      ctrlGiven |= key == "ctrl";
    } else {
      *problem = "--tpm swtpm: '" + item + "' is none of port=1-65535, ctrl=1-65535, host=NAME";
      return std::nullopt;
    }
  }
  if (a.port == 0 || (!ctrlGiven && a.port == 65535)) {
    *problem = "--tpm swtpm: needs port=P (the data port; the control port is P+1 unless ctrl=Q)";
    return std::nullopt;
  }
  if (!ctrlGiven) a.ctrlPort = uint16_t(a.port + 1);
  return a;
}

std::unique_ptr<Tpm2Backend> ConnectSwtpm(const SwtpmAddress &address, std::string *problem) {
  const int data = Connect(address.host, address.port, problem);
  if (data < 0) return nullptr;
  const int control = Connect(address.host, address.ctrlPort, problem);
  if (control < 0) {
    close(data);
    return nullptr;
  }
  return std::make_unique<SwtpmBackend>(address, data, control);
}

}  // namespace emu

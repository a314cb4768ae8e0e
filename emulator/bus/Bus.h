// The emulated platform's buses: memory-mapped regions and I/O ports, with the PCI Express
// configuration space and the chipset private configuration window as regions of their own.
// Every hardware access of a driver, trapped from an image or called through the host-flavour
// kit, lands here.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/bus/PciExpress.h"
#include "emulator/bus/PrivateConfig.h"

namespace emu {

// An access as the CPU issues it; Width is 1, 2 or 4 bytes.
struct BusAccess {
  enum class Kind { MmioRead, MmioWrite, IoRead, IoWrite };
  Kind kind;
  uint64_t address;  // MMIO address or port number
  uint32_t width;
  uint32_t value;  // written value, or the value a read returned
};

// All-ones of an access width: what an unclaimed read returns.
constexpr uint32_t AllOnes(uint32_t width) { return width >= 4 ? 0xFFFFFFFFU : (1U << (8 * width)) - 1; }

class Bus {
 public:
  // Callbacks get the offset inside their range.
  using ReadFn = std::function<uint32_t(uint64_t offset, uint32_t width)>;
  using WriteFn = std::function<void(uint64_t offset, uint32_t width, uint32_t value)>;
  using Observer = std::function<void(const BusAccess &)>;

  static constexpr uint64_t kPciExpressBase = 0xE0000000ULL;
  static constexpr uint64_t kPciExpressSize = 256ULL << 20;
  static constexpr uint64_t kPrivateConfigBase = 0xFD000000ULL;
  static constexpr uint64_t kPrivateConfigSize = 16ULL << 20;
  static constexpr uint16_t kPostCodePort = 0x80;

  // Comes up with the PCI Express space and the private configuration window claimed and port
  // 0x80 taking POST codes; becomes the active bus (with the kit's hardware hook pointed at it)
  // until destroyed. Port writes are traced in the live emulator ("port" entries), and so are
  // reads no region or port answers ("unclaimed-read") and memory writes none takes
  // ("unclaimed-write").
  Bus();
  ~Bus();
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  // Claims [base, base + size); a range that overlaps a claimed one throws std::invalid_argument.
  void AddRegion(std::string name, uint64_t base, uint64_t size, ReadFn read, WriteFn write);
  void RemoveRegion(uint64_t base);
  void AddPorts(std::string name, uint16_t first, uint16_t count, ReadFn read, WriteFn write);

  // Whether a region claims the address (the trap handler emulates only hardware addresses).
  bool Claims(uint64_t address) const { return Find(regions_, address) != nullptr; }

  uint32_t MmioRead(uint64_t address, uint32_t width);
  void MmioWrite(uint64_t address, uint32_t width, uint32_t value);
  uint32_t IoRead(uint16_t port, uint32_t width);
  void IoWrite(uint16_t port, uint32_t width, uint32_t value);

  PciExpress &Pci() { return *pci_; }
  PrivateConfig &Private() { return *private_; }

  // Accesses no region or port claimed (reads returned all-ones), in order.
  const std::vector<BusAccess> &Unclaimed() const { return unclaimed_; }
  // Every port write, in order, and the values written to port 0x80 (POST codes).
  const std::vector<BusAccess> &PortWrites() const { return portWrites_; }
  std::vector<uint32_t> PostCodes() const;

  // Called for every access after it is carried out (the emulator's trace hangs here).
  void AddObserver(Observer observer) { observers_.push_back(std::move(observer)); }

 private:
  struct Range {
    std::string name;
    uint64_t base;
    uint64_t size;
    ReadFn read;
    WriteFn write;
  };
  static const Range *Find(const std::map<uint64_t, Range> &ranges, uint64_t address);
  static void Insert(std::map<uint64_t, Range> &ranges, Range range);
  void Notify(const BusAccess &access);
  static void TracePortWrite(const BusAccess &access);
  static void TraceUnclaimed(const BusAccess &access);
  void Unclaimed(const BusAccess &read);  // recorded and traced

  std::map<uint64_t, Range> regions_;
  std::map<uint64_t, Range> ports_;
  std::unique_ptr<PciExpress> pci_;
  std::unique_ptr<PrivateConfig> private_;
  std::vector<BusAccess> unclaimed_;
  std::vector<BusAccess> portWrites_;
  std::vector<Observer> observers_;
};

// The bus the kit's host-flavour hook and the trap handler send accesses to (one per process at a
// time; the platform sets it while it lives).
Bus *ActiveBus();
void SetActiveBus(Bus *bus);

}  // namespace emu

// The warning text over arbitrary names and port numbers: an ATA record with the port and name
// from the input, an NVMe controller name, and the scan's model name, each shown once. Input: the
// kind selector, the port, then the name as UCS-2 (any code units; a NUL ends it early).
#include <cstring>
#include <vector>

#include "fuzz/storage-health/StorageFuzzPlatform.h"
#include "storage-health/StorageHealth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  storagefuzz::Platform &p = storagefuzz::GetPlatform();
  std::vector<CHAR16> name((size - 2) / 2 + 1, 0);
  std::memcpy(name.data(), data + 2, (size - 2) / 2 * 2);

  STORAGE_DEVICE_NAME_BLOCK block{nullptr, name.data()};
  const size_t before = p.Box->Boxes().size();
  switch (data[0] % 3) {
    case 0: {
      AHCI_DEVICE_RECORD record{};
      record.PortNumber = data[1];
      record.NameBlock = (data[0] & 0x80) ? nullptr : &block;
      StorageHealthDxe::ShowSmartWarning(SMART_DEVICE_ATA, &record);
      break;
    }
    case 1: {
      NVME_CONTROLLER_PRIVATE controller{};
      controller.NameBlock = (data[0] & 0x80) ? nullptr : &block;
      NVME_PASS_THRU_INSTANCE instance{};
      instance.Controller = &controller;
      StorageHealthDxe::ShowSmartWarning(SMART_DEVICE_NVME, &instance);
      break;
    }
    default:
      for (size_t i = 0; i < StorageHealthDxe::kNvmeModelNameLength; ++i)
        StorageHealthDxe::NvmeModelName[i] = i < name.size() ? name[i] : u' ';
      StorageHealthDxe::NvmeModelName[StorageHealthDxe::kNvmeModelNameLength] = 0;
      StorageHealthDxe::ShowSmartWarning(SMART_DEVICE_NVME_SCANNED, nullptr);
      break;
  }
  if (p.Box->Boxes().size() != before + 1) __builtin_trap();
  // The message is the device line, two spaces and the body: never longer than its parts.
  const size_t nameLength = std::u16string(name.data()).size();
  if (p.Box->Boxes().back().Message.size() > nameLength + 16 + 2 + 120) __builtin_trap();
  if (p.Box->Boxes().size() > 1000) const_cast<std::vector<emu::MessageBoxRecord> &>(p.Box->Boxes()).clear();
  return 0;
}

// A tiny stand-in for the boot services and system table, enough for the kit's own tests:
// pool allocation with types and injected failures, LocateProtocol over a fixed map, the event
// calls of the protocol-notification routine, and configuration tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Uefi/SystemTable.h"

struct PoolBlock {
  size_t Size;
  EFI_MEMORY_TYPE Type;
};

class FakeFirmware : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Fails the n-th AllocatePool from now (1 = the next one); 0 fails none.
  void FailAllocation(int n) { failAt_ = allocations_ + n; }
  void AddProtocol(const EFI_GUID &Guid, void *Interface);
  void AddConfigurationTable(const EFI_GUID &Guid, void *Table);

  EFI_BOOT_SERVICES bs_{};
  EFI_SYSTEM_TABLE st_{};
  std::map<void *, PoolBlock> pools_;
  int allocations_ = 0;
  int failAt_ = 0;
  int frees_ = 0;
  std::vector<std::pair<EFI_GUID, void *>> protocols_;
  std::vector<EFI_CONFIGURATION_TABLE> tables_;
  // Event calls in order, e.g. "CreateEvent", "RegisterProtocolNotify", "SignalEvent".
  std::vector<std::string> calls_;
  EFI_STATUS registerStatus_ = EFI_SUCCESS;
  uint32_t eventType_ = 0;
  EFI_TPL eventTpl_ = 0;
  void *eventContext_ = nullptr;

  static FakeFirmware *Current;

 private:
  static EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI FakeFreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI FakeLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  static EFI_STATUS EFIAPI FakeCreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                       EFI_EVENT *Event);
  static EFI_STATUS EFIAPI FakeRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
  static EFI_STATUS EFIAPI FakeSignalEvent(EFI_EVENT Event);
  static EFI_STATUS EFIAPI FakeCloseEvent(EFI_EVENT Event);
  int event_ = 0;
};

// Device path bytes built node by node.
class PathBuilder {
 public:
  PathBuilder &Node(uint8_t Type, uint8_t SubType, std::vector<uint8_t> Data);
  PathBuilder &Raw(std::vector<uint8_t> Bytes);
  PathBuilder &EndInstance() { return Node(0x7F, 0x01, {}); }
  std::vector<uint8_t> End() const;  // the path with its end node
  const std::vector<uint8_t> &Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Little-endian encoders for node payloads.
std::vector<uint8_t> Le(uint64_t Value, int Size);
std::vector<uint8_t> GuidBytes(const EFI_GUID &Guid);
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> Parts);
std::vector<uint8_t> Utf16z(const std::u16string &Text);
std::u16string ToU16(const CHAR16 *Text);
std::string Narrow(const std::u16string &Text);

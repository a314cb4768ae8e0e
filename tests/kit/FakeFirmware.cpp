/*
 * Fills a boot services table with static functions that reach the running test through Current,
 * because plain function pointers carry no object. SetUp builds the tables and hands them to
 * ModuleSetup; kit routines called by a test then land in the fakes, which act on the fixture's
 * fields; TearDown reports leaked pool blocks and clears the module globals. The remaining code
 * assembles byte vectors for device paths and other binary structures, and converts UTF-16 text.
 */
#include "FakeFirmware.h"

#include <cstdlib>
#include <cstring>

#include "kit/Hob.h"
#include "kit/Module.h"

FakeFirmware *FakeFirmware::Current = nullptr;

void FakeFirmware::SetUp() {
  // Each fake dereferences Current without a null check, so it is set before the table is handed
  // out.
  Current = this;
  bs_.AllocatePool = FakeAllocatePool;
  bs_.FreePool = FakeFreePool;
  bs_.LocateProtocol = FakeLocateProtocol;
  bs_.CreateEvent = FakeCreateEvent;
  bs_.RegisterProtocolNotify = FakeRegisterProtocolNotify;
  bs_.SignalEvent = FakeSignalEvent;
  bs_.CloseEvent = FakeCloseEvent;
  st_.BootServices = &bs_;
  ModuleSetup(reinterpret_cast<EFI_HANDLE>(0x1000), &st_);
}

void FakeFirmware::TearDown() {
  // Every kit routine that allocates either hands the memory to the caller or frees it.
  EXPECT_TRUE(pools_.empty()) << pools_.size() << " pool blocks left";
  // Leftover blocks are freed after being reported, so a leak fails this test without also
  // tripping a leak checker.
  for (auto &[buffer, block] : pools_) {
    std::free(buffer);
  }
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  // A cached HOB list pointer would otherwise carry over into the next test.
  ResetHobListCache();
  Current = nullptr;
}

void FakeFirmware::AddProtocol(const EFI_GUID &Guid, void *Interface) { protocols_.push_back({Guid, Interface}); }

void FakeFirmware::AddConfigurationTable(const EFI_GUID &Guid, void *Table) {
  tables_.push_back({Guid, Table});
  // Taken again after each push_back, which may move the vector's storage.
  st_.ConfigurationTable = tables_.data();
  st_.NumberOfTableEntries = tables_.size();
}

EFI_STATUS EFIAPI FakeFirmware::FakeAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  FakeFirmware *f = Current;
  // The count includes failed calls. After two allocations FailAllocation(1) sets failAt_ to 3, so
  // only the third call fails. FailAllocation(0) sets it to the current count, which the increment
  // has already passed.
  if (++f->allocations_ == f->failAt_) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Exact-size heap blocks, so ASan sees any access past what was asked for.
  void *p = std::malloc(Size == 0 ? 1 : Size);
  std::memset(p, 0xA5, Size);  // pool memory is not zeroed
  f->pools_[p] = {Size, Type};
  *Buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::FakeFreePool(VOID *Buffer) {
  FakeFirmware *f = Current;
  // Looking the block up first turns a double or foreign free into a test failure instead of heap
  // corruption.
  auto it = f->pools_.find(Buffer);
  if (it == f->pools_.end()) {
    ADD_FAILURE() << "FreePool of a block not allocated";
    return EFI_INVALID_PARAMETER;
  }
  std::free(Buffer);
  f->pools_.erase(it);
  f->frees_++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::FakeLocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  for (auto &[guid, interface] : Current->protocols_) {
    // The first match wins, so adding a GUID a second time does not replace its interface.
    if (std::memcmp(&guid, Protocol, sizeof(EFI_GUID)) == 0) {
      *Interface = interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeFirmware::FakeCreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY, VOID *Context,
                                            EFI_EVENT *Event) {
  FakeFirmware *f = Current;
  f->calls_.push_back("CreateEvent");
  f->eventType_ = Type;
  f->eventTpl_ = Tpl;
  f->eventContext_ = Context;
  *Event = &f->event_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::FakeRegisterProtocolNotify(const EFI_GUID *, EFI_EVENT Event, VOID **Registration) {
  FakeFirmware *f = Current;
  f->calls_.push_back("RegisterProtocolNotify");
  EXPECT_EQ(Event, &f->event_);
  // A null key pointer is refused, so the routine under test must supply storage when its own
  // caller passes none.
  if (Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!EFI_ERROR(f->registerStatus_)) {
    *Registration = reinterpret_cast<VOID *>(0x5150);
  }
  return f->registerStatus_;
}

EFI_STATUS EFIAPI FakeFirmware::FakeSignalEvent(EFI_EVENT Event) {
  Current->calls_.push_back("SignalEvent");
  EXPECT_EQ(Event, &Current->event_);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::FakeCloseEvent(EFI_EVENT Event) {
  Current->calls_.push_back("CloseEvent");
  EXPECT_EQ(Event, &Current->event_);
  return EFI_SUCCESS;
}

PathBuilder &PathBuilder::Node(uint8_t Type, uint8_t SubType, std::vector<uint8_t> Data) {
  // The length covers the four header bytes and is stored low byte first: 12 data bytes give 16,
  // written as 10 00. Data above 65531 bytes does not fit the field.
  size_t length = Data.size() + 4;
  bytes_.push_back(Type);
  bytes_.push_back(SubType);
  bytes_.push_back(static_cast<uint8_t>(length));
  bytes_.push_back(static_cast<uint8_t>(length >> 8));
  bytes_.insert(bytes_.end(), Data.begin(), Data.end());
  return *this;
}

PathBuilder &PathBuilder::Raw(std::vector<uint8_t> Bytes) {
  bytes_.insert(bytes_.end(), Bytes.begin(), Bytes.end());
  return *this;
}

std::vector<uint8_t> PathBuilder::End() const {
  // The end node goes on a copy, so the builder can still be extended afterwards.
  std::vector<uint8_t> path = bytes_;
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
  return path;
}

std::vector<uint8_t> Le(uint64_t Value, int Size) {
  std::vector<uint8_t> out;
  for (int i = 0; i < Size; ++i) {
    // Le(0x1234, 2) gives 34 12. Size must not exceed 8, since shifting a 64-bit value by 64 or
    // more is undefined.
    out.push_back(static_cast<uint8_t>(Value >> (8 * i)));
  }
  return out;
}

std::vector<uint8_t> GuidBytes(const EFI_GUID &Guid) {
  std::vector<uint8_t> out(sizeof(Guid));
  std::memcpy(out.data(), &Guid, sizeof(Guid));
  return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> out;
  for (const auto &part : Parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::vector<uint8_t> Utf16z(const std::u16string &Text) {
  std::vector<uint8_t> out;
  for (char16_t c : Text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::u16string ToU16(const CHAR16 *Text) { return Text == nullptr ? std::u16string() : std::u16string(Text); }

std::string Narrow(const std::u16string &Text) {
  std::string out;
  for (char16_t c : Text) {
    // A surrogate pair becomes two question marks, one per code unit.
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

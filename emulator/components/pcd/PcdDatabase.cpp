/*
 * Serves platform configuration values from a map keyed by token space and token number. Tests
 * fill the default space through SetValue, SetPtr and Clear, while firmware goes through the
 * protocol table, whose static functions forward to the current database in gDatabase. All widths
 * share one store of raw bytes: getters end in ReadInteger, ReadPointer or ReadSize, setters in
 * Write. Unknown tokens are no error and read as zero, null or size 0.
 */
#include "emulator/components/pcd/PcdDatabase.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "emulator/core/Emulator.h"

namespace emu {

namespace {
PcdDatabase* gDatabase = nullptr;
constexpr EFI_GUID kPcdProtocolGuid = PCD_PROTOCOL_GUID;
// The token space of the plain (non-Ex) forms.
constexpr EFI_GUID kDefaultSpace{};
}  // namespace

// Both parts take part in the order, so the same token number in two spaces gives two separate
// values. The GUIDs are compared only when the tokens are equal.
bool PcdDatabase::Key::operator<(const Key& other) const {
  if (Token != other.Token) return Token < other.Token;
  return GuidLess(Space, other.Space);
}

// Fills the whole table before publishing the object in gDatabase. The plain and Ex forms differ
// only in the space they pass on.
PcdDatabase::PcdDatabase(Emulator& emu) : emu_(emu) {
  protocol_.SetSku = &SetSku;
  protocol_.Get8 = &Get8;
  protocol_.Get16 = &Get16;
  protocol_.Get32 = &Get32;
  protocol_.Get64 = &Get64;
  protocol_.GetPtr = &GetPtr;
  protocol_.GetBool = &GetBool;
  protocol_.GetSize = &GetSize;
  protocol_.Get8Ex = &Get8Ex;
  protocol_.Get16Ex = &Get16Ex;
  protocol_.Get32Ex = &Get32Ex;
  protocol_.Get64Ex = &Get64Ex;
  protocol_.GetPtrEx = &GetPtrEx;
  protocol_.GetBoolEx = &GetBoolEx;
  protocol_.GetSizeEx = &GetSizeEx;
  protocol_.Set8 = &SetInt8;
  protocol_.Set16 = &SetInt16;
  protocol_.Set32 = &SetInt32;
  protocol_.Set64 = &SetInt64;
  protocol_.SetPtr = &SetPointer;
  protocol_.SetBool = &SetBoolean;
  protocol_.Set8Ex = &SetInt8Ex;
  protocol_.Set16Ex = &SetInt16Ex;
  protocol_.Set32Ex = &SetInt32Ex;
  protocol_.Set64Ex = &SetInt64Ex;
  protocol_.SetPtrEx = &SetPointerEx;
  protocol_.SetBoolEx = &SetBooleanEx;
  protocol_.CallbackOnSet = &CallbackOnSet;
  protocol_.CancelCallback = &CancelCallback;
  protocol_.GetNextToken = &GetNextToken;
  protocol_.GetNextTokenSpace = &GetNextTokenSpace;
  gDatabase = this;
  RegisterGuidName(kPcdProtocolGuid, "PCD_PROTOCOL");
}

PcdDatabase::~PcdDatabase() {
  // An older database being destroyed must not disconnect a newer one that has taken its place.
  if (gDatabase == this) gDatabase = nullptr;
}

EFI_STATUS PcdDatabase::Install() {
  return emu_.InstallProtocolInterface(&handle_, &kPcdProtocolGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

// Stores the low size bytes of value in little-endian order: 0x1234 with size 2 becomes 34 12.
// size must not exceed 8, the width of value. Unlike Write, this leaves no trace line, so the
// trace shows only what came through the protocol.
void PcdDatabase::SetValue(UINTN token, UINT64 value, size_t size) {
  std::vector<uint8_t> bytes(size);
  std::memcpy(bytes.data(), &value, size);
  values_[Key{kDefaultSpace, token}] = std::move(bytes);
}

void PcdDatabase::SetPtr(UINTN token, std::vector<uint8_t> bytes) { values_[Key{kDefaultSpace, token}] = std::move(bytes); }

// Removes the value, so later reads behave as for an unknown token. The read count of the token is
// kept.
void PcdDatabase::Clear(UINTN token) { values_.erase(Key{kDefaultSpace, token}); }

// Counts integer and pointer reads, including those that found no value. The count is per token
// number, so reads of the same number in different spaces add up; size queries are not counted.
size_t PcdDatabase::Reads(UINTN token) const {
  auto it = reads_.find(token);
  return it == reads_.end() ? 0 : it->second;
}

// A null space means the default one, which is how the plain forms reach their values.
const std::vector<uint8_t>* PcdDatabase::Find(const EFI_GUID* space, UINTN token) const {
  auto it = values_.find(Key{space != nullptr ? *space : kDefaultSpace, token});
  return it == values_.end() ? nullptr : &it->second;
}

UINT64 PcdDatabase::ReadInteger(const EFI_GUID* space, UINTN token, size_t width, const char* what) {
  ++reads_[token];
  UINT64 value = 0;
  // Copies no more than the smaller of the two sizes, so a width mismatch neither overruns nor
  // fails. A stored 4-byte 0x12345678 read with width 1 gives 0x78, and a 1-byte value read with
  // width 4 is extended with zeros.
  if (const auto* bytes = Find(space, token)) std::memcpy(&value, bytes->data(), std::min(width, bytes->size()));
  char text[96];
  std::snprintf(text, sizeof text, "%s %llu -> 0x%llX", what, (unsigned long long)token, (unsigned long long)value);
  emu_.Trace().Add("pcd", text);
  return value;
}

// Returns a pointer into the stored bytes, not a copy. Writes through it change the value, and it
// is valid only until that token is set again or cleared. A value that exists but is empty gives
// null, just like an unknown token.
VOID* PcdDatabase::ReadPointer(const EFI_GUID* space, UINTN token) {
  ++reads_[token];
  auto it = values_.find(Key{space != nullptr ? *space : kDefaultSpace, token});
  VOID* value = (it == values_.end() || it->second.empty()) ? nullptr : it->second.data();
  emu_.Trace().Add("pcd", "getptr " + std::to_string(token) + (value ? " -> set" : " -> NULL"));
  return value;
}

UINTN PcdDatabase::ReadSize(const EFI_GUID* space, UINTN token) {
  const auto* bytes = Find(space, token);
  return bytes == nullptr ? 0 : bytes->size();
}

// Creates the token if needed and replaces the whole value, size included: a 1-byte set after a
// 4-byte one leaves a single byte, and ReadSize then reports 1. Pointers handed out earlier by
// ReadPointer for this token become invalid.
EFI_STATUS PcdDatabase::Write(const EFI_GUID* space, UINTN token, const void* data, size_t size) {
  std::vector<uint8_t> bytes(size);
  if (size != 0) std::memcpy(bytes.data(), data, size);
  values_[Key{space != nullptr ? *space : kDefaultSpace, token}] = std::move(bytes);
  emu_.Trace().Add("pcd", "set " + std::to_string(token) + " (" + std::to_string(size) + " bytes)");
  return EFI_SUCCESS;
}

// Without a current database each getter returns the zero value of its own return type, since
// these functions have no status to report.
#define PCD_DB() \
  if (gDatabase == nullptr) return {};

// The narrowing cast loses nothing, because ReadInteger fills at most as many bytes as the width
// passed to it.
UINT8 EFIAPI PcdDatabase::Get8(UINTN t) { PCD_DB() return (UINT8)gDatabase->ReadInteger(nullptr, t, 1, "get8"); }
UINT16 EFIAPI PcdDatabase::Get16(UINTN t) { PCD_DB() return (UINT16)gDatabase->ReadInteger(nullptr, t, 2, "get16"); }
UINT32 EFIAPI PcdDatabase::Get32(UINTN t) { PCD_DB() return (UINT32)gDatabase->ReadInteger(nullptr, t, 4, "get32"); }
UINT64 EFIAPI PcdDatabase::Get64(UINTN t) { PCD_DB() return gDatabase->ReadInteger(nullptr, t, 8, "get64"); }
VOID* EFIAPI PcdDatabase::GetPtr(UINTN t) { PCD_DB() return gDatabase->ReadPointer(nullptr, t); }
// Only the first stored byte decides: a stored 4-byte value of 0x100 reads as FALSE.
BOOLEAN EFIAPI PcdDatabase::GetBool(UINTN t) { PCD_DB() return gDatabase->ReadInteger(nullptr, t, 1, "getbool") != 0; }
UINTN EFIAPI PcdDatabase::GetSize(UINTN t) { PCD_DB() return gDatabase->ReadSize(nullptr, t); }
UINT8 EFIAPI PcdDatabase::Get8Ex(const EFI_GUID* g, UINTN t) { PCD_DB() return (UINT8)gDatabase->ReadInteger(g, t, 1, "get8ex"); }
UINT16 EFIAPI PcdDatabase::Get16Ex(const EFI_GUID* g, UINTN t) { PCD_DB() return (UINT16)gDatabase->ReadInteger(g, t, 2, "get16ex"); }
UINT32 EFIAPI PcdDatabase::Get32Ex(const EFI_GUID* g, UINTN t) { PCD_DB() return (UINT32)gDatabase->ReadInteger(g, t, 4, "get32ex"); }
UINT64 EFIAPI PcdDatabase::Get64Ex(const EFI_GUID* g, UINTN t) { PCD_DB() return gDatabase->ReadInteger(g, t, 8, "get64ex"); }
VOID* EFIAPI PcdDatabase::GetPtrEx(const EFI_GUID* g, UINTN t) { PCD_DB() return gDatabase->ReadPointer(g, t); }
BOOLEAN EFIAPI PcdDatabase::GetBoolEx(const EFI_GUID* g, UINTN t) { PCD_DB() return gDatabase->ReadInteger(g, t, 1, "getboolex") != 0; }
UINTN EFIAPI PcdDatabase::GetSizeEx(const EFI_GUID* g, UINTN t) { PCD_DB() return gDatabase->ReadSize(g, t); }

#undef PCD_DB
// Setters can report a status, so here a missing database becomes an error instead of a silent
// zero.
#define PCD_DB_STATUS() \
  if (gDatabase == nullptr) return EFI_NOT_READY;

// The size passed to Write matches the parameter type, so the stored length follows the setter
// used and not an earlier value of the token.
EFI_STATUS EFIAPI PcdDatabase::SetInt8(UINTN t, UINT8 v) { PCD_DB_STATUS() return gDatabase->Write(nullptr, t, &v, 1); }
EFI_STATUS EFIAPI PcdDatabase::SetInt16(UINTN t, UINT16 v) { PCD_DB_STATUS() return gDatabase->Write(nullptr, t, &v, 2); }
EFI_STATUS EFIAPI PcdDatabase::SetInt32(UINTN t, UINT32 v) { PCD_DB_STATUS() return gDatabase->Write(nullptr, t, &v, 4); }
EFI_STATUS EFIAPI PcdDatabase::SetInt64(UINTN t, UINT64 v) { PCD_DB_STATUS() return gDatabase->Write(nullptr, t, &v, 8); }
EFI_STATUS EFIAPI PcdDatabase::SetBoolean(UINTN t, BOOLEAN v) { PCD_DB_STATUS() return gDatabase->Write(nullptr, t, &v, 1); }
EFI_STATUS EFIAPI PcdDatabase::SetPointer(UINTN t, UINTN* size, VOID* buffer) {
  PCD_DB_STATUS()
  if (size == nullptr || (buffer == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
  // The size is read but not written back. A null buffer with size 0 is allowed and stores an
  // empty value, which GetPtr then reports as null.
  return gDatabase->Write(nullptr, t, buffer, *size);
}
EFI_STATUS EFIAPI PcdDatabase::SetInt8Ex(const EFI_GUID* g, UINTN t, UINT8 v) { PCD_DB_STATUS() return gDatabase->Write(g, t, &v, 1); }
EFI_STATUS EFIAPI PcdDatabase::SetInt16Ex(const EFI_GUID* g, UINTN t, UINT16 v) { PCD_DB_STATUS() return gDatabase->Write(g, t, &v, 2); }
EFI_STATUS EFIAPI PcdDatabase::SetInt32Ex(const EFI_GUID* g, UINTN t, UINT32 v) { PCD_DB_STATUS() return gDatabase->Write(g, t, &v, 4); }
EFI_STATUS EFIAPI PcdDatabase::SetInt64Ex(const EFI_GUID* g, UINTN t, UINT64 v) { PCD_DB_STATUS() return gDatabase->Write(g, t, &v, 8); }
EFI_STATUS EFIAPI PcdDatabase::SetBooleanEx(const EFI_GUID* g, UINTN t, BOOLEAN v) { PCD_DB_STATUS() return gDatabase->Write(g, t, &v, 1); }
EFI_STATUS EFIAPI PcdDatabase::SetPointerEx(const EFI_GUID* g, UINTN t, UINTN* size, VOID* buffer) {
  PCD_DB_STATUS()
  if (size == nullptr || (buffer == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
  return gDatabase->Write(g, t, buffer, *size);
}

#undef PCD_DB_STATUS

// SKUs, callbacks and token enumeration are not modelled: no driver of this platform uses them.
VOID EFIAPI PcdDatabase::SetSku(UINTN) {}
// Write notifies nobody, so registration is refused instead of being accepted for a callback that
// would not run.
EFI_STATUS EFIAPI PcdDatabase::CallbackOnSet(const EFI_GUID*, UINTN, PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdDatabase::CancelCallback(const EFI_GUID*, UINTN, PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
// Returns before touching the token argument, so the caller's variable keeps its value.
EFI_STATUS EFIAPI PcdDatabase::GetNextToken(const EFI_GUID*, UINTN*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdDatabase::GetNextTokenSpace(const EFI_GUID**) { return EFI_UNSUPPORTED; }

}  // namespace emu

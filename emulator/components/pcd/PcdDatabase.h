// The platform configuration database: PCD_PROTOCOL served from values a test or scenario sets by
// token number (and by token space GUID for the Ex forms). Unset tokens read as 0 / NULL, size 0.
// Reads are traced as kind "pcd" ("get32 291 -> 0x00000001").
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Protocol/Pcd.h"

namespace emu {

class Emulator;

// One database at a time (the protocol has no interface pointer). Install puts the protocol on a
// new handle; the destructor stops serving (the emulator owns the handle).
class PcdDatabase {
 public:
  explicit PcdDatabase(Emulator& emu);
  ~PcdDatabase();
  PcdDatabase(const PcdDatabase&) = delete;
  PcdDatabase& operator=(const PcdDatabase&) = delete;

  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  PCD_PROTOCOL* Protocol() { return &protocol_; }

  // Values by token; integers are kept little-endian in `Size` bytes, like a real database.
  void Set8(UINTN token, UINT8 value) { SetValue(token, value, 1); }
  void Set16(UINTN token, UINT16 value) { SetValue(token, value, 2); }
  void Set32(UINTN token, UINT32 value) { SetValue(token, value, 4); }
  void Set64(UINTN token, UINT64 value) { SetValue(token, value, 8); }
  void SetBool(UINTN token, bool value) { SetValue(token, value ? 1 : 0, 1); }
  // A pointer token: GetPtr hands out the address of these bytes (stable until the token is set again).
  void SetPtr(UINTN token, std::vector<uint8_t> bytes);
  void SetPtr(UINTN token, const std::string& text) { SetPtr(token, std::vector<uint8_t>(text.begin(), text.end())); }
  void Clear(UINTN token);

  // Number of reads of a token so far (any width).
  size_t Reads(UINTN token) const;

 private:
  struct Key {
    EFI_GUID Space;
    UINTN Token;
    bool operator<(const Key& other) const;
  };
  void SetValue(UINTN token, UINT64 value, size_t size);
  const std::vector<uint8_t>* Find(const EFI_GUID* space, UINTN token) const;
  UINT64 ReadInteger(const EFI_GUID* space, UINTN token, size_t width, const char* what);
  VOID* ReadPointer(const EFI_GUID* space, UINTN token);
  UINTN ReadSize(const EFI_GUID* space, UINTN token);
  EFI_STATUS Write(const EFI_GUID* space, UINTN token, const void* data, size_t size);

  static UINT8 EFIAPI Get8(UINTN token);
  static UINT16 EFIAPI Get16(UINTN token);
  static UINT32 EFIAPI Get32(UINTN token);
  static UINT64 EFIAPI Get64(UINTN token);
  static VOID* EFIAPI GetPtr(UINTN token);
  static BOOLEAN EFIAPI GetBool(UINTN token);
  static UINTN EFIAPI GetSize(UINTN token);
  static UINT8 EFIAPI Get8Ex(const EFI_GUID* guid, UINTN token);
  static UINT16 EFIAPI Get16Ex(const EFI_GUID* guid, UINTN token);
  static UINT32 EFIAPI Get32Ex(const EFI_GUID* guid, UINTN token);
  static UINT64 EFIAPI Get64Ex(const EFI_GUID* guid, UINTN token);
  static VOID* EFIAPI GetPtrEx(const EFI_GUID* guid, UINTN token);
  static BOOLEAN EFIAPI GetBoolEx(const EFI_GUID* guid, UINTN token);
  static UINTN EFIAPI GetSizeEx(const EFI_GUID* guid, UINTN token);
  static EFI_STATUS EFIAPI SetInt8(UINTN token, UINT8 value);
  static EFI_STATUS EFIAPI SetInt16(UINTN token, UINT16 value);
  static EFI_STATUS EFIAPI SetInt32(UINTN token, UINT32 value);
  static EFI_STATUS EFIAPI SetInt64(UINTN token, UINT64 value);
  static EFI_STATUS EFIAPI SetPointer(UINTN token, UINTN* sizeOfBuffer, VOID* buffer);
  static EFI_STATUS EFIAPI SetBoolean(UINTN token, BOOLEAN value);
  static EFI_STATUS EFIAPI SetInt8Ex(const EFI_GUID* guid, UINTN token, UINT8 value);
  static EFI_STATUS EFIAPI SetInt16Ex(const EFI_GUID* guid, UINTN token, UINT16 value);
  static EFI_STATUS EFIAPI SetInt32Ex(const EFI_GUID* guid, UINTN token, UINT32 value);
  static EFI_STATUS EFIAPI SetInt64Ex(const EFI_GUID* guid, UINTN token, UINT64 value);
  static EFI_STATUS EFIAPI SetPointerEx(const EFI_GUID* guid, UINTN token, UINTN* sizeOfBuffer, VOID* buffer);
  static EFI_STATUS EFIAPI SetBooleanEx(const EFI_GUID* guid, UINTN token, BOOLEAN value);
  static VOID EFIAPI SetSku(UINTN skuId);
  static EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID* guid, UINTN token, PCD_PROTOCOL_CALLBACK callback);
  static EFI_STATUS EFIAPI CancelCallback(const EFI_GUID* guid, UINTN token, PCD_PROTOCOL_CALLBACK callback);
  static EFI_STATUS EFIAPI GetNextToken(const EFI_GUID* guid, UINTN* token);
  static EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID** guid);

  Emulator& emu_;
  PCD_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::map<Key, std::vector<uint8_t>> values_;
  std::map<UINTN, size_t> reads_;
};

}  // namespace emu

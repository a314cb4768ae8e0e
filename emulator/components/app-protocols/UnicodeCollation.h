// Unicode collation for applications: EFI_UNICODE_COLLATION_PROTOCOL2 (language "en") on a
// handle of its own, with the first revision (language "eng") beside it for older loaders. Case
// folds over ASCII and the Latin-1 letters; FAT names are 8-bit characters of the same range.
#pragma once
#include "Protocol/UnicodeCollation.h"
#include "emulator/components/app-protocols/CallLog.h"

namespace emu {

class Emulator;

class UnicodeCollationComponent {
 public:
  explicit UnicodeCollationComponent(Emulator &emu);
  ~UnicodeCollationComponent();
  UnicodeCollationComponent(const UnicodeCollationComponent &) = delete;
  UnicodeCollationComponent &operator=(const UnicodeCollationComponent &) = delete;

  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  EFI_UNICODE_COLLATION_PROTOCOL *Protocol2() { return &collation2_; }
  const std::map<std::string, size_t> &Calls() const { return log_.Calls(); }

 private:
  static INTN EFIAPI StriColl(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str1, CHAR16 *Str2);
  static BOOLEAN EFIAPI MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String, CHAR16 *Pattern);
  static VOID EFIAPI StrLwr(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str);
  static VOID EFIAPI StrUpr(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str);
  static VOID EFIAPI FatToStr(EFI_UNICODE_COLLATION_PROTOCOL *This, UINTN FatSize, CHAR8 *Fat, CHAR16 *String);
  static BOOLEAN EFIAPI StrToFat(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String, UINTN FatSize, CHAR8 *Fat);

  Emulator &emu_;
  CallLog log_;
  EFI_UNICODE_COLLATION_PROTOCOL collation2_{}, collation_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace emu

// The platform's HII database and string protocols. NewPackageList parses the list (see
// HiiPackageParser.h) and keeps its string packages; GetLanguages lists their languages and
// GetString returns their strings, with the EFI_BUFFER_TOO_SMALL sizes of the UEFI specification.
// Calls are traced as kind "hii". One component at a time (its protocol functions find it globally).
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiString.h"
#include "emulator/components/hii/HiiPackageParser.h"

namespace emu {

class Emulator;

class HiiDatabaseComponent {
 public:
  explicit HiiDatabaseComponent(Emulator &emu);
  ~HiiDatabaseComponent();
  HiiDatabaseComponent(const HiiDatabaseComponent &) = delete;
  HiiDatabaseComponent &operator=(const HiiDatabaseComponent &) = delete;

  // Installs the database protocol and (unless told not to) the string protocol, each on a new handle.
  EFI_STATUS Install(bool withStringProtocol = true);
  // Every later NewPackageList fails with `status` (EFI_SUCCESS: works again).
  void FailNewPackageList(EFI_STATUS status) { failNew_ = status; }

  struct Registered {
    EFI_HII_HANDLE Handle;
    HiiPackageList List;
  };
  const std::vector<std::unique_ptr<Registered>> &PackageLists() const { return lists_; }
  const HiiPackageList *Find(EFI_HII_HANDLE handle) const;
  // Why the last NewPackageList refused its list.
  const std::string &LastError() const { return lastError_; }
  EFI_HII_DATABASE_PROTOCOL *Database() { return &database_; }
  EFI_HII_STRING_PROTOCOL *Strings() { return &strings_; }

 private:
  static EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                          const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
                                          EFI_HII_HANDLE *Handle);
  static EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                     EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                     UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
  static EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                        CHAR8 *Languages, UINTN *LanguagesSize);

  Emulator &emu_;
  EFI_HII_DATABASE_PROTOCOL database_{};
  EFI_HII_STRING_PROTOCOL strings_{};
  EFI_HANDLE databaseHandle_ = nullptr;
  EFI_HANDLE stringHandle_ = nullptr;
  EFI_STATUS failNew_ = EFI_SUCCESS;
  std::vector<std::unique_ptr<Registered>> lists_;
  std::string lastError_;
};

}  // namespace emu

/*
 * Keeps registered HII package lists in memory and serves their strings through two protocol
 * tables. NewPackageList parses a list and stores it under a new handle; GetLanguages and
 * GetString look that handle up with Find and copy results into the caller's buffer. The protocol
 * functions are static, so they reach the component through a global pointer set by the
 * constructor. Construct the component before Install, and keep it alive while its protocols may
 * be called.
 */
#include "emulator/components/hii/HiiDatabase.h"

#include <cstring>
#include <span>

#include "emulator/core/Emulator.h"

namespace emu {
namespace {

// Points to the component constructed last; null makes the protocol functions return
// EFI_INVALID_PARAMETER.
HiiDatabaseComponent *gHii = nullptr;

// Functions this component does not provide answer as an absent service would.
EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

// Casts the one stub to the type of the table slot, so unsupported entries are callable instead of
// null.
template <typename T>
T UnsupportedAs() {
  return reinterpret_cast<T>(&Unsupported);
}

// Building a std::string from a null pointer is undefined, hence the substitute text.
std::string Ascii(const CHAR8 *text) { return text ? std::string(text) : std::string("(null)"); }

}  // namespace

HiiDatabaseComponent::HiiDatabaseComponent(Emulator &emu) : emu_(emu) {
  database_.NewPackageList = &HiiDatabaseComponent::NewPackageList;
  database_.RemovePackageList = UnsupportedAs<EFI_HII_DATABASE_REMOVE_PACK>();
  database_.UpdatePackageList = UnsupportedAs<EFI_HII_DATABASE_UPDATE_PACK>();
  database_.ListPackageLists = UnsupportedAs<EFI_HII_DATABASE_LIST_PACKS>();
  database_.ExportPackageLists = UnsupportedAs<EFI_HII_DATABASE_EXPORT_PACKS>();
  database_.RegisterPackageNotify = UnsupportedAs<EFI_HII_DATABASE_REGISTER_NOTIFY>();
  database_.UnregisterPackageNotify = UnsupportedAs<EFI_HII_DATABASE_UNREGISTER_NOTIFY>();
  database_.FindKeyboardLayouts = UnsupportedAs<EFI_HII_FIND_KEYBOARD_LAYOUTS>();
  database_.GetKeyboardLayout = UnsupportedAs<EFI_HII_GET_KEYBOARD_LAYOUT>();
  database_.SetKeyboardLayout = UnsupportedAs<EFI_HII_SET_KEYBOARD_LAYOUT>();
  database_.GetPackageListHandle = UnsupportedAs<EFI_HII_DATABASE_GET_PACK_HANDLE>();
  strings_.NewString = UnsupportedAs<EFI_HII_NEW_STRING>();
  strings_.GetString = &HiiDatabaseComponent::GetString;
  strings_.SetString = UnsupportedAs<EFI_HII_SET_STRING>();
  strings_.GetLanguages = &HiiDatabaseComponent::GetLanguages;
  strings_.GetSecondaryLanguages = UnsupportedAs<EFI_HII_GET_2ND_LANGUAGES>();
  gHii = this;
  RegisterGuidName(gEfiHiiDatabaseProtocolGuid, "EFI_HII_DATABASE_PROTOCOL");
  RegisterGuidName(gEfiHiiStringProtocolGuid, "EFI_HII_STRING_PROTOCOL");
}

HiiDatabaseComponent::~HiiDatabaseComponent() {
  // Only the current component clears the pointer, so destroying an older one does not cut off its
  // successor.
  if (gHii == this) gHii = nullptr;
}

EFI_STATUS HiiDatabaseComponent::Install(bool withStringProtocol) {
  EFI_STATUS status =
      emu_.InstallProtocolInterface(&databaseHandle_, &gEfiHiiDatabaseProtocolGuid, EFI_NATIVE_INTERFACE, &database_);
  // The string protocol is attempted only after the database protocol went in.
  if (EFI_ERROR(status) || !withStringProtocol) return status;
  return emu_.InstallProtocolInterface(&stringHandle_, &gEfiHiiStringProtocolGuid, EFI_NATIVE_INTERFACE, &strings_);
}

// The result stays valid while further lists are added: the vector may move its unique_ptrs, but
// the records stay where they are.
const HiiPackageList *HiiDatabaseComponent::Find(EFI_HII_HANDLE handle) const {
  for (const auto &entry : lists_)
    if (entry->Handle == handle) return &entry->List;
  return nullptr;
}

EFI_STATUS EFIAPI HiiDatabaseComponent::NewPackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                                       const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                                       EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  (void)DriverHandle;
  // Comparing This with the live table turns away calls made through another component's table.
  if (gHii == nullptr || This != &gHii->database_ || PackageList == nullptr || Handle == nullptr)
    return EFI_INVALID_PARAMETER;
  HiiDatabaseComponent &self = *gHii;
  // The injected failure comes after the argument checks and before the list is read, so bad
  // arguments still give their own error and LastError keeps its earlier text.
  if (EFI_ERROR(self.failNew_)) {
    self.emu_.Trace().Add("hii", "NewPackageList -> " + StatusName(self.failNew_) + " (injected)");
    return self.failNew_;
  }
  // The list says how long it is; the parser reads no further than that.
  UINT32 length = 0;
  // The length field follows the 16-byte GUID; copying it avoids relying on the list's alignment.
  std::memcpy(&length, reinterpret_cast<const uint8_t *>(PackageList) + 16, sizeof length);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(PackageList), length);
  auto parsed = ParseHiiPackageList(bytes, &self.lastError_);
  if (!parsed) {
    self.emu_.Trace().Add("hii", "NewPackageList refused: " + self.lastError_);
    return EFI_INVALID_PARAMETER;
  }
  self.lastError_.clear();
  auto entry = std::make_unique<Registered>();
  entry->List = std::move(*parsed);
  // The record's own address serves as handle, which makes it unique among the stored lists and
  // never null.
  entry->Handle = entry.get();
  std::string languages;
  for (const auto &p : entry->List.StringPackages) languages += (languages.empty() ? "" : ";") + p.Language;
  self.emu_.Trace().Add("hii", "NewPackageList " + GuidToString(entry->List.Guid) + " " +
                                   std::to_string(entry->List.Length) + " bytes, languages " + languages);
  *Handle = entry->Handle;
  // Has to follow the last use of entry, which is null after the move.
  self.lists_.push_back(std::move(entry));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiDatabaseComponent::GetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                     CHAR8 *Languages, UINTN *LanguagesSize) {
  if (gHii == nullptr || This != &gHii->strings_ || LanguagesSize == nullptr) return EFI_INVALID_PARAMETER;
  // A null buffer is accepted only with size 0, the form used to ask for the size.
  if (Languages == nullptr && *LanguagesSize != 0) return EFI_INVALID_PARAMETER;
  const HiiPackageList *list = gHii->Find(PackageList);
  if (list == nullptr) return EFI_NOT_FOUND;
  std::string text;
  for (const auto &p : list->StringPackages) text += (text.empty() ? "" : ";") + p.Language;
  // Counts the terminator: "en-US;fr-FR" has 11 characters and needs 12 bytes.
  const UINTN needed = text.size() + 1;
  // The needed size is at least 1, so a query with a null buffer and size 0 ends here and never
  // reaches the copy.
  if (*LanguagesSize < needed) {
    *LanguagesSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Languages, text.c_str(), needed);
  *LanguagesSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiDatabaseComponent::GetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                                  EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                                  EFI_STRING String, UINTN *StringSize,
                                                  EFI_FONT_INFO **StringFontInfo) {
  if (gHii == nullptr || This != &gHii->strings_ || Language == nullptr || StringSize == nullptr ||
      (String == nullptr && *StringSize != 0))
    return EFI_INVALID_PARAMETER;
  if (StringFontInfo) *StringFontInfo = nullptr;  // no font information is kept
  HiiDatabaseComponent &self = *gHii;
  const HiiPackageList *list = self.Find(PackageList);
  if (list == nullptr) return EFI_NOT_FOUND;
  const std::string what = "GetString " + Ascii(Language) + " #" + std::to_string(StringId);
  const HiiStringPackage *package = nullptr;
  // Records whether another language has this id. That separates EFI_INVALID_LANGUAGE, where the
  // string exists but not in the requested language, from EFI_NOT_FOUND.
  bool elsewhere = false;
  for (const auto &p : list->StringPackages) {
    // Tags are compared exactly, including case, with no fallback from one language to a related
    // one.
    if (p.Language == Language) package = &p;
    else if (p.Strings.count(StringId)) elsewhere = true;
  }
  if (package == nullptr) {
    const EFI_STATUS status = elsewhere ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
    self.emu_.Trace().Add("hii", what + " -> " + StatusName(status));
    return status;
  }
  auto it = package->Strings.find(StringId);
  if (it == package->Strings.end()) {
    self.emu_.Trace().Add("hii", what + " -> EFI_NOT_FOUND");
    return EFI_NOT_FOUND;
  }
  // Sizes are in bytes, terminator included: "Boot" needs (4 + 1) * 2 = 10.
  const UINTN needed = (it->second.size() + 1) * sizeof(CHAR16);
  // This return is not traced, so a size query followed by the real call leaves one trace line.
  if (*StringSize < needed) {
    *StringSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(String, it->second.c_str(), needed);
  *StringSize = needed;
  self.emu_.Trace().Add("hii", what + " -> EFI_SUCCESS");
  return EFI_SUCCESS;
}

}  // namespace emu

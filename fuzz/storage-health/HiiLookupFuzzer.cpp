// An arbitrary package list and an arbitrary PlatformLang: the list goes through the database's
// parser (and, when it parses, NewPackageList), then the kit's lookup picks a language and reads
// every string id of it. The lookup is the kit's own copy, set up once on the shared platform.
// Input: one byte N, then N bytes of PlatformLang, then the package list.
#include <cstring>
#include <vector>

#include "Guid/GlobalVariable.h"
#include "emulator/components/hii/HiiPackageParser.h"
#include "fuzz/storage-health/StorageFuzzPlatform.h"
#include "kit/HiiString.h"
#include "kit/Module.h"
#include "kit/Pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  storagefuzz::Platform &p = storagefuzz::GetPlatform();
  static const bool kitReady = [&p] {
    ModuleSetup(nullptr, p.Emu->SystemTable());
    HiiLibConstructor(nullptr, p.Emu->SystemTable());
    return true;
  }();
  (void)kitReady;
  const size_t langSize = std::min<size_t>(data[0], size - 1);
  std::vector<uint8_t> lang(data + 1, data + 1 + langSize);
  std::vector<uint8_t> list(data + 1 + langSize, data + size);
  if (lang.empty())
    p.Emu->SetVariable(u"PlatformLang", &gEfiGlobalVariableGuid, 0, 0, nullptr);
  else
    p.Emu->PutVariable(u"PlatformLang", gEfiGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, lang);

  std::string error;
  EFI_HII_HANDLE handle = p.Strings;
  if (emu::ParseHiiPackageList(list, &error)) {
    auto *db = p.Hii->Database();
    if (EFI_ERROR(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr,
                                     &handle)))
      __builtin_trap();  // what the parser accepts, the database registers
  }
  for (EFI_STRING_ID id = 0; id <= 9; ++id) FreePool(HiiGetString(handle, id, nullptr));
  CHAR8 *languages = HiiGetSupportedLanguages(handle);
  if (languages != nullptr) {
    CHAR8 *chosen = HiiSelectLanguage(languages, reinterpret_cast<const CHAR8 *>(lang.data()), lang.size());
    if (chosen == nullptr && languages[0] != 0 && languages[0] != ';') __builtin_trap();
    FreePool(chosen);
    FreePool(languages);
  }
  return 0;
}

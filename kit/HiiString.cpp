/*
 * Finds the HII protocols through boot services and fetches strings from a package list in the
 * best matching language. HiiGetString drives the rest: it reads the list's languages, picks one
 * tag for the caller's language or for PlatformLang, then asks the string protocol for the text.
 * HiiLibConstructor has to run first, because lookups go through the pointer it stores and return
 * NULL while gHiiString is NULL. Intermediate buffers are freed here; the returned one belongs to
 * the caller.
 */
#include "kit/HiiString.h"

#include "Guid/GlobalVariable.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "kit/String.h"

KIT_NAMESPACE_BEGIN

EFI_HII_STRING_PROTOCOL *gHiiString = nullptr;
EFI_HII_DATABASE_PROTOCOL *gHiiDatabase = nullptr;
EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting = nullptr;
EFI_HII_FONT_PROTOCOL *gHiiFont = nullptr;
EFI_HII_IMAGE_PROTOCOL *gHiiImage = nullptr;

namespace {

template <typename T>
T *Locate(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Interface))) {
    return nullptr;
  }
  return static_cast<T *>(Interface);
}

// Reads PlatformLang into pool; *Size receives its size. NULL when absent or unreadable.
CHAR8 *ReadPlatformLang(UINTN *Size) {
  *Size = 0;
  UINTN DataSize = 0;
  EFI_STATUS Status = gRT->GetVariable(u"PlatformLang", &gEfiGlobalVariableGuid, nullptr,
                                       &DataSize, nullptr);
  // Asking with size 0 makes an existing variable answer EFI_BUFFER_TOO_SMALL and report its size;
  // any other status means there is nothing to read.
  if (Status != EFI_BUFFER_TOO_SMALL || DataSize == 0) {
    return nullptr;
  }
  auto *Data = static_cast<CHAR8 *>(AllocatePool(DataSize));
  if (Data == nullptr) {
    return nullptr;
  }
  // The variable may have changed since the size was taken, so this read can still fail; *Size
  // then stays 0.
  if (EFI_ERROR(gRT->GetVariable(u"PlatformLang", &gEfiGlobalVariableGuid, nullptr, &DataSize,
                                 Data))) {
    FreePool(Data);
    return nullptr;
  }
  *Size = DataSize;
  return Data;
}

// Length leaves out the terminator, hence the extra byte; Tag may point into the middle of a ';'
// list.
CHAR8 *CopyTag(const CHAR8 *Tag, UINTN Length) {
  auto *Copy = static_cast<CHAR8 *>(AllocatePool(Length + 1));
  if (Copy != nullptr) {
    CopyMem(Copy, Tag, Length);
    Copy[Length] = 0;
  }
  return Copy;
}

UINTN TagLength(const CHAR8 *Tag) {
  UINTN Length = 0;
  while (Tag[Length] != 0 && Tag[Length] != ';') {
    ++Length;
  }
  return Length;
}

}  // namespace

EFI_STATUS EFIAPI HiiLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Locate goes through gBS, so the table pointers must be set first. A set-up already done is not
  // repeated, since ModuleSetup also drops the kit's caches.
  if (gST == nullptr) {
    ModuleSetup(ImageHandle, SystemTable);
  }
  gHiiString = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  gHiiDatabase = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  gHiiConfigRouting = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  gHiiFont = Locate<EFI_HII_FONT_PROTOCOL>(gEfiHiiFontProtocolGuid);
  gHiiImage = Locate<EFI_HII_IMAGE_PROTOCOL>(gEfiHiiImageProtocolGuid);
  return EFI_SUCCESS;
}

CHAR8 *HiiGetSupportedLanguages(EFI_HII_HANDLE HiiHandle) {
  if (gHiiString == nullptr || HiiHandle == nullptr) {
    return nullptr;
  }
  CHAR8 Probe = 0;
  UINTN Size = 0;
  // Size is 0 here, so this call only obtains the size needed; Probe just supplies a valid
  // address.
  EFI_STATUS Status = gHiiString->GetLanguages(gHiiString, HiiHandle, &Probe, &Size);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) {
    return nullptr;
  }
  // One byte more than asked for, so the list is terminated even if the protocol left it open.
  auto *Languages = static_cast<CHAR8 *>(AllocateZeroPool(Size + 1));
  if (Languages == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(gHiiString->GetLanguages(gHiiString, HiiHandle, Languages, &Size))) {
    FreePool(Languages);
    return nullptr;
  }
  return Languages;
}

CHAR8 *HiiSelectLanguage(const CHAR8 *Supported, const CHAR8 *Requested, UINTN RequestedSize) {
  if (Supported == nullptr || TagLength(Supported) == 0) {
    return nullptr;
  }
  UINTN Length = 0;
  // A NULL or empty request leaves Length at 0, which skips the matching and selects the first
  // listed tag.
  if (Requested != nullptr) {
    while (Length < RequestedSize && Requested[Length] != 0) {
      ++Length;
    }
  }
  // With "fr-FR;en-US" and the request "en-GB", no tag matches all 5 characters; the cut leaves
  // Length 2, and "en" then matches the start of "en-US", which is returned whole.
  while (Length > 0) {
    for (const CHAR8 *Tag = Supported; *Tag != 0;) {
      const UINTN TagLen = TagLength(Tag);
      // The length test comes first so that the compare stays within this tag. The '-' test stops
      // "en" from matching a longer primary tag such as "enm". Case matters.
      if (TagLen >= Length && CompareMem(Tag, Requested, Length) == 0 && (TagLen == Length || Tag[Length] == '-')) {
        return CopyTag(Tag, TagLen);
      }
      Tag += TagLen;
      if (*Tag == ';') {
        ++Tag;
      }
    }
    // Drop the last subtag: en-GB becomes en.
    UINTN Cut = Length;
    while (Cut > 0 && Requested[Cut - 1] != '-') {
      --Cut;
    }
    // Without a '-' left Cut reaches 0, so Length becomes 0 and the loop ends.
    Length = Cut > 0 ? Cut - 1 : 0;
  }
  return CopyTag(Supported, TagLength(Supported));
}

CHAR16 *HiiGetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language) {
  CHAR8 *Supported = HiiGetSupportedLanguages(HiiHandle);
  if (Supported == nullptr) {
    return nullptr;
  }
  CHAR8 *Best = nullptr;
  if (Language != nullptr) {
    Best = HiiSelectLanguage(Supported, Language, AsciiStrSize(Language));
  } else {
    UINTN Size = 0;
    CHAR8 *PlatformLang = ReadPlatformLang(&Size);
    Best = HiiSelectLanguage(Supported, PlatformLang, Size);
    FreePool(PlatformLang);
  }
  FreePool(Supported);
  if (Best == nullptr) {
    return nullptr;
  }
  CHAR16 *String = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = gHiiString->GetString(gHiiString, Best, HiiHandle, StringId, nullptr, &Size, nullptr);
  // A size below one CHAR16 could not hold even the terminator, so it counts as no string.
  if (Status == EFI_BUFFER_TOO_SMALL && Size >= sizeof(CHAR16)) {
    String = static_cast<CHAR16 *>(AllocateZeroPool(Size));
    if (String != nullptr &&
        EFI_ERROR(gHiiString->GetString(gHiiString, Best, HiiHandle, StringId, String, &Size, nullptr))) {
      FreePool(String);
      String = nullptr;
    }
  }
  FreePool(Best);
  return String;
}

KIT_NAMESPACE_END

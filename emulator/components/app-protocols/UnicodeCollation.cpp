#include "emulator/components/app-protocols/UnicodeCollation.h"

#include "emulator/core/Emulator.h"

namespace emu {
namespace {
UnicodeCollationComponent *gCollation = nullptr;
CallLog *gLog = nullptr;

char kLanguages2[] = "en";
char kLanguages[] = "eng";

// Latin-1 letters fold as ASCII ones do, 0x20 apart; the multiplication and division signs
// (0xD7, 0xF7) sit among them without a case.
CHAR16 Upper(CHAR16 c) {
  if (c >= u'a' && c <= u'z') return CHAR16(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return CHAR16(c - 0x20);
  return c;
}
CHAR16 Lower(CHAR16 c) {
  if (c >= u'A' && c <= u'Z') return CHAR16(c + 0x20);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return CHAR16(c + 0x20);
  return c;
}

// Whether the single-character element at `p` ('?', a '[...]' set, or a literal) matches `c`;
// *length is the element's length in the pattern. A set without its ']' matches nothing.
bool ElementMatches(const CHAR16 *p, CHAR16 c, size_t *length) {
  if (*p == u'?') {
    *length = 1;
    return true;
  }
  if (*p != u'[') {
    *length = 1;
    return Upper(*p) == Upper(c);
  }
  const CHAR16 want = Upper(c);
  bool found = false;
  size_t i = 1;
  while (p[i] != 0 && p[i] != u']') {
    // "a-z": a range, when the dash stands between two members.
    if (p[i + 1] == u'-' && p[i + 2] != 0 && p[i + 2] != u']') {
      if (want >= Upper(p[i]) && want <= Upper(p[i + 2])) found = true;
      i += 3;
      continue;
    }
    if (Upper(p[i]) == want) found = true;
    ++i;
  }
  if (p[i] != u']') return false;
  *length = i + 1;
  return found;
}

// Matching with one backtracking point, the last '*' seen: on a mismatch the star takes one more
// character. That costs at most length(String) * length(Pattern) steps, whatever the pattern.
bool Match(const CHAR16 *s, const CHAR16 *p) {
  const CHAR16 *starP = nullptr, *starS = nullptr;
  while (*s != 0) {
    if (*p == u'*') {
      while (*p == u'*') ++p;
      if (*p == 0) return true;
      starP = p;
      starS = s;
      continue;
    }
    size_t length = 0;
    if (*p != 0 && ElementMatches(p, *s, &length)) {
      p += length;
      ++s;
      continue;
    }
    if (starP == nullptr) return false;
    p = starP;
    s = ++starS;
  }
  while (*p == u'*') ++p;
  return *p == 0;
}

// The characters a FAT short name may not hold.
bool FatIllegal(CHAR16 c) {
  if (c < 0x20 || c > 0x7E) return true;
  for (const char *bad = "\"*+,/:;<=>?[\\]|"; *bad != 0; ++bad)
    if (c == CHAR16(*bad)) return true;
  return false;
}
}  // namespace

UnicodeCollationComponent::UnicodeCollationComponent(Emulator &emu)
    : emu_(emu), log_(emu, "collation", "EFI_UNICODE_COLLATION_PROTOCOL") {
  for (EFI_UNICODE_COLLATION_PROTOCOL *p : {&collation2_, &collation_}) {
    p->StriColl = &StriColl;
    p->MetaiMatch = &MetaiMatch;
    p->StrLwr = &StrLwr;
    p->StrUpr = &StrUpr;
    p->FatToStr = &FatToStr;
    p->StrToFat = &StrToFat;
  }
  collation2_.SupportedLanguages = kLanguages2;
  collation_.SupportedLanguages = kLanguages;
  gCollation = this;
  gLog = &log_;
  RegisterGuidName(gEfiUnicodeCollation2ProtocolGuid, "EFI_UNICODE_COLLATION2_PROTOCOL");
  RegisterGuidName(gEfiUnicodeCollationProtocolGuid, "EFI_UNICODE_COLLATION_PROTOCOL");
}

UnicodeCollationComponent::~UnicodeCollationComponent() {
  if (gCollation == this) gCollation = nullptr, gLog = nullptr;
}

EFI_STATUS UnicodeCollationComponent::Install() {
  return emu_.InstallMultipleProtocolInterfaces(
      &handle_, {{&gEfiUnicodeCollation2ProtocolGuid, &collation2_}, {&gEfiUnicodeCollationProtocolGuid, &collation_}});
}

INTN EFIAPI UnicodeCollationComponent::StriColl(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str1, CHAR16 *Str2) {
  // No string compares as the empty one.
  static CHAR16 kEmpty[] = u"";
  const CHAR16 *a = Str1 != nullptr ? Str1 : kEmpty, *b = Str2 != nullptr ? Str2 : kEmpty;
  while (*a != 0 && Upper(*a) == Upper(*b)) ++a, ++b;
  const INTN result = INTN(Upper(*a)) - INTN(Upper(*b));
  if (gLog) gLog->RecordResult("StriColl", TraceText(Str1) + " " + TraceText(Str2), std::to_string(result));
  return result;
}

BOOLEAN EFIAPI UnicodeCollationComponent::MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String,
                                                     CHAR16 *Pattern) {
  const bool matched = String != nullptr && Pattern != nullptr && Match(String, Pattern);
  if (gLog) gLog->RecordResult("MetaiMatch", TraceText(String) + " " + TraceText(Pattern), matched ? "TRUE" : "FALSE");
  return matched;
}

VOID EFIAPI UnicodeCollationComponent::StrLwr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str) {
  if (gLog) gLog->RecordResult("StrLwr", TraceText(Str), "done");
  for (CHAR16 *c = Str; c != nullptr && *c != 0; ++c) *c = Lower(*c);
}

VOID EFIAPI UnicodeCollationComponent::StrUpr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str) {
  if (gLog) gLog->RecordResult("StrUpr", TraceText(Str), "done");
  for (CHAR16 *c = Str; c != nullptr && *c != 0; ++c) *c = Upper(*c);
}

VOID EFIAPI UnicodeCollationComponent::FatToStr(EFI_UNICODE_COLLATION_PROTOCOL *, UINTN FatSize, CHAR8 *Fat,
                                                CHAR16 *String) {
  if (gLog) gLog->RecordResult("FatToStr", std::to_string(FatSize) + " bytes", "done");
  if (String == nullptr) return;
  UINTN i = 0;
  for (; Fat != nullptr && i < FatSize && Fat[i] != 0; ++i) String[i] = CHAR16(UINT8(Fat[i]));
  String[i] = 0;
}

// Dots and spaces are left out: a short name keeps neither (the extension has a field of its own
// and the fields are padded). Letters are stored in upper case.
BOOLEAN EFIAPI UnicodeCollationComponent::StrToFat(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, UINTN FatSize,
                                                   CHAR8 *Fat) {
  bool replaced = false;
  UINTN j = 0;
  for (const CHAR16 *c = String; c != nullptr && Fat != nullptr && *c != 0 && j < FatSize; ++c) {
    if (*c == u'.' || *c == u' ') continue;
    const CHAR16 u = Upper(*c);
    if (FatIllegal(u)) {
      Fat[j++] = '_';
      replaced = true;
    } else {
      Fat[j++] = CHAR8(u);
    }
  }
  if (gLog) gLog->RecordResult("StrToFat", TraceText(String) + " " + std::to_string(FatSize) + " bytes", replaced ? "TRUE" : "FALSE");
  return replaced;
}

}  // namespace emu

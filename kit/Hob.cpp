#include "kit/Hob.h"

#include "kit/ConfigTable.h"
#include "kit/Memory.h"

KIT_NAMESPACE_BEGIN

namespace {

VOID *gHobList = nullptr;

const UINTN kHeaderSize = sizeof(EFI_HOB_GENERIC_HEADER);
// HOBs are laid out on 8-byte boundaries: a length that is not a multiple of 8 is malformed.
const UINTN kHobAlignment = 8;

BOOLEAN IsWellFormedLength(UINTN Length) { return Length >= kHeaderSize && Length % kHobAlignment == 0; }

const EFI_HOB_GENERIC_HEADER *Header(UINTN Address) {
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Address);
}

// A malformed list can leave a HOB at any byte offset, so headers are read bytewise.
EFI_HOB_GENERIC_HEADER ReadHeader(UINTN Address) {
  EFI_HOB_GENERIC_HEADER Hob;
  CopyMem(&Hob, reinterpret_cast<const VOID *>(Address), sizeof(Hob));
  return Hob;
}

// Walks from Start towards End (one past the last byte that may be read) and returns the first
// HOB that Match accepts. A HOB shorter than its header, one whose length is not a multiple of 8,
// or one that would run past End, ends the walk just as the end-of-list HOB does.
template <typename Predicate>
VOID *Walk(UINTN Start, UINTN End, Predicate Match) {
  UINTN Address = Start;
  while (Address < End && End - Address >= kHeaderSize) {
    EFI_HOB_GENERIC_HEADER Hob = ReadHeader(Address);
    UINTN Length = Hob.HobLength;
    if (!IsWellFormedLength(Length) || Length > End - Address) {
      return nullptr;
    }
    if (Match(Hob, Address)) {
      return const_cast<EFI_HOB_GENERIC_HEADER *>(Header(Address));
    }
    if (Hob.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    Address += Length;
  }
  return nullptr;
}

// The byte after the last one of the configured list that may be read from Start on.
UINTN ListEnd(UINTN Start) {
  UINTN NoBound = ~(UINTN)0;
  const VOID *ListStart = GetHobList();
  if (ListStart == nullptr) {
    return NoBound;
  }
  EFI_HOB_HANDOFF_INFO_TABLE Handoff;
  CopyMem(&Handoff, ListStart, sizeof(Handoff.Header));
  if (Handoff.Header.HobType != EFI_HOB_TYPE_HANDOFF || Handoff.Header.HobLength < sizeof(Handoff)) {
    return NoBound;
  }
  CopyMem(&Handoff, ListStart, sizeof(Handoff));
  const EFI_HOB_HANDOFF_INFO_TABLE *List = &Handoff;
  UINTN First = (UINTN)ListStart;
  if (Start < First) {
    return NoBound;  // not a HOB of this list; only its own lengths bound it
  }
  // EfiEndOfHobList is the address of the end-of-list HOB; its header is part of the list.
  UINTN EndHob = (UINTN)List->EfiEndOfHobList;
  UINTN HandoffEnd = First + List->Header.HobLength;
  if (EndHob < HandoffEnd || EndHob > NoBound - kHeaderSize) {
    return HandoffEnd;
  }
  return EndHob + kHeaderSize;
}

BOOLEAN IsGuidHob(const EFI_HOB_GENERIC_HEADER &Hob, UINTN Address, const EFI_GUID *Guid) {
  if (Hob.HobType != EFI_HOB_TYPE_GUID_EXTENSION || Hob.HobLength < sizeof(EFI_HOB_GUID_TYPE)) {
    return FALSE;
  }
  EFI_GUID Name;
  CopyMem(&Name, reinterpret_cast<const VOID *>(Address + __builtin_offsetof(EFI_HOB_GUID_TYPE, Name)), sizeof(Name));
  return CompareGuid(&Name, Guid);
}

BOOLEAN StartsInside(const VOID *Start, const VOID *List, UINTN ListSize) {
  UINTN Address = (UINTN)Start;
  UINTN First = (UINTN)List;
  return Address >= First && Address - First < ListSize ? TRUE : FALSE;
}

}  // namespace

VOID *GetHobList() {
  if (gHobList == nullptr) {
    static const EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
    VOID *List = nullptr;
    if (!EFI_ERROR(EfiGetSystemConfigurationTable(&kHobListGuid, &List))) {
      gHobList = List;
    }
  }
  return gHobList;
}

VOID ResetHobListCache() { gHobList = nullptr; }

VOID *GetNextHob(UINT16 Type, const VOID *Start) {
  if (Start == nullptr) {
    return nullptr;
  }
  return Walk((UINTN)Start, ListEnd((UINTN)Start), [Type](const EFI_HOB_GENERIC_HEADER &Hob, UINTN) {
    return Hob.HobType == Type;
  });
}

VOID *GetFirstHob(UINT16 Type) { return GetNextHob(Type, GetHobList()); }

VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *Start) {
  if (Start == nullptr || Guid == nullptr) {
    return nullptr;
  }
  return Walk((UINTN)Start, ListEnd((UINTN)Start),
              [Guid](const EFI_HOB_GENERIC_HEADER &Hob, UINTN Address) { return IsGuidHob(Hob, Address, Guid); });
}

VOID *GetFirstGuidHob(const EFI_GUID *Guid) { return GetNextGuidHob(Guid, GetHobList()); }

VOID *GetNextHobBounded(UINT16 Type, const VOID *Start, const VOID *List, UINTN ListSize) {
  if (List == nullptr) {
    return nullptr;
  }
  if (Start == nullptr) {
    Start = List;
  }
  if (!StartsInside(Start, List, ListSize)) {
    return nullptr;
  }
  return Walk((UINTN)Start, (UINTN)List + ListSize, [Type](const EFI_HOB_GENERIC_HEADER &Hob, UINTN) {
    return Hob.HobType == Type;
  });
}

VOID *GetNextGuidHobBounded(const EFI_GUID *Guid, const VOID *Start, const VOID *List, UINTN ListSize) {
  if (List == nullptr || Guid == nullptr) {
    return nullptr;
  }
  if (Start == nullptr) {
    Start = List;
  }
  if (!StartsInside(Start, List, ListSize)) {
    return nullptr;
  }
  return Walk((UINTN)Start, (UINTN)List + ListSize,
              [Guid](const EFI_HOB_GENERIC_HEADER &Hob, UINTN Address) { return IsGuidHob(Hob, Address, Guid); });
}

const EFI_HOB_GENERIC_HEADER *GetNextHobNode(const EFI_HOB_GENERIC_HEADER *Hob) {
  if (Hob == nullptr) {
    return nullptr;
  }
  EFI_HOB_GENERIC_HEADER Current = ReadHeader((UINTN)Hob);
  if (Current.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || !IsWellFormedLength(Current.HobLength)) {
    return nullptr;
  }
  return Header((UINTN)Hob + Current.HobLength);
}

VOID *GetGuidHobData(const VOID *GuidHob) {
  return const_cast<UINT8 *>(static_cast<const UINT8 *>(GuidHob) + sizeof(EFI_HOB_GUID_TYPE));
}

UINTN GetGuidHobDataSize(const VOID *GuidHob) {
  UINTN Length = ReadHeader((UINTN)GuidHob).HobLength;
  return Length > sizeof(EFI_HOB_GUID_TYPE) ? Length - sizeof(EFI_HOB_GUID_TYPE) : 0;
}

KIT_NAMESPACE_END

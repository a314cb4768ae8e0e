// HOB list walk. Every walk is bounded: a HOB whose length is 0 (or shorter than its header), is
// not a multiple of 8, or would run past the end of the list stops the walk as if the list ended
// there. The list itself may lie at any address: headers are read bytewise.
#pragma once
#include "Pi/Hob.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

// The HOB list from the configuration table, cached after the first call that finds it (ModuleSetup
// drops the cache); NULL when absent.
VOID *GetHobList();
// Test and set-up hook: forget the cached pointer.
VOID ResetHobListCache();

// The end of the list: the handoff HOB's EfiEndOfHobList when the list starts with one, else
// no bound beyond the end-of-list HOB and the lengths of the HOBs.
// Start is a HOB in the list; returns the first HOB of Type at or after Start, or NULL.
VOID *GetNextHob(UINT16 Type, const VOID *Start);
VOID *GetFirstHob(UINT16 Type);
VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *Start);
VOID *GetFirstGuidHob(const EFI_GUID *Guid);

// Same walks within an explicit list of ListSize bytes starting at List (Start NULL: from List;
// a Start outside the list finds nothing).
VOID *GetNextHobBounded(UINT16 Type, const VOID *Start, const VOID *List, UINTN ListSize);
VOID *GetNextGuidHobBounded(const EFI_GUID *Guid, const VOID *Start, const VOID *List, UINTN ListSize);

// The HOB after Hob; NULL after the end-of-list HOB or when Hob's length is malformed.
const EFI_HOB_GENERIC_HEADER *GetNextHobNode(const EFI_HOB_GENERIC_HEADER *Hob);
VOID *GetGuidHobData(const VOID *GuidHob);
UINTN GetGuidHobDataSize(const VOID *GuidHob);

KIT_NAMESPACE_END

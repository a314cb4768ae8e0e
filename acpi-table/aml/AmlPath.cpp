// Path conversion and resolution. Nothing is cached: each search builds the tree of the names one
// object declares, looks the path up and frees the tree again.
#include "acpi-table/aml/AmlPath.h"
#include "kit/List.h"
#include "kit/Memory.h"
#include "kit/Pool.h"

namespace AcpiTableDxe {

namespace {

// Turns ASL path text into NameString bytes and finds the object that such a path names inside one
// AML object. ResolveAmlPath makes a root node, and AddObjectAt and AddTermListAt call each other
// to enter each declared name, going down through nested term lists. FindScopeNode serves both
// sides: with Create it makes room for a declaration, without it the final lookup is read-only.
// Nodes copy their four-byte name but point into the caller's byte code, so those bytes must
// outlive the tree and any result. Segment counts stop at 255 because the encoded path holds the
// count in one byte.
constexpr UINTN ASL_MAX_SEGMENTS = 255;

BOOLEAN IsAslLetter(CHAR8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
BOOLEAN IsAslDigit(CHAR8 c) { return c >= '0' && c <= '9'; }
BOOLEAN EndsAslSegment(CHAR8 c) { return c == 0 || c == '.'; }
CHAR8 ToUpper(CHAR8 c) { return (c >= 'a' && c <= 'z') ? (CHAR8)(c - 'a' + 'A') : c; }

// Compares all four bytes exactly, so a lookup only works with names already in upper case and
// padded with '_', the form AslPathToAmlPath writes.
AML_SCOPE_NODE *FindChildNode(AML_SCOPE_NODE *Node, const UINT8 *SegName) {
  for (LIST_ENTRY *Link = GetFirstNode(&Node->Children); !IsNull(&Node->Children, Link);
       Link = GetNextNode(&Node->Children, Link)) {
    auto *Child = BASE_CR(Link, AML_SCOPE_NODE, Link);
    if (CompareMem(Child->SegName, SegName, AML_NAME_SEG_SIZE) == 0) {
      return Child;
    }
  }
  return nullptr;
}

EFI_STATUS AddObjectAt(AML_ACCESS_HANDLE *Handle, AML_SCOPE_NODE *Root, AML_SCOPE_NODE *Parent, UINTN Depth);

// Handles each object of the term list in byte order. An object without a term list, or a null
// Parent, counts as success with nothing added.
EFI_STATUS AddTermListAt(AML_ACCESS_HANDLE *Handle, AML_SCOPE_NODE *Root, AML_SCOPE_NODE *Parent, UINTN Depth) {
  const AML_OPCODE_INFO *Info = Handle->OpcodeInfo;
  if ((Info->Flags & OPINFO_TERM_LIST) == 0 || Parent == nullptr) {
    return EFI_SUCCESS;
  }
  UINT8 *Position = nullptr;
  if (EFI_ERROR(FindTermListStart(Info, Handle->Start, Handle->Size, &Position))) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *End = Handle->Start + Handle->Size;
  while (Position < End) {
    AML_ACCESS_HANDLE *Child = nullptr;
    EFI_STATUS Status = OpenObjectHandle(Position, (UINTN)(End - Position), &Child);
    if (EFI_ERROR(Status)) {
      // A term we cannot step over (a method invocation, say) ends this term list.
      return Status == EFI_OUT_OF_RESOURCES ? Status : EFI_SUCCESS;
    }
    // Each nested list adds one to Depth, which is what lets AddObjectAt bound the mutual
    // recursion.
    Status = AddObjectAt(Child, Root, Parent, Depth + 1);
    // The size is read before Close, because the handle must not be used afterwards.
    Position += Child->Size;
    Close(Child);
    // Only lack of memory goes up to the caller. Other errors end this list quietly, and the names
    // entered before the bad term stay in the tree and can still be found.
    if (EFI_ERROR(Status)) {
      return Status == EFI_OUT_OF_RESOURCES ? Status : EFI_SUCCESS;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS AddObjectAt(AML_ACCESS_HANDLE *Handle, AML_SCOPE_NODE *Root, AML_SCOPE_NODE *Parent, UINTN Depth) {
  const AML_OPCODE_INFO *Info = Handle->OpcodeInfo;
  // Objects that declare no name are skipped whole, and their contents are not searched for names
  // either.
  if ((Info->Flags & OPINFO_NAMESPACE) == 0) {
    return EFI_SUCCESS;
  }
  if (Depth > AML_MAX_NESTING) {
    return EFI_INVALID_PARAMETER;  // scopes nested deeper than we are willing to recurse
  }
  // The declared name is the last name option (Alias: the new name).
  UINT32 Index = 0;
  // Options are numbered from 1 for WalkOptions while OptionFormat is indexed from 0, so Index 0
  // is free to mean that no name option was found.
  for (UINT32 i = Info->OptionCount; i >= 1; --i) {
    if (Info->OptionFormat[i - 1] == OPTION_NAME) {
      Index = i;
      break;
    }
  }
  UINT8 *Name = nullptr;
  UINTN NameSize = 0;
  if (Index == 0 || EFI_ERROR(WalkOptions(Info, Handle->Start, Handle->Size, Index, nullptr, &Name, &NameSize)) ||
      Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // A declared name may hold several segments. For \_SB.PCI0 this makes or reuses _SB, then PCI0
  // below it, and returns PCI0; a newly made _SB has no Object until something declares it.
  AML_SCOPE_NODE *Node = FindScopeNode(Name, Root, Parent, TRUE);
  if (Node == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  BOOLEAN IsScope = Handle->Start[0] == AML_SCOPE_OP;
  AML_SCOPE_NODE *Scope;
  if (Node->Object == nullptr) {
    // The first object that declares a name binds it; Scope only opens it.
    if (!IsScope) {
      Node->Object = Handle->Start;
      Node->ObjectSize = Handle->Size;
      Node->OpcodeInfo = Info;
    }
    Scope = Node;
  } else {
    // A second declaration of a bound name leaves the first object in place and passes a null
    // scope, so its term list is not mixed into the first one's children. A Scope may reopen the
    // node and add to it.
    Scope = IsScope ? Node : nullptr;
  }
  return AddTermListAt(Handle, Root, Scope, Depth);
}

}  // namespace

// Takes one character, then up to three more, and succeeds only if a dot or the end of the text
// follows. "PCI0.X" gives 4; "ABCDE" gives 0, since E still follows after four characters. A
// character that is not allowed does not move Length, so the loop runs out and gives 0.
UINTN MeasureAslNameSeg(const CHAR8 *Text) {
  if (Text[0] == 0) {
    return 0;
  }
  UINTN Length = 0;
  if (IsAslLetter(Text[0]) || Text[0] == '_') {
    Length = 1;
  }
  // Returns 1 for a one-letter segment and 0 for an empty one, which is how "A..B" gets rejected.
  if (EndsAslSegment(Text[Length])) {
    return Length;
  }
  for (UINTN i = 0; i < 3; ++i) {
    CHAR8 c = Text[Length];
    if (IsAslDigit(c) || IsAslLetter(c) || c == '_') {
      Length += 1;
    }
    if (EndsAslSegment(Text[Length])) {
      return Length;
    }
  }
  return 0;
}

// Works in two passes: the first checks the text and counts segments, the second writes into a
// buffer of the exact size. "\_SB.PCI0" needs 1 root byte, 1 dual prefix byte and 8 name bytes, so
// 11 bytes are allocated with the terminator.
UINT8 *AslPathToAmlPath(const CHAR8 *AslPath, EFI_STATUS *Status) {
  EFI_STATUS Ignored;
  EFI_STATUS &Result = Status != nullptr ? *Status : Ignored;
  // Set in advance so that the checks below can just return NULL; only the allocation failure and
  // the success path change it.
  Result = EFI_INVALID_PARAMETER;

  const CHAR8 *Text = AslPath;
  BOOLEAN Root = FALSE;
  UINTN Parents = 0;
  // A path starts with either one backslash or a run of '^'. A '^' after the backslash fails later
  // as a bad segment.
  if (*Text == '\\') {
    Root = TRUE;
    ++Text;
  } else {
    while (*Text == '^') {
      ++Parents;
      ++Text;
    }
  }

  const CHAR8 *Segments = Text;
  UINTN SegmentCount = 0;
  while (*Text != 0) {
    UINTN Length = MeasureAslNameSeg(Text);
    if (Length == 0 || Length > AML_NAME_SEG_SIZE) {
      return nullptr;
    }
    Text += Length;
    if (++SegmentCount > ASL_MAX_SEGMENTS) {
      return nullptr;
    }
    if (*Text == 0) {
      break;
    }
    ++Text;  // the "." separator; a trailing one is allowed
  }

  // One segment needs no prefix, two need the dual prefix byte, and more need the multi prefix
  // byte plus a count byte. With no segments, only root or parent characters and the terminator
  // are written.
  UINTN Prefix = SegmentCount > 2 ? 2 : (SegmentCount == 2 ? 1 : 0);
  UINTN Size = (Root ? 1 : 0) + Parents + AML_NAME_SEG_SIZE * SegmentCount + Prefix;
  auto *AmlPath = static_cast<UINT8 *>(AllocatePool(Size + 1));
  if (AmlPath == nullptr) {
    Result = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }

  UINT8 *Out = AmlPath;
  if (Root) {
    *Out++ = AML_ROOT_CHAR;
  }
  for (UINTN i = 0; i < Parents; ++i) {
    *Out++ = AML_PARENT_PREFIX_CHAR;
  }
  if (SegmentCount > 2) {
    *Out++ = AML_MULTI_NAME_PREFIX;
    *Out++ = (UINT8)SegmentCount;
  } else if (SegmentCount == 2) {
    *Out++ = AML_DUAL_NAME_PREFIX;
  }
  Text = Segments;
  for (UINTN s = 0; s < SegmentCount; ++s) {
    UINTN Length = MeasureAslNameSeg(Text);
    // Short segments are filled up with '_' and letters are raised to upper case, so "tpm" becomes
    // "TPM_".
    for (UINTN i = 0; i < AML_NAME_SEG_SIZE; ++i) {
      *Out++ = i < Length ? (UINT8)ToUpper(Text[i]) : (UINT8)'_';
    }
    Text += Length;
    if (*Text == '.') {
      ++Text;
    }
  }
  // FindScopeNode needs this 0 to recognise a path made only of root or parent characters.
  AmlPath[Size] = 0;
  Result = EFI_SUCCESS;
  return AmlPath;
}

AML_SCOPE_NODE *CreateScopeNode(const UINT8 *SegName, AML_SCOPE_NODE *Parent, const AML_OPCODE_INFO *OpcodeInfo) {
  auto *Node = static_cast<AML_SCOPE_NODE *>(AllocateZeroPool(sizeof(AML_SCOPE_NODE)));
  if (Node == nullptr) {
    return nullptr;
  }
  Node->Signature = AML_SCOPE_NODE_SIGNATURE;
  CopyMem(Node->SegName, SegName, AML_NAME_SEG_SIZE);
  Node->Object = nullptr;
  Node->ObjectSize = 0;
  InitializeListHead(&Node->Children);
  Node->Parent = Parent;
  Node->OpcodeInfo = OpcodeInfo;
  if (Parent != nullptr) {
    // Adding at the tail keeps children in the order of their declaration; ResolveAmlPath takes
    // the first child of the root as its start.
    InsertTailList(&Parent->Children, &Node->Link);
  } else {
    InitializeListHead(&Node->Link);
  }
  return Node;
}

AML_SCOPE_NODE *FindScopeNode(const UINT8 *AmlPath, AML_SCOPE_NODE *Root, AML_SCOPE_NODE *Current, BOOLEAN Create) {
  const UINT8 *Path = AmlPath;
  AML_SCOPE_NODE *Node;
  if (*Path == AML_ROOT_CHAR) {
    ++Path;
    Node = Root;
  } else {
    Node = Current;
    while (*Path == AML_PARENT_PREFIX_CHAR) {
      ++Path;
      // Surplus '^' characters stay at the root instead of failing.
      if (Node->Parent != nullptr) {
        Node = Node->Parent;
      }
    }
  }

  UINTN Segments;
  switch (*Path) {
    case AML_DUAL_NAME_PREFIX:
      Segments = 2;
      Path += 1;
      break;
    case AML_MULTI_NAME_PREFIX:
      Segments = Path[1];
      Path += 2;
      break;
    case 0:
      return Node;
    default:
      Segments = 1;
      break;
  }
  if (Segments == 0) {
    Segments = 1;
  }

  // Each segment is looked up only among the children of the node reached so far; a single name is
  // not searched for in enclosing scopes. If a creation fails midway, the nodes already made stay
  // linked and go when the tree is freed.
  for (UINTN s = 0; s < Segments; ++s, Path += AML_NAME_SEG_SIZE) {
    AML_SCOPE_NODE *Next = FindChildNode(Node, Path);
    if (Next == nullptr) {
      if (!Create) {
        return nullptr;
      }
      Next = CreateScopeNode(Path, Node, nullptr);
      if (Next == nullptr) {
        return nullptr;
      }
    }
    Node = Next;
  }
  return Node;
}

EFI_STATUS AddObjectToTree(AML_ACCESS_HANDLE *Handle, AML_SCOPE_NODE *Root, AML_SCOPE_NODE *Parent) {
  return AddObjectAt(Handle, Root, Parent, 0);
}

EFI_STATUS AddTermListToTree(AML_ACCESS_HANDLE *Handle, AML_SCOPE_NODE *Root, AML_SCOPE_NODE *Parent) {
  return AddTermListAt(Handle, Root, Parent, 0);
}

VOID FreeScopeTree(AML_SCOPE_NODE *Node) {
  if (Node == nullptr) {
    return;
  }
  // Iterative, deepest first: a hostile table can make the tree as deep as its names are long.
  AML_SCOPE_NODE *Current = Node;
  for (;;) {
    if (!IsListEmpty(&Current->Children)) {
      Current = BASE_CR(GetFirstNode(&Current->Children), AML_SCOPE_NODE, Link);
      continue;
    }
    // Parent and Done are taken before FreePool, since Current cannot be read after it.
    AML_SCOPE_NODE *Parent = Current->Parent;
    BOOLEAN Done = Current == Node;
    // Unlinking shortens the parent's child list, so when the loop returns to the parent it takes
    // the next child or finds the list empty and frees the parent.
    if (Parent != nullptr) {
      RemoveEntryList(&Current->Link);
    }
    Current->Signature = 0;
    FreePool(Current);
    if (Done) {
      return;
    }
    Current = Parent;
  }
}

// A path that leads nowhere still returns EFI_SUCCESS, with *Buffer NULL, so callers must test
// both. A found *Buffer points into the object's own bytes and must not be freed.
EFI_STATUS ResolveAmlPath(AML_ACCESS_HANDLE *Handle, const UINT8 *AmlPath, BOOLEAN FromRoot, UINT8 **Buffer) {
  const UINT8 RootName[AML_NAME_SEG_SIZE] = {AML_ROOT_CHAR, 0, 0, 0};
  AML_SCOPE_NODE *Root = CreateScopeNode(RootName, nullptr, nullptr);
  if (Root == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = AddObjectToTree(Handle, Root, Root);
  if (EFI_ERROR(Status)) {
    FreeScopeTree(Root);
    return Status == EFI_OUT_OF_RESOURCES ? Status : EFI_INVALID_PARAMETER;
  }

  *Buffer = nullptr;
  AML_SCOPE_NODE *Start = Root;
  if (!FromRoot) {
    // The search starts in the node of the object's own name.
    Start = IsListEmpty(&Root->Children) ? nullptr : BASE_CR(GetFirstNode(&Root->Children), AML_SCOPE_NODE, Link);
  }
  if (Start != nullptr) {
    AML_SCOPE_NODE *Node = FindScopeNode(AmlPath, Root, Start, FALSE);
    // A node without an Object was only passed through by a longer name or opened by Scope, so it
    // counts as not found.
    if (Node != nullptr && Node->Object != nullptr) {
      *Buffer = Node->Object;
    }
  }
  FreeScopeTree(Root);
  return EFI_SUCCESS;
}

}  // namespace AcpiTableDxe

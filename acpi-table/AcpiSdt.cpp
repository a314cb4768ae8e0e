// EFI_ACPI_SDT_PROTOCOL: table enumeration, installation news, and handles onto AML objects that
// read and patch the driver's own copies of the installed tables in place.
#include "acpi-table/AcpiTable.h"
#include "acpi-table/aml/AmlPath.h"
#include "kit/List.h"
#include "kit/Memory.h"
#include "kit/Pool.h"

namespace AcpiTableDxe {

// Exposes the installed ACPI tables and lets callers walk and patch the AML inside them. The
// protocol functions get no interface pointer, so they reach the table and listener lists through
// mAcpiTableContext. OpenSdt yields a root handle over the bytes after a table's header, while
// Open, GetChild and FindPath yield object handles over one encoded object; FindPath may also
// return a root handle. Handles point into the table itself, so SetOption takes effect at once,
// but the checksum is renewed only when Close sees the Modified flag. A handle is pool memory that
// the caller gives back through Close.
const EFI_ACPI_SDT_PROTOCOL mAcpiSdtTemplate = {
    0, GetAcpiTable, RegisterNotify, Open, OpenSdt, Close, GetChild, GetOption, SetOption, FindPath,
};

namespace {

constexpr UINTN ACPI_HEADER_SIZE = sizeof(EFI_ACPI_DESCRIPTION_HEADER);

// The cast proves nothing about the pointer, so null and the signature must be tested before any
// other field is read.
AML_ACCESS_HANDLE *AsHandle(EFI_ACPI_HANDLE Handle) { return static_cast<AML_ACCESS_HANDLE *>(Handle); }

// Answers FALSE for null, so callers need no separate test. Root handles have a null OpcodeInfo,
// which is why GetOption and SetOption ask this before they read OptionCount.
BOOLEAN IsObjectHandle(const AML_ACCESS_HANDLE *Handle) {
  return Handle != nullptr && Handle->Signature == AML_OBJECT_HANDLE_SIGNATURE;
}

// One past the last byte. A child's end is also where the search for its next sibling begins.
UINT8 *RegionEnd(const AML_ACCESS_HANDLE *Handle) { return Handle->Start + Handle->Size; }

// Builds a handle over a bare term list, which has no opcode of its own. Returns null when the
// pool is exhausted. Size may be 0; a child search on such a handle finds nothing.
AML_ACCESS_HANDLE *NewRootHandle(UINT8 *Start, UINTN Size) {
  auto *Handle = static_cast<AML_ACCESS_HANDLE *>(AllocateZeroPool(sizeof(AML_ACCESS_HANDLE)));
  if (Handle != nullptr) {
    Handle->Signature = AML_ROOT_HANDLE_SIGNATURE;
    Handle->Start = Start;
    Handle->Size = Size;
    Handle->OpcodeInfo = nullptr;
    Handle->Modified = FALSE;
  }
  return Handle;
}

VOID FreeHandle(AML_ACCESS_HANDLE *Handle) {
  Handle->Signature = 0;  // a stale copy of the pointer is then refused, not trusted
  FreePool(Handle);
}

// Pool exhaustion is reported as such; every other failure on the way is malformed input.
EFI_STATUS AsParseFailure(EFI_STATUS Status) {
  return Status == EFI_OUT_OF_RESOURCES ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;
}

// The next child of Parent after Current (NULL: the first); *Child NULL at the end.
EFI_STATUS FindNextChild(AML_ACCESS_HANDLE *Parent, AML_ACCESS_HANDLE *Current, AML_ACCESS_HANDLE **Child) {
  UINT8 *Found = nullptr;
  EFI_STATUS Status;
  if (Parent->Signature == AML_ROOT_HANDLE_SIGNATURE) {
    // A root has no options to pass over, so the next sibling is looked for right where Current
    // ends.
    Status = NextChildFromRoot(Parent, Current != nullptr ? RegionEnd(Current) : Parent->Start, &Found);
  } else if (Parent->Signature == AML_OBJECT_HANDLE_SIGNATURE) {
    Status = NextChildOfObject(Parent, Current, &Found);
  } else {
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(Status)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Found == nullptr) {
    *Child = nullptr;
    return EFI_SUCCESS;
  }
  // The limit runs to the parent's end, because the child's own length is not known until
  // OpenObjectHandle has parsed it.
  return OpenObjectHandle(Found, (UINTN)(RegionEnd(Parent) - Found), Child);
}

}  // namespace

// Index is a position in the current list, so removing a table moves the later ones down by one;
// TableKey is what stays with a table. A walk by index ends at EFI_NOT_FOUND. *Table is the
// driver's own copy, not a duplicate.
EFI_STATUS EFIAPI GetAcpiTable(UINTN Index, EFI_ACPI_SDT_HEADER **Table, EFI_ACPI_TABLE_VERSION *Version,
                               UINTN *TableKey) {
  if (Table == nullptr || Version == nullptr || TableKey == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ACPI_TABLE_CONTEXT *Context = mAcpiTableContext;
  UINTN Position = 0;
  for (LIST_ENTRY *Link = GetFirstNode(&Context->Tables); !IsNull(&Context->Tables, Link);
       Link = GetNextNode(&Context->Tables, Link), ++Position) {
    if (Position == Index) {
      auto *Record = BASE_CR(Link, ACPI_TABLE_RECORD, Link);
      *TableKey = Record->TableKey;
      *Version = Record->Versions;
      *Table = Record->Table;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Registering the same function twice makes two records, and unregistering removes only the first
// match. Unregistering a function that is not listed gives EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI RegisterNotify(BOOLEAN Register, EFI_ACPI_NOTIFICATION_FN Notification) {
  if (Notification == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ACPI_TABLE_CONTEXT *Context = mAcpiTableContext;
  if (Register) {
    auto *Listener = static_cast<ACPI_LISTENER_RECORD *>(AllocateZeroPool(sizeof(ACPI_LISTENER_RECORD)));
    if (Listener == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Listener->Signature = ACPI_LISTENER_RECORD_SIGNATURE;
    Listener->Notification = Notification;
    // Incrementing first makes the lowest serial 1, which leaves 0 free for NotifyListeners to
    // mean that no listener has been called yet.
    Listener->Serial = ++Context->ListenerSerial;  // the list stays in ascending serial order
    InsertTailList(&Context->Listeners, &Listener->Link);
    return EFI_SUCCESS;
  }
  for (LIST_ENTRY *Link = GetFirstNode(&Context->Listeners); !IsNull(&Context->Listeners, Link);
       Link = GetNextNode(&Context->Listeners, Link)) {
    auto *Listener = BASE_CR(Link, ACPI_LISTENER_RECORD, Link);
    if (Listener->Notification == Notification) {
      // The link is part of the record, so it must leave the list before the record is freed.
      RemoveEntryList(Link);
      Listener->Signature = 0;
      FreePool(Listener);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// Opens a table by its key. For a table with Length 100, the 36-byte header leaves a Size of 64,
// and the first child is looked for at offset 36.
EFI_STATUS EFIAPI OpenSdt(UINTN TableKey, EFI_ACPI_HANDLE *Handle) {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ACPI_TABLE_RECORD *Record = FindTableRecordByKey(mAcpiTableContext, TableKey);
  if (Record == nullptr) {
    return EFI_NOT_FOUND;
  }
  // A FACS (or any table) shorter than a description header has an empty term list.
  UINTN Length = Record->Table->Length;
  // The subtraction is unsigned, so without this test a short table would wrap to a huge Size.
  UINTN Size = Length > ACPI_HEADER_SIZE ? Length - ACPI_HEADER_SIZE : 0;
  AML_ACCESS_HANDLE *Root = NewRootHandle(reinterpret_cast<UINT8 *>(Record->Table) + ACPI_HEADER_SIZE, Size);
  if (Root == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Handle = Root;
  return EFI_SUCCESS;
}

// Buffer has to be the first byte of an AML object inside an installed table, such as the Data
// that GetOption returns for a child option.
EFI_STATUS EFIAPI Open(VOID *Buffer, EFI_ACPI_HANDLE *Handle) {
  if (Buffer == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PHYSICAL_ADDRESS Address = (EFI_PHYSICAL_ADDRESS)(UINTN)Buffer;
  ACPI_TABLE_RECORD *Record = FindTableRecordByAddress(mAcpiTableContext, Address);
  // FindTableRecordByAddress matches whole pages, so it also finds a record for the unused tail of
  // the last page. With Length 100, offset 100 passes the lookup and is refused by the second
  // test.
  if (Record == nullptr || Address >= Record->PageBase + Record->Table->Length) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN MaxSize = (UINTN)(Record->PageBase + Record->Table->Length - Address);
  return OpenObjectHandle(static_cast<UINT8 *>(Buffer), MaxSize, reinterpret_cast<AML_ACCESS_HANDLE **>(Handle));
}

// Parses the object at Buffer to learn its length and wraps it in a handle. MaxSize is the room
// left in the enclosing region. *Handle is written on success only. Name strings are refused here,
// and NextChildFromRoot steps over them, so they never become handles.
EFI_STATUS OpenObjectHandle(UINT8 *Buffer, UINTN MaxSize, AML_ACCESS_HANDLE **Handle) {
  const AML_OPCODE_INFO *Info = LookupOpcodeInfo(Buffer, MaxSize);
  if (Info == nullptr || (Info->Flags & OPINFO_NAME_CHAR) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Object = static_cast<AML_ACCESS_HANDLE *>(AllocateZeroPool(sizeof(AML_ACCESS_HANDLE)));
  if (Object == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Object->Signature = AML_OBJECT_HANDLE_SIGNATURE;
  Object->Start = Buffer;
  Object->OpcodeInfo = Info;
  Object->Modified = FALSE;
  UINTN Size = 0;
  // WHOLE_OBJECT asks for the length of the complete encoding, so type and data are not requested.
  // A zero length counts as failure, because a sibling search from the end of an empty object
  // would find the same object again.
  if (EFI_ERROR(WalkOptions(Info, Buffer, MaxSize, WHOLE_OBJECT, nullptr, nullptr, &Size))) {
    Size = 0;
  }
  if (Size == 0) {
    FreeHandle(Object);
    return EFI_INVALID_PARAMETER;
  }
  Object->Size = Size;
  *Handle = Object;
  return EFI_SUCCESS;
}

// Accepts root and object handles. A handle holds no link to the one it came from, so parents and
// children may be closed in any order.
EFI_STATUS EFIAPI Close(EFI_ACPI_HANDLE Handle) {
  AML_ACCESS_HANDLE *Access = AsHandle(Handle);
  if (Access == nullptr ||
      (Access->Signature != AML_ROOT_HANDLE_SIGNATURE && Access->Signature != AML_OBJECT_HANDLE_SIGNATURE)) {
    return EFI_INVALID_PARAMETER;
  }
  // The flag belongs to the handle that SetOption was called on; closing a parent or sibling
  // handle does not renew the checksum.
  if (Access->Modified) {
    // The patch becomes a valid table only now.
    ACPI_TABLE_RECORD *Record =
        FindTableRecordByAddress(mAcpiTableContext, (EFI_PHYSICAL_ADDRESS)(UINTN)Access->Start);
    if (Record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The checksum covers the whole table, not just the patched object, hence the lookup from the
    // object's address to its record.
    SetTableChecksum(Record->Table, Record->Table->Length, EFI_ACPI_DESCRIPTION_HEADER_CHECKSUM_OFFSET);
  }
  FreeHandle(Access);
  return EFI_SUCCESS;
}

// *Handle is input and output: the current child goes in, null for the first, and the next comes
// out, null after the last. The incoming handle is not closed here, so the caller must keep a copy
// of it to close.
EFI_STATUS EFIAPI GetChild(EFI_ACPI_HANDLE ParentHandle, EFI_ACPI_HANDLE *Handle) {
  AML_ACCESS_HANDLE *Parent = AsHandle(ParentHandle);
  if (Parent == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  AML_ACCESS_HANDLE *Current = AsHandle(*Handle);
  if (Current != nullptr && !IsObjectHandle(Current)) {
    return EFI_INVALID_PARAMETER;
  }
  // The result goes to a local first, so *Handle keeps its value on failure.
  AML_ACCESS_HANDLE *Child = nullptr;
  EFI_STATUS Status = FindNextChild(Parent, Current, &Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Handle = Child;
  return EFI_SUCCESS;
}

// Finds the first term at or after Position that is not a name string. NextChildOfObject uses it
// as well, passing an object handle and a place in that object's term list. EFI_SUCCESS with a
// null *Buffer means the end was reached.
EFI_STATUS NextChildFromRoot(const AML_ACCESS_HANDLE *Handle, UINT8 *Position, UINT8 **Buffer) {
  UINT8 *End = RegionEnd(Handle);
  if (Position < Handle->Start) {
    return EFI_INVALID_PARAMETER;  // a current child from some other region
  }
  while (Position < End) {
    const AML_OPCODE_INFO *Info = LookupOpcodeInfo(Position, (UINTN)(End - Position));
    if (Info == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if ((Info->Flags & OPINFO_NAME_CHAR) == 0) {
      *Buffer = Position;
      return EFI_SUCCESS;
    }
    // A name string between terms (a method invocation's name, for one): step over it.
    UINTN Size = 0;
    // A size of 0 has to be an error, or Position would never advance.
    if (EFI_ERROR(WalkOptions(Info, Position, (UINTN)(End - Position), WHOLE_OBJECT, nullptr, nullptr, &Size)) ||
        Size == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Position += Size;
  }
  *Buffer = nullptr;
  return EFI_SUCCESS;
}

// Returns children in encoding order: first the options that are objects themselves, then the term
// list. Handles store no index, so the place is found by comparing addresses. With child options
// at offsets 2 and 7 and Current at 2, the first fails the test 2 < 2 and the one at 7 is
// returned.
EFI_STATUS NextChildOfObject(const AML_ACCESS_HANDLE *Parent, const AML_ACCESS_HANDLE *Current, UINT8 **Buffer) {
  // Without a Current the parent's start stands in; it lies ahead of the options, so the first
  // child option qualifies.
  const AML_ACCESS_HANDLE *From = Current != nullptr ? Current : Parent;
  const AML_OPCODE_INFO *Info = Parent->OpcodeInfo;

  for (UINT32 i = 1; i <= Info->OptionCount; ++i) {
    EFI_ACPI_DATA_TYPE Type = EFI_ACPI_DATA_TYPE_NONE;
    UINT8 *Data = nullptr;
    UINTN Size = 0;
    if (EFI_ERROR(WalkOptions(Info, Parent->Start, Parent->Size, i, &Type, &Data, &Size))) {
      return EFI_INVALID_PARAMETER;
    }
    if (Type == EFI_ACPI_DATA_TYPE_NONE) {
      break;
    }
    if (Type == EFI_ACPI_DATA_TYPE_CHILD && From->Start < Data) {
      *Buffer = Data;
      return EFI_SUCCESS;
    }
  }

  if ((Info->Flags & OPINFO_TERM_LIST) != 0) {
    UINT8 *TermList = nullptr;
    if (EFI_ERROR(FindTermListStart(Info, Parent->Start, Parent->Size, &TermList))) {
      return EFI_INVALID_PARAMETER;
    }
    // True when From is the parent or one of its child options, so the list's first term comes
    // next. Otherwise From is a term in the list and the search resumes at its end.
    if (From->Start < TermList) {
      return NextChildFromRoot(Parent, TermList, Buffer);
    }
    if (RegionEnd(From) < RegionEnd(Parent)) {
      return NextChildFromRoot(Parent, RegionEnd(From), Buffer);
    }
  }
  *Buffer = nullptr;
  return EFI_SUCCESS;
}

// An index past the last option is not an error: it gives type NONE, which lets a caller loop
// until then, and leaves *Data and *DataSize untouched. *Data points into the table; changes
// belong in SetOption, so that Close renews the checksum.
EFI_STATUS EFIAPI GetOption(EFI_ACPI_HANDLE Handle, UINTN Index, EFI_ACPI_DATA_TYPE *DataType, const VOID **Data,
                            UINTN *DataSize) {
  AML_ACCESS_HANDLE *Object = AsHandle(Handle);
  if (!IsObjectHandle(Object) || DataType == nullptr || Data == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Compared at full width before the cast to UINT32 below, so an index such as 0x100000001 cannot
  // be cut down to 1.
  if (Index > Object->OpcodeInfo->OptionCount) {
    *DataType = EFI_ACPI_DATA_TYPE_NONE;
    return EFI_SUCCESS;
  }
  EFI_ACPI_DATA_TYPE Type = EFI_ACPI_DATA_TYPE_NONE;
  UINT8 *Where = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(WalkOptions(Object->OpcodeInfo, Object->Start, Object->Size, (UINT32)Index, &Type, &Where, &Size))) {
    return EFI_INVALID_PARAMETER;
  }
  *DataType = Type;
  *Data = Where;
  *DataSize = Size;
  return EFI_SUCCESS;
}

// Overwrites an option where it lies. Shorter data replaces only the leading bytes: 2 bytes
// written to a 4-byte option leave its last 2 unchanged.
EFI_STATUS EFIAPI SetOption(EFI_ACPI_HANDLE Handle, UINTN Index, const VOID *Data, UINTN DataSize) {
  AML_ACCESS_HANDLE *Object = AsHandle(Handle);
  if (!IsObjectHandle(Object) || Index > Object->OpcodeInfo->OptionCount || (Data == nullptr && DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_ACPI_DATA_TYPE Type = EFI_ACPI_DATA_TYPE_NONE;
  UINT8 *Where = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(WalkOptions(Object->OpcodeInfo, Object->Start, Object->Size, (UINT32)Index, &Type, &Where, &Size)) ||
      Type == EFI_ACPI_DATA_TYPE_NONE) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataSize > Size) {
    return EFI_BAD_BUFFER_SIZE;  // options are patched in place, never grown
  }
  if (DataSize != 0) {
    CopyMem(Where, Data, DataSize);
  }
  Object->Modified = TRUE;
  return EFI_SUCCESS;
}

// Converts the ASL path to a pool copy in AML form, which is freed on the way out, and resolves it
// from In. A path that leads nowhere is no error: the result is EFI_SUCCESS with a null
// *HandleOut.
EFI_STATUS EFIAPI FindPath(EFI_ACPI_HANDLE HandleIn, VOID *AcpiPath, EFI_ACPI_HANDLE *HandleOut) {
  AML_ACCESS_HANDLE *In = AsHandle(HandleIn);
  if (In == nullptr || AcpiPath == nullptr || HandleOut == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (In->Signature != AML_ROOT_HANDLE_SIGNATURE && In->Signature != AML_OBJECT_HANDLE_SIGNATURE) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  UINT8 *AmlPath = AslPathToAmlPath(static_cast<const CHAR8 *>(AcpiPath), &Status);
  if (AmlPath == nullptr) {
    return AsParseFailure(Status);
  }

  if (In->Signature == AML_ROOT_HANDLE_SIGNATURE) {
    Status = FindPathFromTableRoot(In, AmlPath, HandleOut);
  } else {
    UINT8 *Found = nullptr;
    Status = ResolveAmlPath(In, AmlPath, FALSE, &Found);
    if (EFI_ERROR(Status)) {
      Status = AsParseFailure(Status);
    } else if (Found == nullptr) {
      *HandleOut = nullptr;
    } else {
      Status = OpenObjectHandle(Found, (UINTN)(RegionEnd(In) - Found), reinterpret_cast<AML_ACCESS_HANDLE **>(HandleOut));
    }
  }
  FreePool(AmlPath);
  return Status;
}

EFI_STATUS FindPathFromTableRoot(AML_ACCESS_HANDLE *Root, const UINT8 *AmlPath, EFI_ACPI_HANDLE *HandleOut) {
  // The root path alone gets a new handle instead of Root itself, so that the caller can close
  // both without freeing one twice.
  if (AmlPath[0] == AML_ROOT_CHAR && AmlPath[1] == 0) {
    AML_ACCESS_HANDLE *Copy = NewRootHandle(Root->Start, Root->Size);
    if (Copy == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    *HandleOut = Copy;
    return EFI_SUCCESS;
  }

  // Each top-level object is searched on its own; the first that resolves the path wins.
  AML_ACCESS_HANDLE *Child = nullptr;
  for (;;) {
    AML_ACCESS_HANDLE *Next = nullptr;
    EFI_STATUS Status = FindNextChild(Root, Child, &Next);
    // FindNextChild reads the end of Child to find the next object, so Child can be closed only
    // after that call. On the first turn there is none.
    if (Child != nullptr) {
      Close(Child);
    }
    if (EFI_ERROR(Status)) {
      return AsParseFailure(Status);
    }
    if (Next == nullptr) {
      *HandleOut = nullptr;
      return EFI_SUCCESS;
    }
    Child = Next;

    UINT8 *Found = nullptr;
    Status = ResolveAmlPath(Child, AmlPath, TRUE, &Found);
    if (EFI_ERROR(Status)) {
      Close(Child);
      return AsParseFailure(Status);
    }
    if (Found != nullptr) {
      AML_ACCESS_HANDLE *Object = nullptr;
      Status = OpenObjectHandle(Found, (UINTN)(RegionEnd(Child) - Found), &Object);
      if (!EFI_ERROR(Status)) {
        // Object points into the table and not into Child, so it outlives this call.
        Close(Child);
        *HandleOut = Object;
        return EFI_SUCCESS;
      }
      // Any other failure is treated like a path not found in this object, and the search moves on
      // to the next one.
      if (Status == EFI_OUT_OF_RESOURCES) {
        Close(Child);
        return Status;
      }
    }
  }
}

}  // namespace AcpiTableDxe

// Driver start, the list of installed tables and EFI_ACPI_TABLE_PROTOCOL.
#include "acpi-table/AcpiTable.h"
#include "kit/List.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pool.h"

namespace AcpiTableDxe {

// The one driver instance; set only once it is fully built. The SDT functions, which get no
// interface pointer, reach the context through it.
ACPI_TABLE_CONTEXT *mAcpiTableContext = nullptr;

namespace {

ACPI_TABLE_CONTEXT *ContextFromProtocol(EFI_ACPI_TABLE_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  auto *Context = BASE_CR(This, ACPI_TABLE_CONTEXT, AcpiTable);
  return Context->Signature == ACPI_TABLE_CONTEXT_SIGNATURE ? Context : nullptr;
}

EFI_MEMORY_TYPE MemoryTypeForSignature(UINT32 Signature) {
  // The FACS is written by the OS (waking vector, global lock) and must survive reclaim.
  if (Signature == EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE_SIGNATURE || Signature == EFI_ACPI_UEFI_TABLE_SIGNATURE) {
    return EfiACPIMemoryNVS;
  }
  return EfiACPIReclaimMemory;
}

VOID FreeTablePages(ACPI_TABLE_RECORD *Record) { gBS->FreePages(Record->PageBase, Record->PageCount); }

}  // namespace

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return AcpiTableDriverEntry(ImageHandle, SystemTable);
}

EFI_STATUS AcpiTableDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;  // kept by the module set-up (gST, gBS) before this runs
  mAcpiTableContext = nullptr;

  auto *Context = static_cast<ACPI_TABLE_CONTEXT *>(AllocateZeroPool(sizeof(ACPI_TABLE_CONTEXT)));
  if (Context == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Context->Signature = ACPI_TABLE_CONTEXT_SIGNATURE;
  if (EFI_ERROR(InitializeAcpiTableContext(Context))) {
    FreePool(Context);
    return EFI_LOAD_ERROR;
  }
  mAcpiTableContext = Context;

  EFI_HANDLE Handle = nullptr;
  EFI_GUID TableGuid = EFI_ACPI_TABLE_PROTOCOL_GUID;
  EFI_GUID SdtGuid = EFI_ACPI_SDT_PROTOCOL_GUID;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &TableGuid, &Context->AcpiTable, &SdtGuid, &Context->AcpiSdt,
                                                nullptr);
}

EFI_STATUS EFIAPI InstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL *This, VOID *AcpiTableBuffer, UINTN AcpiTableBufferSize,
                                   UINTN *TableKey) {
  ACPI_TABLE_CONTEXT *Context = ContextFromProtocol(This);
  // Anything shorter than a description header has no room for the fields every later step reads;
  // a buffer that small cannot even hold the Length field, so it is refused before that is read.
  if (Context == nullptr || AcpiTableBuffer == nullptr || TableKey == nullptr ||
      AcpiTableBufferSize < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Length;
  CopyMem(&Length, static_cast<UINT8 *>(AcpiTableBuffer) + __builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, Length),
          sizeof(Length));
  if ((UINT64)Length != (UINT64)AcpiTableBufferSize) {
    return EFI_INVALID_PARAMETER;
  }

  // Work on a private copy so that the caller cannot change the table under us.
  auto *Copy = static_cast<EFI_ACPI_DESCRIPTION_HEADER *>(AllocateCopyPool(AcpiTableBufferSize, AcpiTableBuffer));
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *TableKey = 0;
  EFI_STATUS Status = AddTableRecord(Context, Copy, TableKey);
  if (!EFI_ERROR(Status)) {
    Status = PublishRsdp(Context);
  }
  FreePool(Copy);

  if (!EFI_ERROR(Status)) {
    ACPI_TABLE_RECORD *Record = FindTableRecordByKey(Context, *TableKey);
    if (Record != nullptr) {
      NotifyListeners(Context, Record->Table, ACPI_TABLE_VERSION_ALL, *TableKey);
    }
  }
  return Status;
}

EFI_STATUS EFIAPI UninstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL *This, UINTN TableKey) {
  ACPI_TABLE_CONTEXT *Context = ContextFromProtocol(This);
  if (Context == nullptr) {
    return EFI_NOT_FOUND;
  }
  ACPI_TABLE_RECORD *Record = FindTableRecordByKey(Context, TableKey);
  if (Record == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(RemoveTableRecord(Context, Record))) {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(PublishRsdp(Context))) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS AddTableRecord(ACPI_TABLE_CONTEXT *Context, const EFI_ACPI_DESCRIPTION_HEADER *Table, UINTN *TableKey) {
  auto *Record = static_cast<ACPI_TABLE_RECORD *>(AllocateZeroPool(sizeof(ACPI_TABLE_RECORD)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Length = Table->Length;
  Record->PageCount = EFI_SIZE_TO_PAGES(Length);

  EFI_PHYSICAL_ADDRESS PageBase = ACPI_TABLE_ADDRESS_LIMIT;
  EFI_STATUS Status =
      gBS->AllocatePages(AllocateMaxAddress, MemoryTypeForSignature(Table->Signature), Record->PageCount, &PageBase);
  if (EFI_ERROR(Status)) {
    FreePool(Record);
    return EFI_OUT_OF_RESOURCES;
  }
  Record->PageBase = PageBase;
  Record->Table = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>((UINTN)PageBase);
  Record->Signature = ACPI_TABLE_RECORD_SIGNATURE;
  CopyMem(Record->Table, Table, Length);

  // The key is spent as soon as the pages exist, even if the table is refused below.
  Record->TableKey = Context->NextTableKey++;
  *TableKey = Record->TableKey;
  Record->Versions = ACPI_TABLE_VERSION_ALL;

  BOOLEAN GetsRootEntries = FALSE;
  if (EFI_ERROR(LinkFixedTable(Context, Record, &GetsRootEntries))) {
    FreeTablePages(Record);
    FreePool(Record);
    return EFI_ACCESS_DENIED;
  }
  InsertTailList(&Context->Tables, &Record->Link);

  if (GetsRootEntries && EFI_ERROR(AppendRootEntry(Context, Record))) {
    // The root tables are full and could not grow: take the table back out whole.
    RemoveEntryList(&Record->Link);
    FreeTablePages(Record);
    FreePool(Record);
    *TableKey = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  RefreshRootChecksums(Context);
  return EFI_SUCCESS;
}

EFI_STATUS RemoveTableRecord(ACPI_TABLE_CONTEXT *Context, ACPI_TABLE_RECORD *Record) {
  BOOLEAN InRootTables = !IsFixedTableSignature(Record->Table->Signature);

  if ((Record->Versions & ACPI_TABLE_VERSION_RSDT_V1) != 0) {
    Record->Versions &= ~(UINT32)ACPI_TABLE_VERSION_RSDT_V1;
    if (InRootTables) {
      DropRootEntry(Record, &Context->RootCountV1, Context->RsdtV1, nullptr);
    }
  }
  if ((Record->Versions & ACPI_TABLE_VERSION_RSDT_V2) != 0) {
    Record->Versions &= ~(UINT32)ACPI_TABLE_VERSION_RSDT_V2;
    if (InRootTables) {
      DropRootEntry(Record, &Context->RootCountV2, Context->RsdtV2, Context->Xsdt);
    }
  }
  UnlinkFixedTable(Context, Record);

  if (Record->Versions == 0) {
    FreeTablePages(Record);
    RemoveEntryList(&Record->Link);
    Record->Signature = 0;
    FreePool(Record);
  }
  return EFI_SUCCESS;
}

ACPI_TABLE_RECORD *FindTableRecordByKey(ACPI_TABLE_CONTEXT *Context, UINTN TableKey) {
  for (LIST_ENTRY *Link = GetFirstNode(&Context->Tables); !IsNull(&Context->Tables, Link);
       Link = GetNextNode(&Context->Tables, Link)) {
    auto *Record = BASE_CR(Link, ACPI_TABLE_RECORD, Link);
    if (Record->TableKey == TableKey) {
      return Record;
    }
  }
  return nullptr;
}

ACPI_TABLE_RECORD *FindTableRecordByAddress(ACPI_TABLE_CONTEXT *Context, EFI_PHYSICAL_ADDRESS Address) {
  for (LIST_ENTRY *Link = GetFirstNode(&Context->Tables); !IsNull(&Context->Tables, Link);
       Link = GetNextNode(&Context->Tables, Link)) {
    auto *Record = BASE_CR(Link, ACPI_TABLE_RECORD, Link);
    if (Address >= Record->PageBase && Address - Record->PageBase < EFI_PAGES_TO_SIZE(Record->PageCount)) {
      return Record;
    }
  }
  return nullptr;
}

VOID SetTableChecksum(VOID *Buffer, UINTN Length, UINTN ChecksumOffset) {
  auto *Bytes = static_cast<UINT8 *>(Buffer);
  Bytes[ChecksumOffset] = 0;
  UINT8 Sum = 0;
  for (UINTN i = 0; i < Length; ++i) {
    Sum = (UINT8)(Sum + Bytes[i]);
  }
  Bytes[ChecksumOffset] = (UINT8)(0 - Sum);
}

VOID NotifyListeners(ACPI_TABLE_CONTEXT *Context, EFI_ACPI_SDT_HEADER *Table, EFI_ACPI_TABLE_VERSION Version,
                     UINTN TableKey) {
  // A listener may register or unregister any listener, itself included, and may install a table,
  // which runs a round of its own inside this one. So no link is kept across a call: after each
  // call the next listener is looked up afresh, as the first registered after the one just called.
  // Listeners registered once this round began hear of the next table, not of this one.
  const UINTN LastSerial = Context->ListenerSerial;
  UINTN CalledSerial = 0;
  for (;;) {
    ACPI_LISTENER_RECORD *Next = nullptr;
    for (LIST_ENTRY *Link = GetFirstNode(&Context->Listeners); !IsNull(&Context->Listeners, Link);
         Link = GetNextNode(&Context->Listeners, Link)) {
      auto *Listener = BASE_CR(Link, ACPI_LISTENER_RECORD, Link);
      if (Listener->Serial > CalledSerial) {
        Next = Listener;
        break;
      }
    }
    if (Next == nullptr || Next->Serial > LastSerial) {
      return;
    }
    CalledSerial = Next->Serial;
    Next->Notification(Table, Version, TableKey);
  }
}

}  // namespace AcpiTableDxe

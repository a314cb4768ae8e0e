// The root tables (two RSDPs, two RSDTs, the XSDT), the FADT's links to the FACS and DSDT, and
// the publication of the RSDPs as configuration tables.
#include "acpi-table/AcpiTable.h"
#include "Guid/Acpi.h"
#include "kit/List.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pcd.h"

namespace AcpiTableDxe {

namespace {

// Entries each root table has room for; grows in steps and never shrinks.
UINTN mRootCapacity = 0;

constexpr UINTN ACPI_HEADER_SIZE = sizeof(EFI_ACPI_DESCRIPTION_HEADER);
// The first address that a 32-bit field cannot hold.
constexpr UINT64 BELOW_4GB = 0x100000000ULL;

// Reserved size, not the table's Length, which covers only the entries in use. At the first
// capacity it is 36 + 4 * 220 = 916 bytes.
UINTN RsdtSize(UINTN Capacity) { return ACPI_HEADER_SIZE + 4 * Capacity; }
// Entries are 64 bits wide here, so 220 of them need 36 + 8 * 220 = 1796 bytes.
UINTN XsdtSize(UINTN Capacity) { return ACPI_HEADER_SIZE + 8 * Capacity; }
// Both RSDTs and the XSDT share one allocation: 2 * 916 + 1796 = 3628 bytes for 220 entries.
UINTN RootBlockSize(UINTN Capacity) { return 2 * RsdtSize(Capacity) + XsdtSize(Capacity); }
// The added page covers the remainder of the division: 3628 bytes take 0 + 1 = 1 page of 4096, and
// 440 entries with 7148 bytes take 1 + 1 = 2. Freeing uses the same formula, so it must be given
// the capacity the block was made with.
UINTN RootBlockPages(UINTN Capacity) { return RootBlockSize(Capacity) / EFI_PAGE_SIZE + 1; }

// EntrySize is 4 for an RSDT and 8 for an XSDT, which puts entry 3 at offset 48 in the one and 60
// in the other. Index is not checked here; callers must keep it below the capacity.
UINT8 *EntryAddress(EFI_ACPI_DESCRIPTION_HEADER *Root, UINTN Index, UINTN EntrySize) {
  return reinterpret_cast<UINT8 *>(Root) + ACPI_HEADER_SIZE + EntrySize * Index;
}

// Root-table entries are not aligned (XSDT entries start at offset 36): copy bytewise.
UINT32 ReadRsdtEntry(EFI_ACPI_DESCRIPTION_HEADER *Rsdt, UINTN Index) {
  UINT32 Value;
  CopyMem(&Value, EntryAddress(Rsdt, Index, 4), 4);
  return Value;
}
VOID WriteRsdtEntry(EFI_ACPI_DESCRIPTION_HEADER *Rsdt, UINTN Index, UINT32 Value) {
  CopyMem(EntryAddress(Rsdt, Index, 4), &Value, 4);
}
UINT64 ReadXsdtEntry(EFI_ACPI_DESCRIPTION_HEADER *Xsdt, UINTN Index) {
  UINT64 Value;
  CopyMem(&Value, EntryAddress(Xsdt, Index, 8), 8);
  return Value;
}
VOID WriteXsdtEntry(EFI_ACPI_DESCRIPTION_HEADER *Xsdt, UINTN Index, UINT64 Value) {
  CopyMem(EntryAddress(Xsdt, Index, 8), &Value, 8);
}

// The 64-bit FADT fields are written bytewise at their offsets, whatever the FADT's Length.
VOID WriteFadt64(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE *Fadt, UINTN Offset, UINT64 Value) {
  CopyMem(reinterpret_cast<UINT8 *>(Fadt) + Offset, &Value, sizeof(Value));
}
VOID SetXFirmwareCtrl(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE *Fadt, UINT64 Value) {
  WriteFadt64(Fadt, __builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, XFirmwareCtrl), Value);
}
VOID SetXDsdt(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE *Fadt, UINT64 Value) {
  WriteFadt64(Fadt, __builtin_offsetof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, XDsdt), Value);
}

// Length decides which bytes are summed, so it must be final before this runs.
VOID SetDescriptionChecksum(EFI_ACPI_DESCRIPTION_HEADER *Table) {
  SetTableChecksum(Table, Table->Length, EFI_ACPI_DESCRIPTION_HEADER_CHECKSUM_OFFSET);
}
VOID SetFadtChecksum(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE *Fadt) { SetDescriptionChecksum(&Fadt->Header); }

// AllocateMaxAddress reads the highest allowed address from *Address and puts the allocated one in
// its place, so the limit has to be set before each call. Staying below 4 GB keeps the address
// within the 32-bit fields of the RSDPs.
EFI_STATUS AllocateBelow4G(UINTN Pages, EFI_PHYSICAL_ADDRESS *Address) {
  *Address = ACPI_TABLE_ADDRESS_LIMIT;
  return gBS->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, Pages, Address);
}

// Allocates and zero-fills a root block for Capacity entries and points the context at its parts.
EFI_STATUS MakeRootBlock(ACPI_TABLE_CONTEXT *Context, UINTN Capacity) {
  EFI_PHYSICAL_ADDRESS Block;
  if (EFI_ERROR(AllocateBelow4G(RootBlockPages(Capacity), &Block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Base = reinterpret_cast<UINT8 *>((UINTN)Block);
  // Allocated pages have arbitrary contents. InitializeAcpiTableContext counts slot 0 as used
  // without writing it and relies on the zeros from here.
  ZeroMem(Base, RootBlockSize(Capacity));
  // For 220 entries the parts lie at offsets 0, 916 and 1832. RsdtV1 must stay at the base,
  // because GrowRootTables frees the whole block through that pointer.
  Context->RsdtV1 = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>(Base);
  Context->RsdtV2 = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>(Base + RsdtSize(Capacity));
  Context->Xsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>(Base + 2 * RsdtSize(Capacity));
  return EFI_SUCCESS;
}

// Length starts as the bare header, and the caller adds the entries it counts. The OEM fields set
// here hold until a FADT is installed and CopyFadtOemFields replaces them.
VOID FillRootHeader(EFI_ACPI_DESCRIPTION_HEADER *Root, UINT32 Signature, const UINT8 *OemId) {
  Root->Signature = Signature;
  Root->Length = (UINT32)ACPI_HEADER_SIZE;
  Root->Revision = EFI_ACPI_RSDT_REVISION;
  CopyMem(Root->OemId, OemId, sizeof(Root->OemId));
  Root->OemTableId = PcdGet64(PCD_TOKEN_ACPI_OEM_TABLE_ID);
  Root->OemRevision = PcdGet32(PCD_TOKEN_ACPI_OEM_REVISION);
  Root->CreatorId = PcdGet32(PCD_TOKEN_ACPI_CREATOR_ID);
  Root->CreatorRevision = ACPI_ROOT_CREATOR_REVISION;
}

// Gives a root table the OEM identity of the FADT; the creator fields keep their values.
VOID CopyFadtOemFields(EFI_ACPI_DESCRIPTION_HEADER *Root, const EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE *Fadt) {
  CopyMem(Root->OemId, Fadt->Header.OemId, sizeof(Root->OemId));
  Root->OemTableId = Fadt->Header.OemTableId;
  Root->OemRevision = Fadt->Header.OemRevision;
}

// FIRMWARE_CTRL / X_FIRMWARE_CTRL of the 2.0 view: the 32-bit field while the FACS is reachable by it.
VOID LinkFacsV2(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE *Fadt, EFI_PHYSICAL_ADDRESS Facs) {
  // An address of 0, meaning no FACS is installed, also takes this branch and clears both fields.
  // For an installed FACS exactly one of the two is nonzero.
  if (Facs < BELOW_4GB) {
    Fadt->FirmwareCtrl = (UINT32)Facs;
    SetXFirmwareCtrl(Fadt, 0);
  } else {
    SetXFirmwareCtrl(Fadt, Facs);
    Fadt->FirmwareCtrl = 0;
  }
}

// Unlike the FACS link, the 64-bit field is filled in either case, and the 32-bit one repeats the
// address when it fits. An address of 0 clears both.
VOID LinkDsdtV2(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE *Fadt, EFI_PHYSICAL_ADDRESS Dsdt) {
  if (Dsdt < BELOW_4GB) {
    Fadt->Dsdt = (UINT32)Dsdt;
  } else {
    Fadt->Dsdt = 0;
  }
  SetXDsdt(Fadt, Dsdt);
}

// Only one FADT may be installed at a time, and a second is refused before anything is written.
// Tables can arrive in any order: a FACS or DSDT that came earlier is picked up from the context
// here, and a later one is linked by LinkFacs or LinkDsdt. Slot 0 of the root tables is left to
// PublishRsdp.
EFI_STATUS LinkFadt(ACPI_TABLE_CONTEXT *Context, ACPI_TABLE_RECORD *Record) {
  if (Context->FadtV1 != nullptr || Context->FadtV2 != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  auto *Fadt = reinterpret_cast<EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE *>(Record->Table);
  Context->FadtV1 = Fadt;
  Fadt->FirmwareCtrl = (UINT32)Context->FacsV1;
  Fadt->Dsdt = (UINT32)Context->DsdtV1;
  CopyMem(Context->RsdpV1->OemId, Fadt->Header.OemId, sizeof(Context->RsdpV1->OemId));
  CopyFadtOemFields(Context->RsdtV1, Fadt);

  Context->FadtV2 = Fadt;
  // Both generations share this one FADT, so the V2 links overwrite the 32-bit fields set above.
  // The V1 and V2 addresses in the context are set and cleared together, so the values agree.
  LinkFacsV2(Fadt, Context->FacsV2);
  LinkDsdtV2(Fadt, Context->DsdtV2);
  CopyMem(Context->RsdpV2->OemId, Fadt->Header.OemId, sizeof(Context->RsdpV2->OemId));
  CopyFadtOemFields(Context->RsdtV2, Fadt);
  CopyFadtOemFields(Context->Xsdt, Fadt);
  // Has to follow the last write to the FADT. The RSDPs and root headers changed above get their
  // checksums from RefreshRootChecksums, which AddTableRecord calls afterwards.
  SetFadtChecksum(Fadt);
  return EFI_SUCCESS;
}

// Refuses a second FACS. While there is no FADT, the address is just kept in the context for
// LinkFadt to use.
EFI_STATUS LinkFacs(ACPI_TABLE_CONTEXT *Context, ACPI_TABLE_RECORD *Record) {
  if (Context->FacsV1 != 0 || Context->FacsV2 != 0) {
    return EFI_ACCESS_DENIED;
  }
  EFI_PHYSICAL_ADDRESS Facs = Record->PageBase;
  Context->FacsV1 = Facs;
  if (Context->FadtV1 != nullptr) {
    Context->FadtV1->FirmwareCtrl = (UINT32)Facs;
    SetFadtChecksum(Context->FadtV1);
  }
  Context->FacsV2 = Facs;
  if (Context->FadtV2 != nullptr) {
    LinkFacsV2(Context->FadtV2, Facs);
    SetFadtChecksum(Context->FadtV2);
  }
  return EFI_SUCCESS;  // the FACS has no checksum byte
}

// Follows the same pattern as LinkFacs, but a DSDT has an ordinary header, so its own checksum is
// set as well.
EFI_STATUS LinkDsdt(ACPI_TABLE_CONTEXT *Context, ACPI_TABLE_RECORD *Record) {
  if (Context->DsdtV1 != 0 || Context->DsdtV2 != 0) {
    return EFI_ACCESS_DENIED;
  }
  EFI_PHYSICAL_ADDRESS Dsdt = Record->PageBase;
  Context->DsdtV1 = Dsdt;
  if (Context->FadtV1 != nullptr) {
    Context->FadtV1->Dsdt = (UINT32)Dsdt;
    SetFadtChecksum(Context->FadtV1);
  }
  Context->DsdtV2 = Dsdt;
  if (Context->FadtV2 != nullptr) {
    LinkDsdtV2(Context->FadtV2, Dsdt);
    SetFadtChecksum(Context->FadtV2);
  }
  SetDescriptionChecksum(Record->Table);
  return EFI_SUCCESS;
}

}  // namespace

UINTN RootCapacity() { return mRootCapacity; }

// These tables get no appended entry: the FADT has slot 0, and the FADT leads to the other two.
// The list must match the cases in LinkFixedTable, or RemoveTableRecord would search for entries
// that were never added or leave some behind.
BOOLEAN IsFixedTableSignature(UINT32 Signature) {
  return Signature == EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE_SIGNATURE ||
         Signature == EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE_SIGNATURE ||
         Signature == EFI_ACPI_DIFFERENTIATED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE;
}

// Builds a complete but empty set of root tables; they become visible only through PublishRsdp. On
// failure the pages taken here have been given back, and the caller frees the context.
EFI_STATUS InitializeAcpiTableContext(ACPI_TABLE_CONTEXT *Context) {
  InitializeListHead(&Context->Tables);
  InitializeListHead(&Context->Listeners);
  Context->AcpiTable.InstallAcpiTable = InstallAcpiTable;
  Context->AcpiTable.UninstallAcpiTable = UninstallAcpiTable;
  // Keys start at 1 because a key of 0 is what InstallAcpiTable hands back when none was assigned.
  Context->NextTableKey = 1;
  // The template carries version 0 and the copy overwrites the whole structure, so the version
  // must be set after it.
  Context->AcpiSdt = mAcpiSdtTemplate;
  Context->AcpiSdt.AcpiVersion = ACPI_TABLE_VERSION_ALL;

  // The platform's OEM identity is needed for every root table; without the database there is
  // nothing sensible to publish.
  const auto *OemId = static_cast<const UINT8 *>(PcdGetPtr(PCD_TOKEN_ACPI_OEM_ID));
  if (OemId == nullptr) {
    return EFI_NOT_FOUND;
  }

  EFI_PHYSICAL_ADDRESS RsdpPage;
  if (EFI_ERROR(AllocateBelow4G(1, &RsdpPage))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *RsdpBase = reinterpret_cast<UINT8 *>((UINTN)RsdpPage);
  // Both RSDPs share one page, with the 2.0 structure directly behind the 20 bytes of the 1.0 one.
  ZeroMem(RsdpBase, sizeof(EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER) +
                        sizeof(EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER));
  Context->RsdpV1 = reinterpret_cast<EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER *>(RsdpBase);
  Context->RsdpV2 = reinterpret_cast<EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER *>(
      RsdpBase + sizeof(EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER));

  mRootCapacity = ACPI_ROOT_CAPACITY_STEP;
  if (EFI_ERROR(MakeRootBlock(Context, mRootCapacity))) {
    gBS->FreePages(RsdpPage, 1);
    Context->RsdpV1 = nullptr;
    Context->RsdpV2 = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER *RsdpV1 = Context->RsdpV1;
  RsdpV1->Signature = EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER_SIGNATURE;
  CopyMem(RsdpV1->OemId, OemId, sizeof(RsdpV1->OemId));
  RsdpV1->Revision = EFI_ACPI_1_0_RSDP_REVISION;
  // The cast loses nothing, since the root block was allocated below 4 GB.
  RsdpV1->RsdtAddress = (UINT32)(UINTN)Context->RsdtV1;

  EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER *RsdpV2 = Context->RsdpV2;
  RsdpV2->Signature = EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER_SIGNATURE;
  CopyMem(RsdpV2->OemId, OemId, sizeof(RsdpV2->OemId));
  RsdpV2->Revision = EFI_ACPI_2_0_RSDP_REVISION;
  RsdpV2->Length = sizeof(EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER);
  RsdpV2->RsdtAddress = (UINT32)(UINTN)Context->RsdtV2;
  RsdpV2->XsdtAddress = (UINT64)(UINTN)Context->Xsdt;
  ZeroMem(RsdpV2->Reserved, sizeof(RsdpV2->Reserved));

  // Slot 0 of each root table is kept for the FADT, holding 0 until one is installed.
  FillRootHeader(Context->RsdtV1, EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_TABLE_SIGNATURE, OemId);
  // The count includes the reserved slot, so the first appended entry goes to index 1. Length
  // grows from 36 to 40 here and to 44 for the XSDT, which shares RootCountV2.
  Context->RootCountV1 = 1;
  Context->RsdtV1->Length += 4;
  FillRootHeader(Context->RsdtV2, EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_TABLE_SIGNATURE, OemId);
  Context->RootCountV2 = 1;
  Context->RsdtV2->Length += 4;
  FillRootHeader(Context->Xsdt, EFI_ACPI_EXTENDED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE, OemId);
  Context->Xsdt->Length += 8;

  RefreshRootChecksums(Context);
  return EFI_SUCCESS;
}

// A refusal comes before any change to the context, so AddTableRecord can simply free the record.
// Tables of other signatures are not limited in number and go into the root tables as appended
// entries.
EFI_STATUS LinkFixedTable(ACPI_TABLE_CONTEXT *Context, ACPI_TABLE_RECORD *Record, BOOLEAN *GetsRootEntries) {
  *GetsRootEntries = FALSE;
  switch (Record->Table->Signature) {
    case EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE_SIGNATURE:
      return LinkFadt(Context, Record);
    case EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE_SIGNATURE:
      return LinkFacs(Context, Record);
    case EFI_ACPI_DIFFERENTIATED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE:
      return LinkDsdt(Context, Record);
    default:
      SetDescriptionChecksum(Record->Table);
      *GetsRootEntries = TRUE;
      return EFI_SUCCESS;
  }
}

EFI_STATUS AppendRootEntry(ACPI_TABLE_CONTEXT *Context, ACPI_TABLE_RECORD *Record) {
  // Both generations grow together, so make room once before writing either.
  if (Context->RootCountV1 >= mRootCapacity || Context->RootCountV2 >= mRootCapacity) {
    // Slot 0 counts too, so a capacity of 220 takes 219 appended tables and the next one makes the
    // block grow to 440.
    if (EFI_ERROR(GrowRootTables(Context))) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  // AddTableRecord allocates tables below 4 GB, so the 32-bit entries hold the same address as the
  // XSDT's. The checksums are out of date until it calls RefreshRootChecksums.
  UINT64 Table = (UINT64)(UINTN)Record->Table;
  WriteRsdtEntry(Context->RsdtV1, Context->RootCountV1, (UINT32)Table);
  Context->RsdtV1->Length += 4;
  Context->RootCountV1 += 1;

  WriteRsdtEntry(Context->RsdtV2, Context->RootCountV2, (UINT32)Table);
  Context->RsdtV2->Length += 4;
  // The XSDT has no count of its own; it shares its index with the second RSDT, so RootCountV2 may
  // advance only after both are written.
  WriteXsdtEntry(Context->Xsdt, Context->RootCountV2, Table);
  Context->Xsdt->Length += 8;
  Context->RootCountV2 += 1;
  return EFI_SUCCESS;
}

EFI_STATUS GrowRootTables(ACPI_TABLE_CONTEXT *Context) {
  // Saved first, because MakeRootBlock replaces these pointers in the context.
  EFI_ACPI_DESCRIPTION_HEADER *OldRsdtV1 = Context->RsdtV1;
  EFI_ACPI_DESCRIPTION_HEADER *OldRsdtV2 = Context->RsdtV2;
  EFI_ACPI_DESCRIPTION_HEADER *OldXsdt = Context->Xsdt;
  UINTN OldCapacity = mRootCapacity;
  UINTN NewCapacity = OldCapacity + ACPI_ROOT_CAPACITY_STEP;

  if (EFI_ERROR(MakeRootBlock(Context, NewCapacity))) {
    return EFI_OUT_OF_RESOURCES;  // MakeRootBlock changes nothing on failure
  }
  // The RSDPs themselves do not move, so a published address stays valid and only the links inside
  // change.
  Context->RsdpV1->RsdtAddress = (UINT32)(UINTN)Context->RsdtV1;
  Context->RsdpV2->RsdtAddress = (UINT32)(UINTN)Context->RsdtV2;
  Context->RsdpV2->XsdtAddress = (UINT64)(UINTN)Context->Xsdt;
  // Copied one by one, because the offsets depend on the capacity: going from 220 to 440 entries
  // moves the second RSDT from 916 to 1796. The headers come along, so each Length remains right.
  CopyMem(Context->RsdtV1, OldRsdtV1, RsdtSize(OldCapacity));
  CopyMem(Context->RsdtV2, OldRsdtV2, RsdtSize(OldCapacity));
  CopyMem(Context->Xsdt, OldXsdt, XsdtSize(OldCapacity));
  // Must wait for the copies, and needs the old capacity to arrive at the old page count.
  gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)OldRsdtV1, RootBlockPages(OldCapacity));
  mRootCapacity = NewCapacity;
  return EFI_SUCCESS;
}

// Reads the signature from the table itself, so it must run before the table's pages are freed.
VOID UnlinkFixedTable(ACPI_TABLE_CONTEXT *Context, ACPI_TABLE_RECORD *Record) {
  switch (Record->Table->Signature) {
    case EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE_SIGNATURE:
      // The FACS and DSDT addresses stay in the context, so the next FADT is linked to them again.
      // UninstallAcpiTable then calls PublishRsdp, which writes 0 to slot 0.
      Context->FadtV1 = nullptr;
      Context->FadtV2 = nullptr;
      break;
    case EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE_SIGNATURE:
      Context->FacsV1 = 0;
      if (Context->FadtV1 != nullptr) {
        Context->FadtV1->FirmwareCtrl = 0;
        SetFadtChecksum(Context->FadtV1);
      }
      Context->FacsV2 = 0;
      if (Context->FadtV2 != nullptr) {
        Context->FadtV2->FirmwareCtrl = 0;
        SetXFirmwareCtrl(Context->FadtV2, 0);
        SetFadtChecksum(Context->FadtV2);
      }
      break;
    case EFI_ACPI_DIFFERENTIATED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE:
      Context->DsdtV1 = 0;
      if (Context->FadtV1 != nullptr) {
        Context->FadtV1->Dsdt = 0;
        SetFadtChecksum(Context->FadtV1);
      }
      Context->DsdtV2 = 0;
      if (Context->FadtV2 != nullptr) {
        Context->FadtV2->Dsdt = 0;
        SetXDsdt(Context->FadtV2, 0);
        SetFadtChecksum(Context->FadtV2);
      }
      break;
    default:
      break;
  }
}

// Removes the record's entry from one generation; Xsdt is null for the 1.0 one. Where both tables
// are given, they must hold the address at the same index. If it is not found, nothing changes and
// EFI_INVALID_PARAMETER is returned.
EFI_STATUS DropRootEntry(ACPI_TABLE_RECORD *Record, UINTN *Count, EFI_ACPI_DESCRIPTION_HEADER *Rsdt,
                         EFI_ACPI_DESCRIPTION_HEADER *Xsdt) {
  UINT64 Table = (UINT64)(UINTN)Record->Table;
  UINTN Index = 0;
  while (Index < *Count &&
         !(ReadRsdtEntry(Rsdt, Index) == (UINT32)Table && (Xsdt == nullptr || ReadXsdtEntry(Xsdt, Index) == Table))) {
    ++Index;
  }
  if (Index == *Count) {
    return EFI_INVALID_PARAMETER;
  }
  // Closes the gap and keeps the order. With *Count 4 and Index 1, entry 2 moves to 1 and entry 3
  // to 2, and the RSDT's Length falls from 52 to 48. The last slot keeps its old value beyond
  // Length.
  for (UINTN i = Index; i + 1 < *Count; ++i) {
    WriteRsdtEntry(Rsdt, i, ReadRsdtEntry(Rsdt, i + 1));
  }
  Rsdt->Length -= 4;
  SetDescriptionChecksum(Rsdt);
  if (Xsdt != nullptr) {
    // Needs the old count as well, so *Count is lowered only after both loops.
    for (UINTN i = Index; i + 1 < *Count; ++i) {
      WriteXsdtEntry(Xsdt, i, ReadXsdtEntry(Xsdt, i + 1));
    }
    Xsdt->Length -= 8;
    SetDescriptionChecksum(Xsdt);
  }
  *Count -= 1;
  return EFI_SUCCESS;
}

VOID RefreshRootChecksums(ACPI_TABLE_CONTEXT *Context) {
  SetTableChecksum(Context->RsdpV1, EFI_ACPI_RSDP_CHECKSUM_LENGTH,
                   __builtin_offsetof(EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER, Checksum));
  SetTableChecksum(Context->RsdpV2, EFI_ACPI_RSDP_CHECKSUM_LENGTH,
                   __builtin_offsetof(EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER, Checksum));
  // This sum covers the whole structure, including the checksum byte set just before, so the order
  // matters. Its own byte lies outside the first range and does not disturb that sum.
  SetTableChecksum(Context->RsdpV2, sizeof(EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER),
                   __builtin_offsetof(EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER, ExtendedChecksum));
  SetDescriptionChecksum(Context->RsdtV1);
  SetDescriptionChecksum(Context->RsdtV2);
  SetDescriptionChecksum(Context->Xsdt);
}

// Must follow a change to the table list, as it brings slot 0 in line with the context's FADT
// pointers; a null pointer becomes entry 0. The checksums come after those writes, and the RSDPs
// are registered last.
EFI_STATUS PublishRsdp(ACPI_TABLE_CONTEXT *Context) {
  WriteRsdtEntry(Context->RsdtV1, 0, (UINT32)(UINTN)Context->FadtV1);
  WriteRsdtEntry(Context->RsdtV2, 0, (UINT32)(UINTN)Context->FadtV2);
  WriteXsdtEntry(Context->Xsdt, 0, (UINT64)(UINTN)Context->FadtV2);
  RefreshRootChecksums(Context);

  EFI_GUID Acpi10Guid = ACPI_TABLE_GUID;
  EFI_GUID Acpi20Guid = EFI_ACPI_20_TABLE_GUID;
  // Holds back event callbacks at TPL_NOTIFY and below, so none runs between the two
  // installations. Failures are collected in Result instead of returning early, so the old level
  // is restored on each path.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  EFI_STATUS Result = EFI_SUCCESS;
  if (EFI_ERROR(gBS->InstallConfigurationTable(&Acpi10Guid, Context->RsdpV1))) {
    Result = EFI_ABORTED;
  } else if (EFI_ERROR(gBS->InstallConfigurationTable(&Acpi20Guid, Context->RsdpV2))) {
    Result = EFI_ABORTED;
  }
  gBS->RestoreTPL(OldTpl);
  return Result;
}

}  // namespace AcpiTableDxe

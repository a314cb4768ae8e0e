// AcpiTableDxe internals: the driver context, the records it keeps, and the operations its parts
// share. Every record starts with a four-character signature so that a pointer a caller hands back
// can be checked before it is trusted.
#pragma once
#include "Uefi/SystemTable.h"
#include "IndustryStandard/Acpi.h"
#include "Protocol/AcpiTable.h"
#include "Protocol/AcpiSdt.h"
#include "acpi-table/aml/Aml.h"

namespace AcpiTableDxe {

#define ACPI_RECORD_SIGNATURE(A, B, C, D) EFI_ACPI_SIGNATURE_32(A, B, C, D)

#define ACPI_TABLE_CONTEXT_SIGNATURE ACPI_RECORD_SIGNATURE('S', 'T', 'A', 'E')
#define ACPI_TABLE_RECORD_SIGNATURE ACPI_RECORD_SIGNATURE('E', 'A', 'T', 'L')
#define ACPI_LISTENER_RECORD_SIGNATURE ACPI_RECORD_SIGNATURE('E', 'A', 'N', 'L')
#define AML_ROOT_HANDLE_SIGNATURE ACPI_RECORD_SIGNATURE('E', 'A', 'R', 'H')
#define AML_OBJECT_HANDLE_SIGNATURE ACPI_RECORD_SIGNATURE('E', 'A', 'H', 'S')
#define AML_SCOPE_NODE_SIGNATURE ACPI_RECORD_SIGNATURE('E', 'A', 'M', 'L')
static_assert(ACPI_TABLE_CONTEXT_SIGNATURE == 0x45415453 && ACPI_TABLE_RECORD_SIGNATURE == 0x4C544145);
static_assert(ACPI_LISTENER_RECORD_SIGNATURE == 0x4C4E4145 && AML_ROOT_HANDLE_SIGNATURE == 0x48524145);
static_assert(AML_OBJECT_HANDLE_SIGNATURE == 0x53484145 && AML_SCOPE_NODE_SIGNATURE == 0x4C4D4145);

// Every table is entered in RsdtV1 (1.0b) and in RsdtV2/Xsdt (2.0 to 5.0).
#define ACPI_TABLE_VERSION_RSDT_V1 EFI_ACPI_TABLE_VERSION_1_0B
#define ACPI_TABLE_VERSION_RSDT_V2                                                       \
  (EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0 | EFI_ACPI_TABLE_VERSION_4_0 | \
   EFI_ACPI_TABLE_VERSION_5_0)
#define ACPI_TABLE_VERSION_ALL (ACPI_TABLE_VERSION_RSDT_V1 | ACPI_TABLE_VERSION_RSDT_V2)
static_assert(ACPI_TABLE_VERSION_ALL == 0x3E);

// Root tables start with room for this many entries and grow by as many.
#define ACPI_ROOT_CAPACITY_STEP 220
#define ACPI_ROOT_CREATOR_REVISION 0x01000013U
#define ACPI_TABLE_ADDRESS_LIMIT 0xFFFFFFFFULL

// PCD tokens of the root tables' OEM fields.
#define PCD_TOKEN_ACPI_OEM_ID 347
#define PCD_TOKEN_ACPI_OEM_TABLE_ID 163
#define PCD_TOKEN_ACPI_OEM_REVISION 291
#define PCD_TOKEN_ACPI_CREATOR_ID 341

struct ACPI_TABLE_CONTEXT {
  UINTN Signature;
  EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER *RsdpV1;
  EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER *RsdpV2;
  EFI_ACPI_DESCRIPTION_HEADER *RsdtV1;
  EFI_ACPI_DESCRIPTION_HEADER *RsdtV2;
  EFI_ACPI_DESCRIPTION_HEADER *Xsdt;
  EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE *FadtV1;
  EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE *FadtV2;
  EFI_PHYSICAL_ADDRESS FacsV1;
  EFI_PHYSICAL_ADDRESS FacsV2;
  EFI_PHYSICAL_ADDRESS DsdtV1;
  EFI_PHYSICAL_ADDRESS DsdtV2;
  LIST_ENTRY Tables;
  UINTN RootCountV1;
  UINTN RootCountV2;
  UINTN NextTableKey;
  EFI_ACPI_TABLE_PROTOCOL AcpiTable;
  EFI_ACPI_SDT_PROTOCOL AcpiSdt;
  LIST_ENTRY Listeners;
  // Serial of the last listener registered; serials grow with every registration.
  UINTN ListenerSerial;
};

struct ACPI_TABLE_RECORD {
  UINT32 Signature;
  LIST_ENTRY Link;
  UINT32 Versions;
  EFI_ACPI_DESCRIPTION_HEADER *Table;
  EFI_PHYSICAL_ADDRESS PageBase;
  UINTN PageCount;
  UINTN TableKey;
};

struct ACPI_LISTENER_RECORD {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_ACPI_NOTIFICATION_FN Notification;
  // Position in registration order, so that a notification round can find its place again after a
  // listener changed the list.
  UINTN Serial;
};

// What an EFI_ACPI_HANDLE points to.
struct AML_ACCESS_HANDLE {
  UINT32 Signature;
  UINT8 *Start;
  UINTN Size;
  const AML_OPCODE_INFO *OpcodeInfo;
  BOOLEAN Modified;
};

// ---- Driver instance and table list ----
extern ACPI_TABLE_CONTEXT *mAcpiTableContext;

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS AcpiTableDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI InstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL *This, VOID *AcpiTableBuffer, UINTN AcpiTableBufferSize,
                                   UINTN *TableKey);
EFI_STATUS EFIAPI UninstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL *This, UINTN TableKey);

EFI_STATUS AddTableRecord(ACPI_TABLE_CONTEXT *Context, const EFI_ACPI_DESCRIPTION_HEADER *Table, UINTN *TableKey);
EFI_STATUS RemoveTableRecord(ACPI_TABLE_CONTEXT *Context, ACPI_TABLE_RECORD *Record);
ACPI_TABLE_RECORD *FindTableRecordByKey(ACPI_TABLE_CONTEXT *Context, UINTN TableKey);
ACPI_TABLE_RECORD *FindTableRecordByAddress(ACPI_TABLE_CONTEXT *Context, EFI_PHYSICAL_ADDRESS Address);
VOID SetTableChecksum(VOID *Buffer, UINTN Length, UINTN ChecksumOffset);
VOID NotifyListeners(ACPI_TABLE_CONTEXT *Context, EFI_ACPI_SDT_HEADER *Table, EFI_ACPI_TABLE_VERSION Version,
                     UINTN TableKey);

// ---- Root and fixed tables ----
EFI_STATUS InitializeAcpiTableContext(ACPI_TABLE_CONTEXT *Context);
// Applies the per-signature rules; *GetsRootEntries tells whether the table is listed in the roots.
EFI_STATUS LinkFixedTable(ACPI_TABLE_CONTEXT *Context, ACPI_TABLE_RECORD *Record, BOOLEAN *GetsRootEntries);
// EFI_OUT_OF_RESOURCES when the root tables are full and cannot grow; nothing is written then.
EFI_STATUS AppendRootEntry(ACPI_TABLE_CONTEXT *Context, ACPI_TABLE_RECORD *Record);
EFI_STATUS GrowRootTables(ACPI_TABLE_CONTEXT *Context);
VOID UnlinkFixedTable(ACPI_TABLE_CONTEXT *Context, ACPI_TABLE_RECORD *Record);
EFI_STATUS DropRootEntry(ACPI_TABLE_RECORD *Record, UINTN *Count, EFI_ACPI_DESCRIPTION_HEADER *Rsdt,
                         EFI_ACPI_DESCRIPTION_HEADER *Xsdt);
VOID RefreshRootChecksums(ACPI_TABLE_CONTEXT *Context);
EFI_STATUS PublishRsdp(ACPI_TABLE_CONTEXT *Context);
UINTN RootCapacity();
// TRUE for the signatures that live in the FADT's links instead of the root tables.
BOOLEAN IsFixedTableSignature(UINT32 Signature);

// ---- SDT protocol ----
extern const EFI_ACPI_SDT_PROTOCOL mAcpiSdtTemplate;

EFI_STATUS EFIAPI GetAcpiTable(UINTN Index, EFI_ACPI_SDT_HEADER **Table, EFI_ACPI_TABLE_VERSION *Version,
                               UINTN *TableKey);
EFI_STATUS EFIAPI RegisterNotify(BOOLEAN Register, EFI_ACPI_NOTIFICATION_FN Notification);
EFI_STATUS EFIAPI Open(VOID *Buffer, EFI_ACPI_HANDLE *Handle);
EFI_STATUS EFIAPI OpenSdt(UINTN TableKey, EFI_ACPI_HANDLE *Handle);
EFI_STATUS EFIAPI Close(EFI_ACPI_HANDLE Handle);
EFI_STATUS EFIAPI GetChild(EFI_ACPI_HANDLE ParentHandle, EFI_ACPI_HANDLE *Handle);
EFI_STATUS EFIAPI GetOption(EFI_ACPI_HANDLE Handle, UINTN Index, EFI_ACPI_DATA_TYPE *DataType, const VOID **Data,
                            UINTN *DataSize);
EFI_STATUS EFIAPI SetOption(EFI_ACPI_HANDLE Handle, UINTN Index, const VOID *Data, UINTN DataSize);
EFI_STATUS EFIAPI FindPath(EFI_ACPI_HANDLE HandleIn, VOID *AcpiPath, EFI_ACPI_HANDLE *HandleOut);

EFI_STATUS OpenObjectHandle(UINT8 *Buffer, UINTN MaxSize, AML_ACCESS_HANDLE **Handle);
EFI_STATUS NextChildFromRoot(const AML_ACCESS_HANDLE *Handle, UINT8 *Position, UINT8 **Buffer);
EFI_STATUS NextChildOfObject(const AML_ACCESS_HANDLE *Parent, const AML_ACCESS_HANDLE *Current, UINT8 **Buffer);
EFI_STATUS FindPathFromTableRoot(AML_ACCESS_HANDLE *Root, const UINT8 *AmlPath, EFI_ACPI_HANDLE *HandleOut);

}  // namespace AcpiTableDxe

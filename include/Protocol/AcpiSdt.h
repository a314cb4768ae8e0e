// EFI_ACPI_SDT_PROTOCOL: enumerates installed ACPI tables and reads and patches AML objects in
// place through handles (members in specification order; no member takes an interface pointer).
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"
#include "IndustryStandard/Acpi.h"

// Gives callers a table of function pointers for walking installed ACPI tables and working on the
// objects inside them. GetAcpiTable turns an index into a table pointer, its version bits and a
// TableKey; OpenSdt turns that key into a handle, while Open makes one from a raw buffer. GetChild
// and FindPath derive further handles, GetOption and SetOption work on one operand of a handle,
// and Close takes a handle back.
#define EFI_ACPI_SDT_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xEB97088E, 0xCFDF, 0x49C6, 0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x86)

typedef UINT32 EFI_ACPI_TABLE_VERSION;
// Each version is one bit, so a value can name several: 1.0B with 2.0 is 0x2 | 0x4 = 0x6. Test
// with a mask, not equality; NONE is itself bit 0, not zero.
#define EFI_ACPI_TABLE_VERSION_NONE (1U << 0)
#define EFI_ACPI_TABLE_VERSION_1_0B (1U << 1)
#define EFI_ACPI_TABLE_VERSION_2_0 (1U << 2)
#define EFI_ACPI_TABLE_VERSION_3_0 (1U << 3)
#define EFI_ACPI_TABLE_VERSION_4_0 (1U << 4)
#define EFI_ACPI_TABLE_VERSION_5_0 (1U << 5)

// Being a plain VOID pointer, a handle gets no type checking: the compiler also accepts a table
// pointer here.
typedef VOID *EFI_ACPI_HANDLE;

typedef UINT32 EFI_ACPI_DATA_TYPE;
#define EFI_ACPI_DATA_TYPE_NONE 0U
#define EFI_ACPI_DATA_TYPE_OPCODE 1U
#define EFI_ACPI_DATA_TYPE_NAME_STRING 2U
#define EFI_ACPI_DATA_TYPE_OP 3U
#define EFI_ACPI_DATA_TYPE_UINT 4U
#define EFI_ACPI_DATA_TYPE_STRING 5U
#define EFI_ACPI_DATA_TYPE_CHILD 6U

// The description header as this protocol hands it out.
typedef EFI_ACPI_DESCRIPTION_HEADER EFI_ACPI_SDT_HEADER;

typedef EFI_STATUS(EFIAPI *EFI_ACPI_NOTIFICATION_FN)(EFI_ACPI_SDT_HEADER *Table, EFI_ACPI_TABLE_VERSION Version,
                                                     UINTN TableKey);

typedef EFI_STATUS(EFIAPI *EFI_ACPI_GET_ACPI_TABLE2)(UINTN Index, EFI_ACPI_SDT_HEADER **Table,
                                                     EFI_ACPI_TABLE_VERSION *Version, UINTN *TableKey);
typedef EFI_STATUS(EFIAPI *EFI_ACPI_REGISTER_NOTIFY)(BOOLEAN Register, EFI_ACPI_NOTIFICATION_FN Notification);
typedef EFI_STATUS(EFIAPI *EFI_ACPI_OPEN)(VOID *Buffer, EFI_ACPI_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_ACPI_OPEN_SDT)(UINTN TableKey, EFI_ACPI_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_ACPI_CLOSE)(EFI_ACPI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_ACPI_GET_CHILD)(EFI_ACPI_HANDLE ParentHandle, EFI_ACPI_HANDLE *Handle);
// DataType says how to interpret the bytes at Data. The pointer to const data keeps callers from
// writing through it; changes go through SetOption.
typedef EFI_STATUS(EFIAPI *EFI_ACPI_GET_OPTION)(EFI_ACPI_HANDLE Handle, UINTN Index, EFI_ACPI_DATA_TYPE *DataType,
                                                const VOID **Data, UINTN *DataSize);
typedef EFI_STATUS(EFIAPI *EFI_ACPI_SET_OPTION)(EFI_ACPI_HANDLE Handle, UINTN Index, const VOID *Data,
                                                UINTN DataSize);
typedef EFI_STATUS(EFIAPI *EFI_ACPI_FIND_PATH)(EFI_ACPI_HANDLE HandleIn, VOID *AcpiPath,
                                               EFI_ACPI_HANDLE *HandleOut);

struct EFI_ACPI_SDT_PROTOCOL {
  EFI_ACPI_TABLE_VERSION AcpiVersion;
  EFI_ACPI_GET_ACPI_TABLE2 GetAcpiTable;
  EFI_ACPI_REGISTER_NOTIFY RegisterNotify;
  EFI_ACPI_OPEN Open;
  EFI_ACPI_OPEN_SDT OpenSdt;
  EFI_ACPI_CLOSE Close;
  EFI_ACPI_GET_CHILD GetChild;
  EFI_ACPI_GET_OPTION GetOption;
  EFI_ACPI_SET_OPTION SetOption;
  EFI_ACPI_FIND_PATH FindPath;
};
// AcpiVersion takes 4 bytes plus 4 of padding, then nine 8-byte pointers follow: 8 + 72 = 80.
static_assert(sizeof(EFI_ACPI_SDT_PROTOCOL) == 80);
static_assert(__builtin_offsetof(EFI_ACPI_SDT_PROTOCOL, GetAcpiTable) == 8);
static_assert(__builtin_offsetof(EFI_ACPI_SDT_PROTOCOL, OpenSdt) == 32);
static_assert(__builtin_offsetof(EFI_ACPI_SDT_PROTOCOL, FindPath) == 72);

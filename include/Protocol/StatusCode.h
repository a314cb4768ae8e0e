// Status code runtime protocol: one member, called without an interface pointer.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

#define EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xD2B2B828, 0x0826, 0x48A7, 0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0)

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// Header of the optional extended data; Size bytes of data of kind Type follow HeaderSize bytes.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);
static_assert(__builtin_offsetof(EFI_STATUS_CODE_DATA, HeaderSize) == 0);
static_assert(__builtin_offsetof(EFI_STATUS_CODE_DATA, Size) == 2);
static_assert(__builtin_offsetof(EFI_STATUS_CODE_DATA, Type) == 4);

typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, const EFI_GUID *CallerId,
                                                   EFI_STATUS_CODE_DATA *Data);

struct EFI_STATUS_CODE_RUNTIME_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};
static_assert(sizeof(EFI_STATUS_CODE_RUNTIME_PROTOCOL) == 8);
static_assert(__builtin_offsetof(EFI_STATUS_CODE_RUNTIME_PROTOCOL, ReportStatusCode) == 0);

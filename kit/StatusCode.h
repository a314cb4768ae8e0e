#pragma once
#include "Uefi/SystemTable.h"

// Status code types and severities.
#define EFI_PROGRESS_CODE 0x00000001U
#define EFI_ERROR_CODE 0x00000002U
#define EFI_DEBUG_CODE 0x00000003U
#define EFI_ERROR_MINOR 0x40000000U
#define EFI_ERROR_MAJOR 0x80000000U
#define EFI_ERROR_UNRECOVERED 0x90000000U

// Reports through the status code runtime protocol when present; EFI_UNSUPPORTED when absent.
EFI_STATUS ReportStatusCode(UINT32 Type, UINT32 Value);
EFI_STATUS ReportStatusCodeWithData(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID *CallerId,
                                    const VOID *Data);

#pragma once
#include "Uefi/SystemTable.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

// Status code types and severities.
#define EFI_PROGRESS_CODE 0x00000001U
#define EFI_ERROR_CODE 0x00000002U
#define EFI_DEBUG_CODE 0x00000003U
#define EFI_ERROR_MINOR 0x40000000U
#define EFI_ERROR_MAJOR 0x80000000U
#define EFI_ERROR_UNRECOVERED 0x90000000U

// Reports through the status code runtime protocol when present; EFI_UNSUPPORTED when absent. The
// protocol is located on the first report that finds it and the pointer kept.
EFI_STATUS ReportStatusCode(UINT32 Type, UINT32 Value);
EFI_STATUS ReportStatusCodeWithData(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID *CallerId,
                                    const VOID *Data);

// Forgets the kept pointer (the module set-up calls it for a new system table).
VOID ResetStatusCodeCache();

KIT_NAMESPACE_END

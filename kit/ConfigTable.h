#pragma once
#include "Uefi/SystemTable.h"

// Looks TableGuid up in the system table's configuration tables.
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);

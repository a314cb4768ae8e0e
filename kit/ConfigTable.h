#pragma once
#include "Uefi/SystemTable.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

// Looks TableGuid up in the system table's configuration tables.
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);

KIT_NAMESPACE_END

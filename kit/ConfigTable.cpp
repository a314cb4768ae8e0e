/*
 * Finds a vendor table by GUID with a linear scan of the system table's configuration entries,
 * clearing the caller's pointer first so that a miss leaves it null.
 */
#include "kit/ConfigTable.h"

#include "kit/Memory.h"
#include "kit/Module.h"

KIT_NAMESPACE_BEGIN

EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table) {
  if (TableGuid == nullptr || Table == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Table = nullptr;
  if (gST == nullptr || gST->ConfigurationTable == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i) {
    if (CompareGuid(&gST->ConfigurationTable[i].VendorGuid, TableGuid)) {
      *Table = gST->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

KIT_NAMESPACE_END

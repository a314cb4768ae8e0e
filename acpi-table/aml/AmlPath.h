// ASL path text to AML NameString, and name resolution inside one AML object through a small
// temporary tree of the names that object declares.
#pragma once
#include "acpi-table/AcpiTable.h"

namespace AcpiTableDxe {

struct AML_SCOPE_NODE {
  UINT32 Signature;
  UINT8 SegName[AML_NAME_SEG_SIZE];
  UINT8 *Object;
  UINTN ObjectSize;
  LIST_ENTRY Link;
  LIST_ENTRY Children;
  AML_SCOPE_NODE *Parent;
  const AML_OPCODE_INFO *OpcodeInfo;
};

// Length 1 to 4 of the segment at Text, or 0 when it is no valid segment.
UINTN MeasureAslNameSeg(const CHAR8 *Text);

// A new pool buffer with the AML path and its terminating 0, or NULL. When Status is given it
// tells why: EFI_INVALID_PARAMETER for bad text, EFI_OUT_OF_RESOURCES for no memory.
UINT8 *AslPathToAmlPath(const CHAR8 *AslPath, EFI_STATUS *Status = nullptr);

AML_SCOPE_NODE *CreateScopeNode(const UINT8 *SegName, AML_SCOPE_NODE *Parent, const AML_OPCODE_INFO *OpcodeInfo);
// The node AmlPath leads to from Current (or Root for an absolute path). With Create, missing
// nodes are made; NULL then means no memory.
AML_SCOPE_NODE *FindScopeNode(const UINT8 *AmlPath, AML_SCOPE_NODE *Root, AML_SCOPE_NODE *Current, BOOLEAN Create);
// Parent NULL: the object's term list has no scope and is not entered.
EFI_STATUS AddObjectToTree(AML_ACCESS_HANDLE *Handle, AML_SCOPE_NODE *Root, AML_SCOPE_NODE *Parent);
EFI_STATUS AddTermListToTree(AML_ACCESS_HANDLE *Handle, AML_SCOPE_NODE *Root, AML_SCOPE_NODE *Parent);
VOID FreeScopeTree(AML_SCOPE_NODE *Node);
EFI_STATUS ResolveAmlPath(AML_ACCESS_HANDLE *Handle, const UINT8 *AmlPath, BOOLEAN FromRoot, UINT8 **Buffer);

}  // namespace AcpiTableDxe

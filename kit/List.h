// Intrusive doubly linked lists (LIST_ENTRY with a head node).
#pragma once
#include "Uefi/BaseTypes.h"
#include "kit/KitNamespace.h"

KIT_NAMESPACE_BEGIN

#define BASE_CR(Record, TYPE, Field) \
  reinterpret_cast<TYPE *>(reinterpret_cast<UINT8 *>(Record) - __builtin_offsetof(TYPE, Field))

VOID InitializeListHead(LIST_ENTRY *Head);
VOID InsertHeadList(LIST_ENTRY *Head, LIST_ENTRY *Entry);
VOID InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry);
// Unlinks Entry and returns the entry that followed it.
LIST_ENTRY *RemoveEntryList(LIST_ENTRY *Entry);
BOOLEAN IsListEmpty(const LIST_ENTRY *Head);
LIST_ENTRY *GetFirstNode(const LIST_ENTRY *Head);
LIST_ENTRY *GetNextNode(const LIST_ENTRY *Head, const LIST_ENTRY *Node);
// TRUE when Node is the head itself, i.e. the walk has come round.
BOOLEAN IsNull(const LIST_ENTRY *Head, const LIST_ENTRY *Node);
UINTN ListLength(const LIST_ENTRY *Head);

KIT_NAMESPACE_END

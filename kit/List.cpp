/*
 * Links and unlinks the nodes of circular lists in which the head is a node too, so no operation
 * needs a NULL case. InitializeListHead must come first, because an empty list is a head that
 * points at itself. Nothing is allocated or freed here.
 */
#include "kit/List.h"

KIT_NAMESPACE_BEGIN

VOID InitializeListHead(LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

VOID InsertHeadList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head->ForwardLink;
  Entry->BackLink = Head;
  // The old first node is reached through Head->ForwardLink, so it is updated before that link
  // changes; in an empty list it is the head itself.
  Head->ForwardLink->BackLink = Entry;
  Head->ForwardLink = Entry;
}

VOID InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
}

LIST_ENTRY *RemoveEntryList(LIST_ENTRY *Entry) {
  // Saved before Entry's links are overwritten; for the last entry this is the head.
  LIST_ENTRY *Next = Entry->ForwardLink;
  Next->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  // A removed entry points at itself, so a second removal or an emptiness test on it is harmless.
  Entry->ForwardLink = Entry;
  Entry->BackLink = Entry;
  return Next;
}

BOOLEAN IsListEmpty(const LIST_ENTRY *Head) { return Head->ForwardLink == Head ? TRUE : FALSE; }

LIST_ENTRY *GetFirstNode(const LIST_ENTRY *Head) { return Head->ForwardLink; }

LIST_ENTRY *GetNextNode(const LIST_ENTRY *, const LIST_ENTRY *Node) { return Node->ForwardLink; }

BOOLEAN IsNull(const LIST_ENTRY *Head, const LIST_ENTRY *Node) { return Node == Head ? TRUE : FALSE; }

UINTN ListLength(const LIST_ENTRY *Head) {
  UINTN Count = 0;
  for (const LIST_ENTRY *Node = Head->ForwardLink; Node != Head; Node = Node->ForwardLink) {
    ++Count;
  }
  return Count;
}

KIT_NAMESPACE_END

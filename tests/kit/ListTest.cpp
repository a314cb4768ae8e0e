/*
 * Exercises the kit's intrusive doubly linked list by adding records at both ends and removing
 * them from the middle, the tail and the front, checking order, length and the raw links.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kit/List.h"

namespace {

struct Record {
  int value;
  LIST_ENTRY link;
};

std::vector<int> Values(const LIST_ENTRY &Head) {
  std::vector<int> out;
  for (LIST_ENTRY *node = GetFirstNode(&Head); !IsNull(&Head, node); node = GetNextNode(&Head, node)) {
    // BASE_CR subtracts the offset of link to get back to its record; link is not the first
    // member, so a plain cast would be wrong.
    out.push_back(BASE_CR(node, Record, link)->value);
  }
  return out;
}

TEST(ListTest, InsertsAtBothEndsAndRemoves) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  EXPECT_TRUE(IsListEmpty(&head));
  EXPECT_EQ(ListLength(&head), 0u);

  Record r[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
  InsertTailList(&head, &r[1].link);
  InsertTailList(&head, &r[2].link);
  InsertHeadList(&head, &r[0].link);
  InsertTailList(&head, &r[3].link);
  EXPECT_EQ(Values(head), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ListLength(&head), 4u);
  EXPECT_EQ(head.BackLink, &r[3].link);

  // Removal hands back the entry that followed, so a walk can remove as it goes.
  EXPECT_EQ(RemoveEntryList(&r[1].link), &r[2].link);
  // The tail's successor is the head, which is where a removing walk stops.
  EXPECT_EQ(RemoveEntryList(&r[3].link), &head);
  EXPECT_EQ(Values(head), (std::vector<int>{1, 3}));
  EXPECT_EQ(r[2].link.BackLink, &r[0].link);

  RemoveEntryList(&r[0].link);
  RemoveEntryList(&r[2].link);
  EXPECT_TRUE(IsListEmpty(&head));
  EXPECT_EQ(head.ForwardLink, &head);
  EXPECT_EQ(head.BackLink, &head);
}

}  // namespace

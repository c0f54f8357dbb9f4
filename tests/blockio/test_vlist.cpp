// SPDX-License-Identifier: MIT
// Validity lists over records whose first field is their link.
#include <gtest/gtest.h>

#include <vector>

#include "blockio/vlist.h"

namespace {

struct Obj {
  Obj *next = nullptr;
  int payload = 0;
};

std::vector<Obj *> members(Obj *head) {
  std::vector<Obj *> v;
  for (Obj *o = head; o != nullptr; o = o->next) v.push_back(o);
  return v;
}

TEST(ValidityList, MembersStandNewestFirstAndDeletionUnlinksFromAnyPlace) {
  Obj a, b, c;
  Obj *head = nullptr;
  EXPECT_EQ(is_member(&head, &a), 0);
  EXPECT_EQ(add_member(&head, &a), nullptr);
  EXPECT_EQ(add_member(&head, &b), &a);
  add_member(&head, &c);
  EXPECT_EQ(members(head), (std::vector<Obj *>{&c, &b, &a}));
  for (Obj *o : {&a, &b, &c}) EXPECT_EQ(is_member(&head, o), 1);

  EXPECT_EQ(del_member(&head, &b), 1);  // from the middle
  EXPECT_EQ(b.next, nullptr);
  EXPECT_EQ(is_member(&head, &b), 0);
  EXPECT_EQ(members(head), (std::vector<Obj *>{&c, &a}));
  EXPECT_EQ(del_member(&head, &c), 1);  // the first member
  EXPECT_EQ(members(head), (std::vector<Obj *>{&a}));
  EXPECT_EQ(del_member(&head, &a), 1);  // the last one left
  EXPECT_EQ(head, nullptr);
}

TEST(ValidityList, NullAndNonMembersAreRefusedWithoutChange) {
  Obj a, stranger;
  stranger.next = &stranger;  // a link that must not be followed or changed
  Obj *head = nullptr;
  add_member(&head, &a);
  EXPECT_EQ(is_member(&head, nullptr), 0);
  EXPECT_EQ(del_member(&head, nullptr), 0);
  EXPECT_EQ(is_member(&head, &stranger), 0);
  EXPECT_EQ(del_member(&head, &stranger), 0);
  EXPECT_EQ(stranger.next, &stranger);
  EXPECT_EQ(members(head), (std::vector<Obj *>{&a}));
  EXPECT_EQ(a.payload, 0);  // nothing but the link is touched
}

}  // namespace

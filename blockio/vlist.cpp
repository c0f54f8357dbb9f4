// SPDX-License-Identifier: MIT
// Validity lists. A member's first field is its link to the next member; these functions read
// and write only that field (through memcpy, since members are of many record types) and the
// head variable. Members stand newest first; an object is in a list at most once.
#include "blockio/vlist.h"

#include <cstring>

namespace {

void *link_of(const void *obj) {
  void *next;
  std::memcpy(&next, obj, sizeof next);
  return next;
}

void set_link(void *obj, void *next) {
  std::memcpy(obj, &next, sizeof next);
}

}  // namespace

extern "C" {

void *add_member(void *head, void *obj) {
  void *first = link_of(head);
  set_link(obj, first);
  set_link(head, obj);
  return first;
}

int is_member(void *head, const void *obj) {
  if (obj == nullptr) return 0;
  for (void *m = link_of(head); m != nullptr; m = link_of(m)) {
    if (m == obj) return 1;
  }
  return 0;
}

int del_member(void *head, void *obj) {
  if (obj == nullptr) return 0;
  // `prev` is the variable that holds the link to the member under inspection: the head at first.
  for (void *prev = head, *m = link_of(head); m != nullptr; prev = m, m = link_of(m)) {
    if (m == obj) {
      set_link(prev, link_of(obj));
      set_link(obj, nullptr);
      return 1;
    }
  }
  return 0;
}

}  // extern "C"

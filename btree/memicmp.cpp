// SPDX-License-Identifier: MIT
// memicmp, the public case-insensitive byte compare, alone in its object: nothing else in the
// library refers to it, so a program that defines its own memicmp links against the static
// library without a clash.
#include "btree/casefold.h"
#include "btree/cbtree.h"

extern "C" int memicmp(const char *p1, const char *p2, int n) {
  return B_memicmp(p1, p2, n);
}

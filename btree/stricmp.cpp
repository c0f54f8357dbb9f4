// SPDX-License-Identifier: MIT
// stricmp, the public case-insensitive string compare, alone in its object: nothing else in the
// library refers to it, so a program that defines its own stricmp links against the static
// library without a clash.
#include "btree/casefold.h"
#include "btree/cbtree.h"

// A string that ends first compares below the other by the other's next byte, unfolded.
extern "C" int stricmp(const char *s1, const char *s2) {
  for (;; ++s1, ++s2) {
    unsigned char a = static_cast<unsigned char>(*s1);
    unsigned char b = static_cast<unsigned char>(*s2);
    if (a == 0) return -static_cast<int>(b);
    if (b == 0) return a;
    if (a == b) continue;
    int d = B_fold(a) - B_fold(b);
    if (d != 0) return d;
  }
}

// SPDX-License-Identifier: MIT
// Case folding of the default key order: only a-z fold (to A-Z), as in the C locale, whatever
// the process's locale. Inline, so that cbkeycmp never calls the public memicmp or stricmp: a
// program may define functions of those names itself, and the key order must not follow them.
#ifndef BTREE_CASEFOLD_H
#define BTREE_CASEFOLD_H

inline int B_fold(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

// The difference of the first pair of the n bytes that differs once folded, or 0.
inline int B_memicmp(const char *p1, const char *p2, int n) {
  for (int i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(p1[i]);
    unsigned char b = static_cast<unsigned char>(p2[i]);
    if (a == b) continue;
    int d = B_fold(a) - B_fold(b);
    if (d != 0) return d;
  }
  return 0;
}

#endif

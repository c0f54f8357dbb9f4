// SPDX-License-Identifier: MIT
// The default key order: bytes compared case-insensitively (only a-z fold, as in the C locale),
// a shorter key before a longer one that it prefixes, and the empty key before every other.
#include "btree/btree_int.h"
#include "btree/casefold.h"

extern "C" int cbkeycmp(const char *key1, int len1, const char *key2, int len2) {
  if (len1 <= 0) return len2 <= 0 ? 0 : -1;
  if (len2 <= 0) return 1;
  int d = B_memicmp(key1, key2, len1 < len2 ? len1 : len2);
  if (d != 0) return d < 0 ? -1 : 1;
  if (len1 == len2) return 0;
  return len1 > len2 ? 1 : -1;
}

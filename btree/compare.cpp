// The default key order: bytes compared case-insensitively (only a-z fold, as in the C locale),
// a shorter key before a longer one that it prefixes, and the empty key before every other.
#include "btree/btree_int.h"

namespace {

int fold(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

}  // namespace

extern "C" int memicmp(const char *p1, const char *p2, int n) {
  for (int i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(p1[i]);
    unsigned char b = static_cast<unsigned char>(p2[i]);
    if (a == b) continue;
    int d = fold(a) - fold(b);
    if (d != 0) return d;
  }
  return 0;
}

extern "C" int stricmp(const char *s1, const char *s2) {
  for (;; ++s1, ++s2) {
    unsigned char a = static_cast<unsigned char>(*s1);
    unsigned char b = static_cast<unsigned char>(*s2);
    if (a == 0) return -static_cast<int>(b);
    if (b == 0) return a;
    if (a == b) continue;
    int d = fold(a) - fold(b);
    if (d != 0) return d;
  }
}

extern "C" int cbkeycmp(const char *key1, int len1, const char *key2, int len2) {
  if (len1 <= 0) return len2 <= 0 ? 0 : -1;
  if (len2 <= 0) return 1;
  int d = memicmp(key1, key2, len1 < len2 ? len1 : len2);
  if (d != 0) return d < 0 ? -1 : 1;
  if (len1 == len2) return 0;
  return len1 > len2 ? 1 : -1;
}

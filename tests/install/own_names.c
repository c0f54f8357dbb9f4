/* SPDX-License-Identifier: MIT */
/* A program that defines a function of the same name as one of libbbsmatch's public helpers
 * (OWN_STRICMP: stricmp; OWN_MEMICMP: memicmp), as older BBS programs do, and still links,
 * statically as well as shared. Its own function is the one it calls, the library's other helper
 * still works, and the B-tree's default key order is the library's, not the program's. */
#include <stdio.h>

#include <bbsmatch/btree/cbtree.h>

static int own_calls = 0;

/* Deliberately not case-insensitive, so that a B-tree that used it would order keys otherwise. */
#if defined(OWN_STRICMP)
int stricmp(const char *s1, const char *s2) {
  ++own_calls;
  while (*s1 && *s1 == *s2) ++s1, ++s2;
  return (unsigned char)*s1 - (unsigned char)*s2;
}
#elif defined(OWN_MEMICMP)
int memicmp(const char *p1, const char *p2, int n) {
  int i;
  ++own_calls;
  for (i = 0; i < n; ++i)
    if (p1[i] != p2[i]) return (unsigned char)p1[i] - (unsigned char)p2[i];
  return 0;
}
#else
#error "define OWN_STRICMP or OWN_MEMICMP"
#endif

int main(void) {
#if defined(OWN_STRICMP)
  int own = stricmp("abc", "ABC") != 0;
  int library = memicmp("abc", "ABC", 3) == 0;
#else
  int own = memicmp("abc", "ABC", 3) != 0;
  int library = stricmp("abc", "ABC") == 0;
#endif
  int order = cbkeycmp("abc", 3, "ABD", 3) < 0 && cbkeycmp("b", 1, "A", 1) > 0;

  if (!own || own_calls != 1 || !library || !order) {
    fprintf(stderr, "own %d (calls %d), library helper %d, key order %d\n", own, own_calls, library,
            order);
    return 1;
  }
  puts("own helper, library helper and key order as expected");
  return 0;
}

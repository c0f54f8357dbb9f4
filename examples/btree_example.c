/* SPDX-License-Identifier: MIT */
/* btree_example DIR: a B-tree file of words in DIR (default: the working directory), and its
 * cursor.
 *
 * Creates words.cbt, inserts (key, item) pairs (one key twice, with duplicates allowed), finds
 * keys exactly and by prefix, walks forwards and backwards, reads keys through cbkey, deletes
 * the pair under the cursor and closes. The default order compares a to z ignoring case.
 *
 * Build: cc -o btree_example btree_example.c $(pkg-config --cflags --libs bbsmatch) */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <bbsmatch/btree/cbtree.h>

static int fail(const char *what) {
  fprintf(stderr, "btree_example: %s: %s\n", what, cbstrerror(cberrcode));
  return 1;
}

/* Prints the pair under the cursor. cbkey copies at most the buffer's length and adds no NUL,
 * so the length comes from cbkeylen and the text is ended here. */
static int print_current(cbtree *t) {
  char key[64];
  int32_t len = 0, item = 0;
  if (cbkeylen(t, &len) != 1 || cbcurr(t, &item) != 1) return fail("cbkeylen/cbcurr");
  if (len >= (int32_t)sizeof key) len = sizeof key - 1; /* keep the first bytes only */
  if (cbkey(t, key, (int)len) != 1) return fail("cbkey");
  key[len] = '\0';
  printf("  %-8s %d\n", key, (int)item);
  return 0;
}

static int insert(cbtree *t, const char *word, int32_t item, int dups_ok) {
  return cbinsert(t, word, (int)strlen(word), item, dups_ok);
}

int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : ".";
  char name[1024];
  cbtree *t;
  int32_t item = 0;
  int r;

  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    fprintf(stderr, "usage: btree_example [DIR]\n");
    return 2;
  }
  snprintf(name, sizeof name, "%s/words.cbt", dir);

  /* 8 buffers of 1024 bytes; then a file of 1024-byte blocks in the default order. */
  if (cbinit(8, 1024) != 1) return fail("cbinit");
  t = cbcreate(name, NULL, 1024);
  if (t == NULL) return fail(name);

  if (insert(t, "cherry", 30, 0) != 1 || insert(t, "apple", 10, 0) != 1 ||
      insert(t, "banana", 20, 0) != 1 || insert(t, "date", 40, 0) != 1)
    return fail("cbinsert");
  /* "Apple" equals "apple" in the default order: refused without duplicates (22), stored
   * beside it with them; equal keys are ordered by their items. */
  if (insert(t, "Apple", 11, 0) != -1 || cberrcode != CBE_DUP_KEY) {
    fprintf(stderr, "btree_example: a duplicate key was not refused\n");
    return 1;
  }
  printf("Apple without duplicates: %s\n", cbstrerror(cberrcode));
  if (insert(t, "Apple", 11, 1) != 1) return fail("cbinsert Apple");

  /* An exact find lands on the first pair of the key: 2, with its item. */
  r = cbfind(t, "APPLE", 5, &item);
  printf("find APPLE: %d, item %d\n", r, (int)item);
  if (r != 2) return fail("cbfind APPLE");
  /* The next pair is ("Apple", 11). Equal keys side by side share one stored copy, so its key
   * reads back as the bytes of the first: "apple". */
  if (cbnext(t, &item) != 1) return fail("cbnext");
  printf("the next pair:\n");
  if (print_current(t) != 0) return 1;

  /* No such key: 3, the cursor on the next greater key; past every key: -3. */
  r = cbfind(t, "b", 1, &item);
  printf("find b: %d, on\n", r);
  if (r != 3 || print_current(t) != 0) return 1;
  r = cbfind(t, "zebra", 5, &item);
  printf("find zebra: %d\n", r);
  if (r != -3) return 1;

  printf("forwards:\n");
  cbfind(t, "", 0, &item); /* the empty key sorts first: the cursor on the first pair */
  do {
    if (print_current(t) != 0) return 1;
  } while ((r = cbnext(t, &item)) == 1);
  if (r != -3) return fail("cbnext");

  printf("backwards:\n");
  for (r = cbtail(t, &item); r == 1; r = cbprev(t, &item))
    if (print_current(t) != 0) return 1;
  if (r != -2) return fail("cbprev");

  /* Deleting the pair under the cursor moves the cursor on to the pair that followed. */
  if (cbfind(t, "banana", 6, &item) != 2) return fail("cbfind banana");
  if (cbdelete(t, "banana", 6, item) != 1) return fail("cbdelete");
  printf("after deleting banana the cursor is on:\n");
  if (print_current(t) != 0) return 1;

  if (cbclose(t) != 1) return fail("cbclose");
  if (cbexit() != 1) return fail("cbexit");
  return 0;
}

/* SPDX-License-Identifier: MIT */
/* A C program that uses libbbsmatch the way a BBS program outside the tree does: every public
 * header in the one include form <bbsmatch/LAYER/HEADER.h>, a B-tree file through the B-tree
 * interface and a matchmaker database through the ISAM layer, its files in a new temporary
 * directory that it removes again. Prints one line and exits 0 when every check holds, else
 * names the failed check and exits 1. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <bbsmatch/blockio/fileio.h>
#include <bbsmatch/btree/cbtree.h>
#include <bbsmatch/cleanup/matchdb.h>
#include <bbsmatch/isam/isam.h>
#include <bbsmatch/isam/isamutil.h>
#include <bbsmatch/version.h>

#include "temp_dir.h"

/* The temporary directory's name, and room for it and a file name in it. */
enum { DIR_SIZE = 256, PATH_SIZE = DIR_SIZE + 32 };

#define CHECK(cond)                                 \
  do {                                              \
    if (!(cond)) {                                  \
      fprintf(stderr, "check failed: %s\n", #cond); \
      return 1;                                     \
    }                                               \
  } while (0)

/* Keys in the default order (case-insensitive): "alice" is found as "ALICE". */
static int use_btree(const char *dir) {
  char name[PATH_SIZE];
  int32_t item = 0;
  cbtree *tree;

  snprintf(name, sizeof name, "%s/names.cbt", dir);
  CHECK(cbinit(8, 1024) == 1);
  CHECK((tree = cbcreate(name, NULL, 1024)) != NULL);
  CHECK(cbinsert(tree, "Bob", 3, 2, 0) == 1);
  CHECK(cbinsert(tree, "alice", 5, 1, 0) == 1);
  CHECK(cbfind(tree, "ALICE", 5, &item) == 2 && item == 1);
  CHECK(cbnext(tree, &item) == 1 && item == 2);
  CHECK(cbclose(tree) == 1);
  CHECK(cbexit() == 1);
  return 0;
}

static int use_matchdb(const char *dir) {
  char name[PATH_SIZE];
  static char body[MATCH_BODY_SIZE], entry[MATCH_RECORD_SIZE];

  snprintf(name, sizeof name, "%s/matchmkr.dat", dir);
  CHECK(isaminit(0, 4096) == 1);
  CHECK(create_match_db(name) == 1);
  strcpy(body, "Zed");
  CHECK(insert_match_db(body) == 1);
  strcpy(body, "Ace");
  CHECK(insert_match_db(body) == 1);
  close_match_db();
  CHECK(open_match_db(name) == 1);
  CHECK(getlow_match_db(entry) == 1 && strcmp(entry, "Ace") == 0);
  CHECK(getnext_match_db(entry) == 1 && strcmp(entry, "Zed") == 0);
  close_match_db();
  return 0;
}

static void remove_files(const char *dir) {
  static const char *const files[] = {"names.cbt", "matchmkr.db", "matchmkr.idx"};
  char name[PATH_SIZE];
  size_t i;
  for (i = 0; i < sizeof files / sizeof files[0]; ++i) {
    snprintf(name, sizeof name, "%s/%s", dir, files[i]);
    unlink(name);
  }
  rmdir(dir);
}

int main(void) {
  char dir[DIR_SIZE];
  int failed;

  if (make_temp_dir(dir, sizeof dir, "use_library") != 0) return 1;
  failed = use_btree(dir) != 0 || use_matchdb(dir) != 0;
  remove_files(dir);
  if (failed) return 1;
  printf("bbsmatch %s: B-tree and matchmaker database work\n", BBSMATCH_VERSION);
  return 0;
}

/* SPDX-License-Identifier: MIT */
/* A program that defines functions named like the library's former exports (own_internal_names.c)
 * and uses the library: a matchmaker database made, filled, walked, searched, thinned and checked.
 * Its own functions answer its own calls, and the library never calls one of them. Prints one line
 * and exits 0 when all holds, else names the failed check and exits 1. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <bbsmatch/cleanup/matchdb.h>
#include <bbsmatch/isam/isamutil.h>

#include "temp_dir.h"

extern int own_name_calls;
int own_names_call_all(void);

enum { DIR_SIZE = 256, PATH_SIZE = DIR_SIZE + 32, ENTRIES = 300 };

#define CHECK(cond)                                                                \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      fprintf(stderr, "check failed: %s (own functions called %d times)\n", #cond, \
              own_name_calls);                                                     \
      return 1;                                                                    \
    }                                                                              \
  } while (0)

/* Enough entries for several index blocks, so that the pool evicts, splits and joins. */
static int use_matchdb(const char *name) {
  static char body[MATCH_BODY_SIZE], entry[MATCH_RECORD_SIZE];
  db_obj *db;
  int i, n;

  CHECK(isaminit(0, 4096) == 1);
  CHECK(create_match_db(name) == 1);
  for (i = 0; i < ENTRIES; ++i) {
    snprintf(body, sizeof body, "user%04d", (i * 7) % ENTRIES);
    CHECK(insert_match_db(body) == 1);
  }
  close_match_db();
  CHECK(open_match_db(name) == 1);
  CHECK(getlow_match_db(entry) == 1 && strcmp(entry, "user0000") == 0);
  for (n = 1; getnext_match_db(entry) == 1; ++n) {
  }
  CHECK(n == ENTRIES);
  CHECK(find_match_db(entry, "USER0123") == 1 && strcmp(entry, "user0123") == 0);
  for (i = 0; i < ENTRIES; i += 2) {
    snprintf(body, sizeof body, "user%04d", i);
    CHECK(delete_match_db(entry, body) == 1);
  }
  CHECK(find_match_db(entry, "user0122") != 1);
  close_match_db();

  CHECK((db = iopen_db_shared(name, 1, 1)) != NULL);
  CHECK(icheck_db(db, NULL) == 0);
  CHECK(iclose_db(db) == 1);
  return 0;
}

int main(void) {
  char dir[DIR_SIZE], name[PATH_SIZE];
  int own, failed;

  own = own_names_call_all();
  if (own <= 0 || own_name_calls != own) {
    fprintf(stderr, "the program's own functions did not answer its calls (%d, %d)\n", own,
            own_name_calls);
    return 1;
  }
  if (make_temp_dir(dir, sizeof dir, "use_own_names") != 0) return 1;
  snprintf(name, sizeof name, "%s/matchmkr.dat", dir);
  failed = use_matchdb(name);
  snprintf(name, sizeof name, "%s/matchmkr.db", dir);
  unlink(name);
  snprintf(name, sizeof name, "%s/matchmkr.idx", dir);
  unlink(name);
  rmdir(dir);
  if (failed) return 1;
  if (own_name_calls != own) {
    fprintf(stderr, "the library called %d of the program's own functions\n", own_name_calls - own);
    return 1;
  }
  printf("%d names of the program's own beside the library's\n", own);
  return 0;
}

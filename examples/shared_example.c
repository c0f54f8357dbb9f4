/* SPDX-License-Identifier: MIT */
/* shared_example DIR: two processes sharing one ISAM database in DIR (default: the working
 * directory).
 *
 * The parent creates the database (notes.dat) with a unique index, then forks. The child opens
 * it shared and adds entries one by one, each add one locked step of its own. Meanwhile the
 * parent, with the same database open shared, counts the entries again and again, each count
 * a walk under the whole-database read lock, so that it sees the database as one consistent
 * state: every entry whole, in key order, none added or lost half-way. After the child has
 * finished, the parent finds every entry.
 *
 * Build: cc -o shared_example shared_example.c $(pkg-config --cflags --libs bbsmatch) */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bbsmatch/btree/cbtree.h>
#include <bbsmatch/isam/isam.h>
#include <bbsmatch/isam/isamutil.h>

enum { ENTRIES = 200 };

static const char *const fields[] = {"key,C", "n,L", NULL};
static const char *const key_spec[] = {"key,C", NULL};
static const char index_name[] = "key_index,U";

static int fail(const char *who, const char *what) {
  fprintf(stderr, "shared_example (%s): %s: %s\n", who, what, istrerror(isam_errno));
  return 1;
}

/* The child: adds ENTRIES entries "k000" .. "k199" with their numbers. */
static int writer(const char *name) {
  int32_t n;
  db_obj *db;
  if (isaminit(0, 4096) != 1) return fail("writer", "isaminit");
  db = iopen_db_shared(name, 1, 0);
  if (db == NULL) return fail("writer", name);
  for (n = 0; n < ENTRIES; ++n) {
    char key[16];
    const void *values[] = {key, &n};
    snprintf(key, sizeof key, "k%03d", (int)n);
    /* Each add takes the index file's write lock for its own duration only. */
    if (iaddrec(db, NULL, values) != 1) return fail("writer", "iaddrec");
    itime_delay(1); /* a pause, so that the reader's counts fall between the adds */
  }
  if (iclose_db(db) != 1) return fail("writer", "iclose_db");
  return 0;
}

/* One consistent count: under the read lock no other process changes the database, so the
 * walk sees every entry once, in order, with the number its key gives. -1 on failure. */
static int count(db_obj *db, index_obj *ix) {
  int found = 0, r;
  if (ilock_all(db, 1) != 1) return -1;
  for (r = ifindhead(db, ix); r == 1; r = ifindnext(db, ix)) {
    char rec[64], *f[3], want[16];
    int32_t n;
    if (igetrec(db, ix, f, rec, sizeof rec) != 1) break;
    memcpy(&n, f[1], sizeof n);
    snprintf(want, sizeof want, "k%03d", found);
    if (n != found || strcmp(f[0], want) != 0) {
      fprintf(stderr, "shared_example (reader): entry %d is %s/%d\n", found, f[0], (int)n);
      r = -1;
      break;
    }
    ++found;
  }
  /* Short stretches: a writer waits for the lock only as long as its retry settings allow. */
  if (iunlock_all(db, 1) != 1 || r != I_AFTER) return -1;
  return found;
}

int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : ".";
  char name[1024];
  db_obj *db;
  index_obj *ix;
  pid_t child, done;
  int status = 0, seen = 0, counts = 0;

  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    fprintf(stderr, "usage: shared_example [DIR]\n");
    return 2;
  }
  snprintf(name, sizeof name, "%s/notes.dat", dir);

  /* Indexes are made while the database is open unshared; then it is closed. */
  if (isaminit(0, 4096) != 1) return fail("parent", "isaminit");
  db = icreate_db(name, 1024, fields);
  if (db == NULL) return fail("parent", name);
  if (imkindex(db, index_name, key_spec) != 1) return fail("parent", "imkindex");
  if (iclose_db(db) != 1) return fail("parent", "iclose_db");
  /* Nothing is open now, so the child inherits no database; it starts the layer itself. */
  if (isamexit() != 1) return fail("parent", "isamexit");

  fflush(NULL);
  child = fork();
  if (child < 0) {
    perror("shared_example: fork");
    return 1;
  }
  if (child == 0) _exit(writer(name));

  if (isaminit(0, 4096) != 1) return fail("reader", "isaminit");
  db = iopen_db_shared(name, 1, 0);
  if (db == NULL) return fail("reader", name);
  ix = ihandle(db, index_name);
  if (ix == NULL) return fail("reader", "ihandle");
  /* Count while the child adds: the counts never go back. */
  while ((done = waitpid(child, &status, WNOHANG)) == 0) {
    int n = count(db, ix);
    if (n < 0) return fail("reader", "count");
    if (n < seen) {
      fprintf(stderr, "shared_example (reader): %d entries after %d\n", n, seen);
      return 1;
    }
    seen = n;
    ++counts;
    itime_delay(1);
  }
  if (done != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "shared_example: the writer failed\n");
    return 1;
  }
  seen = count(db, ix);
  printf("the reader counted %d times while the writer added; at the end it found %d entries\n",
         counts, seen);
  if (seen != ENTRIES) return 1;
  if (iclose_db(db) != 1) return fail("reader", "iclose_db");
  return isamexit() == 1 ? 0 : fail("reader", "isamexit");
}

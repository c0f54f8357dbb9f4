/* SPDX-License-Identifier: MIT */
/* The public headers used from C: the file-access table, the validity lists, the buffer pool, the
 * B-tree interface and the ISAM interface. Exits 0 when every check holds, else the number of the
 * failed check. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "blockio/bufpool.h"
#include "blockio/fileio.h"
#include "blockio/vlist.h"
#include "btree/cbtree.h"
#include "isam/isam.h"

/* The link lives inside the node, so nodes can sit on the stack of run and need no allocation. */
struct member {
  struct member *next;
  int value;
};

/* A stored double field holds the value given (compared as a value: its bytes are not unique). */
static int same_double(const void *field, double want) {
  double got;
  /* Copying the bytes out avoids reading a double through a pointer that may not be aligned for
     one. */
  memcpy(&got, field, sizeof got);
  return got == want;
}

static int prints_seen = 0;
/* Stands in for the print function in check 5. The 1 it returns is what that check expects back
   from _cb_prints. */
static int count_prints(const char *text) {
  (void)text;
  ++prints_seen;
  return 1;
}

/* Returns n from the calling function, and main passes it on as the exit status, so numbers must
   be nonzero and differ between run and run_isam. A failure leaves at once, with handles still
   open. */
#define CHECK(n, cond)                                    \
  do {                                                    \
    if (!(cond)) {                                        \
      fprintf(stderr, "check %d failed: %s\n", n, #cond); \
      return n;                                           \
    }                                                     \
  } while (0)

static int run(const char *dir) {
  char name[4096];
  struct member a = {NULL, 1}, b = {NULL, 2};
  struct member *head = NULL;
  cbtree *tree, *again;
  cb_prints_fn old;

  /* New members go in at the head: after a and then b, head is b and b.next is a. */
  add_member(&head, &a);
  add_member(&head, &b);
  CHECK(1, head == &b && b.next == &a && is_member(&head, &a));
  CHECK(2, del_member(&head, &a) == 1 && !is_member(&head, &a) && head == &b);

  CHECK(3, cbbufsize() == 0);
  CHECK(4, cbinit(8, 1024) == 1 && cbbufsize() == 1024 && cbbufcnt() == 8);
  /* cbset_print hands back the function it replaces. Check 5 relies on this twice: to put old
     back, and to see that count_prints was the one installed. */
  old = cbset_print(count_prints);
  CHECK(5, _cb_prints("x") == 1 && prints_seen == 1 && cbset_print(old) == count_prints);

  snprintf(name, sizeof name, "%s/c.cbt", dir);
  tree = cbcreate(name, NULL, 0);
  CHECK(6, tree != NULL && cbget_fcncode() == 4);
  CHECK(7, cbclose(tree) == 1);
  /* Two handles on the same file are open at once, and each needs its own cbclose in check 10. */
  tree = cbopen_shared(name, NULL, 1, 0);
  again = cbopen_shared(name, NULL, 1, 1);
  CHECK(8, tree != NULL && again != NULL);
  CHECK(9, cblock(tree, 2) == 1 && cbunlock(tree, 2) == 1 && cblock(tree, 3) == -1);
  CHECK(10, cbflush(again) == 1 && cbclose(again) == 1 && cbclose(tree) == 1);
  CHECK(11, cbclose(tree) == -1 && cbget_errcode() == CBE_BAD_TREE);
  cbclear_error();
  CHECK(12, cberrcode == 0 && cbfcncode == 0 && cbconcode == 0);
  /* 8 buffers plus 2 make 10. The request to remove 100 takes away only 4, which leaves 6. */
  CHECK(13, cbaddbufs(2) == 2 && cbrmbufs(100) == 4 && cbbufcnt() == 6);
  CHECK(14, cbexit() == 1 && cbexit() == -1 && cbget_errcode() == CBE_NOT_INIT);
  /* Runs after cbexit, when no pool or file may still be registered in the lists. */
  CHECK(15, valid_pools == NULL && valid_bfiles == NULL && bufpool_err == BP_OK);
  CHECK(16, _cb_lock_tries == 25 && _cb_lock_delay == 50 && _cb_lock_timeout == 10000);
  CHECK(17, _cb_truncate == cb_truncate);
  return 0;
}

/* A database made, filled, searched and read through the ISAM interface. */
static int run_isam(const char *dir) {
  /* Both lists end with NULL, and values must follow the order of fields. */
  static const char *const fields[] = {"handle,S", "n,L", "d,D", NULL};
  static const char *const specs[] = {"handle,S", NULL};
  char name[4096];
  db_obj *db;
  index_obj *ix;
  int32_t n = 42;
  double d = -0.5;
  const void *values[4];
  const void *key[2];
  char rec[64];
  char *fp[4];
  int16_t len = 0;

  values[0] = "bob";
  values[1] = &n;
  values[2] = &d;
  values[3] = NULL;
  /* The stored handle is "bob", so check 23 finds it only if the index ignores case. */
  key[0] = "BOB";
  key[1] = NULL;
  snprintf(name, sizeof name, "%s/c.dat", dir);
  CHECK(20, isaminit(16, 1024) == 1 && isaminit(16, 1024) == -1 && iget_errno() == IE_STARTED);
  db = icreate_db(name, 1024, fields);
  CHECK(21, db != NULL && imkindex(db, "handle_index,U", specs) == 1);
  CHECK(22, iaddrec(db, NULL, values) == 1);
  ix = ihandle(db, "HANDLE_INDEX,u");
  CHECK(23, ix != NULL && ifindkey(db, ix, key) == I_FOUND);
  /* "bob" with its terminating zero takes 4 bytes, the int32_t 4 and the double 8, 16 in all. */
  CHECK(24, igetreclen(db, ix, &len) == 1 && len == 4 + 4 + 8);
  CHECK(25, igetrec(db, ix, fp, rec, (int)sizeof rec) == 1 && strcmp(fp[0], "bob") == 0);
  CHECK(26, memcmp(fp[1], &n, 4) == 0 && same_double(fp[2], d) && fp[3] == NULL);
  /* With a single record stored, the next step runs past the end. igetrec then reports that
     position, even with a 1-byte buffer. */
  CHECK(27, ifindnext(db, ix) == I_AFTER && igetrec(db, ix, fp, rec, 1) == I_AFTER);
  CHECK(28, idbhandle(name) == db);
  /* Clears the code so that check 29 sees one set by idbhandle itself. */
  iset_errno(IE_NONE);
  CHECK(29, idbhandle(NULL) == NULL && isam_errno == IE_ARGUMENT);
  CHECK(30, strcmp(iindexname(db, ix), "handle_index,U") == 0 && igetdesc_count(db, ix) == 1);
  CHECK(31, iclose_db(db) == 1 && iclose_db(db) == -1 && isam_errno == IE_BAD_DB);
  CHECK(32, isamexit() == 1);
  return 0;
}

int main(void) {
  /* Must be a writable array, because mkdtemp replaces the X characters in place. */
  char dir[] = "/tmp/bbs_c_headers.XXXXXX";
  char file[4096];
  int rc;
  if (mkdtemp(dir) == NULL) return 100;
  rc = run(dir);
  if (rc == 0) rc = run_isam(dir);
  /* Cleanup also runs after a failed check. Results of unlink are ignored since some files may not
     exist, and rmdir comes last because it removes only an empty directory. */
  snprintf(file, sizeof file, "%s/c.cbt", dir);
  unlink(file);
  snprintf(file, sizeof file, "%s/c.db", dir);
  unlink(file);
  snprintf(file, sizeof file, "%s/c.idx", dir);
  unlink(file);
  rmdir(dir);
  return rc;
}

/* SPDX-License-Identifier: MIT */
/* Compiled as C: the maintenance interface (isam/isamutil.h) must be usable from C. */
#include <stdio.h>

#include "isam/isamutil.h"

static void count_problem(const isam_problem *p, void *ctx) {
  (void)p;
  ++*(int *)ctx;
}

/* Checks the database `name` and dumps it to `out`: the problems found (through the callback),
 * or -1 when the check or the dump failed. */
int c_check_and_dump(const char *name, FILE *out) {
  int seen = 0;
  isam_check_hooks hooks = {NULL, count_problem, NULL, &seen};
  db_obj *db = iopen_db_shared(name, 1, 1);
  int n;
  isam_stats st;
  if (db == NULL) return -1;
  n = icheck_db(db, &hooks);
  if (n != seen || istat_db(db, &st) != 1 || idump_db(db, NULL, out, NULL, NULL) != st.records)
    n = -1;
  iclose_db(db);
  return n;
}

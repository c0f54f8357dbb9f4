/* SPDX-License-Identifier: MIT */
/* The clean-up walk of matchclean: every entry of the open matchmaker database examined once,
 * in handle order, against an account index of users.dat, and the entries whose account is gone
 * deleted (or, in a dry run, reported). Prints one line per such entry on standard output, and on
 * standard error one line per entry whose body disagrees with its key (below); the caller prints
 * the outcome from the fields filled in. Usable from C and C++.
 *
 * Entries that look dead are gathered over a bounded stretch of the walk and confirmed against
 * the account file as it is then (one check, and one re-read when the file may have changed),
 * and only then deleted, in handle order. The walk reads entries under the whole-database read
 * lock, held for a few milliseconds at a time and never while it deletes, builds the account
 * index or waits for the account file.
 *
 * The walk's position is always the entry's key (its handle field, as the handle index holds
 * it); the account lookup, the deletion and the discard line use the handle the entry's body
 * begins with. A gone entry whose body handle is not its key under the index's compare (the
 * same text ignoring letter case) cannot be deleted by that handle: the walk stops there
 * (CLEAN_MISMATCH), or, with skip_mismatched, keeps it and goes on. A dry run decides every
 * entry as the real run would, so it reports the same lines, the same stop and the same counts
 * on the same files. */
#ifndef CLEANUP_CLEANWALK_H
#define CLEANUP_CLEANWALK_H

#include "cleanup/matchdb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why the walk ended. */
enum clean_stop {
  CLEAN_END = 0,          /* every entry examined */
  CLEAN_FAILED = 1,       /* a database step failed; its isam_errno is in `error` */
  CLEAN_ACCOUNT_FILE = 2, /* users.dat cannot be read, holds no whole record or a partial one */
  CLEAN_LIMIT = 3,        /* the next deletion would have passed max_delete */
  CLEAN_MISMATCH = 4      /* a gone entry whose body names another handle than its key */
};

struct clean_walk {
  /* Set by the caller. */
  const char *dataname;       /* the open matchmaker database's name, as opened */
  int dry_run;                /* report the entries that would be deleted, delete none */
  long max_delete;            /* the most entries to delete, -1 for no limit */
  long long max_delete_share; /* or at most this share of the entries the database held at the
                                 start, in millionths of a percent (1000000 = 1%), -1 for none;
                                 the lower of the two limits holds */
  int progress;               /* show a progress line on standard error on long runs */
  int skip_mismatched;        /* keep a gone entry whose body names another handle than its
                                 key (one line on standard error) and go on, not stop */
  /* Filled in by the walk. When it stopped at an entry, the counts are those of the walk up to
   * and including that entry. */
  int processed;                        /* entries examined */
  int discarded;                        /* entries deleted (reported, in a dry run) */
  enum clean_stop stop;                 /* why the walk ended */
  int error;                            /* CLEAN_FAILED: isam_errno of the failed step */
  long limit;                           /* the deletion limit in force, -1 for none */
  char limit_handle[MATCH_HANDLE_SIZE]; /* CLEAN_LIMIT: the entry not deleted */
};

/* Buffers of the block pool a walk keeps. Its deletions reach the leaves of the free-space
 * lists (holes by offset and by size) in no order, so with the 16 buffers isaminit gives nearly
 * every deletion reads two or three index blocks again; 1024 buffers of 4096 bytes (4 MB) keep
 * them, and the handle index's path, for the largest data file. Only the process's memory:
 * nothing another process sees changes. */
#define CLEAN_WALK_BUFFERS 1024

/* Grows the process's block pool (after isaminit) to CLEAN_WALK_BUFFERS buffers when it has
 * fewer. A pool that cannot grow is used as it is: fewer buffers only cost speed. */
void clean_walk_pool(void);

/* Walks the database open through the matchdb functions. */
void clean_walk_run(struct clean_walk *walk);

/* Whether a failed step's isam_errno means the database may be damaged (the data file, the index
 * file, a block that fails its checks: 7, 9, 25); then the walk changes nothing more in it. */
int clean_walk_damage(int error);

#ifdef __cplusplus
}
#endif

#endif

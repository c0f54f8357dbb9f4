/* SPDX-License-Identifier: MIT */
/* BBS account lookup: tells whether a text (a matchmaker handle) still names a live account of
 * the BBS account file users.dat, whose directory comes from the BBS configuration record
 * bbscfg.dat. Both files belong to the BBS and are only read here, each lookup under an
 * exclusive whole-file flock so that it serialises with the BBS programs. Usable from C and C++.
 * The utility's own: not in libbbsmatch and not installed (its names, cfg and f_open among them,
 * are too generic to put beside a program's).
 *
 * bbscfg.dat: one record of CFG_RECORD_SIZE bytes; the only field used is data_path, a
 * NUL-terminated text at CFG_DATA_PATH_OFFSET naming the directory of the BBS data files. It is
 * a plain prefix ("users.dat" is appended with no separator), so it ends in "/".
 *
 * users.dat: fixed USER_RECORD_SIZE-byte records, no header; record n (from 0) starts at byte
 * n * USER_RECORD_SIZE, a trailing partial record does not count. Fields used:
 *      0  text, NUL-terminated, at most 23 chars   user_name
 *     56  text, NUL-terminated, at most 31 chars   user_handle
 *    496  int32 little-endian                      user_status (USER_STATUS_REMOVED = gone)
 * Every other byte is opaque. */
#ifndef CLEANUP_ACCOUNT_H
#define CLEANUP_ACCOUNT_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CFG_RECORD_SIZE = 1124,
  CFG_DATA_PATH_OFFSET = 644,
  USER_RECORD_SIZE = 1228,
  USER_NAME_OFFSET = 0,
  USER_NAME_WIDTH = 24,
  USER_HANDLE_OFFSET = 56,
  USER_HANDLE_WIDTH = 32,
  USER_STATUS_OFFSET = 496,
  USER_STATUS_REMOVED = 2,
  /* The account file's path is built in a buffer of this size, so data_path may have at most
   * USER_PATH_SIZE - 10 characters. */
  USER_PATH_SIZE = 100
};

/* Results of find_user_name besides a record number (0 and up). */
enum {
  USER_NOT_FOUND = -1,      /* the account file was read whole and no live account matches */
  USER_FILE_UNREADABLE = -2 /* the account file could not be opened, measured or read */
};

/* The BBS configuration record (CFG_RECORD_SIZE bytes), owned by the caller; the lookup reads
 * data_path from it. Must be set before any lookup. */
extern char *cfg;

/* Retry settings of the account file's lock. The lock call itself waits while another process
 * holds the lock; these bound only a lock call that fails with an error: f_lock_tries attempts,
 * f_lock_delay milliseconds apart (initially 10 and 1000). */
extern int f_lock_tries;
extern int f_lock_delay;

/* The record number (from 0) of the live account that the text names, USER_NOT_FOUND, or
 * USER_FILE_UNREADABLE. A text with a positive leading number names record number - 1 when that
 * record exists and is live; otherwise, and for texts without a positive leading number, the
 * first live record whose user_name or user_handle equals the text ignoring ASCII case. */
int find_user_name(const char *text);

/* Reads record n (from 0) of users.dat into buffer (USER_RECORD_SIZE bytes). 1 when the whole
 * record was read; 0 when the file cannot be opened or locked, or the read is short or fails. */
int load_user_account(char *buffer, int n);

/* Opens path with mode; with lock nonzero takes an exclusive flock on it and stores its
 * descriptor in *fd_out, otherwise stores -1. NULL when the open or the lock fails (then *fd_out
 * is not written). */
FILE *f_open(const char *path, const char *mode, int lock, int *fd_out);

/* Releases the lock when fd is not -1 (a failure prints "\nError: %s (%d)\n"), then closes. */
void f_close(FILE *file, int fd);

/* The file's size in bytes, 0 when its status cannot be obtained. */
unsigned file_size(const char *path);

/* Results of read_bbs_config. */
enum {
  CFG_READ = 1,         /* one whole record read */
  CFG_CANNOT_OPEN = 0,  /* the file cannot be opened */
  CFG_NOT_REGULAR = -1, /* not a regular file (a FIFO, a device): refused before any read */
  CFG_SHORT = -2        /* less than one whole record, or a read error */
};

/* Reads the configuration record at path (bbscfg.dat) into record, CFG_RECORD_SIZE bytes owned
 * by the caller; bytes after the first record are ignored. Never blocks on a FIFO. */
int read_bbs_config(const char *path, char *record);

/* Writes the account file's path (data_path followed by "users.dat") into out. 1, or 0 (out
 * then holds the empty text) when data_path is not terminated within the configuration record
 * or the path does not fit. */
int user_file_path(char *out, size_t size);

/* Account index: the account file read once, whole, under its flock, so that any number of
 * lookups cost no file access. For a program that looks up many texts in a row (the clean-up
 * looks up every matchmaker handle); find_user_name stays the call for a single lookup.
 *
 * account_index_find gives exactly the answer find_user_name would give on the contents the last
 * build read: both rules, removed accounts, the first match in file order, a trailing partial
 * record that does not count. An answer read from the index may be out of date once the BBS
 * changes the file; account_index_current tells, under the flock, whether the file is provably
 * still the one that was read. A caller that acts on "no live account" (by deleting data) must
 * confirm with it first and rebuild when it answers 0:
 *
 *     if (account_index_current(ix) != 1 && account_index_build(ix) != 1) stop;
 *     who = account_index_find(ix, handle);
 *
 * Results are those of find_user_name: a record number, USER_NOT_FOUND, USER_FILE_UNREADABLE.
 * The path comes from cfg at each build and check. A NULL index answers USER_FILE_UNREADABLE (0
 * records), a NULL text USER_NOT_FOUND. Not for use by several threads at once. */
typedef struct account_index account_index;

/* A new, empty index (every lookup gives USER_FILE_UNREADABLE until a build succeeds). NULL when
 * memory runs out. */
account_index *account_index_new(void);
/* Releases the index; NULL is allowed. */
void account_index_free(account_index *ix);

/* Reads users.dat whole under its flock and replaces the index's contents. 1, or
 * USER_FILE_UNREADABLE (the index is then empty) when the file cannot be opened, locked, measured
 * or read, is not a regular file (a FIFO or a device is never opened for reading, so it cannot
 * block the call), changes size while it is read, holds more than 50 million records, or memory
 * runs out. */
int account_index_build(account_index *ix);

/* The answer find_user_name would give for text on the contents of the last build. */
int account_index_find(const account_index *ix, const char *text);

/* Under the flock: 1 when users.dat is provably the file the last build read (same file, size,
 * modification and change times, and its last change lay far enough before that read that any
 * later write shows in its times, however coarse the file system's clock); 0 when it may have
 * changed or no build succeeded; USER_FILE_UNREADABLE when it cannot be opened, locked or
 * measured, or is not a regular file. */
int account_index_current(account_index *ix);

/* Whole records the last build read, and the bytes of a trailing partial record after them. */
long account_index_records(const account_index *ix);
long account_index_partial(const account_index *ix);

#ifdef __cplusplus
}
#endif

#endif

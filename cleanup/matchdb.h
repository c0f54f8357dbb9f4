/* SPDX-License-Identifier: MIT */
/* Matchmaker database access: one process-wide open matchmaker database and its handle index,
 * over the ISAM layer. Usable from C and C++; for one thread.
 *
 * Schema: field 0 "handle,S" (the user's handle, NUL-terminated text of at most 31 chars),
 * field 1 "record,B5116" (the entry body, MATCH_BODY_SIZE raw bytes that begin with the same
 * handle as NUL-terminated text; the rest is the BBS's profile, copied unchanged). One unique
 * index "handle_index,U" over "handle,S", compared ignoring case. The index file has 4096-byte
 * blocks, so the ISAM layer must be started with buffers of at least that size
 * (isaminit(0, 4096)) before create_match_db.
 *
 * Results are those of the ISAM layer: 1 success, 2 exact match, 3 positioned on the next greater
 * handle (or nothing there), -2 before the first entry, -3 after the last, -1 failure with the
 * reason in isam_errno. `dst`, when not NULL, is a buffer of at least MATCH_BODY_SIZE bytes that
 * receives the body of the entry read; when NULL only the cursor moves. A NULL body or handle is
 * refused with isam_errno 35. The data file holds at most 2 GiB, about 418 000 entries.
 * Reference: matchdb(3). */
#ifndef CLEANUP_MATCHDB_H
#define CLEANUP_MATCHDB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Everything declared here is libbbsmatch's interface and is exported from it; the library's
 * other names are hidden (it is built with -fvisibility=hidden). */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

enum {
  MATCH_HANDLE_SIZE = 32, /* a handle and its NUL */
  MATCH_BODY_SIZE = 5116,
  MATCH_RECORD_SIZE = MATCH_HANDLE_SIZE + MATCH_BODY_SIZE /* largest record: 5148 bytes */
};

/* Creates the database (replacing files of that name) with its handle index and opens it
 * shared. With a database already open: nothing, 1. 1 when a database is open afterwards. */
int create_match_db(const char *name);
/* Opens an existing database shared, read-write. With one already open: nothing, 1. */
int open_match_db(const char *name);
/* Closes the open database, if any. */
void close_match_db(void);

/* Deletes the entry of that handle; dst is not used. 1 deleted, 3 no such handle (nothing
 * deleted). Runs under the whole-database write lock from the search to the deletion. After a
 * deletion the index stands on the entry that followed the deleted one. */
int delete_match_db(char *dst, const char *handle);
/* Adds an entry; its handle is the text at the start of body (MATCH_BODY_SIZE bytes). -1 with
 * isam_errno 11 when that text is longer than 31 chars; -1 with 9 when the handle exists; 37 when
 * the data file is full. */
int insert_match_db(const char *body);
/* Positions on the handle; on an exact match reads the entry and returns the read's result (1
 * when it was read). 3 when the handle is absent (nothing read), -1 on failure. */
int find_match_db(char *dst, const char *handle);
/* Reads the entry of the handle, or else the one with the next greater handle: 1, or -3 when
 * there is none. */
int search_match_db(char *dst, const char *handle);
/* First, last, next and previous entry in handle order. */
int getlow_match_db(char *dst);
int gethi_match_db(char *dst);
int getnext_match_db(char *dst);
int getprev_match_db(char *dst);
/* The first and the next entry, as getlow_match_db and getnext_match_db, for a walk that needs
 * of each entry only its key (key_match_db) and the handle its body begins with: only the start
 * of the record is read, under the same record lock. dst, when not NULL, is a buffer of at least
 * MATCH_BODY_SIZE + 1 bytes that receives the text the body begins with and its NUL (a body
 * without a NUL is read whole, and dst then holds all of it and a NUL after it). */
int getlow_match_db_handle(char *dst);
int getnext_match_db_handle(char *dst);
/* The handle field of the entry the last call read (find, search or one of the get functions),
 * as stored: its key in the handle index, which may differ from the handle its body begins with.
 * NULL when the last call read no entry. The text belongs to this module and changes with the
 * next call. */
const char *key_match_db(void);
/* Replaces the current entry (the one last read, inserted or updated) with body, whose handle
 * may differ. Runs under the whole-database write lock and finds that entry by its handle first,
 * so an entry another process deleted or renamed meanwhile is never overwritten: then 3 and
 * nothing changes. -1 with isam_errno 4 when there is no current entry. Afterwards the cursor
 * stands one entry before the one that followed the old handle: on the changed entry when its
 * handle is unchanged, so that after a rename the next getnext_match_db goes on where the walk
 * was. */
int update_match_db(const char *body);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif

/* SPDX-License-Identifier: MIT */
/* B-tree engine, public interface. A B-tree file holds (key, item) pairs: keys are byte strings
 * of 0 to blk_size - 28 bytes ordered by the handle's compare function, items signed 32-bit
 * numbers that order equal keys. Several handles of one process, and several processes, may
 * share a file. Results: 1 success, -1 failure (reason in cberrcode, place in cbconcode, public
 * function in cbfcncode; most calls do not clear them, so read them after a -1 only);
 * navigation adds 2, 3, -2 and -3, cblock adds -4. A shared file is locked by each call for its
 * own duration only; cblock holds a lock across calls. All state is process-wide and unguarded:
 * use the engine from one thread. Usable from C and C++. Reference: cbtree(3).
 *
 * Every change (cbinsert, cbdelete, cbmodify; an unshared file's changes from one flush to the
 * next) is all or nothing across a crash: a file opened for writing keeps a rollback journal
 * beside it, named after it with "-jnl" added (FILE-jnl), which holds what the change overwrites
 * until the change is in the file. The next process to use the file after a writer died part-way
 * (its open, a find, a step, a lock) puts the file back as it was before that change; a change
 * whose write fails is put back the same way before it returns -1. The journal belongs with the
 * file: copy and move the two together. cb_set_durability (fileio.h) asks for survival of a power
 * loss as well. A program that knows nothing of the journal still reads and writes the file as
 * before; what it writes after a crash is never overwritten by a rollback. */
#ifndef BTREE_CBTREE_H
#define BTREE_CBTREE_H

#include <stdint.h>

#include "../blockio/fileio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Everything declared here is libbbsmatch's interface and is exported from it; the library's
 * other names are hidden (it is built with -fvisibility=hidden). */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

typedef struct cbtree cbtree;

/* int compare(key1, len1, key2, len2): -1, 0 or 1. key1 is the key searched for or inserted.
 * A null compare function selects cbkeycmp. */
typedef int (*cb_cmp_fn)(const char *key1, int len1, const char *key2, int len2);

/* cberrcode values. */
enum {
  CBE_NONE = 0,
  CBE_CREATE = 1,       /* file to create is open in this process, or creating it failed */
  CBE_OPEN = 2,         /* opening the file with its lock, or reading its block size, failed */
  CBE_NOT_INIT = 3,     /* the library is not initialised */
  CBE_INIT = 4,         /* already initialised; or dirty buffers not written at pool release */
  CBE_NO_MEMORY = 5,    /* out of memory; or fewer buffers added than asked */
  CBE_READ = 6,         /* reading a block or the file header failed */
  CBE_NO_BUFFER = 7,    /* no buffer for a new block; or header-load lock not released */
  CBE_WRITE = 8,        /* writing a block or the file header failed */
  CBE_RELEASE = 9,      /* releasing a block failed */
  CBE_PURGE = 10,       /* stale blocks of another process's change were pinned or dirty */
  CBE_FLUSH = 11,       /* writing back the file's blocks failed */
  CBE_CLOSE = 12,       /* closing the file's pool record failed */
  CBE_PARITY = 16,      /* the header failed its parity check, or is damaged */
  CBE_BLK_SIZE = 17,    /* the block size is larger than the buffer size (or too large) */
  CBE_BAD_CTL = 18,     /* not a live control record */
  CBE_BAD_TREE = 19,    /* not a live tree handle */
  CBE_BAD_CURSOR = 20,  /* the cursor does not stand on a valid entry */
  CBE_DUP_KEY = 22,     /* an equal key exists and duplicates were not allowed */
  CBE_DUP_PAIR = 23,    /* the same key with the same item is already in the tree */
  CBE_EMPTY = 24,       /* the tree is empty */
  CBE_NO_LOW_PATH = 25, /* an interior block has no low path (damaged tree) */
  CBE_DAMAGED = 25,     /* a block read from the file fails its checks (damaged tree) */
  CBE_NOT_FOUND = 26,   /* the key and item were not found */
  CBE_SHARE_MODE = 28,  /* already open in this process with the other sharing mode */
  CBE_LOCK = 29,        /* a lock was not obtained within its tries */
  CBE_UNLOCK = 30,      /* releasing a lock failed */
  CBE_KEY_GONE = 31,    /* warning: the cursor's key was removed; it stands on the next key */
  CBE_READ_ONLY = 32,   /* the tree was opened read-only */
  CBE_SCOPE = 33,       /* no undo scope open, one open already, or a shared file unlocked */
  CBE_HOT = 34          /* a change cut short by a crash waits to be rolled back from the file's
                           journal, which needs the file open for writing */
};

/* Error triple. */
extern int cberrcode;
extern int cbfcncode;
extern int cbconcode;
int cbget_errcode(void);
int cbget_fcncode(void);
int cbget_concode(void);
void cbclear_error(void);

/* Library start and stop; the buffer pool. cbinit: nbufs buffers of bufsize bytes (0, 0: 16 of
 * 512; at least 6), which bound the block size of every file; it stores the default file-access
 * functions. 1, or -1 with 4 already initialised. The ISAM layer's isaminit calls it. */
int cbinit(int nbufs, unsigned int bufsize);
int cbexit(void);
int cbbufsize(void);
int cbbufcnt(void);
int cbaddbufs(int n);
int cbrmbufs(int n);

/* Files and handles. cbscreate replaces any file of that name with an empty one of blk_size-byte
 * blocks (0: 512, at least 92; 17 when larger than the buffers) and opens it, exclusively or
 * shared. cbopen_shared: shared nonzero for files other processes use at the same time,
 * read_only nonzero for a handle that cannot change the tree (32). Another open of a file open
 * in this process gives a handle with its own cursor on the same file (28 for the other sharing
 * mode). cbclose flushes; the last handle closes the file. cbflush writes the file's changed
 * blocks and header and calls _cb_commitblk, which by default does not sync. */
cbtree *cbscreate(const char *name, cb_cmp_fn cmp, int blk_size, int shared);
cbtree *cbcreate(const char *name, cb_cmp_fn cmp, int blk_size);
cbtree *cbopen_shared(const char *name, cb_cmp_fn cmp, int shared, int read_only);
cbtree *cbopen(const char *name, cb_cmp_fn cmp);
int cbclose(cbtree *tree);
int cbflush(cbtree *tree);

/* Sharing: explicit locks (1 read, 2 write) held across calls until cbunlock (-4 when not
 * obtained within the retries, cberrcode 29); the retry settings of every lock (25 tries, 50 ms
 * apart, at least 10000 ms in all); delay_sync 1 (the default) writes the changes made under an
 * explicit write lock when it is released. */
int cblock(cbtree *tree, int type);
int cbunlock(cbtree *tree, int type);
void cblock_timeout(int tries, int delay_ms, int timeout_ms);
void cb_set_flush(int delay_sync, int no_flush);
/* Whether another process has the file open: 1 yes, 0 no (always 0 for a file this process
 * opened unshared, which no other can open), -1 when the test failed (cberrcode 29). Every
 * opener holds a lock on the file's byte 0 while it has the file open; the test asks the kernel
 * about that byte and takes no lock, so it never delays another process. */
int cbopen_elsewhere(cbtree *tree);

/* Cursor: on an entry, before the first (after an open) or after the last. It keeps a copy of
 * its pair and finds its place again after changes by any handle or process (on the next pair
 * when its own was deleted: cberrcode 31, a warning). Every item_out and len_out may be NULL.
 * cbfind: the first entry not less than (key, smallest item): 2 its key equals key, 3 it
 * differs, -3 none. cbfinditem: the same for (key, *item_io); 2 that exact pair. cbnext: 1, or
 * -3 after the last (from before the first: the first). cbprev: 1, or -2 before the first (from
 * after the last: the last). cbtail: the last entry, -2 when empty. cbcurr, cbkeylen: the item,
 * the key's length; -2 / -3 off an entry (cbcurr on a deleted entry: the next, cberrcode 31).
 * cbkey copies the smaller of buf_len and the key's length into buf, no NUL added (nothing for
 * buf_len 0 or less): ask cbkeylen for the size. No call goes to the first entry: cbfind with a
 * key of length 0 does (under cbkeycmp), as cbnext does from before the first. */
int cbfind(cbtree *tree, const char *key, int len, int32_t *item_out);
int cbfinditem(cbtree *tree, const char *key, int len, int32_t *item_io);
int cbnext(cbtree *tree, int32_t *item_out);
int cbprev(cbtree *tree, int32_t *item_out);
int cbtail(cbtree *tree, int32_t *item_out);
int cbcurr(cbtree *tree, int32_t *item_out);
int cbkey(cbtree *tree, char *buf, int buf_len);
int cbkeylen(cbtree *tree, int32_t *len_out);

/* Changes, each under the file's write lock; one that fails half-way leaves the tree as it was.
 * cbinsert: dups_ok 0 refuses a key equal to a stored one (22); the same pair is always refused
 * (23); a key longer than the block size less 28 gives -1 with no code. cbdelete: the exact pair
 * (26 not found, 24 empty tree); cursors on it move to the next entry first. cbmodify replaces
 * the old pair by the new one in one step (26, 23, 22). 32 on a read-only handle. */
int cbinsert(cbtree *tree, const char *key, int len, int32_t item, int dups_ok);
int cbdelete(cbtree *tree, const char *key, int len, int32_t item);
int cbmodify(cbtree *tree, const char *old_key, int old_len, int32_t old_item, const char *new_key,
             int new_len, int32_t new_item, int dups_ok);

/* Comparison: the default compare function and its case-insensitive helpers. */
int cbkeycmp(const char *key1, int len1, const char *key2, int len2);
int memicmp(const char *p1, const char *p2, int n);
int stricmp(const char *s1, const char *s2);

/* Structural check of a whole file through one of its handles: calls report(message, ctx) once
 * per broken invariant found (report may be null) and returns their number, or -1 when the
 * walk itself failed (codes in the error triple). */
int cbcheck(cbtree *tree, void (*report)(const char *message, void *ctx), void *ctx);

/* How the blocks of a file are used (cbstat): every block 1..last_blk that the file holds is
 * read once and counted by kind; used bytes are header, entries and key bytes of a block. */
typedef struct cbstats {
  int blk_size;                /* block size in bytes */
  int levels;                  /* tree height from the header: 0 empty, 1 the root is a leaf */
  int32_t last_blk;            /* highest block number ever allocated (from the header) */
  int32_t change_cnt;          /* the header's change counter */
  int32_t leaf_blocks;         /* leaves */
  int32_t interior_blocks;     /* interior blocks */
  int32_t free_blocks;         /* released blocks */
  int32_t damaged_blocks;      /* blocks whose counts or key bytes do not fit the block */
  int32_t first_leaf;          /* the header's leftmost leaf */
  int first_leaf_damaged;      /* nonzero: that leaf is one of the damaged blocks */
  int64_t leaf_bytes_used;     /* bytes in use in the leaves */
  int64_t interior_bytes_used; /* bytes in use in the interior blocks */
  int64_t entries;             /* (key, item) pairs in the leaves */
} cbstats;
/* 1 with *stats filled, -1 when the handle is not open or a block could not be read. */
int cbstat(cbtree *tree, cbstats *stats);

/* Every (key, item) pair that an intact entry of a leaf or an interior block holds, read block
 * by block in file order without following the tree: for salvage, when the tree cannot be walked
 * (a damaged block, links that disagree). Every block the file holds is read, past the header's
 * last_blk too (blocks an interrupted change wrote); released blocks are skipped. An entry is
 * intact when its key bytes lie inside the block, after the entry array up to it, and not before
 * the key bytes of the intact entry before it (key bytes are stored in entry order), so that of a
 * block whose count is damaged only the real entries and suffixes of its last key are handed
 * out. fn(blk, leaf, key, len, item, ctx) is called once per intact entry (leaf: 1 for a leaf
 * block, 0 for an interior one). 1, or -1 when the handle is not open or a block cannot be read. */
typedef void (*cb_scan_fn)(int32_t blk, int leaf, const char *key, int len, int32_t item,
                           void *ctx);
int cbscan(cbtree *tree, cb_scan_fn fn, void *ctx);

/* Rolls back, explicitly, a change of the B-tree file `name` that a crash cut short (what any
 * open of the file for writing does by itself): the file is opened shared for writing and closed
 * again. 1 with *rolled_back (may be NULL) 1 when a change was rolled back, 0 when there was
 * none; -1 with the codes of the failed open or close. */
int cbrecover(const char *name, int *rolled_back);

/* A cberrcode value in words (a static text). */
const char *cbstrerror(int code);

/* Under an explicit write lock on a shared file: drops what this process changed in the file and
 * has not written yet (its cached blocks of the file and its header image), so that the file
 * stays as the last write-back left it; the next operation reads it again. 1, or -1 when the
 * handle is not open, the file not shared or no explicit write lock held. */
int cbdiscard(cbtree *tree);

/* An undo scope over several changes of one file, for a caller whose one operation is several
 * changes (the ISAM layer: a record's key in every index, and the free-space entries). From
 * cbchange_begin to cbchange_end the engine keeps every block that the scope's changes touch as
 * it was when the scope began: cbchange_end(tree, 1) puts those blocks and the header's tree
 * fields back, so that the file reads as it did at cbchange_begin (the change counter moves on,
 * and cursors confirm their positions again); cbchange_end(tree, 0) keeps the changes. A change
 * that fails inside a scope still leaves the file as it was before that change alone.
 *
 * The scope belongs to the file, for every handle on it; scopes do not nest. The file must be
 * open for writing, and a shared file needs an explicit write lock (cblock(tree, 2)) held from
 * cbchange_begin to cbchange_end, so that no change of the scope reaches the file before the lock
 * goes. Blocks the buffer pool writes to the file early, to free a buffer, are in the file until
 * the next write-back (cbflush, cbunlock, cbclose) writes them again as they were; meanwhile an
 * unshared file's header in the file is still the old one, and no other process can read a
 * shared one. Blocks the scope added past the old end of the tree stay in the file, beyond the
 * restored last block, where nothing names them. cbdiscard, or a failed write-back, drops the
 * scope's changes with everything else unwritten and closes the scope.
 *
 * Results 1 or -1. cbchange_begin: -1 for a handle that is not open, a read-only file (32), a
 * scope open already or a shared file without an explicit write lock (33), or a failed
 * synchronisation with the file. cbchange_end: -1 for a handle that is not open, no scope open
 * (33), an explicit write lock of a shared file given up meanwhile (33; the changes stay), or,
 * undoing, a block that could not be put back (7; the scope is closed all the same). */
int cbchange_begin(cbtree *tree);
int cbchange_end(cbtree *tree, int failed);

/* The file as it stands, for a copy taken while other processes use it: up to len bytes from
 * offset (fewer at the end of the file, none past it) read into buf through the file's own
 * descriptor (a second descriptor on the file would, when closed, drop this process's locks on
 * it), the file's size into *size and the change counter its header holds now into *change_cnt
 * (either may be NULL). The bytes read under one explicit lock (cblock) are one state of the
 * file; a counter that moved between two holds of the lock means another process changed the
 * file meanwhile. This process's own unwritten changes are not in the file (cbflush first). The
 * bytes read (0 past the end), or -1: the handle is not open, an argument is negative, or a
 * read failed (cberrcode 6). */
int cbread_raw(cbtree *tree, int32_t offset, int len, void *buf, int32_t *size,
               int32_t *change_cnt);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif

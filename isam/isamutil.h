/* SPDX-License-Identifier: MIT */
/* ISAM record manager, maintenance interface: statistics of a database, a check of every
 * invariant between its data file and its index file, a dump of its schema and records as JSON
 * Lines and a load from such a dump, the rebuild of its index file from its data file (with
 * salvage of a damaged slot chain), and its compaction. The isamtool program is built on these;
 * BBS programs may call them too.
 *
 * Results follow the layer's conventions (isam.h): 1 or a count for success, -1 for failure with
 * the reason in isam_errno. Failures of these functions may also carry the codes IME_... below,
 * and always leave a sentence naming the file and the reason in imaint_message(). Nothing is
 * printed: findings, progress and reports reach the caller through callbacks. Every function
 * that reads a database opened shared holds its whole-database read lock while it runs (unless
 * the caller holds a whole-database lock already), so that what it sees is consistent: other
 * processes can read meanwhile, their changes wait. A null name, input, output or statistics
 * record is refused with code 35. For one thread, as the layer. Usable from C and C++.
 * Reference: isamutil(3). */
#ifndef ISAM_ISAMUTIL_H
#define ISAM_ISAMUTIL_H

#include <stdint.h>
#include <stdio.h>

#include "isam.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Everything declared here is libbbsmatch's interface and is exported from it; the library's
 * other names are hidden (it is built with -fvisibility=hidden). */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* isam_errno values of the maintenance functions, beyond the layer's own (isam.h). */
enum {
  IME_IN_USE = 64,    /* another process has the database open */
  IME_EXISTS = 65,    /* the database (or a backup's file) exists and is not to be replaced */
  IME_BAD_DUMP = 66,  /* the dump (or schema) given is not one this layer writes */
  IME_OUTPUT = 67,    /* writing the output (a dump, a rejects file, a copy) failed */
  IME_DAMAGED = 68,   /* the data file's slot chain is damaged (salvage was not asked for) */
  IME_NO_SCHEMA = 69, /* the index definitions cannot be read and no schema was given */
  IME_REFUSED = 70,   /* a record of the dump was refused by an index */
  IME_CHANGING = 71   /* other processes changed the database during every attempt to copy it */
};

/* isam_errno (or an IME_ code) in words: a static text. */
const char *istrerror(int code);
/* The last maintenance failure as a sentence naming the file and the reason (empty when the last
 * maintenance call succeeded). The text belongs to the layer and changes with the next call. */
const char *imaint_message(void);

/* Why iopen_db_shared(name, ...) has just failed, as a sentence that names the file and says
 * what it is when it is not what was expected ("matchmkr.db: does not exist", "...: is a
 * directory, not an ISAM data file", "...: not an ISAM data file, or its header is damaged (...)",
 * "...: another process has the database open for itself alone"). Reads the codes the failed
 * open left, so call it before any other call of the layer; isam_errno keeps its value. The text
 * is also imaint_message(). */
const char *iopen_reason(const char *name);

/* Progress of a long phase: `done` of `total` units (bytes or records); total 0 when unknown. */
typedef void (*isam_progress_fn)(const char *phase, int64_t done, int64_t total, void *ctx);

/* Opens a database unshared for reading and writing after making sure that no other process has
 * it open; NULL with IME_IN_USE when one does, or with the code of the failed open. Unlike
 * iopen_db, a database whose index file exists but cannot be opened is not opened at all. */
db_obj *iopen_db_exclusive(const char *name);

/* ----- Statistics ----------------------------------------------------------------------- */

typedef struct isam_stats {
  int nfields;                /* fields of a record */
  int nindexes;               /* indexes, the physical index included */
  int32_t data_size;          /* data file size in bytes */
  int32_t data_start;         /* offset of the first slot (the header's length) */
  int32_t records;            /* record slots along the chain */
  int64_t record_bytes;       /* their body bytes */
  int32_t holes;              /* holes along the chain */
  int64_t hole_bytes;         /* their body bytes */
  int32_t largest_hole;       /* body bytes of the largest hole; 0 when none */
  int32_t chain_end;          /* where the slot chain stops: data_size when it is whole */
  int has_index_file;         /* 0: the database was opened without its index file */
  int index_blk_size;         /* index file block size */
  int index_levels;           /* levels of its tree (0 empty, 1 the root is a leaf) */
  int32_t index_blocks;       /* node blocks allocated (the header's last_blk) */
  int32_t index_leaf_blocks;  /* leaves */
  int32_t index_inner_blocks; /* interior blocks */
  int32_t index_free_blocks;  /* released blocks */
  int32_t index_bad_blocks;   /* blocks whose counts do not fit the block */
  int leaf_fill_pct;          /* bytes in use in the leaves, in percent of their size */
  int inner_fill_pct;         /* the same for the interior blocks */
  int64_t index_entries;      /* entries in the leaves: definitions, keys, free-space entries */
} isam_stats;

/* Fills *st: walks the slot chain and every block of the index file. 1 or -1. */
int istat_db(db_obj *db, isam_stats *st);

typedef struct isam_index_stats {
  int number;   /* the index number (0: the physical index) */
  int unique;   /* nonzero: no two records may have equal keys */
  int32_t keys; /* keys in the index file (0 for the physical index) */
} isam_index_stats;

/* Fills *st for one index of the database; its keys are counted by a walk. 1 or -1. */
int istat_index(db_obj *db, index_obj *index, isam_index_stats *st);
/* The type code of field `field` (0 S, 1 C, 2 I, 3 U, 4 L, 5 F, 6 D, 7 B) and its stored width
 * (0 for text fields, whose width varies); -1 when the database or field is not there. */
int ifield_type(db_obj *db, int field, int *width);

/* ----- Check ---------------------------------------------------------------------------- */

/* What a problem concerns. */
enum {
  ICHK_HEADER = 1,         /* the data file's header: counts and descriptors */
  ICHK_SLOT = 2,           /* the slot chain: a length word or slot outside the file */
  ICHK_FIELDS = 3,         /* a record slot whose fields do not parse */
  ICHK_INDEX_FILE = 4,     /* the index file cannot be opened or read */
  ICHK_TREE = 5,           /* the B-tree structure of the index file */
  ICHK_DEFINITION = 6,     /* definitions, and keys that belong to no index */
  ICHK_KEY_TARGET = 7,     /* a key whose item is not a record slot (a hole, inside a slot, ...) */
  ICHK_KEY_WRONG = 8,      /* a key that is not the key its record's values give */
  ICHK_KEY_MISSING = 9,    /* a record missing from an index */
  ICHK_KEY_DUP = 10,       /* a record in an index more than once */
  ICHK_UNIQUE = 11,        /* two records under equal keys of a unique index */
  ICHK_KEY_UNFOUND = 12,   /* a key that a walk lists but a search does not find */
  ICHK_HOLE_UNLISTED = 13, /* a hole without its entry in a free-space list */
  ICHK_SPACE_STRAY = 14,   /* a free-space entry that names no hole, or the wrong length */
  ICHK_SPACE_DUP = 15,     /* a hole with more than one entry in a free-space list */
  ICHK_UNMERGED = 16,      /* adjacent holes that should have been merged */
  ICHK_SPACE_BAD = 17      /* a free-space entry of the wrong size */
};

/* One problem found. The texts are valid during the callback only. */
typedef struct isam_problem {
  int code;          /* ICHK_... */
  int32_t offset;    /* the data-file offset it concerns, or -1 */
  int32_t block;     /* the index-file block it concerns, or -1 */
  const char *index; /* the index it concerns, or NULL */
  const char *text;  /* the problem in words, its offset or block included */
} isam_problem;

typedef struct isam_check_hooks {
  /* Each phase as it starts: "Checking data file", "Checking index file", "Checking index
   * NAME" per keyed index, "Checking free-space lists". May be NULL. */
  void (*phase)(const char *phase, void *ctx);
  void (*problem)(const isam_problem *p, void *ctx); /* may be NULL */
  isam_progress_fn progress;                         /* may be NULL */
  void *ctx;
} isam_check_hooks;

/* Checks the whole database: the data file's header and slot chain (every length word, every
 * slot inside the file, fields that parse); the index file's tree under the ISAM compare
 * function; every live record in every keyed index exactly once under the key its stored values
 * give, every key found again by a search and none pointing at a hole or outside the file; the
 * free-space lists against the holes (one size and one offset entry per hole, nothing else, no
 * unmerged neighbours). Returns the number of problems (0: sound), or -1 when the check could
 * not run. Changes nothing, moves no index of the database. */
int icheck_db(db_obj *db, const isam_check_hooks *hooks);
/* Checks a database that does not open: call it right after iopen_db_shared or
 * iopen_db_exclusive failed, with isam_errno still holding the reason. A damaged data-file
 * header is named; so is an index file that cannot be opened or read, after the data file alone
 * has been checked. The files are opened as the failed open opened them: shared and read-only,
 * or, after iopen_db_exclusive, for this process alone with no read lock. Returns the number
 * of problems found (at least 1), or -1 when the open failed for another reason (the data file
 * cannot be opened, a lock was refused): the message then says why. */
int icheck_unopened(const char *name, const isam_check_hooks *hooks);
/* The B-tree structure of the database's index file only, under the ISAM compare function: one
 * report(message) per broken invariant; their number, or -1 (no index file, or a failed walk). */
int icheck_index_file(db_obj *db, void (*report)(const char *message, void *ctx), void *ctx);
/* 1 when the B-tree file at `path` is an ISAM index file (its first entries are index
 * definitions, the physical index's among them), 0 when it is another B-tree file, -1 when it
 * cannot be opened. Needs the layer started (or the B-tree library with buffers for the file). */
int iis_index_file(const char *path);
/* Short name of a problem code ("slot chain", "key target", ...). */
const char *icheck_name(int code);

/* ----- Dump and load -------------------------------------------------------------------- */

/* Writes the database to `out` as JSON Lines: a schema line {"isamtool_dump":1, "fields":[...],
 * "indexes":[{"name":..., "keys":[...]}], "index_block_size":N}, one JSON array of field values
 * per record, and a closing line {"records":N}. Records come in data-file order, or in the
 * order of `order` when it is a keyed index. Text fields are JSON strings; bytes that are not
 * UTF-8 are written as the escapes \udc80..\udcff, which loading turns back into the same bytes.
 * Integers are exact; floats are the shortest decimal that reads back to the same bits, "inf",
 * "-inf", or "bits:" and the hexadecimal bits for a NaN; raw fields are base64. Returns the
 * number of records written, or -1. */
int64_t idump_db(db_obj *db, index_obj *order, FILE *out, isam_progress_fn progress, void *ctx);

typedef struct isam_load_opts {
  int replace; /* nonzero: an existing database of that name is replaced (when no one uses it) */
  isam_progress_fn progress; /* may be NULL */
  void *ctx;
} isam_load_opts;

/* Creates the database `name` from a dump read from `in`: every record is added and every index
 * made. The database is built under temporary names and renamed into place only when complete,
 * so a failure (a malformed line, a record an index refuses: the message names its line)
 * leaves no database under the final name and any database that was there untouched. Returns
 * the number of records loaded, or -1. */
int64_t iload_db(const char *name, FILE *in, const isam_load_opts *opts);

/* ----- Rebuild and compact -------------------------------------------------------------- */

/* What a rebuild or compaction reports as it goes. */
enum {
  IRB_SKIPPED = 1,     /* a damaged stretch of the data file was skipped (salvage) */
  IRB_REJECTED = 2,    /* a record an index refused was set aside in the rejects file */
  IRB_DEFINITIONS = 3, /* where the index definitions came from, and sources passed over (text
                          only) */
  IRB_MENDED = 4,      /* a damaged length word was mended: the record is kept with the body
                          length reported (salvage) */
  IRB_SUSPECT = 5,     /* a record slot longer than a change leaves it, whose length word could
                          not be shown damaged, was kept as it stands (salvage) */
  IRB_ROLLED_BACK = 6  /* a change that a crash cut short was rolled back from the database's
                          journal first (text only) */
};

typedef struct isam_rebuild_opts {
  int salvage;             /* mend damaged length words and skip damaged stretches of the slot
                              chain instead of stopping; look for the index definitions in the
                              index file's blocks and its backups when they cannot be read */
  const char *schema_file; /* a dump (or its first line) giving the index definitions when the
                              index file cannot be read; may be NULL */
  /* One call per skipped stretch (offset, length in bytes), per rejected record (its slot's
   * offset and body length), per length word mended or slot kept as it stands (its offset and
   * the body length kept) and for the definitions; may be NULL. */
  void (*report)(int kind, int32_t offset, int32_t length, const char *text, void *ctx);
  isam_progress_fn progress; /* may be NULL */
  void *ctx;
} isam_rebuild_opts;

typedef struct isam_rebuild_result {
  int32_t records;        /* records entered into the new index file */
  int32_t holes;          /* holes of the new free-space lists */
  int32_t skipped;        /* damaged stretches skipped */
  int64_t skipped_bytes;  /* their bytes */
  int32_t rejected;       /* records set aside */
  char rejects_file[260]; /* the rejects dump written beside the database; empty when none */
  char data_backup[260];  /* a copy of the data file as it was, when it had to change */
  char index_backup[260]; /* the old index file, kept; empty when there was none */
  int32_t mended;         /* damaged length words mended (salvage) */
} isam_rebuild_result;

/* Rebuilds the index file of database `name` from its data file: the definitions come from the
 * existing index file when it can be read, otherwise from opts->schema_file, or under salvage from
 * the intact entries of the index file's blocks or from its backups; every record along
 * the slot chain is entered into every index and the free-space lists are made from the holes
 * (adjacent holes merged). Records a unique index refuses are written to a rejects dump beside
 * the database (NAME.rejects) and their slots freed. The new index file is written under a
 * temporary name and renamed into place when complete; the old one is kept as NAME.idx.bak, or,
 * when that exists, as the first of NAME.idx.bak.1, NAME.idx.bak.2, ... that does not (the same
 * for the copy of the data file that salvage keeps, NAME.db.bak, and for NAME.rejects).
 * Needs the database to itself: fails with IME_IN_USE while another process has it open.
 * Returns 1 and fills *result (may be NULL), or -1. */
int irebuild_db(const char *name, const isam_rebuild_opts *opts, isam_rebuild_result *result);

/* Rewrites the data file of database `name` without holes and rebuilds its index file the same
 * way: both under temporary names, renamed into place at the end; the old files are kept as
 * NAME.db.bak and NAME.idx.bak (numbered as for irebuild_db when those exist). Needs the database
 * to itself. 1 or -1. */
int icompact_db(const char *name, const isam_rebuild_opts *opts, isam_rebuild_result *result);

/* ----- Backup -------------------------------------------------------------------------- */

typedef struct isam_backup_opts {
  int hold_ms;        /* longest hold of the whole-database read lock while copying; 0: 3 ms */
  int32_t hold_bytes; /* most bytes read under one hold (but at least one record slot, or 4 KiB
                         of the index file); 0: no limit but hold_ms and the memory a hold may
                         use (4 MiB) */
  int whole_ms;       /* an attempt that another process's change spoiled, and whose reads and
                         writes took at most this long, is made again under one hold of the
                         lock; 0: 200 ms; -1: never */
  void (*problem)(const isam_problem *p, void *ctx); /* what the check of the copy finds; may
                                                         be NULL */
  isam_progress_fn progress;                         /* the copy, then its check; may be NULL */
  void *ctx;
} isam_backup_opts;

typedef struct isam_backup_result {
  int64_t bytes;       /* bytes copied by the last attempt, both files */
  int32_t records;     /* records in the copy */
  int attempts;        /* attempts made: more than 1 when another process's change spoiled
                          an attempt */
  int holds;           /* holds of the read lock in the last attempt */
  int whole;           /* nonzero: the last attempt held the lock throughout */
  int problems;        /* problems the check of the copy found: 0 sound */
  char data_file[260]; /* the copy's files, once renamed into place */
  char index_file[260];
} isam_backup_result;

/* Copies the open database to `dest` (named as a database is: DEST.db and DEST.idx, an extension
 * of dest replaced), byte for byte, while other processes go on using it. Neither file of dest
 * may exist: a backup never replaces a file (IME_EXISTS). A shared database is read under its
 * whole-database read lock in short holds (opts->hold_ms), the lock left free between them for
 * at least as long; a hold never ends inside a record slot. When another process changes an
 * index or the free-space lists between two holds (the index file's change counter moves), the
 * attempt starts again, under one hold when the spoiled attempt took no longer than
 * opts->whole_ms; a data file grown by an append alone is copied to its new end. A record
 * rewritten in its own slot with its keys unchanged leaves no trace: each record is copied whole,
 * as it was at one moment of the copy. A copy made in one hold (a small database, or an unshared
 * one, or one whose whole-database lock the caller holds) is the database at that moment. The
 * copy is written under temporary names beside dest, renamed into place, then opened and checked
 * (icheck_db); result->problems counts what the check found. Returns 1 (result may be NULL), or
 * -1: nothing is left under dest's names unless the copy was made and only its check failed. */
int ibackup_db(db_obj *db, const char *dest, const isam_backup_opts *opts,
               isam_backup_result *result);

/* ----- The journal ---------------------------------------------------------------------- */

/* A database keeps a rollback journal beside its files, NAME.jnl, which makes every change all or
 * nothing across a crash: the next process to use the database after a writer died part-way
 * rolls the change back, with no tool. It belongs with the database: copy, move and back up the
 * three files together. What it says, for a database open in this process: */
typedef struct isam_journal_info {
  int present;         /* the database has a journal (0: none could be made beside it) */
  int in_progress;     /* a change is marked in progress in it: one another process is making
                          now (this process rolled back any that a crash had left) */
  int32_t records;     /* pre-images of that change in the journal */
  int64_t image_bytes; /* their bytes */
  int rolled_back;     /* changes a crash cut short that this process rolled back */
  char path[260];      /* the journal's file name */
} isam_journal_info;
/* 1 with *info filled, or -1. */
int ijournal_info(db_obj *db, isam_journal_info *info);

/* Rolls back, explicitly, a change of the database `name` that a crash cut short (what any
 * program opening the database for writing does by itself): the database is opened shared for
 * writing, beside BBS programs, and closed again. 1 with *rolled_back (may be NULL) set to 1 when
 * a change was rolled back, 0 when there was none; -1. */
int irecover_db(const char *name, int *rolled_back);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif

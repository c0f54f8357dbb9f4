/* SPDX-License-Identifier: MIT */
/* ISAM record manager, public interface. A database is a data file (".db": a header of field
 * descriptors, then a chain of record slots and holes) and an index file (".idx": one B-tree
 * holding the index definitions, the keys of every named index and the free-space lists).
 * Records are made of typed fields; any number of named indexes (unique or not, with key
 * parts) and the physical index (data-file order) navigate them. Databases opened shared are
 * guarded by record locks and whole-database locks against other processes.
 *
 * Results: 1 success, -1 failure with the reason in isam_errno; navigation adds 2 (exact
 * match), 3 (positioned on the next greater key), -2 (before the first record) and -3 (after
 * the last); lock requests add -4 (held by another process after all retries). Every public
 * function clears isam_errno on entry (the record-lock functions excepted) and checks its
 * database and index handles first. A failing index-file operation is code 9 with the B-tree's
 * reason in cberrcode (declared in btree/cbtree.h; a unique index refusing a duplicate key:
 * cberrcode 22). A null where a list, buffer or name is needed is refused with code 35. Nothing
 * is printed.
 *
 * Call isaminit once before the first create or open: its buffers bound the index block size
 * (isaminit(0, 4096) serves blocks up to 4096 bytes); a create or open before it starts the layer
 * with 512-byte buffers, and a database with larger index blocks then fails with code 20.
 *
 * Shared databases: each call locks what it needs for its own duration (a record while it is
 * read, the index file while a record is changed); between calls other processes may change
 * anything, and cursors find their place again by their saved key. To read many records as one
 * consistent view, hold ilock_all(db, 1) around the walk, in short stretches (other processes'
 * changes wait for it, and give up after their lock settings, about 10 seconds by default).
 *
 * Every change (iaddrec, idelrec, imodrec, index creation; an unshared database's changes from
 * one flush to the next) is all or nothing across a crash: a database opened for writing keeps a
 * rollback journal beside its files, NAME.jnl (the database name with ".jnl" for its extension),
 * holding what a change overwrites until the change is in both files. The next process to use
 * the database after a writer died part-way (its open, a find, a step, a change, ilock_all) puts
 * both files back as before that change; a change whose write fails is put back the same way
 * before it returns -1. A process that opened the database read-only cannot do so and gets code
 * 38 until a writer has. The journal belongs with the database: copy and move the three files
 * together. idurability(1) (or BBSMATCH_DURABILITY=full) makes changes survive a power loss too.
 *
 * The data file's offsets are 32-bit: it holds at most 2 GiB (about 418 000 matchmaker entries);
 * an add or change that would pass that is refused with code 37. All state is process-wide and
 * unguarded: use the layer from one thread. Usable from C and C++. Reference: isam(3). */
#ifndef ISAM_ISAM_H
#define ISAM_ISAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Everything declared here is libbbsmatch's interface and is exported from it; the library's
 * other names are hidden (it is built with -fvisibility=hidden). */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* An open database and one of its indexes (the physical index included); opaque to callers. */
typedef struct db_obj db_obj;
typedef struct index_obj index_obj;

/* isam_errno values. Codes 14, 15, 19, 21, 24 and 30 are never set. */
enum {
  IE_NONE = 0,          /* no error */
  IE_BAD_DB = 1,        /* the database argument is not an open database */
  IE_BAD_INDEX = 2,     /* the index argument does not belong to the database */
  IE_OPEN = 3,          /* the database is already open in this process */
  IE_NO_CURRENT = 4,    /* no current record: the index is not positioned on a record */
  IE_NO_MEMORY = 5,     /* out of memory */
  IE_PHYSICAL = 6,      /* the operation needs a keyed index but the physical index was given */
  IE_DATA_FILE = 7,     /* a data-file operation failed, or the data file is damaged */
  IE_NO_INDEX = 8,      /* no index of that name */
  IE_INDEX_FILE = 9,    /* an index-file (B-tree) operation failed */
  IE_DATA_OPEN = 10,    /* the data file cannot be opened */
  IE_KEY_SIZE = 11,     /* a key or index definition does not fit the key buffer */
  IE_INDEX_OPEN = 12,   /* the index file cannot be opened, a definition names no field, or
                           the database has no index file */
  IE_NO_NUMBER = 13,    /* no free index number */
  IE_NAME_LONG = 16,    /* a file name is too long */
  IE_INDEX_EXISTS = 17, /* an index of that name already exists */
  IE_NO_FIELD = 18,     /* an index key field names no field of the database */
  IE_BLOCK_SIZE = 20,   /* the index block size is larger than the buffer pool's buffers */
  IE_STARTED = 22,      /* the layer is already started */
  IE_FIELD_BUF = 23,    /* a caller's field buffer is too small for the field */
  IE_KEY_POS = 25,      /* key-field position out of range */
  IE_LOCK = 26,         /* a lock was refused */
  IE_UNLOCK = 27,       /* releasing a lock failed */
  IE_LOCK_HELD = 28,    /* the whole-database lock of that kind is already held */
  IE_NO_LOCK_ID = 29,   /* no record lock with that identifier */
  IE_READ_ONLY = 31,    /* the database is open read-only */
  IE_SHARED = 32,       /* the operation needs a database opened unshared */
  IE_NO_FREE_ID = 33,   /* no free record-lock identifier */
  IE_REC_BUF = 34,      /* the record is larger than the caller's buffer (truncated copy) */
  IE_ARGUMENT = 35,     /* a required argument is missing */
  IE_REC_TOO_LONG = 36, /* the record's fields add up to more than 32767 bytes; nothing stored */
  IE_DATA_FULL = 37,    /* the data file is full: a new slot would pass the 2 GiB offset limit */
  IE_ROLLBACK = 38      /* a change cut short by a crash waits to be rolled back from the
                           database's journal, which needs the database open for writing */
};

/* Results beyond 1 and -1. */
enum {
  I_FOUND = 2,      /* search: the key was found exactly */
  I_NEXT_KEY = 3,   /* search: positioned on the next greater key */
  I_BEFORE = -2,    /* status / result: before the first record */
  I_AFTER = -3,     /* status / result: after the last record */
  I_LOCKED_OUT = -4 /* lock: held by another process after all retries */
};

/* Process-wide state. */
extern int isam_errno;          /* code of the last failure */
extern void (*I_progress)(int); /* optional progress hook of index building and removal */
extern const char *iphysical;   /* name of the physical index: "Physical Index" */

/* Start and stop. isaminit: nbufs buffers of bufsize bytes (0, 0: 16 of 512); 1, or -1 with 22
 * already started, 9. isamexit closes every open database and stops the layer; it also runs at
 * process exit. */
int isaminit(int nbufs, unsigned int bufsize);
int isamexit(void);
void iset_errno(int code);
int iget_errno(void);

/* Create, open, close, flush. `descriptors` are field descriptors NAME,TYPE ended by a null
 * pointer; the letter after the first comma is the type: S text compared ignoring case, C text
 * compared exactly (both length + 1 bytes), I / U signed / unsigned 16-bit, L signed 32-bit,
 * F float, D double, Bn or B:n n raw bytes ("handle,S", "record,B5116"). icreate_db replaces any
 * database of that name, with index blocks of block_size bytes (0: 512), and returns it opened
 * unshared; NULL with 3, 5, 7, 9, 16, 20 (blocks larger than the buffers) or 35.
 * iopen_db_shared: shared nonzero lets other processes open it too; read_only refuses every
 * change (31). NULL with 3, 5, 7, 10, 16, 20, 26, 9 or 12 (an index file that exists but cannot
 * be read); without an index file it opens with the physical index alone and isam_errno 12.
 * iclose_db releases the handle whatever the result. iflush_db commits the data file through
 * _cb_commitblk, which by default does not sync. */
db_obj *icreate_db(const char *name, int block_size, const char *const *descriptors);
db_obj *iopen_db(const char *name);
db_obj *iopen_db_shared(const char *name, int shared, int read_only);
int iclose_db(db_obj *db);
int iflush_db(db_obj *db);
/* The open database whose data file is the file that name designates, or NULL (a null name:
 * NULL with isam_errno 35). Does not clear isam_errno. */
db_obj *idbhandle(const char *name);

/* Navigation. ihandle needs the index's whole name, options included ("handle_index,U"), or
 * iphysical; NULL with 8 (12 without an index file). ifindkey takes one value pointer per key
 * field in key order, ended by a null pointer (fewer: a partial key; {NULL}: the empty key; a
 * null list: 35): 2 on an equal key, 3 on the next greater one (status -3 past the index's
 * last), -1 with 6 for the physical index. ifindhead 1 or -3 when empty, ifindtail 1 or -2,
 * ifindnext 1 or -3 past the last (from -2: the first), ifindprev 1 or -2 (from -3: the last);
 * the physical index walks forward only (6). */
index_obj *ihandle(db_obj *db, const char *name);
int ifindkey(db_obj *db, index_obj *index, const void *const *values);
int ifindhead(db_obj *db, index_obj *index);
int ifindtail(db_obj *db, index_obj *index);
int ifindnext(db_obj *db, index_obj *index);
int ifindprev(db_obj *db, index_obj *index);

/* Retrieval of the record under the index; the status (-2, -3) when it stands on none. igetrec
 * copies the whole slot into rec and points field_ptrs (nfields + 1 entries) at each field;
 * -1 with 34 when rec_size is too small (the first rec_size - 1 bytes delivered, NUL-ended).
 * igetrec2 copies each field into values[i]; sizes gives their sizes (23 when one is too small),
 * or is NULL, and then nothing is checked: the caller vouches that every buffer holds its field.
 * igetrec3 needs sizes and replaces text buffers that are too small (they must come from malloc)
 * and updates sizes. igetreclen: the slot length, a size that always holds the record. A null
 * list or buffer: 35. */
int igetrec(db_obj *db, index_obj *index, char **field_ptrs, char *rec, int rec_size);
int igetrec2(db_obj *db, index_obj *index, void **values, int *sizes);
int igetrec3(db_obj *db, index_obj *index, void **values, int *sizes);
int igetreclen(db_obj *db, index_obj *index, int16_t *len_out);
/* igetrecpart reads only the first rec_size bytes of the record (all of it when it is shorter),
 * under the same record lock, marks the fields that lie wholly inside them (the others null)
 * and stores the slot length in *len_out (len_out may be NULL). The record is checked as igetrec
 * checks it (its key and text fields are read whole for that): 1, or as igetrec but never 34. */
int igetrecpart(db_obj *db, index_obj *index, char **field_ptrs, char *rec, int rec_size,
                int16_t *len_out);

/* A move and the read of the record it reaches, in one call: ifindrec is ifindkey and, on an
 * equal key, igetrec (3 when the key is absent: nothing read, the cursor where ifindkey leaves
 * it); iheadrec, itailrec, inextrec and iprevrec are ifindhead, ifindtail, ifindnext, ifindprev
 * and igetrec when the move reached a record (the move's -2, -3 or -1 otherwise). Results,
 * codes, bytes, the record lock and the cursor are the two calls'; a shared database takes its
 * index read lock once for both instead of twice. A null list or buffer (35) is refused before
 * the cursor moves. */
int ifindrec(db_obj *db, index_obj *index, const void *const *values, char **field_ptrs, char *rec,
             int rec_size);
int iheadrec(db_obj *db, index_obj *index, char **field_ptrs, char *rec, int rec_size);
int itailrec(db_obj *db, index_obj *index, char **field_ptrs, char *rec, int rec_size);
int inextrec(db_obj *db, index_obj *index, char **field_ptrs, char *rec, int rec_size);
int iprevrec(db_obj *db, index_obj *index, char **field_ptrs, char *rec, int rec_size);

/* Reading many records of a shared database: under ilock_all(db, 1) no call takes an index lock
 * of its own or reads the index file's header again, so a step costs the record's lock and read.
 * Other processes' changes wait meanwhile: hold it a few milliseconds at a time.
 *
 *     if (ilock_all(db, 1) == 1) {
 *       for (r = iheadrec(db, ix, ptrs, rec, size); r == 1; r = inextrec(db, ix, ptrs, rec, size))
 *         ...;
 *       iunlock_all(db, 1);
 *     }
 */

/* Changes. values holds one non-null pointer per field in field order (exactly as many are
 * read; no end marker is needed): a NUL-terminated text, a number in host format, or a raw
 * field's declared width of bytes (35 otherwise). iaddrec: 1;
 * -1 with 9 when an index refuses the key (a unique index holding it: cberrcode 22), 31, 36 over
 * 32767 bytes, 37 the data file is full, 11, 7, 26. idelrec and imodrec work on the record under
 * the index (idelrec: 4 when none; imodrec returns the status); afterwards a keyed index stands
 * on the key that followed. A refused add leaves nothing of itself, a refused change the old
 * record under its old keys. */
int iaddrec(db_obj *db, index_obj *index, const void *const *values);
int idelrec(db_obj *db, index_obj *index);
int imodrec(db_obj *db, index_obj *index, const void *const *values);

/* Index creation and removal (unshared, read-write databases only: 32, 31). A comma followed by
 * U anywhere in the name makes the index unique ("handle_index,U"). specs are key-field specs
 * ended by a null pointer; each names a field by its whole descriptor and may take a part of a
 * text field: "handle,S", "handle,S:10" (the first 10 characters), "handle,S:2,5" (5 from the
 * third). imkindex: -1 with 17 the name exists, 18 a spec names no field, 13, 9 (also a unique
 * index over equal keys), 35 a null name or list. irmindex: 8, 6 the physical index. */
int imkindex(db_obj *db, const char *name, const char *const *specs);
int irmindex(db_obj *db, const char *name);

/* Descriptor queries. The lists returned belong to the layer and are reused by the next call.
 * igetindexnames: the index opened last first (after an open, the names in descending order
 * ignoring case). igetdesc rebuilds the key-field specs as text; positions are from 0 (25
 * outside). */
char **igetfldnames(db_obj *db);
const char *igetfilename(db_obj *db);
char **igetindexnames(db_obj *db);
const char *iindexname(db_obj *db, index_obj *index);
char **igetdesc(db_obj *db, index_obj *index);
int igetdesc_count(db_obj *db, index_obj *index);
int igetdesc_fldnbr(db_obj *db, index_obj *index, int pos);
int igetdesc_fldstart(db_obj *db, index_obj *index, int pos);
int igetdesc_fldlen(db_obj *db, index_obj *index, int pos);
void ItoS(int value, char *dest);

/* Locks of a shared database (an unshared one locks nothing; these succeed at once).
 * ilock_all(db, 1) / iunlock_all(db, 1): the whole-database read lock across calls, the way to
 * read many records consistently; 2: the write lock, so that a find and its change are one
 * step. 28 when held already. ilock_rec locks the record under the index against other
 * processes until iunlock_rec (its id in *lock_id); -4 when another holds it after all retries.
 * ilock_timeout sets the record locks' retries (25 tries, 50 ms, 10000 ms); the index file's
 * follow cblock_timeout. */
int ilock_rec(db_obj *db, index_obj *index, int *lock_id);
int iunlock_rec(db_obj *db, int lock_id);
int ilock_all(db_obj *db, int type);
int iunlock_all(db_obj *db, int type);
void ilock_timeout(int tries, int delay_ms, int timeout_ms);
/* iopen_elsewhere: 1 when another process has the database open, 0 when none has (always 0
 * unshared; 1 without an index file, where nothing tells), -1 with 9. It takes no lock: a long
 * reader asks it between its stretches under ilock_all to leave a pause only for others. */
int iopen_elsewhere(db_obj *db);
int itime_delay(int ms);
/* idurability: 0 (the default), a change survives the death of any process at any point, with
 * no sync; 1, it survives a power loss too: the journal and the files are synced (fdatasync)
 * before and after each change is written, which costs a few syncs a change. For the whole
 * process (the B-tree engine's cb_set_durability); the level that was in force before. */
int idurability(int level);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif

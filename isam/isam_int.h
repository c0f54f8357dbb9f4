// SPDX-License-Identifier: MIT
// ISAM record manager internals: the database and index objects, the fetched record, the key
// work buffer, the prefix bytes of the index file, and every I_ routine, grouped by the source
// file that defines it. C++ only; the C interface is isam.h.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "blockio/fileio.h"
#include "blockio/journal.h"
#include "btree/cbtree.h"
#include "isam/isam.h"

// ---------------------------------------------------------------------------------------------
// Named values.

// Field type codes, as stored per field in db_obj::field_type.
enum : unsigned char {
  FT_STRING = 0,   // S: text with its NUL, compared ignoring case
  FT_CSTRING = 1,  // C: text with its NUL, compared exactly
  FT_INT = 2,      // I: signed 16-bit
  FT_UINT = 3,     // U: unsigned 16-bit
  FT_LONG = 4,     // L: signed 32-bit
  FT_FLOAT = 5,    // F: 32-bit floating point
  FT_DOUBLE = 6,   // D: 64-bit floating point
  FT_BINARY = 7    // B: raw bytes of the declared width
};

// db_obj::lock_state bits: holders of an index-file lock in this process.
enum : int {
  LK_LIB_READ = 1,    // library, for one operation
  LK_LIB_WRITE = 2,   // library, for one operation
  LK_USER_READ = 4,   // caller, ilock_all(db, 1)
  LK_USER_WRITE = 8,  // caller, ilock_all(db, 2)
  LK_READ_BITS = LK_LIB_READ | LK_USER_READ,
  LK_WRITE_BITS = LK_LIB_WRITE | LK_USER_WRITE
};

constexpr int kNameBufSize = 260;  // room for a file name, its NUL included
constexpr int kMaxBody = 32767;    // largest slot body: the largest length word
constexpr int kHeaderLockLen = 4;  // bytes 0..3 of the data file, locked while the header is read
constexpr int kSlotLockLen = 2;    // a record lock covers the slot's length word
constexpr int kMaxIndexNumber = 253;  // index numbers run 1..253, below the free-space prefixes

// ---------------------------------------------------------------------------------------------
// Objects.

// One of the caller's record locks: {next, id, offset}; offset 0 = entry free.
struct reclock {
  reclock *next;
  int32_t id;
  int32_t offset;
};

// Part of a string field used in a key: `length` 0 means the whole field.
struct key_part {
  int32_t start;
  int32_t length;
};

// One index of an open database, the physical index (number 0) included. Member of its
// database's `indexes` validity list; `next` must stay the first field.
struct index_obj {
  index_obj *next = nullptr;
  int number = 0;                 // first byte of every key of this index; 0 = physical index
  std::string name;               // as stored in the definition, options included
  cbtree *tree = nullptr;         // own handle (own cursor) on the index file; none if physical
  db_obj *db = nullptr;           // owning database
  int nkeyfields = 0;             // physical index: nfields
  std::vector<int> keyfield;      // data field number of each key field
  uint8_t unique = 0;             // number of ",U" options in the name; nonzero = unique
  std::vector<key_part> keypart;  // one pair per key field, or empty when no spec names a part
  int status = I_BEFORE;          // 1 on a record, -2 before the first, -3 after the last
};

// What the change in progress did to the data file, kept so that it can be taken back when its
// index half cannot be written (undo.cpp). Length words are noted before they are first
// overwritten (one note per offset: the first is the one from before the change); a record body
// rewritten in place is kept whole; every slot appended lies at or past `grew_from`.
struct data_undo {
  int32_t grew_from = -1;   // file size before the change's first append; -1 = none
  int32_t last_append = 0;  // offset of the slot appended last (its length word claims it)
  int16_t claimed_len = 0;  // body length of the slot claimed last for a new record
  std::vector<std::pair<int32_t, int16_t>> words;  // {offset, length word before the change}
  int32_t body_at = 0;       // slot whose body was rewritten in place; 0 = none
  std::vector<char> body;    // that body as it was
  int32_t moved_from = 0;    // a record moved to another slot, with this process's locks ...
  int32_t moved_to = 0;      // ... from moved_from to moved_to; 0 = no move
  bool broken = false;       // a step failed that may have left the change half made
  bool applied = false;      // I_data_undo ran for this change
  bool scoped = false;       // the index file's undo scope is open for this change (I_undo_end)
  bool restored = false;     // the scope put the index file back as it was before the change
  bool held = false;         // the change holds the journal's session open (I_undo_release)
  bool own_session = false;  // ... a session of its own: the journal alone takes it back
  bool jnl_failed = false;   // a pre-image could not be put in the journal: no data-file write
};

// One open database. Member of I_db_objs; `next` must stay the first field.
struct db_obj {
  db_obj *next = nullptr;
  std::string data_name;                  // data file name (".db")
  int data_fd = -1;                       // from _cb_openfile; -1 when none
  int16_t nfields = 0;                    // from the data-file header
  std::vector<char *> field_names;        // nfields + 1 entries into desc_text, last null
  std::vector<char> desc_text;            // the header's descriptor block
  int data_start = 0;                     // offset of the first slot: 4 + desc_len
  std::vector<unsigned char> field_type;  // type code per field
  std::vector<int16_t> bin_width;         // raw-field widths; empty when no raw field
  int min_reclen = 3;                     // smallest possible slot, at most 32
  int read_only = 0;
  int shared = 0;
  int lock_state = 0;            // LK_ bits held
  std::string index_name;        // index file name (".idx"); empty = no index file
  cbtree *def_tree = nullptr;    // definitions and whole-database locks
  cbtree *space_tree = nullptr;  // free-space lists only
  int nindexes = 0;
  index_obj *indexes = nullptr;     // validity list head, newest first
  reclock *reclock_next = nullptr;  // further caller record locks (owned chain)
  int32_t reclock_id = 1;           // the inline first record lock: id ...
  int32_t reclock_offset = 0;       // ... and offset; 0 = free
  int32_t liblock_offset = 0;       // slot under the layer's own short-lived lock; 0 = none
  int32_t phys_offset = 0;          // physical cursor; 0 = none
  data_undo undo;                   // the data-file half of the change in progress
  int32_t size_seen = 0;            // data-file size last measured (reads start from it)
  // The rollback journal NAME.jnl that covers both files (its file 0 the index file, file 1 the
  // data file); null when the database has none (it could not be made, or no index file).
  cb_journal *journal = nullptr;
};

// The validity lists read a member's link at the member's own address.
static_assert(std::is_standard_layout_v<db_obj> && std::is_standard_layout_v<index_obj>,
              "next must be the first field at the object's address");

// One record read by data-file offset.
struct fetched_rec {
  std::vector<char> rec_buf;             // the slot body as read
  int16_t rec_len = 0;                   // I_fetchrec: slot length; I_get_rec: capacity of rec_buf
  std::vector<const void *> rec_fields;  // start of each field in rec_buf; null after the last
};

// The shared key work buffer.
struct key_buffer {
  std::vector<char> buf;  // empty = not created yet
  int size = 0;           // capacity: the B-tree buffer size at the first open
  int len = 0;            // length of the last key built in it
};

// ---------------------------------------------------------------------------------------------
// Process-wide state (state.cpp, descriptors.cpp, keys.cpp, retrieve.cpp).

extern db_obj *I_db_objs;    // open databases (validity list)
extern db_obj *I_db_object;  // database of the public operation in progress
extern db_obj *I_db_last;    // compare memo: database last resolved
extern key_buffer I_db_key;
extern int I_lock_tries;            // data-file lock attempts, 25
extern int I_lock_delay;            // ms between attempts, 50
extern int I_lock_timeout;          // ms overall, 10000
extern int I_msb_first;             // 1 big-endian host, 0 little-endian, -1 other
extern unsigned char I_pfx_index;   // 0x00: definition entries
extern unsigned char I_pfx_offset;  // 0xfe: free-space entries by offset
extern unsigned char I_pfx_size;    // 0xff: free-space entries by size
extern fetched_rec Irec;            // the process-wide fetched record of I_fetchrec
extern char **I_nm_list;            // igetindexnames' list
extern int I_nm_count;              // its capacity in pointers
extern char **I_desc_list;          // igetdesc's list
extern int I_desc_size;             // its size in bytes

// True when `db` is an open database / `ix` one of its indexes.
bool I_valid_db(db_obj *db);
bool I_valid_index(db_obj *db, index_obj *ix);
// Sets isam_errno to code; -1.
int I_fail(int code);
// Common entry of a public function taking a database and an index: sets I_db_object,
// clears isam_errno and checks both handles (false with code 1 or 2).
bool I_enter(db_obj *db, index_obj *ix);
// A public call about to read a shared database that holds no index-file lock: when the journal
// shows a session in progress that is not this process's, the index file's read lock is taken
// for a moment, under which a hot journal is rolled back (the B-tree engine's check). 1, or -1
// with the code (38 when only a process that may write can roll it back). One load from the
// journal's mapped header page when nothing is in progress.
int I_jnl_check(db_obj *db);

// ---------------------------------------------------------------------------------------------
// state.cpp
int exit_fn(void);

// objects.cpp: object creation and file naming.
db_obj *I_new_db_obj(void);
index_obj *I_new_index_obj(void);
char *I_mkdata_filename(const char *name, char *out, int size);
char *I_mkindex_filename(const char *name, char *out, int size);
// The journal's name: the database name with ".jnl" for its extension.
char *I_mkjournal_filename(const char *name, char *out, int size);
char *abs_filename(const char *name, char *out, int size);
char *chg_extent(char *file, const char *ext);

// datafile.cpp: data-file header and slot length words.
int I_init_header(int fd, const char *const *descriptors);
int I_putlen(int fd, int32_t offset, int16_t length);
// The writes of a change to the data file: each once the journal holds what it overwrites (the
// change notes that first, undo.cpp) and, at the power level, once the journal is committed.
// 1, or -1 with code 7 (nothing written when the journal could not be kept).
int I_dwrite(db_obj *db, int32_t offset, int len, const void *data);
int I_dputlen(db_obj *db, int32_t offset, int16_t length);
int I_dtruncate(db_obj *db, int32_t size);
int I_rd_header(db_obj *db);
// Reads the slot length word at offset into len_out: 1, or -1 (len_out 0) with code 7.
int I_getlen(db_obj *db, int32_t offset, int16_t *len_out);
// 1 when a record slot of body length len at offset can be one: after the header, at least
// min_reclen - 2 bytes of body, inside the data file; else -1 with code 7 (damage).
int I_check_body(db_obj *db, int32_t offset, int16_t len);
// 1 when the data file reaches offset `end`, by the size measured last or, when that falls
// short, by measuring it again; 0 when it does not; -1 when it cannot be measured. The file
// only shrinks when a failed append is cut off, which never reaches below a slot that was
// there before it.
int I_data_covers(db_obj *db, int64_t end);
// The same check against a data-file size the caller has just measured.
int I_check_body_in(db_obj *db, int32_t offset, int16_t len, int32_t size);

// open.cpp: create, open, close, flush.
int I_dfcreate(const char *data_name, const char *const *descriptors);
int I_ifcreate(const char *index_name, int block_size);
int I_ins_phys(cbtree *tree);
int I_dfopen(db_obj *db, const char *data_name, int shared, int read_only);
int I_ifopen(db_obj *db, const char *index_name, int shared, int read_only);
int I_next_index(cbtree *tree, char *key_buf, int key_size, int *key_len_out, int32_t *item_out);
index_obj *I_iopen(db_obj *db, const char *definition, int definition_len, int number, int shared,
                   int read_only);
int I_kludge_physical(db_obj *db);
int I_ifclose(db_obj *db);
int I_iclose(db_obj *db, index_obj *index);
int I_dfclose(db_obj *db);

// navigate.cpp
int I_gluekey(index_obj *index, const void *const *values, char *out, int room);
int I_mat_prefix(cbtree *tree, int number);
int I_check_prefix(index_obj *index);
int I_next_phys(db_obj *db, index_obj *index);
int I_head_phys(db_obj *db, index_obj *index);

// retrieve.cpp
int I_lock_cur(db_obj *db, index_obj *index, int32_t *offset_out, int *locked_out);
fetched_rec *I_fetchrec(db_obj *db, int32_t offset);
// I_fetchrec for a change that needs of the record only its length and the values of its key
// fields (a deletion): the body is read as far as its last key field or text field reaches
// (text fields are parsed to their NUL), and the fields after it are checked against the
// slot's length by their widths. The verdict on the slot is I_fetchrec's; the bytes of rec_buf
// past that reach are not read.
fetched_rec *I_fetchkeys(db_obj *db, int32_t offset);
int I_get_rec(db_obj *db, int32_t offset, fetched_rec *rec);
int I_rlserec(fetched_rec *rec);
int I_mark_fields(db_obj *db, const char *body, int length, const void **field_ptrs);
int I_reclen(db_obj *db, int32_t offset, int16_t *len_out);
// Stored width of field i whose value starts at p with `room` bytes left; -1 when a text
// field has no NUL within the room.
int I_field_width(db_obj *db, int i, const char *p, int room);
// Before a change acts on the record `rec` fetched at offset through ix: the key under a keyed
// ix's cursor must be the record's own, and every keyed index must hold exactly (the key the
// record's stored values give, offset), so that nothing is written for a key that names
// another slot, or through an index whose path cannot be read. 1, or -1 with code 7 (the files
// disagree) or 9 (the index file cannot be read there).
int I_check_current(db_obj *db, index_obj *ix, int32_t offset, const fetched_rec *rec);

// descriptors.cpp
int I_mkdesc(const char *name, const char *const *specs, char *buf, int size);
int I_col_str(char *buf, int size, int *used, const char *text);
int I_pull_desc(db_obj *db, const char *entry, int entry_len, index_obj *ix);
int I_count_fields(const char *text, int len);
int I_mat_namelist(const char *name, char *const *list, int count);
const char *match_namelist(const char *name, const char *const *list);

// keys.cpp: index keys, the compare function, free-space keys.
int I_mkkey(index_obj *index, const void *const *values, char *buf, int size);
int I_nextfield(index_obj *index, int pos, int type, const void *value, char *dest, int room);
int I_compare(const char *key1, int len1, const char *key2, int len2);
void I_mk_size_key(int16_t size, char *buf);
void I_mk_offset_key(int32_t offset, char *buf);
void I_get_size(const char *key, int16_t *size_out);
void I_get_offset(const char *key, int32_t *offset_out);
// Drops the compare memo (the database last served and its index).
void I_forget_memo(void);

// lock.cpp
int I_lockfile(db_obj *db, int holder);
int I_unlockfile(db_obj *db, int holder);
int I_liblock(db_obj *db, int32_t offset, int *locked);
int I_libunlock(db_obj *db);
int I_locktest(db_obj *db, int32_t offset);
int I_lock_modify(db_obj *db, int32_t old_offset, int32_t new_offset);
// I_lock_modify for a new slot whose lock this process took already when it claimed the slot
// (new_held 1): the lock then passes to the old slot's holders without being asked for again,
// so that moving the holders cannot fail once the record has moved (only releasing the old
// slot can).
int I_lock_move(db_obj *db, int32_t old_offset, int32_t new_offset, int new_held);
// Releases the slot lock at offset unless the slot still counts as held (I_locktest): 1, or
// -1 with code 27.
int I_release_slot(db_obj *db, int32_t offset);

// The library's index-file read lock (LK_LIB_READ) around B-tree calls that must be one step
// for other processes. Taken only when the database is shared and holds no index-file lock
// yet (a caller's ilock_all then covers the step); released on every path out.
class I_read_lock {
 public:
  explicit I_read_lock(db_obj *db) : db_(db) {}
  ~I_read_lock() { release(); }
  I_read_lock(const I_read_lock &) = delete;
  I_read_lock &operator=(const I_read_lock &) = delete;
  // 1 held or not needed; -4 or -1 (code 26) as I_lockfile.
  int take() {
    if (!db_->shared || db_->lock_state != 0) return 1;
    int r = I_lockfile(db_, LK_LIB_READ);
    taken_ = r == 1;
    return r;
  }
  // 1, or -1 (code 27) when the release failed.
  int release() {
    if (!taken_) return 1;
    taken_ = false;
    return I_unlockfile(db_, LK_LIB_READ);
  }

 private:
  db_obj *db_;
  bool taken_ = false;
};

// navigate.cpp: ifindkey, ifindhead, ifindtail, ifindnext and ifindprev once I_enter has
// passed (the moves that read their record enter once for both).
int I_findkey(db_obj *db, index_obj *index, const void *const *values);
int I_findhead(db_obj *db, index_obj *index);
int I_findtail(db_obj *db, index_obj *index);
int I_findnext(db_obj *db, index_obj *index);
int I_findprev(db_obj *db, index_obj *index);

// retrieve.cpp, under a read lock of the caller's
// igetrec once its arguments are checked, under `read`: a read lock the caller may hold already
// (the move that reached the record took it), let go once the record is locked, as igetrec lets
// go of its own.
int I_getrec(db_obj *db, index_obj *index, I_read_lock *read, char **field_ptrs, char *rec,
             int rec_size);
// igetrecpart likewise.
int I_getrecpart(db_obj *db, index_obj *index, I_read_lock *read, char **field_ptrs, char *rec,
                 int rec_size, int16_t *len_out);

// freespace.cpp
int32_t I_emptyrec(db_obj *db, int16_t *len);
int I_deldata(db_obj *db, int32_t offset, int16_t len);
int I_add_hole(db_obj *db, int32_t offset, int16_t len);
int I_rd_hole_info(cbtree *tree, int32_t *offset_out, int16_t *len_out);
int I_merge_holes(db_obj *db, int32_t p_offset, int16_t p_len, int32_t f_offset, int16_t f_len,
                  int32_t n_offset, int16_t n_len);
int I_adjacent(int32_t offset, int16_t len, int32_t other_offset);
int I_first_hole(cbtree *tree, int16_t *len_out, int32_t *offset_out);
int I_add_size_hole(cbtree *tree, int16_t len, int32_t offset);
int I_add_offset_hole(cbtree *tree, int16_t len, int32_t offset);
int32_t I_rm_hole(cbtree *tree, int16_t len, int32_t offset);
int I_rm_size_hole(cbtree *tree, int16_t len, int32_t offset);
int I_rm_offset_hole(cbtree *tree, int16_t len, int32_t offset);
int32_t I_mod_hole(db_obj *db, int16_t old_len, int32_t old_offset, int16_t new_len,
                   int32_t new_offset);
int I_mod_size_hole(cbtree *tree, int16_t old_len, int32_t old_offset, int16_t new_len,
                    int32_t new_offset);
int I_mod_offset_hole(cbtree *tree, int16_t old_len, int32_t old_offset, int16_t new_len,
                      int32_t new_offset);
// 1 when the hole of body length len at offset is real: the data file holds it (length word
// -len, inside the file) and both free-space lists name it; else -1 with code 7 (9 when the
// index file cannot be read). Checked before a hole is handed out or joined.
int I_check_hole(db_obj *db, int32_t offset, int16_t len);

// add.cpp
int I_adddata(db_obj *db, const void *const *values, int32_t *offset_out);
int I_putrec(db_obj *db, int32_t offset, int16_t len, int nfields, const void *const *values,
             const int *widths);
// Writes a slot handed out for a new record whole, its length word and the fields, in one
// write (the body's bytes past the fields keep what they held): 1, or -1 with code 7.
int I_putslot(db_obj *db, int32_t offset, int16_t len, const void *const *values,
              const int *widths);
void I_calc_fieldlens(const void *const *values, db_obj *db, int *widths);
int I_calc_reclen(const int *widths, int count);
int I_upindexes(db_obj *db, const void *const *values, int32_t offset);
int I_up1index(index_obj *index, const void *const *values, int32_t offset);
// True when values is a list of one non-null pointer per field of db (a new record's values);
// else false with code 35.
bool I_values_given(db_obj *db, const void *const *values);
// Each field's stored width (into *widths) and the body length: 1, or -1 with code 5, or 36
// when the record would pass 32767 bytes.
int I_measure(db_obj *db, const void *const *values, std::vector<int> *widths, int16_t *len);
// I_adddata, but on success the new slot stays under the library lock (liblock_offset) when
// one was taken for it (*locked_out 1), so that it can pass to another holder without a gap.
// liblock_offset must be 0 on entry.
int I_adddata_locked(db_obj *db, const void *const *values, int32_t *offset_out, int *locked_out);
// Frees again the slot of body length len at offset that the change in progress claimed for a
// record and cannot keep: cut off when it was appended and `cut` is set, else made a hole.
void I_unclaim(db_obj *db, int32_t offset, int16_t len, int cut);
// The library write lock of one change of a shared database, unless a write lock is held
// already: 1 taken, 0 not needed, -1 refused (code 26).
int I_change_lock(db_obj *db);
// Ends a change that took the write lock (took_wlock 1): commits the data file, releases the
// lock. Returns result, or -1 with code 7 when the commit failed.
int I_commit_unlock(db_obj *db, int took_wlock, int result);

// delete.cpp
int I_delindexes(db_obj *db, const void *const *values, int32_t offset);
int I_del1index(index_obj *ix, const void *const *values, int32_t offset);
// What deleting and changing a record hold between their first and last steps.
struct I_change {
  int wlock = 0;               // the library write lock was taken for this change
  int reclocked = 0;           // the record's library lock was taken for this change
  int32_t offset = 0;          // the record's slot
  fetched_rec *rec = nullptr;  // its stored values (Irec)
};
// Write lock, the offset under ix's cursor, the record's lock and its stored values: 1, or the
// result to return (what was taken is released again).
// `keys_only`: the change needs only the record's key values (I_fetchkeys), not its body.
int I_begin_change(db_obj *db, index_obj *ix, I_change *c, bool keys_only = false);
// Releases what I_begin_change took, committing the data file first: the final result.
int I_end_change(db_obj *db, I_change *c, int result);
// Moves the physical cursor off a freed or rewritten slot: to the next record, or off the
// slot altogether (lock released, phys_offset 0, status -3) when it cannot be advanced.
void I_phys_leave(db_obj *db, index_obj *phys);
void I_phys_takeoff(db_obj *db, index_obj *phys);

// index.cpp
int I_existing(db_obj *db, index_obj *ix);
int I_newnbr(db_obj *db);
int I_rmentries(index_obj *ix);
int I_rmdef(db_obj *db, index_obj *ix);

// undo.cpp: the data-file half of a change, noted as it is made and taken back on request.
// Starts the notes of a new change, and the index file's undo scope when the change gets one.
void I_undo_begin(db_obj *db);
// Notes the length word `word` that the slot at offset holds before it is first overwritten in
// this change (nothing for a slot this change appended).
void I_undo_word(db_obj *db, int32_t offset, int16_t word);
// Notes the record at offset, about to be rewritten in place.
void I_undo_body(db_obj *db, int32_t offset, const fetched_rec *rec);
// Notes a slot about to be appended at the end of the file (offset = the file size).
void I_undo_append(db_obj *db, int32_t offset);
// Marks the change as possibly half made: a step failed after something was changed, or a step
// that takes a change back failed. A change so marked is taken back whole when it ends
// (I_undo_end, I_commit_unlock).
void I_undo_broken(db_obj *db);
// Puts the data file back as it was before the change: the noted length words and body, the
// file cut back to its old size, this process's locks moved back with a moved record. Best
// effort (the file may be failing); isam_errno is left as it was.
void I_data_undo(db_obj *db);
// Only the locks: a record moved by the change gets this process's locks back on its old slot
// (after the journal took the files back).
void I_undo_locks(db_obj *db);
// Ends the change's hold on the journal's session: the session ends when nothing else of it is
// unwritten. A session whose end cannot be written is rolled back while this process still
// holds the write lock. -1 with code 7 when the change could not be finished so.
int I_undo_release(db_obj *db);
// Ends the change that I_undo_begin started, whose result is `result`. A change whose index file
// was under an undo scope (every change of a database open for writing whose index file takes
// one) and that failed half made has its index file put back as it was before the change, then
// its data file from the notes. The codes are kept.
void I_undo_end(db_obj *db, int result);

// modify.cpp
int I_moddata(db_obj *db, fetched_rec *rec, int32_t old_offset, const void *const *values,
              int32_t *new_offset_out);
int I_mod_in_place(db_obj *db, const void *const *values, const int *widths, int32_t offset,
                   int16_t new_len, int16_t old_len);
int I_modindexes(db_obj *db, const void *const *old_values, int32_t old_offset,
                 const void *const *new_values, int32_t new_offset);
int I_pos_status(index_obj *ix);

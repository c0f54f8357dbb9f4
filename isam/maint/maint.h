// SPDX-License-Identifier: MIT
// Internals shared by the maintenance functions of isamutil.h: the failure message, buffered
// reads of a data file, the walk along its slot chain (with the forward search that salvage
// uses), file names, exclusive use, and the schema of a database. C++ only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "isam/isam_int.h"
#include "isam/isamutil.h"

// ---------------------------------------------------------------------------------------------
// Failure message (maint.cpp).

// Sets isam_errno to code and the message to the formatted text; -1.
__attribute__((format(printf, 2, 3))) int I_mfail(int code, const char *fmt, ...);
// Clears the message (each public maintenance function starts with it).
void I_mclear(void);
// The layer's reason for isam_errno, with the B-tree's reason added for code 9.
std::string I_reason(void);
// The C library's reason for the last failing file-access call.
std::string I_os_reason(void);
// n and its noun in the number n asks for ("1 byte", "2 bytes"; `many` when the plural is not
// the noun and an s: "entries").
std::string I_counted(long long n, const char *one, const char *many = nullptr);

// ---------------------------------------------------------------------------------------------
// Buffered reads of a data file through the file-access table: a few windows of the file kept
// in memory, so that walking the chain and searching forward cost one read per window.
class I_data_reader {
 public:
  I_data_reader(int fd, int32_t size) : fd_(fd), size_(size) {}
  int32_t size() const { return size_; }
  // Copies [off, off + len) into out: false when it is not inside the file or a read fails.
  bool read(int64_t off, int len, void *out);
  // The length word at off: the one salvage has decided on (set_len_word), else the file's.
  bool len_word(int64_t off, int16_t *len);
  // Makes len_word(off) read `len` from now on: a length word that salvage mends, seen so by
  // every later reader of the slot (the indexes, the rejects) before it is written to the file.
  void set_len_word(int64_t off, int16_t len) { words_[off] = len; }
  // True once a read of the file failed (as opposed to a range outside the file).
  bool failed() const { return failed_; }

 private:
  static constexpr int kWindow = 1 << 16;
  static constexpr int kWindows = 4;
  struct Window {
    int64_t start = -1;
    int32_t len = 0;
    uint64_t used = 0;
    std::vector<char> bytes;
  };
  const Window *window_for(int64_t off);

  int fd_;
  int32_t size_;
  bool failed_ = false;
  uint64_t tick_ = 0;
  Window windows_[kWindows];
  std::map<int64_t, int16_t> words_;
};

// ---------------------------------------------------------------------------------------------
// The slot chain.

// What lies at an offset of the data file, read as the start of a slot.
enum class I_slot_kind {
  record,      // a record slot inside the file whose fields parse
  hole,        // a hole inside the file
  bad_fields,  // a record slot inside the file whose fields do not parse
  bad_length,  // a length word that does not fit the file (or -32768, which no slot has)
  unreadable   // the length word cannot be read
};

struct I_slot {
  int32_t offset = 0;
  int16_t len = 0;  // the length word: negative for a hole
  I_slot_kind kind = I_slot_kind::record;
  int32_t leftover = 0;  // a record slot: body bytes after its fields
  int32_t extent() const { return 2 + (len < 0 ? -int32_t{len} : int32_t{len}); }
  int32_t end() const { return offset + extent(); }
};

// A stretch of the data file that does not form slots.
struct I_stretch {
  int32_t offset = 0;
  int32_t length = 0;
};

// Slots that must parse after a candidate offset before a forward search takes it (fewer when
// the chain reaches the end of the file first).
constexpr int kResyncSlots = 4;
// The smallest slot a hole can be: a length word and one byte of body.
constexpr int kMinHoleExtent = 3;

// The most bytes after its record that a record slot left by a sound change carries: a record
// that takes a whole hole leaves fewer than max(min_reclen, 3) (the least rest worth a hole of
// its own), one rewritten shorter in place at most max(min_reclen - 2, 2), and a rebuild may add
// the one or two bytes before a hole that it could not make a hole of. (A record shortened in
// place keeps its whole slot, whatever is left over, only when there are no free-space lists to
// take the tail: a database without its index file, or lists that refused it.)
int I_leftover_bound(const db_obj *db);

// The bytes that the fields of a body of len bytes take (their widths walked by type), or -1
// when they do not all fit in it.
int I_body_used(db_obj *db, const char *body, int len);
// Reads and classifies the slot at off (the body is read for a record slot into *body when
// body is given).
I_slot I_read_slot(db_obj *db, I_data_reader *r, int64_t off, std::vector<char> *body = nullptr);

// Walks the slot chain from data_start to the end of the file. next() hands out every slot in
// turn; a slot that cannot be taken as it stands (bad_length; bad_fields too when
// `fields_break`) ends the walk there until resync() searches forward for the next offset from
// which the chain parses again and hands back the stretch skipped.
class I_chain {
 public:
  I_chain(db_obj *db, I_data_reader *r, bool fields_break)
      : db_(db), r_(r), fields_break_(fields_break), at_(db->data_start) {}
  // 1: a slot in *s (a bad_fields slot too unless fields_break); 0: the chain reached the end
  // of the file exactly; -1: damage at s->offset (s->kind tells which).
  int next(I_slot *s, std::vector<char> *body = nullptr);
  // After -1: the stretch from the damage to the next offset at which the chain parses again
  // (or to the end of the file); the walk goes on from there.
  I_stretch resync();
  int64_t position() const { return at_; }
  // Goes on from off (the end of a slot that salvage has mended).
  void resume_at(int64_t off) { at_ = off; }

 private:
  db_obj *db_;
  I_data_reader *r_;
  bool fields_break_;
  int64_t at_;
  I_slot damage_{};
};

// True when `count` slots (or all of them up to the end of the file) parse from off on, none of
// them a record with more leftover bytes than a stretch of real slots shows. With `one_long`,
// one such record is taken when `count` slots parse after it: a record rewritten in place by a
// change that did not finish keeps its whole slot, however long (for telling whether a chain
// goes on where it stands, not for searching where it goes on).
bool I_parses_from(db_obj *db, I_data_reader *r, int64_t off, int count, bool one_long = false);

// ---------------------------------------------------------------------------------------------
// Files (maint.cpp).

// The data and index file names of a database name: false with code 16 when too long.
bool I_file_names(const char *name, std::string *data_name, std::string *index_name);

// Whether the open that icheck_unopened(name) follows was iopen_db_exclusive(name): true once
// for the database whose exclusive open failed last, which is then forgotten.
bool I_take_exclusive_failure(const char *name);
// iopen_reason, after a failed open that was `shared`, or for this process alone (an exclusive
// open: the files are read as it reads them, under no read lock) (verify.cpp).
const char *I_open_reason(const char *name, bool shared);

// recovery.cpp: the database's journal for the calls that take its files whole.
// The journal's file name for a database name; empty when it is too long.
std::string I_journal_name(const char *name);
// Rolls back a hot journal onto the files: the data file through data_fd (open for writing, the
// whole file locked by the caller), the index file opened here for itself alone (a file another
// process has open, or a missing one, is left: nothing is rolled back). *rolled_back tells. 1, or
// -1 with the message set.
int I_recover_files(const std::string &journal_name, const std::string &index_name, int data_fd,
                    bool *rolled_back);
// Makes the journal of the database `name` void (its files are being made anew).
void I_void_journal(const char *name);
bool I_file_exists(const std::string &path);
// True when the last failed open or lock of `path` was refused by another process's lock (not
// by a missing file or a permission).
bool I_lock_conflict(const std::string &path);
// Makes sure no other process has the index file `index_name` open, by taking (and giving back)
// a lock on all of it. 1 (*exists tells whether the file is there), or -1 with IME_IN_USE or 12.
// The caller must not hold the file open itself: giving the lock back drops the process's locks
// on the file.
int I_probe_index(const std::string &index_name, bool *exists);
// A name beside `path` for a temporary file: path + "." + tag + the process id.
std::string I_temp_name(const std::string &path, const char *tag);
// The database name that gives data and index files beside `data_name` with the same stem and
// a tag of their own (for a temporary database): stem + "-" + tag + pid, no extension.
std::string I_temp_db_name(const std::string &data_name, const char *tag);
// A name for a new file that exists nowhere yet: base, else base.1, base.2, ...
std::string I_fresh_name(const std::string &base);
// Copies the open file `in` (named `from`) into a new file `to` through the file-access table.
// The copy is read through the descriptor the caller holds: opening the file again and closing
// it would drop the process's locks on it. 1 or -1.
int I_copy_file(int in, const std::string &from, const std::string &to);
// Renames through the table: 1, or -1 with the message set.
int I_rename(const std::string &from, const std::string &to);
// Renames each pair in turn; when one fails, those done are undone in reverse order, so that the
// files are as they were. No step may replace a file that must survive a failure. 1, or -1 with
// the message of the failed rename.
int I_rename_all(const std::vector<std::pair<std::string, std::string>> &steps);

// Holds a database's whole-database read lock while a maintenance function reads a shared
// database, unless a whole-database lock is held already.
class I_db_read_lock {
 public:
  explicit I_db_read_lock(db_obj *db) : db_(db) {}
  ~I_db_read_lock() {
    if (taken_) iunlock_all(db_, 1);
  }
  I_db_read_lock(const I_db_read_lock &) = delete;
  I_db_read_lock &operator=(const I_db_read_lock &) = delete;
  // 1 held (or not needed), -1 with the message set.
  int take();

 private:
  db_obj *db_;
  bool taken_ = false;
};

// ---------------------------------------------------------------------------------------------
// Schema (schema.cpp): what a dump's first line holds and what a new database is made from.

struct I_index_def {
  std::string name;                // as stored, options included ("handle_index,U")
  std::vector<std::string> specs;  // key-field specs ("handle,S", "name,S:2,5")
  int number = 0;                  // as stored in the old index file; 0 when not known
};

struct I_schema {
  std::vector<std::string> fields;   // field descriptors
  std::vector<I_index_def> indexes;  // keyed indexes, by number
  int block_size = 0;                // index file block size; 0 when not known
};

// The schema of an open database (its keyed indexes by number).
I_schema I_schema_of(db_obj *db);
// The schema line of a dump.
std::string I_schema_line(const I_schema &s);
// Parses a schema line: 1, or -1 with IME_BAD_DUMP and the reason in *why.
int I_parse_schema(const std::string &line, I_schema *s, std::string *why);
// Reads the definitions and block size from an index file that is not open in this process,
// checking each against the database's fields (db's data file is open). 1 or -1.
int I_read_definitions(db_obj *db, const std::string &index_name, I_schema *s);
// The definition entry `key` with item `number` as a definition of one of db's keyed indexes:
// name, specs and number checked (1..253, key fields that name fields of db). 1 a definition in
// *d; 0 the physical definition; -1 damaged, -2 out of memory, with the reason in *why.
int I_definition_of(db_obj *db, const std::string &key, int32_t number, I_index_def *d,
                    std::string *why);

// Creates a new database `name` (unshared, open) from a schema: fields, indexes in order, block
// size (4096 when not known). NULL with the message set.
db_obj *I_create_from_schema(const char *name, const I_schema &s);
// Removes a database's files, its journal with them (best effort).
void I_remove_db_files(const char *name);

// ---------------------------------------------------------------------------------------------
// Records as JSON (dump.cpp).

// Appends the record whose field values start at `fields` as a JSON array.
void I_record_json(db_obj *db, const void *const *fields, std::string *out);
// Where a dump goes: true when the text was written.
using I_sink = std::function<bool(const std::string &text)>;
// Writes a whole dump (the schema's line, records, closing line) to `put`; used by dump and for
// the rejects file. Records are given as slot offsets of db, read through r. 1, or -1 with the
// message set.
int I_write_dump(db_obj *db, const I_schema &schema, I_data_reader *r,
                 const std::vector<int32_t> &offsets, const I_sink &put, int64_t *written,
                 isam_progress_fn progress, void *ctx);

// ---------------------------------------------------------------------------------------------
// Walking the entries of one prefix of the index file (maint.cpp).

// Walks, in key order, the index-file entries whose first byte is `prefix` (an index number,
// or one of the definition and free-space prefixes) through a handle of its own, so that no
// cursor of the database moves. A walk that takes more than max_steps steps is looping through
// a damaged tree and stops.
class I_key_walk {
 public:
  I_key_walk(db_obj *db, unsigned char prefix, int64_t max_steps);
  ~I_key_walk();
  I_key_walk(const I_key_walk &) = delete;
  I_key_walk &operator=(const I_key_walk &) = delete;
  // 1: on an entry (key(), item()); 0: no more entries of the prefix; -1: the walk failed
  // (cberrcode tells why; looping() when it was stopped).
  int next();
  const std::string &key() const { return key_; }
  int32_t item() const { return item_; }
  bool looping() const { return looping_; }
  // The handle, for searches of the caller's own between steps (they move its cursor: call
  // next() only when not searching).
  cbtree *search_tree();

 private:
  db_obj *db_;
  unsigned char prefix_;
  int64_t max_steps_;
  int64_t steps_ = 0;
  cbtree *walk_ = nullptr;
  cbtree *search_ = nullptr;
  bool started_ = false;
  bool looping_ = false;
  std::string key_;
  int32_t item_ = 0;
  std::vector<char> buf_;
};

// ---------------------------------------------------------------------------------------------
// What an old index file still tells salvage (oldindex.cpp), read entry by entry from every
// block (cbscan) without trusting its tree: the definitions, and where slots of the data file
// start (an index key's item is a record slot, a free-space entry names a hole).

struct I_old_index {
  struct Definition {
    std::string key;   // the definition entry: 0x00, name, NUL, specs each with its NUL
    int32_t item = 0;  // the index number
    int32_t blk = 0;
    bool leaf = false;
  };
  bool scanned = false;  // the file opened and every block was read
  int block_size = 0;
  std::vector<Definition> definitions;  // in file order
  std::vector<int> numbers;             // index numbers whose keys a leaf holds (sorted)
  std::vector<int32_t> record_starts;   // items of index keys, any block (sorted, unique)
  std::vector<int32_t> starts;          // those and the holes' offsets (sorted, unique)
  // {offset, body length} of the offset entries (sorted).
  std::vector<std::pair<int32_t, int32_t>> holes;
  // {item, key} of the index keys in leaves (sorted).
  std::vector<std::pair<int32_t, std::string>> leaf_keys;
  bool names_start(int64_t off) const;
  bool names_record(int64_t off) const;
};

// Reads every block of the index file `path`, which is not open in this process. 1 (out->scanned),
// or -1 with the message set when the file does not open or a block cannot be read.
int I_read_old_index(db_obj *db, const std::string &path, I_old_index *out);

// Where the definitions of a database whose index file cannot be read are found: the intact
// entries of that file's blocks (`old`, when it was scanned), else the backups beside it
// (index_name.bak and its numbered successors, newest first), each read whole or else scanned.
// A source serves only when its definitions are consistent (one per name and per number) and
// name every index whose keys `old` holds. One note per source passed over and one for the one
// taken go to *notes. 1 with s->indexes and s->block_size set, or -1 with the message set (none
// survive).
int I_find_definitions(db_obj *db, const std::string &index_name, const I_old_index &old,
                       I_schema *s, std::vector<std::string> *notes);

// ---------------------------------------------------------------------------------------------
// Salvage of length words (salvage.cpp): where a slot's length word disagrees with its record,
// the slot it is to be.

// What salvage decided about one slot.
struct I_salvaged {
  I_slot slot;  // the slot as it is to be kept (its length word mended when it changed)
  bool mended = false;
  std::string text;  // the decision, for the salvage report
};

class I_salvage {
 public:
  // `old` may be unscanned: then no slot start is known beforehand. The schema's definitions
  // build the keys that a hole must match before a key naming it brings its record back.
  I_salvage(db_obj *db, I_data_reader *r, const I_old_index &old, const I_schema &schema);
  ~I_salvage();
  I_salvage(const I_salvage &) = delete;
  I_salvage &operator=(const I_salvage &) = delete;

  // A slot the chain took: a record slot whose leftover passes I_leftover_bound; a hole that a
  // leaf key of the old index file names; a hole whose word the old index file's free-space
  // entry contradicts. True with the decision in *out.
  bool check(const I_slot &s, I_salvaged *out);
  // A damaged slot (its length word runs past the end of the file, or its fields do not fit
  // it): true when its record is whole and where the next slot starts is found, or, for a
  // negative word, when the old index file tells the hole's length.
  bool keep_damaged(const I_slot &s, I_salvaged *out);

 private:
  bool check_record(const I_slot &s, I_salvaged *out);
  bool revive(const I_slot &s, I_salvaged *out);
  bool hole_from_entry(const I_slot &s, I_salvaged *out);
  bool hole_into_next(const I_slot &s, I_salvaged *out);
  // True when the slots from `from` parse, each as the forward search takes a slot, up to one
  // that starts before `to` and ends past it, and the chain goes on from there.
  bool crosses(int64_t from, int64_t to);
  // Where the record whose fields start at x + 2 ends, found as the start of the next slot:
  // -1 when its fields do not parse or no next slot is found. claimed_end: where the slot's
  // length word says it ends, when that is inside the file (else -1).
  int64_t record_end(int64_t x, int64_t claimed_end, int *used);
  bool reaches(int64_t from, int64_t to);
  // True when the chain parses on from off as it stands (I_parses_from with one long record
  // taken).
  bool continues(int64_t off);
  bool key_names(const I_slot &s, int16_t len);

  db_obj *db_;
  I_data_reader *r_;
  const I_old_index &old_;
  int bound_;
  std::vector<std::unique_ptr<index_obj>> keyed_;  // by number, to build keys
  std::vector<char> body_;
};

// ---------------------------------------------------------------------------------------------
// The database a rebuild or a compaction starts from (rebuild.cpp).

struct I_source {
  db_obj *db = nullptr;  // the data file alone, opened unshared (its whole file locked)
  std::string data_name, index_name;
  bool index_exists = false;
  I_schema schema;                 // fields and index definitions
  int32_t size = 0;                // data file size
  std::vector<I_slot> slots;       // record slots that parse and holes, in file order
  std::vector<I_stretch> skipped;  // damaged stretches skipped (salvage)
  std::vector<I_slot> mended;      // record slots whose length word salvage mends
  std::vector<int32_t> rejected;   // record slots set aside
  I_old_index old;                 // what the old index file tells (salvage)
  ~I_source();
};

// Opens the data file for exclusive use, makes sure no other process has the database open,
// and takes the definitions from the index file or the schema file. 1 or -1.
int I_open_source(const char *name, const isam_rebuild_opts &o, I_source *src);
// Walks the slot chain, skipping damaged stretches when o.salvage (else a damaged chain fails
// with IME_DAMAGED). 1 or -1.
int I_scan_source(I_source *src, const isam_rebuild_opts &o, I_data_reader *r);
// Records the slot at offset as set aside, for the reason given, and reports it.
void I_reject(I_source *src, const isam_rebuild_opts &o, const I_slot &s, const std::string &why);
// Writes the rejected records as a dump beside the database (NAME.rejects, or NAME.rejects.N
// when that exists). 1 (file set; unchanged when nothing was rejected) or -1.
int I_write_rejects(I_source *src, I_data_reader *r, std::string *file);
// The work of a rebuild or a compaction on an opened and scanned source: 1 or -1.
using I_source_work = std::function<int(I_source *src, const isam_rebuild_opts &o, I_data_reader *r,
                                        isam_rebuild_result *res)>;
// What rebuild and compaction share around their own work: the database opened for exclusive
// use, its chain walked, the counts of the result.
int I_rebuild_job(const char *name, const isam_rebuild_opts *opts, isam_rebuild_result *result,
                  const I_source_work &work);
// The key of ix that the record whose fields are given makes, refused by a unique index?
// "" when the record may go in, else the reason.
std::string I_unique_clash(index_obj *ix, const void *const *fields);

// SPDX-License-Identifier: MIT
// Matchmaker database access over the ISAM layer: one process-wide open database, its handle
// index, and the record buffer every read goes through.
//
// A stored entry is one ISAM record {handle text + NUL, MATCH_BODY_SIZE body bytes}, at most
// MATCH_RECORD_SIZE bytes. Its slot may be longer: an entry that reused a free slot less than
// min_reclen (32 for this schema) bytes larger than itself takes the whole slot, so a slot body
// holds at most MATCH_RECORD_SIZE + 31 bytes, which is what `storage` holds.
#include "cleanup/matchdb.h"

#include <cstdio>
#include <cstring>

#include "isam/isam.h"

namespace {

constexpr int kIndexBlockSize = 4096;
constexpr int kMinRecLen = 32;  // 2 + 1 + MATCH_BODY_SIZE, capped at 32
constexpr int kStorageSize = MATCH_RECORD_SIZE + kMinRecLen - 1;
constexpr const char *kIndexName = "handle_index,U";
constexpr int kWriteLock = 2;
// A handle field and the handle text a body begins with, each at most MATCH_HANDLE_SIZE bytes
// with its NUL: the bytes of an entry that read_handles reads.
constexpr int kHandlesRead = 2 * MATCH_HANDLE_SIZE;

char record_desc[24];  // "record,B5116", built at creation
const char *field_desc[3] = {"handle,S", record_desc, nullptr};
const char *name_desc[2] = {"handle,S", nullptr};
const void *record[3] = {nullptr, nullptr, nullptr};
db_obj *db = nullptr;
index_obj *index_table = nullptr;
char storage[kStorageSize];
char *fields[4];

// The handle of the entry last read or inserted: the entry update_match_db replaces. None when
// the cursor has moved without a read.
char current_handle[MATCH_HANDLE_SIZE];
bool has_current = false;

// The handle field of the entry last read, inside storage; null once another call came.
const char *read_key = nullptr;

void forget_current() {
  has_current = false;
  read_key = nullptr;
}

// Remembers handle as the current entry's; one too long for its field is never current.
void set_current(const char *handle) {
  size_t len = strnlen(handle, MATCH_HANDLE_SIZE);
  has_current = len < MATCH_HANDLE_SIZE;
  if (has_current) memcpy(current_handle, handle, len + 1);
}

// Holds the whole-database write lock for one change, so that finding an entry and changing it
// are one step for every other process.
class DbWriteLock {
 public:
  DbWriteLock() : held_(ilock_all(db, kWriteLock) == 1) {}
  ~DbWriteLock() {
    if (held_) iunlock_all(db, kWriteLock);
  }
  DbWriteLock(const DbWriteLock &) = delete;
  DbWriteLock &operator=(const DbWriteLock &) = delete;
  bool held() const { return held_; }

  // Ends a change whose result is r: after a success the data file is committed before the lock
  // goes, as the layer does for changes under its own lock. r, or -1 when that fails.
  int finish(int r) {
    if (r == 1 && iflush_db(db) != 1) r = -1;
    int code = iget_errno();
    held_ = false;
    if (iunlock_all(db, kWriteLock) != 1) return -1;
    iset_errno(code);
    return r;
  }

 private:
  bool held_;
};

// Takes the entry that igetrec, or a move that reads, has just read into storage with result r:
// its body into dst. r as it was, or -1 (isam_errno 7) for a body shorter than the schema.
int took_entry(int r, char *dst) {
  if (r != 1) return r;
  if (fields[0] == nullptr || fields[1] == nullptr) {  // a body shorter than the schema
    iset_errno(IE_DATA_FILE);
    return -1;
  }
  set_current(fields[0]);
  read_key = fields[0];
  if (dst != nullptr) memcpy(dst, fields[1], MATCH_BODY_SIZE);
  return 1;
}

// Reads the entry under the cursor into storage and its body into dst.
int read_entry(char *dst) {
  return took_entry(igetrec(db, index_table, fields, storage, kStorageSize), dst);
}

// Reads of the entry under the cursor only its handle field and the handle text its body begins
// with (into dst, with its NUL): the first kHandlesRead bytes of the record hold both. An entry
// whose handle field or body text reaches past them is read whole, so that dst holds the body's
// text however long (the whole body and a NUL after it when it has none); so is one whose slot
// does not fit storage, which the whole read refuses (code 34) as it refuses it to every read.
int read_handles(char *dst) {
  int16_t len = 0;
  int r = igetrecpart(db, index_table, fields, storage, kHandlesRead, &len);
  if (r != 1) return r;
  const int got = len < kHandlesRead ? len : kHandlesRead;
  const char *body = fields[0] == nullptr ? nullptr : fields[0] + strlen(fields[0]) + 1;
  const void *end = body == nullptr ? nullptr : memchr(body, '\0', storage + got - body);
  if (end == nullptr || len > kStorageSize) {
    r = read_entry(dst);
    if (r == 1 && dst != nullptr) dst[MATCH_BODY_SIZE] = '\0';
    return r;
  }
  set_current(fields[0]);
  read_key = fields[0];
  if (dst != nullptr) memcpy(dst, body, static_cast<const char *>(end) - body + 1);
  return 1;
}

// Puts body's handle into storage and points the record values at both. False (isam_errno 11)
// when the handle does not fit its field, 35 when there is no body.
bool set_record(const char *body) {
  if (body == nullptr) {
    iset_errno(IE_ARGUMENT);
    return false;
  }
  size_t len = strnlen(body, MATCH_HANDLE_SIZE);
  if (len == MATCH_HANDLE_SIZE) {
    iset_errno(IE_KEY_SIZE);
    return false;
  }
  memcpy(storage, body, len + 1);
  record[0] = storage;
  record[1] = body;
  return true;
}

int find_handle(const char *handle) {
  if (handle == nullptr) {
    iset_errno(IE_ARGUMENT);
    return -1;
  }
  const void *values[2] = {handle, nullptr};
  return ifindkey(db, index_table, values);
}

// Positions on the handle and, when it is there, reads its entry into storage (ifindrec): 1 read,
// 3 absent, -1 (35 when there is no handle).
int find_and_read(const char *handle) {
  if (handle == nullptr) {
    iset_errno(IE_ARGUMENT);
    return -1;
  }
  const void *values[2] = {handle, nullptr};
  return ifindrec(db, index_table, values, fields, storage, kStorageSize);
}

// A move that reads the record it reaches (iheadrec, inextrec, ...), into storage and dst.
using MoveRead = int (*)(db_obj *, index_obj *, char **, char *, int);
int move_and_read(MoveRead move_read, char *dst) {
  forget_current();
  return took_entry(move_read(db, index_table, fields, storage, kStorageSize), dst);
}

// A move, and of the entry it reached only the handles (read_handles).
int move_and_read_handles(int (*move)(db_obj *, index_obj *), char *dst) {
  forget_current();
  int r = move(db, index_table);
  return r == 1 ? read_handles(dst) : r;
}

// Closes db keeping the failure code that made it close.
void close_failed() {
  int code = iget_errno();
  iclose_db(db);
  db = nullptr;
  index_table = nullptr;
  iset_errno(code);
}

}  // namespace

int create_match_db(const char *name) {
  if (db != nullptr) return 1;
  snprintf(record_desc, sizeof record_desc, "record,B%d", MATCH_BODY_SIZE);
  db = icreate_db(name, kIndexBlockSize, field_desc);
  if (db == nullptr) return -1;
  // Adding an index needs the unshared open that creation leaves.
  if (imkindex(db, kIndexName, name_desc) != 1) {
    close_failed();
    return -1;
  }
  iclose_db(db);
  db = nullptr;
  return open_match_db(name);
}

int open_match_db(const char *name) {
  if (db != nullptr) return 1;
  forget_current();
  db = iopen_db_shared(name, 1, 0);
  if (db == nullptr) return -1;
  index_table = ihandle(db, kIndexName);
  if (index_table == nullptr) {
    close_failed();
    return -1;
  }
  return 1;
}

void close_match_db(void) {
  if (db == nullptr) return;
  iclose_db(db);
  db = nullptr;
  index_table = nullptr;
  forget_current();
}

int delete_match_db(char *dst, const char *handle) {
  (void)dst;
  forget_current();
  DbWriteLock lock;
  if (!lock.held()) return -1;
  int r = find_handle(handle);
  if (r == I_FOUND) r = idelrec(db, index_table);
  return lock.finish(r);
}

int insert_match_db(const char *body) {
  forget_current();
  if (!set_record(body)) return -1;
  int r = iaddrec(db, index_table, record);
  if (r == 1) set_current(storage);
  return r;
}

int find_match_db(char *dst, const char *handle) {
  forget_current();
  return took_entry(find_and_read(handle), dst);
}

int search_match_db(char *dst, const char *handle) {
  forget_current();
  int r = find_and_read(handle);
  // Absent: the cursor stands on the next greater handle, or on none (the read says which).
  return r == I_NEXT_KEY ? read_entry(dst) : took_entry(r, dst);
}

int getlow_match_db(char *dst) {
  return move_and_read(iheadrec, dst);
}
int gethi_match_db(char *dst) {
  return move_and_read(itailrec, dst);
}
int getnext_match_db(char *dst) {
  return move_and_read(inextrec, dst);
}
int getprev_match_db(char *dst) {
  return move_and_read(iprevrec, dst);
}

int getlow_match_db_handle(char *dst) {
  return move_and_read_handles(ifindhead, dst);
}
int getnext_match_db_handle(char *dst) {
  return move_and_read_handles(ifindnext, dst);
}

const char *key_match_db(void) {
  return read_key;
}

int update_match_db(const char *body) {
  read_key = nullptr;
  if (!has_current) {
    iset_errno(db == nullptr ? IE_BAD_DB : IE_NO_CURRENT);
    return -1;
  }
  char old_handle[MATCH_HANDLE_SIZE];
  memcpy(old_handle, current_handle, sizeof old_handle);
  DbWriteLock lock;
  if (!lock.held()) return -1;
  int r = find_handle(old_handle);
  if (r == I_FOUND) r = set_record(body) ? imodrec(db, index_table, record) : -1;
  if (r == 1) {
    // imodrec leaves the cursor on the entry that followed the old key; one step back returns
    // to the changed entry when its handle is unchanged, and after a rename a walk goes on
    // where it was. Still under the lock, so no other process's entry can come in between.
    set_current(storage);
    ifindprev(db, index_table);
  }
  return lock.finish(r);
}

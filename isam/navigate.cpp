// SPDX-License-Identifier: MIT
// Record navigation: finding an index by name, positioning an index's cursor by key, at either
// end and step by step, and the physical walk over the data file's slots.
//
// A keyed index's position is its own B-tree cursor; `status` says whether that cursor stands
// on one of the index's keys (1), before them (-2) or after them (-3). Since all indexes share
// one tree, every move checks the prefix byte of the key it reached. The physical index walks
// record slots in file order from data_start; in a shared database it keeps its current
// record locked.
#include <strings.h>

#include "btree/cbcursor.h"
#include "isam/isam_int.h"

namespace {

// Status and result from a prefix check of the key a move reached: `off` is the status when
// the key belongs to another index.
int settle(index_obj *ix, int off) {
  // The key the move just saved in the cursor, when asking the tree could give no other.
  int32_t item = 0;
  const char *key = nullptr;
  int len = 0;
  int m = cbcurpeek(ix->tree, true, &item, &key, &len) == 1 && len >= 1
              ? static_cast<unsigned char>(key[0]) == ix->number
              : I_mat_prefix(ix->tree, ix->number);
  if (m == 1) return ix->status = 1;
  if (m == 0) return ix->status = off;
  return -1;
}

// A keyed move and the check of the key it reached, as one step for other processes: under the
// library read lock when the database is shared, so that the B-tree calls share one read slot
// and one look at the file header. A refused or failed lock gives code 9, as a B-tree call
// refused its lock would.
template <class Move>
int as_one_step(db_obj *db, Move move) {
  I_read_lock lock(db);
  if (lock.take() != 1) return I_fail(IE_INDEX_FILE);
  int r = move();
  if (lock.release() != 1) return I_fail(IE_INDEX_FILE);
  return r;
}

// Ends the physical walk: the cursor leaves its record (whose lock goes unless held
// otherwise) and stands after the last.
int walk_end(db_obj *db, index_obj *ix, int32_t old) {
  db->phys_offset = 0;
  I_release_slot(db, old);
  ix->status = I_AFTER;
  return I_AFTER;
}

// The walk found no length word at cand. The chain covers the data file exactly, so that is its
// end only when cand is the end of the file; anywhere else the chain is broken (a length word
// that sends it past the end or into the middle of a slot) or the file cannot be read: code 7,
// and the cursor stays where it was. In a shared database the size is taken while cand is
// locked (or its lock was refused), so that another process's append at cand cannot come
// between.
int at_chain_end(db_obj *db, index_obj *ix, int64_t cand, int32_t old) {
  int32_t size = 0;
  if (_cb_filesize(db->data_fd, &size) != 1 || cand != size) return I_fail(IE_DATA_FILE);
  return walk_end(db, ix, old);
}

// A length word that no slot can have: a record body shorter than the least widths of the
// fields, or a hole of 32768 bytes.
bool impossible_len(const db_obj *db, int16_t len) {
  return len == INT16_MIN || (len >= 0 && len < db->min_reclen - 2);
}

int next_phys_unshared(db_obj *db, index_obj *ix, int64_t cand) {
  for (;;) {
    int16_t len = 0;
    if (cand > INT32_MAX - 2 || _cb_read(db->data_fd, static_cast<int32_t>(cand), 2, &len) != 1)
      return at_chain_end(db, ix, cand, 0);
    if (impossible_len(db, len)) return I_fail(IE_DATA_FILE);
    if (len >= 0) {
      db->phys_offset = static_cast<int32_t>(cand);
      return ix->status = 1;
    }
    cand += 2 + static_cast<int64_t>(-len);
  }
}

int next_phys_shared(db_obj *db, index_obj *ix, int64_t cand) {
  const int32_t old = db->phys_offset;
  int32_t free_locked = 0;  // the previous candidate, a hole this step locked
  for (;;) {
    if (cand > INT32_MAX - 2) {
      I_release_slot(db, free_locked);
      return at_chain_end(db, ix, cand, old);
    }
    int32_t at = static_cast<int32_t>(cand);
    bool took = false;
    bool refused = false;
    if (!I_locktest(db, at)) {
      if (_cb_lock_area(db->data_fd, at, kSlotLockLen, I_lock_tries, I_lock_delay,
                        I_lock_timeout) == 1)
        took = true;
      else
        refused = true;
    }
    I_release_slot(db, free_locked);
    free_locked = 0;
    if (refused) {
      int32_t size = 0;
      // A slot whose length word lies inside the file is a record another process holds;
      // at the end only an append in progress can be locked.
      if (_cb_filesize(db->data_fd, &size) != 1 || cand + 2 <= size) return I_fail(IE_LOCK);
      if (cand != size) return I_fail(IE_DATA_FILE);
      return walk_end(db, ix, old);
    }
    int16_t len = 0;
    bool read = _cb_read(db->data_fd, at, 2, &len) == 1;
    if (!read || impossible_len(db, len)) {
      int r = read ? I_fail(IE_DATA_FILE) : at_chain_end(db, ix, cand, old);
      if (took) I_release_slot(db, at);
      return r;
    }
    if (len < 0) {
      if (took) free_locked = at;
      cand += 2 + static_cast<int64_t>(-len);
      continue;
    }
    db->phys_offset = at;
    I_release_slot(db, old);
    return ix->status = 1;
  }
}

}  // namespace

int I_mat_prefix(cbtree *tree, int number) {
  char b = 0;
  int r = cbkey(tree, &b, 1);
  if (r == 1) return static_cast<unsigned char>(b) == number ? 1 : 0;
  return I_fail(r == -1 ? IE_INDEX_FILE : IE_NO_CURRENT);
}

int I_check_prefix(index_obj *index) {
  char b = 0;
  int r = cbkey(index->tree, &b, 1);
  if (r == 1) {
    int pfx = static_cast<unsigned char>(b);
    index->status = pfx == index->number ? 1 : (pfx > index->number ? I_AFTER : I_BEFORE);
    return index->status;
  }
  if (r == I_BEFORE || r == I_AFTER) return index->status = r;
  return I_fail(r == -1 ? IE_INDEX_FILE : IE_NO_CURRENT);
}

int I_gluekey(index_obj *index, const void *const *values, char *out, int room) {
  if (room < 1) return I_fail(IE_KEY_SIZE);
  out[0] = static_cast<char>(index->number & 0xff);
  int len = 1;
  const db_obj *db = index->db;
  for (int i = 0; i < index->nkeyfields && values != nullptr && values[i] != nullptr; ++i) {
    int type = db->field_type[index->keyfield[i]];
    int n = I_nextfield(index, i, type, values[i], out + len, room - len);
    if (n == 0) return -1;
    len += n;
  }
  I_db_key.len = len;
  return len;
}

int I_next_phys(db_obj *db, index_obj *index) {
  if (index->status == I_AFTER) return I_AFTER;
  int64_t cand = db->data_start;
  if (index->status != I_BEFORE) {
    if (db->phys_offset == 0) return I_fail(IE_NO_CURRENT);
    int16_t len = 0;
    if (I_getlen(db, db->phys_offset, &len) != 1) return -1;
    cand = static_cast<int64_t>(db->phys_offset) + 2 + (len < 0 ? -len : len);
  }
  return db->shared ? next_phys_shared(db, index, cand) : next_phys_unshared(db, index, cand);
}

int I_head_phys(db_obj *db, index_obj *index) {
  index->status = I_BEFORE;
  return I_next_phys(db, index);
}

index_obj *ihandle(db_obj *db, const char *name) {
  I_db_object = db;
  isam_errno = IE_NONE;
  if (!I_valid_db(db)) {
    isam_errno = IE_BAD_DB;
    return nullptr;
  }
  for (index_obj *ix = db->indexes; ix != nullptr && name != nullptr; ix = ix->next)
    if (strcasecmp(ix->name.c_str(), name) == 0) return ix;
  isam_errno = db->index_name.empty() ? IE_INDEX_OPEN : IE_NO_INDEX;
  return nullptr;
}

int ifindkey(db_obj *db, index_obj *index, const void *const *values) {
  if (!I_enter(db, index)) return -1;
  return I_findkey(db, index, values);
}

int I_findkey(db_obj *db, index_obj *index, const void *const *values) {
  if (index->number == 0) return I_fail(IE_PHYSICAL);
  if (values == nullptr) return I_fail(IE_ARGUMENT);  // an empty list is {NULL}
  int len = I_gluekey(index, values, I_db_key.buf.data(), I_db_key.size);
  if (len < 0) return -1;
  return as_one_step(db, [&]() -> int {
    int32_t item = 0;
    int r = cbfind(index->tree, I_db_key.buf.data(), len, &item);
    if (r == I_FOUND) {
      index->status = 1;
      return I_FOUND;
    }
    if (r == I_NEXT_KEY) {
      index->status = I_mat_prefix(index->tree, index->number) == 1 ? 1 : I_AFTER;
      return I_NEXT_KEY;
    }
    if (r == I_BEFORE || r == I_AFTER) {
      index->status = r;
      return I_NEXT_KEY;
    }
    return I_fail(IE_INDEX_FILE);
  });
}

int ifindhead(db_obj *db, index_obj *index) {
  if (!I_enter(db, index)) return -1;
  return I_findhead(db, index);
}

int I_findhead(db_obj *db, index_obj *index) {
  if (index->number == 0) return I_head_phys(db, index);
  return as_one_step(db, [&]() -> int {
    char key = static_cast<char>(index->number);
    int32_t item = 0;
    int r = cbfind(index->tree, &key, 1, &item);
    if (r == I_FOUND || r == I_NEXT_KEY) return settle(index, I_AFTER);
    if (r == I_AFTER) return index->status = I_AFTER;
    isam_errno = IE_INDEX_FILE;
    return r;
  });
}

int ifindtail(db_obj *db, index_obj *index) {
  if (!I_enter(db, index)) return -1;
  return I_findtail(db, index);
}

int I_findtail(db_obj *db, index_obj *index) {
  if (index->number == 0) return I_fail(IE_PHYSICAL);
  I_read_lock lock(db);
  if (lock.take() != 1) return I_fail(IE_INDEX_FILE);
  char key = static_cast<char>(index->number + 1);
  int32_t item = 0;
  int r = cbfind(index->tree, &key, 1, &item);
  if (r == -1) {
    isam_errno = IE_INDEX_FILE;
  } else {
    r = cbprev(index->tree, &item);
    if (r == I_BEFORE || r == I_AFTER) index->status = r;
    if (r == -1) isam_errno = IE_INDEX_FILE;
  }
  if (r == 1) r = settle(index, I_BEFORE);  // still under the lock: no second look at the file
  if (lock.release() != 1) return I_fail(IE_INDEX_FILE);
  return r;
}

int ifindnext(db_obj *db, index_obj *index) {
  if (!I_enter(db, index)) return -1;
  return I_findnext(db, index);
}

int I_findnext(db_obj *db, index_obj *index) {
  if (index->status == I_BEFORE) return I_findhead(db, index);
  if (index->status == I_AFTER) return I_AFTER;
  if (index->number == 0) return I_next_phys(db, index);
  return as_one_step(db, [&]() -> int {
    int32_t item = 0;
    int r = cbnext(index->tree, &item);
    if (r == 1) return settle(index, I_AFTER);
    if (r == I_BEFORE || r == I_AFTER) return index->status = r;
    if (r == -1) isam_errno = IE_INDEX_FILE;
    return r;
  });
}

int ifindprev(db_obj *db, index_obj *index) {
  if (!I_enter(db, index)) return -1;
  return I_findprev(db, index);
}

int I_findprev(db_obj *db, index_obj *index) {
  if (index->number == 0) return I_fail(IE_PHYSICAL);
  if (index->status == I_BEFORE) return I_BEFORE;
  // Held across every call of the move, the step back and the prefix check alike.
  I_read_lock lock(db);
  if (lock.take() != 1) return I_fail(IE_INDEX_FILE);
  int32_t item = 0;
  if (index->status == I_AFTER) {
    char key = static_cast<char>(index->number + 1);
    int r = cbfind(index->tree, &key, 1, &item);
    if (r == I_BEFORE) return index->status = I_BEFORE;
    if (r == -1) return I_fail(IE_INDEX_FILE);
  }
  int r = cbprev(index->tree, &item);
  if (r == I_BEFORE || r == I_AFTER) index->status = r;
  if (r == -1) isam_errno = IE_INDEX_FILE;
  if (r == 1) r = settle(index, I_BEFORE);
  lock.release();
  return r;
}

// SPDX-License-Identifier: MIT
// Record and file locks of a shared database.
//
// Index-file locks go through the B-tree's own lock on def_tree (1 read, 2 write); lock_state
// keeps one bit per holder in this process (LK_ bits) and the B-tree lock of a kind is taken
// with the first bit of that kind and released with the last. Slot locks are byte-range locks
// on the two bytes of a slot's length word. Since one process's locks on a range do not nest,
// a slot lock is released only when no holder in the process is left: the physical cursor
// (phys_offset), the library's own lock (liblock_offset) and the caller's record locks (the
// inline entry reclock_id/reclock_offset, then the chain from reclock_next). An unshared
// database takes no locks at all.
#include <memory>
#include <new>

#include "blockio/vlist.h"
#include "isam/isam_int.h"

namespace {

int kind_bits(int holder) {
  return (holder & LK_READ_BITS) ? LK_READ_BITS : LK_WRITE_BITS;
}

int tree_lock_type(int holder) {
  return (holder & LK_READ_BITS) ? 1 : 2;
}

int lock_slot(db_obj *db, int32_t offset) {
  return _cb_lock_area(db->data_fd, offset, kSlotLockLen, I_lock_tries, I_lock_delay,
                       I_lock_timeout);
}

// The id for a new chained record lock: one above the largest in use (the inline entry's id
// counts, free or not); past the largest int, the lowest free id above the inline one and not
// above 255; 0 when none is left.
int32_t next_lock_id(db_obj *db) {
  int32_t top = db->reclock_id;
  for (reclock *r = db->reclock_next; r != nullptr; r = r->next)
    if (r->id > top) top = r->id;
  if (top < INT32_MAX - 1) return top + 1;
  for (int32_t id = db->reclock_id + 1; id <= 255; ++id) {
    bool used = false;
    for (reclock *r = db->reclock_next; r != nullptr && !used; r = r->next) used = r->id == id;
    if (!used) return id;
  }
  return 0;
}

// Records a granted slot lock as a caller record lock; the id, or 0 with the code set.
int32_t record_lock(db_obj *db, int32_t offset) {
  if (db->reclock_offset == 0) {
    db->reclock_offset = offset;
    return db->reclock_id;
  }
  int32_t id = next_lock_id(db);
  if (id == 0) {
    isam_errno = IE_NO_FREE_ID;
    return 0;
  }
  try {
    std::unique_ptr<reclock> r = std::make_unique<reclock>();
    r->id = id;
    r->offset = offset;
    r->next = db->reclock_next;
    db->reclock_next = r.release();  // owned by the chain until iunlock_rec or close
  } catch (const std::bad_alloc &) {
    isam_errno = IE_NO_MEMORY;
    return 0;
  }
  return id;
}

// The offset of the record under a keyed index's cursor, read under the library read lock
// (`read`) unless some index-file lock is held already: 1, -4 or -1.
int cursor_offset(db_obj *db, index_obj *ix, I_read_lock *read, int32_t *offset) {
  bool held = db->lock_state != 0;
  int r = read->take();
  if (r != 1) return r;
  r = cbcurr(ix->tree, offset);
  if (r == 1) {
    // The entry under the cursor must still be one of this index's keys.
    int c = I_check_prefix(ix);
    if (c != 1) {
      if (c != -1) isam_errno = IE_NO_CURRENT;
      r = -1;
    }
  } else {
    if (r == I_BEFORE || r == I_AFTER) ix->status = r;  // the cursor has left its key
    isam_errno = (!held && (r == -2 || r == -3)) ? IE_NO_CURRENT : IE_INDEX_FILE;
    r = -1;
  }
  return r;
}

}  // namespace

int I_lockfile(db_obj *db, int holder) {
  if ((db->lock_state & kind_bits(holder)) == 0) {
    if (cblock(db->def_tree, tree_lock_type(holder)) != 1) {
      isam_errno = IE_LOCK;
      return cberrcode == CBE_LOCK ? I_LOCKED_OUT : -1;
    }
  }
  db->lock_state |= holder;
  return 1;
}

int I_unlockfile(db_obj *db, int holder) {
  if ((db->lock_state & holder) == 0) return 1;
  db->lock_state &= ~holder;
  if ((db->lock_state & kind_bits(holder)) == 0 &&
      cbunlock(db->def_tree, tree_lock_type(holder)) != 1)
    return I_fail(IE_UNLOCK);
  return 1;
}

int I_locktest(db_obj *db, int32_t offset) {
  if (!db->shared) return 1;
  if (offset == 0) return 0;
  if (db->phys_offset == offset || db->liblock_offset == offset || db->reclock_offset == offset)
    return 1;
  for (reclock *r = db->reclock_next; r != nullptr; r = r->next)
    if (r->offset == offset) return 1;
  return 0;
}

int I_release_slot(db_obj *db, int32_t offset) {
  if (!db->shared || offset == 0 || I_locktest(db, offset)) return 1;
  if (_cb_unlock_area(db->data_fd, offset, kSlotLockLen) != 1) return I_fail(IE_UNLOCK);
  return 1;
}

int I_liblock(db_obj *db, int32_t offset, int *locked) {
  *locked = 0;
  if (I_locktest(db, offset)) return 1;
  if (lock_slot(db, offset) != 1) return I_fail(IE_LOCK);
  *locked = 1;
  db->liblock_offset = offset;
  return 1;
}

int I_libunlock(db_obj *db) {
  int32_t offset = db->liblock_offset;
  db->liblock_offset = 0;
  return I_release_slot(db, offset);
}

int I_lock_modify(db_obj *db, int32_t old_offset, int32_t new_offset) {
  return I_lock_move(db, old_offset, new_offset, 0);
}

int I_lock_move(db_obj *db, int32_t old_offset, int32_t new_offset, int new_held) {
  if (!db->shared) return 1;
  if (!new_held && lock_slot(db, new_offset) != 1) return I_fail(IE_LOCK);
  bool moved = false;
  if (db->liblock_offset == old_offset) {
    db->liblock_offset = new_offset;
    moved = true;
  }
  if (db->reclock_offset == old_offset) {
    db->reclock_offset = new_offset;
    moved = true;
  }
  for (reclock *r = db->reclock_next; r != nullptr; r = r->next) {
    if (r->offset == old_offset) {
      r->offset = new_offset;
      moved = true;
    }
  }
  return I_release_slot(db, moved ? old_offset : new_offset);
}

int ilock_rec(db_obj *db, index_obj *ix, int *lock_id) {
  I_db_object = db;
  if (!I_valid_db(db)) return I_fail(IE_BAD_DB);
  if (!I_valid_index(db, ix)) return I_fail(IE_BAD_INDEX);
  if (ix->status != 1) return I_fail(IE_NO_CURRENT);
  if (!db->shared) return 1;
  int32_t offset = db->phys_offset;
  // Held until the slot is locked: no writer can free or reuse the slot in between.
  I_read_lock read(db);
  if (ix->number != 0) {
    int r = cursor_offset(db, ix, &read, &offset);
    if (r != 1) return r;
  } else if (offset == 0) {
    return I_fail(IE_NO_CURRENT);
  }
  bool refused = !I_locktest(db, offset) && lock_slot(db, offset) != 1;
  read.release();
  if (refused) {
    cberrcode = CBE_LOCK;
    isam_errno = IE_LOCK;
    return I_LOCKED_OUT;
  }
  int32_t id = record_lock(db, offset);
  if (id == 0) {
    I_release_slot(db, offset);
    return -1;
  }
  if (lock_id != nullptr) *lock_id = id;
  return 1;
}

int iunlock_rec(db_obj *db, int lock_id) {
  if (!I_valid_db(db)) return I_fail(IE_BAD_DB);
  if (!db->shared) return 1;
  int32_t offset = 0;
  if (lock_id == db->reclock_id) {
    if (db->reclock_offset == 0) return I_fail(IE_NO_LOCK_ID);
    offset = db->reclock_offset;
    db->reclock_offset = 0;
  } else {
    reclock **link = &db->reclock_next;
    while (*link != nullptr && (*link)->id != lock_id) link = &(*link)->next;
    if (*link == nullptr) return I_fail(IE_NO_LOCK_ID);
    std::unique_ptr<reclock> gone(*link);
    *link = gone->next;
    offset = gone->offset;
  }
  return I_release_slot(db, offset);
}

int ilock_all(db_obj *db, int type) {
  isam_errno = IE_NONE;
  I_db_object = db;
  if (!I_valid_db(db)) return I_fail(IE_BAD_DB);
  int holder = type == 1 ? LK_USER_READ : (type == 2 ? LK_USER_WRITE : 0);
  if (holder == 0) return I_fail(IE_LOCK);
  if (db->lock_state & holder) return I_fail(IE_LOCK_HELD);
  return I_lockfile(db, holder);
}

int iunlock_all(db_obj *db, int type) {
  isam_errno = IE_NONE;
  I_db_object = db;
  if (!I_valid_db(db)) return I_fail(IE_BAD_DB);
  int holder = type == 1 ? LK_USER_READ : (type == 2 ? LK_USER_WRITE : 0);
  if (holder == 0) return I_fail(IE_UNLOCK);
  return I_unlockfile(db, holder);
}

// Every process that has a database open holds its index file open, and with it the lock on
// the index file's byte 0 (the data file keeps no open-time lock once its header is read).
int iopen_elsewhere(db_obj *db) {
  isam_errno = IE_NONE;
  I_db_object = db;
  if (!I_valid_db(db)) return I_fail(IE_BAD_DB);
  if (!db->shared) return 0;
  if (db->def_tree == nullptr) return 1;  // no index file: nothing to ask, so assume one has
  int r = cbopen_elsewhere(db->def_tree);
  return r < 0 ? I_fail(IE_INDEX_FILE) : r;
}

void ilock_timeout(int tries, int delay_ms, int timeout_ms) {
  I_lock_tries = tries;
  I_lock_delay = delay_ms;
  I_lock_timeout = timeout_ms;
}

int itime_delay(int ms) {
  return _cb_delay(ms);
}

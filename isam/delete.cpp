// SPDX-License-Identifier: MIT
// Deleting records: the record under an index's cursor leaves every index and its slot becomes
// a hole. The first steps (write lock, the record's offset, its lock and its stored values) are
// shared with changing a record.
#include "isam/isam_int.h"

namespace {

// The offset of the record under a keyed index's cursor. The change acts only on the record the
// cursor was placed on: when that pair has gone since (another process deleted it, and
// confirming the cursor moved it on with warning 31), nothing is changed and the result is -1
// with code 4. Other results: the index's refreshed status (-2, -3) or -1.
int keyed_offset(index_obj *ix, int32_t *offset) {
  cberrcode = CBE_NONE;
  int r = cbcurr(ix->tree, offset);
  if (r == 1 && cberrcode == CBE_KEY_GONE) {
    I_check_prefix(ix);
    return I_fail(IE_NO_CURRENT);
  }
  if (r == 1) return I_check_prefix(ix);
  if (r == I_BEFORE || r == I_AFTER) {
    ix->status = r;
    return r;
  }
  return I_fail(IE_INDEX_FILE);
}

void release_write_lock(db_obj *db, int took) {
  if (took) I_unlockfile(db, LK_LIB_WRITE);
}

// A deletion that failed after some keys had gone: the record's key goes back into every keyed
// index before `stop` (all of them when stop is null). The codes of the failure are kept.
void put_keys_back(db_obj *db, const void *const *values, int32_t offset, index_obj *stop) {
  int err = isam_errno, cb_err = cberrcode, cb_con = cbconcode, cb_fcn = cbfcncode;
  for (index_obj *ix = db->indexes; ix != stop; ix = ix->next)
    if (ix->number != 0 && I_up1index(ix, values, offset) == 1) I_check_prefix(ix);
  isam_errno = err;
  cberrcode = cb_err;
  cbconcode = cb_con;
  cbfcncode = cb_fcn;
}

// Puts ix's cursor back on the record (its key, offset) after a deletion through it failed.
void stand_on(index_obj *ix, const void *const *values, int32_t offset) {
  int err = isam_errno, cb_err = cberrcode;
  int len = I_mkkey(ix, values, I_db_key.buf.data(), I_db_key.size);
  int32_t item = offset;
  if (len >= 0 && cbfinditem(ix->tree, I_db_key.buf.data(), len, &item) == 2) ix->status = 1;
  isam_errno = err;
  cberrcode = cb_err;
}

}  // namespace

// Write lock (unless one is held), the record's offset under ix's cursor, the record's library
// lock, and its stored values in Irec. 1 when all is held; otherwise what was taken is released
// again and the result for the caller is returned.
int I_begin_change(db_obj *db, index_obj *ix, I_change *c, bool keys_only) {
  *c = I_change{};
  c->wlock = I_change_lock(db);
  if (c->wlock < 0) {
    c->wlock = 0;
    return -1;
  }
  I_undo_begin(db);
  int r = 1;
  if (ix->number == 0) {
    c->offset = db->phys_offset;
    if (c->offset == 0) r = I_fail(IE_NO_CURRENT);
  } else {
    r = keyed_offset(ix, &c->offset);
  }
  if (r == 1 && I_liblock(db, c->offset, &c->reclocked) != 1) r = -1;
  if (r == 1) {
    c->rec = keys_only ? I_fetchkeys(db, c->offset) : I_fetchrec(db, c->offset);
    if (c->rec != nullptr && I_check_current(db, ix, c->offset, c->rec) != 1) {
      I_rlserec(c->rec);
      c->rec = nullptr;
    }
    if (c->rec == nullptr) {
      if (c->reclocked) I_libunlock(db);
      r = -1;
    }
  }
  if (r != 1) {
    I_undo_end(db, r);  // nothing was changed
    I_undo_release(db);
    release_write_lock(db, c->wlock);
  }
  return r;
}

// Releases the stored values and the record's lock, commits the data file and releases the
// write lock when this change took it. The result, or -1 (code 7) when the commit fails.
int I_end_change(db_obj *db, I_change *c, int result) {
  if (c->rec != nullptr) I_rlserec(c->rec);
  if (c->reclocked) I_libunlock(db);
  return I_commit_unlock(db, c->wlock, result);
}

int idelrec(db_obj *db, index_obj *index) {
  if (!I_enter(db, index)) return -1;
  if (index->status != 1) return I_fail(IE_NO_CURRENT);
  if (db->read_only) return I_fail(IE_READ_ONLY);
  I_change c;
  int r = I_begin_change(db, index, &c, true);
  if (r != 1) return r;
  // The keys go first and the slot after: an index that refuses to give up the key (a damaged
  // block) or a slot that cannot be freed leaves the record as it was, every key put back, so
  // that no index is left naming a hole.
  const void *const *values = c.rec->rec_fields.data();
  r = I_delindexes(db, values, c.offset);
  if (r == 1) {
    r = I_deldata(db, c.offset, c.rec->rec_len);
    if (r != 1) {
      // Freeing may have written length words (the slot's, a neighbour's it grew) before a
      // free-space list refused: they are put back from the notes, then the keys.
      I_data_undo(db);
      put_keys_back(db, values, c.offset, nullptr);
    }
  }
  if (r == 1) {
    for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next)
      if (ix->number == 0 && db->phys_offset == c.offset) I_phys_leave(db, ix);
  } else if (index->number != 0) {
    stand_on(index, values, c.offset);
  }
  if (r != 1) I_undo_broken(db);  // keys or the slot may be half put back
  return I_end_change(db, &c, r);
}

// Takes the physical cursor off its slot: lock released (unless held otherwise), no current
// record, status -3.
void I_phys_takeoff(db_obj *db, index_obj *phys) {
  int32_t old = db->phys_offset;
  db->phys_offset = 0;
  phys->status = I_AFTER;
  if (db->shared && old != 0) I_release_slot(db, old);
}

// Moves the physical cursor off a slot that was freed or rewritten under it: on to the next
// record, or, when it cannot be advanced, off the slot altogether. The change that freed the
// slot counts as done either way, so isam_errno is left as it was.
void I_phys_leave(db_obj *db, index_obj *phys) {
  int saved = isam_errno;
  if (I_next_phys(db, phys) == -1) I_phys_takeoff(db, phys);
  isam_errno = saved;
}

// Removes the key of the record at offset from every keyed index. The first index that refuses
// it stops the walk: the keys already removed are put back, and the result is -1 with that
// index's code.
int I_delindexes(db_obj *db, const void *const *values, int32_t offset) {
  for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->number == 0) continue;
    int len = I_mkkey(ix, values, I_db_key.buf.data(), I_db_key.size);
    if (len >= 0 && cbdelete(ix->tree, I_db_key.buf.data(), len, offset) != 1)
      len = I_fail(IE_INDEX_FILE);
    if (len < 0) {
      put_keys_back(db, values, offset, ix);
      return -1;
    }
    I_db_key.len = len;
    I_check_prefix(ix);
  }
  return 1;
}

// Removes the record's key from one index; a cursor that stood on it now stands on the key
// that followed, and the index's status is refreshed from the key under its cursor.
int I_del1index(index_obj *ix, const void *const *values, int32_t offset) {
  int len = I_mkkey(ix, values, I_db_key.buf.data(), I_db_key.size);
  if (len < 0) return -1;
  I_db_key.len = len;
  if (cbdelete(ix->tree, I_db_key.buf.data(), len, offset) != 1) return I_fail(IE_INDEX_FILE);
  return I_check_prefix(ix) == -1 ? -1 : 1;
}

// Changing records: the record under an index's cursor gets new values, in place when its slot
// is long enough, else in a new slot; its key then moves in every index. A new key that a
// unique index holds for another record is refused before anything is written; the whole change
// is undone when an index fails to move the key all the same.
//
// Choices that keep the data file sound when the free-space lists cannot be changed:
// - A record that moved never leaves its old slot as a second live copy: when the old slot
//   cannot be freed, the change is undone (the new slot is freed again, or at least given a
//   negative length word, and the old slot keeps its record and its keys).
// - A slot shortened in place always leaves a readable chain: when its tail cannot be recorded
//   as a hole (or the database has no index file), the record keeps the whole slot.
#include <new>
#include <vector>

#include "isam/isam_int.h"

namespace {

// The second key buffer: the new key while the old one is built in I_db_key. Held for one
// imodrec only.
std::vector<char> I_new_key;

// The B-tree's function and context codes of a duplicate key refused by cbmodify, which a
// refusal found beforehand reports as well.
constexpr int kModifyFunction = 18;  // cbfcncode of cbmodify
constexpr int kRefusalContext = 22;  // cbconcode of the insertion that refuses the key

// Puts the old record back into its slot after a failed write in place.
void restore_in_place(db_obj *db, const fetched_rec *rec, int32_t offset) {
  if (I_putlen(db->data_fd, offset, rec->rec_len) != 1 ||
      (rec->rec_len > 0 &&
       _cb_write(db->data_fd, offset + 2, rec->rec_len, rec->rec_buf.data()) != 1))
    I_undo_broken(db);
}

// The old slot of a moved record could not be freed: the new slot must not stay a second live
// record. It is freed again, or failing that given a negative length word; the old slot's
// length word is written back in case freeing it had already changed it.
void undo_move(db_obj *db, const fetched_rec *rec, int32_t old_offset, int32_t new_offset) {
  I_undo_broken(db);  // freeing the old slot failed part-way, perhaps
  int16_t len = 0;
  if (I_getlen(db, new_offset, &len) == 1 && len > 0 && I_deldata(db, new_offset, len) != 1)
    I_putlen(db->data_fd, new_offset, static_cast<int16_t>(-len));
  I_putlen(db->data_fd, old_offset, rec->rec_len);
}

// Moves one index's key from (old key, old_offset) to (new key, new_offset), then refreshes the
// index's status from the key under its cursor.
int move_key(index_obj *ix, const void *const *old_values, int32_t old_offset,
             const void *const *new_values, int32_t new_offset) {
  int old_len = I_mkkey(ix, old_values, I_db_key.buf.data(), I_db_key.size);
  if (old_len < 0) return -1;
  I_db_key.len = old_len;
  int new_len = I_mkkey(ix, new_values, I_new_key.data(), static_cast<int>(I_new_key.size()));
  if (new_len < 0) return -1;
  if (cbmodify(ix->tree, I_db_key.buf.data(), old_len, old_offset, I_new_key.data(), new_len,
               new_offset, ix->unique ? 0 : 1) == -1)
    return I_fail(IE_INDEX_FILE);
  return I_check_prefix(ix) == -1 ? -1 : 1;
}

// Adds the old values again as a new record (slot *readded) after the new slot was freed; the
// locks this process held on the new slot move with it.
int readd_old(db_obj *db, const void *const *old_values, int32_t new_offset, int32_t *readded) {
  int32_t saved = db->liblock_offset;
  db->liblock_offset = 0;
  int locked = 0;
  int r = I_adddata_locked(db, old_values, readded, &locked);
  db->liblock_offset = saved;
  if (r != 1) return -1;
  if (*readded != new_offset) {
    if (db->undo.moved_to == new_offset) db->undo.moved_to = *readded;
    return I_lock_move(db, new_offset, *readded, locked);
  }
  // Back in the same slot: a lock taken for it here is nobody's unless the slot held one.
  return locked && saved != new_offset ? I_release_slot(db, new_offset) : 1;
}

// Undoes a change whose key move stopped at index `stop`: the new slot is freed, the old
// values are written again (slot R), and every index points at R once more.
int undo_keys(db_obj *db, const void *const *old_values, int32_t old_offset,
              const void *const *new_values, int32_t new_offset, index_obj *stop) {
  int cb_err = cberrcode;
  int16_t len = 0;
  int32_t readded = 0;
  bool ok = I_reclen(db, new_offset, &len) == 1 && I_deldata(db, new_offset, len) == 1 &&
            readd_old(db, old_values, new_offset, &readded) == 1;
  if (ok) {
    bool moved = true;  // indexes before `stop` hold (new key, new_offset)
    for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) {
      if (ix == stop) moved = false;
      if (ix->number == 0) {
        if (db->phys_offset == old_offset || db->phys_offset == new_offset) I_phys_leave(db, ix);
        continue;
      }
      int old_len = I_mkkey(ix, old_values, I_db_key.buf.data(), I_db_key.size);
      const void *const *from_values = moved ? new_values : old_values;
      int from_len = I_mkkey(ix, from_values, I_new_key.data(), static_cast<int>(I_new_key.size()));
      I_db_key.len = old_len;
      if (old_len < 0 || from_len < 0 ||
          cbmodify(ix->tree, I_new_key.data(), from_len, moved ? new_offset : old_offset,
                   I_db_key.buf.data(), old_len, readded, ix->unique ? 0 : 1) == -1 ||
          I_pos_status(ix) == -1)
        I_undo_broken(db);
    }
    isam_errno = IE_INDEX_FILE;
  } else {
    I_undo_broken(db);
  }
  cberrcode = cb_err;
  return -1;
}

// A unique index that already holds the new key for another record refuses the change: checked
// for every unique index before anything is written, so that a refusal changes nothing and
// needs no undo. The search runs on space_tree, whose cursor means nothing between calls, so
// that no index's cursor moves. -1 with code 9 and the B-tree's duplicate-key codes, as the
// refusal by cbmodify would give; -1 with code 11 or 9 when a key cannot be built or looked up.
int check_unique(db_obj *db, const void *const *values, int32_t offset) {
  for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->number == 0 || !ix->unique) continue;
    int len = I_mkkey(ix, values, I_new_key.data(), static_cast<int>(I_new_key.size()));
    if (len < 0) return -1;
    int32_t item = 0;
    int r = cbfind(db->space_tree, I_new_key.data(), len, &item);
    if (r == -1) return I_fail(IE_INDEX_FILE);
    if (r == 2 && item != offset) {
      cberrcode = CBE_DUP_KEY;
      cbconcode = kRefusalContext;
      cbfcncode = kModifyFunction;
      return I_fail(IE_INDEX_FILE);
    }
  }
  return 1;
}

}  // namespace

int imodrec(db_obj *db, index_obj *index, const void *const *values) {
  if (!I_enter(db, index)) return -1;
  if (index->status != 1) return index->status;
  if (db->read_only) return I_fail(IE_READ_ONLY);
  if (values == nullptr) return I_fail(IE_ARGUMENT);
  I_change c;
  int r = I_begin_change(db, index, &c);
  if (r != 1) return r;
  try {
    I_new_key.assign(I_db_key.size, 0);
  } catch (const std::bad_alloc &) {
    return I_end_change(db, &c, I_fail(IE_NO_MEMORY));
  }
  if (check_unique(db, values, c.offset) != 1) {
    std::vector<char>().swap(I_new_key);
    return I_end_change(db, &c, -1);
  }
  int32_t new_offset = 0;
  r = I_moddata(db, c.rec, c.offset, values, &new_offset);
  // Once the new values stand in their slot (new_offset set), the keys follow them, even when
  // this process's locks could not be moved along: the change is then reported as failed, but
  // no index is left naming a slot that became a hole.
  if (new_offset != 0) {
    int k = I_modindexes(db, c.rec->rec_fields.data(), c.offset, values, new_offset);
    if (r == 1 || k != 1) r = k;
  }
  std::vector<char>().swap(I_new_key);
  return I_end_change(db, &c, r);
}

// Writes the new values: in place when the old slot is long enough, else as a new slot, the
// old one then freed and this process's locks moved along. The new slot's offset goes to
// *new_offset_out once the new values are in it and the old slot is free (even when moving
// the locks then fails); it stays untouched when nothing changed.
int I_moddata(db_obj *db, fetched_rec *rec, int32_t old_offset, const void *const *values,
              int32_t *new_offset_out) {
  std::vector<int> widths;
  int16_t len = 0;
  if (I_measure(db, values, &widths, &len) != 1) return -1;
  if (rec->rec_len >= len) {
    I_undo_body(db, old_offset, rec);
    if (I_mod_in_place(db, values, widths.data(), old_offset, len, rec->rec_len) != 1) {
      restore_in_place(db, rec, old_offset);
      return -1;
    }
    *new_offset_out = old_offset;
    return 1;
  }
  int32_t saved = db->liblock_offset;
  db->liblock_offset = 0;
  int32_t offset = 0;
  int locked = 0;
  if (I_adddata_locked(db, values, &offset, &locked) != 1) {
    db->liblock_offset = saved;
    return -1;
  }
  if (I_deldata(db, old_offset, rec->rec_len) != 1) {
    int err = isam_errno;
    undo_move(db, rec, old_offset, offset);
    if (locked) I_libunlock(db);
    db->liblock_offset = saved;
    isam_errno = err;
    return -1;
  }
  db->liblock_offset = saved;
  *new_offset_out = offset;
  db->undo.moved_from = old_offset;
  db->undo.moved_to = offset;
  int r = I_lock_move(db, old_offset, offset, locked);
  if (r != 1 && locked) {
    // The new slot's own lock, taken when it was claimed, passed to no holder.
    int err = isam_errno;
    I_release_slot(db, offset);
    isam_errno = err;
  }
  return r;
}

// Rewrites the slot at offset (body length old_len) with a record of new_len bytes. Unless the
// record keeps the whole slot, the slot's tail becomes a hole.
int I_mod_in_place(db_obj *db, const void *const *values, const int *widths, int32_t offset,
                   int16_t new_len, int16_t old_len) {
  int least = db->min_reclen - 2 > 2 ? db->min_reclen - 2 : 2;
  if (new_len + least >= old_len || db->space_tree == nullptr) new_len = old_len;
  if (I_putrec(db, offset, new_len, db->nfields, values, widths) != 1) return -1;
  if (new_len >= old_len) return 1;
  int saved = isam_errno;
  int32_t tail = offset + new_len + 2;
  if (I_add_hole(db, tail, static_cast<int16_t>(old_len - new_len - 2)) == 1) return 1;
  I_undo_broken(db);  // its lists may name the tail by now
  // The tail could not be recorded as a hole: the record keeps the whole slot.
  if (I_putlen(db->data_fd, offset, old_len) != 1) return -1;
  isam_errno = saved;
  return 1;
}

// Moves the record's key in every index from (old values, old_offset) to (new values,
// new_offset); the physical cursor leaves the old slot. Undone when an index refuses.
int I_modindexes(db_obj *db, const void *const *old_values, int32_t old_offset,
                 const void *const *new_values, int32_t new_offset) {
  for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->number == 0) {
      if (db->phys_offset == old_offset) I_phys_leave(db, ix);
      continue;
    }
    if (move_key(ix, old_values, old_offset, new_values, new_offset) != 1)
      return undo_keys(db, old_values, old_offset, new_values, new_offset, ix);
  }
  return 1;
}

int I_pos_status(index_obj *ix) {
  int32_t item = 0;
  int r = cbcurr(ix->tree, &item);
  if (r == I_BEFORE || r == I_AFTER) {
    ix->status = r;
  } else if (r != 1) {
    return I_fail(IE_INDEX_FILE);
  }
  return I_check_prefix(ix);
}

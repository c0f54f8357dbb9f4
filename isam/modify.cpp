// SPDX-License-Identifier: MIT
// Changing records: the record under an index's cursor gets new values, in place when its slot
// is long enough, else in a new slot; its key then moves in every index. A new key that a
// unique index holds for another record is refused before anything is written.
//
// Order of the steps, so that a failure at any index needs no call on that index and leaves
// the record where it was:
//   1. the new values are written: in place over the old record, the slot kept whole for now;
//      or into a new slot, the old one still holding the old record;
//   2. the keys move, index by index; when one cannot, the indexes before it get their old keys
//      back and the old values stand again (rewritten in place, or the new slot freed);
//   3. only then is the change finished: a slot rewritten in place gives up its tail as a hole,
//      or the old slot of a moved record is freed and this process's locks move to the new one.
// Choices that keep the data file sound when the free-space lists cannot be changed:
// - A record that moved never leaves its old slot as a second live copy: when the old slot
//   cannot be freed, it gets a negative length word at least, and the change fails.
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
  if (I_dputlen(db, offset, rec->rec_len) != 1 ||
      (rec->rec_len > 0 && I_dwrite(db, offset + 2, rec->rec_len, rec->rec_buf.data()) != 1))
    I_undo_broken(db);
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

// What step 1 leaves for steps 2 and 3 (one imodrec at a time).
struct pending_change {
  int16_t new_len = 0;  // the length word written in place (the slot's, or shorter)
  int locked = 0;       // a moved record's new slot was locked when it was claimed
  std::vector<int> widths;
};
pending_change I_pending;

// Moves the keys of the indexes before `stop` (all when it is null) back from (new values,
// new_offset) to (old values, old_offset), after the move stopped at `stop`. A key that cannot be
// moved back marks the change half made.
void move_keys_back(db_obj *db, index_obj *stop, const void *const *old_values, int32_t old_offset,
                    const void *const *new_values, int32_t new_offset) {
  for (index_obj *ix = db->indexes; ix != stop; ix = ix->next) {
    if (ix->number != 0 && move_key(ix, new_values, new_offset, old_values, old_offset) != 1)
      I_undo_broken(db);
  }
}

// Step 3 for a record rewritten in place: unless it kept the whole slot, the slot's tail becomes
// a hole. When the tail cannot be recorded as a hole, the record keeps the whole slot; on a
// shared database the change then fails, so that it is dropped whole (the lists may name part
// of the tail by now).
int free_tail(db_obj *db, int32_t offset, int16_t old_len) {
  int16_t new_len = I_pending.new_len;
  if (new_len >= old_len) return 1;
  int saved = isam_errno;
  int32_t tail = offset + new_len + 2;
  if (I_add_hole(db, tail, static_cast<int16_t>(old_len - new_len - 2)) == 1) return 1;
  int err = isam_errno;
  I_undo_broken(db);
  if (I_dputlen(db, offset, old_len) != 1) return -1;
  if (db->shared) return I_fail(err);
  isam_errno = saved;
  return 1;
}

// Step 3 for a moved record: its old slot is freed and this process's locks move to the new
// one. When the old slot cannot be freed (the lists refuse, or there is no index file), the
// change is undone: every key goes back to the old slot, which gets its length word back, and
// the new slot is freed again, so that no second live copy is left.
int finish_move(db_obj *db, const fetched_rec *rec, int32_t old_offset,
                const void *const *new_values, int32_t new_offset) {
  int locked = I_pending.locked;
  if (I_deldata(db, old_offset, rec->rec_len) != 1) {
    int err = isam_errno, cb_err = cberrcode, cb_con = cbconcode, cb_fcn = cbfcncode;
    I_undo_broken(db);
    move_keys_back(db, nullptr, rec->rec_fields.data(), old_offset, new_values, new_offset);
    I_dputlen(db, old_offset, rec->rec_len);
    I_unclaim(db, new_offset, db->undo.claimed_len, 1);
    if (locked) I_release_slot(db, new_offset);  // the new slot's own lock is nobody's
    cberrcode = cb_err;
    cbconcode = cb_con;
    cbfcncode = cb_fcn;
    return I_fail(err);
  }
  db->undo.moved_from = old_offset;
  db->undo.moved_to = new_offset;
  int r = I_lock_move(db, old_offset, new_offset, locked);
  if (r != 1 && locked) {
    // The new slot's own lock, taken when it was claimed, passed to no holder.
    int err = isam_errno;
    I_release_slot(db, new_offset);
    isam_errno = err;
  }
  return r;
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
  if (!I_values_given(db, values)) return -1;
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
  const void *const *old_values = c.rec->rec_fields.data();
  r = I_moddata(db, c.rec, c.offset, values, &new_offset);
  if (r == 1) r = I_modindexes(db, old_values, c.offset, values, new_offset);
  if (r == 1) {
    r = new_offset == c.offset ? free_tail(db, c.offset, c.rec->rec_len)
                               : finish_move(db, c.rec, c.offset, values, new_offset);
  }
  std::vector<char>().swap(I_new_key);
  return I_end_change(db, &c, r);
}

// Step 1: writes the new values, in place when the old slot is long enough (its tail, if any,
// is freed in step 3), else into a new slot, the old one left as it is. *new_offset_out
// receives where they went; on failure nothing is left changed.
int I_moddata(db_obj *db, fetched_rec *rec, int32_t old_offset, const void *const *values,
              int32_t *new_offset_out) {
  int16_t len = 0;
  if (I_measure(db, values, &I_pending.widths, &len) != 1) return -1;
  I_pending.new_len = len;
  I_pending.locked = 0;
  if (rec->rec_len >= len) {
    I_undo_body(db, old_offset, rec);
    if (I_mod_in_place(db, values, I_pending.widths.data(), old_offset, len, rec->rec_len) != 1) {
      int err = isam_errno;
      restore_in_place(db, rec, old_offset);
      return I_fail(err);
    }
    *new_offset_out = old_offset;
    return 1;
  }
  int32_t saved = db->liblock_offset;
  db->liblock_offset = 0;
  int32_t offset = 0;
  int r = I_adddata_locked(db, values, &offset, &I_pending.locked);
  db->liblock_offset = saved;
  if (r != 1) return -1;
  *new_offset_out = offset;
  return 1;
}

// Rewrites the slot at offset (body length old_len) with a record of new_len bytes: the record
// keeps the whole slot when the rest would be too short to be worth a hole (or there are no
// lists to hold one); otherwise its length word is new_len, and the tail beyond it is made a
// hole once the keys have moved (free_tail).
int I_mod_in_place(db_obj *db, const void *const *values, const int *widths, int32_t offset,
                   int16_t new_len, int16_t old_len) {
  int least = db->min_reclen - 2 > 2 ? db->min_reclen - 2 : 2;
  if (new_len + least >= old_len || db->space_tree == nullptr) new_len = old_len;
  I_pending.new_len = new_len;
  return I_putrec(db, offset, new_len, db->nfields, values, widths);
}

// Step 2: moves the record's key in every index from (old values, old_offset) to (new values,
// new_offset); the physical cursor leaves the old slot. When an index cannot take the move,
// the indexes before it get their old keys back and the old values stand again: rewritten in
// place, or the new slot freed (the old slot still holds them). The index that failed is not
// called again.
int I_modindexes(db_obj *db, const void *const *old_values, int32_t old_offset,
                 const void *const *new_values, int32_t new_offset) {
  for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->number == 0) {
      if (db->phys_offset == old_offset) I_phys_leave(db, ix);
      continue;
    }
    if (move_key(ix, old_values, old_offset, new_values, new_offset) == 1) continue;
    int err = isam_errno, cb_err = cberrcode, cb_con = cbconcode, cb_fcn = cbfcncode;
    move_keys_back(db, ix, old_values, old_offset, new_values, new_offset);
    if (new_offset == old_offset) {
      restore_in_place(db, &Irec, old_offset);  // imodrec's fetched record
    } else {
      I_unclaim(db, new_offset, db->undo.claimed_len, 1);
      if (I_pending.locked) I_release_slot(db, new_offset);
    }
    isam_errno = err;
    cberrcode = cb_err;
    cbconcode = cb_con;
    cbfcncode = cb_fcn;
    return -1;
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

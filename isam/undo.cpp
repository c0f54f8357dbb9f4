// SPDX-License-Identifier: MIT
// The data-file half of one change (an add, a deletion or a modification), noted while it is
// made so that the data file can be put back as it was when the change's index half cannot be
// written (I_commit_unlock, add.cpp).
//
// What is noted, and why it is enough: the data file is a chain of slots, each a length word and
// a body, and the only bytes that carry meaning are the length words at slot starts and the
// bodies of records. A change writes
//   - length words at slot starts that existed before it (a hole it takes or that grows, a
//     record it frees): the first value seen for each offset is noted;
//   - length words inside the body of a hole it takes (the rest of a split hole): no note, the
//     hole's own word put back covers them again;
//   - a record body in place (a shorter or equal record written over the old one): the old body
//     is noted whole, which also covers the length word of a tail hole cut from it;
//   - anything at or past the old end of the file (an append): taken back by cutting the file.
// Taking back writes the noted words, then the body, then cuts the file, so that the chain and
// every record are as before the change; hole bodies may keep other bytes, which mean nothing.
//
// The index half. Every change runs under an undo scope of the index file (cbchange_begin),
// which keeps every block its B-tree calls touch as it was before the first of them: when the
// change fails half made, the scope puts the index file back as it was, and the notes the data
// file. A shared change holds the index file's write lock throughout (the layer's own, or the
// caller's), so no other process sees it before it is taken back. Dropping the unwritten blocks
// instead (cbdiscard) is not enough even under the layer's own lock: the buffer pool writes a
// changed block early when it needs the buffer, and a dropped change would leave that block in
// the file. Undoing call by call (putting removed keys back with insertions, say) can itself be
// refused on a damaged tree, or land where a walk does not come.
#include <algorithm>
#include <new>

#include "isam/isam_int.h"

void I_undo_begin(db_obj *db) {
  data_undo &u = db->undo;
  u.grew_from = -1;
  u.last_append = 0;
  u.claimed_len = 0;
  u.words.clear();
  u.body_at = 0;
  u.body.clear();
  u.moved_from = 0;
  u.moved_to = 0;
  u.broken = false;
  u.applied = false;
  u.scoped = false;
  u.restored = false;
  if (db->def_tree != nullptr && !db->read_only) {
    int cb_err = cberrcode, cb_con = cbconcode, cb_fcn = cbfcncode;
    u.scoped = cbchange_begin(db->def_tree) == 1;
    cberrcode = cb_err;
    cbconcode = cb_con;
    cbfcncode = cb_fcn;
  }
}

void I_undo_end(db_obj *db, int result) {
  data_undo &u = db->undo;
  if (!u.scoped) return;
  u.scoped = false;
  int err = isam_errno, cb_err = cberrcode, cb_con = cbconcode, cb_fcn = cbfcncode;
  bool take_back = result == -1 && u.broken;
  if (cbchange_end(db->def_tree, take_back ? 1 : 0) == 1 && take_back) {
    u.restored = true;
    I_data_undo(db);
  }
  isam_errno = err;
  cberrcode = cb_err;
  cbconcode = cb_con;
  cbfcncode = cb_fcn;
}

void I_undo_broken(db_obj *db) {
  db->undo.broken = true;
}

void I_undo_word(db_obj *db, int32_t offset, int16_t word) {
  data_undo &u = db->undo;
  if (u.grew_from >= 0 && offset >= u.grew_from) return;
  for (const auto &w : u.words)
    if (w.first == offset) return;
  try {
    u.words.emplace_back(offset, word);
  } catch (const std::bad_alloc &) {
    // Only the taking back of a failed write-back would miss it.
  }
}

void I_undo_body(db_obj *db, int32_t offset, const fetched_rec *rec) {
  data_undo &u = db->undo;
  I_undo_word(db, offset, rec->rec_len);
  if (u.body_at != 0) return;
  try {
    size_t n = rec->rec_len > 0 ? static_cast<size_t>(rec->rec_len) : 0;
    u.body.assign(rec->rec_buf.begin(), rec->rec_buf.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                   n, rec->rec_buf.size())));
    u.body_at = offset;
  } catch (const std::bad_alloc &) {
    u.body.clear();
  }
}

void I_undo_append(db_obj *db, int32_t offset) {
  data_undo &u = db->undo;
  if (u.grew_from < 0) u.grew_from = offset;
  u.last_append = offset;
}

void I_data_undo(db_obj *db) {
  data_undo &u = db->undo;
  int saved = isam_errno;
  for (auto w = u.words.rbegin(); w != u.words.rend(); ++w)
    I_putlen(db->data_fd, w->first, w->second);
  if (u.body_at != 0 && !u.body.empty())
    _cb_write(db->data_fd, u.body_at + 2, static_cast<int>(u.body.size()), u.body.data());
  if (u.grew_from >= 0) _cb_truncate(db->data_fd, u.grew_from);
  if (u.moved_to != 0) I_lock_modify(db, u.moved_to, u.moved_from);
  u.applied = true;
  isam_errno = saved;
}

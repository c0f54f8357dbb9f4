// SPDX-License-Identifier: MIT
// The data-file half of one change (an add, a deletion or a modification), noted while it is
// made: into the database's journal, so that a crash, or a write that fails, takes the whole
// change back in every process; and in memory, so that a change that fails half made inside a
// longer session of the journal can be taken back alone.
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
// Every note goes to the journal (blockio/journal.h) before the write it protects (I_dwrite
// refuses to write once a note could not be kept).
//
// The journal's session. Each change holds it open (I_undo_begin .. I_undo_release), so that it
// ends only when both halves of everything it covers are in the files: the index file's blocks
// join it as the B-tree engine writes their pre-images. A shared change under the layer's own
// write lock is a session of its own: when it fails half made, the whole session is rolled back
// (I_commit_unlock) and nothing more is needed. A change inside a longer session (a caller's
// ilock_all(db, 2), or an unshared database, whose session runs from one flush to the next) is
// taken back alone when it fails half made: the index file by an undo scope (cbchange_begin),
// which keeps every block its B-tree calls touch as it was before the first of them, the data
// file from the notes in memory. Undoing call by call (putting removed keys back with
// insertions, say) can itself be refused on a damaged tree, or land where a walk does not come.
#include <algorithm>
#include <new>

#include "btree/cbjournal.h"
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
  u.jnl_failed = false;
  u.held = db->journal != nullptr && !db->read_only;
  if (u.held) jnl_hold(db->journal);
  // A session of its own needs no scope: the journal takes the whole change back.
  u.own_session = u.held && db->shared && (db->lock_state & LK_USER_WRITE) == 0;
  if (db->def_tree != nullptr && !db->read_only && !u.own_session) {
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

namespace {

// Puts the pre-image of the `len` bytes at offset into the journal; a note that cannot be kept
// stops every data-file write of the change (I_dwrite).
void journal_bytes(db_obj *db, int32_t offset, int len, const void *old) {
  if (db->journal != nullptr && jnl_bytes(db->journal, kJnlDataFile, offset, len, old) != 1)
    db->undo.jnl_failed = true;
}

}  // namespace

void I_undo_word(db_obj *db, int32_t offset, int16_t word) {
  data_undo &u = db->undo;
  if (u.grew_from >= 0 && offset >= u.grew_from) return;
  for (const auto &w : u.words)
    if (w.first == offset) return;
  journal_bytes(db, offset, 2, &word);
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
  size_t n = rec->rec_len > 0 ? static_cast<size_t>(rec->rec_len) : 0;
  journal_bytes(db, offset + 2, static_cast<int>(std::min(n, rec->rec_buf.size())),
                rec->rec_buf.data());
  try {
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
  if (db->journal != nullptr && jnl_size(db->journal, kJnlDataFile, offset) != 1)
    u.jnl_failed = true;
}

void I_data_undo(db_obj *db) {
  data_undo &u = db->undo;
  int saved = isam_errno;
  for (auto w = u.words.rbegin(); w != u.words.rend(); ++w) I_dputlen(db, w->first, w->second);
  if (u.body_at != 0 && !u.body.empty())
    I_dwrite(db, u.body_at + 2, static_cast<int>(u.body.size()), u.body.data());
  if (u.grew_from >= 0) I_dtruncate(db, u.grew_from);
  I_undo_locks(db);
  isam_errno = saved;
}

void I_undo_locks(db_obj *db) {
  data_undo &u = db->undo;
  int saved = isam_errno;
  if (u.moved_to != 0) I_lock_modify(db, u.moved_to, u.moved_from);
  u.moved_to = 0;
  u.applied = true;
  isam_errno = saved;
}

int I_undo_release(db_obj *db) {
  data_undo &u = db->undo;
  if (!u.held) return 1;
  u.held = false;
  if (jnl_release(db->journal) == 1) return 1;
  // The change is in the files but the journal could not say so. A session of its own is taken
  // back before another process can find it in progress (this process holds the write lock); a
  // longer one stays for its next end, or for the rollback after a crash.
  if (!u.own_session) return I_fail(IE_DATA_FILE);
  int err = isam_errno, cb_err = cberrcode, cb_con = cbconcode, cb_fcn = cbfcncode;
  if (db->def_tree != nullptr) cbjournal_abandon(db->def_tree);
  I_undo_locks(db);
  cberrcode = cb_err;
  cbconcode = cb_con;
  cbfcncode = cb_fcn;
  isam_errno = err;
  return I_fail(IE_DATA_FILE);
}

// SPDX-License-Identifier: MIT
// A B-tree file's rollback journal (blockio/journal.h): every change is all or nothing across a
// crash, and a change cut short is rolled back by the next process that reads the file.
//
// A file opened for writing keeps its journal beside it, made by the open when it is missing.
// What a change writes before the file is touched: it joins the journal's session (begun, and
// the journal marked in progress, by the first change after the file was last complete); each
// block it fetches to change (B_fetch_node) goes into the journal as the file holds it the first
// time in the session; the header, when it is written, is noted first. Blocks past the file's
// last block when it joined the session were made by the session and need nothing: a rollback
// puts back the header, which does not name them. The pool asks before every block it writes
// (the write-back, or a buffer freed early), so that no block reaches the file without its
// pre-image (one the change did not fetch to change, read from the file then) and, at the power
// level, before the journal was committed.
//
// When the session ends: a shared file's once its write-back has written everything (before the
// write range goes: no other process may find a session in progress that a live writer owns);
// an unshared file's at each complete write-back (a flush, a close, the pool writing a block
// early is none). A write-back that could not write everything rolls the session back while the
// write range is still held, so that every process reads the file as before the change.
//
// Detection costs a reading operation nothing: it takes its read slot and reads the header as
// always, then looks at the journal's state word in the mapped header page. A hot journal found
// under a read slot is rolled back under the write range: the slot is given up, the write range
// taken (waiting, like a writer, for the readers to leave; of several processes that found the
// journal hot, the first to get the range rolls it back and the others find it finished), and
// the slot taken again, after which the operation reads the header afresh.
#include "btree/cbjournal.h"

#include <new>
#include <string>
#include <vector>

#include "btree/btree_int.h"

namespace {

// Journals asked for by the layer above for files about to be opened (cbjournal_use).
struct Wanted {
  std::string name;
  cb_journal *journal;
};
std::vector<Wanted> &wanted() {
  static std::vector<Wanted> w;
  return w;
}

// The journal beside a B-tree file used on its own: the file's name with "-jnl" added (an ISAM
// database's journal, NAME.jnl, replaces the extension: the two never meet).
std::string own_journal_name(const cbctl *ctl) {
  return ctl->name + "-jnl";
}

bool joined(const cbctl *ctl) {
  return ctl->jnl_joined && jnl_active(ctl->journal) && ctl->jnl_salt == ctl->journal->salt;
}

// Takes part in the journal's session, beginning one when none is active.
int join(cbctl *ctl) {
  cb_journal *j = ctl->journal;
  if (joined(ctl)) return 1;
  if (jnl_begin(j) != 1) return B_fail(CBE_WRITE, CBC_JOURNAL);
  ctl->jnl_joined = true;
  ctl->jnl_salt = j->salt;
  ctl->jnl_last_blk = H_last_blk(ctl);
  return 1;
}

void hook(cbctl *ctl, bool on) {
  ctl->bfile->before_write = on ? B_jnl_before_write : nullptr;
  ctl->bfile->hook_ctx = on ? ctl : nullptr;
}

// Forgets everything this process knew of the file after a rollback changed it: its cached
// blocks, what it knew of their order, and its header image, whose count is moved away from the
// file's so that the next synchronisation takes the file's header.
void forget_file(cbctl *ctl) {
  purge_blks(ctl->bfile);
  B_order_forget(ctl);
  uint32_t cnt = static_cast<uint32_t>(H_change_cnt(ctl));
  H_set_change_cnt(ctl, static_cast<int32_t>(cnt ^ 0x80000000u));
  ctl->synced = 0;
  ctl->sync_pending = 0;
}

int roll(cbctl *ctl) {
  ctl->jnl_joined = false;
  if (jnl_rollback(ctl->journal) != 1) {
    forget_file(ctl);
    return B_fail(CBE_WRITE, CBC_JOURNAL);
  }
  forget_file(ctl);
  ++ctl->jnl_rollbacks;
  return 1;
}

bool files_writable(const cb_journal *j) {
  for (const jnl_file &f : j->files)
    if (f.fd >= 0 && !f.writable) return false;
  return true;
}

// Rolls back the hot journal of the file: at once when this process holds the write range (or
// the file is not shared), else after trading its read slot for the write range.
int recover(cbctl *ctl) {
  cb_journal *j = ctl->journal;
  if (ctl->read_only || !files_writable(j)) return B_fail(CBE_HOT, CBC_JOURNAL);
  if (!ctl->shared || (ctl->lock_state & kLockWrite)) return roll(ctl);
  int saved = 0;
  if (B_rollback_lock(ctl, &saved) != 1) return -1;
  // Another process may have rolled it back while this one waited for the range.
  unsigned char now[kHdrSize];
  int r = 1;
  if (_cb_read(ctl->bfile->fd, 0, kHdrSize, now) != 1) {
    r = B_fail(CBE_READ, CBC_JOURNAL);
  } else if (jnl_candidate(j)) {
    int hot = jnl_hot(j, now, kHdrSize);
    if (hot < 0) r = B_fail(CBE_READ, CBC_JOURNAL);
    if (hot == 1) r = roll(ctl);
  }
  int err = cberrcode, con = cbconcode;
  if (B_rollback_unlock(ctl, saved) != 1 && r == 1) return -1;
  if (r != 1) B_fail(err, con);
  ctl->synced = 0;
  return r;
}

// The header as an unshared file holds it, read into the image after a rollback.
int reload_header(cbctl *ctl) {
  unsigned char hdr[kHdrSize];
  if (_cb_read(ctl->bfile->fd, 0, kHdrSize, hdr) != 1) return B_fail(CBE_READ, CBC_JOURNAL);
  if (B_calc_parity(hdr, parity_words + 1) != 0 || !B_ctl_header_fits(ctl, hdr))
    return B_fail(CBE_PARITY, CBC_JOURNAL);
  std::memcpy(ctl->hdr, hdr, kHdrSize);
  ctl->seen_cnt = H_change_cnt(ctl);
  B_jnl_seen(ctl, hdr);
  return 1;
}

}  // namespace

int B_jnl_open_own(cbctl *ctl, bool create) {
  std::vector<Wanted> &w = wanted();
  for (auto it = w.begin(); it != w.end(); ++it) {
    if (it->name != ctl->name) continue;
    cb_journal *j = it->journal;
    w.erase(it);
    ctl->no_journal = j == nullptr;
    if (j == nullptr) return 0;
    ctl->journal = j;
    ctl->own_journal = false;
    jnl_attach(j, kJnlBtreeFile, ctl->bfile->fd, !ctl->read_only, ctl->bfile->blk_size);
    jnl_set_guard(j, ctl->file_hdr, kHdrSize);
    hook(ctl, true);
    return 1;
  }
  if (ctl->no_journal) return 0;
  JnlOpenError why = JnlOpenError::kNone;
  std::string path = own_journal_name(ctl);
  bool writable = !ctl->read_only;
  cb_journal *j = nullptr;
  if (writable && create) j = jnl_open(path.c_str(), true, true, ctl->shared != 0, &why);
  // Where it cannot be made (a directory this process may not write), one that exists is used;
  // where none exists, the file goes without.
  if (j == nullptr && why != JnlOpenError::kNotJournal)
    j = jnl_open(path.c_str(), writable, false, ctl->shared != 0, &why);
  if (j == nullptr) {
    if (why != JnlOpenError::kMissing) return B_fail(CBE_OPEN, CBC_JOURNAL);
    ctl->no_journal = writable && create;  // a writer that could not make one does not try again
    return 0;
  }
  ctl->journal = j;
  ctl->own_journal = true;
  jnl_attach(j, kJnlBtreeFile, ctl->bfile->fd, writable, ctl->bfile->blk_size);
  jnl_set_guard(j, ctl->file_hdr, kHdrSize);
  hook(ctl, true);
  return 1;
}

void B_jnl_close(cbctl *ctl) {
  cb_journal *j = ctl->journal;
  if (j == nullptr) return;
  // An unshared file whose last write-back failed: put back what reached it (a shared file's
  // session never outlives the write range; one left here is another process's to roll back).
  if (joined(ctl) && !ctl->shared && !ctl->read_only) roll(ctl);
  ctl->jnl_joined = false;
  jnl_detach(j, kJnlBtreeFile);
  if (ctl->own_journal) jnl_close(j);
  ctl->journal = nullptr;
  ctl->own_journal = false;
  hook(ctl, false);
}

int B_jnl_change(cbctl *ctl) {
  if (ctl->journal == nullptr) return 1;  // none could be had: changes go on as without one
  if (join(ctl) != 1) return -1;
  jnl_pending(ctl->journal, kJnlBtreeFile, true);
  return 1;
}

int B_jnl_capture(cbctl *ctl, int32_t blk_no, const char *data) {
  cb_journal *j = ctl->journal;
  if (j == nullptr || !joined(ctl) || blk_no > ctl->jnl_last_blk || blk_no <= 0) return 1;
  int bs = ctl->bfile->blk_size;
  if (jnl_covered(j, kJnlBtreeFile, int64_t{blk_no} * bs, bs)) return 1;
  if (blk_dirty(data)) return B_jnl_before_write(ctl, blk_no) == 1 ? 1 : -1;  // not the file's
  return jnl_block(j, blk_no, data) == 1 ? 1 : B_fail(CBE_WRITE, CBC_JOURNAL);
}

int B_jnl_note(cbctl *ctl, const unsigned char *hdr) {
  cb_journal *j = ctl->journal;
  if (j == nullptr) return 1;
  if (join(ctl) != 1) return -1;
  return jnl_noted(j, hdr, kHdrSize) == 1 ? 1 : B_fail(CBE_WRITE, CBC_JOURNAL);
}

int B_jnl_header(cbctl *ctl, const unsigned char *hdr) {
  if (B_jnl_note(ctl, hdr) != 1) return -1;
  if (ctl->journal != nullptr && jnl_before_write(ctl->journal, kJnlBtreeFile) != 1)
    return B_fail(CBE_WRITE, CBC_JOURNAL);
  return 1;
}

int B_jnl_before_write(void *ctx, int32_t blk_no) {
  cbctl *ctl = static_cast<cbctl *>(ctx);
  cb_journal *j = ctl->journal;
  if (j == nullptr) return 1;
  if (join(ctl) != 1) return -1;
  int bs = ctl->bfile->blk_size;
  if (blk_no > 0 && blk_no <= ctl->jnl_last_blk &&
      !jnl_covered(j, kJnlBtreeFile, int64_t{blk_no} * bs, bs)) {
    // A block changed without its pre-image: the file's version is read for it. A block the
    // file does not reach yet has none to keep.
    try {
      ctl->jnl_scratch.resize(static_cast<size_t>(bs));
    } catch (const std::bad_alloc &) {
      return B_fail(CBE_NO_MEMORY, CBC_JOURNAL);
    }
    if (_cb_readblk(ctl->bfile->fd, blk_no, bs, ctl->jnl_scratch.data()) == 1) {
      if (jnl_block(j, blk_no, ctl->jnl_scratch.data()) != 1) return B_fail(CBE_WRITE, CBC_JOURNAL);
    } else if (_cbt_doserrno != 30) {
      return B_fail(CBE_READ, CBC_JOURNAL);
    }
  }
  return jnl_before_write(j, kJnlBtreeFile) == 1 ? 1 : B_fail(CBE_WRITE, CBC_JOURNAL);
}

int B_jnl_written(cbctl *ctl) {
  cb_journal *j = ctl->journal;
  if (j == nullptr || !joined(ctl)) return 1;
  jnl_pending(j, kJnlBtreeFile, false);
  int r = jnl_maybe_end(j);
  if (!jnl_active(j)) ctl->jnl_joined = false;
  return r == 1 ? 1 : B_fail(CBE_WRITE, CBC_JOURNAL);
}

void B_jnl_unwritten(cbctl *ctl) {
  if (ctl->journal == nullptr || !joined(ctl)) return;
  int err = cberrcode, con = cbconcode;
  roll(ctl);  // when it fails too, the journal stays hot: the next process rolls it back
  cberrcode = err;
  cbconcode = con;
}

void B_jnl_leave(cbctl *ctl) {
  if (ctl->journal == nullptr || !joined(ctl) || !ctl->shared) return;
  int err = cberrcode, con = cbconcode;
  if (B_need_to_flush(ctl->bfile) || ctl->sync_pending || B_jnl_written(ctl) != 1) roll(ctl);
  cberrcode = err;
  cbconcode = con;
}

int B_jnl_check(cbctl *ctl, const unsigned char *hdr) {
  cb_journal *j = ctl->journal;
  if (j == nullptr || !jnl_candidate(j)) return 0;
  int hot = jnl_hot(j, hdr, kHdrSize);
  if (hot < 0) return B_fail(CBE_READ, CBC_JOURNAL);
  if (hot == 0) return 0;
  return recover(ctl) == 1 ? 1 : -1;
}

void B_jnl_seen(cbctl *ctl, const unsigned char *hdr) {
  std::memcpy(ctl->file_hdr, hdr, kHdrSize);
  if (ctl->journal != nullptr) jnl_set_guard(ctl->journal, hdr, kHdrSize);
}

void cbjournal_use(const char *name, cb_journal *j) {
  std::vector<Wanted> &w = wanted();
  std::erase_if(w, [&](const Wanted &x) { return x.name == name; });
  try {
    w.push_back({name, j});
  } catch (const std::bad_alloc &) {
    // The file keeps a journal of its own.
  }
}

bool B_jnl_wanted(const char *name) {
  for (const Wanted &x : wanted())
    if (x.name == name) return true;
  return false;
}

void B_jnl_unwant(const char *name) {
  std::erase_if(wanted(), [&](const Wanted &x) { return x.name == name; });
}

int cbjournal_abandon(cbtree *tree) {
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  cbctl *ctl = tree->ctl;
  cb_journal *j = ctl->journal;
  B_scope_drop(ctl);
  if (j == nullptr || !jnl_active(j)) {
    forget_file(ctl);
    return 1;
  }
  return roll(ctl);
}

int cbjournal_rollbacks(cbtree *tree) {
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return 0;
  return tree->ctl->jnl_rollbacks;
}

extern "C" int cbrecover(const char *name, int *rolled_back) {
  if (rolled_back != nullptr) *rolled_back = 0;
  cbtree *t = cbopen_shared(name, nullptr, 1, 0);
  if (t == nullptr) return -1;
  int n = t->ctl->jnl_rollbacks;
  int r = cbclose(t);
  if (rolled_back != nullptr) *rolled_back = n > 0;
  cbfcncode = CBF_RECOVER;
  return r;
}

cb_journal *cbjournal_of(cbtree *tree) {
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return nullptr;
  return tree->ctl->journal;
}

int cbjournal_recover(cbtree *tree) {
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  cbctl *ctl = tree->ctl;
  if (ctl->journal == nullptr) return 1;
  int before = ctl->jnl_rollbacks;
  if (ctl->shared) {
    ctl->synced = 0;
    int r = B_ctl_sync(ctl);
    int err = cberrcode, con = cbconcode;
    if (B_ctl_unlock(ctl) != 1 && r == 1) return -1;
    if (r != 1) return B_fail(err, con);
  } else {
    for (int round = 0;; ++round) {
      unsigned char hdr[kHdrSize];
      if (_cb_read(ctl->bfile->fd, 0, kHdrSize, hdr) != 1) return B_fail(CBE_READ, CBC_JOURNAL);
      int r = B_jnl_check(ctl, hdr);
      if (r < 0) return -1;
      if (r == 0) break;
      if (round > 0 || reload_header(ctl) != 1) return -1;
    }
  }
  return ctl->jnl_rollbacks != before ? 2 : 1;
}
